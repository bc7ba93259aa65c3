// Message reporting: converts an engine report to the host's form (published
// id, UTF-16 arguments) and hands it to the host's message callback.
#include "updateapi/UpdateReport.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "foundation/encoding.h"

namespace {

// Frees the converted arguments on every path out of report_send.
struct WideArgs {
    // Holds count + 1 pointers from calloc. The last slot is the null that ends the list the
    // callback reads.
    char16_t **items = nullptr;
    // Counts only the strings converted so far, so the destructor frees exactly those when a
    // conversion fails partway.
    int count = 0;
    ~WideArgs() {
        if (items == nullptr) return;
        for (int i = 0; i < count; ++i) mem_free(items[i]);
        free(items);
    }
};

// Converts the arguments in order and stops at the first failure. The callback is then never
// called. WideArgs frees the strings after the callback returns, so the callback must not keep the
// pointers.
int report_vsend(ReportFn fn, int32_t level, int32_t code, int32_t number, void *user_context,
                 int count, va_list ap) {
    if (fn == nullptr || count < 0) return UPD_ERR_ARGUMENT;
    WideArgs args;
    // With count 0 there is one slot, and the callback receives an empty, null-ended list.
    args.items =
        static_cast<char16_t **>(calloc(static_cast<size_t>(count) + 1, sizeof(char16_t *)));
    if (args.items == nullptr) return UPD_ERR_MEMORY;
    for (int i = 0; i < count; ++i) {
        int status = enc_utf8_to_wide(&args.items[i], va_arg(ap, const char *));
        if (status != 0) return status;
        // Raised only after a successful conversion, so a failed item is never freed.
        args.count = i + 1;
    }
    args.items[count] = nullptr;
    // The number is mapped here, so the host only ever sees published ids.
    return fn(level, code, report_map_message_id(number), user_context, args.items);
}

}  // namespace

// Numbers inside the kept ranges pass through unchanged. For example, 150 stays 150.
int32_t report_map_message_id(int32_t number) {
    // 400 to 499 are the library's own later messages: no published id
    // means anything there, so they keep their numbers.
    if ((number >= 0 && number <= 9) || (number >= 13 && number <= 189) ||
        (number >= 300 && number <= 309) || (number >= 400 && number <= 499))
        return number;
    // Examples: 311 becomes 191 and 313 becomes 310. Anything else, such as 11, 250 or a negative
    // number, becomes 10.
    switch (number) {
        case 310:
            return 190;
        case 311:
            return 191;
        case 312:
            return 192;
        case 313:
            return 310;
        default:
            return 10;
    }
}

int report_send(ReportFn fn, int32_t level, int32_t code, int32_t number, void *user_context,
                int count, ...) {
    va_list ap;
    va_start(ap, count);
    // report_vsend reads exactly count variadic arguments, so count must match the number of
    // strings passed.
    int result = report_vsend(fn, level, code, number, user_context, count, ap);
    va_end(ap);
    return result;
}

int report_0(ReportFn fn, int32_t level, int32_t code, ReportId<0> number, void *user_context) {
    // ReportId<0> only accepts a message taking no arguments, so the count of 0 matches the
    // message's text.
    return report_send(fn, level, code, number.number, user_context, 0);
}

int report_1(ReportFn fn, int32_t level, int32_t code, ReportId<1> number, void *user_context,
             const char *a1) {
    return report_send(fn, level, code, number.number, user_context, 1, a1);
}

int report_2(ReportFn fn, int32_t level, int32_t code, ReportId<2> number, void *user_context,
             const char *a1, const char *a2) {
    return report_send(fn, level, code, number.number, user_context, 2, a1, a2);
}

int report_3(ReportFn fn, int32_t level, int32_t code, ReportId<3> number, void *user_context,
             const char *a1, const char *a2, const char *a3) {
    return report_send(fn, level, code, number.number, user_context, 3, a1, a2, a3);
}

int report_4(ReportFn fn, int32_t level, int32_t code, ReportId<4> number, void *user_context,
             const char *a1, const char *a2, const char *a3, const char *a4) {
    return report_send(fn, level, code, number.number, user_context, 4, a1, a2, a3, a4);
}

int report_5(ReportFn fn, int32_t level, int32_t code, ReportId<5> number, void *user_context,
             const char *a1, const char *a2, const char *a3, const char *a4, const char *a5) {
    return report_send(fn, level, code, number.number, user_context, 5, a1, a2, a3, a4, a5);
}
