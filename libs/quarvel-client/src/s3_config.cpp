// Where an S3 store's credentials, region and endpoint come from, in the order S3 users
// expect: the environment first, then the profile's sections of ~/.aws/credentials and
// ~/.aws/config (or the files AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE name).

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "s3_internal.hpp"

namespace quarvel::client::s3 {
namespace {

// Larger files are not credentials files.
constexpr std::size_t kMaxIniFile = 1 << 20;

// Strips spaces and tabs from both ends, and also '\r' from the end, so lines of a file with CRLF
// line endings lose their carriage return.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The buffer is one byte larger than the limit: a file of exactly 1048576 bytes fits and is
  // kept, while a longer one fills the buffer and is refused below as if it could not be read.
  std::string text(kMaxIniFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxIniFile) return std::nullopt;
  text.resize(got);
  return text;
}

// Gives nullopt both when the section is absent and when it lacks the key.
std::optional<std::string> setting(
    const std::optional<std::vector<std::pair<std::string, std::string>>>& section,
    std::string_view key) {
  if (!section) return std::nullopt;
  std::optional<std::string> value;
  for (const auto& [k, v] : *section) {
    if (k == key) value = v;  // the last one wins
  }
  return value;
}

// A variable set to the empty string counts as unset, so AWS_PROFILE="" falls back to "default".
std::optional<std::string> non_empty(const Environment& env, std::string_view name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

// A section that appears more than once adds every occurrence's settings to the same vector, and
// setting() then takes the later value of a repeated key.
std::optional<std::vector<std::pair<std::string, std::string>>> ini_section(
    std::string_view text, std::string_view section) {
  std::optional<std::vector<std::pair<std::string, std::string>>> found;
  bool inside = false;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = trim(text.substr(0, eol));
    // Without a newline the last line takes the rest of the text.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // The name between the brackets is trimmed, so "[ dev ]" matches "dev"; a header without a
      // closing ']' ends any section and starts none.
      inside = line.back() == ']' && trim(line.substr(1, line.size() - 2)) == section;
      // An engaged but empty vector marks a section that is present with no keys, which stops the
      // fallback lookup further down.
      if (inside && !found) found.emplace();
      continue;
    }
    if (!inside) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first '=', so a value may itself contain '='; found is engaged here
    // because inside only turns true after the emplace above.
    found->emplace_back(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
  }
  return found;
}

std::expected<S3Config, ClientError> config_from(const Environment& env,
                                                 std::string_view endpoint_override) {
  const std::string profile = non_empty(env, "AWS_PROFILE").value_or("default");
  // With HOME unset the default paths become "/.aws/credentials" and "/.aws/config".
  const std::string home = non_empty(env, "HOME").value_or("");
  const std::string credentials_path =
      non_empty(env, "AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials");
  const std::string config_path = non_empty(env, "AWS_CONFIG_FILE").value_or(home + "/.aws/config");

  const auto credentials_text = read_small_file(credentials_path);
  const auto config_text = read_small_file(config_path);
  const auto credentials =
      credentials_text ? ini_section(*credentials_text, profile) : std::nullopt;
  // In the config file every profile but the default one is "[profile NAME]".
  auto config = config_text ? ini_section(*config_text, profile == "default"
                                                            ? std::string("default")
                                                            : "profile " + profile)
                            : std::nullopt;
  // A config file that names the profile "[dev]" instead of "[profile dev]" is still read, but
  // only when no "[profile dev]" section exists.
  if (!config && config_text && profile != "default") config = ini_section(*config_text, profile);

  // The environment wins over the credentials file, which wins over the config file; an empty
  // value from a file is returned as it is and rejected below.
  auto pick = [&](std::string_view env_name, std::string_view key) -> std::optional<std::string> {
    if (auto v = non_empty(env, env_name)) return v;
    if (auto v = setting(credentials, key)) return v;
    return setting(config, key);
  };

  S3Config out;
  const auto access = pick("AWS_ACCESS_KEY_ID", "aws_access_key_id");
  const auto secret = pick("AWS_SECRET_ACCESS_KEY", "aws_secret_access_key");
  if (!access || !secret || access->empty() || secret->empty()) {
    return std::unexpected(ClientError{
        ClientError::Kind::Failed,
        fmt::format("no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give "
                    "profile \"{}\" keys in {}",
                    profile, credentials_path)});
  }
  out.access_key_id = *access;
  out.secret_access_key = *secret;
  // A session token belongs with the keys it came with: from the file only when they did.
  if (auto token = non_empty(env, "AWS_SESSION_TOKEN")) {
    out.session_token = *token;
  } else if (!non_empty(env, "AWS_ACCESS_KEY_ID")) {
    out.session_token = setting(credentials, "aws_session_token")
                            .value_or(setting(config, "aws_session_token").value_or(""));
  }
  if (auto region = non_empty(env, "AWS_REGION")) {
    out.region = *region;
  } else if (auto default_region = non_empty(env, "AWS_DEFAULT_REGION")) {
    out.region = *default_region;
  } else if (auto from_file = setting(config, "region"); from_file && !from_file->empty()) {
    out.region = *from_file;
  }
  if (!endpoint_override.empty()) {
    out.endpoint = std::string(endpoint_override);
  } else if (auto endpoint = non_empty(env, "AWS_ENDPOINT_URL")) {
    out.endpoint = *endpoint;
  } else if (auto from_file = setting(config, "endpoint_url")) {
    out.endpoint = *from_file;
  }
  while (out.endpoint.ends_with('/')) out.endpoint.pop_back();
  return out;
}

}  // namespace quarvel::client::s3

namespace quarvel::client {

std::expected<S3Config, ClientError> s3_config_from_environment(std::string_view endpoint_override) {
  return s3::config_from(
      [](std::string_view name) -> std::optional<std::string> {
        // The std::string copy gives getenv the terminating null that a string_view does not
        // promise.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      endpoint_override);
}

}  // namespace quarvel::client
