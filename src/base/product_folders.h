// The folders of an installation: where a product's program and data live, the company's shared
// folders, and the known folders they derive from. Paths are UTF-16 with "/" between folders.
//
// A product's folders are the "ProgramFolder" and "DataFolder" values under its local-machine subkey
// (product_identity.h), tried in the native, 64-bit and 32-bit views. A folder once found is kept per
// machine root and product; a lookup that found nothing is tried again at the next call, so a sandbox
// set up after a first failed call is seen.
#pragma once
#include <string>
#include <string_view>

#include "base/expected.h"

namespace qmo::product {

// The program folder; missing (192, "Unable to determine program folder of product '%ls'!") when
// the product has none registered. Throws fatal for an identifier the product table does not list.
expected<std::u16string> find_program_folder(std::u16string_view product_id);
// The data folder; for "norve-av" and "qel-av" it defaults to <common app data>/<company>/<product
// folder>; for the other products it is missing (192, "Unable to determine data folder!") when none
// is registered.
expected<std::u16string> find_data_folder(std::u16string_view product_id);

// The same as the find_ forms, throwing error with the code and text of a miss.
std::u16string program_folder(std::u16string_view product_id);
std::u16string data_folder(std::u16string_view product_id);
// Of the own identity.
std::u16string program_folder();
std::u16string data_folder();

// <common app data>/<company>/Persistent Data/<product folder>
std::u16string persistent_data_folder();
// <common app data>/<company>
std::u16string company_data_folder();

// A known folder by CSIDL number (28 local app data, 35 common app data, ...); missing (the code of
// sys::known_folder, "Unable to retrieve a path of the known folder (%d)!") when it has no mapping
// or its base folder cannot be found.
expected<std::u16string> find_known_folder(int csidl);
// The same, throwing error with the code and text of a miss.
std::u16string known_folder(int csidl);

}  // namespace qmo::product
