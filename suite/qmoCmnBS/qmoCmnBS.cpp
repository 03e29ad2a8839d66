#include "qmoCmnBS.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "qmo/entry_guard.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/files/machine_root.h"
#include "sys/registry/registry_store.h"
#include "sys/sync/shared_objects.h"
#include "sys/machine/system_identity.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace win = qmo::sys::win;
namespace reg = qmo::sys::reg;

namespace {

using qmo::suite::guarded;

int32_t code(uint32_t c) { return static_cast<int32_t>(c); }

// ---------------------------------------------------------------------------------------------
// Folders

// Each text is published on its own: a reader that meets a newer text in one field and an older one
// in another still holds two valid texts (the pool never lets one go).
struct folder_texts {
  std::atomic<const char16_t*> program{nullptr};
  std::atomic<const char16_t*> data{nullptr};
  std::atomic<const char16_t*> log{nullptr};
};

struct root_state {
  std::mutex lock;
  // Every folder text ever handed out. Callers keep the pointers for the life of the process, so the
  // pool only grows; equal texts share one entry, so repeated initialisation does not grow it.
  std::set<std::u16string> pool;
  folder_texts current;
  int init_count = 0;
};

// Deliberately never destroyed: folder texts must outlive every at-exit action of the callers.
root_state& state() {
  static root_state* s = new root_state;
  return *s;
}

const char16_t* intern(root_state& s, std::u16string text) {
  return s.pool.insert(std::move(text)).first->c_str();
}

void drop_trailing_separators(std::u16string& path) {
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
}

// 0 and the folder; 2 when the value is missing or unusable in both views; another code when the
// store itself fails.
uint32_t read_folder_value(std::u16string_view name, std::u16string& folder) {
  static const std::u16string key = qmo::sys::utf8_to_utf16(PELBASE_PRODUCT_REGKEY);
  for (reg::view v : {reg::view::native, reg::view::wow64_32}) {
    reg::value val;
    uint32_t rc = reg::read_value(reg::hive::local_machine, key, name, val, v);
    if (rc == win::kFileNotFound) continue;
    if (rc != 0) return rc;
    if (val.type != reg::REG_SZ) continue;
    std::optional<std::u16string> text = val.text();
    // A relative folder would be resolved against whatever the current directory happens to be.
    if (!text || text->empty() || text->front() != u'/') continue;
    folder = std::move(*text);
    drop_trailing_separators(folder);
    return 0;
  }
  return win::kFileNotFound;
}

std::u16string default_folder(int csidl) {
  std::string base;
  if (qmo::sys::platform_known_folder(csidl, base) != 0) base = qmo::sys::under_root("/var/lib");
  base += "/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER;
  return qmo::sys::utf8_to_utf16(base);
}

// With strict set, a store failure is reported and nothing changes; otherwise it gives the default.
uint32_t compute_folders(root_state& s, bool strict) {
  std::u16string program, data;
  uint32_t rc = read_folder_value(u"ProgramFolder", program);
  if (rc != 0 && rc != win::kFileNotFound && strict) return rc;
  if (rc != 0) program = default_folder(qmo::sys::kCsidlProgramFiles);
  rc = read_folder_value(u"DataFolder", data);
  if (rc != 0 && rc != win::kFileNotFound && strict) return rc;
  if (rc != 0) data = default_folder(qmo::sys::kCsidlCommonAppData);
  std::u16string log = data == u"/" ? u"/log" : data + u"/log";

  // The program folder last: folder() takes it as the sign that all three are there.
  s.current.data.store(intern(s, std::move(data)), std::memory_order_release);
  s.current.log.store(intern(s, std::move(log)), std::memory_order_release);
  s.current.program.store(intern(s, std::move(program)), std::memory_order_release);
  return 0;
}

const char16_t* folder(std::atomic<const char16_t*> folder_texts::*which) {
  return guarded<const char16_t*>("Reading a folder of the installation", u"", u"", [&] {
    root_state& s = state();
    // Without the lock once the folders are known: settings reads ask on every read, from any thread.
    if (s.current.program.load(std::memory_order_acquire)) return (s.current.*which).load(std::memory_order_acquire);
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.current.program.load(std::memory_order_relaxed)) compute_folders(s, false);
    return (s.current.*which).load(std::memory_order_acquire);
  });
}

// ---------------------------------------------------------------------------------------------
// Files

