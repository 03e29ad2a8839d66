/* Networking: downloading a URL into a file. */
#ifndef PELBASE_NET_H
#define PELBASE_NET_H

#include "pelbase/pelbase_types.h"

/* Downloads url (http, https or file) into the file at path, through the proxy configured in the
 * installation's "setup/Proxy.ini" (section "ProxySettings"). The body is written to a temporary file
 * beside path, which takes the name path only when the whole download succeeded with a status from
 * 200 to 299: on any failure path is left as it was (the previous file, or none). The server's
 * certificate must be valid for its name.
 * *status (when status is not NULL) is set to 0 first and then to the HTTP status received (0 when
 * none), whatever the outcome.
 * Returns 0 on success; 87 when url or path is NULL; the root library's code when it cannot be
 * initialised; 13 on every other failure, a status outside 200..299 included. */
PB_API int32_t basHttpGet(const char16_t* url, const char16_t* path, uint32_t* status) PB_NOEXCEPT;

#endif
