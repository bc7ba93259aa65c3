// The master file and the master index of a check: the up-to-date test
// against the local master copy, the index that can replace the server list,
// the information-file list and the update root, and the copies of index
// files into the install directory.
#ifndef DORVINAX_UPDATELIB_UPDATEMASTER_H
#define DORVINAX_UPDATELIB_UPDATEMASTER_H

#include <cstdint>

#include <apr_pools.h>

#include "foundation/dstring.h"
#include "updater/updatelib/UpdateSession.h"

// The master-file step with one server list and its choice mode. 0: go on
// with the check (also when skip_master_file only selected a server);
// 501 (UPD_STOP_EARLY): the check ends here and session->up_to_date tells
// whether an update is available; else 522, 537 or another failure of a
// selection, 556 for a NULL session.
int session_check_master_file(UpdateSession *session, DynString servers, int32_t choice);

// The internet-mode step: the master-file step over internet_servers, then
// the product file: a ".idx" master index is fetched, verified and read
// (moving to the next server when that fails), otherwise the product file
// becomes the information-file list with "/" as the update root.
// 0, 501, 532 (a product file naming more than one index), or a failure of a
// selection or download. Hands over to the information-file loader, which
// reads config->product_info_file and the selected server.
int session_fetch_master_index(UpdateSession *session);

// Reads a local master index into the configuration (SERVERS, PRODUCTINFO,
// UPDATEROOT). *servers_replaced is set when a SERVERS line was applied.
// 0 or 533: the index cannot be opened or read (what earlier lines set
// stays), or names an empty or climbing information file or update root, or
// a drive, share or device path (then nothing of it is applied). 556 for a
// NULL argument, 557 when no pool can be made.
int session_parse_master_index(UpdateSession *session, DynString path, uint8_t *servers_replaced);

// In mirror and internet mode copies the index or the information files into
// place. The master file is left for session_commit_master_copy. 0, 557 or 578.
int session_save_index_files(UpdateSession *session);

// Whether this run may tell the next one that the installation is current
// (the local master copy, the module cache). Not when the check left out,
// by the administrator's choice, a module that a plain run compares and
// that may need an update: one the update-modules list leaves out, or the
// updater's own module, with self-update switched off, when its files
// differ. The next plain run then checks everything again and installs
// what was left. An updater relaunched by a self-update is not affected:
// its self-update switch is its parent's doing, and the parent commits.
bool session_marks_current(const UpdateSession *session);

// Commits the downloaded master file as the local master copy (flushed, then
// renamed into place): what tells the next run that the installation is
// current. Nothing without a master-file step, in check mode, or when the
// run does not mark the installation current (a staged copy is removed). A
// copy staged by session_stage_master_copy is the one renamed. 0, 557 or
// 578.
int session_commit_master_copy(UpdateSession *session);

// Puts the downloaded master file, flushed, beside the local master copy, for
// a commit after the download directory may be gone (a relaunched updater
// removes it). 0, 557 or 578.
int session_stage_master_copy(UpdateSession *session);

// Removes the copy this session staged (the installation it stood for was
// undone).
void session_discard_staged_master_copy(UpdateSession *session);

// Copies temp_dir joined with the server-side name to destination, or to
// install_dir joined with the name when destination is empty. 0, or 578 for
// an empty or climbing name, a drive, share or device path, and a failed
// copy. A leading slash counts from the directory, as in the rooted form.
int session_copy_into_place(UpdateSession *session, DynString name, DynString destination,
                            apr_pool_t *pool);

// In mirror mode copies a downloaded index or information file (and its
// ".sig" companion when sig_file_check is set) to install_dir joined with the
// server-side name; 0 at once in install mode. 0, or 559 for an empty or
// climbing name, a drive, share or device path, and a failed copy.
int session_mirror_copy(UpdateSession *session, DynString name, DynString local_file);

// Puts "tmp_" in front of the last component of *local_path and records the
// pair (final, temporary) in temp_renames when the session downloads under
// temporary names; otherwise leaves the path alone. Always 0.
int session_add_temp_rename(UpdateSession *session, DynString *local_path);

#endif
