/* System and process utilities: running a program, user and computer names, folders, clean-up of
 * temporary files, memory figures, boot-time scan scheduling, permissions, installed components,
 * network scan areas and the secure desktop.
 *
 * Paths use "/" between folders. Every function may be called from any thread unless it says
 * otherwise. */
#ifndef PELBASE_SYSTEM_H
#define PELBASE_SYSTEM_H

#include "pelbase/pelbase_types.h"

/* Runs a command line; with wait, returns when the program has ended (its exit code is not
 * reported). A line that starts with a double quote is used as it is; otherwise the text up to a
 * ".exe" or ".scr" extension (any case) followed by a blank, a tab or the end is quoted. The line
 * then splits into the program and its arguments by the Windows rules (backslashes escape double
 * quotes, double quotes group blanks). A line with neither a leading quote nor such an extension is
 * the program's whole path when it contains "/" and names an existing file; else its first word
 * (quoted or not) names the program and the rest gives the arguments. A program name without "/"
 * is looked up in PATH. The program runs in a process group of its own and inherits no descriptors
 * but the standard three.
 * 0 once started; 87 for a null line or one longer than 257 characters; 2 program not found, 3 its
 * folder not found, 5 not executable, 193 not a program this system runs. */
PB_API int32_t basExecuteAndWait(const char16_t* command_line, bool wait) PB_NOEXCEPT;

/* The folder for files moved aside: "MovedFolder" under the product's key of the local machine,
 * else <data folder>/moved. A new text to release with basFreeMoveFolder; null with errno ENOMEM
 * when out of memory. */
PB_API char16_t* basGetMoveFolder(void) PB_NOEXCEPT;
PB_API void basFreeMoveFolder(char16_t* folder) PB_NOEXCEPT;

/* Removes the unpacker's leftovers ("unp" followed by digits, optionally ".tmp") from the temporary
 * folder when their modification and change times are both older than the given number of hours.
 * Folders are removed with their contents when remove_folders_recursively, else only when empty.
 * 1 when everything matching was removed, 0xFFFFFFFF when a removal failed, 0 when the temporary
 * folder is unknown. */
PB_API uint32_t basEmptyNorveTempFolder(uint32_t age_hours, bool remove_folders_recursively) PB_NOEXCEPT;

/* The account name the process runs as (at most 49 characters), and its domain: the host's domain,
 * or the computer name when the host has none; empty for the built-in service accounts (root, the
 * system accounts up to SYS_UID_MAX and "nobody"). Texts owned by the library, filled on first use. */
PB_API const char16_t* basGetNetUser(void) PB_NOEXCEPT;
PB_API const char16_t* basGetNetDomain(void) PB_NOEXCEPT;

/* Makes sure a folder exists: the path itself when path_is_folder, else the folder part before the
 * last "/" (a path without "/" needs nothing). Missing folders are created level by level.
 * 0 when the folder exists or was created, 87 for a null path, 8 when out of memory, else the code
 * of the first creation that failed (183 a file stands where a folder should be, 5 no permission).
 * Levels created before a failure stay. */
PB_API int32_t basValidatePath(const char16_t* path, bool path_is_folder) PB_NOEXCEPT;

/* The available physical memory in bytes; stores the total physical memory and the size of the
 * user-mode address range when the pointers are given. 0 when the figures cannot be read. */
PB_API uint64_t basGetPhysMemoryStatus(uint64_t* total_physical, uint64_t* user_address_range) PB_NOEXCEPT;

/* The browser engine version stored as "svcVersion", "svcUpdateVersion" or "Version" (the first
 * present, at most 15 characters) under HKEY_LOCAL_MACHINE\Software\Microsoft\Internet Explorer of
 * the config store, in its 64-bit or 32-bit view. 0; 13 when the value is not a text of three numbers
 * "a.b.c"; 87 for a null out pointer; else the store's code of the last read (2 when none is stored,
 * which is the usual case on Linux). */
