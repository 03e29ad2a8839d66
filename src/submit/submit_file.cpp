// basSubmitFile: one complete container in the spool folder, then a signal to the spool sender.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/boundary.h"
#include "base/product.h"
#include "base/product_information.h"
#include "base/settings_access.h"
#include "base/text.h"
#include "pelbase/submit.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "qmoCmnIS/qmoCmnIS.h"
#include "qmoCmnOS/qmoCmnOS.h"
#include "qmoEngLdr/qmoEngLdr.h"
#include "submit/container.h"
#include "submit/filters.h"
#include "submit/submit_internal.h"
#include "submit/task_module.h"
#include "sys/files/file_io.h"
#include "sys/text/guid_text.h"
#include "sys/modules/host_exports.h"
#include "sys/registry/registry_store.h"
#include "sys/machine/system_facts.h"
#include "sys/core/win_codes.h"

namespace qmo::submit {

namespace win = sys::win;

namespace {

// A failure to read the sample or to write the container: the code travels to the one place that
// answers it, and the partial container is removed on the way.
struct write_failure {
  uint32_t code;
};
[[noreturn]] void fail(uint32_t code) { throw write_failure{code ? code : static_cast<uint32_t>(win::kGenFailure)}; }
void check(uint32_t code) {
  if (code != 0) fail(code);
}

// A file of the shared file layer, closed when the object goes.
class file {
 public:
  file() = default;
  explicit file(QFS_HANDLE h) : h_(h) {}
  ~file() { close(); }
  file(const file&) = delete;
  file& operator=(const file&) = delete;
  file& operator=(file&& other) noexcept {
    close();
    h_ = other.h_;
    other.h_ = QFS_INVALID_HANDLE;
    return *this;
  }
  QFS_HANDLE get() const { return h_; }
  bool open() const { return h_ != QFS_INVALID_HANDLE; }
  void close() {
    if (open()) dep_fsCloseFile(h_);
    h_ = QFS_INVALID_HANDLE;
  }

 private:
  QFS_HANDLE h_ = QFS_INVALID_HANDLE;
};

void append_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string wide_value(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2 + 2);
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  out.append(2, '\0');
  return out;
}

// Narrow texts are UTF-8 here, cut to 259 bytes without splitting a character.
std::string narrow_value(std::u16string_view text) {
  std::string s = to_narrow(text);
  if (s.size() > 259) {
    size_t n = 259;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
  }
  return s;
}

// The container under construction. Everything goes through one buffer that is written out in
// whole 64 KiB blocks at multiples of 64 KiB in the file. The records before "DATA" have any length,
// so content chunks written as they came would start and end inside pages: each write then cost
// two partial pages, and every other chunk an extra copy into the buffer. Chunks are read straight
// into the buffer instead (room, then add), so a file's bytes are copied by the read and the write
// only.
class container_writer {
 public:
  explicit container_writer(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {}

  void record(const char* tag, std::string_view value) {
    begin(tag, static_cast<uint32_t>(value.size()));
    raw(value);
  }
  void record_u32(const char* tag, uint32_t v) {
    std::string s;
    append_u32(s, v);
    record(tag, s);
  }
  void record_u64(const char* tag, uint64_t v) {
    std::string s;
    append_u32(s, static_cast<uint32_t>(v));
    append_u32(s, static_cast<uint32_t>(v >> 32));
    record(tag, s);
  }
  void begin(const char* tag, uint32_t length) {
    std::string head(tag, 4);
    append_u32(head, length);
    raw(head);
  }
  void raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), kBufferSize - fill_);
      std::memcpy(buffer_.get() + fill_, bytes.data(), n);
      fill_ += n;
      bytes.remove_prefix(n);
      write_whole_blocks();
    }
  }
  // Position of the next byte in the file.
  uint64_t position() const { return written_ + fill_; }
  // Where the next chunk (at most kChunkSize bytes) is to be put; add() takes it in.
  uint8_t* room() { return buffer_.get() + fill_; }
  void add(uint32_t size) {
    fill_ += size;
    write_whole_blocks();
  }
  // Writes what is left (the end of the file).
  void flush() {
    if (fill_ == 0) return;
    write_out(fill_);
  }
  // Overwrites bytes given before: those already written in the file, the others in the buffer.
  void patch(uint64_t at, const void* data, uint32_t size) {
    const auto* bytes = static_cast<const char*>(data);
    if (at < written_) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, written_ - at));
      check(sys::write_all_at(fd_, std::string_view(bytes, n), at));
      at += n;
      bytes += n;
      size -= n;
    }
    if (size > 0) std::memcpy(buffer_.get() + (at - written_), bytes, size);
  }

 private:
  // Keeps less than one block buffered, so that room() always has a chunk's space.
  void write_whole_blocks() {
    if (fill_ >= kChunkSize) write_out(fill_ - fill_ % kChunkSize);
  }
  void write_out(size_t n) {
    check(sys::write_all(fd_, std::string_view(reinterpret_cast<const char*>(buffer_.get()), n)));
    written_ += n;
    fill_ -= n;
    std::memmove(buffer_.get(), buffer_.get() + n, fill_);
  }

  static constexpr size_t kBufferSize = 2 * kChunkSize;
  int fd_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t fill_ = 0;
  uint64_t written_ = 0;
};

