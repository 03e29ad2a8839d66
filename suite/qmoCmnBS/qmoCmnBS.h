/* qmoCmnBS: the root library of the suite on Linux.
 *
 * Initialisation, the installation's folders, display file names, the gzip writer, the SHA-256 of an
 * open file and the machine's hardware identifier. Every function may be called from any thread.
 * Results are 0 or a Windows-style code (2 not found, 6 invalid handle, 21 not ready, 87 invalid
 * argument, 122 buffer too small, 1015 damaged config store, ...). Texts are UTF-16 (char16_t), zero-
 * terminated; paths use "/".
 */
#ifndef QMO_CMNBS_H
#define QMO_CMNBS_H

#include <stdbool.h>
#include <stdint.h>
#include <uchar.h>

#if defined(__GNUC__)
#define QMO_CMNBS_API __attribute__((visibility("default")))
#else
#define QMO_CMNBS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Brings the library up, or counts one more user. Every call (re)computes the three folders:
 *   program folder  the REG_SZ value "ProgramFolder" under HKEY_LOCAL_MACHINE\<product key>, read in
 *                   the native view, then in the 32-bit view; otherwise <program files>/<company>/
 *                   <product folder> (program files is <machine root>/opt);
 *   data folder     the value "DataFolder" the same way; otherwise <common application data>/<company>/
 *                   <product folder> (<machine root>/var/lib/...);
 *   log folder      <data folder>/log.
 * A stored value is taken as the absolute Linux path it names (it is not placed under the machine
 * root); a value that is empty, not REG_SZ or not absolute counts as missing. Trailing "/" are dropped.
 * The folders are not checked for existence: that is the caller's business.
 * The flag is accepted for compatibility and has no effect here.
 * Returns 0, or the config store's code when the store cannot be read (1015 damaged, 170 busy); then
 * nothing changes and the call does not count. */
QMO_CMNBS_API int32_t cmnbInit(bool flag);

/* Releases one successful cmnbInit; pass 0. Returns 0, or 21 when there is no cmnbInit left to release.
 * The folder texts stay valid after the last release. */
QMO_CMNBS_API int32_t cmnbFree(int32_t reserved);

/* The folders as computed by the latest cmnbInit (computed on the first call when cmnbInit was never
 * called; a store that cannot be read then gives the defaults). The returned texts are owned by the
 * library and stay valid and unchanged for the life of the process, even after a later cmnbInit
 * computes other folders (it returns new texts then). */
QMO_CMNBS_API const char16_t* fsGetNorveProgramPath(void);
QMO_CMNBS_API const char16_t* fsGetNorveDataPath(void);
QMO_CMNBS_API const char16_t* fsGetNorveLogPath(void);

/* Rewrites the zero-terminated path in buffer (capacity in UTF-16 units, terminator included) into its
 * display form, in place: runs of "/" become one, "." segments are removed and a trailing "/" is
 * dropped ("/" alone stays "/"; a relative path that is only "." segments becomes "."). ".." segments
 * are kept, since resolving them without the file system could name another file. The form is never
 * longer than the path. Returns 0; 87 when buffer is null or capacity is 0; 122 when no terminator
 * lies within capacity (the buffer is left unchanged). */
QMO_CMNBS_API int32_t strGetDisplayFileName(char16_t* buffer, uint32_t capacity);

/* The gzip writer. ggzopen starts a gzip stream (RFC 1952) for target_path; name, when not null, is
 * recorded as the original file name in the header (bytes as given, up to the first zero). The data
 * goes to a temporary file "<target name>.XXXXXX.tmp" in the same folder (mode 0600, or the mode of
 * the file it is to replace); ggzclose finishes the stream, flushes it to disk and renames it to
 * target_path, replacing a file of that name (a folder or device there is refused at ggzopen). So
 * target_path appears only complete. When a write fails, or ggzclose fails, the partial file is
 * removed and ggzclose returns false; a stream whose writer dies before ggzclose leaves its ".tmp"
 * file behind (never the target).
 * ggzopen returns null on failure (bad arguments, the partial file cannot be created). ggzwrite
 * returns false for a null stream, null data with a non-zero size, or a failed write (the stream is
 * then spoiled: further writes fail and ggzclose removes the partial file). ggzclose always frees the
 * stream; it returns false for a null or spoiled stream. Calls on one stream must not overlap. */
