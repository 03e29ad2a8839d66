/* qmoCmnOS: the common file layer.
 *
 * Plain C interface over Linux files with Windows-shaped arguments and results. Every function
 * returns 0 on success or a Windows error code (2 file not found, 3 path not found, 5 access denied,
 * 6 invalid handle, 32 sharing violation, 80 file exists, 87 invalid argument, 122 buffer too small,
 * 145 folder not empty, 183 already exists, 267 not a folder, ...). Functions are safe to call from
 * any thread; a handle is used by one thread at a time.
 *
 * Paths are zero-terminated UTF-16 texts with "/" as separator ("\" is an ordinary character of a
 * Linux file name). They are used as given: relative paths are relative to the working folder, and
 * symbolic links are followed except where a function says otherwise.
 *
 * A path starting with "*RAW:" is a raw device path: the text after the prefix is opened directly
 * (for example "*RAW:/dev/sda1"), never created or truncated, with no sharing lock; everything else
 * about the handle is as usual (dep_fsGetFileSizeHandle reports a block device's size).
 */
#ifndef QMO_CMNOS_H
#define QMO_CMNOS_H

#include <stdbool.h>
#include <stdint.h>
#include <uchar.h>

#if defined(__GNUC__)
#define QMO_CMNOS_API __attribute__((visibility("default")))
#else
#define QMO_CMNOS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An open file: a file descriptor, close-on-exec. */
typedef intptr_t QFS_HANDLE;
#define QFS_INVALID_HANDLE ((QFS_HANDLE)-1)

/* Access (any read bit gives read access, any write bit write access; 0 opens for reading). */
#define QFS_GENERIC_READ 0x80000000u
#define QFS_GENERIC_WRITE 0x40000000u
#define QFS_GENERIC_ALL 0x10000000u
#define QFS_FILE_READ_DATA 0x0001u
#define QFS_FILE_WRITE_DATA 0x0002u
#define QFS_FILE_APPEND_DATA 0x0004u

/* Share mode. */
#define QFS_FILE_SHARE_READ 0x1u
#define QFS_FILE_SHARE_WRITE 0x2u
#define QFS_FILE_SHARE_DELETE 0x4u

/* Creation disposition. */
#define QFS_CREATE_NEW 1u        /* create; 80 when the file exists */
#define QFS_CREATE_ALWAYS 2u     /* create, or truncate an existing file; needs write access */
#define QFS_OPEN_EXISTING 3u     /* open; 2 when missing, 3 when its folder is missing */
#define QFS_OPEN_ALWAYS 4u       /* open, creating the file when missing */
#define QFS_TRUNCATE_EXISTING 5u /* open and truncate; needs write access (else 87) */

/* Flags. Other bits are accepted and ignored. */
#define QFS_FILE_FLAG_WRITE_THROUGH 0x80000000u   /* every write reaches the disk (O_DSYNC) */
#define QFS_FILE_FLAG_BACKUP_SEMANTICS 0x02000000u /* allows opening a folder (else 5) */

/* Attributes. */
#define QFS_FILE_ATTRIBUTE_READONLY 0x1u   /* the owner has no write permission */
#define QFS_FILE_ATTRIBUTE_HIDDEN 0x2u     /* the name starts with "." */
#define QFS_FILE_ATTRIBUTE_DIRECTORY 0x10u
#define QFS_FILE_ATTRIBUTE_NORMAL 0x80u    /* alone: none of the others applies */
#define QFS_INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

/* Seek origins. */
#define QFS_FILE_BEGIN 0u
#define QFS_FILE_CURRENT 1u
#define QFS_FILE_END 2u

/* Opens or creates a file and stores its handle in *handle (QFS_INVALID_HANDLE on failure).
 *
 * Sharing is approximated with advisory whole-file locks (flock), so it binds only openers that go
 * through this layer; each open is its own holder (duplicates share their original's lock):
 *   write access, share mode without FILE_SHARE_WRITE  exclusive lock
 *   write access, share mode with FILE_SHARE_WRITE     shared lock
 *   read only, share mode without FILE_SHARE_WRITE     shared lock
 *   read only, share mode with FILE_SHARE_WRITE        no lock
 * A lock that cannot be had at once fails the open with 32, and nothing of the file is changed:
 * CREATE_ALWAYS and TRUNCATE_EXISTING truncate only after the lock is held. FILE_SHARE_READ and
 * FILE_SHARE_DELETE are not enforced, and two opens that both hold shared locks never refuse each
 * other (a reader refusing writers does not stop a writer that shares writing, as Windows would).
 * New files get mode 0666 less the umask. */
