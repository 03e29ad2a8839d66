/*
 * Tests strCrypt and strDecrypt, which protect a text in a user or machine scope and return the
 * protected form as Base64, and undo it only with the same keys and entropy. Each fixture test
 * runs under its own TempRoot, and the tests also check the mode of the key files and their
 * folder. Cases cover the size and argument protocol, the 4096-byte limit, refusal of altered,
 * foreign or other-machine texts, untrusted or damaged key files, first use by several processes
 * at once, and keeping secrets out of the log.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/test_support.h"
#include "lang/string_encode.h"
#include "pelbase/protect.h"
#include "sys/security/data_protection.h"
#include "sys/text/utf.h"

namespace fs = std::filesystem;

namespace {

struct Result {
  int32_t code;
  std::u16string text;
  uint32_t capacity;
};

// Runs one call into an 8192-unit buffer prefilled with '#' and keeps the code, the text up to the
// first terminator and the returned capacity; decrypt below does the same.
Result crypt(const std::u16string& text, const char16_t* entropy = nullptr, int32_t machine = 0) {
  std::vector<char16_t> out(8192, u'#');
  uint32_t cap = static_cast<uint32_t>(out.size());
  const int32_t rc = strCrypt(out.data(), text.c_str(), &cap, entropy, machine);
  return {rc, out.data(), cap};
}

Result decrypt(const std::u16string& text, const char16_t* entropy = nullptr) {
  std::vector<char16_t> out(8192, u'#');
  uint32_t cap = static_cast<uint32_t>(out.size());
  const int32_t rc = strDecrypt(out.data(), text.c_str(), &cap, entropy);
  return {rc, out.data(), cap};
}

// Keeps only the permission bits; 0xFFFFFFFF marks a failed stat and equals no mode the tests
// expect.
uint32_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFF;
}

std::string user_key() {
  std::string p;
  EXPECT_EQ(qmo::sys::user_protection_key_path(p), 0u);
  return p;
}

// Protects a text in a fresh process and prints the protected form.
QMO_TEST_CHILD(protect_text) {
  char16_t out[256];
  uint32_t cap = 256;
  // argv[0] picks the scope, 0 for user and 1 for machine, as passed by the concurrent test.
  const int32_t rc = strCrypt(out, u"shared secret", &cap, nullptr, argc > 0 ? atoi(argv[0]) : 0);
  // Capping at 100 keeps every failure a small nonzero exit status.
  if (rc != 0) return rc > 100 ? 100 : rc;
  printf("%s", qmo::sys::utf16_to_utf8(out).c_str());
  return 0;
}

class StrCryptTest : public ::testing::Test {
 protected:
  qmo::test::TempRoot root_;
};

TEST_F(StrCryptTest, RoundTripsInBothScopesAndNeedsTheSameEntropy) {
  struct Case {
    const char* name;
    int32_t machine;
    const char16_t* entropy;
  };
  const Case cases[] = {
      {"user", 0, nullptr},
      {"user with entropy", 0, u"entropy \u00e9"},
      {"machine", 1, nullptr},
      {"machine with entropy", 1, u"e"},
  };
  const std::u16string secret = u"P\u00e4ssw\u00f6rd \U0001F511";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result p = crypt(secret, c.entropy, c.machine);
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.capacity, p.text.size() + 1);
    // The blob must not contain the secret's UTF-16LE bytes anywhere.
    const std::vector<uint8_t> blob = qmo::lang::base64_decode(p.text);
    const std::vector<uint8_t> plain = qmo::lang::utf16le_bytes(secret);
    EXPECT_EQ(std::search(blob.begin(), blob.end(), plain.begin(), plain.end()), blob.end()) << "clear text in the blob";
    EXPECT_NE(crypt(secret, c.entropy, c.machine).text, p.text) << "every protection draws a new nonce";
    const Result d = decrypt(p.text, c.entropy);
    ASSERT_EQ(d.code, 0);
    EXPECT_EQ(d.text, secret);
    EXPECT_EQ(d.capacity, secret.size() + 1);
    // Entropy is part of the authentication: left out, added or changed, it fails.
    EXPECT_EQ(decrypt(p.text, c.entropy ? nullptr : u"x").code, 1392);
    EXPECT_EQ(decrypt(p.text, u"other").code, 1392);
  }
  // The user key must be readable only by its owner, inside a folder only the owner can enter,
  // while the machine key is world-readable so other users can decrypt machine-scope texts.
  EXPECT_EQ(mode_of(user_key()), 0600u);
  EXPECT_EQ(mode_of(fs::path(user_key()).parent_path().string()), 0700u);
  EXPECT_EQ(mode_of(qmo::sys::machine_protection_key_path()), 0644u);
}

TEST_F(StrCryptTest, SizeProtocol) {
  const Result full = crypt(u"abc");
  ASSERT_EQ(full.code, 0);
  // The output has room for the text but not its terminator, so the call fails with 122 and the
  // needed size, unlike strEncode here emptying the output first.
  std::vector<char16_t> out(full.text.size(), u'#');
  uint32_t cap = static_cast<uint32_t>(out.size());
  EXPECT_EQ(strCrypt(out.data(), u"abc", &cap, nullptr, 0), 122);
  EXPECT_EQ(cap, full.text.size() + 1);
  EXPECT_EQ(out[0], 0) << "emptied before anything else";
  out.resize(cap);
  EXPECT_EQ(strCrypt(out.data(), u"abc", &cap, nullptr, 0), 0);

  char16_t small[3] = {u'#', u'#', u'#'};
  cap = 3;
  // "abc" needs four units with the terminator; the returned 4 is reused for the fitting buffer.
  EXPECT_EQ(strDecrypt(small, full.text.c_str(), &cap, nullptr), 122);
  EXPECT_EQ(cap, 4u);
  EXPECT_EQ(small[0], 0);
  char16_t fits[4];
  EXPECT_EQ(strDecrypt(fits, full.text.c_str(), &cap, nullptr), 0);
  EXPECT_EQ(std::u16string(fits), u"abc");
}

TEST_F(StrCryptTest, ArgumentChecks) {
  struct Case {
    const char* name;
    const char16_t* text;
    bool output;
    uint32_t capacity;
    const char16_t* entropy;
  };
  const Case cases[] = {
      {"null text", nullptr, true, 64, nullptr},      {"empty text", u"", true, 64, nullptr},
      {"null output", u"abc", false, 64, nullptr},    {"zero capacity", u"abc", true, 0, nullptr},
      {"empty entropy", u"abc", true, 64, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is refused with 87 and capacity 0 in both directions, including an empty entropy
    // string.
    for (bool decrypting : {false, true}) {
      char16_t out[64];
      uint32_t cap = c.capacity;
      const int32_t rc = decrypting ? strDecrypt(c.output ? out : nullptr, c.text, &cap, c.entropy)
                                    : strCrypt(c.output ? out : nullptr, c.text, &cap, c.entropy, 0);
      EXPECT_EQ(rc, 87);
      EXPECT_EQ(cap, 0u);
    }
  }
  char16_t out[8];
  EXPECT_EQ(strCrypt(out, u"abc", nullptr, nullptr, 0), 87);
  EXPECT_EQ(strDecrypt(out, u"abc", nullptr, nullptr), 87);
}

TEST_F(StrCryptTest, ProtectedFormIsLimitedTo4096Bytes) {
  // 2028 units are 4056 bytes, and the blob comes to exactly 4096, so protection adds 40 bytes;
  // one more unit passes the limit and fails with 111 and an empty output.
  const Result largest = crypt(std::u16string(2028, u'x'));
  ASSERT_EQ(largest.code, 0);
  EXPECT_EQ(qmo::lang::base64_decode(largest.text).size(), 4096u);
  EXPECT_EQ(decrypt(largest.text).text, std::u16string(2028, u'x'));
  const Result too_large = crypt(std::u16string(2029, u'x'));
  EXPECT_EQ(too_large.code, 111);
  EXPECT_EQ(too_large.text, u"");
}

TEST_F(StrCryptTest, ChangedOrForeignTextsAreRefused) {
  for (int32_t machine : {0, 1}) {
    SCOPED_TRACE(machine);
    const Result p = crypt(u"flip me", nullptr, machine);
    ASSERT_EQ(p.code, 0);
    std::vector<uint8_t> blob = qmo::lang::base64_decode(p.text);
    // Flips the lowest and highest bit of each byte in turn and restores it before the next, so
    // every position of the blob is shown to be covered by the check.
    for (size_t i = 0; i < blob.size(); ++i) {
      for (uint8_t bit : {0x01, 0x80}) {
        blob[i] ^= bit;
        const Result d = decrypt(qmo::lang::base64_encode(blob));
        blob[i] ^= bit;
        EXPECT_EQ(d.code, 1392) << "byte " << i;
        EXPECT_EQ(d.text, u"");
      }
    }
    // Both a blob one byte short and Base64 one character short are refused.
    EXPECT_EQ(decrypt(qmo::lang::base64_encode(std::span(blob).first(blob.size() - 1))).code, 1392);
    EXPECT_EQ(decrypt(p.text.substr(0, p.text.size() - 1)).code, 1392) << "Base64 of the wrong length";
  }
  char16_t encoded[64];
  uint32_t cap = 64;
  ASSERT_EQ(strEncode(encoded, u"not protected", &cap), 0);
  // Texts from strEncode, Base64 with no protected structure, and text outside the Base64 alphabet
  // are all refused.
  for (const std::u16string& bad : {std::u16string(encoded), std::u16string(u"AAAA"), std::u16string(u"????????")}) {
    SCOPED_TRACE(qmo::sys::utf16_to_utf8(bad));
    EXPECT_EQ(decrypt(bad).code, 1392);
  }
}

TEST_F(StrCryptTest, AnotherMachineCannotReadEitherScope) {
  const Result user = crypt(u"here", nullptr, 0);
  const Result machine = crypt(u"here", nullptr, 1);
  ASSERT_EQ(user.code, 0);
  ASSERT_EQ(machine.code, 0);
  // A second TempRoot makes the later calls use another set of keys, so texts protected before
  // cannot be read in either scope.
  qmo::test::TempRoot elsewhere;
  ASSERT_EQ(crypt(u"make keys there", nullptr, 1).code, 0);
  ASSERT_EQ(crypt(u"make keys there", nullptr, 0).code, 0);
  EXPECT_EQ(decrypt(user.text).code, 1392);
  EXPECT_EQ(decrypt(machine.text).code, 1392);
}

TEST_F(StrCryptTest, AnotherUserReadsOnlyMachineScope) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const Result user = crypt(u"mine alone", nullptr, 0);
  const Result machine = crypt(u"everyone here", nullptr, 1);
  ASSERT_EQ(user.code, 0);
  ASSERT_EQ(machine.code, 0);
  // The root folder must be traversable for user nobody to reach its new home and the machine key.
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  const std::string home = root_.path("/home/nobody");
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  const int rc = qmo::test::run_in_child([&] {
    setenv("HOME", "/home/nobody", 1);
    unsetenv("XDG_DATA_HOME");
    // Each failed step returns its own code from 90 to 94, so the parent's check names the step.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
    if (decrypt(user.text).code != 1392) return 91;
    const Result m = decrypt(machine.text);
    if (m.code != 0 || m.text != u"everyone here") return 92;
    // Its own texts work in both scopes, but it may not replace the machine key.
    const Result own = crypt(u"nobody's", nullptr, 0);
    if (own.code != 0 || decrypt(own.text).text != u"nobody's") return 93;
    if (crypt(u"x", nullptr, 1).code != 0) return 94;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // The machine key still reads the earlier text after the child protected in machine scope, so
  // the child did not replace it.
  EXPECT_EQ(decrypt(machine.text).text, u"everyone here");
}

TEST_F(StrCryptTest, UntrustedOrDamagedKeysAreRefusedAndKept) {
  ASSERT_EQ(crypt(u"first", nullptr, 1).code, 0);
  const Result user = crypt(u"first", nullptr, 0);
  ASSERT_EQ(user.code, 0);

  // Widening the modes makes the key files untrusted; each is put back before the next step so
  // only one fault is tested at a time.
  const std::string machine_key = qmo::sys::machine_protection_key_path();
  ASSERT_EQ(chmod(machine_key.c_str(), 0666), 0);
  EXPECT_EQ(crypt(u"x", nullptr, 1).code, 5) << "a key others could have written is not trusted";
  ASSERT_EQ(chmod(machine_key.c_str(), 0644), 0);
  ASSERT_EQ(chmod(user_key().c_str(), 0640), 0);
  EXPECT_EQ(crypt(u"x", nullptr, 0).code, 5) << "a user key others can read binds nobody";
  EXPECT_EQ(decrypt(user.text).code, 1392);
  ASSERT_EQ(chmod(user_key().c_str(), 0600), 0);

  const std::string before = qmo::test::read_file(user_key());
  // One extra byte damages the user key; the call fails with 13 and leaves the file as it was.
  std::ofstream(user_key(), std::ios::binary | std::ios::app) << "x";
  EXPECT_EQ(crypt(u"x", nullptr, 0).code, 13);
  EXPECT_EQ(qmo::test::read_file(user_key()), before + "x") << "a damaged key is never replaced";
  EXPECT_EQ(decrypt(user.text).code, 1392);
}

TEST_F(StrCryptTest, ProcessesStartingTogetherAgreeOnOneKey) {
  for (const char* scope : {"0", "1"}) {
    SCOPED_TRACE(scope);
    constexpr int kProcesses = 4;
    std::vector<std::string> outputs(kProcesses);
    std::vector<int> codes(kProcesses);
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcesses; ++i) {
      // Four processes start protecting at once in the fresh root, racing to create the key; each
      // output must decrypt afterwards, so all of them used the key that was kept.
      threads.emplace_back([&, i] { codes[i] = qmo::test::run_program(qmo::test::child_command("protect_text", {scope}), &outputs[i]); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_EQ(codes[i], 0);
      const Result d = decrypt(qmo::sys::utf8_to_utf16(outputs[i]));
      EXPECT_EQ(d.code, 0) << "process " << i << " used a key that did not survive";
      EXPECT_EQ(d.text, u"shared secret");
    }
  }
}

TEST_F(StrCryptTest, SecretsNeverReachTheLog) {
  qmo::test::LogCapture log;
  // Success, wrong entropy and an untrusted key are all exercised so that their log lines are
  // captured; every line is then searched for the distinctive prefixes of the secrets and entropy.
  const Result p = crypt(u"Hunter2-visible", u"Entropy-visible", 0);
  ASSERT_EQ(p.code, 0);
  EXPECT_EQ(decrypt(p.text, u"Entropy-wrong").code, 1392);
  ASSERT_EQ(chmod(user_key().c_str(), 0644), 0);
  EXPECT_EQ(crypt(u"Hunter2-again", nullptr, 0).code, 5);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find("Hunter2"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("Entropy"), std::string::npos) << line.text;
  }
}

}  // namespace
