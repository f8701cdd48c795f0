#pragma once
// The pretty JSON layout shared by both manifest documents: two-space indent, one member
// or element per line, ": " after a key, {} and [] for empty containers, no trailing
// newline. Written by hand into one string so that the cost is linear in the output and
// member order is exactly the order of the calls.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarvel/manifest/manifest.hpp"

namespace quarvel::manifest::detail {

/// Appends `text` as a JSON string: '"' and '\\' escaped, bytes below 0x20 as \b \f \n
/// \r \t or \u00xx (lowercase hex); every other byte copied unchanged.
void append_quoted(std::string& out, std::string_view text);

class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  /// Starts a member of the current object; the value follows.
  void key(std::string_view name) {
    next_line();
    append_quoted(out_, name);
    out_.append(": ", 2);
  }
  /// Starts an element of the current array; the value follows.
  void element() { next_line(); }

  void value(std::string_view text) { append_quoted(out_, text); }
  void value(std::uint64_t number) {
    char buf[20];
    const auto end = std::to_chars(buf, buf + sizeof buf, number).ptr;
    out_.append(buf, end);
  }
  void null() { out_.append("null", 4); }

 private:
  void open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
    empty_ = true;
  }
  // Every container but the outermost is a value of a member or element of its parent,
  // so after closing it the parent is known to be non-empty.
  void close(char bracket) {
    --depth_;
    if (!empty_) {
      out_.push_back('\n');
      indent();
    }
    out_.push_back(bracket);
    empty_ = false;
  }
  void next_line() {
    if (empty_) {
      out_.push_back('\n');
    } else {
      out_.append(",\n", 2);
    }
    empty_ = false;
    indent();
  }
  void indent() { out_.append(static_cast<std::size_t>(depth_) * 2, ' '); }

  std::string& out_;
  int depth_ = 0;
  bool empty_ = true;
};

/// What both documents open with: the outer object's "version", "generated_at" and
/// "source" members, then "boot_pack" opened with its "url", "size" and "sha256". The
/// caller adds any further boot pack members and closes that object.
void write_opening(PrettyWriter& w, std::uint32_t version, std::string_view generated_at,
                   const SourceMeta& source, std::string_view boot_url, std::uint64_t boot_size,
                   std::string_view boot_sha256);

}  // namespace quarvel::manifest::detail
