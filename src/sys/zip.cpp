/*
 * Writes and reads ZIP archives in memory, using zlib for raw deflate and CRC-32. A writer sends
 * each entry's local header and data to its sink as add is called and keeps the matching central
 * record in central_. finish then appends that directory and the end record; after finish or any
 * sticky failure, further calls are refused. Reading first validates the whole directory with
 * read_directory, then streams each entry through an entry_visitor as begin, content pieces and
 * end, checking the CRC last. Sizes and offsets are written and read as 32-bit fields.
 */
#include "sys/zip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <new>
#include <set>

#include "sys/utf.h"
#include "sys/win_codes.h"

namespace qmo::sys::zip {
namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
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
// Unix mode 100644 (regular file, rw-r--r--) goes in the upper 16 bits, where a Unix made-by value
// puts it.
constexpr uint32_t kFileAttributes = (0100644u << 16);

// zlib counts in uInt; larger buffers are fed in slices of this size.
constexpr size_t kSlice = 1u << 30;

// Every field is little-endian and put32 writes the low half first, so put32(s, 0x04034b50) gives
// the bytes 50 4b 03 04.
void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
// These helpers do no bounds check: callers must ensure that at + 2 (at + 4 for get32) lies within
// s.
uint16_t get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t get32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(get16(s, at)) | (static_cast<uint32_t>(get16(s, at + 2)) << 16);
}

uint32_t crc_of(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // An empty view skips the loop and yields the CRC of nothing, which is 0.
  for (size_t off = 0; off < bytes.size(); off += kSlice) {
    size_t n = std::min(kSlice, bytes.size() - off);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + off), static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(crc);
}

