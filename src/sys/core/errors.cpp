/*
 * Turns errno values into the Windows-style codes of win_codes.h, looks up a fixed English text
 * for such a code, and forwards diagnostics to one process-wide sink. win_error_from_errno maps
 * known errnos through a switch; an unmapped one is reported once through emit_diagnostic and
 * becomes 1359. last_win_error applies that mapping to the current errno. win_error_message
 * binary-searches kTexts, so that table must stay sorted by code. The sink is an atomic function
 * pointer; until set_diagnostic_sink installs one, emit_diagnostic and emit_current_exception drop
 * their text.
 */
#include "sys/core/errors.h"

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>

#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {
// Atomic, so a sink installed on one thread is seen by the others without a lock. nullptr means
// diagnostics are dropped.
std::atomic<diagnostic_sink> g_sink{nullptr};

// The text points to a string literal with static storage, which lets win_error_message return it
// without copying.
struct code_text {
  uint32_t code;
  const char* text;
};

// Our own texts for the codes the library returns. Sorted by code.
constexpr code_text kTexts[] = {
    {0, "The operation completed successfully."},
    {2, "The file cannot be found."},
    {3, "The path cannot be found."},
    {4, "Too many files are open."},
    {5, "Access is denied."},
    {6, "The handle is not valid."},
    {8, "There is not enough memory to complete the operation."},
    {13, "The data is not valid."},
    {14, "There is not enough storage to complete the operation."},
    {17, "The file cannot be moved to another device."},
    {18, "There are no more files."},
    {19, "The medium is write-protected."},
    {21, "The device is not ready."},
    {31, "An unexpected failure occurred."},
    {32, "The file is in use by another process."},
    {33, "A part of the file is locked by another process."},
    {38, "The end of the file was reached."},
    {50, "The request is not supported."},
    {80, "The file already exists."},
    {87, "A parameter is not valid."},
    {109, "The pipe has been closed."},
    {111, "The name is too long for the buffer."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not available on this system."},
    {122, "The buffer is too small for the data."},
    {123, "The file name, folder name or volume label syntax is not valid."},
    {126, "The module cannot be found."},
    {127, "The procedure cannot be found."},
    {131, "The file pointer cannot be moved before the start of the file."},
    {145, "The folder is not empty."},
    {160, "One or more arguments are not valid."},
    {170, "The resource is busy."},
    {183, "The file or folder already exists."},
    {193, "The file is not a valid program."},
    {203, "An environment variable cannot be found."},
    {206, "The file name or path is too long."},
    {223, "The file is too large."},
    {234, "More data is available."},
    {259, "There are no more items."},
    {267, "The folder name is not valid."},
    {995, "The operation was aborted."},
    {1015, "The configuration database is damaged."},
    {1016, "An input or output operation of the configuration database failed."},
    {1018, "The configuration key was deleted."},
    {1113, "The text holds a character that has no Unicode form."},
    {1117, "An input or output device error occurred."},
    {1168, "The element cannot be found."},
    {1223, "The operation was cancelled."},
    {1225, "The remote computer refused the connection."},
    {1231, "The network cannot be reached."},
    {1232, "The host cannot be reached."},
    {1236, "The connection was aborted by the local system."},
    {1247, "The component is already initialised."},
    {1359, "An internal error occurred."},
    {1392, "The file or folder is damaged and cannot be read."},
    {1460, "The operation timed out."},
    {1627, "The function failed during execution."},
    {1629, "The data is of the wrong type."},
    {1812, "The file holds no resources."},
    {1813, "The resource type cannot be found in the file."},
    {1814, "The resource name cannot be found in the file."},
    {1921, "The name of the file cannot be resolved."},
};
}  // namespace

