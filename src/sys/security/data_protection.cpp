/*
 * Encrypts data with AES-256-GCM through OpenSSL, under a 32-byte key kept in a file for the user
 * or for the machine. protect_data gets its key through obtain_key, which reads the key or creates
 * it once, then writes the header and description into the blob and seals the data behind them.
 * unprotect_data takes the scope from the blob and reads the key through read_key alone, so it
 * never creates one. read_key runs check_key_file before it accepts any bytes. Keys, raw key-file
 * bytes and the clear text of a failed decryption are wiped with wipe_secret.
 */
#include "sys/security/data_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "sys/security/accounts.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/files/machine_root.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {

constexpr uint8_t kFormatVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kKeyMarker[4] = {'Q', 'P', 'K', '1'};
// A key file is the 4-byte marker followed by the key: 36 bytes.
constexpr size_t kKeyFileSize = sizeof kKeyMarker + kKeySize;
constexpr const char* kCategory = "protect";

// Holds a key on the stack and wipes it when it goes out of scope, on every return path.
struct key_bytes {
  uint8_t bytes[kKeySize] = {};
  ~key_bytes() { wipe_secret(bytes, sizeof bytes); }
};

struct cipher_ctx_deleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter>;


// Whether a key file of this scope can be trusted: nobody but its rightful writer may have put it
// there, and a user key must not be readable by anyone else.
uint32_t check_key_file(protection_scope scope, const std::string& path, const file_head& head) {
  if (!head.regular) return win::kAccessDenied;
  if (scope == protection_scope::user) {
    // A user key must belong to the effective user and give no rights to group or other: mode 0600
    // passes, 0640 is refused.
    if (head.owner != process_uid() || (head.mode & 077) != 0) {
      emit_diagnostic(5, kCategory, "the user key file is not private to its user; refusing it");
      return win::kAccessDenied;
    }
    return win::kSuccess;
  }
  uint32_t root_owner = 0, root_mode = 0;
  // When the machine root cannot be examined, admin falls back to 0, so only root may own the key
  // and its folder.
  const uint32_t admin = path_owner_and_mode(machine_root(), root_owner, root_mode) == 0 ? root_owner : 0;
  uint32_t folder_owner = 0, folder_mode = 0;
  if (path_owner_and_mode(parent_folder(path), folder_owner, folder_mode) != 0) return win::kAccessDenied;
  const auto trusted = [admin](uint32_t owner, uint32_t mode) {
    // 022 is the group and other write bits: mode 0644 passes, 0664 is refused.
    return (owner == 0 || owner == admin) && (mode & 022) == 0;
  };
  if (!trusted(head.owner, head.mode) || !trusted(folder_owner, folder_mode)) {
    emit_diagnostic(5, kCategory, "the machine key file may be written by other users; refusing it");
    return win::kAccessDenied;
  }
  return win::kSuccess;
}

uint32_t read_key(protection_scope scope, const std::string& path, key_bytes& key) {
  file_head head;
  // Reading one byte more than a key file holds lets a longer file show up as the wrong size
  // instead of being cut to fit.
  if (uint32_t rc = read_file_head(path, kKeyFileSize + 1, head); rc != 0) return rc;
  uint32_t rc = check_key_file(scope, path, head);
  // The contents are checked only once the file is trusted; a trust failure keeps its own code.
  if (rc == 0 && (head.bytes.size() != kKeyFileSize || memcmp(head.bytes.data(), kKeyMarker, sizeof kKeyMarker) != 0)) {
    emit_diagnostic(7, kCategory, "a protection key file is damaged");
    rc = win::kInvalidData;
  }
  if (rc == 0) memcpy(key.bytes, head.bytes.data() + sizeof kKeyMarker, kKeySize);
  // The raw bytes contain the key, so they are wiped whether or not it was accepted.
  wipe_secret(head.bytes.data(), head.bytes.size());
  return rc;
}

