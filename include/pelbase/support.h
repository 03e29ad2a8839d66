/* Support packages: one ZIP archive with the report tree, logs, crash dumps, product information,
 * interface resources and the support log, and the support information file of a request.
 *
 * Call basInitSupport first and basCleanSupport at the end; in between build any number of packages,
 * one at a time. basTerminateSupport may be called from another thread at any time to cancel the
 * running build. Paths are UTF-16 with "/" between folders. */
#ifndef PELBASE_SUPPORT_H
#define PELBASE_SUPPORT_H

#include "pelbase/pelbase_types.h"

/* Build flags of basGenerateReportFile. */
#define PB_SUPPORT_REPORT_TREE 0x1u    /* the report tree of category "info" as "xmltree.xml" */
#define PB_SUPPORT_LOGS 0x2u           /* category "logs" */
#define PB_SUPPORT_MINIDUMPS 0x4u      /* category "minidumps" (crash dumps in "log/") */
#define PB_SUPPORT_FULL_DUMP 0x8u      /* the full memory dump as "FullMemoryDump.dmp"; ZIP64 records */
#define PB_SUPPORT_PRODUCT_INFO 0x10u  /* "DoDizoveDarev.txt" */
#define PB_SUPPORT_UI_RESOURCES 0x20u  /* the folder "Resources/" */
#define PB_SUPPORT_HIDDEN 0x100u       /* commands of the job are never shown */

/* Starts the support subsystem: reads the folders and loads the job description from the host
 * executable. 0; 1247 when already started; the code of loading the job description. */
PB_API int32_t basInitSupport(void) PB_NOEXCEPT;

/* Builds the package at package_path. use_password not 0: every entry is encrypted with the package
 * password. reserved is not used. The package appears under its name only when complete.
 * 0; 21 not initialised; 3 the package's folder does not exist; 575 the package cannot be created;
 * 18 nothing could be added (no package is left); 995 cancelled by basTerminateSupport (the package
 * holds the entries completed before); another code when the package could not be written (no
 * package is left). */
PB_API int32_t basGenerateReportFile(const char16_t* package_path, uint32_t flags, int32_t use_password,
                                     const void* reserved) PB_NOEXCEPT;

/* Writes the support information file (UTF-16LE text, "Key=value" lines ended by CR LF), creating or
 * replacing it. email NULL or empty: the account's e-mail from the settings; subject NULL: no
 * "Subject=" and "Type=" lines. 0, 87 for a null path, or the code of writing the file. */
PB_API int32_t basGenerateSupportInfo(const char16_t* path, const char16_t* email, const char16_t* comment,
                                      const char16_t* subject, int32_t type) PB_NOEXCEPT;

/* Cancels the running build (the cancel flag stays set until the next basInitSupport). 0. */
PB_API int32_t basTerminateSupport(void) PB_NOEXCEPT;

/* Ends the support subsystem. 0; 21 when not initialised. */
PB_API int32_t basCleanSupport(void) PB_NOEXCEPT;

/* Adds a file to the package being built (the way job tasks add theirs): source as folder + entry,
 * copied first when copy_first is not 0. 0 (also for a path added before in this build, and for a
 * failure of the package writer, which is logged); 87 for a missing entry or source; 2 when the
 * source is missing or a folder; the code of a failed copy. */
PB_API int32_t PackageAddFile(const char16_t* entry, const char16_t* source, const char16_t* folder,
                              int32_t copy_first) PB_NOEXCEPT;

/* Sending packages is left to the caller: both always return 120. */
PB_API int32_t basUploadSupportPackage(const char16_t* package_path, const void* reserved) PB_NOEXCEPT;
PB_API int32_t basUploadSupportFiles(const char16_t* package_path, const void* reserved) PB_NOEXCEPT;

#endif
