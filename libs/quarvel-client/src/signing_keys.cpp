// Ed25519 keys: generation, PEM reading and writing, signing and verifying (OpenSSL 3).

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

#include "quarvel/client/signing.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::client {

// Owns the OpenSSL key. Free lets unique_ptr call EVP_PKEY_free, and PkeyPtr below reuses it for
// public keys.
struct PrivateKey::Impl {
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> pkey;
};

namespace {

// These deleters free each OpenSSL object on every early return in the functions below.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PrivateKey::Impl::Free>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string named(std::string_view name, std::string_view text) {
  return fmt::format("{}: {}", common::quoted_form(name), text);
}
ClientError failed(std::string message) { return ClientError{ClientError::Kind::Failed, std::move(message)}; }
// A failure of the file `name`: "<name in quoted form>: <text>".
ClientError failed_at(std::string_view name, std::string_view text,
                      ClientError::Kind kind = ClientError::Kind::Failed) {
  return ClientError{kind, named(name, text)};
}
// Text that is not a key of the kind asked for.
ClientError malformed_at(std::string_view name, std::string_view text) {
  return failed_at(name, text, ClientError::Kind::Malformed);
}

// The memory BIO's bytes are not NUL-terminated, so the length from BIO_get_mem_data is used.
// Nothing written gives an empty string.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Refuses passphrases: an encrypted key cannot be used unattended.
int no_passphrase(char*, int, int, void*) { return -1; }

// Reads the 32 raw public bytes. A key whose raw public form fails or has another length gives
// nullopt. The result's id comes from PublicKey::from_raw.
std::optional<PublicKey> public_of(EVP_PKEY* pkey) {
  std::array<std::uint8_t, 32> raw{};
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey, raw.data(), &len) != 1 || len != raw.size()) {
    return std::nullopt;
  }
  return PublicKey::from_raw(raw);
}

// The type of a PEM block ("PRIVATE KEY", "PUBLIC KEY", "RSA PRIVATE KEY", ...), or empty
// when the text is not PEM.
std::string pem_label(std::string_view pem) {
  const std::size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return {};
  // Only whitespace may come before the block.
  for (char c : pem.substr(0, begin)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return {};
  }
  // 11 is the length of "-----BEGIN ", so start is the label's first byte; "-----BEGIN PRIVATE
  // KEY-----" gives "PRIVATE KEY". A label over 64 bytes, or one with no closing dashes, gives
  // empty.
  const std::size_t start = begin + 11;
  const std::size_t end = pem.find("-----", start);
  if (end == std::string_view::npos || end - start > 64) return {};
  return std::string(pem.substr(start, end - start));
}

// Names a rejected key's kind for messages. Callers reach it only once the Ed25519 check has
// failed, so Ed25519 needs no case.
std::string key_type_name(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA: return "an RSA key";
    case EVP_PKEY_EC: return "an EC key";
    case EVP_PKEY_ED448: return "an Ed448 key";
    case EVP_PKEY_X25519: return "an X25519 key";
    default: return "a key of another type";
  }
}

// A key file's bytes: a regular file, at most kMaxKeyFileSize; `private_key` also refuses
// one its group or others may read.
std::expected<std::string, ClientError> read_key_file(const std::filesystem::path& path,
                                                      bool private_key) {
  const std::string name = path.string();
  // O_NONBLOCK keeps open from blocking on a FIFO before S_ISREG can refuse it. O_NOCTTY keeps a
  // terminal from becoming the controlling terminal. ENOENT is mapped to NotFound below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // errno is saved before other calls can change it.
    const int code = errno;
    return std::unexpected(failed_at(name, std::strerror(code),
                                     code == ENOENT ? ClientError::Kind::NotFound : ClientError::Kind::Failed));
  }
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(failed_at(name, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(failed_at(name, "not a regular file"));
  // Any group or other permission bit fails, e.g. 0640 or 0604. The message prints all permission
  // bits, e.g. "mode 0644".
  if (private_key && (st.st_mode & 077) != 0) {
    return std::unexpected(failed_at(
        name, fmt::format("private key is accessible to group or others (mode {:04o}); "
                          "run chmod 600 on it",
                          st.st_mode & 07777)));
  }
  // Checked from fstat before the buffer is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxKeyFileSize) {
    return std::unexpected(failed_at(name,
                                     fmt::format("{} bytes, more than a key file's {}", st.st_size, kMaxKeyFileSize),
                                     ClientError::Kind::TooLarge));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // read may return fewer bytes than asked, so this loops and retries on EINTR. A zero read (the
  // file shrank) stops early and the string is cut to the bytes read. Bytes added after fstat are
  // never read.
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failed_at(name, std::strerror(errno)));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

}  // namespace

