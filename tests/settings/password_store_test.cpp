/*
 * Tests the password store through its C entry points, working on the file qmoResp.dat in the
 * product data folder under a temporary root. As the tests build it, the file is 4 bytes of flags,
 * low byte first, then a 16-byte password hash. Anything shorter reads as an empty store with
 * kDefaultFlags, and bytes past the first 20 are kept but ignored. Opens nest and only the last
 * close forgets the values and removes the lock file, so TearDown closes until the count is zero.
 * Child processes and a reader thread use the same file to check locking, read-only access and
 * that writes replace the file whole.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "build_config.h"
#include "common/log_capture.h"
#include "common/test_support.h"
#include "pelbase/password.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "settings/password_store.h"

namespace fs = std::filesystem;
using qmo::settings::password_hash;

namespace {

// Flags reported whenever the file holds fewer than the 20 bytes of flags and hash: new, emptied
// by a deletion, or cut short.
constexpr uint32_t kDefaultFlags = 0x77C;

// The tests find the store's file in this folder inside the temporary root, so it must exist
// before the first open.
std::string data_folder(const qmo::test::TempRoot& root) {
  return root.path("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER);
}

// Expected file content for the given flags and hash; flags 0x77C, for example, give the bytes 7C
// 07 00 00, followed by the 16 hash bytes.
std::string bytes_of(uint32_t flags, const password_hash& hash) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((flags >> (8 * i)) & 0xFF));
  s.append(hash.begin(), hash.end());
  return s;
}

// Opens the store in a fresh process (this binary re-run) and prints nothing; the exit status is the
// open's result (capped), or 100 + the result of a flags write with "write".
int open_in_child(const std::vector<std::string>& args = {}) {
  return qmo::test::run_program(qmo::test::child_command("password_open", args));
}

class PasswordStoreTest : public ::testing::Test {
 protected:
  // root_ is built before SetUp runs, so each test's folder and file name lie in its own temporary
  // root.
  void SetUp() override {
    fs::create_directories(data_folder(root_));
    ASSERT_EQ(cmnbInit(false), 0);
    file_ = data_folder(root_) + "/qmoResp.dat";
  }
  void TearDown() override {
    while (qmo::settings::the_password_store().open_count() > 0) basResPwdClose();
    cmnbFree(0);
  }
  // Binary mode keeps the bytes as given, and any existing file is truncated first.
  void write_file(const std::string& content) const { std::ofstream(file_, std::ios::binary) << content; }
  std::string file() const { return qmo::test::read_file(file_); }

  qmo::test::TempRoot root_;
  std::string file_;
};

// Runs in the child process started by open_in_child. As a fresh process it must call cmnbInit
// itself, and 90 sets that failure apart from any open result.
QMO_TEST_CHILD(password_open) {
  if (cmnbInit(false) != 0) return 90;
  const int32_t rc = basResPwdOpen();
  // Results above 80 are capped so they cannot be mistaken for 90 or for the 100 + n of a write.
  if (rc != 0) return rc > 80 ? 80 : rc;
  // A FlagsSet result of 0 makes the exit status exactly 100.
  if (argc > 0 && std::string(argv[0]) == "write") return 100 + basResPwdFlagsSet(0x42);
  basResPwdClose();
  return 0;
}

TEST_F(PasswordStoreTest, MissingFileIsCreatedEmptyWithDefaultFlags) {
  ASSERT_EQ(basResPwdOpen(), 0);
  EXPECT_EQ(basResPwdIsEmpty(), 1);
  EXPECT_EQ(basResPwdFlagsGet(), kDefaultFlags);
  ASSERT_TRUE(fs::exists(file_));
  EXPECT_EQ(fs::file_size(file_), 0u);
  // The empty store compares with an all-zero hash, which no password has.
  EXPECT_EQ(basResPwdCheck(u""), 0);
  EXPECT_EQ(basResPwdCheck(nullptr), 0);
  char16_t text[40];
  // The capacity counts bytes: 40 units give 80, enough for 32 digits and a terminator.
  ASSERT_EQ(basResPwdHashGet(text, sizeof text), 0);
  EXPECT_EQ(std::u16string(text), std::u16string(32, u'0'));
}

TEST_F(PasswordStoreTest, SetPasswordChecksAndSurvivesReopen) {
  ASSERT_EQ(basResPwdOpen(), 0);
  ASSERT_EQ(basResPwdSet(u"Secret-1"), 0);
  EXPECT_EQ(basResPwdIsEmpty(), 0);
  EXPECT_EQ(basResPwdCheck(u"Secret-1"), 1);
  EXPECT_EQ(basResPwdCheck(u"secret-1"), 0);
  EXPECT_EQ(basResPwdCheck(u""), 0);
  // The first hash takes the flags the empty store had in memory to the file with it.
  EXPECT_EQ(file(), bytes_of(kDefaultFlags, qmo::settings::current_password_hash(u"Secret-1")));
  basResPwdClose();
  ASSERT_EQ(basResPwdOpen(), 0);
  EXPECT_EQ(basResPwdFlagsGet(), kDefaultFlags) << "the flags of the new store survive the first password";
  // The value goes to the file at once, so it is what the next open reads back.
  ASSERT_EQ(basResPwdFlagsSet(0x12345678), 0);
  basResPwdClose();
  EXPECT_EQ(basResPwdFlagsGet(), 0u) << "the last close forgets the values";

  ASSERT_EQ(basResPwdOpen(), 0);
  EXPECT_EQ(basResPwdIsEmpty(), 0);
  EXPECT_EQ(basResPwdFlagsGet(), 0x12345678u);
  EXPECT_EQ(basResPwdCheck(u"Secret-1"), 1);
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_folder(root_))) ++entries;
  EXPECT_EQ(entries, 1u) << "qmoResp.dat alone: its lock lives in the lock folder, not beside it";
  EXPECT_TRUE(fs::exists(qmo::sys::lock_file::lock_path_for(file_))) << "held while the store is open";
  basResPwdClose();
  EXPECT_FALSE(fs::exists(qmo::sys::lock_file::lock_path_for(file_))) << "and gone with the last close";
}

TEST_F(PasswordStoreTest, OpensNestAndOnlyTheLastCloseForgets) {
  ASSERT_EQ(basResPwdOpen(), 0);
  ASSERT_EQ(basResPwdSet(u"pw"), 0);
  // A second open only raises the count to 2, and the close that follows leaves the store open
  // with its values.
  ASSERT_EQ(basResPwdOpen(), 0);
  basResPwdClose();
  EXPECT_EQ(basResPwdCheck(u"pw"), 1);
  EXPECT_EQ(basResPwdFlagsSet(7), 0);
  basResPwdClose();
  // The last close dropped the hash, so even the right password no longer checks.
  EXPECT_EQ(basResPwdCheck(u"pw"), 0);
  EXPECT_EQ(basResPwdFlagsSet(7), 6) << "no file to write once closed";
}

TEST_F(PasswordStoreTest, DeletedPasswordReopensWithDefaultFlags) {
  ASSERT_EQ(basResPwdOpen(), 0);
  ASSERT_EQ(basResPwdFlagsSet(0x1235), 0);
  ASSERT_EQ(basResPwdSet(u"pw"), 0);
  ASSERT_EQ(basResPwdDeletePassword(), 0);
  EXPECT_EQ(basResPwdIsEmpty(), 1);
  // The deletion clears bit 0 in memory, so 0x1235 becomes 0x1234. The file shrinks to the 4 bytes
  // of the flags it had before, 0x1235.
  EXPECT_EQ(basResPwdFlagsGet(), 0x1234u);
  EXPECT_EQ(file(), std::string("\x35\x12\0\0", 4));
  // The hash in memory is not cleared by the deletion.
  EXPECT_EQ(basResPwdCheck(u"pw"), 1);
  // A password set again on the emptied store writes the flags memory holds (bit 0 cleared).
  ASSERT_EQ(basResPwdSet(u"pw2"), 0);
  EXPECT_EQ(file(), bytes_of(0x1234, qmo::settings::current_password_hash(u"pw2")));
  ASSERT_EQ(basResPwdDeletePassword(), 0);
  basResPwdClose();
  // A 4-byte file holds no password, so the reopen falls back to the default flags rather than
  // 0x1235.
  ASSERT_EQ(basResPwdOpen(), 0);
  EXPECT_EQ(basResPwdIsEmpty(), 1);
  EXPECT_EQ(basResPwdFlagsGet(), kDefaultFlags);
  EXPECT_EQ(basResPwdCheck(u"pw"), 0);
}

TEST_F(PasswordStoreTest, LegacyHashChecksUntilSetAgain) {
  // A file in the legacy hash form with flags 0x77D.
  write_file(bytes_of(0x77D, qmo::settings::legacy_password_hash(u"old password")));
  ASSERT_EQ(basResPwdOpen(), 0);
  EXPECT_EQ(basResPwdCheck(u"old password"), 1);
  EXPECT_EQ(basResPwdCheck(u"old passwore"), 0);
  // Setting the same password again stores its current form and keeps the flags.
  ASSERT_EQ(basResPwdSet(u"old password"), 0);
  EXPECT_EQ(file(), bytes_of(0x77D, qmo::settings::current_password_hash(u"old password")));
  EXPECT_EQ(basResPwdCheck(u"old password"), 1);
}

TEST_F(PasswordStoreTest, HashTextMovesPasswordsBetweenInstallations) {
  ASSERT_EQ(basResPwdOpen(), 0);
  ASSERT_EQ(basResPwdSet(u"transfer me"), 0);
  char16_t text[33];
  // text holds 33 units, which need 66 bytes; because capacity counts bytes, 64 and 65 are refused
  // with 122 and 66 succeeds.
  EXPECT_EQ(basResPwdHashGet(text, 64), 122);
  // A null buffer with capacity 0 is refused with 87.
  EXPECT_EQ(basResPwdHashGet(nullptr, 0), 87);
  EXPECT_EQ(basResPwdHashGet(text, 65), 122) << "65 bytes cannot hold 33 units";
  ASSERT_EQ(basResPwdHashGet(text, 66), 0);
  const std::u16string hash_text(text);
  // The text is the hash as lower-case hex, as the stored texts in the decode test below show.
  EXPECT_EQ(hash_text, qmo::settings::encode_hash_text(qmo::settings::current_password_hash(u"transfer me")));
  basResPwdClose();

  // Another installation takes the text, upper-cased, behind the marker.
  qmo::test::TempRoot other;
  fs::create_directories(data_folder(other));
  ASSERT_EQ(cmnbInit(false), 0);
  std::u16string upper = hash_text;
  // Only a to f change, each by 32 (u'a' is 0x61, u'A' is 0x41); digits stay as they are.
  for (auto& c : upper) c = (c >= u'a' && c <= u'f') ? static_cast<char16_t>(c - 32) : c;
  ASSERT_EQ(basResPwdOpen(), 0);
  // After the marker the rest is read as hash text, so the original password checks without ever
  // being given here.
  ASSERT_EQ(basResPwdSet((u"MD5HASHFOLLOWS" + upper).c_str()), 0);
  EXPECT_EQ(basResPwdCheck(u"transfer me"), 1);
  // The marker is case-sensitive: in lower case it is an ordinary password.
  ASSERT_EQ(basResPwdSet((u"md5hashfollows" + hash_text).c_str()), 0);
  EXPECT_EQ(basResPwdCheck((u"md5hashfollows" + hash_text).c_str()), 1);
  basResPwdClose();
  // Balances the extra cmnbInit above; TearDown frees the one from SetUp.
  cmnbFree(0);
}

TEST_F(PasswordStoreTest, HashTextsDecodeOrAreRefusedWithoutChange) {
  struct Case {
    const char* name;
    std::u16string text;
    uint32_t code;
    std::u16string stored;  // the hash text afterwards
  };
  // Each case first restores this hash, so a refused text can be shown to leave memory and file as
  // they were.
  const std::u16string original = u"0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  // Digits are read in pairs into at most 16 bytes and the rest is zero-filled. "abc" keeps the
  // byte ab and drops the lone c, and 40 digits stop after the first 32. Any non-hex character, a
  // space included, refuses the whole text with 13.
  const Case cases[] = {
      {"full upper case", u"00112233445566778899AABBCCDDEEFF", 0, u"00112233445566778899aabbccddeeff"},
      {"short text is zero-filled", u"abcd", 0, u"abcd" + std::u16string(28, u'0')},
      {"trailing single digit ignored", u"abc", 0, u"ab" + std::u16string(30, u'0')},
      {"longer text stops after 16 bytes", std::u16string(40, u'1'), 0, std::u16string(32, u'1')},
      {"bad first digit", u"g0112233445566778899aabbccddeeff", 13, original},
      {"bad digit late", u"00112233445566778899aabbccddeefz", 13, original},
      {"space", u"00 1", 13, original},
  };
  ASSERT_EQ(basResPwdOpen(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(basResPwdHashSet(original.c_str()), 0);
    const std::string before = file();
    // The hash call and the marker form of Set decode alike, so both must give the same code and
    // the same stored hash.
    EXPECT_EQ(basResPwdHashSet(c.text.c_str()), static_cast<int32_t>(c.code));
    EXPECT_EQ(basResPwdSet((u"MD5HASHFOLLOWS" + c.text).c_str()), static_cast<int32_t>(c.code));
    char16_t text[33];
    ASSERT_EQ(basResPwdHashGet(text, sizeof text), 0);
    EXPECT_EQ(std::u16string(text), c.stored);
    // Accepted texts change the file, so only refusals compare it with its earlier content.
    if (c.code != 0) {
      EXPECT_EQ(file(), before);
    }
  }
  EXPECT_EQ(basResPwdHashSet(nullptr), 87);
}

TEST_F(PasswordStoreTest, DamagedFilesOpenWithoutChangingThem) {
  const password_hash h = qmo::settings::current_password_hash(u"pw");
  // full is 20 bytes, so its 19-byte prefix lacks the last hash byte.
  const std::string full = bytes_of(0x3FF, h);
  struct Case {
    const char* name;
    std::string content;
    bool empty;
    uint32_t flags;
  };
  const Case cases[] = {
      {"zero bytes", "", true, kDefaultFlags},
      {"flags only", std::string("\x01\x02\x00\x00", 4), true, kDefaultFlags},
      {"truncated hash", full.substr(0, 19), true, kDefaultFlags},
      {"oversized", full + std::string(10, 'x'), false, 0x3FF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file is opened, read and closed and must come back byte for byte: neither open nor
    // close rewrites it.
    write_file(c.content);
    ASSERT_EQ(basResPwdOpen(), 0);
    EXPECT_EQ(basResPwdIsEmpty(), c.empty ? 1 : 0);
    EXPECT_EQ(basResPwdFlagsGet(), c.flags);
    EXPECT_EQ(basResPwdCheck(u"pw"), c.empty ? 0 : 1);
    basResPwdClose();
    EXPECT_EQ(file(), c.content);
  }
  // A write keeps bytes past the 20 it owns.
  ASSERT_EQ(basResPwdOpen(), 0);
  ASSERT_EQ(basResPwdFlagsSet(0x3FE), 0);
  EXPECT_EQ(file(), bytes_of(0x3FE, h) + std::string(10, 'x'));
  basResPwdClose();
  // A file far beyond the format is not rewritten at all.
  const std::string huge = full + std::string(qmo::settings::kMaxPreservedFileSize, 'y');
  write_file(huge);
  ASSERT_EQ(basResPwdOpen(), 0);
  EXPECT_EQ(basResPwdCheck(u"pw"), 1);
  // The write is refused with 223, and the flags in memory stay as read.
  EXPECT_EQ(basResPwdFlagsSet(1), 223);
  EXPECT_EQ(basResPwdFlagsGet(), 0x3FFu);
  EXPECT_EQ(file(), huge);
}

TEST_F(PasswordStoreTest, MissingDataFolderFailsAndDoesNotCount) {
  fs::remove_all(data_folder(root_));
  // Open fails with 3, counts nothing (so TearDown has no close to make), and creates no folder.
  EXPECT_EQ(basResPwdOpen(), 3);
  EXPECT_EQ(qmo::settings::the_password_store().open_count(), 0u);
  EXPECT_FALSE(fs::exists(data_folder(root_)));
}

TEST_F(PasswordStoreTest, SecondWriterProcessGetsSharingErrorUntilClosed) {
  ASSERT_EQ(basResPwdOpen(), 0);
  ASSERT_TRUE(qmo::settings::the_password_store().writable());
  // While this process holds the store writable, a second process's open is refused with 32, the
  // sharing error of the test name.
  EXPECT_EQ(open_in_child(), 32);
  basResPwdClose();
  // Once the parent has closed, the child opens and writes its flags into the empty store; 100
  // means its write returned 0.
  EXPECT_EQ(open_in_child({"write"}), 100);
  ASSERT_EQ(basResPwdOpen(), 0);
  EXPECT_EQ(basResPwdFlagsGet(), kDefaultFlags) << "4 bytes of flags hold no password";
  // A write on an empty store leaves only the 4 flag bytes, 0x42 low byte first.
  EXPECT_EQ(file(), std::string("\x42\0\0\0", 4));
}

TEST_F(PasswordStoreTest, ReaderNeverSeesHalfAFile) {
  // Two complete versions that differ in every flag byte and in their hashes.
  const std::string a = bytes_of(0x11111111, qmo::settings::current_password_hash(u"a"));
  const std::string b = bytes_of(0x22222222, qmo::settings::current_password_hash(u"b"));
  write_file(a);
  ASSERT_EQ(basResPwdOpen(), 0);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = qmo::test::read_file(file_);
      // Flags and hash are matched separately, because the two writes of a round leave mixed but
      // whole files; a whole file is 20 bytes made of known parts.
      const bool whole = seen.size() == 20 && (seen.compare(0, 4, a, 0, 4) == 0 || seen.compare(0, 4, b, 0, 4) == 0) &&
                         (seen.compare(4, 16, a, 4, 16) == 0 || seen.compare(4, 16, b, 4, 16) == 0);
      if (!whole) ++bad;
      ++reads;
    }
  });
  const password_hash ha = qmo::settings::current_password_hash(u"a");
  const password_hash hb = qmo::settings::current_password_hash(u"b");
  // Odd rounds write version a and even rounds write b, hash first and then flags, for 80 writes
  // in all.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(basResPwdHashSet(qmo::settings::encode_hash_text(i % 2 ? ha : hb).c_str()), 0);
    ASSERT_EQ(basResPwdFlagsSet(i % 2 ? 0x11111111 : 0x22222222), 0);
  }
  done = true;
  reader.join();
  // At least one read must have run, or the check proves nothing.
  EXPECT_GT(reads.load(), 0);
  // Between the two writes of a round the file holds one version's flags and the other's hash, which
  // is a whole file as well; what must never appear is a partial one.
  EXPECT_EQ(bad.load(), 0) << "a reader saw a file that is neither complete version";
}

TEST_F(PasswordStoreTest, UserWhoMayNotWriteGetsReadOnlyStore) {
  // Acting as another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(basResPwdOpen(), 0);
  ASSERT_EQ(basResPwdSet(u"admin"), 0);
  ASSERT_EQ(basResPwdFlagsSet(0x77D), 0);
  const std::string before = file();
  // Lets the other user pass through the temporary root to reach the data folder.
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  // The writer keeps the store open: a reader is still never refused.
  const int rc = qmo::test::run_in_child([&] {
    // The group is changed before the user, because once the user is no longer root the change of
    // group would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
    while (qmo::settings::the_password_store().open_count() > 0) basResPwdClose();
    if (basResPwdOpen() != 0) return 91;
    if (qmo::settings::the_password_store().writable()) return 92;
    if (basResPwdCheck(u"admin") != 1 || basResPwdFlagsGet() != 0x77D) return 93;
    // Both writes are refused with 5, and the hash and flags stay as read.
    if (basResPwdSet(u"mine") != 5 || basResPwdFlagsSet(0) != 5) return 94;
    if (basResPwdCheck(u"admin") != 1 || basResPwdFlagsGet() != 0x77D) return 95;
    if (basResPwdDeletePassword() != 5 || basResPwdIsEmpty() != 1) return 96;
    basResPwdClose();
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // None of the child's refused writes reached the file.
  EXPECT_EQ(file(), before);
}

TEST_F(PasswordStoreTest, PasswordsNeverReachTheLog) {
  qmo::test::LogCapture log;
  ASSERT_EQ(basResPwdOpen(), 0);
  ASSERT_EQ(basResPwdSet(u"Hunter2-visible"), 0);
  EXPECT_EQ(basResPwdCheck(u"Hunter2-wrong"), 0);
  EXPECT_EQ(basResPwdHashSet(u"zz"), 13);
  basResPwdClose();
  // Both passwords begin with "Hunter2", so one search covers the set password and the failed
  // check.
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("Hunter2"), std::string::npos) << line.text;
}

TEST(PasswordHashTest, LegacyFormIsSaltedMd5OfTheUtf16Bytes) {
  // Built independently from the stored format: first salt without terminator, the password without
  // terminator, the second salt with its terminator, all UTF-16LE.
  const auto le = [](std::u16string_view t, bool terminator) {
    // UTF-16LE bytes of t, low byte first, with a 2-byte zero terminator when asked for.
    std::string s;
    for (char16_t c : t) s += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    if (terminator) s.append(2, '\0');
    return s;
  };
  // An empty password, an ASCII one, and one with non-ASCII letters and a character outside the
  // BMP, which takes two surrogate units.
  for (std::u16string_view pw : {u"", u"a", u"P\u00e4ssw\u00f6rd \U0001F600"}) {
    const std::string input = le(u"(*&!#^%lumen! QtR", false) + le(pw, false) + le(u"lumen! QTR &^#%", true);
    password_hash expected{};
    unsigned int size = 0;
    // EVP_Digest returns 1 on success and sets size to the 16 bytes of an MD5 digest.
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), expected.data(), &size, EVP_md5(), nullptr), 1);
    EXPECT_EQ(qmo::settings::legacy_password_hash(pw), expected);
  }
  // The current form of the same password differs from the legacy one.
  EXPECT_NE(qmo::settings::current_password_hash(u"a"), qmo::settings::legacy_password_hash(u"a"));
}

}  // namespace
