// Message reporting of the update library: every engine message reaches the
// host's on_message callback as a published id, a level, a status code and up
// to five UTF-16 arguments.
#ifndef DORVINAX_UPDATELIB_UPDATEREPORT_H
#define DORVINAX_UPDATELIB_UPDATEREPORT_H

#include <cstdint>

#include "updateapi/UpdateLib.h"

// Report levels on the library's own scale; 0 and 1 are debug levels.
enum { REPORT_DEBUG = 1, REPORT_INFO = 2, REPORT_WARNING = 3, REPORT_ERROR = 4, REPORT_FATAL = 5 };

// Engine message numbers with a name of their own.
enum ReportMessage {
    MSG_OPEN_FAILED = 0,
    MSG_READ_FAILED = 1,
    MSG_WRITE_FAILED = 2,
    MSG_HTTP_OPTION = 4,
    MSG_HTTP_STATUS = 7,
    MSG_DIRECTORY = 9,
    MSG_GZIP_CLOSE = 13,
    MSG_NOT_GZIP = 14,
    MSG_HTTP_SETUP = 17,
    MSG_HTTP_INFO = 18,
    MSG_TRANSFER = 19,
    MSG_URL_KIND = 22,
    MSG_LIMIT_CAP = 23,
    MSG_LIMIT_DECLARED = 24,
    MSG_LIMIT_FREE_SPACE = 25,
    MSG_LIMIT_RATIO = 147,
    MSG_DOWNLOAD_DIR = 29,
    MSG_DOWNLOAD_CHECKSUM = 30,
    MSG_CANCELLED = 31,
    MSG_SYSTEM_DIRS = 32,
    MSG_FILE_NO_NAME = 33,
    MSG_NO_DESTINATION = 34,
    MSG_INFO_TREE = 35,
    MSG_INTRANET_SETTINGS = 36,
    MSG_INTERNET_SETTINGS = 37,
    MSG_INDEX_READ = 38,
    MSG_XML = 39,
    MSG_INCLUDE = 41,
    MSG_INCLUDE_CYCLE = 44,
    MSG_DIRECTORY_MISSING = 45,
    MSG_NO_SERVER = 42,
    MSG_INFO_FETCH = 43,
    MSG_NO_INSTALL_DIR = 46,
    MSG_NO_TEMP_DIR = 47,
    MSG_NO_INFO_TREE = 48,
    MSG_NO_ZIPSIZE = 49,
    MSG_MODULE_NAME = 50,
    MSG_MODULE_SOURCE = 51,
    MSG_FILE_NAME = 52,
    MSG_FILE_ZIPSIZE = 53,
    MSG_FILE_ELEMENT = 57,
    MSG_FILE_NO_OS = 65,
    MSG_RESOLVE = 72,
    MSG_VERSION_PARSE = 101,
    MSG_COPY_FAILED = 102,
    MSG_NO_MEMORY = 104,
    MSG_REDIRECT_REFUSED = 107,
    MSG_RETRY = 108,
    MSG_SIGNATURE_REFUSED = 112,
    MSG_MERGE_NO_ENGINE = 146,
    MSG_TRANSFER_OF = 145,
    MSG_SIGNATURE_INVALID = 109,
    MSG_SIGNATURE_WARNING = 110,
    MSG_NO_CHECKSUM_RECORD = 111,
    MSG_SHARE_CONNECT = 113,
    MSG_INDEX_OLDER = 114,
    MSG_VERSION_NEWER = 115,
    MSG_OS_SKIPPED = 116,
    MSG_CHECKSUM_DIFFERS = 117,
    MSG_RENAME_FAILED = 118,
    MSG_MIRROR_NEWER = 119,
    MSG_ROLLBACK_STEP = 121,
    MSG_ROLLBACK = 122,
    MSG_ROLLBACK_UNPOST = 123,
    MSG_ROLLBACK_PRE = 124,
    MSG_ROLLBACK_RESTORE = 125,
    MSG_ROLLBACK_POST = 126,
    MSG_RESTORE_IMPOSSIBLE = 127,
    MSG_FILE_OS_MISSING = 128,
    MSG_BACKUP_MISSING = 129,
    MSG_RESTORE_MISSING = 130,
    MSG_PROGRAM_MISSING = 133,
    MSG_MODULE_DATA = 134,
    MSG_RUN_PRETEST = 136,
    MSG_COMMAND_EXPANSION = 137,
    MSG_RUN_PRE = 138,
    MSG_RUN_POST = 139,
    MSG_RUN_UNPOST = 140,
    MSG_BACKUP_MODULE = 141,
    MSG_SELFUPDATE_WRITE = 142,
    MSG_LIST_DIR = 144,
    MSG_PROGRAM_START = 149,
    MSG_PROGRAM_CREATE = 151,
    MSG_PROGRAM_NOT_EXECUTABLE = 152,
    MSG_INSTALL_NO_MODULE = 159,
    MSG_CAPTION_PRE = 160,
    MSG_CAPTION_POST = 161,
    MSG_PRETEST_NO_MODULE = 162,
    MSG_CAPTION_PRETEST = 163,
    MSG_REMOVE_CACHE_DIR = 164,
    MSG_INDEX_COPY = 165,
    MSG_DEPEND_NO_NAME = 167,
    MSG_ERASE_PROGRESS = 168,
    MSG_NO_BACKUP_DIR = 169,
    MSG_UNKNOWN_MODULE = 170,
    MSG_NO_KNOWN_MODULE = 171,
    MSG_MERGE_START = 172,
    MSG_MERGE_RESULT = 173,
    MSG_SEEK_FAILED = 177,
    MSG_PATH_PROBLEM = 178,
    MSG_NO_CACHE_DIR = 179,
    MSG_MODULE_SEGMENT = 180,
    MSG_VERSION_CHANGED = 181,
    MSG_VERSION_OLDER_EQ = 183,
    MSG_CACHE_COMMIT = 185,
    MSG_CACHE_RESTART = 186,
    MSG_RELAUNCH_FAILED = 187,
    MSG_RELAUNCH_SIGNALLED = 103,
    MSG_PROGRAM_INTERRUPTED = 105,
    MSG_INSTALL_INTERRUPTED = 106,
    MSG_GZ_MIX = 188,
    MSG_ADDRESS_FAILED = 189,
    MSG_PINS = 308,
    MSG_UNSAFE_PATH = 309,
    MSG_SIG_CHECK = 310,
    MSG_SIG_FAILED = 311,
    MSG_CA_BUNDLE = 312,
    MSG_PIN_NEEDS_CERT_PATH = 313,
};

