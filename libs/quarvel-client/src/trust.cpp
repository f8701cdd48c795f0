// Envelopes: reading and checking them, and the store that believes only what a trusted
// one vouches for.

#include "quarvel/client/republish.hpp"
#include "quarvel/client/trust.hpp"


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarvel/manifest/sha256_stream.hpp"
#include "quarvel/client/error.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::client {
namespace {

// No trusted key vouches for the tree as it is: unsigned, signed by another key,
// expired, rolled back or replayed, or files the envelope does not cover.
ClientError untrusted(std::string message) { return failed(std::move(message), ClientError::Kind::Untrusted); }
// A file whose bytes are not those its pin lists.
ClientError integrity(std::string message) { return failed(std::move(message), ClientError::Kind::Integrity); }

using Json = nlohmann::json;
using common::quoted_form;

// DSSE's pre-authentication encoding starts with this word.
constexpr std::string_view kPaePrefix = "DSSEv1";

// ---- base64 (standard alphabet, padded, no whitespace) ----


int base64_value(char c) {
  // Standard alphabet only; '=' and every other character give -1, which the decoder refuses.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict: a multiple of four characters, padding only at the end, unused bits zero, so
// that one byte string has exactly one text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view in) {
  // Empty input passes this test and decodes to an empty vector.
  if (in.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(in.size() / 4 * 3);  // bounded by the text, which is bounded by the envelope
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    // Padding is recognised only in the last group. A '=' in its third place counts only when the
    // fourth is '=' too; anywhere else, '=' reaches base64_value and fails.
    const std::size_t pad = last ? (in[i + 3] == '=' ? (in[i + 2] == '=' ? 2 : 1) : 0) : 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = 0;
      // Padded places contribute zero bits, so v still holds 24 bits to split into bytes.
      if (k < 4 - pad) {
        d = base64_value(in[i + k]);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    // Unused bits must be zero. For example, "TQ==" leaves the low 16 bits of v zero and decodes
    // to the one byte 0x4D, while "TR==" leaves 0x1000 there and is refused.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

// ---- JSON helpers: exact members, exact types ----

std::expected<void, std::string> only_members(const Json& object, std::initializer_list<std::string_view> keys,
                                              std::string_view what) {
  // Unknown members and missing ones are both errors; an unknown member is reported first.
  if (!object.is_object()) return std::unexpected(fmt::format("{} is not an object", what));
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return std::unexpected(fmt::format("{} has an unknown member {}", what, quoted_form(key)));
    }
  }
  for (std::string_view key : keys) {
    if (!object.contains(key)) {
      return std::unexpected(fmt::format("{} lacks {}", what, quoted_form(key)));
    }
  }
  return {};
}

std::expected<Pin, std::string> read_pin(const Json& j, std::string_view what) {
  if (auto ok = only_members(j, {"sha256", "size"}, what); !ok) return std::unexpected(ok.error());
  const Json& sha = j["sha256"];
  const Json& size = j["size"];
  // get_ref is only valid on a string, so is_string is tested first.
  if (!sha.is_string() || !manifest::is_lower_hex(sha.get_ref<const std::string&>(), 64)) {
    return std::unexpected(fmt::format("{}: sha256 is not 64 lowercase hex digits", what));
  }
  // is_number_unsigned is false for negative and floating values, so only whole non-negative sizes
  // pass.
  if (!size.is_number_unsigned()) return std::unexpected(fmt::format("{}: size is not a whole number", what));
  return Pin{sha.get<std::string>(), size.get<std::uint64_t>()};
}

std::string canonical_location(const Store& store) {
  // For a store over a local directory, the path is made absolute and then weakly canonical, so
  // the same tree reached by different relative paths records one location. On failure it falls
  // back to the absolute path, or to the store's own location.
  if (auto path = store.local_path(kManifestPath)) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*path, ec);
    if (ec) return store.location(kManifestPath);
    auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    return common::path_to_utf8(ec ? absolute : canonical);
  }
  return store.location(kManifestPath);
}

// The boot pack a manifest names, as a pin.
struct BootRef {
  std::string url;
  Pin pin;
};

BootRef boot_of(const TreeManifest& m) {
  // The manifest's boot-pack listing is turned into a Pin to compare with the envelope's boot_pack
  // pin.
  RecordLocation boot = boot_pack_of(m);
  return {std::move(boot.rel), {std::move(boot.digest_text), boot.size}};
}

}  // namespace

Pin pin_of(std::span<const std::uint8_t> bytes) {
  return Pin{manifest::sha256_hex(bytes), bytes.size()};
}