// A SHA-256 under way in the shared library. Final is the only call that releases it, so one that is
// abandoned (a failure on the way) is finished into a scratch digest.
class sha256_digest {
 public:
  sha256_digest() { check(sha256Init(&ctx_)); }
  ~sha256_digest() {
    if (!open_) return;
    uint8_t scratch[32];
    (void)sha256Final(&ctx_, scratch);
  }
  sha256_digest(const sha256_digest&) = delete;
  sha256_digest& operator=(const sha256_digest&) = delete;

  QIS_SHA256_CTX* get() { return &ctx_; }
  [[nodiscard]] uint32_t finish(uint8_t out[32]) {
    open_ = false;
    return sha256Final(&ctx_, out);
  }

 private:
  QIS_SHA256_CTX ctx_{};
  bool open_ = true;
};

// Copies `size` bytes of a source into the container in scrambled 64 KiB chunks, hashing the plain
// bytes on the way when `ctx` is given. The source is the open file (read from its start) or memory.
void copy_scrambled(container_writer& out, QFS_HANDLE source, const uint8_t* data, uint64_t size,
                    QIS_SHA256_CTX* ctx) {
  if (source != QFS_INVALID_HANDLE) check(dep_fsSetFilePointer(source, 0, QFS_FILE_BEGIN, nullptr));
  uint64_t left = size;
  uint64_t at = 0;
  while (left > 0) {
    const uint32_t n = static_cast<uint32_t>(left < kChunkSize ? left : kChunkSize);
    uint8_t* chunk = out.room();
    if (source != QFS_INVALID_HANDLE) {
      uint32_t got = 0;
      check(dep_fsReadFile(source, chunk, n, &got));
      if (got != n) fail(win::kHandleEof);  // the file is shorter than its recorded size
    } else {
      std::memcpy(chunk, data + at, n);
    }
    if (ctx) check(sha256Update(ctx, chunk, n));
    cyphSimpleCode(chunk, n, QIS_CYPH_ENCODE);
    out.add(n);
    left -= n;
    at += n;
  }
}

// The record tag of a property: its first four characters in the narrow form, zero-padded.
std::string property_tag(const char16_t* tag) {
  std::string out(4, '\0');
  for (size_t i = 0; i < 4 && tag[i]; ++i) out[i] = tag[i] < 0x80 ? static_cast<char>(tag[i]) : '?';
  return out;
}

