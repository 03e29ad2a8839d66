// basSubmitFile: one complete container in the spool folder, then a signal to the spool sender.
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/boundary.h"
#include "base/product.h"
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
#include "sys/file_io.h"
#include "sys/host_exports.h"
#include "sys/image_notes.h"
#include "sys/registry_store.h"
#include "sys/system_facts.h"
#include "sys/win_codes.h"

namespace qmo::submit {

namespace win = sys::win;

namespace {

// A failure after the container exists: the code travels to the one clean-up path.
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

// The container under construction: records are buffered and written in large pieces.
class container_writer {
 public:
  explicit container_writer(QFS_HANDLE h) : h_(h) { buffer_.reserve(kChunkSize + 4096); }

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
    buffer_.append(tag, 4);
    append_u32(buffer_, length);
    if (buffer_.size() >= kChunkSize) flush();
  }
  void raw(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kChunkSize) flush();
  }
  // Position of the next byte in the file.
  uint64_t position() const { return written_ + buffer_.size(); }
  // Writes bytes that are already scrambled, bypassing the buffer for large pieces.
  void chunk(const void* data, uint32_t size) {
    if (buffer_.size() + size <= kChunkSize) {
      buffer_.append(static_cast<const char*>(data), size);
      return;
    }
    flush();
    uint32_t done = 0;
    check(dep_fsWriteFile(h_, data, size, &done));
    written_ += size;
  }
  void flush() {
    if (buffer_.empty()) return;
    uint32_t done = 0;
    check(dep_fsWriteFile(h_, buffer_.data(), static_cast<uint32_t>(buffer_.size()), &done));
    written_ += buffer_.size();
    buffer_.clear();
  }
  // Overwrites bytes written earlier.
  void patch(uint64_t at, const void* data, uint32_t size) {
    flush();
    check(dep_fsSetFilePointer(h_, static_cast<int64_t>(at), QFS_FILE_BEGIN, nullptr));
    uint32_t done = 0;
    check(dep_fsWriteFile(h_, data, size, &done));
    check(dep_fsSetFilePointer(h_, 0, QFS_FILE_END, nullptr));
  }

 private:
  QFS_HANDLE h_;
  std::string buffer_;
  uint64_t written_ = 0;
};