// id is manifest::sha256_hex of the 32 raw bytes, so equal keys always get equal ids.
PublicKey PublicKey::from_raw(std::span<const std::uint8_t, 32> raw) {
  PublicKey key;
  std::copy(raw.begin(), raw.end(), key.raw.begin());
  key.id = manifest::sha256_hex(std::span<const std::uint8_t>(key.raw));
  return key;
}

// These are defined here, where Impl is a complete type, as the unique_ptr deleter requires.
PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

// public_ is filled from the new key itself, so public_key() always matches the private half.
std::expected<PrivateKey, ClientError> PrivateKey::generate() {
  auto impl = std::make_unique<Impl>();
  impl->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!impl->pkey) return std::unexpected(failed("Ed25519 key generation failed"));
  auto pub = public_of(impl->pkey.get());
  if (!pub) return std::unexpected(failed("Ed25519 key generation failed"));
  PrivateKey key(std::move(impl));
  key.public_ = std::move(*pub);
  return key;
}

std::expected<std::vector<std::uint8_t>, ClientError> PrivateKey::sign(
    std::span<const std::uint8_t> message) const {
  // Ed25519 is one-shot in OpenSSL: init takes no digest and the whole message goes to a single
  // EVP_DigestSign. Any length other than 64 counts as failure.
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

std::expected<std::string, ClientError> PrivateKey::private_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase, this writes an unencrypted "PRIVATE KEY" block, which
  // parse_private_key_pem accepts.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), impl_->pkey.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return std::unexpected(failed("could not encode the private key"));
  }
  return bio_text(bio.get());
}

std::expected<std::string, ClientError> PrivateKey::public_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Writes a "PUBLIC KEY" block, the form parse_public_key_pem reads back.
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), impl_->pkey.get()) != 1) {
    return std::unexpected(failed("could not encode the public key"));
  }
  return bio_text(bio.get());
}

// Every failure, including a wrong-length signature or an unusable key, returns false, just as a
// bad signature does.
bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  // The OpenSSL key is rebuilt from the 32 raw bytes on each call.
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::expected<PrivateKey, ClientError> parse_private_key_pem(std::string_view pem,
                                                             std::string_view name) {
  // The label checks run first, so a public or encrypted file gets a precise message before
  // OpenSSL reads it.
  const std::string label = pem_label(pem);
  if (label.empty()) return std::unexpected(malformed_at(name, "not a PEM key file"));
  if (label == "PUBLIC KEY") {
    return std::unexpected(malformed_at(name, "a public key, where a private key is expected"));
  }
  if (label == "ENCRYPTED PRIVATE KEY") {
    return std::unexpected(malformed_at(name, "an encrypted private key; give an unencrypted one"));
  }
  // BIO_new_mem_buf reads pem in place as a read-only buffer. That holds here because the BIO dies
  // within this call.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  auto impl = std::make_unique<PrivateKey::Impl>();
  // A label such as "RSA PRIVATE KEY" passes the checks above and is parsed here; the type check
  // then reports "an RSA key, not an Ed25519 key". no_passphrase makes any encrypted block fail at
  // this step.
  if (bio) impl->pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, &no_passphrase, nullptr));
  if (!impl->pkey) return std::unexpected(malformed_at(name, "not a readable PEM private key"));
  if (EVP_PKEY_get_base_id(impl->pkey.get()) != EVP_PKEY_ED25519) {
    return std::unexpected(malformed_at(name, key_type_name(impl->pkey.get()) + ", not an Ed25519 key"));
  }
  auto pub = public_of(impl->pkey.get());
  if (!pub) return std::unexpected(malformed_at(name, "not a readable Ed25519 key"));
  PrivateKey key(std::move(impl));
  key.public_ = std::move(*pub);
  return key;
}

