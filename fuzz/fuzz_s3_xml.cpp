// The S3 XML reader on fuzzed bodies: as a document, as a listing page under a prefix (the
// input's first byte says how many of the next bytes form it), and as an error body. A page
// that reads lists keys in strictly ascending order, a token exactly when truncated, and
// sizes within the reader's bound; an error code is a short word.
#include <cstdint>

#include "fuzz_util.hpp"
#include "s3_internal.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string_view prefix;
  if (!in.empty()) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(in[0]) % 8, in.size() - 1);
    prefix = in.substr(1, n);
    in.remove_prefix(1 + n);
  }
  auto doc = client::s3::parse_xml(in);
  if (doc) fuzz::check(!doc->name.empty());

  auto page = client::s3::parse_list_page(in, prefix);
  if (page) {
    fuzz::check(doc.has_value() && doc->name == "ListBucketResult");
    fuzz::check(page->truncated == !page->next_token.empty());
    for (std::size_t i = 0; i < page->objects.size(); ++i) {
      fuzz::check(page->objects[i].size <= (std::uint64_t{1} << 62));
      if (i > 0) fuzz::check(page->objects[i - 1].rel < page->objects[i].rel);
    }
  }

  const std::string code = client::s3::error_code(in);
  fuzz::check(code.size() <= 64);
  if (!code.empty()) fuzz::check(doc.has_value() && doc->name == "Error");

  (void)client::s3::parse_iso8601(in);
  return 0;
}
