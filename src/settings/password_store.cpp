#include "settings/password_store.h"

#include "base/boundary.h"
#include "base/exceptions.h"
#include "base/lifetime.h"
#include "base/log.h"
#include "base/product.h"
#include "pelbase/password.h"
#include "qmoCmnIS/qmoCmnIS.h"
#include "sys/security/data_protection.h"
#include "sys/files/file_io.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace qmo::settings {

namespace {

constexpr char16_t kFirstSalt[] = u"(*&!#^%lumen! QtR";
constexpr char16_t kSecondSalt[] = u"lumen! QTR &^#%";
static_assert(sizeof kFirstSalt / 2 - 1 == 17 && sizeof kSecondSalt / 2 - 1 == 15);
constexpr size_t kMaxPathChars = 259;
constexpr size_t kHashOffset = 4;
constexpr const char* kCategory = "settings";

std::string le_bytes(std::u16string_view text, bool terminator) {
  std::string out;
  out.reserve(text.size() * 2 + 2);
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  if (terminator) out.append(2, '\0');
  return out;
}

struct wiped_string {
  std::string bytes;
  ~wiped_string() { sys::wipe_secret(bytes.data(), bytes.size()); }
};

int hex_digit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// A stored hash is compared in constant time, so that timing tells nothing about how close a guess
// came to it.
bool same_hash(const password_hash& a, const password_hash& b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

lifetime::lifetime_object<password_store> g_store;

// Text the digest can take as it is: a NUL would end it early for every C caller, and a lone
// surrogate is no character (converting it would make different passwords alike).
bool acceptable_password(std::u16string_view password) {
  return password.find(u'\0') == std::u16string_view::npos && sys::is_well_formed_utf16(password);
}

}  // namespace

password_hash current_password_hash(std::u16string_view password) {
  wiped_string bytes{le_bytes(password, true)};
  password_hash out{};
  if (uint32_t rc = mdaGenerate(bytes.bytes.data(), static_cast<uint32_t>(bytes.bytes.size()), out.data()); rc != 0) {
    throw exceptions::error(static_cast<int32_t>(rc), "Unable to compute the password digest");
  }
  return out;
}

password_hash legacy_password_hash(std::u16string_view password) {
  const std::string first = le_bytes(kFirstSalt, false);
  const std::string second = le_bytes(kSecondSalt, true);
  wiped_string bytes{le_bytes(password, false)};
  QIS_MD5_CTX ctx;
  password_hash out{};
  uint32_t rc = MD5Init(&ctx);
  if (rc == 0) {
    (void)MD5Update(&ctx, first.data(), static_cast<uint32_t>(first.size()));
    (void)MD5Update(&ctx, bytes.bytes.data(), static_cast<uint32_t>(bytes.bytes.size()));
    (void)MD5Update(&ctx, second.data(), static_cast<uint32_t>(second.size()));
    rc = MD5Final(&ctx, out.data());
  }
  if (rc != 0) throw exceptions::error(static_cast<int32_t>(rc), "Unable to compute the legacy password digest");
  return out;
}

uint32_t decode_hash_text(std::u16string_view text, password_hash& hash) {
  // A shorter or longer text is not a hash that some installation wrote: taking part of it would
  // store a hash that no password matches, or none at all.
  const size_t terminator = text.find(u'\0');
  if (terminator != std::u16string_view::npos) text = text.substr(0, terminator);
  if (text.size() != 2 * hash.size()) return sys::win::kInvalidData;
  password_hash out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return sys::win::kInvalidData;
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  hash = out;
  return sys::win::kSuccess;
}

std::u16string encode_hash_text(const password_hash& hash) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out;
  for (uint8_t b : hash) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

expected<std::string> password_file_path() {
  std::u16string path = product::data_folder();
  if (path.empty() || path.back() != u'/') path.push_back(u'/');
  path.append(kPasswordFileName);
  if (path.size() > kMaxPathChars) return unexpected(sys::win::kFilenameExcedRange);
  return sys::utf16_to_utf8(path);
}

password_store::~password_store() { lock_.release(); }

uint32_t password_store::open() {
  std::lock_guard guard(mutex_);
  if (open_count_++ != 0) return sys::win::kSuccess;
  flags_ = 0;
  hash_ = {};
  empty_ = false;

  uint32_t rc = sys::win::kSuccess;
  try {
    expected<std::string> path = password_file_path();
    if (path)
      path_ = std::move(*path);
    else
      rc = path.code();
  } catch (...) {
    // A failed open must not count, so the failure becomes its code here rather than at the boundary.
    rc = static_cast<uint32_t>(boundary::code_of_current_exception("Opening the password store", kCategory));
  }
  bool writable = false;
  if (rc == 0) rc = sys::ensure_file(path_, 0644, writable);
  if (rc == 0 && writable) {
    rc = lock_.try_acquire(path_);
    // A lock this user may not take leaves the store as read-only as a file it may not write.
    if (rc == sys::win::kAccessDenied || rc == sys::win::kWriteProtect) {
      writable = false;
      rc = sys::win::kSuccess;
    }
  }
  sys::file_head head;
  if (rc == 0) rc = sys::read_file_head(path_, kPasswordFileSize, head);
  if (rc != 0) {
    lock_.release();
    --open_count_;
    return rc;
  }
  if (!password_file_intact(head.size)) {
    // Reading a damaged file as "no password" would open the settings to anyone.
    log::write(log::warning, kCategory, "The password file is damaged");
    lock_.release();
    --open_count_;
    return sys::win::kFileCorrupt;
  }
  writable_ = writable;
  open_ = true;
  if (head.size < kPasswordFileSize) {
    empty_ = true;
    flags_ = kDefaultPasswordFlags;
    return sys::win::kSuccess;
  }
  // The file shrank between its size and its read: keep what was read and mark the values
  // incomplete.
  const auto& b = head.bytes;
  for (size_t i = 0; i < 4 && i < b.size(); ++i) flags_ |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  for (size_t i = kHashOffset; i < b.size(); ++i) hash_[i - kHashOffset] = static_cast<uint8_t>(b[i]);
  if (b.size() < kPasswordFileSize) {
    flags_ &= ~kFlagValuesComplete;
    log::write(log::warning, kCategory, "The password file was cut short while it was read");
  }
  return sys::win::kSuccess;
}

void password_store::close() {
  std::lock_guard guard(mutex_);
  if (open_count_ == 0) return;
  if (--open_count_ != 0) return;
  hash_ = {};
  flags_ = 0;
  open_ = false;
  writable_ = false;
  lock_.release();
}

bool password_store::is_empty() {
  std::lock_guard guard(mutex_);
  return empty_;
}

bool password_store::check(std::u16string_view password) {
  if (!acceptable_password(password)) return false;
  password_hash stored;
  {
    std::lock_guard guard(mutex_);
    stored = hash_;
  }
  // The digests are slow on purpose; they run outside the lock.
  return same_hash(current_password_hash(password), stored) || same_hash(legacy_password_hash(password), stored);
}

uint32_t password_store::set(std::u16string_view text) {
  if (text.starts_with(kHashFollowsPrefix)) return set_hash_text(text.substr(kHashFollowsPrefix.size()));
  if (!acceptable_password(text)) return sys::win::kInvalidParameter;
  return write_hash(current_password_hash(text));
}

uint32_t password_store::set_hash_text(std::u16string_view hash_text) {
  password_hash hash;
  if (uint32_t rc = decode_hash_text(hash_text, hash); rc != 0) return rc;
  return write_hash(hash);
}

std::u16string password_store::hash_text() {
  std::lock_guard guard(mutex_);
  return encode_hash_text(hash_);
}

uint32_t password_store::flags() {
  std::lock_guard guard(mutex_);
  return flags_;
}

uint32_t password_store::write_hash(const password_hash& hash) {
  std::lock_guard guard(mutex_);
  std::string bytes;
  // An empty store's flags live in memory only (a short file's flag bytes are never read): the
  // first hash carries them to the file, else the next open would read whatever the bytes held.
  if (empty_) {
    for (size_t i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((flags_ >> (8 * i)) & 0xFF));
  }
  bytes.append(hash.begin(), hash.end());
  if (uint32_t rc = rewrite(empty_ ? 0 : kHashOffset, &bytes); rc != 0) return rc;
  hash_ = hash;
  empty_ = false;
  return sys::win::kSuccess;
}

uint32_t password_store::set_flags(uint32_t flags) {
  std::lock_guard guard(mutex_);
  std::string bytes(4, '\0');
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>((flags >> (8 * i)) & 0xFF);
  if (uint32_t rc = rewrite(0, &bytes); rc != 0) return rc;
  flags_ = flags;
  return sys::win::kSuccess;
}

uint32_t password_store::delete_password() {
  std::lock_guard guard(mutex_);
  const uint32_t rc = rewrite(kHashOffset, nullptr);
  flags_ &= ~kFlagValuesComplete;
  empty_ = true;
  return rc;
}

uint32_t password_store::rewrite(size_t offset, const std::string* bytes) {
  if (!open_) return sys::win::kInvalidHandle;
  if (!writable_) return sys::win::kAccessDenied;
  sys::file_head head;
  uint32_t rc = sys::read_file_head(path_, kMaxPreservedFileSize + 1, head);
  // The file may have been removed under the store; writing recreates it, as a handle would.
  if (rc == sys::win::kFileNotFound) rc = sys::win::kSuccess;
  if (rc != 0) return rc;
  if (head.bytes.size() > kMaxPreservedFileSize) return sys::win::kFileTooLarge;
  std::string content = std::move(head.bytes);
  if (bytes) {
    if (content.size() < offset + bytes->size()) content.resize(offset + bytes->size(), '\0');
    content.replace(offset, bytes->size(), *bytes);
  } else {
    content.resize(offset, '\0');
  }
  // The file's own permission decides, as for an in-place write; a new one is readable by every
  // user whatever the umask, as the installer makes it.
  return sys::replace_file(path_, content, sys::unwritable_file::refuse, {.bits = 0644, .exact = true});
}

bool password_store::writable() {
  std::lock_guard guard(mutex_);
  return open_ && writable_;
}

uint32_t password_store::open_count() {
  std::lock_guard guard(mutex_);
  return open_count_;
}

password_store& the_password_store() { return g_store.get(); }

}  // namespace qmo::settings

