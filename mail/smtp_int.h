// Internals of the SMTP client that tests reach: buffer limits, the date at a
// given time, and the system calls behind a table.
#ifndef DVX_MAIL_SMTP_INT_H
#define DVX_MAIL_SMTP_INT_H

#include <cstddef>
#include <ctime>

#include <apr_network_io.h>
#include <apr_pools.h>

// Every command and header line is built in, and every reply read into, one
// buffer of this many bytes (a reply holds at most SMTP_BUFFER_SIZE - 1).
inline constexpr size_t SMTP_BUFFER_SIZE = 1401;
// The recipient text is copied into a buffer of this size.
inline constexpr size_t SMTP_RCPT_BUFFER_SIZE = 520;
inline constexpr size_t SMTP_HOST_BUFFER_SIZE = 300;

// Longest texts that still fit the buffers; longer ones are refused with 22
// before connecting. The sender must fit "MAIL FROM: <...>\r\n", the subject
// "Subject: ...\r\n", and the base64 forms of user name and password a line.
inline constexpr size_t SMTP_MAX_FROM = SMTP_BUFFER_SIZE - 1 - 15;                 // 1385
inline constexpr size_t SMTP_MAX_SUBJECT = SMTP_BUFFER_SIZE - 1 - 11;              // 1389
inline constexpr size_t SMTP_MAX_TO = SMTP_RCPT_BUFFER_SIZE - 1;                   // 519
inline constexpr size_t SMTP_MAX_CREDENTIAL = (SMTP_BUFFER_SIZE - 1 - 2) / 4 * 3;  // 1047

// The system calls of the client. Both slots are required.
struct SmtpSystem {
    apr_status_t (*gethostname)(char *buffer, int size, apr_pool_t *pool);
    apr_status_t (*sockaddr_info_get)(apr_sockaddr_t **sa, const char *hostname, apr_int32_t family,
                                      apr_port_t port, apr_int32_t flags, apr_pool_t *pool);
};

// The table in use; tests point it at their own and back at
// smtp_default_system.
extern const SmtpSystem smtp_default_system;
extern const SmtpSystem *smtp_system;

// smtp_format_date for a given time.
void smtp_format_date_at(time_t when, char *buffer, size_t size);

#endif
