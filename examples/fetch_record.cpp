// fetch_record DIST NAMESPACE FILE_ID [OUTPUT]: opens a distribution tree (a directory or
// an http(s):// URL) as a game client does and fetches one record, checked against its
// digest. Without OUTPUT it prints the record's size and first bytes; with OUTPUT it writes
// the record there.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string_view>

#include "quarvel/client/client.hpp"

namespace {

// FILE_ID: 0x-prefixed hexadecimal or decimal.
bool parse_id(std::string_view text, std::uint32_t& id) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, base);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t file_id = 0;
  if ((argc != 4 && argc != 5) || !parse_id(argv[3], file_id)) {
    std::cerr << "usage: fetch_record DIST NAMESPACE FILE_ID [OUTPUT]\n";
    return 2;
  }

  quarvel::client::ClientOptions options;
  options.parallel = 4;
  auto client = quarvel::client::Client::open(argv[1], options);
  if (!client) {
    std::cerr << "error: " << client.error().message << "\n";
    return 1;
  }
  auto record = (*client)->get(argv[2], file_id);
  if (!record) {
    std::cerr << "error: " << record.error().message << "\n";
    return 1;
  }

  if (argc == 5) {
    std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(record->data()),
              static_cast<std::streamsize>(record->size()));
    out.close();
    if (!out) {
      std::cerr << "error: cannot write " << argv[4] << "\n";
      return 1;
    }
    return 0;
  }
  std::printf("%s 0x%08X: %zu bytes:", argv[2], static_cast<unsigned>(file_id), record->size());
  for (std::size_t i = 0; i < record->size() && i < 16; ++i) std::printf(" %02x", (*record)[i]);
  std::printf("\n");
  return 0;
}