uint32_t key_path(protection_scope scope, std::string& path) {
  if (scope == protection_scope::machine) {
    path = machine_protection_key_path();
    return win::kSuccess;
  }
  return user_protection_key_path(path);
}

// Reads the key, creating it first when there is none. Two processes that both find it missing both
// try to create it; create_file_once lets exactly one win and both then read the winner's key.
uint32_t obtain_key(protection_scope scope, key_bytes& key) {
  std::string path;
  if (uint32_t rc = key_path(scope, path); rc != 0) return rc;
  uint32_t rc = read_key(scope, path, key);
  // Only a missing file or folder leads to creation. A damaged (13) or distrusted (5) key is
  // returned as is, so nothing protected under it is lost.
  if (rc != win::kFileNotFound && rc != win::kPathNotFound) return rc;

  // The user's folder is private and the machine's folder is readable by every local user,
  // matching the file modes 0600 and 0644 below.
  const uint32_t folder_mode = scope == protection_scope::user ? 0700 : 0755;
  if ((rc = create_folders(parent_folder(path), folder_mode)) != 0) return rc;
  std::string content(kKeyFileSize, '\0');
  memcpy(content.data(), kKeyMarker, sizeof kKeyMarker);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(content.data()) + sizeof kKeyMarker, kKeySize) != 1) {
    return win::kGenFailure;
  }
  rc = create_file_once(path, content, scope == protection_scope::user ? 0600 : 0644);
  wipe_secret(content.data(), content.size());
  // kFileExists means another process created the key first. The key is then read from disk, which
  // also runs it through check_key_file.
  if (rc != 0 && rc != win::kFileExists) return rc;
  return read_key(scope, path, key);
}

void put_u16le(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

bool add_aad(EVP_CIPHER_CTX* c, std::span<const uint8_t> header, std::optional<std::span<const uint8_t>> entropy) {
  int len = 0;
  // The flag byte tells absent entropy from empty entropy: neither adds entropy bytes, but one
  // adds 0 and the other 1.
  const uint8_t has_entropy = entropy ? 1 : 0;
  // A null output pointer makes EVP_CipherUpdate take the bytes as GCM's additional authenticated
  // data, which must all go in before the data.
  if (EVP_CipherUpdate(c, nullptr, &len, header.data(), static_cast<int>(header.size())) != 1) return false;
  if (EVP_CipherUpdate(c, nullptr, &len, &has_entropy, 1) != 1) return false;
  if (entropy && !entropy->empty() &&
      EVP_CipherUpdate(c, nullptr, &len, entropy->data(), static_cast<int>(entropy->size())) != 1) {
    return false;
  }
  return true;
}

}  // namespace

void wipe_secret(void* data, size_t size) noexcept {
  if (data && size) OPENSSL_cleanse(data, size);
}

uint32_t user_protection_key_path(std::string& path) {
  std::string folder;
  // Any failure to find the local application data folder is reported as 3.
  if (uint32_t rc = platform_known_folder(kCsidlLocalAppData, folder); rc != 0) return win::kPathNotFound;
  path = folder + "/pelbase/user.key";
  return win::kSuccess;
}

std::string machine_protection_key_path() { return under_root("/var/lib/pelbase/machine.key"); }

