// A small strict XML reader for what an S3 server answers (listings and error bodies),
// and the reading of those two documents. It knows elements, attributes (skipped),
// character data and the five predefined entities plus numeric references; anything else
// a listing has no use for is refused rather than guessed at.

#include <charconv>

#include <fmt/format.h>

#include "s3_internal.hpp"

namespace quarvel::client::s3 {
namespace {

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::expected<XmlElement, std::string> document() {
    skip_space();
    if (s_.substr(pos_).starts_with("<?xml")) {
      const std::size_t end = s_.find("?>", pos_);
      if (end == std::string_view::npos) return fail("unterminated XML declaration");
      pos_ = end + 2;
      skip_space();
    }
    if (pos_ >= s_.size() || s_[pos_] != '<') return fail("no root element");
    // Refusing a DOCTYPE here, and every '<!' or '<?' inside elements below, keeps entity
    // definitions out, so only the five named entities and numeric references are ever expanded.
    if (s_.substr(pos_).starts_with("<!") || s_.substr(pos_).starts_with("<?")) {
      return fail("comments, declarations and processing instructions are not accepted");
    }
    XmlElement root;
    // The root is depth 1, so kMaxXmlDepth counts the root itself.
    if (auto ok = element(root, 1); !ok) return std::unexpected(ok.error());
    skip_space();
    // Trailing whitespace is allowed; any other byte, including a second root element, is an
    // error.
    if (pos_ != s_.size()) return fail("content after the root element");
    return root;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    // Every error carries the cursor offset, e.g. "no root element at byte 0" for empty input.
    return std::unexpected(fmt::format("{} at byte {}", what, pos_));
  }
  void skip_space() {
    while (pos_ < s_.size() && space(s_[pos_])) ++pos_;
  }
  // Returns an empty view when the cursor is not on a name byte, and callers treat empty as
  // malformed. The view points into s_, so it is only valid while the input is.
  std::string_view name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && name_char(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // At '<' of a start tag.
  std::expected<void, std::string> element(XmlElement& out, int depth) {
    // Checked before anything is read, so recursion depth is bounded whatever the input holds.
    if (depth > kMaxXmlDepth) return fail("elements nested too deep");
    // Steps over '<'. A space right after it leaves the name empty, and the tag is refused.
    ++pos_;
    const std::string_view tag = name();
    if (tag.empty()) return fail("a tag without a name");
    out.name = std::string(tag);
    // Attributes: name="value" or name='value', read and dropped.
    while (true) {
      skip_space();
      if (pos_ >= s_.size()) return fail("document cut off in a tag");
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      // A self-closing tag ends the element with empty text and no children.
      if (s_.substr(pos_).starts_with("/>")) {
        pos_ += 2;
        return {};
      }
      if (name().empty()) return fail("malformed attribute");
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != '=') return fail("attribute without a value");
      ++pos_;
      skip_space();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
        return fail("attribute value not quoted");
      }
      const char quote = s_[pos_++];
      // The value may hold any byte except its own quote. '>' or '&' inside it are never
      // interpreted, since the value is dropped.
      const std::size_t end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return fail("document cut off in an attribute");
      pos_ = end + 1;
    }
    // Content up to the matching end tag.
    while (true) {
      if (pos_ >= s_.size()) return fail(fmt::format("document cut off inside <{}>", tag));
      const char c = s_[pos_];
      if (c == '<') {
        // The end tag's name must equal the start tag's exactly, with spaces allowed only before
        // '>'. For example "</Key >" closes <Key>, while "</Size>" met inside <Key> fails.
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
          pos_ += 2;
          const std::string_view end_tag = name();
          skip_space();
          if (pos_ >= s_.size()) return fail(fmt::format("document cut off inside <{}>", tag));
          if (end_tag != tag || s_[pos_] != '>') {
            return fail(fmt::format("</{}> closes <{}>", end_tag, tag));
          }
          ++pos_;
          return {};
        }
        if (pos_ + 1 < s_.size() && (s_[pos_ + 1] == '!' || s_[pos_ + 1] == '?')) {
          return fail("comments, declarations and processing instructions are not accepted");
        }
        // Children recurse one level deeper. Character data on either side of them is appended to
        // this element's text, so text includes any whitespace between children.
        XmlElement child;
        if (auto ok = element(child, depth + 1); !ok) return ok;
        out.children.push_back(std::move(child));
      } else if (c == '&') {
        if (auto ok = entity(out.text); !ok) return ok;
      } else {
        // Bytes are copied raw, so UTF-8 passes through unchanged and line ends are kept as they
        // are, not normalised.
        out.text.push_back(c);
        ++pos_;
      }
    }
  }

  std::expected<void, std::string> entity(std::string& out) {
    // A reference runs from '&' to the next ';'. The distance cap allows at most 11 bytes between
    // them, so a stray '&' fails instead of matching a distant ';'.
    const std::size_t end = s_.find(';', pos_);
    if (end == std::string_view::npos || end - pos_ > 12) return fail("malformed entity");
    const std::string_view ref = s_.substr(pos_ + 1, end - pos_ - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity_name, ch] : kNamed) {
      if (ref == entity_name) {
        out.push_back(ch);
        pos_ = end + 1;
        return {};
      }
    }
    // "&#9;" is decimal and "&#x9;" is hex (lowercase x only). For example "&#x41;" yields 'A',
    // while "&#0;", "&#128;" and "&#x;" are all refused.
    if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      // from_chars must consume every digit, so "&#12a;" is refused. A value too large for 32 bits
      // gives an error code and is refused too.
      const auto [ptr, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // A server writes characters outside ASCII as they are (UTF-8) and references
      // only the ones XML cannot carry raw, the control characters.
      if (!digits.empty() && ec == std::errc{} && ptr == digits.data() + digits.size() && cp != 0 &&
          cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        pos_ = end + 1;
        return {};
      }
    }
    return fail(fmt::format("unknown entity &{};", ref));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Accepts a plain unsigned decimal with no sign, spaces or separators. The 19-digit cap keeps the
