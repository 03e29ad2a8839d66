// Windows-style result codes that the library returns. The numbers are the Windows ones, so that
// callers written against the original interface keep working.
#pragma once
#include <cstdint>

namespace qmo::sys::win {
// win_error_from_errno gives this for errno 0. Every code in this list also has a text in kTexts.
inline constexpr uint32_t kSuccess = 0;
// ENOENT and ENXIO both map here.
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kTooManyOpenFiles = 4;
// EACCES, EPERM and EISDIR all map here.
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidData = 13;
inline constexpr uint32_t kOutOfMemory = 14;
inline constexpr uint32_t kNotSameDevice = 17;
inline constexpr uint32_t kNoMoreFiles = 18;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kNotReady = 21;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kSharingViolation = 32;
// EWOULDBLOCK is the same value as EAGAIN on Linux, so any try-again failure reads as a lock
// violation.
inline constexpr uint32_t kLockViolation = 33;
inline constexpr uint32_t kHandleEof = 38;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kBrokenPipe = 109;
inline constexpr uint32_t kBufferOverflow = 111;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kCallNotImplemented = 120;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kNegativeSeek = 131;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kBadArguments = 160;
inline constexpr uint32_t kBusy = 170;
// EEXIST maps here, not to kFileExists (80).
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kBadExeFormat = 193;
inline constexpr uint32_t kEnvVarNotFound = 203;
inline constexpr uint32_t kFilenameExcedRange = 206;
inline constexpr uint32_t kFileTooLarge = 223;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kNoMoreItems = 259;
inline constexpr uint32_t kDirectory = 267;
// EINTR and ECANCELED both map here.
inline constexpr uint32_t kOperationAborted = 995;
inline constexpr uint32_t kNoUnicodeTranslation = 1113;
inline constexpr uint32_t kIoDevice = 1117;
// Declared after 1117 though smaller. kTexts must still list codes in numeric order, whatever
// order they have here.
inline constexpr uint32_t kRegistryCorrupt = 1015;
inline constexpr uint32_t kRegistryIoFailed = 1016;
inline constexpr uint32_t kKeyDeleted = 1018;
inline constexpr uint32_t kNotFound = 1168;
inline constexpr uint32_t kCancelled = 1223;
inline constexpr uint32_t kConnectionRefused = 1225;
inline constexpr uint32_t kNetworkUnreachable = 1231;
inline constexpr uint32_t kHostUnreachable = 1232;
inline constexpr uint32_t kConnectionAborted = 1236;
inline constexpr uint32_t kAlreadyInitialized = 1247;
// The fallback for every errno that has no case in win_error_from_errno.
inline constexpr uint32_t kInternalError = 1359;
inline constexpr uint32_t kFileCorrupt = 1392;
inline constexpr uint32_t kTimeout = 1460;
inline constexpr uint32_t kFunctionFailed = 1627;
inline constexpr uint32_t kDatatypeMismatch = 1629;
inline constexpr uint32_t kResourceDataNotFound = 1812;
inline constexpr uint32_t kResourceTypeNotFound = 1813;
inline constexpr uint32_t kResourceNameNotFound = 1814;
inline constexpr uint32_t kCantResolveFilename = 1921;
}  // namespace qmo::sys::win
