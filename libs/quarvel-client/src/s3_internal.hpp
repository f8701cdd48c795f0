#pragma once
// The pieces of the S3 store that need no server, apart so that they can be tested
// alone: the strict XML reader of listings and error bodies, key encoding, and the
// configuration read from the environment and the ~/.aws files.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/client/s3.hpp"

namespace quarvel::client::s3 {

/// One element of a parsed document: its name, its text (the concatenation of its
/// character data, entities decoded) and its child elements.
struct XmlElement {
  std::string name;
  std::string text;
  std::vector<XmlElement> children;

  /// The first child called `child`, or nullptr.
  [[nodiscard]] const XmlElement* find(std::string_view child) const;
};

/// Parses a whole document: an optional <?xml ...?> declaration, one root element,
/// nothing but white space after it. Elements nest at most kMaxXmlDepth deep; attributes
/// are read and dropped; comments, processing instructions, CDATA and DOCTYPE are
/// refused, as are unknown entities, mismatched or unclosed tags. The reason on failure.
inline constexpr int kMaxXmlDepth = 16;
[[nodiscard]] std::expected<XmlElement, std::string> parse_xml(std::string_view text);

/// One page of a ListObjectsV2 answer, keys relative to the prefix.
struct ListPage {
  std::vector<S3Object> objects;
  bool truncated = false;
  std::string next_token;  // set exactly when truncated
};

/// Reads a ListObjectsV2 page for the keys under `prefix`. A document that is not a
/// ListBucketResult, a truncated page without a continuation token, a Contents without
/// a key or with a size that is not a decimal number, a date that cannot be read, or a
/// key outside the prefix is an error (the reason, without the bucket).
[[nodiscard]] std::expected<ListPage, std::string> parse_list_page(std::string_view body,
                                                                   std::string_view prefix);

/// The <Code> of an S3 <Error> document; empty when the body is not one.
[[nodiscard]] std::string error_code(std::string_view body);

/// "2026-12-13T04:13:03.000Z" as seconds since the epoch; nullopt when malformed.
[[nodiscard]] std::optional<std::int64_t> parse_iso8601(std::string_view text);

/// S3's URI encoding: every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex), and
/// '/' too unless `keep_slash` (object keys in a path keep theirs).
[[nodiscard]] std::string uri_encode(std::string_view text, bool keep_slash);

/// The environment, as a lookup (nullopt: not set), so that tests can give their own.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

/// The settings of one section of an ini file ("[name]"; keys and values trimmed,
/// '#' and ';' start comment lines). nullopt when the section is absent.
[[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> ini_section(
    std::string_view text, std::string_view section);

/// s3_config_from_environment over `env`, reading the files it names (or ~/.aws/...
/// under HOME).
[[nodiscard]] std::expected<S3Config, ClientError> config_from(const Environment& env,
                                                               std::string_view endpoint_override);

}  // namespace quarvel::client::s3
