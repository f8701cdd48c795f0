// Ed25519 private keys: generation, PEM reading and writing, signing (OpenSSL 3).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "quarvel/client/error.hpp"
#include "quarvel/client/key_file.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/publish/signing.hpp"

namespace quarvel::publish {

using namespace client;

// Owns the OpenSSL key through unique_ptr with the Free deleter, so the key is freed once, whether
// a PrivateKey is destroyed or an Impl is dropped on an error path.
struct PrivateKey::Impl {
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> pkey;
};

namespace {

// BioFree and MdCtxFree give the memory BIOs and signing contexts below the same single-owner
// cleanup, so every early return frees them.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PrivateKey::Impl::Free>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// BIO_get_mem_data hands back a pointer into the BIO's own buffer and its length, so the bytes are
// copied into a string before the BioPtr frees them; an empty or failed BIO gives an empty string.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Refuses passphrases: an encrypted key cannot be used unattended.
int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

// OpenSSL makes a fresh Ed25519 key in the default library context, and the public part is derived
// at once; a PrivateKey is returned only when both succeed, so public_ is always filled.
std::expected<PrivateKey, ClientError> PrivateKey::generate() {
  auto impl = std::make_unique<Impl>();
  impl->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!impl->pkey) return std::unexpected(failed("Ed25519 key generation failed"));
  auto pub = public_key_of(impl->pkey.get());
  if (!pub) return std::unexpected(failed("Ed25519 key generation failed"));
  PrivateKey key(std::move(impl));
  key.public_ = std::move(*pub);
  return key;
}

// Ed25519 signs in one shot: the init takes no digest because the algorithm hashes the message
// itself, and EVP_DigestSign covers the whole message. The buffer is the fixed 64-byte signature
// size, and any other length counts as failure.
std::expected<std::vector<std::uint8_t>, ClientError> PrivateKey::sign(
    std::span<const std::uint8_t> message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::vector<std::uint8_t> sig(64);
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    return std::unexpected(failed("Ed25519 signing failed"));
  }
  return sig;
}

// No cipher and no password callback, so the PEM text is unencrypted, as parse_private_key_pem
// demands when it is read back.
std::expected<std::string, ClientError> PrivateKey::private_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), impl_->pkey.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return std::unexpected(failed("could not encode the private key"));
  }
  return bio_text(bio.get());
}

std::expected<std::string, ClientError> PrivateKey::public_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), impl_->pkey.get()) != 1) {
    return std::unexpected(failed("could not encode the public key"));
  }
  return bio_text(bio.get());
}

// The PEM label is checked before OpenSSL parses anything, so a public key, an encrypted key or
// non-PEM text each gets its own message naming the file.
std::expected<PrivateKey, ClientError> parse_private_key_pem(std::string_view pem,
                                                             std::string_view name) {
  const std::string label = pem_label(pem);
  if (label.empty()) return std::unexpected(key_file_error(name, "not a PEM key file", ClientError::Kind::Malformed));
  if (label == "PUBLIC KEY") {
    return std::unexpected(key_file_error(name, "a public key, where a private key is expected (give KEY, not KEY.pub)", ClientError::Kind::Malformed));
  }
  if (label == "ENCRYPTED PRIVATE KEY") {
    return std::unexpected(key_file_error(name, "an encrypted private key; give an unencrypted one", ClientError::Kind::Malformed));
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  auto impl = std::make_unique<PrivateKey::Impl>();
  // no_passphrase makes an encrypted body fail instead of prompting; a failed BIO leaves pkey
  // empty, which is reported as unreadable.
  if (bio) impl->pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, &no_passphrase, nullptr));
  if (!impl->pkey) return std::unexpected(key_file_error(name, "not a readable PEM private key", ClientError::Kind::Malformed));
  if (EVP_PKEY_get_base_id(impl->pkey.get()) != EVP_PKEY_ED25519) {
    return std::unexpected(key_file_error(name, key_type_name(EVP_PKEY_get_base_id(impl->pkey.get())) + ", not an Ed25519 key", ClientError::Kind::Malformed));
  }
  auto pub = public_key_of(impl->pkey.get());
  if (!pub) return std::unexpected(key_file_error(name, "not a readable Ed25519 key", ClientError::Kind::Malformed));
  PrivateKey key(std::move(impl));
  key.public_ = std::move(*pub);
  return key;
}