bool sha256_of(const void* data, size_t size, const void* data2, size_t size2, uint8_t out[32]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, data, size) == 1 &&
            EVP_DigestUpdate(ctx, data2, size2) == 1 && EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 32;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

struct qmo_ggz_stream {
  qmo::sys::pending_file file;
  std::string target;
  std::string name;
  gz_header header{};
  z_stream z{};
  bool z_ready = false;
  bool spoiled = false;
  std::vector<unsigned char> out = std::vector<unsigned char>(64 * 1024);

  ~qmo_ggz_stream() {
    if (z_ready) deflateEnd(&z);
  }

  // Runs deflate with the given flush mode until the input is consumed (or, for Z_FINISH, the stream
  // ends), writing everything it produces.
  bool pump(int flush) {
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return false;
      size_t produced = out.size() - z.avail_out;
      if (produced > 0 && file.write(std::string_view(reinterpret_cast<const char*>(out.data()), produced)) != 0)
        return false;
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return true;
      } else if (z.avail_in == 0 && z.avail_out != 0) {
        return true;
      }
      if (rc == Z_BUF_ERROR && produced == 0) return false;
    }
  }
};

extern "C" {

int32_t cmnbInit(bool /*flag*/) {
  return guarded<int32_t>("cmnbInit", code(win::kNotEnoughMemory), code(win::kInternalError), [] {
    root_state& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    uint32_t rc = compute_folders(s, true);
    if (rc != 0) return code(rc);
    ++s.init_count;
    return 0;
  });
}

int32_t cmnbFree(int32_t /*reserved*/) {
  root_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.init_count == 0) return code(win::kNotReady);
  --s.init_count;
  return 0;
}

const char16_t* fsGetNorveProgramPath(void) { return folder(&folder_texts::program); }
const char16_t* fsGetNorveDataPath(void) { return folder(&folder_texts::data); }
const char16_t* fsGetNorveLogPath(void) { return folder(&folder_texts::log); }

int32_t strGetDisplayFileName(char16_t* buffer, uint32_t capacity) {
  if (!buffer || capacity == 0) return code(win::kInvalidParameter);
  uint32_t length = 0;
  while (length < capacity && buffer[length] != 0) ++length;
  if (length == capacity) return code(win::kInsufficientBuffer);
  if (length == 0) return 0;

  // Written in place: the write position never passes the read position, since every step only
  // drops characters.
  const bool absolute = buffer[0] == u'/';
  uint32_t r = 0, w = 0;
  if (absolute) {
    buffer[w++] = u'/';
  }
  while (r < length) {
    while (r < length && buffer[r] == u'/') ++r;
    uint32_t start = r;
    while (r < length && buffer[r] != u'/') ++r;
    uint32_t seg = r - start;
    if (seg == 0 || (seg == 1 && buffer[start] == u'.')) continue;
    if (w > 0 && buffer[w - 1] != u'/') buffer[w++] = u'/';
    for (uint32_t i = 0; i < seg; ++i) buffer[w++] = buffer[start + i];
  }
  if (w == 0) buffer[w++] = u'.';  // a relative path made only of "." segments
  buffer[w] = 0;
  return 0;
}

