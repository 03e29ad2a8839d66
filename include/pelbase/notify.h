/* Notifications between processes, the bounded thread stop and the event log entry point.
 *
 * A process registers callbacks for system-wide events named by a text or by a pair of numbers; one
 * watcher thread per process waits on all of them, and when an event is pulsed every registration of
 * that name (compared without regard to case) or pair runs, in one batch, on a short-lived callback
 * thread of its own. Any process of the same machine root, of any local user, sends with notEvent or
 * notEventId. A pulse reaches every process that was registered when it was sent, also when its
 * watcher was busy at that moment (rebuilding its wait set or handing out an earlier batch).
 *
 * Event names are compared without regard to the case of ASCII letters. A process holds at most 63
 * registrations at a time. All functions may be called from any thread, callbacks included. */
#ifndef PELBASE_NOTIFY_H
#define PELBASE_NOTIFY_H

#include "pelbase/pelbase_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A callback: runs on a callback thread, never on the caller's thread and never under a lock of the
 * library, so it may register and remove registrations itself. A C++ exception that leaves it is
 * logged and skips the callbacks after it in the same batch. */
typedef void (*pb_notify_callback)(void* context);

/* A registration; its address is the handle. */
typedef struct pb_notify_registration pb_notify_registration;

/* A thread of the library (the notification watcher is one). */
typedef struct pb_thread pb_thread;

/* Codes of this family besides the system ones. */
#define PB_NOT_NOT_REGISTERED 42000       /* notRemEvent: the handle is not registered */
#define PB_LOG_EVENT_SUPPRESSED 42016     /* basLogEvent2: the event type is not written */
#define PB_NOT_TOO_MANY_REGISTRATIONS 4   /* notAddEvent*: the process holds 63 registrations */

/* Starts the watcher thread on the first call; later calls only count. 0 or the system error; a
 * failed call does not count. Each successful notInit is matched by one notFree. A notInit after the
 * last notFree starts a new watcher. */
PB_API int32_t notInit(void) PB_NOEXCEPT;

/* Releases one notInit. The last one stops the watcher (waiting up to the "ThreadTerminationTimeout"
 * setting, see basStopThread) and removes every registration. Every call then waits up to one second
 * for callback threads that still run. 0, or the last non-zero code met while stopping. */
PB_API int32_t notFree(void) PB_NOEXCEPT;

/* Registers callback(context) for the event "Global\<name>" (the whole name at most 259 characters).
 * The event is created when no process holds it. Returns the handle, or null with the thread's last
 * error (notGetLastError) set: 87 for a null or empty name or a null callback, 206 for a name too
 * long, 4 when the process holds 63 registrations already, 8 when out of memory, or the system error.
 * Call notInit first: callbacks run only while the watcher runs. */
PB_API pb_notify_registration* notAddEvent(const char16_t* name, pb_notify_callback callback,
                                           void* context) PB_NOEXCEPT;

/* The same for the event of a pair of numbers; first must not be 0 (87). */
PB_API pb_notify_registration* notAddEventId(uint32_t first, uint32_t second, pb_notify_callback callback,
                                             void* context) PB_NOEXCEPT;

/* Removes a registration: 0, or 42000 when the handle is not registered (it is not touched then). Its
 * callback may still run once if its batch was already handed out. */
PB_API int32_t notRemEvent(pb_notify_registration* registration) PB_NOEXCEPT;

/* The code that the last failed notAddEvent or notAddEventId of the calling thread left. */
PB_API uint32_t notGetLastError(void) PB_NOEXCEPT;

/* Pulses "Global\<name>": every registered process runs its callbacks. Senders take turns through a
 * system-wide sender lock and pause 16 ms after a pulse, so that pulses of different senders stay
 * apart. Needs no notInit. The reserved arguments are ignored. 0; 2 when no process has the event
 * (nothing waits then); 87, 206 as notAddEvent; or the system error. */
PB_API int32_t notEvent(const char16_t* name, uint32_t reserved1, uint32_t reserved2, void* reserved3) PB_NOEXCEPT;

/* The same for the event of a pair of numbers. */
PB_API int32_t notEventId(uint32_t first, uint32_t second, uint32_t reserved1, void* reserved2) PB_NOEXCEPT;

/* Waits for a thread of the library to end, for the "ThreadTerminationTimeout" milliseconds of
 * avcfg://settings/Common (60000 when unset), and returns its exit code; the handle is released in
 * every case. A thread that does not end in time is asked to stop and let go (Linux cannot end one
 * thread of a process safely): the result is then 1460. 6 for a null handle. */
PB_API uint32_t basStopThread(pb_thread* thread, void* reserved) PB_NOEXCEPT;

/* Formats a message template and writes it to the suite's log (category "base", severity 0).
 * The template follows the system message rules: %1 is first, %2 is second (null counts as empty),
 * "%1!s!" forms are accepted, %% is "%", %n a line break, %. ".", "%!" "!", "% " a space, %t a tab and
 * %0 ends the text. The result holds at most 2047 characters. Event type 7 (debug) is written only
 * when the setting avcfg://settings/Common/DebugLogging is true; every other type always.
 * 0; 42016 when the type is suppressed; 87 for a null template, a reference to an insert other than
 * %1 and %2, or a bad form; 122 when the text is longer than 2047 characters. Nothing is written on
 * failure. */
PB_API int32_t basLogEvent2(const char16_t* message, const char16_t* first, const char16_t* second, uint32_t reserved1,
                            uint32_t reserved2, uint32_t event_type) PB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