// value below 10^19, under the uint64 maximum, so the loop cannot overflow. Empty input gives
// nullopt.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that February, with its leap day, comes last. January and
  // February therefore belong to the previous year.
  y -= m <= 2;
  // Floors the division for negative years. Each 400-year era holds 146097 days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Gives the day of the year counted from March 1. Month 3 gives (153*0+2)/5 = 0 and month 1
  // gives (153*10+2)/5 = 306; d-1 is then added.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Subtracting 719468 maps the epoch to 0. Year 1970, month 1, day 1 becomes y 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// A linear scan that returns the first child with that name. A later child of the same name is
// never seen, and nullptr means absent.
const XmlElement* XmlElement::find(std::string_view child) const {
  for (const XmlElement& c : children) {
    if (c.name == child) return &c;
  }
  return nullptr;
}

// The Reader lives only for this call. The returned tree holds copies in its own strings.
std::expected<XmlElement, std::string> parse_xml(std::string_view text) {
  return Reader(text).document();
}

// Converts a UTC stamp to seconds since the Unix epoch. Only the trailing 'Z' form is accepted;
// numeric offsets are refused by the final-byte check.
std::optional<std::int64_t> parse_iso8601(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fff]Z
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t.back() != 'Z') {
    return std::nullopt;
  }
  const auto y = decimal(t.substr(0, 4));
  const auto mo = decimal(t.substr(5, 2));
  const auto d = decimal(t.substr(8, 2));
  const auto h = decimal(t.substr(11, 2));
  const auto mi = decimal(t.substr(14, 2));
  const auto s = decimal(t.substr(17, 2));
  // Each field is range checked on its own. Second 60 is accepted.
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 ||
      *mi > 59 || *s > 60) {
    return std::nullopt;
  }
  // These are the bytes between the seconds and the 'Z': empty for a 20-byte stamp, ".123" for a
  // 24-byte one. A fraction must be a dot plus 1 to 19 digits, and it is then dropped, not
  // rounded.
  const std::string_view rest = t.substr(19, t.size() - 20);
  if (!rest.empty() && (rest[0] != '.' || !decimal(rest.substr(1)))) return std::nullopt;
  return days_from_civil(static_cast<std::int64_t>(*y), static_cast<unsigned>(*mo),
                         static_cast<unsigned>(*d)) *
             86400 +
         static_cast<std::int64_t>(*h * 3600 + *mi * 60 + *s);
}