PB_API int32_t basGetIeVersion(uint32_t* major, uint32_t* minor, uint32_t* build, bool view_64bit) PB_NOEXCEPT;

/* The parameters of a boot-time scan are the engine's; the block starts with its own size in bytes
 * (this field included), the rest is opaque to this library. */
typedef struct PB_BTS_PARAMETERS {
  uint32_t size;
} PB_BTS_PARAMETERS;

/* Scheduling through the engine loader. The engine's status (0 success); 8 when no engine handle
 * could be made; the loader's code when the scheduling module cannot be loaded. basScheduleBts
 * takes null for an empty block; a block whose size is below 4 gives 87. */
PB_API int32_t basScheduleBts(const PB_BTS_PARAMETERS* parameters) PB_NOEXCEPT;
PB_API int32_t basUnscheduleBts(void) PB_NOEXCEPT;
/* True when a boot-time scan is scheduled; false also when the engine cannot be asked. */
PB_API bool basIsScheduledBts(void) PB_NOEXCEPT;

/* Gives every local user ("other" of the POSIX access list) full access to a file or folder; a
 * folder also gets it in its default access list, so files created in it later carry it. Other
 * entries stay. 1 on success, 0 on any failure (missing path, not the caller's to change); on
 * failure nothing is changed. */
PB_API int32_t basEnableWriteAccessToEveryone(const char16_t* path) PB_NOEXCEPT;

/* Replaces the file's whole access list with one that grants the Windows access mask to everyone
 * (owner and group included): read from GENERIC_READ, GENERIC_ALL, FILE_READ_DATA; write from
 * GENERIC_WRITE, GENERIC_ALL, FILE_WRITE_DATA, FILE_APPEND_DATA; execute from GENERIC_EXECUTE,
 * GENERIC_ALL, FILE_EXECUTE. A folder loses its default access list. True on success; on failure
 * nothing is changed. */
PB_API bool basSetFilePermission(const char16_t* path, uint32_t access_mask) PB_NOEXCEPT;

/* 1 when the product component is installed (installer state of the product), else 0. */
PB_API int32_t basIsComponentInstalled(const char16_t* component) PB_NOEXCEPT;

/* Flags of basExpandUserAreas. */
#define PB_AREAS_RELEASE 0x1u          /* free *result (from an earlier call) and set it to null */
#define PB_AREAS_NULL_WHEN_SAME 0x2u   /* leave *result null when no area changed */

/* Rewrites the scan areas of a list ("area" or "\"a\";\"b\"...") that lie on network file system
 * mounts (cifs, nfs, sshfs, ...) with the mount's source: "/mnt/share/x" on "//server/share" becomes
 * "//server/share/x". A mount with the option "x-pelbase.norewrite" is kept as it is. The new list
 * goes to *result (when result is not null), to be released with flag PB_AREAS_RELEASE.
 * 0; 8 when out of memory; 160 for a null list, or a null result with PB_AREAS_RELEASE. */
PB_API int32_t basExpandUserAreas(const char16_t* list, char16_t** result, uint32_t flags) PB_NOEXCEPT;

/* A function run by CallOnSecureDesktop. */
typedef uint32_t (*PB_SECURE_DESKTOP_FUNCTION)(uintptr_t value);

/* Runs the function on a worker thread, once at a time per process, and waits for it. Linux has no
 * separate secure desktop to switch to: without run_normally_on_failure the result is 120; with it
 * the function runs normally and its result is returned. 160 for a null function; 32 when another
 * call (or a nested one from inside the function) is running; the system's code when no thread can
 * be started and run_normally_on_failure is false. */
PB_API uint32_t CallOnSecureDesktop(PB_SECURE_DESKTOP_FUNCTION function, uintptr_t value,
                                    bool run_normally_on_failure) PB_NOEXCEPT;

#endif
