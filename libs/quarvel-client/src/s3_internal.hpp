#pragma once
// The pieces of the S3 store that need no server, apart so that they can be tested
// alone: the strict XML reader of error bodies (listings and key encoding are in
// quarvel/client/s3_requests.hpp), and the configuration read from the environment and
// the ~/.aws files.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/client/s3.hpp"
#include "quarvel/client/s3_requests.hpp"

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

/// The <Code> of an S3 <Error> document; empty when the body is not one.
[[nodiscard]] std::string error_code(std::string_view body);

/// "2026-12-13T04:13:03.000Z" as seconds since the epoch; nullopt when malformed.
[[nodiscard]] std::optional<std::int64_t> parse_iso8601(std::string_view text);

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
