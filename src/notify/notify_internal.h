// Inside the notification subsystem: shared by its exports, the command line and the benchmarks.
#pragma once
#include <cstdint>

namespace qmo::notify::detail {

// The pause after a successful pulse, 16 ms. Only the benchmarks change it, to measure the pulse
// itself; it is not part of the exported interface.
void set_send_pause_ms(uint32_t milliseconds) noexcept;
[[nodiscard]] uint32_t send_pause_ms() noexcept;

// The "ThreadTerminationTimeout" setting in milliseconds (60000 when unset or unreadable).
[[nodiscard]] int64_t thread_termination_timeout_ms() noexcept;
// For tests: a time-out that replaces the setting while not negative (-1 restores the setting).
void set_termination_timeout_override_ms(int64_t milliseconds) noexcept;

// Number of registrations this process holds now.
[[nodiscard]] int registration_count() noexcept;

}  // namespace qmo::notify::detail
