// Sending a notification: one pulse of a named or numbered event, serialised between the senders of
// the machine root.
#pragma once
#include <cstdint>

namespace qmo::notify {

// Pulses the event "Global\<name>" (named) or the event of the number pair, under the sender lock,
// then pauses (16 ms unless the benchmarks changed it) so that the receivers' watchers can wait
// again before the next pulse. 0, or 87 for a bad name or a first number of 0, 206 for a name too
// long, or the code of the pulse.
[[nodiscard]] uint32_t send(bool named, const char16_t* name, uint32_t first, uint32_t second);

}  // namespace qmo::notify
