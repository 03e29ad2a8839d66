/* Returning the product's settings to those of a fresh installation. */
#ifndef PELBASE_RESET_H
#define PELBASE_RESET_H

#include "pelbase/pelbase_types.h"

/* With delete_component_files non-zero, removes the protection components' settings files from the
 * data folder, so that each component starts from its defaults. With reset_settings non-zero, then
 * replaces the main settings file by the installer's copy "setup/settings.ori" of the program folder,
 * keeping the values that describe the installation rather than the user's choices (passive mode,
 * engine language, community membership, install time, ...), removes the sandbox's and the proxy's
 * settings, tells the sandbox driver, and restores the firewall's files from their ".ori" copies.
 * With reset_settings non-zero, the installer's copy is read and checked first: when it is missing
 * (2) or damaged (1392: not a settings file its readers accept), that code is returned and nothing
 * at all has changed. Otherwise 0: a later step that fails is logged and the reset goes on. */
PB_API int32_t basResetToFactorySettings(uint32_t reset_settings, uint32_t delete_component_files) PB_NOEXCEPT;

#endif