uint32_t protect_data(std::span<const uint8_t> data, std::u16string_view description,
                      std::optional<std::span<const uint8_t>> entropy, protection_scope scope,
                      std::vector<uint8_t>& blob) {
  blob.clear();
  // The description's byte length must fit the 16-bit field, so it may hold at most 32767 UTF-16
  // units. The sizes stay below the int range that the EVP calls take.
  if (description.size() * 2 > 0xFFFF || data.size() > 0x7FFFFFF0 || (entropy && entropy->size() > 0x7FFFFFF0)) {
    return win::kInvalidParameter;
  }
  key_bytes key;
  if (uint32_t rc = obtain_key(scope, key); rc != 0) return rc;

  blob.push_back(kFormatVersion);
  blob.push_back(static_cast<uint8_t>(scope));
  put_u16le(blob, static_cast<uint16_t>(description.size() * 2));
  for (char16_t ch : description) put_u16le(blob, static_cast<uint16_t>(ch));
  const size_t header_size = blob.size();
  // With a 3-unit description and 10 bytes of data, the header is 10 bytes, the nonce starts at
  // 10, the cipher text at 22 and the tag at 32, 48 bytes in all. GCM adds no padding, so the
  // cipher text is as long as the data.
  blob.resize(header_size + kNonceSize + data.size() + kTagSize);
  uint8_t* nonce = blob.data() + header_size;
  uint8_t* cipher = nonce + kNonceSize;
  uint8_t* tag = cipher + data.size();
  if (RAND_bytes(nonce, kNonceSize) != 1) return win::kGenFailure;

  cipher_ctx c(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  // The cipher and nonce length are set before the key and nonce, and the tag is read only after
  // the final step.
  const bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
                  add_aad(c.get(), {blob.data(), header_size}, entropy) &&
                  EVP_EncryptUpdate(c.get(), cipher, &len, data.data(), static_cast<int>(data.size())) == 1 &&
                  EVP_EncryptFinal_ex(c.get(), cipher + len, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!ok) {
    // A partly filled blob never reaches the caller on this path.
    blob.clear();
    return win::kGenFailure;
  }
  return win::kSuccess;
}

uint32_t unprotect_data(std::span<const uint8_t> blob, std::optional<std::span<const uint8_t>> entropy,
                        std::u16string& description, std::vector<uint8_t>& data) {
  description.clear();
  data.clear();
  // A value of blob[1] above 1 is no known scope, so the cast below sees only 0 or 1.
  if (blob.size() < 4 || blob[0] != kFormatVersion || blob[1] > 1) return win::kInvalidData;
  const size_t description_bytes = blob[2] | (static_cast<size_t>(blob[3]) << 8);
  // The smallest accepted blob is header, nonce and tag: with a 6-byte description, 4 + 6 + 12 +
  // 16 = 38 bytes, which holds empty data.
  if (description_bytes % 2 != 0 || blob.size() < 4 + description_bytes + kNonceSize + kTagSize ||
      (entropy && entropy->size() > 0x7FFFFFF0)) {
    return win::kInvalidData;
  }
  const size_t header_size = 4 + description_bytes;
  const size_t cipher_size = blob.size() - header_size - kNonceSize - kTagSize;
  const uint8_t* nonce = blob.data() + header_size;
  const uint8_t* cipher = nonce + kNonceSize;
  uint8_t tag[kTagSize];
  // The tag is copied out because EVP_CIPHER_CTX_ctrl takes a writable pointer.
  memcpy(tag, cipher + cipher_size, kTagSize);

  key_bytes key;
  std::string path;
  const auto scope = static_cast<protection_scope>(blob[1]);
  if (uint32_t rc = key_path(scope, path); rc != 0) return rc;
  // Only read_key is called here, so a missing key gives 2 and none is created.
  if (uint32_t rc = read_key(scope, path, key); rc != 0) return rc;

  std::vector<uint8_t> plain(cipher_size);
  cipher_ctx c(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  const bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
                  add_aad(c.get(), blob.first(header_size), entropy) &&
                  EVP_DecryptUpdate(c.get(), plain.data(), &len, cipher, static_cast<int>(cipher_size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
                  EVP_DecryptFinal_ex(c.get(), plain.data() + len, &tail) == 1;
  if (!ok) {
    // Nothing of an unauthenticated decryption may reach the caller.
    wipe_secret(plain.data(), plain.size());
    return win::kInvalidData;
  }
  for (size_t i = 0; i < description_bytes; i += 2) {
    // The description is decoded from little-endian pairs only after authentication: bytes 0x41
    // 0x00 give U+0041.
    description.push_back(static_cast<char16_t>(blob[4 + i] | (blob[5 + i] << 8)));
  }
  data = std::move(plain);
  return win::kSuccess;
}

}  // namespace qmo::sys