std::string format_utc(std::chrono::sys_seconds t) {
  // Flooring to days and keeping the remainder gives the date and time of day; the output is the
  // form parse_utc reads.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::chrono::sys_seconds> parse_utc(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      // A non-digit gives -1, which the range checks below refuse.
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const int y = number(0, 4), mo = number(5, 2), d = number(8, 2);
  const int h = number(11, 2), mi = number(14, 2), s = number(17, 2);
  // Hours, minutes and seconds are range-checked here, so a second of 60 is refused;
  // year_month_day::ok then refuses a month past 12 or a day past the month's end.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s};
}

std::vector<std::uint8_t> signed_message(std::string_view payload_type,
                                         std::span<const std::uint8_t> payload) {
  // DSSE pre-authentication encoding, with lengths in decimal bytes: type "t" and payload "ab"
  // give "DSSEv1 1 t 2 ab".
  const std::string head = fmt::format("{} {} {} {} ", kPaePrefix, payload_type.size(), payload_type,
                                       payload.size());
  std::vector<std::uint8_t> message(head.begin(), head.end());
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

namespace {

// The deepest nesting of arrays and objects in a JSON text (strings skipped). An envelope
// and its payload nest three deep; a text nested deeper is refused before it is parsed,
// since a parsed value of a deeply nested text takes many times its size.
std::size_t json_depth(std::span<const std::uint8_t> text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = text[i];
    if (in_string) {
      // A backslash skips the next byte, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}
constexpr std::size_t kMaxEnvelopeDepth = 4;

Json parse_shallow(std::span<const std::uint8_t> bytes) {
  // A text nested too deep comes back discarded, exactly like one that does not parse, so callers
  // test a single condition.
  if (json_depth(bytes) > kMaxEnvelopeDepth) return Json(Json::value_t::discarded);
  return Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
}

// An envelope of the earlier form: its members, the payload's version.
std::optional<std::uint64_t> earlier_version(const Json& outer) {
  // The earlier form is recognised by a snake-case payload_type with no payloadType, and a base64
  // string payload whose JSON has an unsigned version.
  if (!outer.is_object() || !outer.contains("payload_type") || outer.contains("payloadType") ||
      !outer.contains("payload") || !outer["payload"].is_string()) {
    return std::nullopt;
  }
  auto payload = base64_decode(outer["payload"].get_ref<const std::string&>());
  if (!payload) return std::nullopt;
  const Json p = parse_shallow(*payload);
  if (!p.is_object() || !p.contains("version") || !p["version"].is_number_unsigned()) return std::nullopt;
  return p["version"].get<std::uint64_t>();
}

// parse_envelope's reading; the reason an envelope does not read.
std::expected<Envelope, std::string> read_envelope(std::span<const std::uint8_t> bytes) {
  // Size, then the depth scan, then the parse, so an oversized or deeply nested text is never
  // parsed.
  if (bytes.size() > kMaxEnvelopeSize) {
    return std::unexpected(fmt::format("{} bytes, more than an envelope's {}", bytes.size(), kMaxEnvelopeSize));
  }
  if (json_depth(bytes) > kMaxEnvelopeDepth) return std::unexpected(std::string("nested too deep"));
  const Json outer = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (outer.is_discarded()) return std::unexpected(std::string("not JSON"));
  // The earlier form is refused with its own message, before only_members would report it as an
  // unknown member.
  if (earlier_version(outer)) {
    return std::unexpected(std::string(
        "an envelope of the earlier form, which this version does not check; sign the tree again "
        "(quarvel-tools sign)"));
  }
  if (auto ok = only_members(outer, {"payloadType", "payload", "signatures"}, "the envelope"); !ok) {
    return std::unexpected(ok.error());
  }
  Envelope env;
  // only_members has guaranteed these members exist, so operator[] on the const Json reads real
  // values.
  if (!outer["payloadType"].is_string() || !outer["payload"].is_string() ||
      !outer["signatures"].is_array()) {
    return std::unexpected(std::string("the envelope's members have the wrong types"));
  }
  env.payload_type = outer["payloadType"].get<std::string>();
  auto payload = base64_decode(outer["payload"].get_ref<const std::string&>());
  if (!payload) return std::unexpected(std::string("the payload is not base64"));
  env.payload_bytes = std::move(*payload);
  // An empty signatures array is accepted here; check_all then finds no signer and refuses.
  for (const Json& s : outer["signatures"]) {
    if (auto ok = only_members(s, {"keyid", "sig"}, "a signature"); !ok) return std::unexpected(ok.error());
    if (!s["keyid"].is_string() || !s["sig"].is_string()) {
      return std::unexpected(std::string("a signature's members are not texts"));
    }
    auto sig = base64_decode(s["sig"].get_ref<const std::string&>());
    if (!sig) return std::unexpected(std::string("a signature is not base64"));
    env.signatures.push_back({s["keyid"].get<std::string>(), std::move(*sig)});
  }

  // The payload is a separate text, so it gets its own depth check before parsing.
  const Json p = parse_shallow(env.payload_bytes);
  if (p.is_discarded()) return std::unexpected(std::string("the payload is not JSON"));
  if (auto ok = only_members(p, {"version", "expires", "key_id", "tree_id", "manifest", "boot_pack", "catalogs"},
                             "the payload");
      !ok) {
    return std::unexpected(ok.error());
  }
  if (!p["version"].is_number_unsigned()) return std::unexpected(std::string("version is not a whole number"));
  env.payload.version = p["version"].get<std::uint64_t>();
  // A non-string expires and an unparseable one get the same message.
  const auto expires = p["expires"].is_string() ? parse_utc(p["expires"].get_ref<const std::string&>())
                                                : std::nullopt;
  if (!expires) return std::unexpected(std::string("expires is not a time YYYY-MM-DDTHH:MM:SSZ"));
  env.payload.expires = *expires;
  if (!p["key_id"].is_string()) return std::unexpected(std::string("key_id is not a text"));
  env.payload.key_id = p["key_id"].get<std::string>();
  // tree_id must be exactly kTreeIdLength lowercase hex digits.
  if (!p["tree_id"].is_string() || !manifest::is_lower_hex(p["tree_id"].get_ref<const std::string&>(), kTreeIdLength)) {
    return std::unexpected(fmt::format("tree_id is not {} lowercase hex digits", kTreeIdLength));
  }
  env.payload.tree_id = p["tree_id"].get<std::string>();
  auto manifest_pin = read_pin(p["manifest"], "manifest");
  if (!manifest_pin) return std::unexpected(manifest_pin.error());
  env.payload.manifest = std::move(*manifest_pin);
  auto boot_pin = read_pin(p["boot_pack"], "boot_pack");
  if (!boot_pin) return std::unexpected(boot_pin.error());
  env.payload.boot_pack = std::move(*boot_pin);
  if (!p["catalogs"].is_object()) return std::unexpected(std::string("catalogs is not an object"));
  // Each namespace's pin is read like the others, and a bad one is named by its namespace.
  for (const auto& [ns, pin_j] : p["catalogs"].items()) {
    auto pin = read_pin(pin_j, fmt::format("catalog {}", ns));
    if (!pin) return std::unexpected(pin.error());
    env.payload.catalogs.emplace(ns, std::move(*pin));
  }
  return env;
}

}  // namespace

std::expected<Envelope, ClientError> parse_envelope(std::span<const std::uint8_t> bytes) {
  auto env = read_envelope(bytes);
  // Every reading failure becomes Malformed, with read_envelope's reason as the message.
  if (!env) return std::unexpected(ClientError{ClientError::Kind::Malformed, std::move(env.error())});
  return std::move(*env);
}

std::optional<std::uint64_t> earlier_envelope_version(std::span<const std::uint8_t> bytes) {
  // An oversized text is not parsed and simply counts as not of the earlier form.
  if (bytes.size() > kMaxEnvelopeSize) return std::nullopt;
  return earlier_version(parse_shallow(bytes));
}

std::filesystem::path default_state_dir() {
#ifdef _WIN32
  // %LOCALAPPDATA%\quarvel: the user's own, not roamed.
  if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local != nullptr && local[0] != L'\0') {
    // On Windows the function returns here or just below, so the POSIX lookups that follow are
    // never reached there.
    return std::filesystem::path(local) / "quarvel";
  }
  return {};
#endif
  // Only an absolute XDG_STATE_HOME is used; otherwise HOME, and an empty path means no default,
  // which check_all reports.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "quarvel";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "state" / "quarvel";
  }
  return {};
}

std::optional<std::chrono::milliseconds> republish_retry_delay(int attempt) {
  constexpr int kRetries = 6;
  // Attempts 0 to 5 wait 0, 25, 50, 100, 200 and 400 ms; attempt 6 or a negative one returns
  // nullopt, meaning stop retrying.
  if (attempt < 0 || attempt >= kRetries) return std::nullopt;
  if (attempt == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(25) * (1 << (attempt - 1));  // 25, 50, 100, 200, 400
}

// ---- the trusted store ----

namespace {

struct AcceptedState {
  // The highest payload version accepted under this tree and key, and the SHA-256 of the envelope
  // bytes accepted at that version.
  std::uint64_t version = 0;
  std::string envelope_sha256;
  std::string location;  // where it was accepted (may be absent)
};

// A tree's history under one key: the file is named by both, so that a tree is one
// history wherever it is read, and a key that signs another tree (or a key that claims
// this tree's identifier) does not share it.
std::string state_file_name(std::string_view tree_id, std::string_view key_id) {
  // Hashing gives a fixed-length hex file name whatever characters the ids contain; the labels and
  // newlines keep different tree and key pairs from running together.
  return manifest::sha256_hex(fmt::format("tree {}\nkey {}\n", tree_id, key_id)) + ".json";
}

std::expected<std::optional<AcceptedState>, ClientError> read_state(const std::filesystem::path& path) {
  auto file = common::File::open_read(path);
  if (!file) {
    // A missing file means this tree was never accepted under this key, so it is nullopt, not an
    // error; any other open failure is an error.
    if (file.error().raw_os_error() == ENOENT) return std::nullopt;
    return std::unexpected(failed(fmt::format("{}: state file: {}", quoted_form(common::path_to_utf8(path)),
                                              file.error().to_string())));
  }
  auto bad = [&](std::string_view why) {
    return std::unexpected(failed(fmt::format("{}: state file {}; remove it to trust this tree afresh",
                                              quoted_form(common::path_to_utf8(path)), why)));
  };
  auto size = file->length();
  // The size is capped before the buffer is allocated.
  if (!size || *size > kMaxStateFileSize) return bad("is too large or cannot be read");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  auto read = file->read_exact_at(bytes, 0);
  if (!read) return bad("cannot be read");
  const Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("version") || !j["version"].is_number_unsigned() ||
      !j.contains("envelope_sha256") || !j["envelope_sha256"].is_string()) {
    return bad("does not read");
  }
  // location is optional: a state without it still reads, with an empty location.
  AcceptedState state{j["version"].get<std::uint64_t>(), j["envelope_sha256"].get<std::string>(), {}};
  if (j.contains("location") && j["location"].is_string()) state.location = j["location"].get<std::string>();
  return state;
}

}  // namespace

TrustedStore::TrustedStore(std::unique_ptr<Store> inner, TrustOptions options)
    : inner_(std::move(inner)), options_(std::move(options)) {}
TrustedStore::~TrustedStore() = default;

std::expected<std::unique_ptr<TrustedStore>, ClientError> TrustedStore::open(std::unique_ptr<Store> inner,
                                                                           TrustOptions options) {
  // Both are refused before any check_all work is done.
  if (!inner) return std::unexpected(failed("no store"));
  if (options.keys.empty()) return std::unexpected(failed("no trusted key given"));
  std::unique_ptr<TrustedStore> store(new TrustedStore(std::move(inner), std::move(options)));
  // The store is handed out only after check_all passes; no state is written until commit.
  if (auto checked = store->check_all(); !checked) return std::unexpected(std::move(checked.error()));
  return store;
}

std::expected<void, ClientError> TrustedStore::check_all() {
  Store& in = *inner_;
  const std::string env_at = quoted_form(in.location(manifest::kEnvelopeFile));
  const std::string manifest_at = quoted_form(in.location(kManifestPath));
  // A republish renames the envelope just before manifest.json, so a pair read across a
  // republish does not match. The two are read in turns (envelope, manifest, envelope,
  // ...) and each new read is checked against the other file's last one: a reader that
  // was held up while a whole republish went by still meets a matching pair at the next
  // read, as long as republishes leave a little time between them.
  constexpr int kMaxReads = 8;
  std::optional<Envelope> env;
  std::vector<std::uint8_t> env_bytes;
  FetchResult manifest_bytes = std::unexpected(failed("not read yet"));
  bool matched = false;
  // Even reads fetch the envelope and odd reads the manifest. From the second read on, after each
  // one, the latest manifest is tested against the latest envelope. There is no sleep before reads
  // 0 and 1; reads 2 to 7 wait 5, 10, 20, 40, 80 and 80 ms.
  for (int read = 0; read < kMaxReads && !matched; ++read) {
    if (read >= 2) std::this_thread::sleep_for(std::chrono::milliseconds(5 << std::min(read - 2, 4)));
    if (read % 2 == 0) {
      // 1. The envelope, under its cap.
      auto bytes = in.fetch(manifest::kEnvelopeFile, kMaxEnvelopeSize);
      if (!bytes) {
        if (bytes.error().kind == ClientError::Kind::NotFound) {
          return std::unexpected(untrusted(fmt::format("{}: not signed by a trusted key (the tree has no envelope)", env_at)));
        }
        if (bytes.error().kind == ClientError::Kind::TooLarge) {
          return std::unexpected(untrusted(fmt::format("{}: envelope larger than {} bytes; refused", env_at, kMaxEnvelopeSize)));
        }
        return std::unexpected(std::move(bytes.error()));
      }
      // An unreadable envelope ends the check at once as Malformed; it is not retried.
      auto parsed = parse_envelope(*bytes);
      if (!parsed) {
        return std::unexpected(ClientError{ClientError::Kind::Malformed,
                                           fmt::format("{}: not a readable envelope: {}", env_at, parsed.error().message)});
      }

      // 2. A trusted key's signature over exactly the payload bytes.
      // Every trusted key with a valid signature: the tree's history is kept under each, so
      // that an older envelope signed by only one of them is still judged by its history.
      signers_.clear();
      // With any other payload type no key counts, and the check below refuses.
      if (parsed->payload_type == kEnvelopePayloadType) {
        const auto message = signed_message(parsed->payload_type, parsed->payload_bytes);
        for (const PublicKey& key : options_.keys) {
          // A signature counts only when its keyid names this trusted key and it verifies over the
          // PAE message, not over the raw payload.
          const bool signs = std::any_of(parsed->signatures.begin(), parsed->signatures.end(), [&](const EnvelopeSignature& sig) {
            return key.id == sig.key_id && verify_signature(key, message, sig.sig);
          });
          // Each key id is recorded once, even if the envelope carries several signatures from it.
          if (signs && std::find(signers_.begin(), signers_.end(), key.id) == signers_.end()) signers_.push_back(key.id);
        }
      }
      if (signers_.empty()) return std::unexpected(untrusted(fmt::format("{}: not signed by a trusted key", env_at)));
      env = std::move(*parsed);
      env_bytes = std::move(*bytes);
    } else {
      // 3. manifest.json as pinned; never more bytes than the pin.
      manifest_bytes = in.fetch(kManifestPath, std::min(env->payload.manifest.size, manifest_limit(in) - 1) + 1);
    }
    // env is always set once read reaches 1, because read 0 either set it or returned.
    matched = read >= 1 && manifest_bytes && pin_of(*manifest_bytes) == env->payload.manifest;
  }
  if (!matched) {
    // TooLarge means the manifest ran past its pin, which falls through to the integrity mismatch;
    // any other fetch failure is returned as it is.
    if (!manifest_bytes && manifest_bytes.error().kind != ClientError::Kind::TooLarge) {
      return std::unexpected(std::move(manifest_bytes.error()));
    }
    return std::unexpected(integrity(fmt::format("{}: the manifest does not match the envelope {}", manifest_at, env_at)));
  }
  envelope_bytes_ = std::move(env_bytes);
  envelope_ = std::move(*env);
  manifest_bytes_ = std::move(*manifest_bytes);
  const EnvelopePayload& payload = envelope_.payload;

  // 4. The boot pack and the catalogs the manifest names are those pinned; their bytes are
  // checked as they are read.
  auto m = read_manifest(manifest_bytes_, in.location(kManifestPath));
  if (!m) return std::unexpected(std::move(m.error()));
  const BootRef boot = boot_of(*m);
  // The manifest's boot-pack listing must equal the envelope's own pin for it.
  if (boot.pin != payload.boot_pack) {
    return std::unexpected(integrity(fmt::format("{}: boot pack does not match the envelope {}",
                                              quoted_form(in.location(boot.url)), env_at)));
  }
  // pinned_ is keyed by relative path, and fetch, stream_at_most, bounded and judged all consult
  // it.
  pinned_[boot.url] = Pinned{"boot pack", payload.boot_pack};
  // The closure index's directory is pinned by the manifest the envelope pins, and names
  // its parts by digest in turn (the tree reader checks them as it reads them).
  if (const auto closure = closure_directory_of(*m)) {
    // A closure path equal to one already pinned is refused rather than overwriting that pin.
    if (pinned_.contains(closure->rel)) {
      return std::unexpected(untrusted(fmt::format("{}: closure index shares its path with another file",
                                                quoted_form(in.location(closure->rel)))));
    }
    // This pin comes from the manifest, not the envelope; it is believed because the manifest
    // matched the envelope's pin.
    pinned_[closure->rel] = Pinned{"closure index", Pin{closure->digest_text, closure->size}};
  }
  std::size_t listed = 0;
  auto catalogs = catalogs_of(in, *m);
  if (!catalogs) return std::unexpected(std::move(catalogs.error()));
  // Every catalog the manifest lists must have a pin in the envelope and a path no other pinned
  // file uses.
  for (const auto& [ns, slug, rel] : *catalogs) {
    const auto pin = payload.catalogs.find(ns);
    if (pin == payload.catalogs.end()) {
      return std::unexpected(untrusted(fmt::format("{}: catalog {} is not pinned by the envelope {}",
                                                quoted_form(in.location(rel)), ns, env_at)));
    }
    if (pinned_.contains(rel)) {
      return std::unexpected(untrusted(fmt::format("{}: catalog {} shares its path with another file",
                                                quoted_form(in.location(rel)), ns)));
    }
    pinned_[rel] = Pinned{fmt::format("catalog {}", ns), pin->second};
    ++listed;
  }
  // Every listed catalog was found in the envelope, so equal counts mean the envelope pins no
  // catalog the manifest leaves out.
  if (listed != payload.catalogs.size()) {
    return std::unexpected(untrusted(fmt::format("{}: the envelope pins catalogs the manifest {} does not list",
                                              env_at, manifest_at)));
  }

  // 5. Not expired.
  const auto now = options_.now.value_or(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (now >= payload.expires) {
    return std::unexpected(untrusted(fmt::format("{}: expired on {}", env_at, format_utc(payload.expires))));
  }

  // 6. Not older than what this client accepted before, nor the same version re-signed.
  std::filesystem::path state_dir = options_.state_dir.empty() ? default_state_dir() : options_.state_dir;
  if (state_dir.empty()) {
    return std::unexpected(failed("no state directory: set XDG_STATE_HOME or HOME, or give one"));
  }
  // The location is recorded only so later messages can say where a version was accepted.
  location_ = canonical_location(in);
  state_files_.clear();
  // state_files_ is built in the same order as signers_, and commit pairs them by index.
  for (const std::string& signer : signers_) {
    state_files_.push_back(state_dir / state_file_name(payload.tree_id, signer));
    auto accepted = read_state(state_files_.back());
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    // No state file yet means the first acceptance under this key.
    if (!*accepted) continue;
    const AcceptedState& seen = **accepted;
    // Which tree, and where it was last accepted: a rollback may come through another host.
    const std::string tree = fmt::format("tree {}{}", payload.tree_id,
                                         seen.location.empty() ? std::string()
                                                               : fmt::format(", accepted from {}", quoted_form(seen.location)));
    // Each signer's history is checked, and any one of them can refuse.
    if (payload.version < seen.version) {
      return std::unexpected(untrusted(fmt::format("{}: version {} is older than the accepted {} ({})", env_at,
                                                payload.version, seen.version, tree)));
    }
    // A repeated version must come from byte-identical envelope bytes, compared by SHA-256.
    if (payload.version == seen.version && manifest::sha256_hex(envelope_bytes_) != seen.envelope_sha256) {
      return std::unexpected(untrusted(fmt::format(
          "{}: version {} was accepted before with other envelope bytes ({}); refused as a replay", env_at,
          payload.version, tree)));
    }
  }
  return {};
}

std::expected<void, ClientError> TrustedStore::commit() {
  for (std::size_t i = 0; i < state_files_.size(); ++i) {
    const std::filesystem::path& state_file = state_files_[i];
    auto accepted = read_state(state_file);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    // Another client of the same state directory may have gone further meanwhile.
    if (*accepted && (*accepted)->version >= envelope_.payload.version) continue;
    std::error_code ec;
    std::filesystem::create_directories(state_file.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          failed(fmt::format("{}: {}", quoted_form(common::path_to_utf8(state_file.parent_path())), ec.message())));
    }
    // The state directory's permissions are replaced with owner-only access.
    std::filesystem::permissions(state_file.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    Json j = Json::object();
    j["tree_id"] = envelope_.payload.tree_id;
    // signers_[i] is the key whose history state_files_[i] holds.
    j["key_id"] = signers_[i];
    j["version"] = envelope_.payload.version;
    j["envelope_sha256"] = manifest::sha256_hex(envelope_bytes_);
    j["location"] = location_;  // where it was last accepted, for messages
    // The replace handler substitutes invalid UTF-8, such as in location, instead of throwing.
    const std::string text = j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto published = common::publish_file(state_file, bytes); !published) {
      return std::unexpected(failed(
          fmt::format("{}: {}", quoted_form(common::path_to_utf8(state_file)), published.error().to_string())));
    }
  }
  return {};
}

std::expected<void, ClientError> TrustedStore::check_pinned(std::string_view rel, const Pinned& pinned,
                                                            std::span<const std::uint8_t> bytes) const {
  // The whole buffer is hashed and its size taken, and both must equal the pin.
  if (pin_of(bytes) == pinned.pin) return {};
  return std::unexpected(integrity(fmt::format("{}: {} does not match the envelope", quoted_form(location(rel)),
                                            pinned.what)));
}

std::string TrustedStore::location(std::string_view rel) const { return inner_->location(rel); }

std::expected<std::vector<std::uint8_t>, ClientError> TrustedStore::fetch(std::string_view rel,
                                                                         std::uint64_t max_size) {
  // The envelope and manifest are served from the bytes check_all held, never fetched again, so
  // callers read exactly what was checked.
  const std::vector<std::uint8_t>* held = rel == manifest::kEnvelopeFile ? &envelope_bytes_
                                          : rel == kManifestPath          ? &manifest_bytes_
                                                                          : nullptr;
  if (held != nullptr) {
    // The caller's cap still applies to the held bytes.
    if (held->size() > max_size) {
      return std::unexpected(ClientError{ClientError::Kind::TooLarge,
                                         fmt::format("{}: more than {} bytes", quoted_form(location(rel)), max_size)});
    }
    return *held;
  }
  const auto pinned = pinned_.find(rel);
  // A file with no pin passes straight through to the inner store.
  if (pinned == pinned_.end()) return inner_->fetch(rel, max_size);
  // A pinned file is capped at its pin size plus one, or at the caller's cap if that is smaller.
  auto bytes = inner_->fetch(rel, std::min(max_size, pinned->second.pin.size + 1));
  if (!bytes) {
    // TooLarge becomes an integrity failure only when the caller's cap was above the pin size;
    // otherwise the caller's own cap caused it, and it stays TooLarge. Example: with a pin of 100,
    // a cap of 1000 and a 150-byte file give integrity, while a cap of 50 gives TooLarge.
    if (bytes.error().kind == ClientError::Kind::TooLarge && max_size > pinned->second.pin.size) {
      return std::unexpected(integrity(fmt::format("{}: {} does not match the envelope", quoted_form(location(rel)),
                                                pinned->second.what)));
    }
    return bytes;
  }
  if (auto ok = check_pinned(rel, pinned->second, *bytes); !ok) return std::unexpected(std::move(ok.error()));
  return bytes;
}

std::expected<std::uint64_t, ClientError> TrustedStore::stream(std::string_view rel, const ChunkSink& sink) {
  // No cap beyond what a uint64 can count.
  return stream_at_most(rel, ~std::uint64_t{0}, sink);
}

std::expected<std::uint64_t, ClientError> TrustedStore::stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                                       const ChunkSink& sink) {
  if (rel == manifest::kEnvelopeFile || rel == kManifestPath) {
    const auto& held = rel == kManifestPath ? manifest_bytes_ : envelope_bytes_;
    if (held.size() > max_size) {
      return std::unexpected(ClientError{ClientError::Kind::TooLarge,
                                         fmt::format("{}: more than the {} bytes allowed",
                                                     quoted_form(location(rel)), max_size)});
    }
    // Held bytes go to the sink in one chunk.
    sink(held);
    return held.size();
  }
  const auto pinned = pinned_.find(rel);
  if (pinned == pinned_.end()) return inner_->stream_at_most(rel, max_size, sink);
  manifest::Sha256Stream hasher;
  // Unlike fetch, the inner stream is bounded only by the caller's cap, and the sink receives
  // chunks before any check. A pinned file longer than its pin within that cap fails the length
  // test after streaming.
  auto length = inner_->stream_at_most(rel, max_size, [&](std::span<const std::uint8_t> chunk) {
    hasher.update(chunk);
    sink(chunk);
  });
  if (!length) {
    // The same TooLarge rule as fetch.
    if (length.error().kind == ClientError::Kind::TooLarge && max_size > pinned->second.pin.size) {
      return std::unexpected(integrity(fmt::format("{}: {} does not match the envelope", quoted_form(location(rel)),
                                                   pinned->second.what)));
    }
    return length;
  }
  const auto digest = hasher.finish();
  // A failed hash, a wrong length and a wrong digest are all reported as the same mismatch with
  // the envelope.
  if (!digest || *length != pinned->second.pin.size || manifest::hex_lower(*digest) != pinned->second.pin.sha256) {
    return std::unexpected(integrity(fmt::format("{}: {} does not match the envelope", quoted_form(location(rel)),
                                              pinned->second.what)));
  }
  return length;
}