// Reads one listing page and returns keys relative to prefix. Any entry that breaks a rule fails
// the whole page rather than being skipped.
std::expected<ListPage, std::string> parse_list_page(std::string_view body, std::string_view prefix) {
  auto doc = parse_xml(body);
  if (!doc) return std::unexpected(fmt::format("malformed listing: {}", doc.error()));
  if (doc->name != "ListBucketResult") {
    return std::unexpected(fmt::format("a listing expected, <{}> received", doc->name));
  }
  ListPage page;
  const XmlElement* truncated = doc->find("IsTruncated");
  // The text must be exactly "true" or "false"; surrounding whitespace makes it invalid.
  if (truncated == nullptr || (truncated->text != "true" && truncated->text != "false")) {
    return std::unexpected("listing without a valid IsTruncated");
  }
  page.truncated = truncated->text == "true";
  // A continuation token is required only on a truncated page. On the last page it is ignored even
  // if present.
  if (page.truncated) {
    const XmlElement* token = doc->find("NextContinuationToken");
    if (token == nullptr || token->text.empty()) {
      return std::unexpected("truncated listing without a NextContinuationToken");
    }
    page.next_token = token->text;
  }
  // Only Contents children become objects; every other child is ignored.
  for (const XmlElement& c : doc->children) {
    if (c.name != "Contents") continue;
    const XmlElement* key = c.find("Key");
    const XmlElement* size = c.find("Size");
    const XmlElement* modified = c.find("LastModified");
    if (key == nullptr || key->text.empty()) return std::unexpected("listing entry without a key");
    if (!key->text.starts_with(prefix)) {
      return std::unexpected(fmt::format("listing names \"{}\", outside the prefix \"{}\"", key->text, prefix));
    }
    // Relative keys must strictly increase, compared as bytes. "a/b" after "a/a" passes; a
    // repeated "a/a" fails.
    if (!page.objects.empty() && key->text.substr(prefix.size()) <= page.objects.back().rel) {
      return std::unexpected(fmt::format("listing out of order at \"{}\"", key->text));
    }
    const auto bytes = size != nullptr ? decimal(size->text) : std::nullopt;
    // Sizes above 2^62 are refused, so every accepted size fits a signed 64-bit value.
    if (!bytes || *bytes > (std::uint64_t{1} << 62)) {
      return std::unexpected(fmt::format("listing gives \"{}\" a bad size", key->text));
    }
    const auto when = modified != nullptr ? parse_iso8601(modified->text) : std::nullopt;
    if (!when) return std::unexpected(fmt::format("listing gives \"{}\" a bad date", key->text));
    // The stored name drops the prefix, so a key equal to the prefix gives an empty name.
    page.objects.push_back({key->text.substr(prefix.size()), *bytes, *when});
  }
  return page;
}

namespace {

// A code is a word; anything else from a server is not repeated in a message.
std::string code_word(const XmlElement* code) {
  // Returns empty for an absent code, empty text, any byte other than letters, digits and '.', or
  // more than 64 bytes.
  if (code == nullptr) return {};
  for (char c : code->text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) {
      return {};
    }
  }
  return code->text.size() <= 64 ? code->text : std::string{};
}

}  // namespace

// Returns empty for an unparsable body, a root other than Error, or a code code_word rejects.
// Callers cannot tell these cases apart.
std::string error_code(std::string_view body) {
  auto doc = parse_xml(body);
  if (!doc || doc->name != "Error") return {};
  return code_word(doc->find("Code"));
}

std::expected<std::vector<DeleteFailure>, std::string> parse_delete_result(std::string_view body,
                                                                           std::string_view prefix) {
  auto doc = parse_xml(body);
  if (!doc) return std::unexpected(fmt::format("malformed delete result: {}", doc.error()));
  if (doc->name != "DeleteResult") {
    // An error document sent in place of a result yields a message carrying its code, but only
    // when code_word accepts that code.
    const std::string code = doc->name == "Error" ? code_word(doc->find("Code")) : std::string{};
    return std::unexpected(code.empty() ? fmt::format("a delete result expected, <{}> received", doc->name)
                                        : fmt::format("a delete result expected, error {} received", code));
  }
  std::vector<DeleteFailure> failures;
  // Each Error child is one key the server did not delete. An empty vector means no failure was
  // reported.
  for (const XmlElement& c : doc->children) {
    if (c.name != "Error") continue;
    const XmlElement* key = c.find("Key");
    if (key == nullptr || key->text.empty()) return std::unexpected("delete result error without a key");
    // The key must be strictly longer than the prefix, so a failure can never name the prefix
    // itself.
    if (!key->text.starts_with(prefix) || key->text.size() == prefix.size()) {
      return std::unexpected(
          fmt::format("delete result names \"{}\", outside the prefix \"{}\"", key->text, prefix));
    }
    std::string code = code_word(c.find("Code"));
    failures.push_back({key->text.substr(prefix.size()), code.empty() ? std::string("an unnamed error") : code});
  }
  return failures;
}

// Percent-encodes every byte except A-Z, a-z, 0-9, '-', '.', '_', '~' (and '/' when keep_slash),
// using uppercase hex. A space gives "%20", '/' without keep_slash gives "%2F", and a two-byte
// UTF-8 character gives two escapes.
std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The cast makes bytes from 0x80 up print as two hex digits rather than a sign-extended value.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (c == '/' && keep_slash)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace quarvel::client::s3
