/* Networking: downloading a URL into a file, and the repair of the network stack. */
#ifndef PELBASE_NET_H
#define PELBASE_NET_H

#include "pelbase/pelbase_types.h"

/* Downloads url (an http or https URL; any other scheme, file included, gives no HTTP status and so
 * fails with 13) into the file at path, through the proxy configured in the
 * installation's "setup/Proxy.ini" (section "ProxySettings"). The body is written to "<path>.partial"
 * beside path, which takes the name path only when the whole download succeeded with a status from
 * 200 to 299 and the length the server announced: on any failure path is left as it was (the previous
 * file, or none). A download that breaks off keeps "<path>.partial" (and a small note beside it), and
 * the next call for the same url and path continues it when the server still serves the same entity,
 * else starts again from the beginning. The server's certificate must be valid for its name.
 * *status (when status is not NULL) is set to 0 first and then to the HTTP status received (0 when
 * none), whatever the outcome.
 * Returns 0 on success; 87 when url or path is NULL; the root library's code when it cannot be
 * initialised; 13 on every other failure, a status outside 200..299 included. */
PB_API int32_t basHttpGet(const char16_t* url, const char16_t* path, uint32_t* status) PB_NOEXCEPT;

/* Repairs the sockets provider catalogs of the machine hive (32-bit entries, then 64-bit entries):
 * removes the entries whose provider library does not exist, renumbers the rest so that they are
 * contiguous and corrects the entry counts. With reset not 0 it then runs the catalog reset command
 * line configured in avdef://config/NetworkRepair/ResetCommand (none by default) and waits for it.
 * Writing needs the rights to write the machine hive.
 * Returns the result of the 64-bit repair (0, or the config store's code; 0 when the machine has no
 * catalogs), or, when a reset command ran or could not be started, the command's: 0 when it exited
 * with 0, 1627 when it exited otherwise, else the code of starting it (2 when the program does not
 * exist). When a catalog's name cannot be read, a message goes to the standard output. */
PB_API int32_t basFixNetworkStack(uint32_t reset) PB_NOEXCEPT;

#endif
