/* Settings packages: the product's settings, in groups, saved into one archive and restored from it.
 *
 * A selection mask chooses the groups: bit i selects item i of the 26 items (0 the main settings file,
 * 1-11 and 17-19, 21, 24 the protection components' files, 9 with the spam lists, 12 the site blocking
 * (the web shield's file), 13 the sandbox, 14 the firewall's files, 15 the settings password file,
 * 20 the proxy settings, 22 the data scanner, 23 a mark without files, 25 the gaming mode list). Bit 16
 * and bits 26 and up have no effect. The package holds "settings.manifest" (which items it carries,
 * when, for which product edition and at which version) and the files that existed at export. */
#ifndef PELBASE_IMEX_H
#define PELBASE_IMEX_H

#include "pelbase/pelbase_types.h"

/* Writes the package (its folder is made as needed; an older file of that name is replaced when the
 * new one is complete). 0; 87 for a null or empty path; 8 when the engine library cannot be had, or
 * its error when it cannot be loaded or initialised; the folder creation's error; or the archive's. */
PB_API int32_t basImexExportSettings(const char16_t* package_path, uint32_t mask, uint32_t version) PB_NOEXCEPT;

/* Makes target_folder (with its parents) and unpacks the package into it; *mask receives the items the
 * manifest lists, *product the manifest's product edition (-1 when absent). 0; 87 for a null
 * argument; 1392 for a damaged package or one whose entries would leave the target folder (nothing is
 * unpacked then); else the error of the failing step. */
PB_API int32_t basImexUnpackPackage(const char16_t* package_path, const char16_t* target_folder, uint32_t* mask,
                                    int32_t* product) PB_NOEXCEPT;

/* Restores the selected items from a folder made by basImexUnpackPackage: each listed file found there
 * replaces the data folder's file (and is removed from the folder); a listed file that the package
 * does not carry is removed from the data folder. 0; 87 for a null folder; 1392 when the manifest
 * names a path outside the data folder (nothing changes then); else the error of the first file
 * that could not be restored (files restored before stay restored). */
PB_API int32_t basImexImportSettings(const char16_t* folder, uint32_t mask) PB_NOEXCEPT;

#endif
