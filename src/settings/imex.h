// Settings packages: groups of the product's settings files saved into one archive with a manifest,
// and restored from it on the same or another installation.
//
// A group is one of 26 numbered items; bit i of a selection mask selects item i (bits 26 and up and
// the reserved item 16 have no effect). Each item is a list of files of the data folder, joined by
// ":" with "\" between folders as the manifest stores it. The manifest "settings.manifest" (UTF-16 INI)
// records in [Settings] the list of every exported item under the item's key, and in [Information]
// the export time, the product edition and the caller's version number.
//
// A package is outside input. Its manifest only says which items it holds: an item restores the
// files of its own row of the item table, whatever the manifest lists for it, and unpacking writes
// only the manifest and files that some row names. Files are read from the unpacked folder without
// following links, and every one is read and checked (an INI file must parse, the password file must
// be one the store accepts) before the first file of the data folder changes. Unpacking is all or
// nothing, in bounded memory, and refuses packages whose content passes the setting
// avcfg://settings/Common/MaxSettingsPackageSize (bytes, 64 MiB when absent).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmo::settings {

class ImexConfiguration {
 public:
  static constexpr uint32_t kItemCount = 26;
  static constexpr uint32_t kReservedItem = 16;
  static constexpr uint32_t kPasswordsItem = 15;
  static constexpr uint32_t kProxyItem = 20;

  ImexConfiguration();

  // The manifest key of an item ("" for item 25; none for the reserved item 16).
  static std::u16string_view item_key(uint32_t item) noexcept;
  // The item's file list as the manifest stores it ("a:b\c").
  std::u16string item_files(uint32_t item) const;
  const std::u16string& manifest_path() const noexcept { return manifest_path_; }

  // The steps of basImexExportSettings, basImexUnpackPackage and basImexImportSettings.
  [[nodiscard]] uint32_t export_settings(const std::u16string& package, uint32_t mask, uint32_t version);
  [[nodiscard]] uint32_t unpack_package(const std::u16string& package, const std::u16string& target,
                                        uint32_t& mask, int32_t& product);
  [[nodiscard]] uint32_t import_settings(const std::u16string& folder, uint32_t mask);

 private:
  std::u16string data_folder_;
  std::u16string program_folder_;
  std::u16string manifest_path_;
  std::u16string main_settings_file_;
};

// Splits a stored file list at ":" and adds each part that is not in `paths` yet (compared without
// regard to case). False when a part is not a relative path inside its folder.
bool add_item_paths(std::u16string_view list, std::vector<std::u16string>& paths);

// The manifest's product value for an edition: editions of the mapped product family are written as
// 1 (editions 1, 2, 3, 12, 14, 18, 19) or 15 (any other); other installations write the edition.
int32_t manifest_product(int32_t edition, bool mapped_family) noexcept;

}  // namespace qmo::settings
