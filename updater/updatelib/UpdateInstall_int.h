// Internals of the install phase that the self-update's hand-over uses: the
// modules of a run, the marks its walks leave on them, the interrupt check
// and the commit of what a relaunched updater staged.
#ifndef DORVINAX_UPDATELIB_UPDATEINSTALL_INT_H
#define DORVINAX_UPDATELIB_UPDATEINSTALL_INT_H

#include <vector>

#include <apr_xml.h>

#include "foundation/dstring.h"
#include "updateapi/UpdateReport.h"
#include "updater/updatelib/UpdateSession.h"

// What the walks of this run did to a module, so that a rollback runs each
// program for exactly the modules it concerns. The marks are kept beside the
// information documents, in their pool, never in them: an information file
// can neither set nor clear one.
enum InstallMark {
    INSTALL_MARK_PRE_RAN,    // its PRE ran
    INSTALL_MARK_POST_RAN,   // its POST was started
    INSTALL_MARK_POST_DONE,  // its POST ended well
    INSTALL_MARK_INSTALLED,  // its files were touched
};

void install_mark(UpdateSession *session, const apr_xml_elem *module, InstallMark mark);
bool install_marked(const UpdateSession *session, const apr_xml_elem *module, InstallMark mark);

// The MODULE children of one information-file root, in order.
std::vector<apr_xml_elem *> install_modules_of(apr_xml_elem *root);
// The information-file roots of the run root belongs to: its siblings under
// the merged ROOT, or root alone.
std::vector<apr_xml_elem *> install_roots_of_run(apr_xml_elem *root);
// Every module of the run, information file by information file.
std::vector<apr_xml_elem *> install_modules_of_run(apr_xml_elem *root);

// The catalogue text of a caption message into *out (empty without one).
void install_caption(const UpdateSession *session, MsgId<0> id, DynString *out);

// Whether an interrupt came; when it did, message 106 is reported (the
// install phase stops before its next step, which then counts as failed).
bool install_interrupted(UpdateSession *session);

// Undoes the run after the POST of module, in the information-file root
// root, failed (or an interrupt came before it); sets the session's
// rolled-back flag. Its result is the POST walk's.
typedef int (*InstallPostUndo)(UpdateSession *session, apr_xml_elem *root, apr_xml_elem *module);

// The one POST walk, of the install and of the updater that relaunched a new
// one: root's modules from the last to the first, each whose POST was not
// started yet (marked started before, done after it ended well). An
// interrupt before a step, or a step that fails, ends the walk with undo's
// result. 0 when every POST ended well.
int install_post_walk(UpdateSession *session, apr_xml_elem *root, InstallPostUndo undo);

// Commits the module-information cache that a relaunched updater staged;
// 0, or the commit's failure after message 185.
int install_commit_staged_cache(UpdateSession *session);

#endif
