// The ids of the messages that the updater application and the notification
// mail log themselves. Their texts live in messages.txt; the update library
// names its own ids in UpdateReport.h.
#ifndef DVX_LOGGING_MSGIDS_H
#define DVX_LOGGING_MSGIDS_H

#include <cstdint>

// Shared with the update library's published ids.
inline constexpr int32_t MSG_ID_START_FAILED = 151;       // program, blank, arguments, error
inline constexpr int32_t MSG_ID_REMOVE_DIR_FAILED = 164;  // directory, status text

// Notification mail.
inline constexpr int32_t MAIL_MSG_UNKNOWN_MAILER = 1000;
inline constexpr int32_t MAIL_MSG_SENT = 1001;             // recipient
inline constexpr int32_t MAIL_MSG_SETTING_MISSING = 1002;  // setting
inline constexpr int32_t MAIL_MSG_SETTING_REFUSED = 1003;  // setting
inline constexpr int32_t MAIL_MSG_MAILER_EXIT = 1005;      // exit code
inline constexpr int32_t MAIL_MSG_SEND_FAILED = 1008;      // error text
inline constexpr int32_t MAIL_MSG_QUIT_UNANSWERED = 1009;  // error text

// The application.
inline constexpr int32_t APP_MSG_SETTING_INVALID = 1010;     // setting, what to use
inline constexpr int32_t APP_MSG_CATALOGUE_LANGUAGE = 2000;  // the catalogue's own language
inline constexpr int32_t APP_MSG_UPDATED = 2002;
inline constexpr int32_t APP_MSG_UP_TO_DATE = 2003;
inline constexpr int32_t APP_MSG_INSTALL_DIR = 2004;  // directory
inline constexpr int32_t APP_MSG_BACKUP_DIR = 2005;   // directory
inline constexpr int32_t APP_MSG_TEMP_DIR = 2006;     // directory
inline constexpr int32_t APP_MSG_DOWNLOADING = 2007;  // number, URL, local path
inline constexpr int32_t APP_MSG_UPDATE_AVAILABLE = 2008;
inline constexpr int32_t APP_MSG_STARTED = 2009;             // version
inline constexpr int32_t APP_MSG_OS = 2010;                  // name, version
inline constexpr int32_t APP_MSG_ALREADY_DOWNLOADED = 2018;  // number, local path
inline constexpr int32_t APP_MSG_UPDATED_FILES = 2019;
inline constexpr int32_t APP_MSG_FILES_TO_UPDATE = 2020;
inline constexpr int32_t APP_MSG_DOWNLOADING_TO = 2021;  // URL, local path
inline constexpr int32_t APP_MSG_CHECK_FAILED = 2022;    // error text
inline constexpr int32_t APP_MSG_SESSION_FAILED = 2023;  // status
inline constexpr int32_t APP_MSG_BAD_IP_VERSION = 2024;
inline constexpr int32_t APP_MSG_PROGRESS_PERCENT = 2032;  // format of the percentage
inline constexpr int32_t APP_MSG_PROGRESS_ITEM = 2033;     // format of the item
inline constexpr int32_t APP_MSG_PROGRESS_SPEED = 2034;    // format of the speed
inline constexpr int32_t APP_MSG_PROGRESS_ETA = 2035;      // format of the time left
inline constexpr int32_t APP_MSG_INTERRUPTED = 2036;
inline constexpr int32_t APP_MSG_BAD_AUTH_TYPE = 2044;
inline constexpr int32_t APP_MSG_HELP_HINT = 2045;  // program name
inline constexpr int32_t APP_MSG_NO_PROXY = 2046;
inline constexpr int32_t APP_MSG_SYSTEM_PROXY = 2047;
inline constexpr int32_t APP_MSG_PROXY = 2048;      // host, port
inline constexpr int32_t APP_MSG_CACHE_DIR = 2049;  // directory
inline constexpr int32_t APP_MSG_BAD_CERT_POLICY = 2050;
inline constexpr int32_t APP_MSG_LOCK_WAITING = 2051;    // holder's process id, installation
inline constexpr int32_t APP_MSG_LOCK_GAVE_UP = 2052;    // installation
inline constexpr int32_t APP_MSG_LOCK_FAILED = 2053;     // lock file, status text
inline constexpr int32_t APP_MSG_UNLOCKED_CHECK = 2058;  // installation

// The notification mail that the application composes.
inline constexpr int32_t NOTIFY_MSG_BAD_WHEN = 2014;  // the notify-when value
inline constexpr int32_t NOTIFY_MSG_UPDATED_SUBJECT = 2037;
inline constexpr int32_t NOTIFY_MSG_UPDATED_BODY = 2038;
inline constexpr int32_t NOTIFY_MSG_UP_TO_DATE_SUBJECT = 2039;
inline constexpr int32_t NOTIFY_MSG_UP_TO_DATE_BODY = 2040;
inline constexpr int32_t NOTIFY_MSG_FAILED_SUBJECT = 2041;
inline constexpr int32_t NOTIFY_MSG_ERROR_LINE = 2042;
inline constexpr int32_t NOTIFY_MSG_FOOTER = 2043;

#endif
