// The check of an update session: the master-file and index steps, the
// merged information tree, and the comparison of every FILE meant for this
// computer with the installed or mirrored file, marking isDirty and
// isDirtyModule.
#ifndef DORVINAX_UPDATELIB_UPDATECHECK_H
#define DORVINAX_UPDATELIB_UPDATECHECK_H

#include <cstdint>

#include <apr_xml.h>

#include "foundation/dstring.h"
#include "updater/updatelib/ModuleInfoCache.h"
#include "updater/updatelib/UpdateSession.h"

// Outcomes of one FILE; only one is ever set.
enum {
    CHECK_FILE_KEEP = 0,          // nothing against the file (or not meant for this computer)
    CHECK_FILE_DISK_NEWER = 1,    // kept: the version on disk is newer
    CHECK_FILE_NOT_COMPARED = 2,  // kept without a checksum comparison
    CHECK_FILE_UPDATE = 4,        // out of date
};

// The whole check. On 0, *tree holds the merged tree (NULL when the
// master-file step ended the check) and *up_to_date is 1 when nothing needs
// an update. On failure session->info_tree is NULL and the outs are not
// written.
int session_check(UpdateSession *session, InfoTree **tree, uint8_t *up_to_date);

// Gives the FILEs of one information-file root their starting isDirty. 0;
// 527 (message 35) for a MODULE without NAME; 556 (message 35) for a name
// the module state table lacks.
int session_reset_dirty(UpdateSession *session, apr_xml_elem *info_root);

// Whether the check compares the files of the module, as far as its own
// part of the information file tells: in install mode not when its
// DESTINATION has no system condition or one naming a system the program
// does not know (a module without DESTINATION counts: the check fails on
// it). The updater's own module, which a relaunched updater skips, counts
// too: the updater that relaunched it installed that module.
bool session_module_compared(const UpdateSession *session, const apr_xml_elem *module);

// Compares the FILEs of one MODULE and marks their isDirty; *dirty becomes 1
// when one of them is out of date. 0, 556, 525, 524, 558, 563, or a failure
// of a comparison.
int session_check_module(UpdateSession *session, apr_xml_elem *module, DynString name,
                         DynString upper_name, uint8_t *dirty);

// 0 equal; 530 (UPD_FILE_DIFFERS) different (message 117 when report is
// set); 519 no usable record of the type (message 111); or the failure of
// computing the digest. digest (may be NULL) receives the computed digest.
int session_compare_checksum(UpdateSession *session, apr_xml_elem *file, DynString path,
                             int32_t type, DynString *digest, bool report);

// The self-update settings file is read by the self-update component, which
// is not part of this library yet: the hook does nothing and returns 0. The
// check ignores its result.
int session_selfupdate_settings_hook(UpdateSession *session);

// Frees the shared texts of the files-to-update list (the list keeps its
// own references) and sets *slot to NULL.
void session_file_names_free(FileNameIndex **slot);

#endif
