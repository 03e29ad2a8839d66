// Process-wide slots: one address per name, published once and found by every module of the process.
//
// Modules that carry their own static copy of some code (and so their own statics) still need to
// agree on a single object per process. Windows offers atomic process-wide names for that (a window
// class whose procedure field holds the address). Here a slot is one read-only page mapped at a
// fixed address derived from the name:
//
//   - The page is filled first (magic, layout version, name, address, check value) in an anonymous
//     memory file and then mapped with MAP_FIXED_NOREPLACE. The mapping appears whole or not at all,
//     so creating it is the atomic "publish once": whoever maps it first owns the slot, and nobody
//     ever sees a half-written slot or has to wait for the owner to finish.
//   - Something unrelated may already live at the derived address, so each name has a short list of
//     candidate addresses (in the upper half of a 47-bit address space, then below 2^39 for smaller
//     address spaces). Foreign pages are read through process_vm_readv on our own process, so an
//     unmapped, PROT_NONE or unrelated page is recognised as "not a slot" without a fault.
//   - A publish first looks for an existing slot at every candidate, then maps at the first free one.
//     Only when a foreign mapping at an earlier candidate disappears exactly while two modules publish
//     at once could two slots of one name exist; both stay valid, the process just has two of them.
//
// A slot is never unmapped and its address never changes. A forked child inherits the slot (and the
// memory it points to, copied with the rest of the process); exec drops it. Slots are private to a
// process: nothing here is shared between processes.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace qmo::sys {

// Names are at most this many bytes.
inline constexpr std::size_t kProcessSlotMaxName = 255;

// The address published in the slot `name`, or nullptr when no slot of that name exists yet. Never
// blocks and never faults. Thread-safe.
[[nodiscard]] void* process_slot_find(std::string_view name) noexcept;

// Publishes `address` (not null) in the slot `name` unless the slot already exists, and returns the
// address the slot holds afterwards: `address` when this call created the slot, else the one
// published before. Whatever `address` points to must be complete before the call: the publication
// orders it for every thread that later finds the slot.
// Throws std::invalid_argument for an empty or too long name or a null address, and std::system_error
// when no candidate address can take the slot (every one is taken by something else) or the page
// cannot be prepared (for example the process is out of file descriptors).
[[nodiscard]] void* process_slot_publish(std::string_view name, void* address);

namespace detail {
// The candidate addresses of a name, in the order every module tries them. For tests.
inline constexpr std::size_t kProcessSlotCandidates = 8;
[[nodiscard]] std::array<std::uintptr_t, kProcessSlotCandidates> process_slot_candidates(std::string_view name) noexcept;
}  // namespace detail

}  // namespace qmo::sys