// Several errnos share one code: for example, ENOSPC and EDQUOT both give 112 (disk full), and
// EISDIR reads as access denied. errno 0 gives success.
uint32_t win_error_from_errno(int err) noexcept {
  switch (err) {
    case 0: return win::kSuccess;
    case ENOENT: case ENXIO: return win::kFileNotFound;
    case ENOTDIR: return win::kPathNotFound;
    case EMFILE: case ENFILE: return win::kTooManyOpenFiles;
    case EACCES: case EPERM: case EISDIR: return win::kAccessDenied;
    case EBADF: return win::kInvalidHandle;
    case ENOMEM: return win::kNotEnoughMemory;
    case EXDEV: return win::kNotSameDevice;
    case EROFS: return win::kWriteProtect;
    case ENODEV: case ENOMEDIUM: return win::kNotReady;
    case ETXTBSY: return win::kSharingViolation;
    case EWOULDBLOCK: return win::kLockViolation;
    case ENOSYS: case EOPNOTSUPP: return win::kNotSupported;
    case EEXIST: return win::kAlreadyExists;
    case EINVAL: case EFAULT: return win::kInvalidParameter;
    case EPIPE: return win::kBrokenPipe;
    case ENOSPC: case EDQUOT: return win::kDiskFull;
    case ESPIPE: return win::kNegativeSeek;
    case ENOTEMPTY: return win::kDirNotEmpty;
    case EBUSY: return win::kBusy;
    case ENOEXEC: return win::kBadExeFormat;
    // E2BIG (argument list too long) is grouped with ENAMETOOLONG as 206.
    case ENAMETOOLONG: case E2BIG: return win::kFilenameExcedRange;
    case EFBIG: case EOVERFLOW: return win::kFileTooLarge;
    case EINTR: case ECANCELED: return win::kOperationAborted;
    case EIO: return win::kIoDevice;
    case ECONNREFUSED: return win::kConnectionRefused;
    case ENETUNREACH: case ENETDOWN: return win::kNetworkUnreachable;
    case EHOSTUNREACH: return win::kHostUnreachable;
    case ECONNABORTED: case ECONNRESET: return win::kConnectionAborted;
    case ETIMEDOUT: return win::kTimeout;
    case ELOOP: return win::kCantResolveFilename;
    case EILSEQ: return win::kInvalidData;
    // Every unmapped errno falls through to the report-once path below instead of returning here.
    default: break;
  }
  // Report each unknown errno once; the caller still gets a code it can show.
  static std::mutex lock;
  static std::set<int>* seen = new std::set<int>;  // never destroyed: used during exit too
  bool first;
  {
    std::lock_guard<std::mutex> guard(lock);
    // insert reports true only for the first occurrence of a value. The diagnostic is sent after
    // the guard is released, so a sink that maps an errno again does not deadlock on this
    // non-recursive mutex.
    first = seen->insert(err).second;
  }
  if (first) {
    // Example: err 200 gives "errno 200 has no Windows code; reported as 1359", well under 96
    // bytes; snprintf cuts anything longer.
    char text[96];
    snprintf(text, sizeof text, "errno %d has no Windows code; reported as %u", err, win::kInternalError);
    // Severity 5 is a warning in the library's numbering.
    emit_diagnostic(5, "base", text);
  }
  return win::kInternalError;
}

// Must run before any other call that could overwrite errno.
uint32_t last_win_error() noexcept { return win_error_from_errno(errno); }

// Binary search over the 62 sorted entries. For example, code 87 probes index 31 (170), then 15
// (33), then 23 (120), then 19, where it is found.
const char* win_error_message(uint32_t code) noexcept {
  size_t lo = 0, hi = sizeof kTexts / sizeof kTexts[0];
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kTexts[mid].code == code) return kTexts[mid].text;
    if (kTexts[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  // A code without a text, such as 7, gives nullptr, so callers need a fallback of their own.
  return nullptr;
}

// Can be called again to replace the sink, or with nullptr to silence diagnostics.
void set_diagnostic_sink(diagnostic_sink sink) noexcept { g_sink.store(sink); }

void emit_diagnostic(int severity, const char* category, const char* text) noexcept {
  // The pointer is loaded once into a local, so a sink cleared concurrently is never called
  // through null between the check and the call.
  if (auto sink = g_sink.load()) sink(severity, category, text);
}

void emit_current_exception(int severity, const char* category, const char* context) noexcept {
  // Returns before the rethrow below, so nothing is done when no sink listens.
  if (!g_sink.load()) return;
  const char* message = "no exception";
  // Outside a handler there is no current exception, and a bare throw would call std::terminate;
  // this check turns that case into "no exception".
  if (std::current_exception()) {
    try {
      throw;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  // A fixed buffer: the exception being reported may well be an allocation failure.
  char line[256];
  // A null context becomes empty, which gives ": message". Longer lines are cut to 255 bytes plus
  // the terminator.
  snprintf(line, sizeof line, "%s: %s", context ? context : "", message);
  emit_diagnostic(severity, category, line);
}

}  // namespace qmo::sys
