/* qmoEngLdr: the scan-engine loader of the suite on Linux.
 *
 * Two kinds of handle:
 *   - a loader handle (avldrCreateHandle ... avldrCloseModule) into which modules are loaded: 32 the
 *     archive facility, 33 boot-time scan scheduling (BtsSchedule);
 *   - an engine handle (avldrOpenEngine ... avldrCloseEngine) through which the facts of the installed
 *     engine are read: the definitions version and the pulse counters;
 * and the work contexts of the archive facility (avworkInitialize ... avworkClose), opened on a loader
 * handle with module 32.
 * Both are opaque. A handle that is not live (never made, or already closed) is refused with 6; one
 * handle must not be closed while another thread still uses it. Results are 0 or a Windows-style code.
 *
 * The engine's state file is "<data folder>/engine/engine.ini" (data folder of qmoCmnBS), an INI text:
 *   [Engine]
 *   DefinitionsVersion=<number>
 *   [Pulses]
 *   ScanPulses=<n>  UpdatePulses=<n>  FileHits=<n>  MailHits=<n>  WebHits=<n>  OtherHits=<n>
 * Section and key names compare without regard to case, white space around names and values is
 * ignored, lines starting with ";" or "#" are comments, the first usable occurrence of a key counts. A value
 * counts only when it is a plain decimal number (digits only) within 32 bits; anything else is ignored
 * as if the key were absent. Lines of any length are accepted (overlong ones are skipped). The file
 * is read afresh on every query, so an update of the engine is seen at once.
 */
#ifndef QMO_ENGLDR_H
#define QMO_ENGLDR_H

#include <stdbool.h>
#include <stdint.h>
#include <uchar.h>

#if defined(__GNUC__)
#define QMO_ENGLDR_API __attribute__((visibility("default")))
#else
#define QMO_ENGLDR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Module numbers of avldrLoadModule. */
#define AVLDR_MODULE_ARCHIVES 32u
#define AVLDR_MODULE_SCHEDULING 33u

/* Operations of BtsSchedule. */
#define BTS_OPERATION_SCHEDULE 0u
#define BTS_OPERATION_UNSCHEDULE 1u
#define BTS_OPERATION_QUERY 2u

/* Largest parameter block that BtsSchedule stores (bytes). */
#define BTS_MAX_PARAMETERS_SIZE (1024u * 1024u)

/* Makes a loader handle with no module loaded. Returns 0 and the handle; 87 when handle is null; 8
 * when out of memory (*handle is then null). */
QMO_ENGLDR_API int32_t avldrCreateHandle(void** handle);

/* Loads a module into the handle: 32 or 33. Loading a module twice is harmless. Returns 0; 2 for any
 * other module number; 6 for a handle that is not live. */
QMO_ENGLDR_API int32_t avldrLoadModule(void* handle, uint32_t module);

/* Releases the handle and every module loaded into it; the handle is invalid afterwards. Returns 0;
 * 6 for a handle that is not live. */
QMO_ENGLDR_API int32_t avldrCloseModule(void* handle);

/* Boot-time scan scheduling. The schedule lives in the config store under
 * HKEY_LOCAL_MACHINE\<product key>\BootScan: REG_BINARY "Parameters" (the caller's opaque block, which
 * may be empty) and REG_DWORD "Scheduled" = 1, both written or removed in one transaction.
 *   0 schedule    stores params (params_size bytes; replaces an earlier schedule); returns 0.
 *   1 unschedule  removes the BootScan key with both values; returns 0, also when nothing was
 *                 scheduled.
 *   2 query       returns 0 when a boot-time scan is scheduled and 2 when none is, so that a caller
 *                 that only looks at the result reads it correctly; *scheduled gets 1 or 0.
 * For operations 0 and 1 scheduled may be null; when given it receives the state after the call (1 or
 * 0). It is required for operation 2. Returns 6 for a handle that is not live, 21 when module 33 is not
 * loaded into it, 87 for an unknown operation, a null scheduled with operation 2, null params with a
 * non-zero size, or params_size above BTS_MAX_PARAMETERS_SIZE; the config store's code when it fails
 * (1015 damaged, 170 busy). On any failure the stored schedule is unchanged. */
QMO_ENGLDR_API int32_t BtsSchedule(void* handle, uint32_t operation, const void* params, uint32_t params_size,
                                   uint32_t* scheduled);

/* Opens an engine handle for the installation: initialises qmoCmnBS (cmnbInit, released by
 * avldrCloseEngine) and takes the state file's path from its data folder at this moment. Returns 0
 * and the handle; 87 when engine is null; cmnbInit's code when that fails (*engine is then null). */
QMO_ENGLDR_API int32_t avldrOpenEngine(void** engine);

/* Releases an engine handle. Returns 0; 6 for a handle that is not live. */
QMO_ENGLDR_API int32_t avldrCloseEngine(void* engine);

