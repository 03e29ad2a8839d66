// System-wide events and mutexes: objects that every process of the machine root finds by name.
//
// An object is a small file in /dev/shm whose name is made from a hash of the canonical machine root
// and a hash of the object's kind and name, so that two machine roots never meet. The file carries the
// full name, and an object whose stored name differs from the one asked for (a hash collision) is
// refused with 6. Objects are mode 0666 unless the creator asks for another mode, so any local user may
// signal them.
//
// Names are compared without regard to the case of ASCII letters ("Global\Foo" and "global\foo" are
// one object); other characters are compared exactly. Events and mutexes live in separate namespaces.
//
// Lifetime, as on Windows: an object exists while some process holds it open. Every open handle holds
// a shared lock on the file; whoever finds the file without holders (all of them ended, crashed ones
// included) removes it and, when creating, makes a fresh one. So open_shared_event reports 2 for a name
// that nobody holds any more.
//
// Events are manual-reset. The state is one futex word: bit 0 is "signalled", the bits above count
// every set and pulse (the generation). A waiter passes the word it saw last; it is released when the
// event is signalled or when the word moved on, so a pulse that happened between two waits is noticed
// by comparing generations. pulse_event releases every current waiter and leaves the event not
// signalled. Waits on up to 64 objects at once use futex_waitv.
//
// Mutexes are robust, recursive, process-shared mutexes: a mutex whose owner died is handed to the
// next waiter with "abandoned" reported, never held forever.
//
// Every function may be called from any thread. A handle must not be closed while another thread of
// the process still uses it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::sys {

// An open event or mutex. Owned by whoever opened it; release with close_shared.
struct shared_object;

inline constexpr uint32_t kPublicObjectMode = 0666;
inline constexpr size_t kMaxWaitObjects = 64;
inline constexpr int64_t kInfinite = -1;

// The name under which the two-number objects of the common library live ("#id:<first>:<second>").
[[nodiscard]] std::string pair_object_name(uint32_t first, uint32_t second);

// Creates the event (manual reset, not signalled) or opens it when it exists. mode applies only when
// the object is created. *existed (optional) tells which. 0, 87 for an empty name, 6 when the name is
// taken by another object, or the system error.
[[nodiscard]] uint32_t create_shared_event(std::string_view name, uint32_t mode, shared_object** out,
                                           bool* existed = nullptr);
// Opens an existing event: 2 when no process holds it.
[[nodiscard]] uint32_t open_shared_event(std::string_view name, shared_object** out);
// An unnamed event seen only by this process (and its forked children).
[[nodiscard]] uint32_t create_local_event(shared_object** out);

// Creates the mutex (not owned) or opens it.
[[nodiscard]] uint32_t create_shared_mutex(std::string_view name, uint32_t mode, shared_object** out,
                                           bool* existed = nullptr);

// Pulses the event of that name when some process holds it: 0, 2 when nobody does, or as
// open_shared_event. For senders that pulse the same events again and again: the mapping is kept for
// the next pulse of the name (a few names per process), without holding the object open, so the event
// still goes when its last holder closes it and a later pulse then reports 2.
[[nodiscard]] uint32_t pulse_shared_event(std::string_view name);

// Closes a handle (null is ignored). A mutex still owned by this thread is released first.
void close_shared(shared_object* object) noexcept;

// Event operations: 0, or 6 when the handle is not an event.
uint32_t set_event(shared_object* event) noexcept;
uint32_t reset_event(shared_object* event) noexcept;
// Releases every current waiter and leaves the event not signalled.
uint32_t pulse_event(shared_object* event) noexcept;
// The event's futex word now (generation and signalled bit), to pass to wait_any as "seen".
[[nodiscard]] uint32_t event_word(const shared_object* event) noexcept;
// Clears the signalled bit and returns the word after it (the new "seen" value).
uint32_t reset_event_word(shared_object* event) noexcept;

// Waits until one of count events (at most kMaxWaitObjects) is signalled or its word differs from
// seen[i]; *index receives the lowest such index. seen may be null: the words at entry are taken.
// timeout_ms kInfinite waits without limit. 0, 1460 on time-out, 87 for bad arguments, 6 when an
// object is not an event, or the system error.
[[nodiscard]] uint32_t wait_any(shared_object* const* events, const uint32_t* seen, size_t count,
                                int64_t timeout_ms, size_t* index) noexcept;

// Acquires the mutex (recursively when this thread owns it). 0 acquired, 1460 on time-out; *abandoned
// (optional) is set when the previous owner ended without releasing it.
[[nodiscard]] uint32_t lock_mutex(shared_object* mutex, int64_t timeout_ms, bool* abandoned = nullptr) noexcept;
// 0, or 288 when this thread does not own it.
uint32_t unlock_mutex(shared_object* mutex) noexcept;

// The file that holds the named object of the current machine root (for diagnostics and tests).
[[nodiscard]] std::string shared_object_path(bool mutex, std::string_view name);

// Removes every shared object file of the current machine root, held or not (holders keep their
// mappings). For sandboxes that are thrown away.
void remove_machine_root_objects() noexcept;

}  // namespace qmo::sys
