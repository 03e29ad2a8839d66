/* Dumps on demand from the crash guard.
 *
 * Dumps are ELF core files (readable with "gdb PROGRAM DUMP") in the dump folder given when the
 * crash guard was installed (library initialisation installs it with the suite's log folder).
 * Beside each dump written by the dumper program or the dumper service lies its readable report,
 * "<dump>.txt": the signal, the fault address, every thread's stack with functions, files and
 * lines, and the modules with their build IDs.
 *
 * Stack overflows. A crash is handled on an alternate signal stack, so that an overflowed stack
 * still leaves a dump. Threads the library starts have one; a thread the program starts itself
 * (pthread_create, std::thread) gets one at its first call of any function of this library after
 * initialisation. A thread that may overflow its stack before it ever calls the library should
 * either call one (basControlWatcher(false, 0) does nothing else) or give itself an alternate
 * signal stack (sigaltstack, 64 KiB or more); without one, an overflow on that thread ends the
 * process without a dump. */
#ifndef PELBASE_CRASH_H
#define PELBASE_CRASH_H

#include "pelbase/pelbase_types.h"

/* Writes a dump of this process without stopping it, through the dumper program vuDivo.
 * exception_information: the crash context to show (as captured by the crash guard's signal
 * handler), or NULL for the caller's own registers. full_dump: every readable mapping instead of
 * the stacks and what they point to. 0 on success; 2 the crash guard is not installed; 4 no dumper
 * program is known; 7 it could not be started; 8 another dump is in progress or the program's dump
 * rate limit is reached; any other value is the dumper program's exit code. */
PB_API int32_t basGenerateExceptionReport(const void* exception_information, bool full_dump) PB_NOEXCEPT;

/* Adds a thread to the threads the process watcher checks for progress (watch true), or removes it
 * (watch false). thread_id: the kernel's thread id (gettid), 0 for the calling thread. The watcher
 * runs when library initialisation installed the crash guard; a watched thread that uses no
 * processor time for four checks in a row (two minutes at least), while the machine has idle time
 * and its disk is not saturated, is reported once, with a dump of the whole process in the dump
 * folder (file name ending in "x-kernel-manual.dmp", one per folder). 0 on success. */
PB_API int32_t basControlWatcher(bool watch, uint32_t thread_id) PB_NOEXCEPT;

#endif
