/*
 * Implements the digest and scrambling interface on OpenSSL's EVP layer. The three digest families
 * share one helper trio: digest_init attaches a fresh EVP_MD_CTX and a tagged kind to the caller's
 * context, digest_update and digest_final accept that context only when its kind matches the
 * calling family and a state is attached, and digest_final frees the state and clears the kind.
 * The one-shot SHA-256, the password digest and the scrambler keep no state between calls.
 */
#include "qmoCmnIS.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kInvalidParameter = 87;

// The kind word carries a tag so that a context of one family passed to another, or one already
// finished, is refused instead of handing a foreign pointer to the library.
constexpr uint32_t kTag = 0x51490000u;
// A finished or failed context holds kind 0, and no tagged value equals 0, so such a context fails
// every kind check.
enum : uint32_t { kMd5 = kTag | 1, kSha1 = kTag | 2, kSha256 = kTag | 3 };

const EVP_MD* md_of(uint32_t kind) {
  switch (kind) {
    case kMd5: return EVP_md5();
    case kSha1: return EVP_sha1();
    case kSha256: return EVP_sha256();
    default: return nullptr;
  }
}

// The context is cleared before anything can fail, so a failed init leaves it not open, and later
// Update or Final calls return 87. The state and kind are stored only after EVP_DigestInit_ex
// succeeds.
uint32_t digest_init(QIS_DIGEST_CTX* ctx, uint32_t kind) {
  if (!ctx) return kInvalidParameter;
  ctx->state = nullptr;
  ctx->kind = 0;
  ctx->reserved = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return kNotEnoughMemory;
  if (EVP_DigestInit_ex(md, md_of(kind), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return kGenFailure;
  }
  ctx->state = md;
  ctx->kind = kind;
  return kOk;
}

uint32_t digest_update(QIS_DIGEST_CTX* ctx, uint32_t kind, const void* data, uint32_t size) {
  // Matching the kind refuses both a context of another family and one already finished. Size 0
  // succeeds before the data pointer is checked, so (NULL, 0) is accepted.
  if (!ctx || ctx->kind != kind || !ctx->state) return kInvalidParameter;
  if (size == 0) return kOk;
  if (!data) return kInvalidParameter;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx->state), data, size) == 1 ? kOk : kGenFailure;
}

uint32_t digest_final(QIS_DIGEST_CTX* ctx, uint32_t kind, uint8_t* out) {
  if (!ctx || ctx->kind != kind || !ctx->state) return kInvalidParameter;
  auto* md = static_cast<EVP_MD_CTX*>(ctx->state);
  uint32_t rc = kOk;
  // With a null out the state is only freed. length is not read, because each family's buffer
  // already has its fixed size of 16, 20 or 32 bytes.
  if (out) {
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md, out, &length) != 1) rc = kGenFailure;
  }
  // This runs whether or not finalisation failed, so an open context is released exactly once.
  EVP_MD_CTX_free(md);
  ctx->state = nullptr;
  ctx->kind = 0;
  return rc;
}

// Part of the stored password format; never change these two, or every stored hash stops verifying.
constexpr unsigned char kMdaSalt[16] = {0x6b, 0x1e, 0xa3, 0x52, 0xd9, 0x07, 0x4c, 0xf1,
                                        0x38, 0x95, 0x2e, 0xc0, 0x7a, 0x64, 0xbd, 0x19};
constexpr int kMdaIterations = 300000;

// Fixed scrambling pattern. Only its period matters to readers (see the header): a chunk boundary
// that is a multiple of 32 keeps the keystream aligned.
constexpr unsigned char kPattern[32] = {0xa5, 0x3c, 0x96, 0x0f, 0x5a, 0xc3, 0x69, 0xf0,
                                        0x17, 0xe8, 0x4d, 0xb2, 0x71, 0x8e, 0x2b, 0xd4,
                                        0x9e, 0x61, 0x35, 0xca, 0x53, 0xac, 0x0b, 0xf4,
                                        0xc7, 0x38, 0x6d, 0x92, 0x1f, 0xe0, 0x46, 0xb9};

}  // namespace