std::optional<std::filesystem::path> TrustedStore::local_path(std::string_view rel) const {
  return inner_->local_path(rel);
}

std::vector<common::FileIdentity> TrustedStore::files_read() const { return inner_->files_read(); }

// The request half of fetch's pinned handling: the cap is lowered to the pin size plus one before
// the inner store sees the request.
FetchRequest TrustedStore::bounded(const FetchRequest& request) const {
  FetchRequest out = request;
  if (const auto pinned = pinned_.find(std::string_view(request.rel)); pinned != pinned_.end()) {
    out.max_size = std::min(out.max_size, pinned->second.pin.size + 1);
  }
  return out;
}

// The result half: pinned results are checked, and TooLarge is judged against the request's
// original cap.
FetchResult TrustedStore::judged(const FetchRequest& request, FetchResult result) const {
  const auto pinned = pinned_.find(std::string_view(request.rel));
  if (pinned == pinned_.end()) return result;
  if (result) {
    if (auto ok = check_pinned(request.rel, pinned->second, *result); !ok) {
      result = std::unexpected(std::move(ok.error()));
    }
  } else if (result.error().kind == ClientError::Kind::TooLarge && request.max_size > pinned->second.pin.size) {
    result = std::unexpected(integrity(fmt::format("{}: {} does not match the envelope",
                                                   quoted_form(location(request.rel)), pinned->second.what)));
  }
  return result;
}

