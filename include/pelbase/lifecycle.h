/* Initialisation and teardown of the library.
 *
 * A process initialises the library once with basInitLibraryExt (or basInitLibrary) before using
 * anything else and releases it with basFreeLibraryExt (or basFreeLibrary). Calls nest: only the
 * first initialisation does the work and only the matching last release undoes it. Both are safe to
 * call from any thread; they are serialised by one lock. */
#ifndef PELBASE_LIFECYCLE_H
#define PELBASE_LIFECYCLE_H

#include "pelbase/pelbase_types.h"

/* Flags of basInitLibraryExt. Bits not listed are passed on to the language loader. */
#define PB_INIT_ROOT_LIBRARY_FLAG_1 0x1u  /* 1 or 4: the root library is initialised with true */
#define PB_INIT_NO_CRASH_HANDLER 0x2u     /* do not install the crash handler */
#define PB_INIT_ROOT_LIBRARY_FLAG_4 0x4u
#define PB_INIT_NO_COMPUTER_NAME 0x8u     /* do not read the computer name */
#define PB_INIT_KEEP_RPC_FILTER 0x200u    /* has no effect on Linux */

/* 0 on success. Otherwise the failure's code: the root library's code, -1 when the program or data
 * folder is missing, the language loader's code, the system error of reading the computer name, or
 * 31 for an unexpected failure. A failed first initialisation leaves the library uninitialised. */
PB_API int32_t basInitLibraryExt(uint32_t flags) PB_NOEXCEPT;
/* basInitLibraryExt(0) when install_crash_handler is true, basInitLibraryExt(2) otherwise. */
PB_API int32_t basInitLibrary(bool install_crash_handler) PB_NOEXCEPT;
/* 0, or the system error of releasing the language module. The argument is ignored. */
PB_API int32_t basFreeLibraryExt(void* reserved) PB_NOEXCEPT;
PB_API int32_t basFreeLibrary(void) PB_NOEXCEPT;

/* Runs every at-exit action of priority 100000 or more; sibling loaders call it before they unload
 * the library. */
PB_API void on_norve_dll_unload(void) PB_NOEXCEPT;

/* The computer name read at initialisation (empty when flag 8 was given). Owned by the library. */
PB_API const char16_t* basGetComputerName(void) PB_NOEXCEPT;

#ifdef __cplusplus
/* Kept so that old callers still link; both return at once and evaluate nothing. They are exported
 * under their C++ names. */
__attribute__((visibility("default"))) void basTrace(const char* format, ...) noexcept;
__attribute__((visibility("default"))) void basAssert(bool condition, const char* text, unsigned int number) noexcept;
#endif

#endif
