// The download phase of an update session: every dirty FILE of the tree
// fetched into the temporary directory with server fail-over, retries and
// reuse of complete earlier downloads, then verified (and, in install mode,
// unpacked beside the download).
#ifndef DORVINAX_UPDATELIB_UPDATEDOWNLOAD_H
#define DORVINAX_UPDATELIB_UPDATEDOWNLOAD_H

#include <cstddef>
#include <cstdint>

#include <apr_pools.h>
#include <apr_xml.h>

#include "foundation/dstring.h"
#include "updater/updatelib/UpdateSession.h"

// Adds the ZIPSIZE of every dirty FILE under one information-file root to
// the phase's total and counts the file. 0; 545 (message 49) for a dirty
// FILE without ZIPSIZE; 556 for a NULL argument.
int session_sum_download_size(UpdateSession *session, apr_xml_elem *info_root);

// Downloads the dirty files of every MODULE of one information-file root.
// 0; 548, 609, 547, or the first failure of a file.
int session_download_module_files(UpdateSession *session, apr_xml_elem *info_root);

// One dirty FILE of a module whose SOURCE value is given, moving on to the
// next server after each failure other than a cancellation. 0; 522; 549;
// 609; 537 when no server is left (561 when the last attempt was a bad
// download); 520 or 557.
int session_download_file(UpdateSession *session, apr_xml_elem *file, DynString source);

// One FILE from the selected server: reuse of a complete earlier copy,
// retries, the ZIP checksum and, in install mode, unpacking, the FILE
// checksum and the embedded signature. 0; 522; 550; 557; 561; 562; an
// unpack, checksum or signature failure; or the transfer's last failure.
int session_download_file_from_server(UpdateSession *session, apr_xml_elem *file, DynString url,
                                      DynString local_path);

// Compares the file with the FILE element's checksum record of the type.
// 0 match, 514 differs, 519 no record, or another checksum failure.
int session_verify_file_checksum(apr_xml_elem *file, DynString path, int32_t type,
                                 apr_pool_t *pool);

// Whether content beginning with these bytes is a program image: MZ, ELF
// or Mach-O. Such content needs a verified signature (unless signature
// checking is off). A "#!" script needs none: without a valid one it is
// installed as data, never executable. Needs at most the first 4 bytes.
bool session_content_is_executable(const unsigned char *head, size_t length);

// The first bytes (at most 4) of a FILE element's unpacked data as the
// download step read them, kept on the element so that installing need not
// open the file again to learn its mode. session_file_head is false when
// the element carries none.
void session_keep_file_head(UpdateSession *session, apr_xml_elem *file, const unsigned char *head,
                            size_t length);
bool session_file_head(const apr_xml_elem *file, unsigned char *head, size_t *length);

// The identity (device, inode, size, modification time) of a FILE
// element's unpacked data as the download step checked it, kept on the
// element. session_open_checked_file opens path for reading (never through
// a symlink) into *fd when it is still that file: 0 with *fd, or 0 with *fd
// -1 when the element carries no identity (nothing was unpacked and
// checked), or ESTALE when the name leads elsewhere by now, or an errno.
void session_keep_file_identity(UpdateSession *session, apr_xml_elem *file, DynString path);
int session_open_checked_file(const apr_xml_elem *file, DynString path, int *fd);

// Whether a FILE's unpacked data may run once placed. An MZ, ELF or Mach-O
// image may (the download step verified its signature, unless signature
// checking is off); a "#!" script may when it carries a valid signature, or
// when signature checking is off; anything else is data. A script that may
// not run for want of a valid signature is told apart, so that installing
// it as data can be said.
enum FileRunVerdict { FILE_RUN_DATA = 0, FILE_RUN_PROGRAM = 1, FILE_RUN_UNSIGNED_SCRIPT = 2 };

// The verdict on the data at path, whose first bytes are head. The
// download step keeps it on the FILE element (file may be NULL), and a
// later call with that element answers from there.
FileRunVerdict session_file_run_verdict(UpdateSession *session, apr_xml_elem *file, DynString path,
                                        const unsigned char *head, size_t length);
// The verdict the download step kept on the element; false when none.
bool session_kept_run_verdict(const apr_xml_elem *file, FileRunVerdict *verdict);

// False when the text has a component (split at both separators) that is
// exactly "..".
bool session_path_is_safe(DynString path);

#endif
