/* The settings password store.
 *
 * The administrator password that guards the suite's settings is kept as a 16-byte hash, with a
 * 32-bit word of protection flags, in "qmoResp.dat" in the data folder. The flags are the callers';
 * the store clears bit 0 (PB_PWD_FLAG_VALUES_COMPLETE) when the stored values could not be read
 * completely and when the password is deleted. A store without a password reports the flags 0x77C.
 *
 * Call basResPwdOpen before anything else and basResPwdClose once for each successful open; opens
 * nest. While one process has the store open for writing, an open in another process fails with 32;
 * a process that may not write the file opens it read-only (every write then fails with 5) and is
 * never refused. Writes replace the file atomically and have reached the disk when they return; the
 * values in memory change only after a successful write. Use the store from one thread. */
#ifndef PELBASE_PASSWORD_H
#define PELBASE_PASSWORD_H

#include "pelbase/pelbase_types.h"

#define PB_PWD_DEFAULT_FLAGS 0x77Cu
#define PB_PWD_FLAG_VALUES_COMPLETE 0x1u

/* 0, or the system code when the file cannot be opened at all (3 when the data folder is missing,
 * 32 when another process has the store open for writing, 206 when the path exceeds 259
 * characters); a failed open does not count. A missing file is created empty. */
PB_API int32_t basResPwdOpen(void) PB_NOEXCEPT;
/* 0. The last close forgets the values and releases the file. */
PB_API int32_t basResPwdClose(void) PB_NOEXCEPT;
/* 1 when no password is set, else 0. */
PB_API int32_t basResPwdIsEmpty(void) PB_NOEXCEPT;
/* 1 when the password matches the stored hash in its current or its legacy form, else 0 (also for a
 * null password). Deliberately slow: one call costs one run of the product's slow digest. */
PB_API int32_t basResPwdCheck(const char16_t* password) PB_NOEXCEPT;
/* Stores the current-form hash of the password; a text "MD5HASHFOLLOWS" followed by a hash text
 * stores that hash as it is. 0, 13 for a hash text with a character that is not a hexadecimal digit,
 * 87 for null, or the code of the failed write. */
PB_API int32_t basResPwdSet(const char16_t* password) PB_NOEXCEPT;
/* Stores a hash given as text: pairs of hexadecimal digits (either case), up to 32 digits; missing
 * bytes are zero. 0, 13 for a bad digit (nothing changes), 87 for null, or the code of the write. */
PB_API int32_t basResPwdHashSet(const char16_t* hash_text) PB_NOEXCEPT;
/* Writes the stored hash as 32 lower-case hexadecimal digits and a terminator (66 bytes) into the
 * buffer. 0; 122 when size_in_bytes is less than 66; 87 for a null buffer. */
PB_API int32_t basResPwdHashGet(char16_t* buffer, uint32_t size_in_bytes) PB_NOEXCEPT;
PB_API uint32_t basResPwdFlagsGet(void) PB_NOEXCEPT;
/* 0 or the code of the failed write. */
PB_API int32_t basResPwdFlagsSet(uint32_t flags) PB_NOEXCEPT;
/* Cuts the file after the flags. The store reports no password and clears flag bit 0 whether or not
 * that succeeded; the result is 0 or the code of the failure. */
PB_API int32_t basResPwdDeletePassword(void) PB_NOEXCEPT;

#endif
