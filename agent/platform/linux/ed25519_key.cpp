/*
 * Wraps OpenSSL libcrypto for Ed25519. Keys and BIOs are held by unique_ptr wrappers that free
 * them on every return path. Signatures are made with one-shot EVP_DigestSign and checked with
 * EVP_DigestVerify, with a null digest as Ed25519 requires. Each public function starts with a
 * ClearErrors guard, so the thread's error queue is emptied on return, success or failure.
 */
#include "agent/platform/linux/ed25519_key.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "agent/base/files.h"

namespace kestralon::platform {
namespace {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeMdContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Bio = std::unique_ptr<BIO, FreeBio>;
using MdContext = std::unique_ptr<EVP_MD_CTX, FreeMdContext>;

// Failed attempts leave entries in the thread's OpenSSL error queue, where a later TLS call of
// the same thread would find them; every operation here leaves it empty.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

// The mem BIO's buffer is copied, so the text outlives the BIO; a size of zero or less gives an
// empty string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// A null key counts as not Ed25519, so one test covers both a failed read and a wrong key type.
bool isEd25519(const Key& key) {
  return key && EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519;
}

// The private key of a PEM file, or null.
Key readPrivateKey(const std::string& path) {
  Bio file(BIO_new_file(path.c_str(), "r"));
  if (!file) return nullptr;
  Key key(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  // A key of any other type is freed here as key goes out of scope.
  return isEd25519(key) ? std::move(key) : nullptr;
}

std::string rawPublicKey(EVP_PKEY* key) {
  // An Ed25519 public key is 32 bytes. size goes in as the buffer's capacity and comes back as the
  // length written, which the resize keeps. An empty result means failure.
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1)
    return "";
  raw.resize(size);
  return raw;
}

}  // namespace

Result<std::string> writeNewKey(const std::string& path) {
  ClearErrors clear;
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Bio privatePem(BIO_new(BIO_s_mem()));
  Bio publicPem(BIO_new(BIO_s_mem()));
  // Both PEM texts are made in memory before the file is touched, so a failure here leaves no file
  // behind.
  if (!key || !privatePem || !publicPem ||
      PEM_write_bio_PrivateKey(privatePem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1 ||
      PEM_write_bio_PUBKEY(publicPem.get(), key.get()) != 1) {
    return fail("no se pudo crear la clave");
  }
  // O_EXCL refuses any existing path, a link included, so no key is ever overwritten. fchmod then
  // sets 0600 exactly, whatever the umask did.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  auto text = bioText(privatePem.get());
  bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, text).ok();
  written = ::close(fd) == 0 && written;
  if (!written) {
    // errno is read before unlink, which could change it, and the partial file is removed.
    auto error = path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return fail(error);
  }
  return bioText(publicPem.get());
}

Result<std::string> publicKeyOfFile(const std::string& path) {
  ClearErrors clear;
  Bio file(BIO_new_file(path.c_str(), "r"));
  if (!file) return fail(path + ": no se puede leer");
  // A public PEM is tried first. When the file holds none, readPrivateKey opens it again by path.
  Key key(PEM_read_bio_PUBKEY(file.get(), nullptr, nullptr, nullptr));
  if (!isEd25519(key)) key = readPrivateKey(path);
  std::string raw;
  if (isEd25519(key)) raw = rawPublicKey(key.get());
  if (raw.empty()) return fail(path + ": no es una clave Ed25519");
  return raw;
}

Result<Signature> signWithKeyFile(const std::string& path, std::string_view message) {
  ClearErrors clear;
  Signature result;
  Key key = readPrivateKey(path);
  if (!key) return fail(path + ": no es una clave privada Ed25519");
  MdContext context(EVP_MD_CTX_new());
  // The first EVP_DigestSign has no output buffer and only reports the length in size. The second
  // writes the signature, and the final resize keeps the length actually written.
  std::size_t size = 0;
  auto data = reinterpret_cast<const unsigned char*>(message.data());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, data, message.size()) != 1) {
    return fail("no se pudo firmar");
  }
  result.signature.resize(size);
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(result.signature.data()),
                     &size, data, message.size()) != 1) {
    return fail("no se pudo firmar");
  }
  result.signature.resize(size);
  // The public key is derived from the private one, so signBundle can write it beside the
  // signature.
  result.publicKey = rawPublicKey(key.get());
  return result;
}

bool verifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature) {
  ClearErrors clear;
  // A public key of the wrong length fails here and gives false, with no separate size check.
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(publicKey.data()),
                                      publicKey.size()));
  MdContext context(EVP_MD_CTX_new());
  // Only a return of 1 counts as valid; a bad signature and an error both give false.
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace kestralon::platform