QMO_CMNOS_API uint32_t dep_fsOpenFileX(const char16_t* path, uint32_t access, uint32_t share_mode,
                                       uint32_t disposition, uint32_t flags, QFS_HANDLE* handle);

/* Reads up to size bytes at the file position; fewer only at the end of the file. *read (optional)
 * receives the count, 0 at the end. */
QMO_CMNOS_API uint32_t dep_fsReadFile(QFS_HANDLE handle, void* buffer, uint32_t size, uint32_t* read);

/* Writes all size bytes at the file position; *written (optional) receives the count, which is less
 * than size only when an error code is returned. */
QMO_CMNOS_API uint32_t dep_fsWriteFile(QFS_HANDLE handle, const void* buffer, uint32_t size,
                                       uint32_t* written);

/* Moves the file position by distance from origin (QFS_FILE_BEGIN, _CURRENT, _END); *position
 * (optional) receives the new position. A position before the start gives 131. */
QMO_CMNOS_API uint32_t dep_fsSetFilePointer(QFS_HANDLE handle, int64_t distance, uint32_t origin,
                                            uint64_t* position);

/* Cuts or extends the file at the current file position. */
QMO_CMNOS_API uint32_t dep_fsSetEndOfFile(QFS_HANDLE handle);

/* Writes the file's data and metadata through to the disk. */
QMO_CMNOS_API uint32_t dep_fsFlushFile(QFS_HANDLE handle);

QMO_CMNOS_API uint32_t dep_fsGetFileSizeHandle(QFS_HANDLE handle, uint64_t* size);

/* File times are Windows FILETIME values: 100-nanosecond units since 1601-01-01 UTC. */
typedef struct QFS_FILE_INFO {
  uint64_t creation_time;    /* birth time where the file system keeps it, else the change time */
  uint64_t last_access_time;
  uint64_t last_write_time;  /* last change of the content */
  uint64_t change_time;      /* last change of the content or the metadata */
  uint64_t size;
  uint32_t attributes;       /* QFS_FILE_ATTRIBUTE_* */
  uint32_t reserved;
} QFS_FILE_INFO;

QMO_CMNOS_API uint32_t dep_fsGetFileInfoHandle(QFS_HANDLE handle, QFS_FILE_INFO* info);

/* A second handle to the same open file: it shares the position and the sharing lock, which is
 * released when the last of them is closed. */
QMO_CMNOS_API uint32_t dep_fsDuplicateFile(QFS_HANDLE handle, QFS_HANDLE* duplicate);

QMO_CMNOS_API uint32_t dep_fsCloseFile(QFS_HANDLE handle);

/* Removes a file (a symbolic link itself, never its target). A folder gives 5. */
QMO_CMNOS_API uint32_t dep_fsDeleteFile(const char16_t* path);

/* Creates the folder and every missing folder above it (mode 0777 less the umask). A folder that
 * exists already is success; a file in its place gives 183, a file in place of a parent 3. */
QMO_CMNOS_API uint32_t dep_fsCreateFolderX(const char16_t* path);

/* *attributes receives the attributes, or QFS_INVALID_FILE_ATTRIBUTES with the code 2 (the file is
 * missing) or 3 (its folder is missing) or another code. */
QMO_CMNOS_API uint32_t dep_fsGetFileAttributesX(const char16_t* path, uint32_t* attributes);

/* Removes an empty folder: 145 when it is not empty, 267 when the path is not a folder. */
QMO_CMNOS_API uint32_t dep_fsRemoveFolder(const char16_t* path);

/* Flags of dep_fsRemoveFolderRecursive. */
#define QFS_RMR_REMOVE_ROOT 0x00001u       /* remove the folder itself too, not only its content */
#define QFS_RMR_CONTINUE_ON_ERROR 0x10000u /* go on past entries that cannot be removed */
#define QFS_RMR_FORCE 0x20000u             /* give write permission to folders that lack it */

