/* File submission: filters, the user hash, spool containers and property arrays. */
#ifndef PELBASE_SUBMIT_H
#define PELBASE_SUBMIT_H

#include "pelbase/pelbase_types.h"

/* What to submit. The caller owns everything it points to. */
typedef struct PB_SUBMIT_REQUEST {
  const char16_t* path;          /* the file to submit, or NULL */
  const char16_t* display_name;  /* the name to record; NULL or empty: the path */
  intptr_t source_handle;        /* an open file of the shared file layer to read instead, or 0 */
  const uint8_t* data;           /* the content in memory, used instead of a file, or NULL */
  uint64_t size;                 /* the content size; 0: the size of the open source */
  const uint8_t* hash;           /* a precomputed SHA-256 of the content (32 bytes), or NULL */
} PB_SUBMIT_REQUEST;

/* One property: a four-character tag (longer tags are cut to four) and a value; an entry whose value
 * is NULL is skipped. 24 bytes. */
typedef struct PB_SUBMIT_PROPERTY {
  char16_t tag[8];
  const char16_t* value;
} PB_SUBMIT_PROPERTY;

/* Flags of basSubmitFile. */
#define PB_SUBMIT_IN_SYSTEM_FOLDER 0x1u     /* set by the library */
#define PB_SUBMIT_IN_PROGRAM_FILES 0x2u     /* set by the library */
#define PB_SUBMIT_IN_USER_PROFILE 0x4u      /* set by the library */
#define PB_SUBMIT_METADATA_ONLY 0x100u
#define PB_SUBMIT_RAW_ACCESS 0x200u
#define PB_SUBMIT_COMPRESS_FILES 0x400u
#define PB_SUBMIT_REPORT_REFUSALS 0x1000u

/* Submission kinds (the filter kinds of basShouldSubmit). */
#define PB_SUBMIT_KIND_AUTO 0u
#define PB_SUBMIT_KIND_MANUAL 1u
#define PB_SUBMIT_KIND_FALSE_POSITIVE 2u
#define PB_SUBMIT_KIND_STATISTICS 3u
#define PB_SUBMIT_KIND_CRASH_DUMP 5u

/* Writes one container into the spool folder and signals the spool sender. properties holds first
 * text_count text or byte-string properties (lengths[i], when lengths is given and not 0, is the
 * byte length of value i), then file_count file properties whose values name files. engine is an
 * engine handle of the scan-engine loader, or NULL. 0 on success or when quietly refused; 160 for a
 * null request or no source; 1223 filtered out, 4 spool full (kind 3) and 223 too large, each only
 * with PB_SUBMIT_REPORT_REFUSALS; otherwise the code of the failure (the container is then removed). */
PB_API int32_t basSubmitFile(const PB_SUBMIT_REQUEST* request, const char16_t* type, uint32_t kind, uint32_t flags,
                             void* engine, uint32_t text_count, const PB_SUBMIT_PROPERTY* properties,
                             const uint32_t* lengths, uint32_t file_count) PB_NOEXCEPT;

/* Serialises a property array into a new byte string (free it with basFreeSubmitBuffer). 0, 8 out of
 * memory, 87 for a null argument. */
PB_API int32_t basSubmitPropertyArrayToString(const PB_SUBMIT_PROPERTY* properties, uint32_t count, uint8_t** bytes,
                                              uint32_t* size) PB_NOEXCEPT;

/* Turns a byte string back into a new property array whose values point into the byte string (which
 * must outlive it); free the array with basFreeSubmitBuffer. reserved, when not 0, is the byte size of
 * the string: the reader never goes past it. With reserved 0 the string is trusted to be well formed,
 * as the original interface did; prefer basStringToSubmitPropertyArraySized. 0; 8 out of memory; 87
 * for a null argument; 1392 when a count or length does not fit in the size (nothing allocated). */
PB_API int32_t basStringToSubmitPropertyArray(const uint8_t* bytes, uint32_t reserved, PB_SUBMIT_PROPERTY** properties,
                                              uint32_t* count) PB_NOEXCEPT;
PB_API int32_t basStringToSubmitPropertyArraySized(const uint8_t* bytes, uint64_t size,
                                                   PB_SUBMIT_PROPERTY** properties, uint32_t* count) PB_NOEXCEPT;
/* Frees what the two functions above return. */
PB_API void basFreeSubmitBuffer(void* buffer) PB_NOEXCEPT;

/* 1 when this installation takes part in the kind of submission or feature, 0 otherwise. */
PB_API int32_t basShouldSubmit(uint32_t kind, void* reserved) PB_NOEXCEPT;
/* 1 when the installation number is divisible by n; 0 otherwise and for n == 0. */
PB_API int32_t basIsGUIDInFraction(uint32_t n) PB_NOEXCEPT;
/* Writes 32 upper-case hexadecimal digits identifying the logged-on user; 1 on success, 0 when the
 * buffer is null or holds 32 characters or less (then it is left empty) or the name cannot be read. */
PB_API int32_t basGetUserHash(char16_t* buffer, uint32_t capacity) PB_NOEXCEPT;

#endif
