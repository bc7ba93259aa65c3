// Information files of a check: the element and attribute vocabulary, the
// list of files, loading one file with server fail-over, INCLUDE and DEPEND,
// and the merged tree under one ROOT.
#ifndef DORVINAX_UPDATELIB_UPDATEINFOFILES_H
#define DORVINAX_UPDATELIB_UPDATEINFOFILES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <apr_xml.h>

#include "foundation/dstring.h"
#include "foundation/xml.h"
#include "updater/updatelib/TransferLimits.h"
#include "updater/updatelib/UpdateSession.h"

// Indexes into info_names; every phase compares these names exactly.
enum InfoName {
    INFO_ROOT = 0,
    INFO_UPDATE = 1,
    INFO_MODULE = 2,
    INFO_SOURCE = 3,
    INFO_FILE = 4,
    INFO_VALUE = 5,
    INFO_IS_DIRTY = 6,
    INFO_TRUE = 7,
    INFO_FALSE = 8,
    INFO_ZIPSIZE = 9,
    INFO_NAME = 10,
    INFO_DESTINATION = 11,
    INFO_INCLUDE = 12,
    INFO_COPYONCE = 13,
    INFO_FILESIZE = 14,
    INFO_OS = 15,
    INFO_EXT = 16,
    INFO_PRE = 17,
    INFO_PRETEST = 18,
    INFO_POST = 19,
    INFO_UNPOST = 20,
    INFO_SELFUPDATE = 21,
    INFO_DXSELFUPDATE = 22,
    INFO_IS_DIRTY_MODULE = 23,
    INFO_VERSION = 24,
    INFO_DEPEND = 25,
    INFO_GROUP = 26,
    INFO_PROTECTION = 27,
    INFO_VDF = 28,
    INFO_TBE2 = 29,
    INFO_VDF_DATE = 30,
    INFO_MD5 = 31,
    INFO_CHECKSUM = 32,
    INFO_FILEMD5 = 33,
    INFO_PEFILEMD5 = 34,
    INFO_ZIPMD5 = 35,
    INFO_OLDFILEMD5 = 36,
    INFO_ALGORITHM = 37,
    INFO_ALG_MD5 = 38,
    INFO_ALG_SHA256 = 39,
    INFO_TYPE = 40,
    // The checksum type codes 0 to 5 are these indexes minus INFO_TYPE_IDX.
    INFO_TYPE_IDX = 41,
    INFO_TYPE_INFO = 42,
    INFO_TYPE_FILE = 43,
    INFO_TYPE_PEFILE = 44,
    INFO_TYPE_ZIP = 45,
    INFO_TYPE_OLDFILE = 46,
    INFO_NAME_COUNT = 47,
};

extern const char *const info_names[INFO_NAME_COUNT];

// The memory that the parsed documents of one run may take together:
// information files, included files and the merges of their modules, the
// cached module files and module parts the module cache reads, each
// distinct file counted once, at the costs measured on the parser
// (foundation/xml.h). With the rest of the program (about 15 MB) a run
// stays below 512 MiB whatever a server sends. A document that would pass
// it is refused as one that does not parse (message 450, then 39; 534),
// and no other server is asked for it.
inline constexpr uint64_t INFO_RUN_XML_BUDGET = 448ull << 20;

// The budget of the session's run, made on first use with the session's
// object pool, which outlives every pool that holds a document. NULL
// without memory.
XmlBudget *session_xml_budget(UpdateSession *session);

// The name at an index; NULL outside the table.
const char *info_name(int index);

// Loads every information file of the list into session->info_tree (one
// ROOT holding a copy of each file's root element, in list order). 0; 532
// (message 37) for an empty list or local and server lists of different
// length; 533 when the ".gz" rule fails (message 188) or a file left no
// tree; 557; 556 for a NULL session; or the failure of a file. info_tree is
// NULL after a failure.
int session_load_info_files(UpdateSession *session);

// The dependants that DEPEND lines gave the module named upper (in upper
// case): the pair of the session's dependency map whose value lists them,
// comma-separated; NULL when none. Found by hash, as the pairs are added.
NameValuePair *session_dependants(UpdateSession *session, DynString upper);
void session_depend_index_free(DependIndex **slot);
// The distinct tokens of a text split at any of the separators, in order.
std::vector<std::string> distinct_tokens(std::string_view text, const char *separators);
// Whether the update-modules list holds upper_name (in upper case), by hash.
bool session_lists_module(UpdateSession *session, DynString upper_name);

// One information file, top-level (module NULL) or included into module,
// trying the next server after a failure. *slot holds the local packed file:
// with local set it is used as it stands, otherwise the server-side name is
// fetched and *slot receives the download's path. 0, 522, 604, 534, 538,
// 536, 537 or another failure.
int session_load_info_file(UpdateSession *session, apr_xml_elem *module, DynString name,
                           DynString *slot, uint8_t local);

// Downloads one server-side name from the selected server into temp_dir
// joined with the name's resolved form; *out receives that path. 0; 556
// (message 309) for a name that climbs out of the server root, names a
// drive, share or device, or is empty; 520; or the download's failure.
int session_fetch_info_file(UpdateSession *session, DynString name, DynString *out);

// Detached signatures: both do nothing unless sig_file_check is set, which
// the application never does. With it set, the key hook fetches the key
// service's public key once, and the file hook verifies each file's ".sig"
// companion with it (610 after message 311 when it does not verify).
int session_sig_key_hook(UpdateSession *session);
int session_sig_file_hook(UpdateSession *session, DynString path);

#endif