// Copies `size` bytes of a source into the container in scrambled 64 KiB chunks, hashing the plain
// bytes on the way when `ctx` is given. The source is the open file (read from its start) or memory.
void copy_scrambled(container_writer& out, QFS_HANDLE source, const uint8_t* data, uint64_t size,
                    std::vector<uint8_t>& work, QIS_SHA256_CTX* ctx) {
  if (source != QFS_INVALID_HANDLE) check(dep_fsSetFilePointer(source, 0, QFS_FILE_BEGIN, nullptr));
  uint64_t left = size;
  uint64_t at = 0;
  while (left > 0) {
    const uint32_t n = static_cast<uint32_t>(left < kChunkSize ? left : kChunkSize);
    if (source != QFS_INVALID_HANDLE) {
      uint32_t got = 0;
      check(dep_fsReadFile(source, work.data(), n, &got));
      if (got != n) fail(win::kHandleEof);  // the file is shorter than its recorded size
    } else {
      std::memcpy(work.data(), data + at, n);
    }
    if (ctx) check(sha256Update(ctx, work.data(), n));
    cyphSimpleCode(work.data(), n, QIS_CYPH_ENCODE);
    out.chunk(work.data(), n);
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
    try {
      compressed = product::temp_file_name(product::temp_folder());
    } catch (const std::exception&) {
      compressed.clear();
    }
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
  copy_scrambled(w, source.get(), nullptr, size, work, nullptr);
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

uint32_t library_version() {
  std::vector<std::pair<std::string, std::string>> fields;
  if (sys::read_version_note(reinterpret_cast<const void*>(&library_version), fields) == 0) {
    for (const auto& [name, value] : fields) {
      if (name != "FileVersion") continue;
      unsigned a = 0, b = 0, c = 0, d = 0;
      if (sscanf(value.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) >= 1) {
        const uint32_t packed = (a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFFFF);
        if (packed != 0) return packed;
      }
    }
  }
  // An image without a version: the installed setup's version.
  try {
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
  } catch (const std::exception&) {
  }
  return 0;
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

std::u16string new_guid_text() {
  const uint64_t a = product::random64();
  const uint64_t b = product::random64();
  std::u16string g = product::make_install_guid(a, b);
  for (auto& c : g)
    if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
  return u"{" + g + u"}";
}

}  // namespace

int32_t submit_file(const PB_SUBMIT_REQUEST* request, const char16_t* type, uint32_t kind, uint32_t flags,
                    void* engine, uint32_t text_count, const PB_SUBMIT_PROPERTY* properties, const uint32_t* lengths,
                    uint32_t file_count) {
  if (!request) return win::kBadArguments;
  const bool report = (flags & PB_SUBMIT_REPORT_REFUSALS) != 0;
  const bool metadata_only = (flags & PB_SUBMIT_METADATA_ONLY) != 0;

  if (!should_submit(kind)) return report ? win::kCancelled : 0;

  std::vector<uint8_t> work;
  try {
    work.resize(kChunkSize + 4);
  } catch (const std::bad_alloc&) {
    return win::kNotEnoughMemory;
  }
  const std::u16string spool = product::data_folder() + u"/spool/suspic";
  if (uint32_t rc = ensure_folder(spool); rc != 0) return static_cast<int32_t>(rc);

  if (kind == PB_SUBMIT_KIND_STATISTICS && count_spool_files(spool) > kSpoolLimit)
    return report ? win::kTooManyOpenFiles : 0;

  const std::u16string path = request->path ? request->path : u"";
  const std::u16string display = request->display_name && request->display_name[0] ? request->display_name : path;
  const std::u16string recorded_name = display.empty() ? u"*DATA*" : display;

  // The source: the caller's open file, the data in memory, or the path opened here.
  file opened;
  QFS_HANDLE source = request->source_handle ? static_cast<QFS_HANDLE>(request->source_handle) : QFS_INVALID_HANDLE;
  const uint8_t* data = source == QFS_INVALID_HANDLE ? request->data : nullptr;
  if (source == QFS_INVALID_HANDLE && !data) {
    if (!path.empty()) {
      const std::u16string open_path = (flags & PB_SUBMIT_RAW_ACCESS) ? u"*RAW:" + path : path;
      QFS_HANDLE h = QFS_INVALID_HANDLE;
      const uint32_t rc = dep_fsOpenFileX(open_path.c_str(), QFS_GENERIC_READ, QFS_FILE_SHARE_READ | QFS_FILE_SHARE_WRITE,
                                          QFS_OPEN_EXISTING, 0, &h);
      if (rc == 0) {
        opened = file(h);
        source = h;
      } else if (!metadata_only) {
        log_failure(recorded_name, rc);
        return static_cast<int32_t>(rc);
      }
    } else if (!metadata_only) {
      log_failure(recorded_name, win::kBadArguments);
      return win::kBadArguments;
    }
  }
  const bool has_source = source != QFS_INVALID_HANDLE || data;

  uint64_t size = request->size;
  if (size == 0 && source != QFS_INVALID_HANDLE) {
    if (uint32_t rc = dep_fsGetFileSizeHandle(source, &size); rc != 0 && !metadata_only) {
      log_failure(recorded_name, rc);
      return static_cast<int32_t>(rc);
    }
  }
  if (!metadata_only && size > kMaxSampleSize) {
    log_event(u"Internal error has occurred in module %1, function %2.", u"pelTask.dll",
              u"basSubmitFile - file is too big!");
    return report ? win::kFileTooLarge : 0;
  }

  // The container: written under a name the spool sender ignores and renamed when complete.
  const std::u16string guid = new_guid_text();
  const std::string final_path = to_narrow(spool) + "/" + to_narrow(guid) + kFinalSuffix;
  const std::string partial_path = to_narrow(spool) + "/" + to_narrow(guid) + kPartialSuffix;
  file out;
  {
    QFS_HANDLE h = QFS_INVALID_HANDLE;
    const uint32_t rc =
        dep_fsOpenFileX(to_wide(partial_path).c_str(), QFS_GENERIC_WRITE, 0, QFS_CREATE_ALWAYS, 0, &h);
    if (rc != 0) {
      log_failure(recorded_name, rc);
      return static_cast<int32_t>(rc);
    }
    out = file(h);
  }

  try {
    container_writer w(out.get());
    w.raw(std::string_view(reinterpret_cast<const char*>(kMagic), 4));
    w.record("NAME", wide_value(recorded_name));

    // The hash: given, or of the data in memory, or computed while "DATA" is copied (its record is
    // filled in afterwards), or, without "DATA", by the shared library from the open file.
    std::optional<uint64_t> hash_at;
    bool hash_in_copy = false;
    if (size != 0 || request->hash) {
      uint8_t digest[32];
      bool have = false;
      if (request->hash) {
        std::memcpy(digest, request->hash, 32);
        have = true;
      } else if (data) {
        QIS_SHA256_CTX ctx;
        check(sha256Init(&ctx));
        for (uint64_t at = 0; at < size; at += kChunkSize) {
          const uint64_t n = size - at < kChunkSize ? size - at : kChunkSize;
          sha256Update(&ctx, data + at, static_cast<uint32_t>(n));
        }
        have = sha256Final(&ctx, digest) == 0;
      } else if (source != QFS_INVALID_HANDLE && !metadata_only) {
        hash_in_copy = have = true;
        std::memset(digest, 0, sizeof digest);
      } else if (source != QFS_INVALID_HANDLE) {
        have = sha256GetFromHandle(source, digest) == 0;
      }
      if (have) {
        w.record("HTYP", "SHA256");
        w.begin("HASH", 32);
        hash_at = w.position();
        w.raw(std::string_view(reinterpret_cast<const char*>(digest), 32));
      }
    }
    if (size != 0) w.record_u32("SIZE", static_cast<uint32_t>(size));

    if ((size != 0 || request->hash) && has_source) {
      if (auto fn = reinterpret_cast<file_url_fn>(sys::find_loaded_module_export(kTaskModule, kFileUrlExport))) {
        std::vector<char16_t> url(kUrlChars, 0);
        uint32_t url_kind = 0;
        const std::u16string& name = path.empty() ? display : path;
        const int32_t rc = source != QFS_INVALID_HANDLE
                               ? fn(name.c_str(), source, nullptr, 0, url.data(), kUrlChars, &url_kind, 0)
                               : fn(name.c_str(), 0, data, size, url.data(), kUrlChars, &url_kind, kSourceInMemory);
        if (rc == 0) {
          url.back() = 0;
          w.record("SURL", wide_value(url.data()));
          w.record_u32("TURL", url_kind);
        }
      }
    }
    if (type) w.record("TYPE", wide_value(type));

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
    w.record("UNID", narrow_value(guid));

    if (source != QFS_INVALID_HANDLE) {
      QFS_FILE_INFO info{};
      if (dep_fsGetFileInfoHandle(source, &info) == 0) {
        w.record_u64("STMP", info.last_write_time);
        w.record_u64("STCH", info.change_time);
        w.record_u64("STCT", info.creation_time);
        w.record_u64("STLA", info.last_access_time);
      }
    }
    w.record_u32("DATE", static_cast<uint32_t>(time(nullptr)));
    uint32_t recorded_flags = flags & ~PB_SUBMIT_METADATA_ONLY;
    if (!display.empty()) recorded_flags |= folder_flags(recorded_name);
    w.record_u32("FLAG", recorded_flags);
    w.record_u32("STYP", kind);

    write_properties(w, text_count, properties, lengths, file_count, flags, work);

    if (!metadata_only && has_source) {
      w.begin("DATA", static_cast<uint32_t>(size));
      QIS_SHA256_CTX ctx;
      if (hash_in_copy) check(sha256Init(&ctx));
      copy_scrambled(w, source, data, size, work, hash_in_copy ? &ctx : nullptr);
      if (hash_in_copy) {
        uint8_t digest[32];
        check(sha256Final(&ctx, digest));
        w.patch(*hash_at, digest, 32);
      }
    }
    w.flush();
    check(dep_fsFlushFile(out.get()));
    opened.close();
    out.close();
    check(sys::publish_file(partial_path, final_path));
  } catch (const write_failure& e) {
    opened.close();
    out.close();
    dep_fsDeleteFile(to_wide(partial_path).c_str());
    log_failure(recorded_name, e.code);
    return static_cast<int32_t>(e.code);
  } catch (...) {
    opened.close();
    out.close();
    dep_fsDeleteFile(to_wide(partial_path).c_str());
    throw;
  }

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