// The DOS form of the local time now; the format cannot express years before 1980 or after 2107.
void dos_now(uint16_t& time_out, uint16_t& date_out) {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  if (::localtime_r(&now, &tm) == nullptr || tm.tm_year < 80) {
    time_out = 0;
    date_out = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  // Years past 2107 clamp to 127, the largest seven-bit value. Seconds are stored halved, so
  // 14:37:59 becomes (14 << 11) | (37 << 5) | 29 and reads back as :58; a leap second 60 is first
  // capped to 59.
  int year = std::min(tm.tm_year - 80, 127);
  time_out = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (std::min(tm.tm_sec, 59) / 2));
  date_out = static_cast<uint16_t>((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Raw deflate of the whole content; false when zlib fails (only for lack of memory).
bool deflate_all(std::string_view in, std::string& out) {
  z_stream s {};
  if (::deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound gives the worst-case output for the whole input, so a single buffer holds the
  // whole result.
  out.resize(::deflateBound(&s, static_cast<uLong>(in.size())));
  size_t in_off = 0;
  size_t out_off = 0;
  int rc = Z_OK;
  // Input and output go in windows of at most kSlice bytes because avail_in and avail_out are
  // uInt. Each round resumes where zlib stopped, and Z_FINISH is requested only once the window
  // reaches the end of the input.
  while (rc == Z_OK) {
    size_t in_n = std::min(kSlice, in.size() - in_off);
    size_t out_n = std::min(kSlice, out.size() - out_off);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_off));
    s.avail_in = static_cast<uInt>(in_n);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + out_off);
    s.avail_out = static_cast<uInt>(out_n);
    bool last = in_off + in_n == in.size();
    rc = ::deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
    in_off += in_n - s.avail_in;
    out_off += out_n - s.avail_out;
    if (rc == Z_BUF_ERROR && out_off == out.size()) break;  // cannot happen within deflateBound
    // Z_BUF_ERROR only means no progress this round, so the loop continues with fresh windows.
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  ::deflateEnd(&s);
  // Only Z_STREAM_END means the whole stream was written; the buffer is then cut to the bytes
  // produced.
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
  // A failed init is reported as bad_alloc, which callers turn into kNotEnoughMemory.
  if (::inflateInit2(&s, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  std::string out(kPiece, '\0');
  size_t in_off = 0;
  uint64_t produced = 0;
  // Starts as the corrupt code; only a stream that ends exactly at the end of `in` with exactly
  // `size` bytes sets it to 0.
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
    // Checked before the piece is passed on, so the sink never sees bytes past `size`. With size
    // 100 and a call yielding 150, none of those 150 bytes is delivered.
    if (produced > size) break;  // more content than declared
    if (got != 0) {
      if (const uint32_t sink_rc = piece(std::string_view(out.data(), got)); sink_rc != 0) {
        result = sink_rc;
        break;
      }
    }
    if (rc == Z_STREAM_END) {
      if (produced == size && in_off == in.size()) result = 0;
      break;
    }
    // Z_BUF_ERROR arrives here when the input runs out before the stream ends, so a truncated
    // stream gives the corrupt code instead of looping.
    if (rc != Z_OK) break;  // damaged stream, or it ends early (no progress possible)
  }
  ::inflateEnd(&s);
  return result;
}

}  // namespace

// Parts split at '/' or '\' are joined with '/', so "a\b/c" becomes "a/b/c". An empty part (a
// leading, trailing or doubled separator), "." or ".." refuses the whole path, as do NUL bytes and
// malformed UTF-8.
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

// ------------------------------------------------------------------------------------------------
// Writer

writer::writer(sink out) : out_(std::move(out)) {}

uint32_t writer::emit(std::string_view bytes) {
  // The limit is checked before calling the sink, so offset_ counts exactly the bytes the sink
  // accepted. Any failure is kept in failed_, and every later add and finish returns it.
  if (offset_ + bytes.size() > kMaxFormatSize) return failed_ = win::kFileTooLarge;
  uint32_t rc = out_(bytes);
  if (rc != 0) return failed_ = rc;
  offset_ += bytes.size();
  return 0;
}

uint32_t writer::add(std::string_view name, std::string_view content) {
  if (failed_ != 0) return failed_;
  if (finished_) return win::kInvalidParameter;
  try {
    std::optional<std::string> checked = entry_name(name);
    // The name must already be normalized (no backslash, no leading or trailing slash) and must
    // fit the 16-bit length field. Bad names return without setting failed_, so the writer stays
    // usable.
    if (!checked || *checked != name || name.size() > 0xFFFF) return win::kInvalidParameter;
    if (files_.count(name) || folders_.count(name)) return win::kInvalidParameter;
    std::vector<std::string_view> parents;
    // Each slash gives a parent: "a/b/c" yields "a" and "a/b". None may already be a file, and
    // after a successful add they join folders_, so a later file named "a/b" is refused.
    for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
      parents.push_back(name.substr(0, slash));
      if (files_.count(parents.back())) return win::kInvalidParameter;
    }
    if (content.size() > kMaxFormatSize || count_ >= kMaxEntries) return failed_ = win::kFileTooLarge;

    uint32_t crc = crc_of(content);
    std::string packed;
    uint16_t method = kMethodStored;
    // Empty content is stored without running deflate; other content is stored when deflating does
    // not make it smaller.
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
    // Guards the 32-bit cast of the header offset.
    if (offset_ > kMaxFormatSize) return failed_ = win::kFileTooLarge;
    const auto local_offset = static_cast<uint32_t>(offset_);
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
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
    // Bytes 4 to 29 of the local header, from version needed to extra length, are copied. Both
    // headers then carry the same method, time, CRC, sizes and name length, which the reader
    // requires.
    record.append(header, 4, kLocalHeaderSize - 4);  // version needed ... extra length, as above
    put16(record, 0);                                 // comment length
    put16(record, 0);                                 // disk number
    put16(record, 0);                                 // internal attributes
    put32(record, kFileAttributes);
    put32(record, local_offset);
    record.append(name);

    // The size is checked before the first byte goes out. A sink failure after the header leaves a
    // partial entry, but failed_ then stops all further use.
    if (offset_ + header.size() + data.size() > kMaxFormatSize) return failed_ = win::kFileTooLarge;
    uint32_t rc = emit(header);
    if (rc == 0) rc = emit(data);
    if (rc != 0) return rc;
    // The entry is recorded only once both its header and its data were accepted.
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
    // Set before anything can fail, so finish runs at most once; a failure here is also kept in
    // failed_.
    finished_ = true;
    if (offset_ + central_.size() + kEndRecordSize > kMaxFormatSize) return failed_ = win::kFileTooLarge;
    std::string end;
    put32(end, kEndSignature);
    put16(end, 0);  // this disk
    put16(end, 0);  // disk of the central directory
    // The per-disk and total counts are equal because there is one disk. The directory offset is
    // offset_ as it stands before the directory is emitted.
    put16(end, static_cast<uint32_t>(static_cast<uint32_t>(count_)));
    put16(end, static_cast<uint32_t>(static_cast<uint32_t>(count_)));
    put32(end, static_cast<uint32_t>(central_.size()));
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
// Reader

namespace {

// Holds what read_directory has checked about one entry. The name lacks a folder's trailing slash,
// and data_offset is the first byte of the packed data.
struct directory_entry {
  std::string name;
  bool folder = false;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t packed_size = 0;
  uint32_t size = 0;
  uint64_t data_offset = 0;
};

// Finds the end record: the last signature from which the record and its comment reach exactly to the
// end of the archive.
bool find_end(std::string_view a, size_t& at) {
  if (a.size() < kEndRecordSize) return false;
  // The comment length field allows at most 0xFFFF trailing bytes, which bounds the backward
  // search. For a 100-byte archive, the first position tried is 78.
  size_t lowest = a.size() - kEndRecordSize > 0xFFFF ? a.size() - kEndRecordSize - 0xFFFF : 0;
  for (size_t pos = a.size() - kEndRecordSize + 1; pos-- > lowest;) {
    // The comment length must reach exactly to the end, so a signature lying inside a comment is
    // not taken for the record.
    if (get32(a, pos) == kEndSignature && pos + kEndRecordSize + get16(a, pos + 20) == a.size()) {
      at = pos;
      return true;
    }
  }
  return false;
}

// Reads and checks the directory; false for anything damaged, unsupported or unsafe.
bool read_directory(std::string_view a, uint64_t max_total, std::vector<directory_entry>& entries) {
  size_t end = 0;
  if (a.size() > kMaxFormatSize || !find_end(a, end)) return false;
  uint16_t disk = get16(a, end + 4);
  uint16_t cd_disk = get16(a, end + 6);
  uint16_t count_here = get16(a, end + 8);
  uint16_t count = get16(a, end + 10);
  uint64_t cd_size = get32(a, end + 12);
  uint64_t cd_offset = get32(a, end + 16);
  // Only single-disk archives are accepted, and the directory must lie entirely before the end
  // record.
  if (disk != 0 || cd_disk != 0 || count_here != count) return false;
  if (cd_offset + cd_size > end) return false;

  uint64_t total = 0;
  size_t pos = static_cast<size_t>(cd_offset);
  const size_t cd_end = static_cast<size_t>(cd_offset + cd_size);
  std::set<std::string> files;
  std::set<std::string> folders;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // pos never passes cd_end, since each record's variable part is checked against the remaining
    // room before pos advances; the subtraction cannot wrap.
    if (cd_end - pos < kCentralHeaderSize || get32(a, pos) != kCentralSignature) return false;
    directory_entry e;
    uint16_t flags = get16(a, pos + 8);
    e.method = get16(a, pos + 10);
    e.crc = get32(a, pos + 16);
    e.packed_size = get32(a, pos + 20);
    e.size = get32(a, pos + 24);
    size_t name_len = get16(a, pos + 28);
    size_t extra_len = get16(a, pos + 30);
    size_t comment_len = get16(a, pos + 32);
    uint16_t start_disk = get16(a, pos + 34);
    uint64_t local = get32(a, pos + 42);
    if (cd_end - pos - kCentralHeaderSize < name_len + extra_len + comment_len) return false;
    std::string_view raw_name = a.substr(pos + kCentralHeaderSize, name_len);
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;

    if (flags & (kFlagEncrypted | kFlagStrongEncryption)) return false;
    if (e.method != kMethodStored && e.method != kMethodDeflated) return false;
    if (e.method == kMethodStored && e.packed_size != e.size) return false;
    if (start_disk != 0) return false;
    // A trailing slash or backslash marks a folder. It is removed before normalizing, and a folder
    // must declare size 0.
    e.folder = !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\');
    if (e.folder) {
      raw_name.remove_suffix(1);
      if (e.size != 0) return false;
    }
    std::optional<std::string> name = entry_name(raw_name);
    if (!name) return false;
    e.name = std::move(*name);
    // max_total caps the sum of declared sizes. Since inflate_pieces rejects any stream that
    // yields more than its declared size, this also caps what reading produces.
    total += e.size;
    if (total > max_total) return false;

    // The local header must repeat what the directory says, and its data must end before the
    // directory begins.
    if (local + kLocalHeaderSize > cd_offset || get32(a, static_cast<size_t>(local)) != kLocalSignature) return false;
    const auto lh = static_cast<size_t>(local);
    uint16_t local_flags = get16(a, lh + 6);
    if ((local_flags & (kFlagEncrypted | kFlagStrongEncryption)) || get16(a, lh + 8) != e.method) return false;
    // With a data descriptor, the local CRC and sizes are compared only when that flag is absent;
    // the central values are used either way.
    if (!(local_flags & kFlagDataDescriptor) &&
        (get32(a, lh + 14) != e.crc || get32(a, lh + 18) != e.packed_size || get32(a, lh + 22) != e.size)) {
      return false;
    }
    size_t local_name_len = get16(a, lh + 26);
    size_t local_extra_len = get16(a, lh + 28);
    e.data_offset = local + kLocalHeaderSize + local_name_len + local_extra_len;
    // Together with the header bound, this keeps every byte read for an entry before the
    // directory.
    if (e.data_offset + e.packed_size > cd_offset) return false;
    // Byte for byte, before the trailing "/" of a folder was taken off.
    std::string_view central_name = a.substr(pos - comment_len - extra_len - name_len, name_len);
    if (local_name_len != name_len || a.substr(lh + kLocalHeaderSize, name_len) != central_name) return false;
    entries.push_back(std::move(e));
  }
  // Bytes left over after count records mean the count and the directory size disagree.
  if (pos != cd_end) return false;

  // A name given twice, or a file that another entry needs as a folder, would make the result depend
  // on the order of writing.
  for (const directory_entry& e : entries) {
    // Every prefix ending before a slash is an implied folder: "a/b/c" adds "a" and "a/b".
    for (size_t slash = e.name.find('/'); slash != std::string::npos; slash = e.name.find('/', slash + 1)) {
      folders.insert(e.name.substr(0, slash));
    }
  }
  std::set<std::string> folder_entries;
  // A file may not share a name with another file, a folder entry or an implied folder, and a
  // folder entry may not repeat. Either writing order is caught, because each side checks the
  // other's set.
  for (const directory_entry& e : entries) {
    if (e.folder) {
      if (!folder_entries.insert(e.name).second || files.count(e.name)) return false;
    } else {
      if (!files.insert(e.name).second || folders.count(e.name) || folder_entries.count(e.name)) return false;
    }
  }
  return true;
}

}  // namespace

// Each entry, in directory order, sees begin, then content pieces of at most kPiece bytes, then
// end. A non-zero code from any of them stops reading and is returned.
uint32_t read_archive(std::string_view archive, entry_visitor& visit, uint64_t max_total) {
  try {
    std::vector<directory_entry> entries;
    if (!read_directory(archive, max_total, entries)) return win::kFileCorrupt;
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
        // Stored data is passed in kPiece slices; an empty stored entry makes no content call.
        for (size_t off = 0; off < data.size() && rc == 0; off += kPiece) rc = piece(data.substr(off, kPiece));
      } else {
        rc = inflate_pieces(data, d.size, piece);
      }
      if (rc != 0) return rc;
      // The CRC is compared only after all content was passed on, so a visitor may already hold
      // the bytes of an entry that then fails as corrupt.
      if (static_cast<uint32_t>(crc) != d.crc) return win::kFileCorrupt;
      if ((rc = visit.end()) != 0) return rc;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return win::kNotEnoughMemory;
  }
}

// Collects every entry in memory. out is cleared first and receives the entries only on success,
// so it is empty after any failure.
uint32_t read_archive(std::string_view archive, std::vector<entry>& out, uint64_t max_total) {
  out.clear();
  struct collector final : entry_visitor {
    std::vector<entry> entries;
    uint32_t begin(const entry_info& e) override {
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
