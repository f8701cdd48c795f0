// The changed-files file: what goes in comes back, byte for byte and in order, and every
// kind of damage or lie is refused with where it was found.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/changed_files.hpp"

namespace quarvel::manifest {
namespace {

// Views the string's storage as unsigned bytes. The span points into `s`, so each string the test
// passes must outlive every ChangedFile that holds its span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Entries of 1000, 4 and 0 bytes must come back with the same paths and contents, in the order
// written. An empty body must survive as an empty file.
TEST(ChangedFiles, WhatIsWrittenReadsBackInOrder) {
  const std::string catalog(1000, 'c'), part = "part", empty;
  const std::vector<ChangedFile> files = {
      {"manifest/eor-cell.bin", bytes_of(catalog)}, {"closure/0123.bin", bytes_of(part)}, {"boot.qva", bytes_of(empty)}};
  const auto encoded = encode_changed_files(files);
  auto back = read_changed_files(encoded);
  // ASSERT ends the test with the reader's message before `back` is dereferenced on failure.
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*back)[i].path, files[i].path);
    // ranges::equal compares the bytes themselves, not where the spans point.
    EXPECT_TRUE(std::ranges::equal((*back)[i].bytes, files[i].bytes)) << files[i].path;
  }
  // A listing of no files is still a valid encoding and reads back as an empty list, not as an
  // error.
  auto none = read_changed_files(encode_changed_files({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Only the fixed 14-character prefix is checked. What follows it is derived from the digest
  // passed in.
  EXPECT_EQ(changed_files_path(sha256(std::string_view("x"))).substr(0, 14), "packs/changed-");
}

// A file with one listed entry whose parts a case can replace.
std::vector<std::uint8_t> one_file(std::string path, const std::string& body, std::uint64_t listed_size,
                                   const std::string& digested, std::string tail = "") {
  // The layout as built here: magic, one version byte, three zero bytes, a ULEB128 entry count,
  // then the path length, path, listed size and SHA-256 digest, then every body, then the trailing
  // magic.
  std::vector<std::uint8_t> out(kChangedFilesMagic.begin(), kChangedFilesMagic.end());
  out.push_back(kChangedFilesVersion);
  out.insert(out.end(), 3, 0);
  write_uleb128(out, 1);
  write_uleb128(out, path.size());
  out.insert(out.end(), path.begin(), path.end());
  // The listed size is written as given, not taken from `body.size()`, so a case can list 4 bytes
  // where only 3 follow.
  write_uleb128(out, listed_size);
  // The digest is taken over `digested`, not `body`, so a body of "abd" can carry the digest of
  // "abc".
  const auto digest = sha256(std::string_view(digested));
  out.insert(out.end(), digest.begin(), digest.end());
  out.insert(out.end(), body.begin(), body.end());
  // The tail lands after the bodies and before the trailing magic. With "zz", 5 body bytes follow
  // where the listing names 3.
  out.insert(out.end(), tail.begin(), tail.end());
  out.insert(out.end(), kChangedFilesTrailingMagic.begin(), kChangedFilesTrailingMagic.end());
  return out;
}

// Each damaged input must fail with a message that contains the expected phrase and starts with
// "changed files: ".
TEST(ChangedFiles, DamageAndLiesAreRefused) {
  auto good = one_file("boot.qva", "abc", 3, "abc");
  ASSERT_TRUE(read_changed_files(good));
  auto bad_magic = good;
  bad_magic[0] = 'X';
  auto bad_version = good;
  // The expected "unsupported version 9" shows that index 4 is read as the version byte.
  bad_version[4] = 9;
  auto cut = good;
  // Dropping two bytes breaks the trailing magic, so that is what the reader reports, not a short
  // body.
  cut.resize(cut.size() - 2);
  // Two entries both named "a", each of size 0 with the digest of the empty string. Only the
  // repeated path is wrong.
  std::vector<std::uint8_t> twice(kChangedFilesMagic.begin(), kChangedFilesMagic.end());
  twice.push_back(kChangedFilesVersion);
  twice.insert(twice.end(), 3, 0);
  write_uleb128(twice, 2);
  for (int i = 0; i < 2; ++i) {
    write_uleb128(twice, 1);
    twice.push_back('a');
    write_uleb128(twice, 0);
    const auto d = sha256(std::string_view(""));
    twice.insert(twice.end(), d.begin(), d.end());
  }
  twice.insert(twice.end(), kChangedFilesTrailingMagic.begin(), kChangedFilesTrailingMagic.end());
  // Keeps the first 8 bytes of `good` (magic, version, three zeros) and follows them with a count
  // of 2^60 and the trailing magic alone. No input this short can hold that many entries.
  std::vector<std::uint8_t> huge_count(good.begin(), good.begin() + 8);
  write_uleb128(huge_count, std::uint64_t{1} << 60);
  huge_count.insert(huge_count.end(), kChangedFilesTrailingMagic.begin(), kChangedFilesTrailingMagic.end());

  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"too short", {'Q', 'V'}, "truncated"},
      {"bad magic", bad_magic, "bad magic"},
      {"another version", bad_version, "unsupported version 9"},
      {"cut short", cut, "bad trailing magic"},
      {"a path that climbs out", one_file("../x", "abc", 3, "abc"), "is not a path in the tree"},
      {"an absolute path", one_file("/etc/x", "abc", 3, "abc"), "is not a path in the tree"},
      {"a backslash", one_file("a\\b", "abc", 3, "abc"), "is not a path in the tree"},
      {"a control byte", one_file("a\nb", "abc", 3, "abc"), "is not a path in the tree"},
      {"an empty component", one_file("a//b", "abc", 3, "abc"), "is not a path in the tree"},
      {"a path listed twice", twice, "is listed twice"},
      {"a size past the end", one_file("boot.qva", "abc", 4, "abc"), "runs past the end"},
      {"bytes nobody lists", one_file("boot.qva", "abc", 3, "abc", "zz"), "bytes of files where the listing names 3"},
      {"bytes of another digest", one_file("boot.qva", "abd", 3, "abc"), "does not match its digest"},
      {"a count no file could hold", huge_count, "does not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_changed_files(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    // With start position 0, rfind can only match at the start, so this checks the prefix.
    EXPECT_EQ(r.error().message.rfind("changed files: ", 0), 0u) << r.error().message;
  }
}

}  // namespace
}  // namespace quarvel::manifest
