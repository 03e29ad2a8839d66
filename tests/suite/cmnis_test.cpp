/*
 * Checks the digest, password-digest and scrambler functions of qmoCmnIS.h against pinned outputs
 * and against each other. A table of function pointers lets the MD5, SHA-1 and SHA-256 streaming
 * triples share one driver, digest(), which splits the input into growing pieces so that no result
 * may depend on how the data is split. Every call returns a status that is 0 on success, and the
 * tests also pin the refusal code 87 for null arguments and for contexts used by the wrong family
 * or after their final call. mdaGenerate and cyphSimpleCode are treated as stored formats whose
 * bytes must stay fixed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qmoCmnIS.h"

namespace {

// Renders bytes as lowercase hex, high nibble first, two digits per byte, so 0xA5 gives "a5" and
// size 0 gives an empty string.
std::string hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // A shifted byte and a masked byte both lie in 0..15, so each index stays inside the 16 digits
    // of kDigits.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// One family of streaming digests, so the three can share a table.
struct family {
  // Used only to label failures in SCOPED_TRACE.
  const char* name;
  uint32_t (*init)(QIS_DIGEST_CTX*);
  uint32_t (*update)(QIS_DIGEST_CTX*, const void*, uint32_t);
  uint32_t (*final)(QIS_DIGEST_CTX*, uint8_t*);
  // Number of digest bytes that hex() reads; digest() writes into a 32-byte buffer, so this must
  // not exceed 32.
  size_t size;
};

// Each wrapper forwards to its family's final function, giving all three the exact type stored in
// family::final.
uint32_t md5_final(QIS_DIGEST_CTX* c, uint8_t* out) { return MD5Final(c, out); }
uint32_t sha1_final(QIS_DIGEST_CTX* c, uint8_t* out) { return sha1Final(c, out); }
uint32_t sha256_final(QIS_DIGEST_CTX* c, uint8_t* out) { return sha256Final(c, out); }

// Digest sizes are 16, 20 and 32 bytes, which are also the lengths the published vectors below
// expect.
const family kMd5{"MD5", MD5Init, MD5Update, md5_final, 16};
const family kSha1{"SHA-1", sha1Init, sha1Update, sha1_final, 20};
const family kSha256{"SHA-256", sha256Init, sha256Update, sha256_final, 32};

// Feeds the data in uneven pieces, so block boundaries fall inside updates.
std::string digest(const family& f, const std::string& data) {
  // The context starts uninitialized, so init must be the first call made on it.
  QIS_DIGEST_CTX ctx;
  EXPECT_EQ(f.init(&ctx), 0u);
  // Piece sizes run 1, 4, 13, 40, 121, 364 and so on; "abc" goes in as "a" and then "bc", because
  // the second piece is cut to the 2 bytes left. For larger inputs, the boundaries of the 64-byte
  // blocks fall inside updates.
  size_t pos = 0, piece = 1;
  while (pos < data.size()) {
    size_t n = std::min(piece, data.size() - pos);
    // EXPECT rather than ASSERT records a failed update and still lets the digest finish, so the
    // final comparison is reported too.
    EXPECT_EQ(f.update(&ctx, data.data() + pos, static_cast<uint32_t>(n)), 0u);
    pos += n;
    piece = piece * 3 + 1;
  }
  // Zeroed and sized for the largest family; only the first f.size bytes are returned.
  uint8_t out[32] = {};
  EXPECT_EQ(f.final(&ctx, out), 0u);
  return hex(out, f.size);
}

TEST(DigestTest, PublishedVectors) {
  struct Case {
    const family* f;
    std::string data;
    const char* expected;
  };
  // The empty inputs run digest() with no update call at all, because the loop body never
  // executes.
  const Case cases[] = {
      {&kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {&kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {&kMd5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {&kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {&kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {&kSha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {&kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {&kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {&kSha256, std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The label gives the length instead of the data, since one input is a million bytes.
    SCOPED_TRACE(std::string(c.f->name) + " of " + std::to_string(c.data.size()) + " bytes");
    EXPECT_EQ(digest(*c.f, c.data), c.expected);
  }
}

TEST(DigestTest, OneShotSha256MatchesStreaming) {
  // Byte i holds i*7+3 truncated to 8 bits; index 40 gives 283, stored as 27.
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  uint8_t out[32];
  // The one-shot call must agree with the streaming driver over the same 70000 bytes.
  ASSERT_EQ(sha256GenerateHash(data.data(), static_cast<uint32_t>(data.size()), out), 0u);
  EXPECT_EQ(hex(out, 32), digest(kSha256, data));
  // A null input is accepted only with length 0 and yields the empty-input digest. A null input
  // with length 1, or a null output, is refused with 87.
  ASSERT_EQ(sha256GenerateHash(nullptr, 0, out), 0u);
  EXPECT_EQ(hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256GenerateHash(nullptr, 1, out), 87u);
  EXPECT_EQ(sha256GenerateHash("x", 1, nullptr), 87u);
}

TEST(DigestTest, MisusedContextsAreRefused) {
  uint8_t out[32];
  QIS_DIGEST_CTX ctx;
  // Init refuses a null context with 87.
  EXPECT_EQ(MD5Init(nullptr), 87u);

  // A context of one family is not accepted by another.
  ASSERT_EQ(MD5Init(&ctx), 0u);
  // After MD5Init, the SHA-256 update and SHA-1 final are refused, and the refusals leave the
  // context usable, since MD5Final still yields the empty-input MD5 below.
  EXPECT_EQ(sha256Update(&ctx, "a", 1), 87u);
  EXPECT_EQ(sha1Final(&ctx, out), 87u);
  // Null data is refused only when a nonzero length is given.
  EXPECT_EQ(MD5Update(&ctx, nullptr, 1), 87u);
  EXPECT_EQ(MD5Update(&ctx, nullptr, 0), 0u);
  ASSERT_EQ(MD5Final(&ctx, out), 0u);
  EXPECT_EQ(hex(out, 16), "d41d8cd98f00b204e9800998ecf8427e");

  // A finished context is closed: no further update or final, and nothing is written.
  EXPECT_EQ(MD5Update(&ctx, "a", 1), 87u);
  // Fills out with 0xEE so that any write by the refused final would show in out[0].
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(MD5Final(&ctx, out), 87u);
  EXPECT_EQ(out[0], 0xEE);

  // Final without output abandons the digest and releases its state (the leak checker watches).
  ASSERT_EQ(sha256Init(&ctx), 0u);
  ASSERT_EQ(sha256Update(&ctx, "abc", 3), 0u);
  // A null output is accepted with 0, and it finishes the context, as the refused update on the
  // next line shows.
  EXPECT_EQ(sha256Final(&ctx, nullptr), 0u);
  EXPECT_EQ(sha256Update(&ctx, "a", 1), 87u);
}

// The password digest is a stored format: these values must never change, or every stored password
// stops verifying.
TEST(MdaTest, DigestIsFixedFormat) {
  // sizeof counts the terminator: 7 char16_t units of 2 bytes each, 14 bytes in all.
  const char16_t password[] = u"secret";  // with its terminator, as the password store hashes it
  uint8_t out[16];
  ASSERT_EQ(mdaGenerate(password, sizeof password, out), 0u);
  EXPECT_EQ(hex(out, 16), "6bf6fb769cbd6e7c26724268037881c0");
  // A null input of length 0 still gives a fixed, pinned digest.
  ASSERT_EQ(mdaGenerate(nullptr, 0, out), 0u);
  EXPECT_EQ(hex(out, 16), "bc35641fb1bd693b0bf0e1b11aedfd79");
}

TEST(MdaTest, DistinguishesInputsAndRefusesNulls) {
  uint8_t a[16], b[16];
  // Length 9 covers each password without its terminator, so the inputs differ only in their last
  // byte.
  ASSERT_EQ(mdaGenerate("password1", 9, a), 0u);
  ASSERT_EQ(mdaGenerate("password2", 9, b), 0u);
  EXPECT_NE(hex(a, 16), hex(b, 16));
  // Not a plain fast digest of the input.
  uint8_t sha[32];
  ASSERT_EQ(sha256GenerateHash("password1", 9, sha), 0u);
  // Compares the MDA output with the first 16 bytes of the SHA-256 of the same input, so the two
  // must differ.
  EXPECT_NE(hex(a, 16), hex(sha, 16));
  EXPECT_EQ(mdaGenerate(nullptr, 4, a), 87u);
  EXPECT_EQ(mdaGenerate("x", 1, nullptr), 87u);
}

// Byte i is (i*131) ^ (i>>8) truncated to 8 bits, so i=2 gives 262, stored as 6; the shifted term
// keeps each 256-byte stretch from repeating the last.
std::vector<uint8_t> sample(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
  return data;
}

TEST(ScramblerTest, EitherModeRestoresTheOriginal) {
  // The sizes straddle 32 (31, 32, 33) and include one just past 65536.
  for (size_t size : {size_t{1}, size_t{7}, size_t{31}, size_t{32}, size_t{33}, size_t{100}, size_t{65536 + 5}}) {
    for (size_t offset : {size_t{0}, size_t{3}}) {  // unaligned buffers too
      SCOPED_TRACE("size " + std::to_string(size) + " offset " + std::to_string(offset));
      auto original = sample(size);
      std::vector<uint8_t> buffer(size + offset);
      std::memcpy(buffer.data() + offset, original.data(), size);
      uint8_t* data = buffer.data() + offset;
      ASSERT_EQ(cyphSimpleCode(data, static_cast<uint32_t>(size), 0), 0u);
      EXPECT_NE(std::memcmp(data, original.data(), size), 0);
      ASSERT_EQ(cyphSimpleCode(data, static_cast<uint32_t>(size), 1), 0u);
      EXPECT_EQ(std::memcmp(data, original.data(), size), 0);
      ASSERT_EQ(cyphSimpleCode(data, static_cast<uint32_t>(size), 0), 0u);
      ASSERT_EQ(cyphSimpleCode(data, static_cast<uint32_t>(size), 0), 0u);
      EXPECT_EQ(std::memcmp(data, original.data(), size), 0);
    }
  }
}

// Containers are scrambled in 64 KiB chunks; a reader using other chunk sizes (multiples of 32) must
// get the same bytes back.
TEST(ScramblerTest, ChunkedScramblingMatchesWhole) {
  // 3*65536+1000 = 197608 bytes, so the last chunk is partial at both chunk sizes.
  const size_t size = 3 * 65536 + 1000;
  auto whole = sample(size);
  auto chunked = whole;
  ASSERT_EQ(cyphSimpleCode(whole.data(), static_cast<uint32_t>(size), 0), 0u);
  // The chunks start at 0, 65536, 131072 and 196608, and the last one holds 1000 bytes.
  for (size_t pos = 0; pos < size; pos += 65536)
    ASSERT_EQ(cyphSimpleCode(chunked.data() + pos, static_cast<uint32_t>(std::min<size_t>(65536, size - pos)), 0), 0u);
  EXPECT_EQ(whole, chunked);
  // 48 chunks of 4096 bytes make 196608, so the 49th holds the remaining 1000; restoring with
  // these offsets must still give sample(size).
  for (size_t pos = 0; pos < size; pos += 4096)
    ASSERT_EQ(cyphSimpleCode(chunked.data() + pos, static_cast<uint32_t>(std::min<size_t>(4096, size - pos)), 1), 0u);
  EXPECT_EQ(chunked, sample(size));
}

// The keystream is part of the container format.
TEST(ScramblerTest, KeystreamIsFixedFormat) {
  uint8_t zeros[40] = {};
  // The pinned output repeats its first 8 bytes at byte 32, so these 40 bytes show a 32-byte cycle
  // and its wrap.
  ASSERT_EQ(cyphSimpleCode(zeros, sizeof zeros, 0), 0u);
  EXPECT_EQ(hex(zeros, sizeof zeros),
            "a53c960f5ac369f017e84db2718e2bd49e6135ca53ac0bf4c7386d921fe046b9"
            "a53c960f5ac369f0");
}

TEST(ScramblerTest, BadArgumentsLeaveDataUntouched) {
  uint8_t data[4] = {1, 2, 3, 4};
  // Mode 2 is refused with 87 before anything is written, so data[0] is still 1.
  EXPECT_EQ(cyphSimpleCode(data, sizeof data, 2), 87u);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(cyphSimpleCode(nullptr, 4, 0), 87u);
  // A null buffer is accepted only with length 0.
  EXPECT_EQ(cyphSimpleCode(nullptr, 0, 0), 0u);
}

}  // namespace
