// Logging of the network diagnostics, under the category "net_diag".
#pragma once

namespace qmo::net_diag::detail {

// printf-style; dropped when no logger is installed. Texts are cut at 1023 bytes.
__attribute__((format(printf, 2, 3))) void logf(int severity, const char* format, ...);

}  // namespace qmo::net_diag::detail