// A file property: the file's content (compressed first with flag 0x400), scrambled in chunks.
// A file that cannot be opened is left out.
void write_file_property(container_writer& w, const std::string& tag, const char16_t* value, uint32_t flags,
                         std::vector<uint8_t>& work) {
  file source;
  {
    QFS_HANDLE h = QFS_INVALID_HANDLE;
    if (dep_fsOpenFileX(value, QFS_GENERIC_READ, QFS_FILE_SHARE_READ | QFS_FILE_SHARE_WRITE, QFS_OPEN_EXISTING, 0, &h) != 0)
      return;
    source = file(h);
  }
  std::u16string compressed;
  if (flags & PB_SUBMIT_COMPRESS_FILES) {
    // Without a temporary name the file goes as it is, as when its compression fails.
    compressed = boundary::tolerate("Naming the compressed copy of a file property", [] {
                   return product::temp_file_name(product::temp_folder());
                 }).value_or(std::u16string());
    if (!compressed.empty()) {
      const std::u16string name(value);
      const std::string base = to_narrow(name.substr(name.rfind(u'/') == std::u16string::npos ? 0 : name.rfind(u'/') + 1));
      bool ok = false;
      if (qmo_ggz_stream* gz = ggzopen(compressed.c_str(), base.c_str())) {
        ok = true;
        // A read error ends the loop like the end of the file would; it must not pass a cut
        // attachment off as the compressed whole.
        uint32_t got = 0;
        while (ok) {
          if (dep_fsReadFile(source.get(), work.data(), kChunkSize, &got) != 0) {
            ok = false;
            break;
          }
          if (got == 0) break;
          ok = ggzwrite(gz, work.data(), got);
        }
        ok = ggzclose(gz) && ok;
      }
      QFS_HANDLE h = QFS_INVALID_HANDLE;
      if (ok && dep_fsOpenFileX(compressed.c_str(), QFS_GENERIC_READ, QFS_FILE_SHARE_READ, QFS_OPEN_EXISTING, 0, &h) == 0) {
        source = file(h);
      } else {
        // Compression failed: the file goes as it is, and what the writer left is removed.
        check(dep_fsSetFilePointer(source.get(), 0, QFS_FILE_BEGIN, nullptr));
        dep_fsDeleteFile(compressed.c_str());
        compressed.clear();
      }
    }
  }
  struct remove_temporary {
    const std::u16string& path;
    ~remove_temporary() {
      if (!path.empty()) dep_fsDeleteFile(path.c_str());
    }
  } cleanup{compressed};
  uint64_t size = 0;
  check(dep_fsGetFileSizeHandle(source.get(), &size));
  if (size > 0xFFFFFFFFu) fail(win::kFileTooLarge);
  w.begin(tag.c_str(), static_cast<uint32_t>(size));
  copy_scrambled(w, source.get(), nullptr, size, nullptr);
}

void write_properties(container_writer& w, uint32_t text_count, const PB_SUBMIT_PROPERTY* properties,
                      const uint32_t* lengths, uint32_t file_count, uint32_t flags, std::vector<uint8_t>& work) {
  if (!properties) return;
  const uint64_t total = static_cast<uint64_t>(text_count) + file_count;
  for (uint64_t i = 0; i < total; ++i) {
    const PB_SUBMIT_PROPERTY& p = properties[i];
    if (!p.value) continue;
    const std::string tag = property_tag(p.tag);
    if (i < text_count) {
      if (lengths && lengths[i] != 0)
        w.record(tag.c_str(), std::string_view(reinterpret_cast<const char*>(p.value), lengths[i]));
      else
        w.record(tag.c_str(), wide_value(p.value));
    } else {
      write_file_property(w, tag, p.value, flags, work);
    }
  }
}

// The installed setup's version from the product's registry key: "SetupVersion" as it is, else
// "Version" ("a.b") packed into the two high bytes; 0 when neither is there.
uint32_t installed_setup_version() {
  const std::u16string key = product::registry_subkey(product::own_identity().product_id);
  sys::reg::value v;
  if (sys::reg::read_value(sys::reg::hive::local_machine, key, u"SetupVersion", v) == 0 &&
      v.type == sys::reg::REG_BINARY && v.data.size() == 4) {
    uint32_t packed;
    std::memcpy(&packed, v.data.data(), 4);
    return packed;
  }
  if (sys::reg::read_value(sys::reg::hive::local_machine, key, u"Version", v) == 0) {
    if (auto text = v.text()) {
      int major = 0, minor = 0;
      if (sscanf(to_narrow(*text).c_str(), "%i.%i", &major, &minor) == 2)
        return static_cast<uint32_t>(major) << 24 | static_cast<uint32_t>(minor) << 16;
    }
  }
  return 0;
}