typedef struct qmo_ggz_stream qmo_ggz_stream;
QMO_CMNBS_API qmo_ggz_stream* ggzopen(const char16_t* target_path, const char* name);
QMO_CMNBS_API bool ggzwrite(qmo_ggz_stream* stream, const void* data, uint32_t size);
QMO_CMNBS_API bool ggzclose(qmo_ggz_stream* stream);

/* SHA-256 of the whole content of the open file fd (a file descriptor), read with positioned reads
 * from offset 0, so the file position is unchanged. Returns 0; 6 when fd is negative; 87 when out is
 * null; the read error otherwise (out is then zeroed). */
QMO_CMNBS_API int32_t sha256GetFromHandle(intptr_t fd, uint8_t out[32]);

/* The machine's 32-byte hardware identifier: the SHA-256 of a fixed label followed by the machine id,
 * so the raw machine id is never disclosed. The machine id is the first line of the first readable,
 * non-empty file of <machine root>/etc/machine-id, /etc/machine-id, /var/lib/dbus/machine-id
 * (surrounding white space removed), read once per machine root. Returns 0; 87 when out is null; 2
 * when no machine id is found (out is then zeroed). */
QMO_CMNBS_API int32_t GetHardwareId(uint8_t out[32]);

/* Security attributes of the shared objects (the same type as qmoCmnOS's). mode is the Linux access
 * mode of the object (dep_secGetPublicSecurity gives 0666: every local user); inherit has no effect. */
#ifndef QMO_SECURITY_ATTRIBUTES_DEFINED
#define QMO_SECURITY_ATTRIBUTES_DEFINED
typedef struct QMO_SECURITY_ATTRIBUTES {
  uint32_t length; /* sizeof(QMO_SECURITY_ATTRIBUTES) */
  uint32_t mode;
  int32_t inherit;
} QMO_SECURITY_ATTRIBUTES;
#endif

/* System-wide events and mutexes identified by a pair of numbers: every process of the machine root,
 * of any user, that names the same pair gets the same object (objects of another machine root are
 * never met). The handle is an open qmo::sys::shared_object (sys/sync/shared_objects.h), on which
 * the library signals and waits; secCloseHandle releases it. An object lives while some process
 * holds it.
 *
 * secCreateSharedEvent creates the event (manual reset, not signalled) or opens it when it exists;
 * security (optional) gives the mode of a new object, 0666 when null. secOpenSharedEvent opens an
 * existing one. secCreateSharedMutex creates or opens a mutex, not owned; one whose owner died is
 * reported as abandoned to its next owner. All return null on failure; *error (optional) receives 0 or
 * the code (2 when an event to open does not exist, 6 when the name is taken by another object). */
typedef struct qmo_shared_object* QSEC_HANDLE;
QMO_CMNBS_API QSEC_HANDLE secCreateSharedEvent(uint32_t first, uint32_t second,
                                               const QMO_SECURITY_ATTRIBUTES* security, uint32_t* error);
QMO_CMNBS_API QSEC_HANDLE secOpenSharedEvent(uint32_t first, uint32_t second, uint32_t* error);
QMO_CMNBS_API QSEC_HANDLE secCreateSharedMutex(uint32_t first, uint32_t second,
                                               const QMO_SECURITY_ATTRIBUTES* security, uint32_t* error);
QMO_CMNBS_API void secCloseHandle(QSEC_HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif /* QMO_CMNBS_H */
