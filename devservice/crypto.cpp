#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "devservice/service.h"

namespace devservice {

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xA7 gives "a7".
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string randomToken() {
  unsigned char bytes[32];
  // Throws instead of returning a token built from a failed draw.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random source");
  return toHex(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
}

bool makeCertificate(const std::string& dir, std::string& certPath, std::string& keyPath,
                     std::string& error) {
  certPath = dir + "/cert.pem";
  keyPath = dir + "/key.pem";
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Each later step runs only while ok holds, and both objects are freed at the end on every path;
  // a failure sets error and, if only the key write failed, leaves cert.pem behind.
  bool ok = key && cert;
  if (ok) {
    // The version is zero-based, so 2 marks an X.509 v3 certificate, which the extensions below
    // require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kestralon-devservice"), -1,
                               -1, 0);
    // Issuer equals subject, and the context below names cert as both, so the certificate is
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      ok = ok && extension && X509_add_ext(cert, extension, -1);
      // X509_add_ext stores a copy, so each made extension is freed here; freeing a null one does
      // nothing.
      X509_EXTENSION_free(extension);
    }
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* out = std::fopen(certPath.c_str(), "w");
    ok = out && PEM_write_X509(out, cert);
    if (out) std::fclose(out);
  }
  if (ok) {
    FILE* out = std::fopen(keyPath.c_str(), "w");
    ok = out && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (out) std::fclose(out);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) error = "could not make a certificate in " + dir;
  return ok;
}

}  // namespace devservice