// The "PROG" record's value: the image's version, else the installed setup's. A product whose
// identity cannot be read has no setup version; the record is then left out.
uint32_t library_version() {
  if (const auto version = product::image_version()) return *version;
  return boundary::tolerate("Reading the installed setup version", installed_setup_version).value_or(0);
}

// Whether `name` lies in `folder` (whole path components).
bool lies_in(std::u16string_view name, std::u16string_view folder) {
  while (folder.size() > 1 && folder.back() == u'/') folder.remove_suffix(1);
  if (folder.empty() || name.size() < folder.size() || name.substr(0, folder.size()) != folder) return false;
  return name.size() == folder.size() || name[folder.size()] == u'/' || folder == u"/";
}

bool lies_in_folder(std::u16string_view name, const std::string& folder) {
  if (folder.empty()) return false;
  if (lies_in(name, to_wide(folder))) return true;
  // The folder's other form: its canonical path (links resolved), where the Windows original
  // compared the short 8.3 form.
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(folder, ec);
  return !ec && lies_in(name, to_wide(canonical.string()));
}

uint32_t folder_flags(std::u16string_view name) {
  const folders f = submit_folders();
  if (lies_in_folder(name, f.system)) return PB_SUBMIT_IN_SYSTEM_FOLDER;
  if (lies_in_folder(name, f.program_files)) return PB_SUBMIT_IN_PROGRAM_FILES;
  if (lies_in_folder(name, f.profile)) return PB_SUBMIT_IN_USER_PROFILE;
  return 0;
}

// ---- The steps of a submission

// What the caller asked for.
struct submission {
  const PB_SUBMIT_REQUEST& request;
  const char16_t* type;
  uint32_t kind;
  uint32_t flags;
  void* engine;
  uint32_t text_count;
  const PB_SUBMIT_PROPERTY* properties;
  const uint32_t* lengths;
  uint32_t file_count;

  bool report() const { return (flags & PB_SUBMIT_REPORT_REFUSALS) != 0; }
  bool metadata_only() const { return (flags & PB_SUBMIT_METADATA_ONLY) != 0; }
};

// The sample: where its bytes come from, how many there are, and the names it goes by.
struct sample {
  std::u16string path;
  std::u16string display;
  std::u16string recorded_name;
  file opened;                             // the file opened here, if any
  QFS_HANDLE source = QFS_INVALID_HANDLE;  // the caller's file or the one opened here
  const uint8_t* data = nullptr;           // the caller's bytes in memory
  uint64_t size = 0;

  bool has_source() const { return source != QFS_INVALID_HANDLE || data; }
};

// The answer of a step that ends the submission early: basSubmitFile's result (a failure, or 0 for
// a refusal the caller did not ask to hear about).
using early_result = std::optional<int32_t>;

// The spool folder exists and may take one more container of this kind.
early_result check_spool(const submission& s, const std::u16string& spool) {
  if (uint32_t rc = ensure_folder(spool); rc != 0) return static_cast<int32_t>(rc);
  if (s.kind == PB_SUBMIT_KIND_STATISTICS && count_spool_files(spool) > kSpoolLimit)
    return s.report() ? static_cast<int32_t>(win::kTooManyOpenFiles) : 0;
  return std::nullopt;
}

