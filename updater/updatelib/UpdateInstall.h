// The install phase: module actions, module programs, backup and placement of
// files, and the rollback walks after a failed step.
#ifndef DORVINAX_UPDATELIB_UPDATEINSTALL_H
#define DORVINAX_UPDATELIB_UPDATEINSTALL_H

#include <cstdint>

#include <apr_pools.h>
#include <apr_xml.h>

#include "foundation/dstring.h"
#include "updater/updatelib/UpdateSession.h"

// The per-module actions of install_module_action; other numbers do nothing.
enum ModuleAction {
    MODULE_ACTION_PRETEST_COPY = 0,
    MODULE_ACTION_PRETEST = 1,
    MODULE_ACTION_PRE = 2,
    MODULE_ACTION_BACKUP = 3,
    MODULE_ACTION_INSTALL = 4,
    MODULE_ACTION_RESTORE = 5,
    MODULE_ACTION_POST = 6,
    MODULE_ACTION_UNPOST = 7,
};

// What failed before a rollback: PRE or backup, POST, or install.
enum RollbackKind {
    ROLLBACK_AFTER_PRE = 0,
    ROLLBACK_AFTER_POST = 1,
    ROLLBACK_AFTER_INSTALL = 4,
};

// Modes of install_on_program_failure.
enum {
    ROLLBACK_MODE_PRE = 0,
    ROLLBACK_MODE_POST = 1,
    ROLLBACK_MODE_UNPOST = 2,
    ROLLBACK_MODE_RESTORE = 3
};

// The whole phase over the tree of the check: 0; 571 after the new updater
// ran; 580 after any rollback; 556 without a catalogue; 589 without a backup
// directory; 575 without a tree or modules; or the failure of a step.
int install_run(UpdateSession *session, InfoTree **tree);

// PRE walk (up to the first dirty self-update module), then backup and
// install module by module, rolling back after a failure.
int install_modules(UpdateSession *session, apr_xml_elem *root);

// The install's POST walk over root (install_post_walk in
// UpdateInstall_int.h), undone by the rollback after a failed POST. 575 for
// a root without modules.
int install_post(UpdateSession *session, apr_xml_elem *root);

// One action on one dirty module; *is_selfupdate (optional) is set before
// the action runs when the module is the self-update module. 572 for missing
// module data.
int install_module_action(UpdateSession *session, DynString caption, apr_xml_elem *module,
                          int32_t action, uint8_t *is_selfupdate);

// The action on every dirty FILE of the module; stops at the first failure.
int install_module_files(UpdateSession *session, apr_xml_elem *module, DynString module_name,
                         DynString source_dir, DynString install_dir, DynString source_text,
                         DynString destination, int32_t action, uint8_t selfupdate);

// The action on one FILE. 567 for a FILE without NAME (or OS outside
// mirror mode); 609 for a name or destination with a ".." component.
int install_file_action(UpdateSession *session, apr_xml_elem *file, DynString source_dir,
                        DynString install_dir, DynString source_text, DynString destination,
                        int32_t action, uint8_t selfupdate);

// Puts from at to, making to's directory. The file is copied through a
// temporary name beside the target, so that a failed copy never leaves a
// partial target. 0 or 566.
int install_place_file(UpdateSession *session, apr_xml_elem *file, DynString from, DynString to,
                       apr_pool_t *pool);

// The rollback after a failed step of the kind, over the modules of root and
// of every other information file of the same tree: UNPOST for the modules
// whose POST ran (after a failed POST), the restore of every module whose
// files this run touched, then POST, last module first, for every module
// whose PRE ran and that had no POST yet. Then the journal restores whatever
// the walks could not and goes. failed (the module whose step failed) is
// known through the walk marks. Sets nothing in the session. 0 when the old
// installation is back; 564 (message 127) when it is not; 565.
int install_rollback(UpdateSession *session, apr_xml_elem *root, apr_xml_elem *failed,
                     int32_t kind);

// One rollback step on one module, the action chosen by the mode.
int install_on_program_failure(UpdateSession *session, DynString caption, apr_xml_elem *module,
                               int32_t mode);

// Refuses, before anything is installed, a module whose programs (PRETEST,
// PRE, POST, UNPOST) exist and belong to another user than root and the
// running user, lie behind a link of such a user, or lie in a directory
// others may change (program_check, PROGRAM_CHECK_OWNERS): 609. A command
// that cannot be split or expanded, or a program not there yet, is left to
// the run of the program. 0 in mirror mode; 556.
int install_check_module_programs(UpdateSession *session, apr_xml_elem *module,
                                  DynString module_name);

// Splits a module command (as the information file writes it) into program
// and arguments by the Windows rules, then expands the placeholders of each
// part on its own, and runs it. A program written with a leading
// placeholder is used where it expands to; any other is looked up by its
// file name in the install directory. kind ("PRETEST", "PRE", "POST" or
// "UNPOST") names the program in a failure. 0 in mirror mode or for an
// empty command; 572 (message 134, after 137 for an unknown variable) when
// the command cannot be split or expanded; 570 when the program does not
// exist (133), is not an executable regular file (132), cannot run, or
// ends otherwise than with 0 (its output, then message 470 or 471 naming
// the program, the module and the kind with the code or the signal).
int install_run_module_command(UpdateSession *session, DynString command, DynString module_name,
                               const char *kind);

#endif