// The host's message callback (UpdateCallbacks.on_message).
typedef int32_t (*ReportFn)(int32_t level, int32_t code, int32_t id, void *user_context,
                            const char16_t *const *args);

// The id the host sees for an engine message number.
int32_t report_map_message_id(int32_t number);

// Converts count UTF-8 arguments to UTF-16 and calls the callback with the
// published id. Returns the callback's result, 556 for a NULL callback or a
// negative count, 557 when memory runs out, or the status of the first
// argument that cannot be converted (22 for a NULL argument); then the
// callback is not called.
int report_send(ReportFn fn, int32_t level, int32_t code, int32_t number, void *user_context,
                int count, ...);

int report_0(ReportFn fn, int32_t level, int32_t code, int32_t number, void *user_context);
int report_1(ReportFn fn, int32_t level, int32_t code, int32_t number, void *user_context,
             const char *a1);
int report_2(ReportFn fn, int32_t level, int32_t code, int32_t number, void *user_context,
             const char *a1, const char *a2);
int report_3(ReportFn fn, int32_t level, int32_t code, int32_t number, void *user_context,
             const char *a1, const char *a2, const char *a3);
int report_4(ReportFn fn, int32_t level, int32_t code, int32_t number, void *user_context,
             const char *a1, const char *a2, const char *a3, const char *a4);
int report_5(ReportFn fn, int32_t level, int32_t code, int32_t number, void *user_context,
             const char *a1, const char *a2, const char *a3, const char *a4, const char *a5);

#endif