// Opens and checks the source: the caller's open file, the data in memory, or the path opened here.
// Without metadata_only, a source that cannot be opened or measured ends the submission (logged).
early_result open_sample(const submission& s, sample& out) {
  const PB_SUBMIT_REQUEST& request = s.request;
  out.path = request.path ? request.path : u"";
  out.display = request.display_name && request.display_name[0] ? request.display_name : out.path;
  out.recorded_name = out.display.empty() ? u"*DATA*" : out.display;

  out.source = request.source_handle ? static_cast<QFS_HANDLE>(request.source_handle) : QFS_INVALID_HANDLE;
  out.data = out.source == QFS_INVALID_HANDLE ? request.data : nullptr;
  if (out.source == QFS_INVALID_HANDLE && !out.data) {
    if (!out.path.empty()) {
      const std::u16string open_path = (s.flags & PB_SUBMIT_RAW_ACCESS) ? u"*RAW:" + out.path : out.path;
      QFS_HANDLE h = QFS_INVALID_HANDLE;
      const uint32_t rc = dep_fsOpenFileX(open_path.c_str(), QFS_GENERIC_READ, QFS_FILE_SHARE_READ | QFS_FILE_SHARE_WRITE,
                                          QFS_OPEN_EXISTING, 0, &h);
      if (rc == 0) {
        out.opened = file(h);
        out.source = h;
      } else if (!s.metadata_only()) {
        log_failure(out.recorded_name, rc);
        return static_cast<int32_t>(rc);
      }
    } else if (!s.metadata_only()) {
      log_failure(out.recorded_name, win::kBadArguments);
      return static_cast<int32_t>(win::kBadArguments);
    }
  }

  out.size = request.size;
  if (out.size == 0 && out.source != QFS_INVALID_HANDLE) {
    if (uint32_t rc = dep_fsGetFileSizeHandle(out.source, &out.size); rc != 0 && !s.metadata_only()) {
      log_failure(out.recorded_name, rc);
      return static_cast<int32_t>(rc);
    }
  }
  if (!s.metadata_only() && out.size > kMaxSampleSize) {
    log_event(u"Internal error has occurred in module %1, function %2.", u"pelTask.dll",
              u"basSubmitFile - file is too big!");
    return s.report() ? static_cast<int32_t>(win::kFileTooLarge) : 0;
  }
  return std::nullopt;
}

// Where the "HASH" record's value stands when the hash is only known once "DATA" is copied.
struct hash_slot {
  std::optional<uint64_t> at;
  bool computed_in_copy = false;
};

// "HTYP" and "HASH": the hash given, or of the data in memory, or computed while "DATA" is copied
// (its value is filled in afterwards), or, without "DATA", by the shared library from the open file.
hash_slot write_hash(container_writer& w, const submission& s, const sample& sm) {
  hash_slot slot;
  if (sm.size == 0 && !s.request.hash) return slot;
  uint8_t digest[32];
  bool have = false;
  if (s.request.hash) {
    std::memcpy(digest, s.request.hash, 32);
    have = true;
  } else if (sm.data) {
    sha256_digest hash;
    for (uint64_t at = 0; at < sm.size; at += kChunkSize) {
      const uint64_t n = sm.size - at < kChunkSize ? sm.size - at : kChunkSize;
      sha256Update(hash.get(), sm.data + at, static_cast<uint32_t>(n));
    }
    have = hash.finish(digest) == 0;
  } else if (sm.source != QFS_INVALID_HANDLE && !s.metadata_only()) {
    slot.computed_in_copy = have = true;
    std::memset(digest, 0, sizeof digest);
  } else if (sm.source != QFS_INVALID_HANDLE) {
    have = sha256GetFromHandle(sm.source, digest) == 0;
  }
  if (have) {
    w.record("HTYP", "SHA256");
    w.begin("HASH", 32);
    slot.at = w.position();
    w.raw(std::string_view(reinterpret_cast<const char*>(digest), 32));
  }
  return slot;
}

