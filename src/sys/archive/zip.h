// ZIP archives: a writer that produces stored or deflated entries with UTF-8 names, and a reader that
// checks a whole archive before giving out anything of it.
//
// `writer` speaks only the plain format: no ZIP64, no encryption, no spanning, methods 0 (stored)
// and 8 (deflated). `package_writer` writes support packages: sequential entries read from files,
// with data descriptors, optional ZIP64 records and optional traditional encryption. The reader
// understands ZIP64 records and data descriptors but no encryption. Entry names are relative paths
// with "/" between folders.
//
// Every function of `writer` and the reader returns 0 or a Windows code (win_codes.h);
// `package_writer` returns its own result codes (below). None throws (8 or 0x300 when memory runs
// out).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qmo::sys::zip {

// Largest archive, entry or offset the plain format can describe.
inline constexpr uint64_t kMaxFormatSize = 0xFFFFFFFFull;
// Largest number of entries the plain format can describe.
inline constexpr uint64_t kMaxEntries = 0xFFFFull;
// Default bound on the uncompressed content of all entries that the reader accepts.
inline constexpr uint64_t kMaxUnpackedTotal = uint64_t{1} << 30;

// The name as an entry name: the parts of `path`, separated by "/" or "\", joined with "/". Empty when
// the path is not relative: no parts, an empty part (leading, trailing or doubled separator), a part
// "." or "..", a NUL byte, or bytes that are not UTF-8.
[[nodiscard]] std::optional<std::string> entry_name(std::string_view path);

// Writes an archive through a sink, one entry after another. The sink takes the next bytes of the
// archive and returns 0 or the code of its failure; after any failure the writer refuses further work
// and what the sink received must be discarded.
class writer {
 public:
  using sink = std::function<uint32_t(std::string_view bytes)>;
  explicit writer(sink out);

  // Adds an entry. `name` must already be an entry name (entry_name gives one). The content is
  // deflated, or stored when deflating does not make it smaller. 87 for a name that is not an entry
  // name, that was added before, or of which one is the folder of the other ("a" and "a/b"); 223 when the content or the archive would pass kMaxFormatSize or
  // the entries kMaxEntries; else the sink's code.
  [[nodiscard]] uint32_t add(std::string_view name, std::string_view content);

  // Writes the central directory and the end record. 223 when they would pass kMaxFormatSize, else
  // 0 or the sink's code. Nothing may be added afterwards.
  [[nodiscard]] uint32_t finish();

  // Bytes given to the sink so far.
  [[nodiscard]] uint64_t size() const noexcept { return offset_; }

 private:
  uint32_t emit(std::string_view bytes);

  sink out_;
  uint64_t offset_ = 0;
  uint32_t failed_ = 0;
  bool finished_ = false;
  std::string central_;  // central directory records of the entries so far
  std::set<std::string, std::less<>> files_;    // names added
  std::set<std::string, std::less<>> folders_;  // folders the names added pass through
  uint64_t count_ = 0;
};

// Result codes of the package writer; package_result_text gives the text the support log shows.
inline constexpr uint32_t kZipOk = 0;
inline constexpr uint32_t kZipCreateFailed = 0x200;      // the output could not be created or opened
inline constexpr uint32_t kZipNoMemory = 0x300;
inline constexpr uint32_t kZipWriteFailed = 0x400;       // the output refused bytes, or too large
inline constexpr uint32_t kZipReadFailed = 0x800;        // the source could not be read
inline constexpr uint32_t kZipBadArguments = 0x10000;    // not an entry name, a name given twice, no package
inline constexpr uint32_t kZipPreviousError = 0x40000;   // a failure before left the output unusable
inline constexpr uint32_t kZipEnded = 0x50000;           // the package was closed already
inline constexpr uint32_t kZipNotForWriting = 0x80000;   // a package not opened for writing
inline constexpr uint32_t kZipInitFailed = 0x1000000;    // no random bytes for an encryption header
inline constexpr uint32_t kZipFlateError = 0x5000000;    // the deflater failed
// The cancel flag stopped an entry; the entry is left out of the directory and the package stays a
// valid archive of the entries completed before.
inline constexpr uint32_t kZipCancelled = 995;

// The log text of a package writer result ("unknown zip result code" for codes it does not know).
[[nodiscard]] const char* package_result_text(uint32_t code) noexcept;

// Whether an entry of that name is stored rather than deflated: names of already compressed
// archives (".Z", ".zip", ".zoo", ".arc", ".lzh", ".arj", ".gz", ".tgz", in any case).
[[nodiscard]] bool stored_by_name(std::string_view name) noexcept;

// How far a package has come; given to package_options::progress.
struct package_progress {
  uint64_t entries = 0;    // entries complete
  uint64_t bytes_in = 0;   // bytes of sources taken into the package
  uint64_t bytes_out = 0;  // bytes of the package so far
};

// Where the time of a package went, summed over the threads: reading sources, deflating (the cheap
// look at compressibility included) and handing output to the sink (encryption included).
struct package_stats {
  uint64_t read_ns = 0;
  uint64_t deflate_ns = 0;
  uint64_t write_ns = 0;
  unsigned threads = 0;    // threads that deflated
};

struct package_options {
  bool zip64 = false;     // ZIP64 extra fields on every entry and ZIP64 end records (version 45)
  std::string password;   // traditional encryption of every entry when not empty
  const std::atomic<bool>* cancel = nullptr;  // looked at between reads; stops the entry
  // Threads that deflate: 0 for one per processor; 1 deflates on the caller's thread.
  unsigned threads = 0;
  // Called on the caller's thread as output goes out; may be empty.
  std::function<void(const package_progress&)> progress;
};

