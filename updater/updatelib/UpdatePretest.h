// The pre-test phase: a copy of the installation in the pre-test directories,
// the new files of the dirty modules placed into it, and the PRETEST programs
// run against it before anything real is changed.
#ifndef DORVINAX_UPDATELIB_UPDATEPRETEST_H
#define DORVINAX_UPDATELIB_UPDATEPRETEST_H

#include <cstdint>

#include <apr_pools.h>
#include <apr_xml.h>

#include "foundation/dstring.h"
#include "updater/updatelib/UpdateSession.h"

// The whole phase. *no_pretest is 1 when no pre-test ran (mirror mode, or no
// module needs one), else 0. 0; 577 when a directory copy failed; 556
// without a catalogue; 589 without a backup directory; 576 without a tree
// or modules; 572 for missing module data; 570 for a failed PRETEST program.
int install_pretest(UpdateSession *session, InfoTree **tree, uint8_t *no_pretest);

// Whether a module of the session's current tree needs a pre-test.
bool install_any_pretest(UpdateSession *session);

// Whether a dirty module with a PRETEST program comes before the first
// dirty self-update module of the information-file root.
bool install_module_has_pretest(UpdateSession *session, apr_xml_elem *root);

// The two module walks of one root, up to and including the first dirty
// self-update module: new files into the pre-test copy, then the PRETEST
// programs. 0, 576 for a root without MODULE, or the first failure.
int install_pretest_copies(UpdateSession *session, apr_xml_elem *root);
int install_pretest_programs(UpdateSession *session, apr_xml_elem *root);

// Copies the regular files directly in from into to (made with its
// parents); subdirectories are not copied. 0 when from is missing or not
// writable; 556 for an empty path; 557; or the runtime's status.
int install_copy_directory(UpdateSession *session, DynString from, DynString to);
int install_copy_directory_files(UpdateSession *session, DynString from, DynString to,
                                 apr_pool_t *pool);

#endif