// "SURL" and "TURL": the sample's address as the task module names it, when that module is loaded.
void write_source_url(container_writer& w, const sample& sm) {
  auto fn = reinterpret_cast<file_url_fn>(sys::find_loaded_module_export(kTaskModule, kFileUrlExport));
  if (!fn) return;
  std::vector<char16_t> url(kUrlChars, 0);
  uint32_t url_kind = 0;
  const std::u16string& name = sm.path.empty() ? sm.display : sm.path;
  const int32_t rc = sm.source != QFS_INVALID_HANDLE
                         ? fn(name.c_str(), sm.source, nullptr, 0, url.data(), kUrlChars, &url_kind, 0)
                         : fn(name.c_str(), 0, sm.data, sm.size, url.data(), kUrlChars, &url_kind, kSourceInMemory);
  if (rc != 0) return;
  url.back() = 0;
  w.record("SURL", wide_value(url.data()));
  w.record_u32("TURL", url_kind);
}

// The facts of the installation, the engine, the library and the system.
void write_installation_facts(container_writer& w, void* engine) {
  const facts f = installation_facts();
  if (!f.install_guid.empty()) w.record("GUID", narrow_value(f.install_guid));
  if (!f.hardware_id.empty()) w.record("MIDX", narrow_value(f.hardware_id));

  if (engine) {
    uint32_t vps = 0;
    if (avldrGetEngineInformation(engine, &vps) == 0 && vps != 0) w.record_u32("VPS ", vps);
    avscanPulsesInfo pulses{};
    if (avscanGetPulsesInfo(engine, &pulses) == 0) {
      // The counter that follows the other in the engine's record is written first.
      w.record_u64("STRL", static_cast<uint64_t>(pulses.scan_pulses) << 32 | pulses.update_pulses);
      w.record_u32("STRC", pulses.file_hits + pulses.mail_hits + pulses.web_hits + pulses.other_hits);
    }
  }
  if (const uint32_t prog = library_version(); prog != 0) w.record_u32("PROG", prog);
  if (f.has_channel) w.record("CHNL", wide_value(f.channel));
  if (const uint32_t os = sys::kernel_version_code(); os != 0) w.record_u32("O/S ", os | 0x80000000u);
}

// The source file's four times.
void write_source_times(container_writer& w, const sample& sm) {
  if (sm.source == QFS_INVALID_HANDLE) return;
  QFS_FILE_INFO info{};
  if (dep_fsGetFileInfoHandle(sm.source, &info) != 0) return;
  w.record_u64("STMP", info.last_write_time);
  w.record_u64("STCH", info.change_time);
  w.record_u64("STCT", info.creation_time);
  w.record_u64("STLA", info.last_access_time);
}

// "DATA": the sample's bytes, scrambled, and the hash of a copied file filled in.
void write_data(container_writer& w, const sample& sm, const hash_slot& hash) {
  w.begin("DATA", static_cast<uint32_t>(sm.size));
  if (!hash.computed_in_copy) {
    copy_scrambled(w, sm.source, sm.data, sm.size, nullptr);
    return;
  }
  sha256_digest digest;
  copy_scrambled(w, sm.source, sm.data, sm.size, digest.get());
  uint8_t value[32];
  check(digest.finish(value));
  w.patch(*hash.at, value, 32);
}

// Every record of the container, in the order the spool sender expects.
void write_records(container_writer& w, const submission& s, const sample& sm, const std::u16string& guid,
                   std::vector<uint8_t>& work) {
  w.raw(std::string_view(reinterpret_cast<const char*>(kMagic), 4));
  w.record("NAME", wide_value(sm.recorded_name));
  const hash_slot hash = write_hash(w, s, sm);
  if (sm.size != 0) w.record_u32("SIZE", static_cast<uint32_t>(sm.size));
  if ((sm.size != 0 || s.request.hash) && sm.has_source()) write_source_url(w, sm);
  if (s.type) w.record("TYPE", wide_value(s.type));
  write_installation_facts(w, s.engine);
  w.record("UNID", narrow_value(guid));
  write_source_times(w, sm);
  w.record_u32("DATE", static_cast<uint32_t>(time(nullptr)));
  uint32_t recorded_flags = s.flags & ~PB_SUBMIT_METADATA_ONLY;
  if (!sm.display.empty()) recorded_flags |= folder_flags(sm.recorded_name);
  w.record_u32("FLAG", recorded_flags);
  w.record_u32("STYP", s.kind);
  write_properties(w, s.text_count, s.properties, s.lengths, s.file_count, s.flags, work);
  if (!s.metadata_only() && sm.has_source()) write_data(w, sm, hash);
}

