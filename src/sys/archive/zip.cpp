/*
 * Writes and reads ZIP archives. `writer` builds a small archive from contents held in memory: it
 * deflates each entry whole, uses only 32-bit fields, keeps the central directory in memory and
 * puts it out in finish(). `package_writer` streams files from descriptors. A batch reads 1 MiB
 * chunks on the caller's thread and hands them to deflating worker threads, or deflates them
 * inline when there is only one thread. Finished chunks are consumed in reading order as local
 * header, optionally encrypted data, data descriptor and a central record, and close() writes the
 * directory and end records, with ZIP64 records when the options ask. Both writers latch their
 * first failure in failed_ and repeat it on later calls. The reader checks the whole directory
 * before any content reaches a visitor, then streams each entry in pieces and checks its CRC.
 */
#include "sys/archive/zip.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include "sys/text/case_fold.h"
#include "sys/core/crypto_random.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/machine/machine_report.h"
#include "sys/files/unique_fd.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"
#include "sys/archive/zip_deflate.h"

namespace qmo::sys::zip {
namespace {

// Signatures of the record kinds; put32 writes them little-endian like every other field.
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kVersionNeeded = 20;
// Made by: Unix (3), format 2.0; the external attributes then carry a Unix mode.
constexpr uint16_t kVersionMadeBy = (3 << 8) | 20;
// Unix mode of a regular file with permissions 0644 in the high 16 bits of the external
// attributes, as kVersionMadeBy announces.
constexpr uint32_t kFileAttributes = (0100644u << 16);

// zlib counts in uInt; larger buffers are fed in slices of this size.
constexpr size_t kSlice = 1u << 30;

// Appends little-endian; put32 builds on it, low half first, so every multi-byte field of the
// format comes out in its required order.
void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
// No bounds check here: every caller makes sure that at and at+1 lie inside s.
uint16_t get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t get32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(get16(s, at)) | (static_cast<uint32_t>(get16(s, at + 2)) << 16);
}

// Feeds the content in kSlice pieces, so contents larger than a uInt still give the CRC of the
// whole.
uint32_t crc_of(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (size_t off = 0; off < bytes.size(); off += kSlice) {
    size_t n = std::min(kSlice, bytes.size() - off);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + off), static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(crc);
}

// The DOS form of a local time; the format cannot express years before 1980 or after 2107.
void dos_time_of(std::time_t when, uint16_t& time_out, uint16_t& date_out) {
  std::tm tm {};
  // A failed conversion or a year before 1980 both fall back to the earliest date the format has,
  // with time zero.
  if (::localtime_r(&when, &tm) == nullptr || tm.tm_year < 80) {
    time_out = 0;
    date_out = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  // Years past 2107 are clamped to 127, the largest value of the 7-bit year field.
  int year = std::min(tm.tm_year - 80, 127);
  // Seconds are stored halved, after a leap second 60 is clamped to 59. Example: 13:45:31 gives
  // (13<<11)|(45<<5)|15.
  time_out = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (std::min(tm.tm_sec, 59) / 2));
  date_out = static_cast<uint16_t>((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

void dos_now(uint16_t& time_out, uint16_t& date_out) { dos_time_of(std::time(nullptr), time_out, date_out); }

// Raw deflate of the whole content; false when zlib fails (only for lack of memory).
bool deflate_all(std::string_view in, std::string& out) {
  z_stream s {};
  // Negative window bits give raw deflate without a zlib header or trailer, which is what ZIP
  // method 8 stores.
  if (::deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound sizes the output so that one pass always fits; the loop slices only because zlib
  // counts in uInt.
  out.resize(::deflateBound(&s, static_cast<uLong>(in.size())));
  size_t in_off = 0;
  size_t out_off = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    size_t in_n = std::min(kSlice, in.size() - in_off);
    size_t out_n = std::min(kSlice, out.size() - out_off);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_off));
    s.avail_in = static_cast<uInt>(in_n);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + out_off);
    s.avail_out = static_cast<uInt>(out_n);
    // Z_FINISH is passed only with the last input slice, so earlier slices never end the stream.
    bool last = in_off + in_n == in.size();
    rc = ::deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
    in_off += in_n - s.avail_in;
    out_off += out_n - s.avail_out;
    if (rc == Z_BUF_ERROR && out_off == out.size()) break;  // cannot happen within deflateBound
    // Z_BUF_ERROR with output room left only means this slice made no progress, so the loop goes
    // on.
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  ::deflateEnd(&s);
  if (rc != Z_STREAM_END) return false;
  out.resize(out_off);
  return true;
}

// Inflates `in`, which must hold the whole deflate stream and nothing more, into pieces of at most
// kPiece bytes handed to `piece`; the stream must give exactly `size` bytes. Memory stays at one piece
// whatever the stream claims or yields. 0, 1392 for a damaged stream or a size that does not match, or
// the code `piece` returned.
constexpr size_t kPiece = 64 * 1024;

template <class Piece>
uint32_t inflate_pieces(std::string_view in, uint64_t size, Piece&& piece) {
  z_stream s {};
  // A failed init is treated as lack of memory, which every caller of this template catches as
  // bad_alloc.
  if (::inflateInit2(&s, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  std::string out(kPiece, '\0');
  size_t in_off = 0;
  uint64_t produced = 0;
  // Every way out of the loop other than the success case or a sink code reports damage.
  uint32_t result = win::kFileCorrupt;
  for (;;) {
    const size_t in_n = std::min(kSlice, in.size() - in_off);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_off));
    s.avail_in = static_cast<uInt>(in_n);
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = ::inflate(&s, Z_NO_FLUSH);
    in_off += in_n - s.avail_in;
    const size_t got = out.size() - s.avail_out;
    produced += got;
    // Checked before the piece reaches the sink, so no byte past the declared size is ever handed
    // on.
    if (produced > size) break;  // more content than declared
    if (got != 0) {
      if (const uint32_t sink_rc = piece(std::string_view(out.data(), got)); sink_rc != 0) {
        result = sink_rc;
        break;
      }
    }
    if (rc == Z_STREAM_END) {
      // Success needs the exact size and all of `in` consumed; bytes left after the stream's end
      // count as damage.
      if (produced == size && in_off == in.size()) result = 0;
      break;
    }
    // With Z_NO_FLUSH and all input present, Z_BUF_ERROR means the stream needs input that is not
    // there.
    if (rc != Z_OK) break;  // damaged stream, or it ends early (no progress possible)
  }
  ::inflateEnd(&s);
  return result;
}

}  // namespace

// Accepts a relative UTF-8 path and gives it back with every separator as "/". An empty, "." or
// ".." part refuses it, which also refuses absolute paths and doubled or trailing separators:
// "a\\b" gives "a/b", while "/a", "a//b" and "a/../b" give nullopt.
std::optional<std::string> entry_name(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || !is_well_formed_utf8(path)) return std::nullopt;
  std::string name;
  name.reserve(path.size());
  size_t start = 0;
  for (;;) {
    size_t end = path.find_first_of("/\\", start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (!name.empty()) name.push_back('/');
    name.append(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return name;
}

namespace {
// The name without its "." parts ("./a/./b" is "a/b"), as archivers that write them mean it; empty
// for "." or "./" alone.
std::string without_dot_parts(std::string_view path) {
  // Example: "./a/./b" gives "a/b", but ".//a" gives "/a", which entry_name then refuses.
  std::string out;
  bool first = true;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find_first_of("/\\", start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part != ".") {
      // Empty parts stay, so that entry_name still refuses "a//b" and "/abs".
      if (!first) out.push_back('/');
      out.append(part);
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}
}  // namespace

// ------------------------------------------------------------------------------------------------
// Writer

writer::writer(sink out) : out_(std::move(out)) {}

// The size limit is checked before the sink sees anything, and offset_ advances only on success;
// any failure is latched in failed_.
uint32_t writer::emit(std::string_view bytes) {
  if (offset_ + bytes.size() > kMaxFormatSize) return failed_ = win::kFileTooLarge;
  uint32_t rc = out_(bytes);
  if (rc != 0) return failed_ = rc;
  offset_ += bytes.size();
  return 0;
}

uint32_t writer::add(std::string_view name, std::string_view content) {
  // A latched failure is repeated for every later call, so an archive with a missing entry is
  // never finished.
  if (failed_ != 0) return failed_;
  if (finished_) return win::kInvalidParameter;
  try {
    std::optional<std::string> checked = entry_name(name);
    // The name must already be in canonical form (entry_name returns it unchanged), and its length
    // must fit the 16-bit name field.
    if (!checked || *checked != name || name.size() > 0xFFFF) return win::kInvalidParameter;
    // A name already used as a file or as the folder of an earlier entry is refused, and so is one
    // whose parent (next loop) was added as a file.
    if (files_.count(name) || folders_.count(name)) return win::kInvalidParameter;
    std::vector<std::string_view> parents;
    for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
      parents.push_back(name.substr(0, slash));
      if (files_.count(parents.back())) return win::kInvalidParameter;
    }
    // Unlike the name checks, these limits latch a failure, since no later entry could be added
    // either.
    if (content.size() > kMaxFormatSize || count_ >= kMaxEntries) return failed_ = win::kFileTooLarge;

    uint32_t crc = crc_of(content);
    std::string packed;
    uint16_t method = kMethodStored;
    // Empty content is stored; otherwise deflate is kept only when strictly smaller. Example: 10
    // bytes that deflate to 12 stay stored.
    if (!content.empty()) {
      if (!deflate_all(content, packed)) throw std::bad_alloc();
      if (packed.size() < content.size()) {
        method = kMethodDeflated;
      } else {
        packed.clear();
        packed.shrink_to_fit();
      }
    }
    std::string_view data = method == kMethodDeflated ? std::string_view(packed) : content;
    // The local header offset goes into a 32-bit directory field.
    if (offset_ > kMaxFormatSize) return failed_ = win::kFileTooLarge;
    const auto local_offset = static_cast<uint32_t>(offset_);
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    // Every entry is stamped with the time it was added, not the time of any source.
    dos_now(dos_time, dos_date);

    std::string header;
    put32(header, kLocalSignature);
    put16(header, kVersionNeeded);
    put16(header, kFlagUtf8);
    put16(header, method);
    put16(header, dos_time);
    put16(header, dos_date);
    put32(header, crc);
    put32(header, static_cast<uint32_t>(data.size()));
    put32(header, static_cast<uint32_t>(content.size()));
    put16(header, static_cast<uint32_t>(name.size()));
    put16(header, 0);
    header.append(name);

    std::string record;
    put32(record, kCentralSignature);
    put16(record, kVersionMadeBy);
    // Copies bytes 4 to 29 of the local header, so the central record repeats its version, flags,
    // method, time, CRC, sizes, name length and extra length exactly.
    record.append(header, 4, kLocalHeaderSize - 4);  // version needed ... extra length, as above
    put16(record, 0);                                 // comment length
    put16(record, 0);                                 // disk number
    put16(record, 0);                                 // internal attributes
    put32(record, kFileAttributes);
    put32(record, local_offset);
    record.append(name);

    // Checked for the whole entry before the header goes out, so this limit never leaves a header
    // without its data.
    if (offset_ + header.size() + data.size() > kMaxFormatSize) return failed_ = win::kFileTooLarge;
    uint32_t rc = emit(header);
    if (rc == 0) rc = emit(data);
    if (rc != 0) return rc;
    // Bookkeeping happens only after both writes succeed; a failed write has already latched
    // failed_ in emit.
    central_.append(record);
    files_.emplace(name);
    for (std::string_view p : parents) folders_.emplace(p);
    ++count_;
    return 0;
  } catch (const std::bad_alloc&) {
    return failed_ = win::kNotEnoughMemory;
  }
}

uint32_t writer::finish() {
  if (failed_ != 0) return failed_;
  if (finished_) return win::kInvalidParameter;
  try {
    // Set before any check, so a second finish is refused even when this one fails.
    finished_ = true;
    if (offset_ + central_.size() + kEndRecordSize > kMaxFormatSize) return failed_ = win::kFileTooLarge;
    std::string end;
    put32(end, kEndSignature);
    put16(end, 0);  // this disk
    put16(end, 0);  // disk of the central directory
    // The entry count on this disk and in all, which are equal in a single-disk archive.
    put16(end, static_cast<uint32_t>(static_cast<uint32_t>(count_)));
    put16(end, static_cast<uint32_t>(static_cast<uint32_t>(count_)));
    put32(end, static_cast<uint32_t>(central_.size()));
    // The directory starts where the last entry's data ended, which is the current offset.
    put32(end, static_cast<uint32_t>(offset_));
    put16(end, 0);  // comment length
    uint32_t rc = emit(central_);
    if (rc == 0) rc = emit(end);
    return rc;
  } catch (const std::bad_alloc&) {
    return failed_ = win::kNotEnoughMemory;
  }
}

// ------------------------------------------------------------------------------------------------
// Package writer

namespace {

constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint16_t kPackageMadeBy = 0x0B17;
constexpr uint16_t kPackageNeeded = 20;
constexpr uint16_t kPackageNeededZip64 = 45;
// External attributes holding only the DOS archive bit.
constexpr uint32_t kArchiveAttribute = 0x20;
// Chunks are filled from the source in reads of this size.
constexpr size_t kReadBlock = 16384;
constexpr size_t kEncryptionHeaderSize = 12;
// The 32-bit value that sends readers to the ZIP64 field.
constexpr uint32_t kNoFit32 = 0xFFFFFFFF;

void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}

// The traditional PKWARE stream cipher: three keys stirred by every plain byte.
class traditional_cipher {
 public:
  // The keys start from fixed constants and are stirred by each password byte before any data.
  explicit traditional_cipher(std::string_view password) {
    for (char c : password) update(static_cast<uint8_t>(c));
  }
  void encrypt(char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const auto plain = static_cast<uint8_t>(bytes[i]);
      // The keystream byte comes from the low 16 bits of the third key, so each output byte
      // depends on every plain byte before it.
      const uint32_t t = (keys_[2] & 0xFFFF) | 2;
      bytes[i] = static_cast<char>(plain ^ static_cast<uint8_t>((t * (t ^ 1)) >> 8));
      // The keys are stirred with the plain byte, not the enciphered one.
      update(plain);
    }
  }

 private:
  static uint32_t crc_step(uint32_t crc, uint8_t b) {
    // zlib's CRC-32 table, fetched once and shared by every cipher.
    static const z_crc_t* table = ::get_crc_table();
    return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  void update(uint8_t b) {
    keys_[0] = crc_step(keys_[0], b);
    keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
    keys_[2] = crc_step(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
  }
  uint32_t keys_[3] = {0x12345678, 0x23456789, 0x34567890};
};

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Maps a result code to its message; any value not listed, including combinations of listed codes,
// gives the default text.
const char* package_result_text(uint32_t code) noexcept {
  switch (code) {
    case 0: return "Success";
    case 0x100: return "Culdn't duplicate handle";
    case 0x200: return "Couldn't create/open file";
    case 0x300: return "Failed to allocate memory";
    case 0x400: return "Error writing to file";
    case 0x500: return "File not found in the zipfile";
    case 0x600: return "Still more data to unzip";
    case 0x700: return "Zipfile is corrupt or not a zipfile";
    case 0x800: return "Error reading file";
    case 0x10000: return "Caller: faulty arguments";
    case 0x20000: return "Caller: can only get memory of a memory zipfile";
    case 0x30000: return "Caller: not enough space allocated for memory zipfile";
    case 0x40000: return "Caller: there was a previous error";
    case 0x50000: return "Caller: additions to the zip have already been ended";
    case 0x60000: return "Zip-bug: the anticipated size turned out wrong";
    case 0x70000: return "Caller: the file had already been partially unzipped";
    case 0x80000: return "Caller: mixing creation and opening of zip";
    case 0x1000000: return "Zip-bug: internal initialisation not completed";
    case 0x2000000: return "Zip-bug: trying to seek the unseekable";
    case 0x4000000: return "Zip-bug: tried to change mind, but not allowed";
    case 0x5000000: return "Zip-bug: an internal error during flation";
    case kZipCancelled: return "Cancelled";
    default: return "unknown zip result code";
  }
}

// Names ending in these extensions, with ASCII case ignored, are stored without any attempt to
// deflate them.
bool stored_by_name(std::string_view name) noexcept {
  for (std::string_view ext : {".Z", ".zip", ".zoo", ".arc", ".lzh", ".arj", ".gz", ".tgz"}) {
    if (ends_with_ascii_nocase(name, ext)) return true;
  }
  return false;
}

namespace {

// The unit of parallel work: large enough that joining pieces costs nothing measurable in size,
// small enough that a few per thread keep memory low.
constexpr size_t kChunk = size_t{1} << 20;
// Chunks in flight per thread. With 4 threads at most 12 chunks are held, that is 12 MiB of input
// plus output room for the compressed ones.
constexpr size_t kJobsPerThread = 3;
// The look at compressibility: four samples spread over the source, deflated fast.
constexpr size_t kProbeSamples = 4;
constexpr size_t kProbeSample = 16384;
// Deflate is kept when the samples pack to less than 97 percent of their size.
constexpr uint64_t kProbeKeepPercent = 97;

uint64_t now_ns() noexcept {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// One chunk of one entry, from the caller's thread through a deflating thread and back.
struct chunk_job {
  // Index of the item in the batch, used to find its open_entry when the chunk is consumed.
  size_t item = 0;
  bool first = false;
  bool last = false;
  bool compress = false;   // deflate; else the bytes go out as they are
  uint32_t status = 0;     // the entry ends here with this code instead of data
  std::unique_ptr<char[]> in;
  size_t in_size = 0;
  std::unique_ptr<char[]> out;
  size_t out_room = 0;
  // After a compressed run, zero means deflate failed; run_job then sets status.
  size_t out_size = 0;
  uint32_t crc = 0;
  uint64_t deflate_ns = 0;
  bool done = false;       // guarded by the engine's lock once submitted
};

// The CRC is taken of the input in every case, so stored chunks carry theirs too; consume joins
// the chunk CRCs in order.
void run_job(detail::chunk_deflater& d, chunk_job& job) noexcept {
  const uint64_t start = now_ns();
  job.crc = detail::crc32_of(0, job.in.get(), job.in_size);
  if (job.compress) {
    job.out_size = d.deflate(job.in.get(), job.in_size, job.last, job.out.get(), job.out_room);
    // A deflater that never became ready points to lack of memory; one that was ready failed while
    // deflating.
    if (job.out_size == 0) job.status = d.ready() ? kZipFlateError : kZipNoMemory;
  }
  job.deflate_ns = now_ns() - start;
}

// An entry between its opening and its result.
struct open_entry {
  std::string name;
  std::vector<std::string> parents;
  // The default only; open_item decides between stored and deflated for each entry.
  uint16_t method = kMethodDeflated;
  uint16_t flags = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  bool ended = false;   // its result is known; later chunks of it are dropped
  uint64_t local_offset = 0;
  uint64_t packed = 0;
  uint64_t raw = 0;
  uint32_t crc = 0;
  // Present only while a password is set and the entry's output is being written.
  std::optional<traditional_cipher> cipher;
};

// Marks a result slot that is not decided yet; run replaces whatever is left.
constexpr uint32_t kNoResult = UINT32_MAX;

}  // namespace

// The deflating threads and the bookkeeping of the entries under way.
struct package_writer::engine {
  explicit engine(unsigned wanted) {
    // When 0 or 1 threads are wanted, no thread starts, and submit deflates on the caller's
    // thread.
    for (unsigned i = 0; wanted > 1 && i < wanted; ++i) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads than asked; the rest is done by those there are
      }
    }
    // threads sizes the window of chunks in flight and the pool of spare jobs.
    threads = workers.empty() ? 1 : static_cast<unsigned>(workers.size());
    stats.threads = threads;
  }
  ~engine() {
    {
      std::lock_guard<std::mutex> l(lock);
      // Set under the lock, so a worker between its check and its wait cannot miss the wake-up.
      stopping = true;
    }
    wake_workers.notify_all();
    for (std::thread& t : workers) t.join();
  }

  void work() {
    detail::chunk_deflater d;
    std::unique_lock<std::mutex> l(lock);
    for (;;) {
      wake_workers.wait(l, [this] { return stopping || !queue.empty(); });
      // Workers drain the queue before they stop: jobs still queued when stopping is set are still
      // run.
      if (queue.empty()) return;
      chunk_job* job = queue.front();
      queue.pop_front();
      // The lock is released while deflating, so reading and the other workers go on meanwhile.
      l.unlock();
      run_job(d, *job);
      l.lock();
      // done is set under the same lock that `finished` and `wait` read it under.
      job->done = true;
      stats.deflate_ns += job->deflate_ns;
      job_done.notify_all();
    }
  }

  void submit(chunk_job* job) {
    if (workers.empty()) {
      // Without workers the job completes before submit returns, so the batch never has to wait on
      // it.
      run_job(caller_deflater, *job);
      add_deflate_time(job->deflate_ns);
      job->done = true;
      return;
    }
    {
      std::lock_guard<std::mutex> l(lock);
      queue.push_back(job);
    }
    wake_workers.notify_one();
  }
  // The workers add theirs under the lock as well.
  void add_deflate_time(uint64_t ns) {
    std::lock_guard<std::mutex> l(lock);
    stats.deflate_ns += ns;
  }
  bool finished(const chunk_job* job) {
    std::lock_guard<std::mutex> l(lock);
    return job->done;
  }
  void wait(const chunk_job* job) {
    std::unique_lock<std::mutex> l(lock);
    job_done.wait(l, [job] { return job->done; });
  }

  // Reuses a spare job when there is one; its buffers (in, and out once made) are kept, and every
  // other field is reset.
  std::unique_ptr<chunk_job> take_job() {
    std::unique_ptr<chunk_job> job;
    if (spare.empty()) {
      job = std::make_unique<chunk_job>();
      job->in.reset(new char[kChunk]);
    } else {
      job = std::move(spare.back());
      spare.pop_back();
    }
    job->first = job->last = job->compress = job->done = false;
    job->status = 0;
    job->in_size = job->out_size = 0;
    job->crc = 0;
    job->deflate_ns = 0;
    return job;
  }
  void give_back(std::unique_ptr<chunk_job> job) {
    // At most one more job than the window is kept; any extra job is freed.
    if (spare.size() < kJobsPerThread * threads + 1) spare.push_back(std::move(job));
  }
  void make_room(chunk_job& job) {
    // Output room is made once per job and only for compressed chunks, sized by the deflater's
    // bound for a full chunk.
    if (job.out_room == 0) {
      job.out_room = caller_deflater.bound(kChunk);
      job.out.reset(new char[job.out_room]);
    }
  }

  // One call of add_files.
  struct batch;

  unsigned threads = 1;
  detail::chunk_deflater caller_deflater;  // the caller's own: probes, and every job without workers
  std::mutex lock;
  std::condition_variable wake_workers;
  std::condition_variable job_done;
  std::deque<chunk_job*> queue;
  bool stopping = false;
  std::vector<std::thread> workers;
  std::vector<std::unique_ptr<chunk_job>> spare;
  // read_ns, write_ns and bytes_in are touched only on the caller's thread.
  package_stats stats;      // deflate_ns guarded by the lock while workers run
  uint64_t bytes_in = 0;
};

struct package_writer::engine::batch {
  batch(package_writer& w, const std::vector<package_item>& items, std::vector<uint32_t>& results)
      : w(w), e(*w.engine_), items(items), results(results) {}

  ~batch() {
    // Jobs still with a worker must not be freed under it (this runs after an exception too).
    for (const auto& job : inflight) e.wait(job.get());
  }

  void run() {
    // At most this many chunks are read ahead of the writing.
    const size_t window = kJobsPerThread * e.threads;
    for (;;) {
      // Only the front is consumed, so output keeps the order of reading even when later chunks
      // finish first.
      while (!inflight.empty() && e.finished(inflight.front().get())) {
        consume(*inflight.front());
        e.give_back(std::move(inflight.front()));
        inflight.pop_front();
      }
      // Reads more while the window has room; otherwise it waits on the oldest chunk.
      if (inflight.size() < window && read_step()) continue;
      if (inflight.empty()) break;
      e.wait(inflight.front().get());
    }
    for (uint32_t& r : results) {
      // Items never reached because of a failure or a cancel get the previous-error code when the
      // writer failed, else the cancel code.
      if (r == kNoResult) r = w.failed_ != 0 ? kZipPreviousError : kZipCancelled;
    }
  }

  bool cancelled() const {
    return w.options_.cancel != nullptr && w.options_.cancel->load(std::memory_order_relaxed);
  }

  // Opens the next item, reads the next chunk of the open one, or says there is nothing more.
  bool read_step() {
    // A failure latched by consume stops all further reading.
    if (w.failed_ != 0) stop = true;
    // consume may have ended the entry being read, for example on a write failure; its file is
    // then closed and the rest of it skipped.
    if (reading && entries.at(current).ended) {
      reading = false;
      fd.reset();
    }
    if (stop) return false;
    if (!reading) {
      if (next == items.size()) return false;
      // open_item may refuse the item and leave reading false; the next step then opens the one
      // after it.
      open_item(next++);
      return true;
    }
    std::unique_ptr<chunk_job> job = e.take_job();
    job->item = current;
    job->first = first_chunk;
    open_entry& entry = entries.at(current);
    job->compress = entry.method == kMethodDeflated;
    size_t filled = 0;
    bool end_of_file = false;
    uint32_t status = 0;
    const uint64_t start = now_ns();
    // Fills the chunk in kReadBlock pieces, and a short read marks the end of the file. A file
    // that is an exact multiple of kChunk therefore ends with an empty last chunk.
    while (filled < kChunk) {
      // The cancel flag is checked before each block, so a cancel is noticed within one 16 KiB
      // read.
      if (cancelled()) {
        status = kZipCancelled;
        break;
      }
      const size_t want = std::min(kReadBlock, kChunk - filled);
      size_t got = 0;
      if (read_up_to(fd.get(), job->in.get() + filled, want, got) != 0) {
        status = kZipReadFailed;
        break;
      }
      filled += got;
      if (got < want) {
        end_of_file = true;
        break;
      }
    }
    e.stats.read_ns += now_ns() - start;
    read_so_far += filled;
    // Without ZIP64, a source that grew past the limit while being read fails the package: this is
    // not a read-failed status, so consume latches it.
    if (status == 0 && !w.options_.zip64 && read_so_far >= kMaxFormatSize) status = kZipWriteFailed;
    if (status != 0) {
      job->status = status;
      // An error job goes into inflight already done, so it is consumed in its place in the order.
      job->done = true;
      reading = false;
      fd.reset();
      // A read failure ends only this entry; a cancel or a size failure stops the whole batch.
      if (status != kZipReadFailed) stop = true;
    } else {
      job->in_size = filled;
      job->last = end_of_file;
      if (job->compress) e.make_room(*job);
      e.submit(job.get());
      first_chunk = false;
      if (end_of_file) {
        reading = false;
        fd.reset();
      }
    }
    inflight.push_back(std::move(job));
    return true;
  }

  bool name_taken(const std::string& name) const {
    return w.names_.count(name) != 0 || w.folders_.count(name) != 0 || pending_names.count(name) != 0 ||
           pending_folders.count(name) != 0;
  }

  void open_item(size_t i) {
    const package_item& item = items[i];
    std::optional<std::string> name = entry_name(item.name);
    // Names are checked against finished entries and against those still under way in this batch.
    if (!name || name->size() > 0xFFFF || name_taken(*name)) {
      results[i] = kZipBadArguments;
      return;
    }
    // A file that is also the folder of another entry ("a" and "a/b") has no unpacked form.
    std::vector<std::string> parents;
    for (size_t slash = name->find('/'); slash != std::string::npos; slash = name->find('/', slash + 1)) {
      parents.push_back(name->substr(0, slash));
      if (w.names_.count(parents.back()) != 0 || pending_names.count(parents.back()) != 0) {
        results[i] = kZipBadArguments;
        return;
      }
    }
    const uint64_t start = now_ns();
    file_facts facts;
    struct stat st {};
    bool opened;
    if (item.fd >= 0) {
      // The caller's descriptor is duplicated, so closing ours leaves theirs open.
      fd.reset(::fcntl(item.fd, F_DUPFD_CLOEXEC, 0));
      opened = fd.valid() && facts_of_open(fd.get(), facts) == 0;
    } else {
      opened = open_for_reading(item.source, fd, facts) == 0;
    }
    // Only regular files are taken; fstat supplies the modification time used for the entry's
    // date.
    opened = opened && facts.kind == file_kind::regular && ::fstat(fd.get(), &st) == 0;
    e.stats.read_ns += now_ns() - start;
    if (!opened) {
      fd.reset();
      results[i] = kZipCreateFailed;
      return;
    }
    // Without ZIP64 the sizes and offsets must fit 32 bits; a source that cannot fit is refused
    // before anything of it is written (one that grows while read fails the package).
    if (!w.options_.zip64 && (facts.size >= kMaxFormatSize || w.offset_ >= kMaxFormatSize)) {
      fd.reset();
      // The item gets the write-failed code, but failed_ stays clear, so later items are still
      // added.
      results[i] = kZipWriteFailed;
      return;
    }
    open_entry entry;
    // Deflated unless the name says the file is already packed or the probe says deflating will
    // not shrink it enough.
    entry.method = stored_by_name(*name) || !worth_deflating(facts.size) ? kMethodStored : kMethodDeflated;
    // The CRC and sizes follow the data, so the header can go out before the whole entry has been
    // read.
    entry.flags = kFlagDataDescriptor;
    if (!w.options_.password.empty()) entry.flags |= kFlagEncrypted;
    // Readers take names without this bit as the old DOS code page; plain ASCII names stay without it.
    if (!is_ascii(*name)) entry.flags |= kFlagUtf8;
    // The entry carries the source's modification time in DOS form.
    dos_time_of(st.st_mtime, entry.dos_time, entry.dos_date);
    pending_names.insert(*name);
    for (const std::string& p : parents) pending_folders.insert(p);
    entry.name = std::move(*name);
    entry.parents = std::move(parents);
    entries.emplace(i, std::move(entry));
    current = i;
    reading = true;
    first_chunk = true;
    read_so_far = 0;
  }

  // Whether a source larger than the samples compresses enough to deflate it; smaller ones are
  // deflated as the name rule says (a few bytes lost at most).
  bool worth_deflating(uint64_t size) {
    // With 4 samples of 16 KiB, a source of up to 64 KiB is not probed.
    if (size <= kProbeSamples * kProbeSample) return true;
    const uint64_t start = now_ns();
    if (probe_buffer.empty()) probe_buffer.resize(kProbeSample);
    uint64_t sampled = 0;
    uint64_t packed = 0;
    for (size_t k = 0; k < kProbeSamples; ++k) {
      // Samples start at the beginning, at one and two thirds of the span and at the end: for a 1
      // MiB source, k=1 starts at (1048576-16384)/3 = 344064.
      const uint64_t at = (size - kProbeSample) * k / (kProbeSamples - 1);
      size_t got = 0;
      // A failed sample read ends probing with what has been sampled so far.
      if (read_up_to(fd.get(), probe_buffer.data(), kProbeSample, got, static_cast<int64_t>(at)) != 0) break;
      sampled += got;
      packed += e.caller_deflater.probe(probe_buffer.data(), got);
    }
    e.add_deflate_time(now_ns() - start);
    // No bytes sampled means deflate. Example: 65536 bytes packing to 64000 give 6400000, which is
    // not below 6356992, so the file is stored.
    return sampled == 0 || packed * 100 < sampled * kProbeKeepPercent;
  }

  void end_entry(size_t item, open_entry& entry, uint32_t code) {
    results[item] = code;
    entry.ended = true;
    pending_names.erase(entry.name);
    // pending_folders is a multiset: erasing through an iterator removes one count, so a folder
    // shared with another pending entry stays pending.
    for (const std::string& p : entry.parents) pending_folders.erase(pending_folders.find(p));
    // Only a written entry claims its name and folders; a failed one leaves them free for a later
    // item.
    if (code == 0) {
      w.names_.insert(std::move(entry.name));
      for (std::string& p : entry.parents) w.folders_.insert(std::move(p));
    }
    entry.parents.clear();
    // Drops the cipher state once the entry's output is over.
    entry.cipher.reset();
  }

  // Sends output of an entry, encrypting it first when asked.
  uint32_t send(open_entry& entry, char* bytes, size_t n) {
    const uint64_t start = now_ns();
    // Encrypts in place in the job's buffer, before the bytes leave.
    if (entry.cipher) entry.cipher->encrypt(bytes, n);
    // packed counts the bytes as written, encrypted and with the 12-byte prefix, which is what the
    // descriptor's size must be.
    entry.packed += n;
    const uint32_t rc = n == 0 ? 0 : w.emit(std::string_view(bytes, n));
    e.stats.write_ns += now_ns() - start;
    return rc;
  }
  uint32_t emit(std::string_view bytes) {
    const uint64_t start = now_ns();
    const uint32_t rc = w.emit(bytes);
    e.stats.write_ns += now_ns() - start;
    return rc;
  }

  // Puts out a finished chunk, in order: the entry's header before its first chunk, its descriptor
  // and directory record after its last.
  void consume(chunk_job& job) {
    open_entry& entry = entries.at(job.item);
    // Later chunks of an entry that has already ended are dropped.
    if (entry.ended) return;
    if (w.failed_ != 0) return end_entry(job.item, entry, kZipPreviousError);
    if (job.status != 0) {
      // Read failures and cancels end only this entry; any other status also latches the writer's
      // failure.
      if (job.status != kZipReadFailed && job.status != kZipCancelled) w.failed_ = job.status;
      return end_entry(job.item, entry, job.status);
    }
    // The flag is obeyed on the way out too: what was read ahead is not written after a cancel.
    if (cancelled()) {
      stop = true;
      return end_entry(job.item, entry, kZipCancelled);
    }
    const bool zip64 = w.options_.zip64;
    if (job.first) {
      // The local header's offset is taken when its first chunk is written, not when it was read.
      entry.local_offset = w.offset_;
      std::string header;
      put32(header, kLocalSignature);
      put16(header, zip64 ? kPackageNeededZip64 : kPackageNeeded);
      put16(header, entry.flags);
      put16(header, entry.method);
      put16(header, entry.dos_time);
      put16(header, entry.dos_date);
      put32(header, 0);  // CRC and sizes follow in the data descriptor
      // With ZIP64 both sizes point to the field, which follows with zeros; the real values arrive
      // in the descriptor.
      put32(header, zip64 ? kNoFit32 : 0);
      put32(header, zip64 ? kNoFit32 : 0);
      put16(header, static_cast<uint32_t>(entry.name.size()));
      put16(header, zip64 ? 20 : 0);
      header.append(entry.name);
      if (zip64) {
        put16(header, kZip64ExtraId);
        put16(header, 16);
        put64(header, 0);
        put64(header, 0);
      }
      if (emit(header) != 0) return end_entry(job.item, entry, kZipWriteFailed);
      if (!w.options_.password.empty()) {
        std::string prefix(kEncryptionHeaderSize, '\0');
        // Eleven random bytes and one check byte make up the 12-byte encryption header.
        if (crypto_random_bytes(prefix.data(), prefix.size() - 1) != 0) {
          return end_entry(job.item, entry, kZipInitFailed);
        }
        // With the sizes in a data descriptor the check byte is the high byte of the time.
        prefix.back() = static_cast<char>(entry.dos_time >> 8);
        // A new cipher for each entry, so every entry starts from the password alone.
        entry.cipher.emplace(w.options_.password);
        if (send(entry, prefix.data(), prefix.size()) != 0) return end_entry(job.item, entry, kZipWriteFailed);
      }
      if (cancelled()) {
        stop = true;
        return end_entry(job.item, entry, kZipCancelled);
      }
    }
    char* data = job.compress ? job.out.get() : job.in.get();
    const size_t size = job.compress ? job.out_size : job.in_size;
    if (send(entry, data, size) != 0) return end_entry(job.item, entry, kZipWriteFailed);
    // Chunk CRCs are joined in order, each with the length of its own chunk's input.
    entry.crc = job.first ? job.crc : detail::crc32_join(entry.crc, job.crc, job.in_size);
    entry.raw += job.in_size;
    e.bytes_in += job.in_size;
    if (job.last) finish_entry(job.item, entry);
    // Progress is reported after every chunk: finished entries, input bytes taken and the package
    // offset.
    if (w.options_.progress) w.options_.progress(package_progress{w.count_, e.bytes_in, w.offset_});
  }

  void finish_entry(size_t item, open_entry& entry) {
    const bool zip64 = w.options_.zip64;
    std::string descriptor;
    // Descriptor sizes are 64-bit with ZIP64 and 32-bit otherwise, matching the version written in
    // the headers.
    put32(descriptor, kDescriptorSignature);
    put32(descriptor, entry.crc);
    if (zip64) {
      put64(descriptor, entry.packed);
      put64(descriptor, entry.raw);
    } else {
      put32(descriptor, static_cast<uint32_t>(entry.packed));
      put32(descriptor, static_cast<uint32_t>(entry.raw));
    }
    if (emit(descriptor) != 0) return end_entry(item, entry, kZipWriteFailed);

    std::string& record = w.central_;
    put32(record, kCentralSignature);
    put16(record, kPackageMadeBy);
    put16(record, zip64 ? kPackageNeededZip64 : kPackageNeeded);
    put16(record, entry.flags);
    put16(record, entry.method);
    put16(record, entry.dos_time);
    put16(record, entry.dos_date);
    put32(record, entry.crc);
    // With ZIP64 all three 32-bit fields point to the field; its 24 bytes hold size, packed size
    // and offset in that order, which is the order apply_zip64 reads.
    put32(record, zip64 ? kNoFit32 : static_cast<uint32_t>(entry.packed));
    put32(record, zip64 ? kNoFit32 : static_cast<uint32_t>(entry.raw));
    put16(record, static_cast<uint32_t>(entry.name.size()));
    put16(record, zip64 ? 28 : 0);
    put16(record, 0);  // comment length
    put16(record, 0);  // disk number
    put16(record, 0);  // internal attributes
    put32(record, kArchiveAttribute);
    put32(record, zip64 ? kNoFit32 : static_cast<uint32_t>(entry.local_offset));
    record.append(entry.name);
    if (zip64) {
      put16(record, kZip64ExtraId);
      put16(record, 24);
      put64(record, entry.raw);
      put64(record, entry.packed);
      put64(record, entry.local_offset);
    }
    // count_ rises only for entries whose directory record is in place.
    ++w.count_;
    end_entry(item, entry, 0);
  }

  package_writer& w;
  engine& e;
  const std::vector<package_item>& items;
  std::vector<uint32_t>& results;
  std::deque<std::unique_ptr<chunk_job>> inflight;
  std::map<size_t, open_entry> entries;
  std::set<std::string, std::less<>> pending_names;
  std::multiset<std::string, std::less<>> pending_folders;
  size_t next = 0;          // the next item to open
  size_t current = 0;       // the item being read, when `reading`
  bool reading = false;
  bool first_chunk = false;
  uint64_t read_so_far = 0;
  unique_fd fd;
  bool stop = false;        // a cancel or a failure: nothing more is read
  std::string probe_buffer;
};

package_writer::package_writer(writer::sink out, package_options options)
    : out_(std::move(out)), options_(std::move(options)) {}

package_writer::~package_writer() = default;

uint32_t package_writer::emit(std::string_view bytes) {
  // Only a package without ZIP64 has a size limit; any sink failure becomes the write-failed code
  // and is latched.
  if (!options_.zip64 && offset_ + bytes.size() > kMaxFormatSize) return failed_ = kZipWriteFailed;
  if (out_(bytes) != 0) return failed_ = kZipWriteFailed;
  offset_ += bytes.size();
  return 0;
}

uint32_t package_writer::add_file(std::string_view name, const std::string& source) {
  try {
    // One item added as a batch of one; its result is the only one.
    return add_files({package_item{std::string(name), source}}).front();
  } catch (const std::bad_alloc&) {
    return kZipNoMemory;
  }
}

std::vector<uint32_t> package_writer::add_files(const std::vector<package_item>& items) {
  std::vector<uint32_t> results(items.size(), kNoResult);
  // A failed or closed writer refuses the whole batch without reading anything.
  if (failed_ != 0 || closed_) {
    std::fill(results.begin(), results.end(), failed_ != 0 ? kZipPreviousError : kZipEnded);
    return results;
  }
  try {
    // The engine and its threads are made on the first batch and kept for the writer's life; 0
    // threads means one per processor.
    if (!engine_) engine_ = std::make_unique<engine>(options_.threads != 0 ? options_.threads : processor_count());
    engine::batch b(*this, items, results);
    b.run();
  } catch (const std::bad_alloc&) {
    failed_ = kZipNoMemory;
    for (uint32_t& r : results) {
      // Items already decided keep their codes; only undecided ones take the memory code.
      if (r == kNoResult) r = kZipNoMemory;
    }
  }
  return results;
}

package_stats package_writer::stats() const noexcept {
  if (!engine_) return {};
  // Read under the lock, because workers add deflate time while they run.
  std::lock_guard<std::mutex> l(engine_->lock);
  return engine_->stats;
}

uint32_t package_writer::close() {
  if (failed_ != 0) return kZipPreviousError;
  if (closed_) return kZipEnded;
  // Set first, so a close that fails cannot be tried again.
  closed_ = true;
  try {
    const uint64_t cd_offset = offset_;
    // Without ZIP64 the entry count must be within kMaxEntries, and the directory and end record
    // must fit the size limit.
    if (!options_.zip64 && (count_ > kMaxEntries || cd_offset + central_.size() + kEndRecordSize > kMaxFormatSize)) {
      return failed_ = kZipWriteFailed;
    }
    std::string tail;
    if (options_.zip64) {
      // The ZIP64 end record goes right after the directory; the locator that follows it names its
      // offset.
      const uint64_t end64_offset = cd_offset + central_.size();
      put32(tail, kZip64EndSignature);
      // 44 bytes follow this field: the 56-byte record minus its signature and this size field.
      put64(tail, 44);  // size of the rest of this record
      put16(tail, kPackageMadeBy);
      put16(tail, kPackageNeededZip64);
      put32(tail, 0);  // this disk
      put32(tail, 0);  // disk of the central directory
      put64(tail, count_);
      put64(tail, count_);
      put64(tail, central_.size());
      put64(tail, cd_offset);
      put32(tail, kZip64LocatorSignature);
      put32(tail, 0);
      put64(tail, end64_offset);
      put32(tail, 1);  // disks in all
    }
    // Values too large for the classic record are written as all ones, which sends readers to the
    // ZIP64 record; 0xFFFF or more entries give 0xFFFF.
    auto fit16 = [](uint64_t v) { return v >= 0xFFFF ? 0xFFFFu : static_cast<uint32_t>(v); };
    auto fit32 = [](uint64_t v) { return v >= kNoFit32 ? kNoFit32 : static_cast<uint32_t>(v); };
    put32(tail, kEndSignature);
    put16(tail, 0);
    put16(tail, 0);
    put16(tail, fit16(count_));
    put16(tail, fit16(count_));
    put32(tail, fit32(central_.size()));
    put32(tail, fit32(cd_offset));
    put16(tail, 0);
    // A failure here has already been latched by emit.
    if (emit(central_) != 0 || emit(tail) != 0) return kZipWriteFailed;
    return 0;
  } catch (const std::bad_alloc&) {
    return failed_ = kZipNoMemory;
  }
}

// ------------------------------------------------------------------------------------------------
// Reader

namespace {

// What read_directory keeps of one entry once it has passed the checks: the cleaned name, where
// its data starts in the archive, and the sizes and CRC to check the content against.
struct directory_entry {
  std::string name;
  bool folder = false;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t packed_size = 0;
  uint64_t size = 0;
  uint64_t data_offset = 0;
};

uint64_t get64(std::string_view s, size_t at) {
  return static_cast<uint64_t>(get32(s, at)) | (static_cast<uint64_t>(get32(s, at + 4)) << 32);
}

// Replaces the 32-bit fields that say "see the ZIP64 field" (all ones) with the values of that
// field, which holds only those, in this order. False when the field is missing or too short.
bool apply_zip64(std::string_view extra, uint64_t& size, uint64_t& packed, uint64_t& offset) {
  // The order is fixed: size, packed size, offset, each present only when its 32-bit field is all
  // ones. Example: with only the offset all ones, need is 8 and the field's first 8 bytes are the
  // offset.
  uint64_t* wanted[3] = {&size, &packed, &offset};
  size_t need = 0;
  for (uint64_t* v : wanted) need += *v == 0xFFFFFFFF ? 8 : 0;
  if (need == 0) return true;
  // Walks the extra blocks; a block whose length runs past the end refuses the record.
  for (size_t at = 0; extra.size() - at >= 4;) {
    const uint16_t id = get16(extra, at);
    const size_t len = get16(extra, at + 2);
    if (extra.size() - at - 4 < len) return false;
    if (id == kZip64ExtraId) {
      if (len < need) return false;
      size_t pos = at + 4;
      for (uint64_t* v : wanted) {
        if (*v == 0xFFFFFFFF) {
          *v = get64(extra, pos);
          pos += 8;
        }
      }
      return true;
    }
    at += 4 + len;
  }
  return false;
}

// Finds the end record: the last signature from which the record and its comment reach exactly to the
// end of the archive.
bool find_end(std::string_view a, size_t& at) {
  if (a.size() < kEndRecordSize) return false;
  // A comment holds at most 0xFFFF bytes, so the end record starts no earlier than this.
  size_t lowest = a.size() - kEndRecordSize > 0xFFFF ? a.size() - kEndRecordSize - 0xFFFF : 0;
  // Scans backwards so the last signature wins; the length test keeps a signature inside a comment
  // from being taken.
  for (size_t pos = a.size() - kEndRecordSize + 1; pos-- > lowest;) {
    if (get32(a, pos) == kEndSignature && pos + kEndRecordSize + get16(a, pos + 20) == a.size()) {
      at = pos;
      return true;
    }
  }
  return false;
}

// A refusal: the reason goes to the diagnostic sink, since the code alone (1392 for every kind of
// damage) does not tell a user which archive writer or option to change.
uint32_t refuse(uint32_t code, const std::string& why) {
  emit_diagnostic(5, "zip", ("archive refused: " + why).c_str());
  return code;
}
uint32_t damaged(const char* why) { return refuse(win::kFileCorrupt, why); }

// Reads and checks the directory: 0; 1392 for anything damaged or unsafe, 50 for encryption or a
// compression method other than stored and deflated, 223 past `max_total`.
uint32_t read_directory(std::string_view a, uint64_t max_total, std::vector<directory_entry>& entries) {
  size_t end = 0;
  if (!find_end(a, end)) return damaged("no end record");
  uint32_t disk = get16(a, end + 4);
  uint32_t cd_disk = get16(a, end + 6);
  uint64_t count_here = get16(a, end + 8);
  uint64_t count = get16(a, end + 10);
  uint64_t cd_size = get32(a, end + 12);
  uint64_t cd_offset = get32(a, end + 16);
  // The directory ends where the end records begin: at the ZIP64 end record when a locator names
  // one, else at the end record.
  size_t records = end;
  constexpr size_t kLocatorSize = 20;
  constexpr size_t kZip64EndSize = 56;
  // A ZIP64 locator sits right before the end record; the values of the record it names replace
  // the classic ones.
  if (end >= kLocatorSize && get32(a, end - kLocatorSize) == kZip64LocatorSignature) {
    const uint64_t end64 = get64(a, end - kLocatorSize + 8);
    if (get32(a, end - kLocatorSize + 4) != 0 || get32(a, end - kLocatorSize + 16) != 1) return damaged("a multi-disk ZIP64 locator");
    // The ZIP64 end record must lie before the locator, with at least 56 bytes for it.
    if (end64 > end - kLocatorSize || end - kLocatorSize - end64 < kZip64EndSize) return damaged("the ZIP64 end record lies outside the archive");
    const auto at = static_cast<size_t>(end64);
    // Its size field plus the 12 bytes before it must reach exactly to the locator.
    if (get32(a, at) != kZip64EndSignature || get64(a, at + 4) + 12 != end - kLocatorSize - end64) return damaged("a damaged ZIP64 end record");
    disk = get32(a, at + 16);
    cd_disk = get32(a, at + 20);
    count_here = get64(a, at + 24);
    count = get64(a, at + 32);
    cd_size = get64(a, at + 40);
    cd_offset = get64(a, at + 48);
    records = at;
  }
  if (disk != 0 || cd_disk != 0 || count_here != count) return damaged("a multi-disk archive");
  // The directory must lie wholly before the end records.
  if (cd_offset > records || cd_size > records - cd_offset) return damaged("the directory lies outside the archive");
  // Each record needs at least 46 bytes, which bounds count before reserve uses it.
  if (count > cd_size / kCentralHeaderSize) return damaged("more entries than the directory holds");

  uint64_t total = 0;
  size_t pos = static_cast<size_t>(cd_offset);
  const size_t cd_end = static_cast<size_t>(cd_offset + cd_size);
  std::set<std::string> files;
  std::set<std::string> folders;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (cd_end - pos < kCentralHeaderSize || get32(a, pos) != kCentralSignature) return damaged("a damaged directory record");
    directory_entry e;
    uint16_t flags = get16(a, pos + 8);
    e.method = get16(a, pos + 10);
    e.crc = get32(a, pos + 16);
    // The CRC as written in the directory, compared below with the local header's.
    const uint32_t raw_crc_packed_size[3] = {get32(a, pos + 16), get32(a, pos + 20), get32(a, pos + 24)};
    e.packed_size = get32(a, pos + 20);
    e.size = get32(a, pos + 24);
    size_t name_len = get16(a, pos + 28);
    size_t extra_len = get16(a, pos + 30);
    size_t comment_len = get16(a, pos + 32);
    uint16_t start_disk = get16(a, pos + 34);
    uint64_t local = get32(a, pos + 42);
    // Name, extra field and comment must fit in what is left of the directory.
    if (cd_end - pos - kCentralHeaderSize < name_len + extra_len + comment_len) return damaged("a directory record runs past the directory");
    std::string_view raw_name = a.substr(pos + kCentralHeaderSize, name_len);
    // At most 200 bytes of the raw name go into the diagnostics.
    const std::string shown(raw_name.substr(0, 200));
    if (!apply_zip64(a.substr(pos + kCentralHeaderSize + name_len, extra_len), e.size, e.packed_size, local)) {
      return damaged(("the ZIP64 field of \"" + shown + "\" is missing or short").c_str());
    }
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;

    if (flags & (kFlagEncrypted | kFlagStrongEncryption)) return refuse(win::kNotSupported, "\"" + shown + "\" is encrypted");
    if (e.method != kMethodStored && e.method != kMethodDeflated) {
      return refuse(win::kNotSupported, "\"" + shown + "\" uses compression method " + std::to_string(e.method) +
                                            "; only stored (0) and deflated (8) are read");
    }
    if (e.method == kMethodStored && e.packed_size != e.size) return damaged("a stored entry whose sizes differ");
    if (start_disk != 0) return damaged("an entry on another disk");
    // A trailing "/" or "\" marks a folder; it is removed before the name is checked.
    e.folder = !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\');
    if (e.folder) {
      raw_name.remove_suffix(1);
      if (e.size != 0) return damaged("a folder entry with content");
    }
    // Example: the folder "./a/./b/" becomes "a/b" once its trailing "/" is gone.
    const std::string cleaned = without_dot_parts(raw_name);
    std::optional<std::string> name = entry_name(cleaned);
    // "./" names the archive's own top folder (bsdtar writes it): nothing to make.
    const bool top_folder = e.folder && !raw_name.empty() && cleaned.empty();
    if (!name && !top_folder) return damaged(("an unsafe or malformed entry name \"" + shown + "\"").c_str());
    if (name) e.name = std::move(*name);
    // The sum of declared sizes is checked as it grows; inflate_pieces holds each entry to its
    // declared size, so this bounds what is produced.
    total += e.size;
    if (total > max_total) {
      return refuse(win::kFileTooLarge, "the content is larger than the bound of " + std::to_string(max_total) + " bytes");
    }

    // The local header must repeat what the directory says, and its data must end before the
    // directory begins.
    if (local > cd_offset || cd_offset - local < kLocalHeaderSize || get32(a, static_cast<size_t>(local)) != kLocalSignature) {
      return damaged(("no local header where the directory puts \"" + shown + "\"").c_str());
    }
    const auto lh = static_cast<size_t>(local);
    uint16_t local_flags = get16(a, lh + 6);
    if (local_flags & (kFlagEncrypted | kFlagStrongEncryption)) return refuse(win::kNotSupported, "\"" + shown + "\" is encrypted");
    if (get16(a, lh + 8) != e.method) return damaged("the local header names another method than the directory");
    size_t local_name_len = get16(a, lh + 26);
    size_t local_extra_len = get16(a, lh + 28);
    // The local name and extra field must end before the directory does.
    if (cd_offset - local - kLocalHeaderSize < local_name_len + local_extra_len) return damaged("a local header runs past its data");
    // Without a data descriptor the local header repeats the sizes and the CRC; where either side
    // holds "see the ZIP64 field" (a local one always does when it has that field), the values
    // compared are those of the fields.
    if (!(local_flags & kFlagDataDescriptor)) {
      uint64_t local_size = get32(a, lh + 22), local_packed = get32(a, lh + 18), no_offset = 0;
      if (!apply_zip64(a.substr(lh + kLocalHeaderSize + local_name_len, local_extra_len), local_size, local_packed, no_offset) ||
          get32(a, lh + 14) != raw_crc_packed_size[0] || local_packed != e.packed_size || local_size != e.size) {
        return damaged(("the local header of \"" + shown + "\" disagrees with the directory").c_str());
      }
    }
    // The data starts after the local header's own name and extra field, whose length may differ
    // from the directory's.
    e.data_offset = local + kLocalHeaderSize + local_name_len + local_extra_len;
    if (e.data_offset > cd_offset || e.packed_size > cd_offset - e.data_offset) return damaged("an entry's data runs into the directory");
    // Byte for byte, before the trailing "/" of a folder was taken off.
    std::string_view central_name = a.substr(pos - comment_len - extra_len - name_len, name_len);
    // The local name must have the same length and bytes as the directory's.
    if (local_name_len != name_len || a.substr(lh + kLocalHeaderSize, name_len) != central_name) {
      return damaged(("the local name of \"" + shown + "\" differs from the directory's").c_str());
    }
    // A top folder is checked like any other entry but not kept.
    if (!top_folder) entries.push_back(std::move(e));
  }
  // Bytes left after the last record count as damage.
  if (pos != cd_end) return damaged("the directory is longer than its records");

  // A name given twice, or a file that another entry needs as a folder, would make the result depend
  // on the order of writing.
  for (const directory_entry& e : entries) {
    for (size_t slash = e.name.find('/'); slash != std::string::npos; slash = e.name.find('/', slash + 1)) {
      folders.insert(e.name.substr(0, slash));
    }
  }
  std::set<std::string> folder_entries;
  for (const directory_entry& e : entries) {
    if (e.folder) {
      // Folder entries may not repeat, nor share a name with a file already seen.
      if (!folder_entries.insert(e.name).second || files.count(e.name)) return damaged("a folder named twice");
    } else {
      // A file may not repeat, nor share its name with a folder that another entry's path or a
      // folder entry uses.
      if (!files.insert(e.name).second || folders.count(e.name) || folder_entries.count(e.name)) {
        return damaged("a file named twice, or also used as a folder");
      }
    }
  }
  return 0;
}

}  // namespace

// Nothing reaches the visitor until the whole directory has passed; entries are then visited in
// directory order as begin, content pieces, end. Any nonzero visitor code stops reading and is
// returned as it is.
uint32_t read_archive(std::string_view archive, entry_visitor& visit, uint64_t max_total) {
  try {
    std::vector<directory_entry> entries;
    if (const uint32_t rc = read_directory(archive, max_total, entries); rc != 0) return rc;
    for (directory_entry& d : entries) {
      if (const uint32_t rc = visit.begin(entry_info{d.name, d.folder, d.size}); rc != 0) return rc;
      std::string_view data = archive.substr(static_cast<size_t>(d.data_offset), d.packed_size);
      uLong crc = ::crc32(0L, Z_NULL, 0);
      auto piece = [&](std::string_view bytes) -> uint32_t {
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
        return visit.content(bytes);
      };
      uint32_t rc = 0;
      if (d.method == kMethodStored) {
        // Stored data goes out in kPiece slices, the same size as inflated pieces.
        for (size_t off = 0; off < data.size() && rc == 0; off += kPiece) rc = piece(data.substr(off, kPiece));
      } else {
        rc = inflate_pieces(data, d.size, piece);
      }
      if (rc != 0) return rc;
      // The CRC is compared only after all of the entry's content has gone to the visitor, so the
      // visitor has seen every piece before the damage code comes back.
      if (static_cast<uint32_t>(crc) != d.crc) return damaged("an entry's CRC-32 does not match its content");
      if ((rc = visit.end()) != 0) return rc;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return win::kNotEnoughMemory;
  }
}

// Collects into a local vector and moves it to `out` only on success, so `out` is empty after any
// failure.
uint32_t read_archive(std::string_view archive, std::vector<entry>& out, uint64_t max_total) {
  out.clear();
  struct collector final : entry_visitor {
    std::vector<entry> entries;
    uint32_t begin(const entry_info& e) override {
      // Folders are collected as entries with empty content.
      entries.push_back(entry{e.name, {}, e.folder});
      return 0;
    }
    uint32_t content(std::string_view piece) override {
      entries.back().content.append(piece);
      return 0;
    }
    uint32_t end() override { return 0; }
  };
  try {
    collector c;
    if (const uint32_t rc = read_archive(archive, c, max_total); rc != 0) return rc;
    out = std::move(c.entries);
    return 0;
  } catch (const std::bad_alloc&) {
    out.clear();
    return win::kNotEnoughMemory;
  }
}

}  // namespace qmo::sys::zip
