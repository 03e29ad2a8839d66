/* The library's interface to its own command-line host (pelbase). NOT PUBLIC INTERFACE: it may change
 * with any build, and nothing but the host of the same build may call it. It offers what the host
 * shows beyond the public functions: the product identity, path template expansion and the reader
 * of submission containers.
 *
 * Unlike the public interface, texts here are UTF-8, zero-terminated: the host reads its arguments
 * and writes its output in UTF-8. Every text the library returns is a new allocation that the caller
 * releases with pbhFreeText. Functions may be called from any thread and need no initialisation of
 * the library.
 *
 * Functions with a `failure` argument (which may be null) set *failure to null, and on failure to the
 * failure's message when it has one (a text to release with pbhFreeText; null when no memory was
 * left for it). A failure never returns 0: one that carried no code, or the code 0, returns -1. */
#ifndef PELBASE_INTERNAL_HOST_INTERFACE_H
#define PELBASE_INTERNAL_HOST_INTERFACE_H

#include "pelbase/pelbase_types.h"

/* Releases a text returned by this interface; null is allowed. */
PB_API void pbhFreeText(char* text) PB_NOEXCEPT;

/* The brand number of the library's product identity (1 norve, 2 qel, 3 lunet, 4 ostrale), read from
 * the version note of libpelbase.so. 0, 87 for a null brand, or the code of the identity's failure
 * (the note's reader's code; -1 for a product identifier of no known brand). */
PB_API int32_t pbhGetProductBrand(int32_t* brand, char** failure) PB_NOEXCEPT;

/* Texts of the product identity and the installation, for pbhGetProductText. */
#define PBH_PRODUCT_BRAND_WORD 1u             /* "norve" */
#define PBH_PRODUCT_COMPANY_NAME 2u           /* "Norve Software" */
#define PBH_PRODUCT_ID 3u                     /* "norve-av", the note's identifier */
#define PBH_PRODUCT_REGISTRY_SUBKEY 4u        /* the local-machine key of the product */
#define PBH_PRODUCT_SETTINGS_FILE 5u          /* "norve5.ini" / "settings.ini" */
#define PBH_PRODUCT_PERSISTENT_DATA_FOLDER 6u /* <common app data>/<company>/Persistent Data/<folder> */
#define PBH_PRODUCT_INSTALL_GUID 7u           /* the stored install GUID, else a freshly drawn one */

/* One text of the list above into *text. 0; 87 for a null text or an unknown `which`; else the
 * code of the failure (identity, registry or known folder), *text left null. Nothing is written. */
PB_API int32_t pbhGetProductText(uint32_t which, char** text, char** failure) PB_NOEXCEPT;

/* Flag of pbhExpandText: expand environment variables (%NAME%) only. */
#define PBH_EXPAND_ENVIRONMENT_ONLY 0x1u

/* Expands a path template the way the library does: environment variables, the known folders
 * %CSIDL_COMMON_APPDATA% and %CSIDL_LOCAL_APPDATA% and the product placeholders; a "%" left in the
 * result is a failure without a code (-1, "unable to expand <result>"). With
 * PBH_EXPAND_ENVIRONMENT_ONLY only environment variables are expanded and one that is unknown gives
 * 203. 0; 87 for a null argument or unknown flags; else the failure's code, *expanded left null. */
PB_API int32_t pbhExpandText(const char* text, uint32_t flags, char** expanded, char** failure) PB_NOEXCEPT;

/* Runs a command line (UTF-8) as basExecuteAndWait does, waits for the program to end and stores its
 * exit code in *exit_code (128 + the signal number when a signal ended it). 0 once the program ran;
 * 87 for a null argument or a line basExecuteAndWait refuses; else the code of starting it. */
PB_API int32_t pbhExecuteAndWait(const char* command_line, int32_t* exit_code) PB_NOEXCEPT;

/* A submission container read back from a file: its records in file order and whether its "HASH"
 * is the SHA-256 of its unscrambled "DATA". Owned by the library; released with pbhFreeContainer. */
