// Message reporting of the update library: every engine message reaches the
// host's on_message callback as a published id, a level, a status code and up
// to five UTF-16 arguments.
#ifndef DORVINAX_UPDATELIB_UPDATEREPORT_H
#define DORVINAX_UPDATELIB_UPDATEREPORT_H

#include <cstdint>

#include "dvx_msgids.h"
#include "updateapi/UpdateLib.h"

// Report levels on the library's own scale; 0 and 1 are debug levels.
enum { REPORT_DEBUG = 1, REPORT_INFO = 2, REPORT_WARNING = 3, REPORT_ERROR = 4, REPORT_FATAL = 5 };

// The host's message callback (UpdateCallbacks.on_message).
typedef int32_t (*ReportFn)(int32_t level, int32_t code, int32_t id, void *user_context,
                            const char16_t *const *args);

// The id the host sees for an engine message number.
int32_t report_map_message_id(int32_t number);

// An engine message number for a report with N arguments: a message named in
// messages.txt (MSG_<NAME>), never a bare number.
template <int N>
struct ReportId {
    int32_t number;
    constexpr ReportId(MsgId<N> message) : number(message.id) {}
    constexpr ReportId(EngineMsgId<N> message) : number(message.number) {}
};

// Converts count UTF-8 arguments to UTF-16 and calls the callback with the
// published id. Only for a number and count known at run time alone (a
// message passed on from elsewhere); named messages go through report_0 to
// report_5, which check the count when they are compiled. Returns the callback's result, 556 for a
// NULL callback or a negative count, 557 when memory runs out, or the status of the first argument
// that cannot be converted (22 for a NULL argument); then the callback is not called.
int report_send(ReportFn fn, int32_t level, int32_t code, int32_t number, void *user_context,
                int count, ...);

int report_0(ReportFn fn, int32_t level, int32_t code, ReportId<0> number, void *user_context);
int report_1(ReportFn fn, int32_t level, int32_t code, ReportId<1> number, void *user_context,
             const char *a1);
int report_2(ReportFn fn, int32_t level, int32_t code, ReportId<2> number, void *user_context,
             const char *a1, const char *a2);
int report_3(ReportFn fn, int32_t level, int32_t code, ReportId<3> number, void *user_context,
             const char *a1, const char *a2, const char *a3);
int report_4(ReportFn fn, int32_t level, int32_t code, ReportId<4> number, void *user_context,
             const char *a1, const char *a2, const char *a3, const char *a4);
int report_5(ReportFn fn, int32_t level, int32_t code, ReportId<5> number, void *user_context,
             const char *a1, const char *a2, const char *a3, const char *a4, const char *a5);

// report_0 to report_5 for wrappers that pass their arguments on: the
// arguments must be as many as the message's text takes.
template <typename Id, typename... Args>
int report_message(ReportFn fn, int32_t level, int32_t code, Id message, void *user_context,
                   Args... args) {
    const ReportId<sizeof...(Args)> number = message;
    return report_send(fn, level, code, number.number, user_context,
                       static_cast<int>(sizeof...(Args)), static_cast<const char *>(args)...);
}

#endif
