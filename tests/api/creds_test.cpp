// The session store on the fake keychain and real files in the test's HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/api/creds.h"
#include "agent/platform/platform.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/temp_home.h"

namespace kestralon {

// Equality over all three fields lets EXPECT_EQ compare whole sessions. It sits in the Session's
// namespace so that argument-dependent lookup finds it from inside gtest's comparison.
bool operator==(const Session& a, const Session& b) {
  return a.token == b.token && a.user == b.user && a.org == b.org;
}

// gtest calls PrintTo when a comparison fails. Printing each field through PrintToString quotes
// and escapes it, so line feeds and control bytes in a token or name show up in the message.
void PrintTo(const Session& session, std::ostream* out) {
  *out << testing::PrintToString(session.token) << ", " << testing::PrintToString(session.user)
       << ", " << testing::PrintToString(session.org);
}

namespace {

using test::readFile;
using test::writeFile;

// kService and kAccount address the single keychain item that stored() reads and store() plants.
constexpr char kService[] = "Kestralon";
constexpr char kAccount[] = "agent";
// Three lines of token, user and org text; a load splits them into exactly the fromFile session.
constexpr char kFileSession[] = "file-token\nFile User\nFile Org";

// Writes each byte as two digits, high nibble first, so the string "JK" gives "4a4b", or "4A4B"
// when upper is true. The tests use it to build "kestralon1-encoded:" payloads.
std::string hex(const std::string& bytes, bool upper = false) {
  static const char lower[] = "0123456789abcdef";
  static const char capital[] = "0123456789ABCDEF";
  const char* digits = upper ? capital : lower;
  std::string out;
  // Reading bytes as unsigned char keeps bytes at or above 0x80 from going negative, so both c >>
  // 4 and c & 15 index the 16-digit table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Bare names of the entries directly inside dir, in iteration order. Comparing the result with a
// one-name vector shows that a save left no other entry beside the session file.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

// Keeps the permission, setuid, setgid and sticky bits. A failed stat gives 0, so a missing file
// fails a mode check instead of throwing.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Each test gets a fresh fake keychain installed as the platform service. TearDown reinstalls the
// Linux services, so neither this keychain nor a test's altered services carry over to the next
// test.
class CredsTest : public testing::Test {
 protected:
  void SetUp() override { keychain = test::installFakeKeychain(); }
  void TearDown() override { platform::installServices(platform::linuxServices()); }

  // The raw item as saved, or an empty optional when there is none; it bypasses the decoding that
  // loadCreds does.
  std::optional<std::string> stored() const { return keychain->stored(kService, kAccount); }
  // Plants any raw value directly, so load tests can feed encodings that saveCreds would never
  // produce.
  void store(const std::string& value) { keychain->setStored(kService, kAccount, value); }

  std::shared_ptr<test::FakeKeychain> keychain;
};

// The ASSERT_FALSE proves the directory is missing beforehand, so its presence afterwards shows
// that credFile() itself creates it.
TEST_F(CredsTest, CredFileIsSesionInTheDataDirectoryWhichItMakes) {
  auto dir = std::string(getenv("HOME")) + "/Library/Application Support/Kestralon";
  ASSERT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(credFile(), dir + "/sesion");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST_F(CredsTest, SaveWritesTheBase64MarkerAndLoadGivesTheSessionBack) {
  // When the keychain accepts the item, it holds the marker followed by the base64 of the three
  // fields joined by line feeds, and no session file is created.
  saveCreds("tok-123", "Ana Pérez", "Oficina \"Norte\"");
  EXPECT_EQ(stored(), "kestralon1-base64:dG9rLTEyMwpBbmEgUMOpcmV6Ck9maWNpbmEgIk5vcnRlIg==");
  EXPECT_FALSE(std::filesystem::exists(credFile()));
  EXPECT_EQ(loadCreds(), (Session{"tok-123", "Ana Pérez", "Oficina \"Norte\""}));
}

TEST_F(CredsTest, NamesOfAnyBytesButLineFeedsComeBackUnchanged) {
  // The explicit length carries the string past its embedded NUL byte; building it from the bare
  // literal would stop at that NUL.
  std::string user = std::string("ctrl\x01\x1b[0m\t\r\0end", 16) + " \xF0\x9F\x98\x80";
  std::string org = "bad \xff\xfe utf-8 \xC0\x80 '\"<>& \xE2\x80\xA8";
  saveCreds(" spaced token ", user, org);
  EXPECT_EQ(loadCreds(), (Session{" spaced token ", user, org}));
}

TEST_F(CredsTest, ALineFeedInAUserNameMovesTheRestIntoTheOrganisation) {
  // The fields are joined as "tok\nAna\nPérez\nOrg\nSur" and split at the first two line feeds
  // only, so user becomes "Ana" and everything after it becomes org.
  saveCreds("tok", "Ana\nPérez", "Org\nSur");
  EXPECT_EQ(loadCreds(), (Session{"tok", "Ana", "Pérez\nOrg\nSur"}));
}

// One load case: the raw keychain value, and the session loadCreds should return while the file
// holds kFileSession.
struct StoredCase {
  const char* name;
  std::string stored;
  Session expected;  // the file's session when the keychain gives nothing
};

class StoredValueTest : public CredsTest, public testing::WithParamInterface<StoredCase> {};

// What kFileSession splits into; it is the expected result wherever the stored value is empty or
// fails to decode.
const Session fromFile{"file-token", "File User", "File Org"};

// White space around the value is trimmed before the marker check, but the decoded text is not
// trimmed. The markers are case-sensitive, and the hex digits may be either case. Base64 must use
// the standard alphabet, with full padding only at the end and no line breaks. Any other value is
// plain text split at line feeds. Empty or malformed payloads fall back to the file. The last
// lambda names each instance after StoredCase::name.
INSTANTIATE_TEST_SUITE_P(
    Values, StoredValueTest,
    testing::Values(
        StoredCase{"base64", "kestralon1-base64:dG9rCnVzZXIKb3Jn", {"tok", "user", "org"}},
        StoredCase{"base64_padding", "kestralon1-base64:dG9rMQ==", {"tok1", "", ""}},
        StoredCase{"base64_trimmed_around",
                   "\n \t\v\f\r\xC2\x85\xC2\xA0kestralon1-base64:dG9r\xE2\x80\xA8\xE2\x80\xA9\n",
                   {"tok", "", ""}},
        StoredCase{"base64_decoded_untrimmed",
                   "kestralon1-base64:IHRvayAKIHUgCiBvIAo=",
                   {" tok ", " u ", " o \n"}},
        StoredCase{
            "hex_lower", "kestralon1-encoded:" + hex("tok\nuser\norg"), {"tok", "user", "org"}},
        StoredCase{"hex_upper", "kestralon1-encoded:" + hex("Ñu\nü\n", true), {"Ñu", "ü", ""}},
        StoredCase{"hex_mixed_case", "kestralon1-encoded:4a4B", {"JK", "", ""}},
        StoredCase{"bare", "tok\nuser\norg", {"tok", "user", "org"}},
        StoredCase{"bare_trimmed_unicode",
                   "\xE3\x80\x80\xE1\x9A\x80\xE2\x80\x83 tok\nu\no \xE2\x80\xAF\xE2\x81\x9F\x0B",
                   {"tok", "u", "o"}},
        StoredCase{"bare_zero_width_space_kept",
                   "\xE2\x80\x8Btok\xEF\xBB\xBF",
                   {"\xE2\x80\x8Btok\xEF\xBB\xBF", "", ""}},
        StoredCase{"bare_invalid_utf8_kept", "\xff tok \xC2", {"\xff tok \xC2", "", ""}},
        StoredCase{
            "marker_word_other_suffix", "kestralon1-other:dG9r", {"kestralon1-other:dG9r", "", ""}},
        StoredCase{
            "marker_wrong_case", "Kestralon1-base64:dG9r", {"Kestralon1-base64:dG9r", "", ""}},
        StoredCase{
            "hex_marker_without_colon", "kestralon1-encoded", {"kestralon1-encoded", "", ""}},
        StoredCase{"empty", "", fromFile},
        StoredCase{"only_white_space", " \t\n\xC2\xA0\xE3\x80\x80", fromFile},
        StoredCase{"base64_empty_payload", "kestralon1-base64:", fromFile},
        StoredCase{"hex_empty_payload", "kestralon1-encoded:", fromFile},
        StoredCase{"base64_garbage", "kestralon1-base64:dG9r!!!!", fromFile},
        StoredCase{"base64_truncated", "kestralon1-base64:dG9rCnVzZ", fromFile},
        StoredCase{"base64_missing_padding", "kestralon1-base64:dG9rMQ", fromFile},
        StoredCase{"base64_padding_inside", "kestralon1-base64:dG==dG9r", fromFile},
        StoredCase{"base64_three_pads", "kestralon1-base64:dG9r====", fromFile},
        StoredCase{"base64_line_break_inside", "kestralon1-base64:dG9r\ndG9r", fromFile},
        StoredCase{"base64_url_alphabet", "kestralon1-base64:-_-_", fromFile},
        StoredCase{"hex_odd_length", "kestralon1-encoded:746f6", fromFile},
        StoredCase{"hex_not_a_digit", "kestralon1-encoded:746g6b", fromFile},
        StoredCase{"hex_space_inside", "kestralon1-encoded:74 6f", fromFile}),
    [](const testing::TestParamInfo<StoredCase>& info) { return info.param.name; });

// Both sources hold a session at once, so each case shows whether the keychain value won or the
// file was used instead.
TEST_P(StoredValueTest, LoadsTheDecodedValueOrTheFile) {
  writeFile(credFile(), kFileSession);
  store(GetParam().stored);
  EXPECT_EQ(loadCreds(), GetParam().expected);
}

// With no file behind it, a value that fails to decode gives a default Session rather than an
// error.
TEST_F(CredsTest, UndecodableValueWithNoFileGivesAnEmptySession) {
  store("kestralon1-base64:%%%%");
  EXPECT_EQ(loadCreds(), Session{});
}

TEST_F(CredsTest, HugeValuesDecode) {
  std::string token(1 << 20, 'x');
  saveCreds(token, "u", "o");  // far over the item limit: the file takes it
  // The item stays empty, so the following load can only have read the token from the file.
  EXPECT_FALSE(stored());
  EXPECT_EQ(loadCreds().token, token);

  // With the file gone, the next loads depend on the keychain value alone.
  std::filesystem::remove(credFile());
  // The hex payload doubles the megabyte token to 2^21 digits.
  store("kestralon1-encoded:" + hex(token));
  EXPECT_EQ(loadCreds().token, token);
  // The marker comes after a megabyte of '~', not at the start. The value is therefore plain text
  // and comes back whole as the token.
  store(std::string(1 << 20, '~') + "kestralon1-base64:");
  EXPECT_EQ(loadCreds().token, std::string(1 << 20, '~') + "kestralon1-base64:");
}

// A keychain read failure is treated like a missing item: the file is used. With the file also
// gone, the result is an empty session.
TEST_F(CredsTest, FailedReadUsesTheFile) {
  saveCreds("kc", "u", "o");
  writeFile(credFile(), kFileSession);
  keychain->failRead = true;
  EXPECT_EQ(loadCreds(), fromFile);
  std::filesystem::remove(credFile());
  EXPECT_EQ(loadCreds(), Session{});
}

// Without a home the data directory lies in the shared temporary folder: one that another user
// could have made first, or could write to, neither gives a session nor receives one.
TEST_F(CredsTest, ASessionFileInAFolderOthersCanWriteIsNeitherReadNorWritten) {
  const std::string shared = std::string(getenv("TMPDIR")) + "/shared";
  // The folder is made world-writable with the sticky bit (01777) and its Kestralon subfolder
  // 0777. With HOME unset and TMPDIR pointing here, the data directory falls inside them.
  std::filesystem::create_directories(shared + "/Kestralon");
  ::chmod(shared.c_str(), 01777);
  ::chmod((shared + "/Kestralon").c_str(), 0777);
  ::unsetenv("HOME");
  ::setenv("TMPDIR", shared.c_str(), 1);
  // With the keychain read failing, this planted file is the only possible source, and the
  // expected result is still an empty session.
  writeFile(shared + "/Kestralon/sesion", "planted\nIntruso\nOtra");
  keychain->failRead = true;
  EXPECT_EQ(loadCreds(), Session{});
  // Both keychain paths now fail, so a save could only go to the file; the folder staying empty
  // shows that nothing was written there.
  keychain->failWrite = true;
  std::filesystem::remove(shared + "/Kestralon/sesion");
  saveCreds("tok", "u", "o");
  EXPECT_TRUE(std::filesystem::is_empty(shared + "/Kestralon"));
}

struct SplitCase {
  const char* name;
  std::string file;
  Session expected;
};

class FileSplitTest : public CredsTest, public testing::WithParamInterface<SplitCase> {};

// Only '\n' splits the text, and only at the first two; the rest, later line feeds included,
// becomes org, so "\n\n\n" gives "", "", "\n". Nothing is trimmed, and '\r' is an ordinary byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, FileSplitTest,
    testing::Values(
        SplitCase{"token_only", "tok", {"tok", "", ""}},
        SplitCase{"two_lines", "tok\nuser", {"tok", "user", ""}},
        SplitCase{"four_lines", "a\nb\nc\nd", {"a", "b", "c\nd"}},
        SplitCase{"ends_in_line_feed", "a\nb\nc\n", {"a", "b", "c\n"}},
        SplitCase{"token_and_line_feed", "a\n", {"a", "", ""}},
        SplitCase{"only_line_feeds", "\n\n\n", {"", "", "\n"}},
        SplitCase{"empty", "", {"", "", ""}},
        SplitCase{"untrimmed", " a \r\n\tb \n c\xC2\xA0", {" a \r", "\tb ", " c\xC2\xA0"}},
        SplitCase{"carriage_returns_are_not_line_feeds", "a\rb\rc", {"a\rb\rc", "", ""}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// No keychain item exists in these tests, so loadCreds reads the file text as written.
TEST_P(FileSplitTest, SplitsAtTheFirstTwoLineFeeds) {
  writeFile(credFile(), GetParam().file);
  EXPECT_EQ(loadCreds(), GetParam().expected);
}

TEST_F(CredsTest, AFolderOrAPipeInPlaceOfTheFileIsNoSession) {
  std::filesystem::create_directories(credFile());
  EXPECT_EQ(loadCreds(), Session{});
  std::filesystem::remove(credFile());
  // A blocking open of a FIFO for reading would wait for a writer, so this load returning at all
  // is part of the check.
  ASSERT_EQ(::mkfifo(credFile().c_str(), 0600), 0);
  EXPECT_EQ(loadCreds(), Session{});  // and does not wait for a writer
}

TEST_F(CredsTest, SessionOf3021BytesFitsTheKeychainAnd3022GoesToTheFile) {
  std::string names = "\nAna\nNorte";
  // names is 10 bytes, so fits holds 3011 't's and the joined session is exactly 3021 bytes.
  std::string fits(3021 - names.size(), 't');
  saveCreds(fits, "Ana", "Norte");
  ASSERT_TRUE(stored());
  // Base64 of 3021 bytes takes ceil(3021/3)·4 = 1007·4 = 4028 characters, after the 18-character
  // "kestralon1-base64:" marker.
  EXPECT_EQ(stored()->size(), 18u + 4028u);
  EXPECT_FALSE(std::filesystem::exists(credFile()));
  EXPECT_EQ(loadCreds().token, fits);

  // Clearing first means that stored() afterwards reflects only the second save.
  clearCreds();
  std::string over = fits + "t";
  saveCreds(over, "Ana", "Norte");
  EXPECT_FALSE(stored());
  // The 3022-byte session is written to the file as plain joined text, without a marker or
  // encoding.
  EXPECT_EQ(readFile(credFile()), over + names);
  EXPECT_EQ(loadCreds(), (Session{over, "Ana", "Norte"}));
}

TEST_F(CredsTest, RefusedWriteGoesToAnOwnerOnlyFileHoldingThePlainText) {
  keychain->failWrite = true;
  saveCreds("tok", "Ana", "Norte");
  EXPECT_FALSE(stored());
  EXPECT_EQ(readFile(credFile()), "tok\nAna\nNorte");
  // Owner read and write only, with no group or other access.
  EXPECT_EQ(modeOf(credFile()), 0600u);
  EXPECT_EQ(loadCreds(), (Session{"tok", "Ana", "Norte"}));
}

TEST_F(CredsTest, RewritingAnOlderLooseFileLeavesOnlyAnOwnerOnlyFile) {
  // The old content is longer and its mode is looser (0644). The checks show that the new text
  // fully replaces the old, leaving no old tail, and that the mode is reset to 0600 rather than
  // kept.
  writeFile(credFile(), "old-token-that-is-longer\nold\nold");
  ::chmod(credFile().c_str(), 0644);
  keychain->failWrite = true;
  saveCreds("new", "", "");
  EXPECT_EQ(readFile(credFile()), "new\n\n");
  EXPECT_EQ(modeOf(credFile()), 0600u);
  // Only "sesion" remains, so the rewrite leaves no extra entry beside it.
  EXPECT_EQ(filesIn(std::filesystem::path(credFile()).parent_path()),
            std::vector<std::string>{"sesion"});
}

TEST_F(CredsTest, FolderInPlaceOfTheFileSurvivesAFailedSave) {
  // A directory at the file's path must survive the failed save unchanged, with no entry added
  // next to it.
  std::filesystem::create_directories(credFile());
  keychain->failWrite = true;
  saveCreds("tok", "u", "o");
  EXPECT_TRUE(std::filesystem::is_directory(credFile()));
  EXPECT_EQ(filesIn(std::filesystem::path(credFile()).parent_path()),
            std::vector<std::string>{"sesion"});
  EXPECT_EQ(loadCreds(), Session{});
}

// A successful keychain save leaves an older fallback file untouched. Loading prefers the item,
// and the stale file shows only when the read fails.
TEST_F(CredsTest, KeychainWriteAfterAFallbackLeavesTheOlderFile) {
  keychain->failWrite = true;
  saveCreds("old", "u", "o");
  keychain->failWrite = false;
  saveCreds("new", "u", "o");
  EXPECT_EQ(readFile(credFile()), "old\nu\no");
  EXPECT_EQ(loadCreds().token, "new");
  keychain->failRead = true;
  EXPECT_EQ(loadCreds().token, "old");
}

// Saving a session too large for the keychain also removes the older small item. Otherwise that
// item would win over the newer file on load.
TEST_F(CredsTest, ASessionTooLargeForTheKeychainIsNotShadowedByAnOlderItem) {
  saveCreds("old", "Ana", "Norte");
  ASSERT_TRUE(stored());
  std::string large(3100, 't');
  saveCreds(large, "Bea", "Sur");
  EXPECT_FALSE(stored());
  EXPECT_EQ(loadCreds(), (Session{large, "Bea", "Sur"}));
}

// clearCreds deletes the keychain item and the file. A second call with nothing to remove still
// leaves loading empty.
TEST_F(CredsTest, ClearRemovesBothPlaces) {
  saveCreds("kc", "u", "o");
  writeFile(credFile(), kFileSession);
  clearCreds();
  EXPECT_FALSE(stored());
  EXPECT_FALSE(std::filesystem::exists(credFile()));
  EXPECT_EQ(loadCreds(), Session{});
  clearCreds();  // nothing left to remove
  EXPECT_EQ(loadCreds(), Session{});
}

// A failed keychain delete does not stop the file removal, so afterwards the item still loads on
// its own.
TEST_F(CredsTest, FailedDeleteStillRemovesTheFileAndTheItemLoadsAgain) {
  saveCreds("kc", "u", "o");
  writeFile(credFile(), kFileSession);
  keychain->failRemove = true;
  clearCreds();
  EXPECT_FALSE(std::filesystem::exists(credFile()));
  EXPECT_EQ(loadCreds(), (Session{"kc", "u", "o"}));
}

TEST_F(CredsTest, WithNoKeychainTheFileServes) {
  // Only the keychain is removed from a copy of the installed services; TearDown restores the full
  // set afterwards.
  auto services = platform::services();
  services.keychain = nullptr;
  platform::installServices(services);
  saveCreds("tok", "u", "o");
  EXPECT_EQ(readFile(credFile()), "tok\nu\no");
  EXPECT_EQ(loadCreds(), (Session{"tok", "u", "o"}));
  clearCreds();
  EXPECT_EQ(loadCreds(), Session{});
}

}  // namespace
}  // namespace kestralon