typedef struct pbh_container_record {
  char tag[5];          /* four characters and a terminator */
  uint32_t length;      /* of the value */
  const uint8_t* value; /* the raw bytes as stored (scrambled for "DATA" and file properties) */
} pbh_container_record;

typedef struct pbh_container {
  uint32_t record_count;
  const pbh_container_record* records;
  int32_t hash_matches; /* 1 matches, 0 differs, -1 cannot tell (no "HASH" or no "DATA" record) */
} pbh_container;

/* Reads the container file at `path` whole. 0; 87 for a null argument; 2, 3 or 5 when the file
 * cannot be read (5 for a folder, 2 for what is no regular file); 223 when it is larger than 1 GiB;
 * 1392 when it does not start with the container magic or a record runs past the end; 31 for an
 * unexpected failure (no memory). *container is null on failure. */
PB_API int32_t pbhReadContainer(const char* path, pbh_container** container) PB_NOEXCEPT;
/* Releases a container of pbhReadContainer, with its records and values; null is allowed. */
PB_API void pbhFreeContainer(pbh_container* container) PB_NOEXCEPT;

/* Undoes the container's scrambling of a value in place (64 KiB pieces from the value's start).
 * 0, or 87 for null bytes with a size above 0. */
PB_API int32_t pbhUnscrambleContainerValue(uint8_t* bytes, uint32_t size) PB_NOEXCEPT;

/* The support job description of the running host (its resource XML 200) in listing mode: for the
 * category given (null: every category) a line "<category>:" and below it one line "  <text>" per
 * thing the category would collect. 0; the resource's code (1812-1814) or 13 for a description that is
 * no XML document with "root"; 1168 for a category that the description does not have. */
PB_API int32_t pbhSupportList(const char* category, char** text, char** failure) PB_NOEXCEPT;

/* Runs the support category "info" of the host's job description into a report tree whose root is
 * captioned with the computer name (files that the category would pack are dropped). With a path,
 * the tree is written there as the report file (UTF-16LE XML) and *text is the file's error text;
 * without one, *text is the tree as indented text down to max_depth levels (negative: all). 0; the
 * codes of pbhSupportList; 29 when the report file cannot be written. */
PB_API int32_t pbhSupportTree(const char* path, int32_t max_depth, char** text, char** failure) PB_NOEXCEPT;

/* How far the support package build of this process is (for a progress line): entries completed,
 * the source bytes of those entries, the package bytes written so far, and 1 in *running while a
 * build runs. Any pointer may be null. 0. */
PB_API int32_t pbhSupportProgress(uint64_t* entries, uint64_t* bytes_in, uint64_t* bytes_out, int32_t* running) PB_NOEXCEPT;

/* Called during pbhHttpGet with the bytes received so far (a resumed part included) and the total
 * expected (0 while unknown); non-zero cancels the download (1223). */
typedef int32_t (*pbh_http_progress)(void* context, uint64_t received, uint64_t total);

typedef struct pbh_http_get_options {
  const char* proxy;          /* "host:port" of an HTTP proxy; NULL: the installation's Proxy.ini */
  const char* proxy_user;     /* with proxy: Basic authentication at the proxy; NULL: none */
  const char* proxy_password;
  const char* pin_sha256;     /* 64 hex digits: only a server whose certificate (DER) has this SHA-256 */
  const char* ca_file;        /* PEM file of the authorities to trust; NULL: the system's */
  pbh_http_progress progress; /* may be NULL */
  void* context;
  uint64_t* resumed_at;       /* may be NULL: receives the offset a continued download resumed at (0: from the start) */
} pbh_http_get_options;

/* basHttpGet with the host's options (options may be NULL) and the real failure: 87 for a proxy
 * without a host; 0 for a complete
 * download with a status from 200 to 299 (the file then in place); the download's own code
 * otherwise (13 for another status, 12045 for a refused pin, 1223 when cancelled, 11200 + the
 * transport's code, ...), with its text in *failure. *status as basHttpGet. */
