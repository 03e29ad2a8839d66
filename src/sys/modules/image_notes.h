// Build metadata and resources carried by loaded images.
//
// The version note. libpelbase.so carries an ELF note (owner "PELVER") holding "Name=value" texts:
// ProductId, FileVersion, ProductVersion and CompanyName, set by CMake when the library is built.
// It is read back from the loaded image's program headers, so a library rebuilt with another
// identity carries that identity without a change of code.
//
// Resources. A host executable embeds resources (pelbase_add_resources in CMake) as notes of owner
// "PELRES", each holding a numeric id, a type name ("XML", "BIN", ...) and the bytes. They are read
// from the running main executable, the way a resource section is found in a Windows image.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmo::sys {

struct image_note {
  uint32_t type;
  std::string_view owner;
  std::string_view desc;  // points into the mapped image: valid while the image stays loaded
};

// Visits the notes of the loaded image that contains `address` (nullptr: the main executable) until
// fn returns false. Returns 0, or 1812 when the image has no note segment at all, or 2 when no loaded
// image contains the address.
[[nodiscard]] uint32_t for_each_image_note(const void* address, const std::function<bool(const image_note&)>& fn);

// The "Name=value" texts of the version note of the image containing `address`. 0; 1812 when the
// image has no notes; 1813 when it has no version note; 13 when the note is malformed.
[[nodiscard]] uint32_t read_version_note(const void* address, std::vector<std::pair<std::string, std::string>>& fields);

// A resource of the main executable. 0 and the bytes (valid for the life of the process); 1812 when
// the executable has no notes, 1813 when no resource has the type, 1814 when none of that type has
// the id. Type names compare without regard to ASCII case.
[[nodiscard]] uint32_t find_resource(std::string_view type, uint32_t id, std::string_view& data);

// Base address of the loaded image that contains `address` (nullptr when none does). Pass the
// address of a function of the image meant: the Linux layer is a library of its own, so "the image
// holding this code" would be the layer's, not the caller's.
[[nodiscard]] const void* image_base_of(const void* address) noexcept;

// Path of the loaded image that contains `address` ("" when unknown).
[[nodiscard]] std::string image_path(const void* address);

}  // namespace qmo::sys
