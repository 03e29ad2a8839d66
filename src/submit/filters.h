// Submission filters: which share of installations takes part in a kind of submission.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qmo::submit {

// The filter value of a kind from the server configuration (avdef://config/Common/<key>), or its
// default when the setting is absent or unreadable. 0 never, 1 always, N one installation in N.
uint32_t filter_value(uint32_t kind);

// The first 32-bit field of a braced GUID text ("{12345678-...}"), or nullopt when the text is not one.
std::optional<uint32_t> parse_guid_first_field(std::u16string_view text);

// The installation number of a GUID text (at most 38 characters are used; braces are added): the
// first field with its 16-bit halves swapped; nullopt when the text is not a GUID. A GUID whose first
// field is 0 has the number 0.
std::optional<uint32_t> installation_number_from_guid(std::u16string_view guid);

// Whether the installation number is divisible by n (false for n == 0 and an unusable GUID; true for
// every other n when the number is 0). The number is computed once per process and cached; 0 marks
// "not yet computed", so a number of 0 is recomputed on every call.
bool in_fraction(uint32_t n);

// Tests change the installation between cases.
void forget_installation_number_for_testing();

}  // namespace qmo::submit
