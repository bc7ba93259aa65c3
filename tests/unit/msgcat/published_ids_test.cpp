// Ids that the library and the application publish keep their meaning: log
// filters, scripts and administrators look for them by number. Each row names
// the message an id stands for; a message given another meaning under a
// published id fails here, whatever its argument count.
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "dvx_msgids.h"

namespace {

// One row of the published table: the id as administrators see it and the catalogue name it must
// keep; the name is compared with the catalogue's name as a string, so case and spelling both
// count.
struct Published {
    int32_t id;
    const char *name;
};

// Every published id with the message it stands for.
constexpr Published kPublished[] = {
    {0, "OPEN_FAILED"},
    {1, "READ_FAILED"},
    {2, "WRITE_FAILED"},
    {4, "HTTP_OPTION"},
    {7, "HTTP_STATUS"},
    {8, "HTTP_404"},
    {9, "DIRECTORY"},
    {13, "GZIP_CLOSE"},
    {14, "NOT_GZIP"},
    {17, "HTTP_SETUP"},
    {18, "HTTP_INFO"},
    {19, "TRANSFER"},
    {22, "URL_KIND"},
    {29, "DOWNLOAD_DIR"},
    {30, "DOWNLOAD_CHECKSUM"},
    {31, "CANCELLED"},
    {32, "SYSTEM_DIRS"},
    {33, "FILE_NO_NAME"},
    {34, "NO_DESTINATION"},
    {35, "INFO_TREE"},
    {36, "INTRANET_SETTINGS"},
    {37, "INTERNET_SETTINGS"},
    {38, "INDEX_READ"},
    {39, "XML"},
    {41, "INCLUDE"},
    {42, "NO_SERVER"},
    {43, "INFO_FETCH"},
    {46, "NO_INSTALL_DIR"},
    {47, "NO_TEMP_DIR"},
    {48, "NO_INFO_TREE"},
    {49, "NO_ZIPSIZE"},
    {50, "MODULE_NAME"},
    {51, "MODULE_SOURCE"},
    {52, "FILE_NAME"},
    {53, "FILE_ZIPSIZE"},
    {57, "FILE_ELEMENT"},
    {65, "FILE_NO_OS"},
    {66, "HTTP_407"},
    {67, "HTTP_503"},
    {68, "CONNECT_FAILED"},
    {69, "HOST_UNRESOLVED"},
    {70, "PROXY_UNRESOLVED"},
    {72, "RESOLVE"},
    {74, "HTTP_300"},
    {75, "HTTP_301"},
    {76, "HTTP_302"},
    {77, "HTTP_303"},
    {78, "HTTP_304"},
    {79, "HTTP_305"},
    {80, "HTTP_307"},
    {81, "HTTP_400"},
    {82, "HTTP_401"},
    {83, "HTTP_402"},
    {84, "HTTP_403"},
    {85, "HTTP_405"},
    {86, "HTTP_406"},
    {87, "HTTP_408"},
    {88, "HTTP_409"},
    {89, "HTTP_410"},
    {90, "HTTP_411"},
    {91, "HTTP_412"},
    {92, "HTTP_413"},
    {93, "HTTP_414"},
    {94, "HTTP_415"},
    {95, "HTTP_449"},
    {96, "HTTP_500"},
    {97, "HTTP_501"},
    {98, "HTTP_502"},
    {99, "HTTP_504"},
    {100, "HTTP_505"},
    {101, "VERSION_PARSE"},
    {102, "COPY_FAILED"},
    {103, "COPY_DIR_EMPTY"},
    {104, "NO_MEMORY"},
    {108, "RETRY"},
    {109, "SIGNATURE_INVALID"},
    {110, "SIGNATURE_WARNING"},
    {111, "NO_CHECKSUM_RECORD"},
    {113, "SHARE_CONNECT"},
    {114, "INDEX_OLDER"},
    {115, "VERSION_NEWER"},
    {116, "OS_SKIPPED"},
    {117, "CHECKSUM_DIFFERS"},
    {118, "RENAME_FAILED"},
    {119, "MIRROR_NEWER"},
    {120, "COPIED"},
    {121, "ROLLBACK_STEP"},
    {122, "ROLLBACK"},
    {123, "ROLLBACK_UNPOST"},
    {124, "ROLLBACK_PRE"},
    {125, "ROLLBACK_RESTORE"},
    {126, "ROLLBACK_POST"},
    {127, "RESTORE_IMPOSSIBLE"},
    {128, "FILE_OS_MISSING"},
    {129, "BACKUP_MISSING"},
    {130, "RESTORE_MISSING"},
    {133, "PROGRAM_MISSING"},
    {134, "MODULE_DATA"},
    {135, "INSTALL_MODULE"},
    {136, "RUN_PRETEST"},
    {137, "COMMAND_EXPANSION"},
    {138, "RUN_PRE"},
    {139, "RUN_POST"},
    {140, "RUN_UNPOST"},
    {141, "BACKUP_MODULE"},
    {142, "SELFUPDATE_WRITE"},
    {144, "LIST_DIR"},
    {146, "PIPE_CREATE"},
    {147, "PIPE_INHERIT"},
    {148, "PROGRAM_OUTPUT_READ"},
    {149, "PROGRAM_START"},
    {151, "PROGRAM_CREATE"},
    {153, "PROGRAM_TIMEOUT"},
    {154, "PROGRAM_TERMINATING"},
    {155, "PROGRAM_NOT_TERMINATED"},
    {156, "PROGRAM_TERMINATED"},
    {157, "PROGRAM_OUTPUT"},
    {158, "PROGRAM_EXIT"},
    {159, "INSTALL_NO_MODULE"},
    {160, "CAPTION_PRE"},
    {161, "CAPTION_POST"},
    {162, "PRETEST_NO_MODULE"},
    {163, "CAPTION_PRETEST"},
    {164, "REMOVE_DIR"},
    {165, "INDEX_COPY"},
    {167, "DEPEND_NO_NAME"},
    {168, "ERASE_PROGRESS"},
    {169, "NO_BACKUP_DIR"},
    {170, "UNKNOWN_MODULE"},
    {171, "NO_KNOWN_MODULE"},
    {172, "MERGE_START"},
    {173, "MERGE_RESULT"},
    {177, "SEEK_FAILED"},
    {178, "PATH_PROBLEM"},
    {179, "NO_CACHE_DIR"},
    {180, "MODULE_SEGMENT"},
    {181, "VERSION_CHANGED"},
    {183, "VERSION_OLDER_EQ"},
    {185, "CACHE_COMMIT"},
    {186, "CACHE_RESTART"},
    {187, "RELAUNCH_FAILED"},
    {188, "GZ_MIX"},
    {189, "ADDRESS_FAILED"},
    {190, "SIG_CHECK"},
    {191, "SIG_FAILED"},
    {192, "CA_BUNDLE"},
    {308, "PINS"},
    {309, "UNSAFE_PATH"},
    {310, "PIN_NEEDS_CERT_PATH"},
    {1000, "MAIL_UNKNOWN_MAILER"},
    {1001, "MAIL_SENT"},
    {1002, "MAIL_SETTING_MISSING"},
    {1003, "MAIL_SETTING_REFUSED"},
    {1005, "MAIL_MAILER_EXIT"},
    {1008, "MAIL_SEND_FAILED"},
    {1010, "APP_SETTING_INVALID"},
    {2000, "APP_CATALOGUE_LANGUAGE"},
    {2002, "APP_UPDATED"},
    {2003, "APP_UP_TO_DATE"},
    {2004, "APP_INSTALL_DIR"},
    {2005, "APP_BACKUP_DIR"},
    {2006, "APP_TEMP_DIR"},
    {2007, "APP_DOWNLOADING"},
    {2008, "APP_UPDATE_AVAILABLE"},
    {2009, "APP_STARTED"},
    {2010, "APP_OS"},
    {2014, "NOTIFY_BAD_WHEN"},
    {2018, "APP_ALREADY_DOWNLOADED"},
    {2019, "APP_UPDATED_FILES"},
    {2020, "APP_FILES_TO_UPDATE"},
    {2021, "APP_DOWNLOADING_TO"},
    {2022, "APP_CHECK_FAILED"},
    {2023, "APP_SESSION_FAILED"},
    {2024, "APP_BAD_IP_VERSION"},
    {2032, "APP_PROGRESS_PERCENT"},
    {2033, "APP_PROGRESS_ITEM"},
    {2034, "APP_PROGRESS_SPEED"},
    {2035, "APP_PROGRESS_ETA"},
    {2036, "APP_INTERRUPTED"},
    {2037, "NOTIFY_UPDATED_SUBJECT"},
    {2038, "NOTIFY_UPDATED_BODY"},
    {2039, "NOTIFY_UP_TO_DATE_SUBJECT"},
    {2040, "NOTIFY_UP_TO_DATE_BODY"},
    {2041, "NOTIFY_FAILED_SUBJECT"},
    {2042, "NOTIFY_ERROR_LINE"},
    {2043, "NOTIFY_FOOTER"},
    {2044, "APP_BAD_AUTH_TYPE"},
    {2045, "APP_HELP_HINT"},
    {2046, "APP_NO_PROXY"},
    {2047, "APP_SYSTEM_PROXY"},
    {2048, "APP_PROXY"},
    {2049, "APP_CACHE_DIR"},
    {2050, "APP_BAD_CERT_POLICY"},
};

// Published ids the program has no occasion to report (an empty directory
// path to copy is refused earlier): they stay free all the same.
constexpr int32_t kNotReported[] = {103};

// Returns true only for ids listed in kNotReported, so an id that has no catalogue entry passes
// the first test only when it is listed there; the scan is linear, which is fine for a list this
// short.
bool not_reported(int32_t id) {
    for (int32_t free_id : kNotReported)
        if (free_id == id) return true;
    return false;
}

// Checks each published id against the catalogue from the id side: the id must still exist and
// must still carry the same name.
TEST(PublishedIds, KeepTheirMeaning) {
    // Builds an id-to-name map from the catalogue; if kMsgNames lists one id twice, the later
    // entry overwrites the earlier one, so only the last name for that id is checked.
    std::map<int32_t, std::string> names;
    for (const MsgName &m : kMsgNames) names[m.id] = m.name;
    for (const Published &p : kPublished) {
        auto it = names.find(p.id);
        // A published id with no catalogue entry is accepted only when kNotReported lists it, as
        // it lists 103; continue skips the name comparison because there is no name to compare.
        if (it == names.end()) {
            EXPECT_TRUE(not_reported(p.id)) << "id " << p.id << " (" << p.name << ") has no text";
            continue;
        }
        // The catalogue name must equal the published one exactly. For example, if id 8 carried
        // HTTP_407 this fails with a message saying id 8 is published for HTTP_404.
        EXPECT_EQ(it->second, p.name) << "id " << p.id << " is published for " << p.name;
    }
}

// A meaning lives under one id: a message moved off a published id cannot
// come back under another one, and the table itself names each meaning once.
TEST(PublishedIds, EachMeaningHasOneId) {
    // Name-to-id index of the published table, used both to catch repeated names in the table and
    // to look up catalogue names.
    std::map<std::string, int32_t> by_name;
    for (const Published &p : kPublished) {
        // emplace leaves an existing key in place and returns false, so a name listed twice in
        // kPublished fails here with that name in the message, and the first id given for it stays
        // in the index.
        EXPECT_TRUE(by_name.emplace(p.name, p.id).second) << p.name;
    }
    // Checks from the name side: every catalogue entry whose name is published must sit at the
    // published id, so a message moved from id 8 to, say, 200 under the name HTTP_404 fails. Names
    // the table does not list may take any id.
    for (const MsgName &m : kMsgNames) {
        auto it = by_name.find(m.name);
        if (it != by_name.end()) {
            EXPECT_EQ(m.id, it->second) << m.name;
        }
    }
}

}  // namespace