/* The virus-definitions version from [Engine] DefinitionsVersion. Sets *definitions_version (0 when
 * unknown) and returns 0 when the state file was read, even if it holds no usable version; 2 when
 * the file does not exist; the read error otherwise (version 0). 6 for an engine handle that is not
 * live, 87 when definitions_version is null. */
QMO_ENGLDR_API int32_t avldrGetEngineInformation(void* engine, uint32_t* definitions_version);

/* The pulse counters of the engine, from section [Pulses]. Counters that are absent or unusable are
 * 0. The submission record "two values" are scan_pulses and update_pulses; the "four counters" are
 * file_hits, mail_hits, web_hits and other_hits. */
typedef struct avscanPulsesInfo {
  uint32_t scan_pulses;   /* ScanPulses */
  uint32_t update_pulses; /* UpdatePulses */
  uint32_t file_hits;     /* FileHits */
  uint32_t mail_hits;     /* MailHits */
  uint32_t web_hits;      /* WebHits */
  uint32_t other_hits;    /* OtherHits */
} avscanPulsesInfo;

/* Fills *info (all zero on any failure). Results as avldrGetEngineInformation; 87 when info is null. */
QMO_ENGLDR_API int32_t avscanGetPulsesInfo(void* engine, avscanPulsesInfo* info);

/* The archive facility (module 32). A work context is opened on a loader handle into which module 32
 * is loaded, and closed before the handle is. Archives of kind 2 are ZIP files (entries stored or
 * deflated, names relative with "/" between folders).
 *
 * Texts are UTF-16 paths. A relative path is one or more names joined by "/" or "\" (both are read as
 * the folder separator), none of them empty, "." or ".."; it never leaves its base folder. */
#define AVWORK_MODE_ARCHIVES 4u
#define AVWORK_FLAGS_ARCHIVES 0x20000u
#define AVFILES_ARCHIVE_ZIP 2u

/* Opens a work context. Returns 0 and *work; 6 for a handle that is not live; 21 when module 32 is
 * not loaded into it; 87 when work is null or mode is not 4 (flags are the caller's and kept). */
QMO_ENGLDR_API int32_t avworkInitialize(void* handle, uint32_t mode, uint32_t flags, void** work);

/* Closes a work context. Returns 0; 6 for one that is not live. */
QMO_ENGLDR_API int32_t avworkClose(void* work);

/* True when path names an existing regular file (false for a null or dead work context). */
QMO_ENGLDR_API bool avfilesFileExistsS(void* work, const char16_t* path);

/* Packs files into a new archive. relative_paths holds relative paths one after another, each ended
 * by a zero, the list ended by a further zero; each names a file below base_folder and becomes the
 * entry of that name (with "/"). The archive is written under a temporary name in its folder and
 * takes its name only when complete, replacing a file of that name; on failure nothing is left.
 * Returns 0; 6 for a dead work context; 87 for a null argument, a kind other than 2, a path that is
 * not relative as above, or a file listed twice; 2 when a listed file is missing; 223 when a file or
 * the archive would exceed 4 GiB - 1 byte; else the system error. */
QMO_ENGLDR_API int32_t avfilesPackArchiveS(void* work, uint32_t kind, const char16_t* archive,
                                           const char16_t* base_folder, const char16_t* relative_paths);

/* Restores every file of the archive below target_folder (which must exist), making the folders its
 * entry names need and replacing files of the same names. All or nothing: the entries are written
 * into a private staging folder inside target_folder as they are inflated (memory does not grow with
 * the content) and move to their places only when the whole archive has been read and checked; on
 * any failure the target keeps what it held. An entry whose name is not a relative path as above or
 * more than 64 levels deep, a damaged or unsupported archive, a checksum that does not match, or
 * content larger than 1 GiB in all gives 1392. Returns 0; 6 for a dead work context; 87 for a null
 * argument; 2 when the archive is missing; 3 when the target folder is missing; 5 when an entry's
 * place is a folder; else the system error. */
QMO_ENGLDR_API int32_t avfilesUnpackArchiveS(void* work, const char16_t* archive, const char16_t* target_folder);

/* As avfilesUnpackArchiveS, with content larger than max_bytes in all (at most 1 GiB) refused
 * (1392). With only_paths (relative paths as for packing, each ended by a zero, the list by a further
 * zero), just the entries of those names are written (compared without regard to ASCII case); the
 * others are checked all the same but left out. Null: every entry. */
QMO_ENGLDR_API int32_t avfilesUnpackArchiveLimitS(void* work, const char16_t* archive, const char16_t* target_folder,
                                                  uint64_t max_bytes, const char16_t* only_paths);

#ifdef __cplusplus
}
#endif

#endif /* QMO_ENGLDR_H */
