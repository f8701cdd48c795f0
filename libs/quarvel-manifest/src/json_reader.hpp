#pragma once
// The strict JSON reader both manifest documents are read with. A document reader
// derives from JsonReader and reads the members it knows straight into their fields,
// which is how it sees duplicates (a general-purpose JSON value keeps only one of them)
// and how it checks integer ranges without narrowing. Every error ends in
// " at line L column C" (1-based; the column counts bytes).
//
// What a document's values take once read is bounded by its text: every text kept in a
// list or a map is charged what it holds on the heap (the container's slot, the string's
// allocation and the allocator's header) against a budget of kHeldPerTextByte bytes per
// byte of the text. A document built to grow past it (a layout-1 manifest of 16 MiB
// listing millions of empty texts would otherwise take about ten times its size) is
// refused as it is read, before it holds more than the budget.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quarvel/common/text.hpp"
#include "quarvel/manifest/json_read_error.hpp"
#include "quarvel/manifest/manifest.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::manifest::detail {

/// Reads a whole layout-v2 document (rules in quarvel/manifest/v2.hpp).
[[nodiscard]] std::expected<ManifestV2, JsonReadError> read_manifest_v2(std::string_view text);

class JsonReader {
 public:
  explicit JsonReader(std::string_view text)
      : text_(text), budget_(kHeldPerTextByte * text.size() + kHeldFloor) {}

  /// The most bytes a document's values may take once read, per byte of its text, and
  /// in any case. A written layout-1 manifest takes about 1.6 bytes per byte of text.
  static constexpr std::size_t kHeldPerTextByte = 3;
  static constexpr std::size_t kHeldFloor = std::size_t{64} << 10;

  template <class T>
  using Result = std::expected<T, JsonReadError>;

  /// Reads the whole text as one value read by `read` (positioned at its first
  /// character), refusing anything but whitespace after it.
  template <class F>
  auto whole(F&& read) -> decltype(read()) {
    skip_ws();
    auto value = read();
    if (!value) return value;
    skip_ws();
    if (pos_ != text_.size()) return fail("trailing characters");
    return value;
  }

 protected:
  // Nesting allowed in skipped values; deeper input is refused rather than risking the
  // stack on hostile documents.
  static constexpr int kMaxDepth = 128;