std::expected<PrivateKey, ClientError> load_private_key(const std::filesystem::path& path) {
  // What the file is comes before its mode: a public key or a file that is no key at
  // all is named as such, not met with advice to chmod it.
  if (auto any = read_key_file(path, /*private_key=*/false); any) {
    const std::string label = pem_label(*any);
    // A file with no PEM label, or holding a public key, goes straight to the parser, which names
    // the mistake.
    if (label.empty() || label == "PUBLIC KEY") return parse_private_key_pem(*any, path.string());
  }
  // Any other file is read again as a private key, so read_key_file applies its private-key checks
  // before the text is parsed.
  auto text = read_key_file(path, /*private_key=*/true);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_private_key_pem(*text, path.string());
}

namespace {

// Creates `path` exclusively with `mode` and writes `text` to it, synced.
std::expected<void, ClientError> write_exclusive(const std::filesystem::path& path,
                                                 std::string_view text, mode_t mode) {
  // O_EXCL fails if the name already exists, and O_NOFOLLOW refuses a symlink as the last
  // component, so nothing existing is written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    const int err = errno;
    std::string text = err == EEXIST ? std::string("exists; refusing to overwrite it")
                                     : fmt::format("{} (os error {})", std::strerror(err), err);
    // ENOENT means a directory on the way is missing, so the message also names the parent to
    // create, or "." when the path has no directory part.
    if (err == ENOENT) {
      const auto dir = path.parent_path();
      text += fmt::format("; create the directory {} first", common::quoted_form(dir.empty() ? "." : dir.string()));
    }
    return std::unexpected(key_file_error(path.string(), text));
  }
  // fchmod sets the exact mode, because the mode given to open is narrowed by the umask.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write cut short by a signal is retried; a zero-byte write counts as failure so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // errno is kept before fsync and close can change it; if it is zero, EIO is reported instead.
  const int saved = errno;
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  // A partly written or unsynced file is unlinked, so no half key is left behind.
  if (!ok) {
    ::unlink(path.c_str());
    return std::unexpected(key_file_error(path.string(), std::strerror(saved != 0 ? saved : EIO)));
  }
  return {};
}

}  // namespace

// The public file's name is checked before a key is generated, so a clash there leaves nothing
// written. The private file is created with 0600 and the public one with 0644; the public key's id
// is returned.
std::expected<std::string, ClientError> write_new_key(const std::filesystem::path& path) {
  std::filesystem::path pub_path = path;
  pub_path += ".pub";
  struct stat st;
  if (::lstat(pub_path.c_str(), &st) == 0) {
    return std::unexpected(key_file_error(pub_path.string(), "exists; refusing to overwrite it"));
  }
  auto key = PrivateKey::generate();
  if (!key) return std::unexpected(std::move(key.error()));
  auto private_text = key->private_pem();
  if (!private_text) return std::unexpected(std::move(private_text.error()));
  auto public_text = key->public_pem();
  if (!public_text) return std::unexpected(std::move(public_text.error()));
  if (auto written = write_exclusive(path, *private_text, 0600); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // If the public file cannot be created, the private file made just before is removed, so a half
  // pair is not left behind.
  if (auto written = write_exclusive(pub_path, *public_text, 0644); !written) {
    ::unlink(path.c_str());  // ours: created exclusively a moment ago
    return std::unexpected(std::move(written.error()));
  }
  return key->public_key().id;
}

}  // namespace quarvel::publish