// The container while it is written: a temporary file of the file service, whose name the spool
// sender ignores, given its final name when complete. Until then, whatever ends the writing (a
// failure code or an exception) removes it; a writer that is killed leaves it unlocked, and the next
// submission removes it.
class partial_container {
 public:
  explicit partial_container(std::string name) : name_(std::move(name) + kFinalSuffix) {}

  [[nodiscard]] uint32_t create(const std::string& spool) {
    if (const uint32_t rc = sys::open_folder(spool, folder_)) return rc;
    // Containers of killed writers, and those that writers before the file service left under the
    // partial suffix, which no writer locks.
    (void)sys::remove_abandoned_temporaries(folder_.get(), [](std::string_view name) {
      return sys::temporary_target(name).ends_with(kFinalSuffix) || name.ends_with(kPartialSuffix);
    });
    return file_.open_in(folder_.get(), name_, sys::unwritable_file::refuse);
  }
  int fd() const { return file_.fd(); }
  // Flushes the container and gives it its final name.
  void publish() { check(file_.commit_new()); }

 private:
  std::string name_;
  sys::unique_fd folder_;
  sys::pending_file file_;
};

// Writes the whole container into the spool: 0, or the code of the failure (logged; nothing is left
// in the spool then).
int32_t write_container(const submission& s, sample& sm, const std::u16string& spool, std::vector<uint8_t>& work) {
  // A new GUID names the container and is its "UNID" record.
  std::string guid_name;
  if (const uint32_t rc = sys::random_guid_text(sys::guid_form::braced_upper, guid_name); rc != 0)
    return static_cast<int32_t>(rc);
  const std::u16string guid = to_wide(guid_name);
  partial_container out(guid_name);
  if (const uint32_t rc = out.create(to_narrow(spool)); rc != 0) {
    log_failure(sm.recorded_name, rc);
    return static_cast<int32_t>(rc);
  }
  try {
    container_writer w(out.fd());
    write_records(w, s, sm, guid, work);
    w.flush();
    sm.opened.close();
    out.publish();
  } catch (const write_failure& e) {
    log_failure(sm.recorded_name, e.code);
    return static_cast<int32_t>(e.code);
  }
  return 0;
}

}  // namespace

int32_t submit_file(const PB_SUBMIT_REQUEST* request, const char16_t* type, uint32_t kind, uint32_t flags,
                    void* engine, uint32_t text_count, const PB_SUBMIT_PROPERTY* properties, const uint32_t* lengths,
                    uint32_t file_count) {
  if (!request) return win::kBadArguments;
  const submission s{*request, type, kind, flags, engine, text_count, properties, lengths, file_count};
  if (!should_submit(kind)) return s.report() ? win::kCancelled : 0;

  std::vector<uint8_t> work;
  try {
    work.resize(kChunkSize + 4);
  } catch (const std::bad_alloc&) {
    return win::kNotEnoughMemory;
  }
  const std::u16string spool = product::data_folder() + u"/spool/suspic";
  if (const early_result result = check_spool(s, spool)) return *result;

  sample sm;
  if (const early_result result = open_sample(s, sm)) return *result;
  if (const int32_t rc = write_container(s, sm, spool, work); rc != 0) return rc;

  signal_spool_sender();
  return 0;
}

}  // namespace qmo::submit

PB_API int32_t basSubmitFile(const PB_SUBMIT_REQUEST* request, const char16_t* type, uint32_t kind, uint32_t flags,
                             void* engine, uint32_t text_count, const PB_SUBMIT_PROPERTY* properties,
                             const uint32_t* lengths, uint32_t file_count) noexcept {
  return qmo::boundary::guard("basSubmitFile", [&] {
    return qmo::submit::submit_file(request, type, kind, flags, engine, text_count, properties, lengths, file_count);
  });
}