void TrustedStore::fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                              const FetchDone& on_done) {
  std::vector<FetchRequest> passed;
  std::vector<std::size_t> index_of;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string_view rel = requests[i].rel;
    // The envelope and manifest are answered at once, synchronously, before the inner batch
    // starts.
    if (rel == manifest::kEnvelopeFile || rel == kManifestPath) {
      on_done(i, fetch(rel, requests[i].max_size));
      continue;
    }
    passed.push_back(bounded(requests[i]));
    // index_of[k] maps position k in the passed batch back to the caller's index i.
    index_of.push_back(i);
  }
  if (passed.empty()) return;
  // The callback judges each result against the caller's original request, not the bounded one.
  inner_->fetch_many(passed, parallel, [&](std::size_t k, FetchResult result) {
    const std::size_t i = index_of[k];
    on_done(i, judged(requests[i], std::move(result)));
  });
}

// The feed of a fed run as the inner store sees it: requests bounded by their pins on the
// way in, results checked against them on the way out; the manifest and the envelope are
// the bytes held.
class TrustedStore::PinnedFeed final : public FetchFeed {
 public:
  // Wraps the caller's feed; asked_ keeps each handed-out request by token until its result comes
  // back.
  PinnedFeed(TrustedStore& store, FetchFeed& outer) : store_(store), outer_(outer) {}

