// The submission container: a magic and a flat sequence of tagged records.
//
//   offset 0: the magic A1 A5 70 00
//   then records: a 4-byte ASCII tag, the value length (unsigned 32-bit little-endian), the value.
//
// The reader here serves the tests and `pelbase submit inspect`; the spool sender has its own.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmo::submit {

inline constexpr uint8_t kMagic[4] = {0xA1, 0xA5, 0x70, 0x00};
inline constexpr uint64_t kMaxSampleSize = 32000000;
inline constexpr uint32_t kChunkSize = 65536;
inline constexpr uint32_t kSpoolLimit = 200;
inline constexpr uint32_t kSpoolEventHigh = 0x4000F;
inline constexpr uint32_t kSpoolEventLow = 1;
// Containers are written under a temporary name of the file service ("<GUID>.suspic.XXXXXX.tmp")
// and renamed to "<GUID>.suspic" once complete; the spool sender takes only ".suspic" files. Earlier
// writers used the partial suffix; what they left is removed by the next submission.
inline constexpr char kFinalSuffix[] = ".suspic";
inline constexpr char kPartialSuffix[] = ".suspic-partial";

struct record {
  std::string tag;       // four characters
  uint64_t offset = 0;   // of the value in the file
  uint32_t length = 0;
};

// A container read back from a file.
class container {
 public:
  // 0; 2/3/5 when the file cannot be read; 223 when it is larger than 1 GiB; 1392 when it is not a
  // container or a record runs past the end of the file.
  [[nodiscard]] static uint32_t open(const std::string& path, container& out);

  const std::vector<record>& records() const { return records_; }
  // The first record of a tag, or nullptr.
  const record* find(std::string_view tag) const;
  // The raw value bytes of a record.
  std::string raw(const record& r) const;
  // The value with the scrambling undone ("DATA" and file properties are scrambled in 64 KiB
  // chunks).
  std::string unscrambled(const record& r) const;
  // Undoes the scrambling of a value's bytes in place.
  static void unscramble(char* value, size_t size);
  // Helpers for the value encodings.
  static std::u16string wide_text(std::string_view value);  // UTF-16LE with terminator
  static std::optional<uint32_t> u32(std::string_view value);
  static std::optional<uint64_t> u64(std::string_view value);
  // Whether "HASH" is the SHA-256 of the unscrambled "DATA". nullopt when either is missing.
  std::optional<bool> hash_matches() const;

 private:
  std::string bytes_;
  std::vector<record> records_;
};

}  // namespace qmo::submit
