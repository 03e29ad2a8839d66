/* qmoCmnIS: the common digest and scrambling library.
 *
 * Plain C interface. Every function returns 0 on success or a Windows-style code:
 *   87  a required pointer is null (or an unknown mode / a context used out of order)
 *   8   the digest state could not be allocated
 *   31  the cryptographic library reported a failure
 *
 * Digest contexts: the caller allocates the context structure (on the stack or anywhere); *Init
 * attaches a heap-held digest state to it, *Update feeds it, *Final writes the digest and always
 * releases that state, whether it succeeds or not. *Final with a null output only releases the state
 * (the way to abandon a digest). A context that was initialised must reach *Final once, else its
 * state leaks. *Init overwrites the context without reading it, so it needs no preparation (and
 * re-initialising a context that is still open leaks the old state). A context is used by one thread
 * at a time; distinct contexts are independent.
 */
#ifndef QMO_CMNIS_H
#define QMO_CMNIS_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QMO_CMNIS_API __attribute__((visibility("default")))
#else
#define QMO_CMNIS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QIS_MD5_SIZE 16u
#define QIS_SHA1_SIZE 20u
#define QIS_SHA256_SIZE 32u
#define QIS_MDA_SIZE 16u

/* Opaque to the caller: pass it to *Init before any other call. */
typedef struct QIS_DIGEST_CTX {
  void* state;    /* owned by the library between *Init and *Final */
  uint32_t kind;  /* which digest the state computes */
  uint32_t reserved;
} QIS_DIGEST_CTX;

typedef QIS_DIGEST_CTX QIS_MD5_CTX;
typedef QIS_DIGEST_CTX QIS_SHA1_CTX;
typedef QIS_DIGEST_CTX QIS_SHA256_CTX;

/* MD5 (16 bytes), SHA-1 (20 bytes), SHA-256 (32 bytes): the published algorithms. Update accepts
 * data == NULL only with size 0. Update or Final on a context of another kind, or one that is not
 * open, returns 87 (Final then releases nothing and writes nothing). */
QMO_CMNIS_API uint32_t MD5Init(QIS_MD5_CTX* ctx);
QMO_CMNIS_API uint32_t MD5Update(QIS_MD5_CTX* ctx, const void* data, uint32_t size);
QMO_CMNIS_API uint32_t MD5Final(QIS_MD5_CTX* ctx, uint8_t out[16]);

QMO_CMNIS_API uint32_t sha1Init(QIS_SHA1_CTX* ctx);
QMO_CMNIS_API uint32_t sha1Update(QIS_SHA1_CTX* ctx, const void* data, uint32_t size);
QMO_CMNIS_API uint32_t sha1Final(QIS_SHA1_CTX* ctx, uint8_t out[20]);

QMO_CMNIS_API uint32_t sha256Init(QIS_SHA256_CTX* ctx);
QMO_CMNIS_API uint32_t sha256Update(QIS_SHA256_CTX* ctx, const void* data, uint32_t size);
QMO_CMNIS_API uint32_t sha256Final(QIS_SHA256_CTX* ctx, uint8_t out[32]);

/* SHA-256 of one byte range in one call. */
QMO_CMNIS_API uint32_t sha256GenerateHash(const void* data, uint32_t size, uint8_t out[32]);

/* The 16-byte digest that guards the administrator password: PBKDF2-HMAC-SHA256 over the bytes with
 * the product's fixed 16-byte salt and 300000 iterations, truncated to 16 bytes. Deliberately slow
 * (tens of milliseconds per call) so that a stolen hash is expensive to brute-force. Salt and
 * iteration count are part of the stored format: changing either invalidates every stored hash.
 * data may be NULL only with size 0. */
QMO_CMNIS_API uint32_t mdaGenerate(const void* data, uint32_t size, uint8_t out[16]);

/* Scrambles a byte range in place so that its content is not recognisable at rest (not encryption:
 * the key is a fixed constant). The transformation is an involution: applying it a second time with
 * either mode restores the original, so mode 0 (QIS_CYPH_ENCODE) and mode 1 (QIS_CYPH_DECODE) do the
 * same thing. Any other mode returns 87 and leaves the data unchanged. Byte i of a call is combined
 * with a keystream byte that depends only on i modulo 32, so data scrambled in pieces is restored in
 * other pieces as long as every piece but the last is a multiple of 32 bytes long.
 * data may be NULL only with size 0. */
#define QIS_CYPH_ENCODE 0u
#define QIS_CYPH_DECODE 1u
QMO_CMNIS_API uint32_t cyphSimpleCode(void* data, uint32_t size, uint32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* QMO_CMNIS_H */
