// The key file readers on fuzzed text, as a public key and as a private key, from the text
// and from a file (mode 0600) holding it; both ways agree. A public key that reads has the
// id of its raw bytes; a private key that reads signs what its public key (written out as
// PEM and read back) verifies.
#include <sys/stat.h>

#include <cstdint>

#include "fuzz_util.hpp"
#include "quarvel/client/key_file.hpp"
#include "quarvel/client/trust.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/publish/signing.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const auto& path = fuzz::scratch_path("fuzz_key_file");
  fuzz::check(common::write_file(path, fuzz::bytes(data, size)).has_value());
  fuzz::check(::chmod(path.c_str(), 0600) == 0);

  auto pub = client::parse_public_key_pem(text, "key.pub");
  if (pub) fuzz::check(pub->id == manifest::sha256_hex(std::span<const std::uint8_t>(pub->raw)));
  auto pub_file = client::load_public_key(path);
  fuzz::check(pub_file.has_value() == (pub.has_value() && size <= client::kMaxKeyFileSize));
  if (pub && pub_file) fuzz::check(pub_file->raw == pub->raw);

  auto priv = publish::parse_private_key_pem(text, "key");
  auto priv_file = publish::load_private_key(path);
  fuzz::check(priv_file.has_value() == (priv.has_value() && size <= client::kMaxKeyFileSize));
  fuzz::check(!(pub && priv));  // one text is never both
  if (priv) {
    auto pem = priv->public_pem();
    fuzz::check(pem.has_value());
    auto back = client::parse_public_key_pem(*pem, "written.pub");
    fuzz::check(back.has_value() && back->raw == priv->public_key().raw);
    const std::uint8_t message[] = {'q'};
    auto sig = priv->sign(message);
    fuzz::check(sig.has_value() && client::verify_signature(*back, message, *sig));
  }
  return 0;
}
