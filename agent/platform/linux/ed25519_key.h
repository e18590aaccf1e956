// Ed25519 keys in PEM files, and signatures made and checked with them (OpenSSL libcrypto).
#pragma once

#include <string>
#include <string_view>

#include "agent/base/result.h"

namespace kestralon::platform {

// Writes a new private key as PEM to a file that must not exist yet, readable by its owner only.
// Gives back the public key as PEM.
Result<std::string> writeNewKey(const std::string& path);

// The raw public key of a PEM file that holds either a public or a private Ed25519 key.
Result<std::string> publicKeyOfFile(const std::string& path);

// Signs the message with the private key in the PEM file.
struct Signature {
  std::string signature;
  std::string publicKey;  // raw
};
Result<Signature> signWithKeyFile(const std::string& path, std::string_view message);

// True when the signature over the message verifies with the raw public key.
bool verifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature);

}  // namespace kestralon::platform
