// Internals of the SMTP client that tests reach: buffer limits, the date at a
// given time, and the system calls behind a table.
#ifndef DVX_MAIL_SMTP_INT_H
#define DVX_MAIL_SMTP_INT_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include <apr_network_io.h>
#include <apr_pools.h>

// Every command and header line is built in, and every reply read into, one
// buffer of this many bytes (a reply holds at most SMTP_BUFFER_SIZE - 1).
inline constexpr size_t SMTP_BUFFER_SIZE = 1401;
// The recipient text is copied into a buffer of this size.
inline constexpr size_t SMTP_RCPT_BUFFER_SIZE = 520;
inline constexpr size_t SMTP_HOST_BUFFER_SIZE = 300;

// No line of the dialogue, command, header or body, is longer than this many
// octets before its CR LF: servers refuse longer ones ("500 Line too long").
inline constexpr size_t SMTP_MAX_LINE = 998;
// The base64 body is sent in lines of this many characters.
inline constexpr size_t SMTP_BODY_LINE = 76;

// Longest texts that still fit a line; longer ones are refused with 22 before
// connecting. The sender must fit "MAIL FROM: <...>", the subject
// "Subject: ...", the recipients their buffer, and the base64 forms of user
// name and password a line of their own.
inline constexpr size_t SMTP_MAX_FROM = SMTP_MAX_LINE - 13;           // 985
inline constexpr size_t SMTP_MAX_SUBJECT = SMTP_MAX_LINE - 9;         // 989
inline constexpr size_t SMTP_MAX_TO = SMTP_RCPT_BUFFER_SIZE - 1;      // 519
inline constexpr size_t SMTP_MAX_CREDENTIAL = SMTP_MAX_LINE / 4 * 3;  // 747

// The time-out used when the setting is 0 or below, in seconds.
inline constexpr int32_t SMTP_DEFAULT_TIMEOUT = 30;
// The whole exchange, from the connect to the reply after the data, ends
// after this many times the limit of one socket call.
inline constexpr int32_t SMTP_DEADLINE_FACTOR = 4;

// The system calls of the client and the time-out that stands in for a
// setting of 0 or below. Every slot is required.
struct SmtpSystem {
    apr_status_t (*gethostname)(char *buffer, int size, apr_pool_t *pool);
    apr_status_t (*sockaddr_info_get)(apr_sockaddr_t **sa, const char *hostname, apr_int32_t family,
                                      apr_port_t port, apr_int32_t flags, apr_pool_t *pool);
    int32_t default_timeout;  // seconds
};

// The table in use; tests point it at their own and back at
// smtp_default_system.
extern const SmtpSystem smtp_default_system;
extern const SmtpSystem *smtp_system;

// Characters (without the NUL) of the body's base64 form in lines of
// SMTP_BODY_LINE characters, each line followed by CR LF.
inline constexpr size_t smtp_encoded_body_length(size_t n) {
    return (n + 2) / 3 * 4 + (n + SMTP_BODY_LINE / 4 * 3 - 1) / (SMTP_BODY_LINE / 4 * 3) * 2;
}

// Encodes length bytes as base64 in lines of SMTP_BODY_LINE characters, each
// ended by CR LF, followed by a NUL; out needs smtp_encoded_body_length + 1
// bytes. Returns the characters written.
size_t smtp_encode_body(const char *data, size_t length, char *out);

// The body as a message carries it: its line ends made CR LF, one added at
// the end, and the whole encoded by smtp_encode_body into *out. False
// without memory.
bool smtp_base64_body(const char *body, std::string *out);

// smtp_format_date for a given time.
void smtp_format_date_at(time_t when, char *buffer, size_t size);

#endif