  std::optional<FedRequest> next() override {
    // The envelope and manifest are answered directly and skipped, and the loop moves on to the
    // next item.
    while (auto item = outer_.next()) {
      const std::string_view rel = item->request.rel;
      if (rel == manifest::kEnvelopeFile || rel == kManifestPath) {
        outer_.done(item->token, store_.fetch(rel, item->request.max_size));
        continue;
      }
      FedRequest passed{item->token, store_.bounded(item->request)};
      // The original request is kept by token, so done judges by the caller's cap rather than the
      // bounded one.
      asked_.emplace(item->token, std::move(item->request));
      return passed;
    }
    return std::nullopt;
  }
  void done(std::uint64_t token, FetchResult result) override {
    const auto it = asked_.find(token);
    // The token must be one that next handed out, since the iterator is used without a check.
    FetchResult judged = store_.judged(it->second, std::move(result));
    asked_.erase(it);
    outer_.done(token, std::move(judged));
  }
  // Flow control, waiting and waking are left entirely to the outer feed.
  bool ending() override { return outer_.ending(); }
  void wait(std::chrono::milliseconds timeout) override { outer_.wait(timeout); }
  void set_waker(std::function<void()> wake) override { outer_.set_waker(std::move(wake)); }
  void service() override { outer_.service(); }
  bool abandoned() override { return outer_.abandoned(); }

 private:
  TrustedStore& store_;
  FetchFeed& outer_;
  std::map<std::uint64_t, FetchRequest> asked_;
};

void TrustedStore::fetch_fed(FetchFeed& feed, std::size_t parallel) {
  // The wrapper lives only for this call, so the inner store must finish with it before fetch_fed
  // returns.
  PinnedFeed pinned(*this, feed);
  inner_->fetch_fed(pinned, parallel);
}

}  // namespace quarvel::client