std::expected<PublicKey, ClientError> parse_public_key_pem(std::string_view pem, std::string_view name) {
  const std::string label = pem_label(pem);
  if (label.empty()) return std::unexpected(malformed_at(name, "not a PEM key file"));
  // This catches "PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY" and "ENCRYPTED PRIVATE KEY".
  if (label.ends_with("PRIVATE KEY")) {
    return std::unexpected(malformed_at(name, "a private key, where a public key is expected (give KEY.pub)"));
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr pkey;
  if (bio) pkey.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, &no_passphrase, nullptr));
  if (!pkey) return std::unexpected(malformed_at(name, "not a readable PEM public key"));
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) {
    return std::unexpected(malformed_at(name, key_type_name(pkey.get()) + ", not an Ed25519 key"));
  }
  auto pub = public_of(pkey.get());
  if (!pub) return std::unexpected(malformed_at(name, "not a readable Ed25519 key"));
  return std::move(*pub);
}

std::expected<PrivateKey, ClientError> load_private_key(const std::filesystem::path& path) {
  // Permission and size checks happen before parsing, and the path string names the file in every
  // message.
  auto text = read_key_file(path, /*private_key=*/true);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_private_key_pem(*text, path.string());
}

std::expected<PublicKey, ClientError> load_public_key(const std::filesystem::path& path) {
  // Public key files may be readable by anyone, so only the type and size checks apply.
  auto text = read_key_file(path, /*private_key=*/false);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_public_key_pem(*text, path.string());
}

namespace {

// Creates `path` exclusively with `mode` and writes `text` to it, synced.
std::expected<void, ClientError> write_exclusive(const std::filesystem::path& path,
                                                 std::string_view text, mode_t mode) {
  // O_EXCL with O_CREAT fails on any existing entry, symlinks included, so nothing is overwritten
  // or written through a link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    return std::unexpected(failed_at(path.string(), errno == EEXIST
                                                    ? std::string("exists; refusing to overwrite it")
                                                    : std::string(std::strerror(errno))));
  }
  // fchmod sets the exact mode, since the mode given to open is narrowed by the process umask.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    // Loops on short writes and retries on EINTR. A zero return counts as failure so the loop
    // cannot spin.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Keeps the errno of the write stage. If it is zero, EIO is reported.
  const int saved = errno;
  // fsync puts the key bytes on disk before success is reported.
  ok = ok && ::fsync(fd) == 0;
  // close comes first in the expression, so it runs even after a failure.
  ok = (::close(fd) == 0) && ok;
  // The failed file is removed, so no partial key remains at path.
  if (!ok) {
    ::unlink(path.c_str());
    return std::unexpected(failed_at(path.string(), std::strerror(saved != 0 ? saved : EIO)));
  }
  return {};
}

}  // namespace

// Creates a new key pair at path (0600) and path + ".pub" (0644), and returns the public key's id.
std::expected<std::string, ClientError> write_new_key(const std::filesystem::path& path) {
  std::filesystem::path pub_path = path;
  pub_path += ".pub";
  struct stat st;
  // Checked before anything is generated, so an existing .pub is refused before the private file
  // is created. lstat also counts a dangling symlink as present.
  if (::lstat(pub_path.c_str(), &st) == 0) {
    return std::unexpected(failed_at(pub_path.string(), "exists; refusing to overwrite it"));
  }
  // Generation and both encodings finish before any file is created, so their failures leave no
  // files.
  auto key = PrivateKey::generate();
  if (!key) return std::unexpected(std::move(key.error()));
  auto private_text = key->private_pem();
  if (!private_text) return std::unexpected(std::move(private_text.error()));
  auto public_text = key->public_pem();
  if (!public_text) return std::unexpected(std::move(public_text.error()));
  if (auto written = write_exclusive(path, *private_text, 0600); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // If the public half cannot be written, the private file is removed below, so no half pair is
  // left.
  if (auto written = write_exclusive(pub_path, *public_text, 0644); !written) {
    ::unlink(path.c_str());  // ours: created exclusively a moment ago
    return std::unexpected(std::move(written.error()));
  }
  return key->public_key().id;
}

}  // namespace quarvel::client