PB_API int32_t pbhHttpGet(const char* url, const char* path, const pbh_http_get_options* options, uint32_t* status,
                          char** failure) PB_NOEXCEPT;

/* Runs one network diagnostic and returns its text in *text (release with pbhFreeText): test "ping"
 * (the ping report of `count` echo requests), "trace" (the route report), "resolve" (one line per
 * address: "IPv4 " or "IPv6 " and the address) or "dns" (one line per configured DNS server; target
 * is ignored). timeout_ms bounds each request and the lookup. 0, also for a ping that lost requests
 * (its report says so); 87 for a missing argument or an unknown test; the resolver's code for a name
 * that cannot be resolved (1460 after the time-out); a failed trace's code. */
PB_API int32_t pbhNetDiag(const char* test, const char* target, uint32_t timeout_ms, uint32_t count, char** text,
                          char** failure) PB_NOEXCEPT;

/* Flags of pbhFixNetworkStack. */
#define PBH_NETFIX_RESET 0x1u /* also run the configured catalog reset command */
#define PBH_NETFIX_CHECK 0x2u /* change nothing and run nothing: report what would be done */

/* Repairs the sockets provider catalogs as basFixNetworkStack does, or with PBH_NETFIX_CHECK only
 * works out what it would change. *text receives one line per change (or "Nothing to repair in the
 * catalogs.") and the reset command's line, also when the result is not 0. Returns what
 * basFixNetworkStack returns; 87 for a null text or unknown flags. */
PB_API int32_t pbhFixNetworkStack(uint32_t flags, char** text, char** failure) PB_NOEXCEPT;
/* The HTTP check of the network diagnostics: one request to url (http or https) with method (NULL:
 * "GET"), header_count lines "Name: value" and body (NULL: none), trusting the authorities of ca_file
 * (NULL: the system's). *text holds the outcome, one item a line: "curl result: N", "HTTP status: N",
 * "SHA-1: <hex digest of the body>", then each "Issuer:" line of the server's certificates. 0 when
 * the check ran (whatever its outcome); 87 for a missing argument, a bad header line or method. */
typedef struct pbh_diag_http_options {
  const char* method;
  const char* const* headers;
  uint32_t header_count;
  const char* body;
  const char* ca_file;
  uint32_t timeout_ms; /* when not 0, bounds the whole check */
} pbh_diag_http_options;
PB_API int32_t pbhNetDiagHttp(const char* url, const pbh_diag_http_options* options, char** text,
                              char** failure) PB_NOEXCEPT;

/* The packet-responder test of the network diagnostics for configuration config_id of context
 * (NULL: "network-diagnostics"), with the configuration service at https://host:port/v1/context
 * (host NULL or port 0: the built-in service) trusting the authorities of ca_file (NULL: the
 * system's). Returns the test's result (0 passed, 1223, 1460, 13, 1236, 1168, a socket or resolver
 * code) and its message in *text (empty when it passed); 87 for a missing argument. */
typedef struct pbh_diag_responder_options {
  const char* host;
  uint16_t port;
  const char* context;
  const char* ca_file;
  uint32_t timeout_ms; /* when not 0, bounds the configuration download and every wait for a responder */
} pbh_diag_responder_options;
PB_API int32_t pbhNetDiagResponder(const char* config_id, const pbh_diag_responder_options* options, char** text,
                                   char** failure) PB_NOEXCEPT;

/* The crash guard, for trying it by hand. pbhCrashNow writes through a null pointer (after logging
 * "User-initiated crash commencing") and does not return. pbhCrashLater starts a thread that does
 * the same after delay_ms; 0, 87 for a negative delay, else the code of starting the thread. */
PB_API void pbhCrashNow(void) PB_NOEXCEPT;
PB_API int32_t pbhCrashLater(int32_t delay_ms) PB_NOEXCEPT;

#endif