  std::unexpected<JsonReadError> fail(std::string_view message) const { return fail_at(message, pos_); }
  std::unexpected<JsonReadError> fail_at(std::string_view message, std::size_t at) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return std::unexpected(JsonReadError{
        fmt::format("{} at line {} column {}", message, line, at - line_start + 1)});
  }

  // ---- the memory budget ----

  /// What the heap gives a string of `s`'s capacity: nothing while it is held inline,
  /// else the allocation rounded as malloc rounds it, with its header.
  static std::size_t heap_of(const std::string& s) {
    if (s.capacity() <= std::string().capacity()) return 0;
    return std::max<std::size_t>(32, (s.capacity() + 1 + 8 + 15) / 16 * 16);
  }
  /// A text kept in a list: its slot, counted thrice (a vector holds up to twice its
  /// elements, and both buffers while it grows), and its heap.
  static std::size_t held_in_list(const std::string& s) { return 3 * sizeof(std::string) + heap_of(s); }

  /// Charges `bytes` against the budget; refused (at `at`) when it is spent.
  Result<void> hold(std::size_t bytes, std::size_t at) {
    if (bytes <= budget_) {
      budget_ -= bytes;
      return {};
    }
    return fail_at(fmt::format("the document would take more than {} bytes of memory once read ({} per byte "
                               "of its {} bytes of text); refused",
                               kHeldPerTextByte * text_.size() + kHeldFloor, kHeldPerTextByte, text_.size()),
                   at);
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consume_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // ---- tokens ----

  // A description of the value starting at the current position, for type errors.
  std::string describe_value() {
    const std::size_t start = pos_;
    std::string what;
    if (at_end()) return "end of input";
    switch (peek()) {
      case '{': what = "object"; break;
      case '[': what = "array"; break;
      case '"': {
        auto s = read_string();
        what = s ? fmt::format("string {}", text_.substr(start, pos_ - start)) : "string";
        break;
      }
      case 't': what = "boolean `true`"; break;
      case 'f': what = "boolean `false`"; break;
      case 'n': what = "null"; break;
      default: {
        auto n = scan_number();
        what = n ? fmt::format("{} `{}`", n->fractional ? "floating point" : "integer", n->text)
                 : "invalid value";
      }
    }
    pos_ = start;
    return what;
  }

  struct Number {
    std::string_view text;
    bool negative = false;
    bool fractional = false;  // has a fraction or an exponent
  };

  // JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  std::optional<Number> scan_number() {
    const std::size_t start = pos_;
    auto digit = [this] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    Number n;
    if (!at_end() && peek() == '-') {
      n.negative = true;
      ++pos_;
    }
    if (!digit()) {
      pos_ = start;
      return std::nullopt;
    }
    if (peek() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool fraction_or_exponent = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digit()) return std::nullopt;
      while (digit()) ++pos_;
      fraction_or_exponent = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return std::nullopt;
      while (digit()) ++pos_;
      fraction_or_exponent = true;
    }
    n.text = text_.substr(start, pos_ - start);
    n.fractional = fraction_or_exponent;
    return n;
  }

  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view type) {
    const std::size_t start = pos_;
    if (at_end() || !(peek() == '-' || (peek() >= '0' && peek() <= '9'))) {
      return fail(fmt::format("invalid type: {}, expected {}", describe_value(), type));
    }
    auto n = scan_number();
    if (!n) return fail("invalid number");
    if (n->fractional) {
      return fail_at(fmt::format("invalid type: floating point `{}`, expected {}", n->text, type),
                     start);
    }
    if (n->negative) {
      return fail_at(fmt::format("invalid value: integer `{}`, expected {}", n->text, type),
                     start);
    }
    std::uint64_t value = 0;
    for (char c : n->text) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (value > (max - d) / 10) {
        return fail_at(fmt::format("invalid value: integer `{}`, expected {}", n->text, type),
                       start);
      }
      value = value * 10 + d;
    }
    return value;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::optional<std::uint32_t> read_hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = common::hex_digit_value(text_[pos_ + i]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    return v;
  }

  // REQUIRES: at a '"'.
  Result<std::string> read_string() {
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) return fail("end of input while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail("control character in string");
      if (c >= 0x80) {
        const common::Utf8Sequence seq = common::utf8_sequence(text_.substr(pos_));
        if (seq.kind != common::Utf8Sequence::Kind::Valid) return fail("invalid utf-8 in string");
        out.append(text_.substr(pos_, seq.length));
        pos_ += seq.length;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return fail("end of input while parsing a string");
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = read_hex4();
          if (!cp) return fail("invalid \\u escape");
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return fail("unpaired surrogate in \\u escape");
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!consume_literal("\\u")) return fail("unpaired surrogate in \\u escape");
            auto low = read_hex4();
            if (!low) return fail("invalid \\u escape");
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("unpaired surrogate in \\u escape");
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, *cp);
          break;
        }
        default:
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  Result<std::string> read_text(std::string_view type = "a string") {
    if (at_end() || peek() != '"') {
      return fail(fmt::format("invalid type: {}, expected {}", describe_value(), type));
    }
    return read_string();
  }

  // Skips any value, checking its syntax.
  Result<void> skip_value(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (at_end()) return fail("end of input while parsing a value");
    switch (peek()) {
      case '{':
        return read_members("object", depth + 1,
                            [this, depth](std::string&&, std::size_t) -> Result<void> {
          return skip_value(depth + 1);
        });
      case '[':
        return read_elements(depth + 1, [this, depth]() { return skip_value(depth + 1); });
      case '"': {
        auto s = read_string();
        if (!s) return std::unexpected(s.error());
        return {};
      }
      case 't':
        if (consume_literal("true")) return {};
        break;
      case 'f':
        if (consume_literal("false")) return {};
        break;
      case 'n':
        if (consume_literal("null")) return {};
        break;
      default:
        if (scan_number()) return {};
    }
    return fail("expected value");
  }

  // Reads "{ key: value, ... }"; `member` is called with each key, positioned at its value.
  template <class F>
  Result<void> read_members(std::string_view type, int depth, F&& member) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (at_end() || peek() != '{') {
      return fail(fmt::format("invalid type: {}, expected {}", describe_value(), type));
    }
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skip_ws();
      if (at_end() || peek() != '"') return fail("expected a string key");
      const std::size_t key_pos = pos_;
      auto key = read_string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (at_end() || peek() != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      auto done = member(std::move(*key), key_pos);
      if (!done) return done;
      skip_ws();
      if (at_end()) return fail("end of input while parsing an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      return fail("expected `,` or `}`");
    }
  }

  template <class F>
  Result<void> read_elements(int depth, F&& element, std::string_view type = "an array") {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (at_end() || peek() != '[') {
      return fail(fmt::format("invalid type: {}, expected {}", describe_value(), type));
    }
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      skip_ws();
      auto done = element();
      if (!done) return done;
      skip_ws();
      if (at_end()) return fail("end of input while parsing an array");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      return fail("expected `,` or `]`");
    }
  }

  // ---- the document's records ----

  // Reads one known member into `slot`, refusing a second occurrence.
  template <class T, class R>
  Result<void> once(std::optional<T>& slot, std::string_view key, std::size_t key_pos, R&& read) {
    if (slot) return fail_at(fmt::format("duplicate field `{}`", key), key_pos);
    auto value = read();
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
    return {};
  }

  auto u32() { return [this] { return read_unsigned(0xFFFFFFFFu, "u32"); }; }
  auto u64() { return [this] { return read_unsigned(~std::uint64_t{0}, "u64"); }; }
  auto text() { return [this] { return read_text(); }; }

  // Where a missing field is reported: just after the object's closing brace.
  Result<void> missing(std::string_view key) const {
    return fail(fmt::format("missing field `{}`", key));
  }

  // An array whose elements are all texts (the namespaces list, the boot pack covers).
  Result<std::vector<std::string>> read_string_array(int depth) {
    std::vector<std::string> out;
    auto done = read_elements(
        depth,
        [&]() -> Result<void> {
          const std::size_t at = pos_;
          auto s = read_text();
          if (!s) return std::unexpected(s.error());
          if (auto held = hold(held_in_list(*s), at); !held) return held;
          out.push_back(std::move(*s));
          return {};
        },
        "an array of strings");
    if (!done) return std::unexpected(done.error());
    return out;
  }

  Result<SourceMeta> read_source(int depth) {
    std::optional<std::uint64_t> portal, cell, local;
    auto done = read_members("struct SourceMeta", depth, [&](std::string&& key, std::size_t at) -> Result<void> {
      if (key == "portal_dat_iteration") return once(portal, key, at, u32());
      if (key == "cell_dat_iteration") return once(cell, key, at, u32());
      if (key == "local_dat_iteration") return once(local, key, at, u32());
      return skip_value(depth);
    });
    if (!done) return std::unexpected(done.error());
    if (!portal) return std::unexpected(missing("portal_dat_iteration").error());
    if (!cell) return std::unexpected(missing("cell_dat_iteration").error());
    if (!local) return std::unexpected(missing("local_dat_iteration").error());
    return SourceMeta{static_cast<std::uint32_t>(*portal), static_cast<std::uint32_t>(*cell),
                      static_cast<std::uint32_t>(*local)};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t budget_;
};

}  // namespace quarvel::manifest::detail