/* Removes the content of a folder, depth first, and with QFS_RMR_REMOVE_ROOT the folder itself.
 * Symbolic links are removed as links and never followed, the folder itself included (a link given
 * as the folder is removed with QFS_RMR_REMOVE_ROOT, else 267). Folders on another file system
 * (mount points inside the tree) are not entered; they fail with the code of their removal.
 * Without QFS_RMR_CONTINUE_ON_ERROR the first failure stops the walk and is returned; with it the
 * walk removes what it can and returns the first failure. */
QMO_CMNOS_API uint32_t dep_fsRemoveFolderRecursive(const char16_t* path, uint32_t flags);

/* Drive types. */
#define QFS_DRIVE_UNKNOWN 0u
#define QFS_DRIVE_REMOVABLE 2u
#define QFS_DRIVE_FIXED 3u
#define QFS_DRIVE_REMOTE 4u

/* Drive flags. */
#define QFS_DRIVE_NO_REWRITE 0x2u

/* The "drive root" of an absolute path is the mount point that contains it, found by the longest
 * mount point of /proc/self/mountinfo that is a whole-component prefix of the path text as given
 * (no symbolic link is resolved, so the length below refers to the caller's text; "." and repeated
 * "/" are not normalised, and a relative path gives 87).
 *   root, root_capacity  the mount point text, zero-terminated (122 when it does not fit); optional
 *   designator_offset    where the root starts in the path: always 0 here; optional
 *   root_length          characters of the path that the root covers ("/mnt/share" in
 *                        "/mnt/share/a" covers 10, "/" covers 1); optional
 *   drive_type           QFS_DRIVE_REMOTE for network file systems (cifs, smb3, smbfs, nfs, nfs4,
 *                        sshfs, 9p, afs, ceph, glusterfs, and their fuse forms), else
 *                        QFS_DRIVE_FIXED; optional
 *   flags                QFS_DRIVE_NO_REWRITE when the mount carries the option
 *                        "x-pelbase.norewrite" (in its mount options, its file-system options, the
 *                        user-space options of /run/mount/utab, or its /etc/fstab entry): an
 *                        administrator's way to keep a network path as it is; optional */
QMO_CMNOS_API uint32_t dep_fsExtractDriveRoot(const char16_t* path, char16_t* root, uint32_t root_capacity,
                                              uint32_t* designator_offset, uint32_t* root_length,
                                              uint32_t* drive_type, uint32_t* flags);

/* The network name behind a drive root: the source of the mount whose mount point is exactly root
 * (for example "//server/share" or "server:/export"). 2 when no mount has that mount point, 50 when
 * it is not a network file system, 122 when the name does not fit the buffer. */
QMO_CMNOS_API uint32_t dep_fsGetRemoteName(const char16_t* root, char16_t* name, uint32_t name_capacity);

/* Conversion between UTF-16 and the system's "ANSI" code page, which is UTF-8 here. Capacities count
 * output units including the terminator. 122 when the result does not fit (the output is then an
 * empty text); invalid UTF-16 or UTF-8 becomes U+FFFD. */
QMO_CMNOS_API uint32_t dep_strUnicodeToNormal(const char16_t* text, char* out, uint32_t capacity);
QMO_CMNOS_API uint32_t dep_strNormalToUnicode(const char* text, char16_t* out, uint32_t capacity);

/* Security attributes of the shared objects (the same type as qmoCmnBS's). mode is the Linux access
 * mode of the object; inherit has no effect. */
#ifndef QMO_SECURITY_ATTRIBUTES_DEFINED
#define QMO_SECURITY_ATTRIBUTES_DEFINED
typedef struct QMO_SECURITY_ATTRIBUTES {
  uint32_t length; /* sizeof(QMO_SECURITY_ATTRIBUTES) */
  uint32_t mode;
  int32_t inherit;
} QMO_SECURITY_ATTRIBUTES;
#endif

/* Security attributes that grant every local user access (mode 0666, not inherited). The object is
 * owned by the library and never changes. */
QMO_CMNOS_API const QMO_SECURITY_ATTRIBUTES* dep_secGetPublicSecurity(void);

#ifdef __cplusplus
}
#endif

#endif /* QMO_CMNOS_H */
