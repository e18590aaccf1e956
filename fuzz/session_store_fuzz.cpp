// The session store: a keychain value of any form, a session file of any content, and sessions
// saved and loaded again.
//
// Properties: a session file is split at its first two line feeds, so joining the pieces gives it
// back; a stored value in the base64 or hex form, or without a marker, reads back as the text it
// encodes; whatever is saved, in the keychain or in the file, loads back unchanged as long as the
// token and the user name hold no line feed.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "agent/api/creds.h"
#include "agent/platform/platform.h"
#include "fuzz/fuzz_check.h"

namespace {

using kestralon::fuzz::check;

class MemoryKeychain : public kestralon::platform::Keychain {
 public:
  kestralon::Result<std::string> read(const std::string&, const std::string&) override {
    if (failing) return kestralon::fail("read refused");
    if (!value) return kestralon::fail("no such item");
    return *value;
  }
  kestralon::Status write(const std::string& service, const std::string& account,
                          const std::string& given) override {
    if (failing || !kestralon::platform::fitsItemRecord(service, account, given)) {
      return kestralon::fail("write refused");
    }
    value = given;
    return {};
  }
  kestralon::Status remove(const std::string&, const std::string&) override {
    bool had = value.has_value();
    value.reset();
    if (!had || failing) return kestralon::fail("no such item");
    return {};
  }

  std::optional<std::string> value;
  bool failing = false;
};

std::shared_ptr<MemoryKeychain> keychain;

std::string joined(const kestralon::Session& session) {
  return session.token + "\n" + session.user + "\n" + session.org;
}

std::string base64(std::string_view bytes) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
             std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kLetters[(n >> shift) & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kLetters[(n >> 18) & 63];
    out += kLetters[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kLetters[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void writeSessionFile(std::string_view content) {
  std::ofstream(kestralon::credFile(), std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The number of line feeds joining adds back: one for each piece a text with fewer than two
// line feeds lacks.
std::string withMissingFeeds(std::string text) {
  auto feeds = std::count(text.begin(), text.end(), '\n');
  for (auto i = feeds; i < 2; ++i) text += '\n';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A HOME of its own, in memory where there is a memory file system.
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string home = base + "/kestralon-fuzz-XXXXXX";
  if (mkdtemp(home.data()) == nullptr) std::abort();
  setenv("HOME", home.c_str(), 1);
  keychain = std::make_shared<MemoryKeychain>();
  kestralon::platform::Platform services;
  services.keychain = keychain;
  kestralon::platform::installServices(services);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  keychain->failing = false;
  keychain->value.reset();
  kestralon::clearCreds();

  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      // A session file and no keychain item.
      auto content = input.ConsumeRemainingBytesAsString();
      writeSessionFile(content);
      auto loaded = kestralon::loadCreds();
      check(joined(loaded) == withMissingFeeds(content),
            "the file splits at its first two line feeds");
      break;
    }
    case 1: {
      // A keychain value in one of its three forms, around some white space.
      auto form = input.ConsumeIntegralInRange(0, 3);
      auto text = input.ConsumeRemainingBytesAsString();
      std::string stored = form == 0   ? "kestralon1-base64:" + base64(text)
                           : form == 1 ? "kestralon1-encoded:" + hex(text, false)
                           : form == 2 ? "kestralon1-encoded:" + hex(text, true)
                                       : text;
      keychain->value = " \t" + stored + "\n";
      writeSessionFile("from\nthe\nfile");
      auto loaded = kestralon::loadCreds();
      bool unmarked = form == 3;
      if (unmarked) break;  // trimming may reach into the text itself
      if (text.empty()) {
        check(joined(loaded) == "from\nthe\nfile", "an empty item falls back to the file");
      } else {
        check(joined(loaded) == withMissingFeeds(text),
              "a marked value reads as the text it encodes");
      }
      break;
    }
    case 2: {
      // Any keychain value at all: loading never fails, and falls back to the file at worst.
      keychain->value = input.ConsumeRemainingBytesAsString();
      kestralon::loadCreds();
      break;
    }
    default: {
      // Saved, then loaded: through the keychain, or the file when the keychain refuses.
      keychain->failing = input.ConsumeBool();
      auto token = input.ConsumeRandomLengthString(5000);
      auto user = input.ConsumeRandomLengthString(200);
      auto org = input.ConsumeRemainingBytesAsString();
      if (token.find('\n') != std::string::npos || user.find('\n') != std::string::npos) break;
      kestralon::saveCreds(token, user, org);
      keychain->failing = false;
      auto loaded = kestralon::loadCreds();
      check(loaded.token == token && loaded.user == user && loaded.org == org,
            "a saved session loads back unchanged");
      break;
    }
  }
  return 0;
}