qmo_ggz_stream* ggzopen(const char16_t* target_path, const char* name) {
  if (!target_path || target_path[0] == 0) return nullptr;
  return guarded<qmo_ggz_stream*>("ggzopen", nullptr, nullptr, [&]() -> qmo_ggz_stream* {
    auto s = std::make_unique<qmo_ggz_stream>();
    s->target = qmo::sys::utf16_to_utf8(target_path);
    if (s->target.back() == '/') return nullptr;
    // Replaces whatever file has the name, as a rename does; private unless it replaces a file.
    if (s->file.open(s->target, qmo::sys::unwritable_file::replace, {.bits = 0600}) != 0)
      return nullptr;
    if (name) s->name = name;

    if (deflateInit2(&s->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return nullptr;
    }
    s->z_ready = true;
    s->header.os = 3;  // Unix
    s->header.time = 0;  // no time stamp: the original file's time is not known here
    if (name) s->header.name = reinterpret_cast<Bytef*>(s->name.data());
    if (deflateSetHeader(&s->z, &s->header) != Z_OK) return nullptr;
    return s.release();
  });
}

bool ggzwrite(qmo_ggz_stream* stream, const void* data, uint32_t size) {
  if (!stream) return false;
  if (stream->spoiled || (!data && size != 0)) {
    stream->spoiled = true;
    return false;
  }
  if (size == 0) return true;
  stream->z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream->z.avail_in = size;
  bool ok = stream->pump(Z_NO_FLUSH);
  stream->z.next_in = nullptr;
  stream->z.avail_in = 0;
  if (!ok) stream->spoiled = true;
  return ok;
}

bool ggzclose(qmo_ggz_stream* stream) {
  if (!stream) return false;
  std::unique_ptr<qmo_ggz_stream> s(stream);
  if (s->spoiled || !s->pump(Z_FINISH)) return false;
  return s->file.commit() == 0;
}

int32_t sha256GetFromHandle(intptr_t fd, uint8_t out[32]) {
  if (!out) return code(win::kInvalidParameter);
  std::memset(out, 0, 32);
  if (fd < 0 || fd > INT32_MAX) return code(win::kInvalidHandle);
  return guarded<int32_t>("sha256GetFromHandle", code(win::kNotEnoughMemory), code(win::kInternalError), [&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return code(win::kNotEnoughMemory);
    uint32_t rc = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 ? 0 : win::kInternalError;
    // From the start, without moving the caller's file position.
    if (rc == 0) {
      rc = qmo::sys::read_chunks(static_cast<int>(fd), [ctx](std::string_view piece) {
        return EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1 ? 0u : win::kInternalError;
      }, 0);
    }
    unsigned int len = 0;
    if (rc == 0 && (EVP_DigestFinal_ex(ctx, out, &len) != 1 || len != 32)) rc = win::kInternalError;
    EVP_MD_CTX_free(ctx);
    if (rc != 0) std::memset(out, 0, 32);
    return code(rc);
  });
}

int32_t GetHardwareId(uint8_t out[32]) {
  if (!out) return code(win::kInvalidParameter);
  std::memset(out, 0, 32);
  return guarded<int32_t>("GetHardwareId", code(win::kNotEnoughMemory), code(win::kInternalError), [&] {
    // Changing the label changes every identifier: it is part of the format.
    static constexpr std::string_view kLabel = "qmo hardware id 1\n";
    const std::optional<std::string> id = qmo::sys::machine_id();
    if (!id) return code(win::kFileNotFound);
    if (!sha256_of(kLabel.data(), kLabel.size(), id->data(), id->size(), out)) {
      std::memset(out, 0, 32);
      return code(win::kInternalError);
    }
    return 0;
  });
}

}  // extern "C"

// The shared objects of a number pair. The handle is the Linux layer's object itself.
namespace {
QSEC_HANDLE open_pair(bool mutex, bool create, uint32_t first, uint32_t second,
                      const QMO_SECURITY_ATTRIBUTES* security, uint32_t* error) {
  return guarded<QSEC_HANDLE>("Opening a shared event or mutex", nullptr, nullptr, [&]() -> QSEC_HANDLE {
    const std::string name = qmo::sys::pair_object_name(first, second);
    const uint32_t mode = security ? security->mode : qmo::sys::kPublicObjectMode;
    qmo::sys::shared_object* object = nullptr;
    uint32_t rc;
    if (mutex)
      rc = qmo::sys::create_shared_mutex(name, mode, &object);
    else if (create)
      rc = qmo::sys::create_shared_event(name, mode, &object);
    else
      rc = qmo::sys::open_shared_event(name, &object);
    if (error) *error = rc;
    return reinterpret_cast<QSEC_HANDLE>(object);
  });
}
}  // namespace

extern "C" {

QSEC_HANDLE secCreateSharedEvent(uint32_t first, uint32_t second, const QMO_SECURITY_ATTRIBUTES* security,
                                 uint32_t* error) {
  if (error) *error = win::kNotEnoughMemory;
  return open_pair(false, true, first, second, security, error);
}

QSEC_HANDLE secOpenSharedEvent(uint32_t first, uint32_t second, uint32_t* error) {
  if (error) *error = win::kNotEnoughMemory;
  return open_pair(false, false, first, second, nullptr, error);
}

QSEC_HANDLE secCreateSharedMutex(uint32_t first, uint32_t second, const QMO_SECURITY_ATTRIBUTES* security,
                                 uint32_t* error) {
  if (error) *error = win::kNotEnoughMemory;
  return open_pair(true, true, first, second, security, error);
}

void secCloseHandle(QSEC_HANDLE handle) { qmo::sys::close_shared(reinterpret_cast<qmo::sys::shared_object*>(handle)); }

}  // extern "C"