using namespace qmo;

PB_API int32_t basResPwdOpen(void) noexcept {
  return boundary::guard("basResPwdOpen", [] { return settings::the_password_store().open(); });
}

PB_API int32_t basResPwdClose(void) noexcept {
  return boundary::guard("basResPwdClose", [] {
    settings::the_password_store().close();
    return 0;
  });
}

PB_API int32_t basResPwdIsEmpty(void) noexcept {
  return boundary::guard_value("basResPwdIsEmpty", 1, [] { return settings::the_password_store().is_empty() ? 1 : 0; });
}

PB_API int32_t basResPwdCheck(const char16_t* password) noexcept {
  return boundary::guard_value("basResPwdCheck", 0, [&] {
    if (!password) return 0;
    return settings::the_password_store().check(password) ? 1 : 0;
  });
}

PB_API int32_t basResPwdSet(const char16_t* password) noexcept {
  return boundary::guard("basResPwdSet", [&]() -> uint32_t {
    if (!password) return sys::win::kInvalidParameter;
    return settings::the_password_store().set(password);
  });
}

PB_API int32_t basResPwdHashSet(const char16_t* hash_text) noexcept {
  return boundary::guard("basResPwdHashSet", [&]() -> uint32_t {
    if (!hash_text) return sys::win::kInvalidParameter;
    return settings::the_password_store().set_hash_text(hash_text);
  });
}

PB_API int32_t basResPwdHashGet(char16_t* buffer, uint32_t size_in_bytes) noexcept {
  return boundary::guard("basResPwdHashGet", [&]() -> uint32_t {
    // 32 digits and the terminator take 66 bytes; a 65-byte buffer would be overrun by one byte.
    if (!buffer) return sys::win::kInvalidParameter;
    if (size_in_bytes < 66) return sys::win::kInsufficientBuffer;
    const std::u16string text = settings::the_password_store().hash_text();
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    return sys::win::kSuccess;
  });
}

PB_API uint32_t basResPwdFlagsGet(void) noexcept {
  return boundary::guard_value("basResPwdFlagsGet", 0u, [] { return settings::the_password_store().flags(); });
}

PB_API int32_t basResPwdFlagsSet(uint32_t flags) noexcept {
  return boundary::guard("basResPwdFlagsSet", [&] { return settings::the_password_store().set_flags(flags); });
}

PB_API int32_t basResPwdDeletePassword(void) noexcept {
  return boundary::guard("basResPwdDeletePassword", [] { return settings::the_password_store().delete_password(); });
}