extern "C" {

uint32_t MD5Init(QIS_MD5_CTX* ctx) { return digest_init(ctx, kMd5); }
uint32_t MD5Update(QIS_MD5_CTX* ctx, const void* data, uint32_t size) {
  return digest_update(ctx, kMd5, data, size);
}
uint32_t MD5Final(QIS_MD5_CTX* ctx, uint8_t out[16]) { return digest_final(ctx, kMd5, out); }

uint32_t sha1Init(QIS_SHA1_CTX* ctx) { return digest_init(ctx, kSha1); }
uint32_t sha1Update(QIS_SHA1_CTX* ctx, const void* data, uint32_t size) {
  return digest_update(ctx, kSha1, data, size);
}
uint32_t sha1Final(QIS_SHA1_CTX* ctx, uint8_t out[20]) { return digest_final(ctx, kSha1, out); }

uint32_t sha256Init(QIS_SHA256_CTX* ctx) { return digest_init(ctx, kSha256); }
uint32_t sha256Update(QIS_SHA256_CTX* ctx, const void* data, uint32_t size) {
  return digest_update(ctx, kSha256, data, size);
}
uint32_t sha256Final(QIS_SHA256_CTX* ctx, uint8_t out[32]) { return digest_final(ctx, kSha256, out); }

uint32_t sha256GenerateHash(const void* data, uint32_t size, uint8_t out[32]) {
  if (!out || (!data && size != 0)) return kInvalidParameter;
  // For size 0 the address of a static byte is passed in place of a possibly null data pointer,
  // and none of its bytes is hashed.
  static const unsigned char kEmpty = 0;
  unsigned int length = 0;
  return EVP_Digest(size ? data : &kEmpty, size, out, &length, EVP_sha256(), nullptr) == 1 ? kOk
                                                                                           : kGenFailure;
}

// Null handling is the same as in sha256GenerateHash. The first QIS_MDA_SIZE (16) bytes of PBKDF2
// output are written straight into out.
uint32_t mdaGenerate(const void* data, uint32_t size, uint8_t out[16]) {
  if (!out || (!data && size != 0)) return kInvalidParameter;
  static const char kEmpty = 0;
  return PKCS5_PBKDF2_HMAC(size ? static_cast<const char*>(data) : &kEmpty, static_cast<int>(size), kMdaSalt,
                           sizeof kMdaSalt, kMdaIterations, EVP_sha256(), QIS_MDA_SIZE, out) == 1
             ? kOk
             : kGenFailure;
}

uint32_t cyphSimpleCode(void* data, uint32_t size, uint32_t mode) {
  // The mode is checked first, so a bad mode returns 87 even for empty or null data. After that,
  // size 0 succeeds before data is checked.
  if (mode != QIS_CYPH_ENCODE && mode != QIS_CYPH_DECODE) return kInvalidParameter;
  if (size == 0) return kOk;
  if (!data) return kInvalidParameter;
  auto* bytes = static_cast<unsigned char*>(data);
  uint64_t key[4];
  // Copying the pattern into words and XORing whole words gives the same bytes as XORing byte by
  // byte, whatever the byte order.
  std::memcpy(key, kPattern, sizeof key);
  uint32_t i = 0;
  // Whole 32-byte blocks through 64-bit words (memcpy keeps unaligned input legal); the compiler
  // turns this into vector code.
  for (; size - i >= 32; i += 32) {
    uint64_t w[4];
    std::memcpy(w, bytes + i, sizeof w);
    w[0] ^= key[0];
    w[1] ^= key[1];
    w[2] ^= key[2];
    w[3] ^= key[3];
    std::memcpy(bytes + i, w, sizeof w);
  }
  // The block loop leaves i at a multiple of 32, so the tail uses the same pattern offsets a block
  // would. With size 70, bytes 0..63 go through two blocks and bytes 64..69 take pattern bytes
  // 0..5.
  for (; i < size; ++i) bytes[i] ^= kPattern[i % 32];
  return kOk;
}

}  // extern "C"