// One file for package_writer::add_files: its entry name and its path. With `fd` (>= 0) the content
// is read from that open descriptor (from its current position; the caller keeps it open until the
// call returns) and `source` only names it; the caller has chosen the file, so no name is opened.
struct package_item {
  std::string name;
  std::string source;
  int fd = -1;
};

// Writes a support package through a sink, one file after another and never seeking back: each
// entry is a local header, the data (read in 16 KiB blocks) and a data descriptor; close() writes the
// central directory and the end records. After a failure of the sink every call gives
// kZipPreviousError and what the sink received must be discarded. One thread at a time.
//
// Deflating runs on threads of the writer's own (package_options::threads): an entry is cut into
// chunks of 1 MiB that are deflated at once and joined into one deflate stream, and add_files
// deflates the next entries while the current one goes out; the caller's thread reads the sources
// and calls the sink, in order. Memory stays at a few chunks per thread whatever the entry sizes.
// An entry the name rule deflates is stored instead when it is larger than 64 KiB and a fast deflate
// of four 16 KiB samples spread over it gains less than 3% (random or already compressed data).
class package_writer {
 public:
  package_writer(writer::sink out, package_options options);
  ~package_writer();
  package_writer(const package_writer&) = delete;
  package_writer& operator=(const package_writer&) = delete;

  // Adds the regular file `source` under `name` (separated by "/" or "\"; entry_name must accept
  // it), with the file's modification time, stored or deflated by stored_by_name. kZipBadArguments
  // for a bad or repeated name, or one of which one is the folder of the other ("a" and "a/b"); kZipCreateFailed when the source cannot be opened or is no regular
  // file; kZipReadFailed when reading it fails (the entry is left out, the package stays valid);
  // kZipWriteFailed when the sink fails or the plain format cannot hold the entry; kZipCancelled.
  [[nodiscard]] uint32_t add_file(std::string_view name, const std::string& source);

  // Adds the files in order, as add_file would one after another, deflating several at once. The
  // result of each item, as add_file gives it; after a cancel, every item not complete has
  // kZipCancelled, and after a sink failure kZipPreviousError.
  [[nodiscard]] std::vector<uint32_t> add_files(const std::vector<package_item>& items);

  [[nodiscard]] package_stats stats() const noexcept;

  // Writes the central directory and the end records. kZipEnded when called twice.
  [[nodiscard]] uint32_t close();

  [[nodiscard]] uint64_t size() const noexcept { return offset_; }
  [[nodiscard]] uint64_t entries() const noexcept { return count_; }

 private:
  uint32_t emit(std::string_view bytes);

  writer::sink out_;
  package_options options_;
  uint64_t offset_ = 0;
  uint64_t count_ = 0;
  uint32_t failed_ = 0;
  bool closed_ = false;
  std::string central_;
  std::set<std::string, std::less<>> names_;    // entries added
  std::set<std::string, std::less<>> folders_;  // folders the entries added pass through
  struct engine;
  std::unique_ptr<engine> engine_;  // the deflating threads, started on the first entry
};

// One entry of an archive that was read.
struct entry {
  std::string name;     // entry name as entry_name gives it ("/" between parts)
  std::string content;  // the uncompressed bytes, CRC-checked
  bool folder = false;  // an explicit folder entry (name written with a trailing "/"; no content)
};

// What the reader tells of an entry before its content.
struct entry_info {
  std::string name;     // entry name as entry_name gives it ("/" between parts)
  bool folder = false;  // an explicit folder entry (no content)
  uint64_t size = 0;    // the declared size of the uncompressed content
};

// Receives the entries of an archive one after another: begin, the content in pieces of at most
// 64 KiB, then end once the content is complete and its CRC-32 matched. A code other than 0 from any
// of them stops the reading and is returned.
class entry_visitor {
 public:
  virtual ~entry_visitor() = default;
  virtual uint32_t begin(const entry_info& e) = 0;
  virtual uint32_t content(std::string_view piece) = 0;
  virtual uint32_t end() = 0;
};

// Reads a whole archive held in memory, handing each entry's content to `visit` as it is inflated,
// so that memory stays at one piece beyond the archive itself however large the content is.
// Everything that can be checked without inflating is checked before the first entry is given out:
// the end record, the central directory and each local header must agree and lie inside the bytes;
// the method is 0 or 8 without encryption; the name is an entry name, given once, and no file's name
// is the folder of another entry; and all content together stays within `max_total` bytes (on the
// declared sizes). Each entry's content must then inflate to exactly its declared size with a
// matching CRC-32: when it does not, reading stops with 1392 after the entries before it were given
// out, so a caller that writes entries out keeps them apart (a staging folder) until the whole
// archive has been read. Parts "." of a stored name are dropped ("./a" is "a", as some archivers
// write it), and a folder entry "./" (the archive's own top folder) is skipped. 0; 1392 for
// a damaged or unsafe archive; 50 for an encrypted entry or a method other than 0 and 8; 223 when
// the content is over `max_total`; 8 when memory runs out; else the visitor's code. The reason of a
// refusal goes to the diagnostic sink (category "zip").
[[nodiscard]] uint32_t read_archive(std::string_view archive, entry_visitor& visit,
                                    uint64_t max_total = kMaxUnpackedTotal);

// The same into memory: 0 with the entries in directory order, or the code (`out` is then empty).
[[nodiscard]] uint32_t read_archive(std::string_view archive, std::vector<entry>& out,
                                    uint64_t max_total = kMaxUnpackedTotal);

}  // namespace qmo::sys::zip
