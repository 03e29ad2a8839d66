/* Protected and encoded texts.
 *
 * strCrypt/strDecrypt protect a text so that only the same user (or, in machine scope, any user of
 * the same machine) can read it back; the protected form is Base64 text that carries the description
 * "QmoE", checked on the way back. An optional entropy text must then be given again to read it.
 * strEncode/strDecode only encode a text as "b?" followed by Base64 of its UTF-16LE bytes: this keeps
 * the value printable but hides nothing.
 *
 * Size protocol of all four: *capacity is the output buffer's capacity in UTF-16 units. On return it
 * holds the units (terminator included) that the whole result needs, whether or not it fitted; the
 * result is written only when it fits, else 122 is returned and the caller may retry with a buffer
 * of that size. strCrypt and strDecrypt empty the output first; strEncode and strDecode empty it on
 * 87 and 1392 and leave it untouched on 122. A null capacity pointer gives 87 and changes nothing.
 *
 * Results: 0 success; 87 invalid argument (capacity then 0); 111 the protected form would exceed
 * 4096 bytes (texts of up to 2028 units fit); 122 buffer too small; 1392 the input is not a valid
 * protected or encoded text (including one protected by another user or machine, with another
 * entropy, or changed in any byte); otherwise the code of the protection service (5 when the key
 * may not be read or created, 13 when the key file is damaged). Thread-safe. */
#ifndef PELBASE_PROTECT_H
#define PELBASE_PROTECT_H

#include "pelbase/pelbase_types.h"

/* machine_scope 1 binds the text to the machine, any other value to the calling user. entropy may be
 * null; when given it must not be empty. */
PB_API int32_t strCrypt(char16_t* output, const char16_t* text, uint32_t* capacity, const char16_t* entropy,
                        int32_t machine_scope) PB_NOEXCEPT;
PB_API int32_t strDecrypt(char16_t* output, const char16_t* protected_text, uint32_t* capacity,
                          const char16_t* entropy) PB_NOEXCEPT;

/* strEncode needs a capacity above 2; a one-unit text needs 7. strDecode accepts the marker "b?" in
 * either case; a Base64 part whose length is not a multiple of 4 gives 1392. */
PB_API int32_t strEncode(char16_t* output, const char16_t* text, uint32_t* capacity) PB_NOEXCEPT;
PB_API int32_t strDecode(char16_t* output, const char16_t* encoded_text, uint32_t* capacity) PB_NOEXCEPT;

#endif
