// The pieces of a submission that reach outside the container: filters, folders, facts of the
// installation, the event log and the spool sender's signal.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "pelbase/submit.h"

namespace qmo::submit {

int32_t submit_file(const PB_SUBMIT_REQUEST* request, const char16_t* type, uint32_t kind, uint32_t flags,
                    void* engine, uint32_t text_count, const PB_SUBMIT_PROPERTY* properties, const uint32_t* lengths,
                    uint32_t file_count);

// basShouldSubmit's answer.
bool should_submit(uint32_t kind);

// Creates the folder with its missing levels: 0 or the code.
uint32_t ensure_folder(const std::u16string& folder);
// Entries of the folder that are not folders themselves.
uint32_t count_spool_files(const std::u16string& folder);

struct facts {
  std::u16string install_guid;
  std::u16string hardware_id;
  std::u16string channel;  // the "VersionType" setting, at most 16 characters
  bool has_channel = false;  // the setting could be read (it may be empty)
};
facts installation_facts();

// The folders that decide the flags 0x1, 0x2 and 0x4.
struct folders {
  std::string system;         // "/usr"
  std::string program_files;  // <root>/opt
  std::string profile;        // the home folder
};
folders submit_folders();

// Event-log entries of a submission.
void log_event(std::u16string_view templ, std::u16string_view first, std::u16string_view second);
void log_failure(std::u16string_view recorded_name, uint32_t code);

// Wakes the spool sender (its shared event of the numbers 0x4000F and 1).
void signal_spool_sender();

}  // namespace qmo::submit
