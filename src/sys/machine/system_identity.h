// Which machine and which operating system this is: the machine id and the os-release text.
//
// Both are read from files that a machine root may hold its own copy of (a sandbox has its own
// identity), with the system's files as the fallback. What a file gave is kept for the life of the
// process, so a machine root's copy is read once per root and the system's once; a file that gave
// nothing is looked at again at the next call, so a copy written later is seen. Safe to call from any
// thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace qmo::sys {

// The first line, without the blanks around it (sys/text/trim.h kLineBlanks), of the first regular
// file of <machine root>/etc/machine-id, /etc/machine-id, /var/lib/dbus/machine-id whose first line
// is not blank; at most 4096 bytes of each file are read. nullopt when there is none.
[[nodiscard]] std::optional<std::string> machine_id();

// The text of the first regular file of <machine root>/etc/os-release, /etc/os-release,
// /usr/lib/os-release, at most 64 KiB of it (a longer file is cut there). 0 and the text, or the code
// of opening the last candidate (2 when it is missing).
[[nodiscard]] uint32_t os_release(std::string& content);

}  // namespace qmo::sys
