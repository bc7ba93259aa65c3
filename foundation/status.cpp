// The foundation's error-code catalogue and the texts of statuses.
#include "foundation/status.h"

#include <climits>
#include <cstring>

#include <apr_strings.h>

#include "foundation/encoding.h"
#include "foundation/status_int.h"

namespace {

// This text is returned for a code inside the foundation range that no row covers.
const char kUnknownCode[] = "Error code is unknown.";

// Each row is an inclusive range from first to last, and every code in it shares one text.
struct CatalogueRow {
    int first;
    int last;
    const char *text;
};

// Sorted by code; codes of the range between rows have kUnknownCode.
const CatalogueRow kCatalogue[] = {
    {120001, 120021, "Service has error."},
    {120050, 120050, "Locale catalog is invalid."},
    {120051, 120051, "Locale catalog could not be found."},
    {120052, 120052, "Locale is already initialized."},
    {120070, 120078, "Semaphore has error."},
    {120080, 120080, "Conversion failed."},
    {120100, 120100, ""},
    {120101, 120101, "Command line parsing failed."},
    {120102, 120102, "Configuration file parsing failed."},
    {120110, 120111, "Execution unit has error."},
    {120120, 120120, "Thread pool queue is full."},
    {120140, 120140,
     "The value must be an integer decimal number between '%I64d' and '%I64d' and can end with "
     "the K, M or G suffix."},
    {120141, 120141, "Expected listen address format is 'inet:port[@host]' or 'unix:socket_path'."},
    {120142, 120142, "Expected tcp address format is '[host:]port'."},
    {120143, 120143, "Expected socket permissions format is '[user:[group]/]mode'."},
    {120150, 120150, "Path is not absolute."},
    {120151, 120151, "Path does not exist."},
    {120152, 120152, "Path is not a directory."},
    {120153, 120153, "Path cannot be accessed (no read permission)."},
    {120154, 120154, "Path cannot be accessed (no write permission)."},
    {120155, 120155, "Path cannot be accessed (no execute permission)."},
    {120156, 120156, "Path is not a file."},
    {120157, 120157, "Path is not a unix socket file."},
    {120160, 120160, "Value is not a decimal number in accepted range."},
    {120161, 120161, "Port value is not a number in accepted range."},
    {120162, 120162, "Accepted values are '0' and '1'."},
    {120163, 120163, "Value is not accepted."},
    {120164, 120164, "Value is not an octal number in accepted range."},
    {120170, 120170, "No read permission."},
    {120171, 120171, "No write permission."},
    {120172, 120172, "No execute permission."},
    {120173, 120173, "Unknown syslog facility."},
    {120174, 120174, "File size is not in the accepted range."},
    {120175, 120175, "Value does not respect the list format."},
};

// What the runtime says of a status in its own range that it has no text for.
const char kRuntimeUnknown[] = "Error string not specified yet";

}  // namespace

const char *errtext_catalogue_text(int code) {
    if (code < FND_STATUS_FIRST || code > FND_STATUS_LAST) return nullptr;
    for (const CatalogueRow &row : kCatalogue) {
        if (code < row.first) break;
        if (code <= row.last) return row.text;
    }
    return kUnknownCode;
}

// The text is cut in place at the first CR or LF; text with neither is left as it is.
void errtext_cut_first_line(char *text) {
    if (text == nullptr) return;
    text[std::strcspn(text, "\r\n")] = '\0';
}

// Zero is known. An OS errno counts as known when strerrorname_np has a name for it. A code in the
// runtime's own range counts as known unless apr_strerror gives its placeholder text. Codes from
// APR_OS_START_USERERR up, and codes above INT_MAX, are unknown.
bool errtext_table_knows(uint32_t code) {
    if (code > static_cast<uint32_t>(INT_MAX)) return false;
    int status = static_cast<int>(code);
    if (status == 0) return true;
    if (status < APR_OS_START_ERROR) return strerrorname_np(status) != nullptr;
    if (status < APR_OS_START_USERERR) {
        char buf[256] = {0};
        apr_strerror(status, buf, sizeof buf);
        return std::strcmp(buf, kRuntimeUnknown) != 0;
    }
    return false;
}

void errtext_apr(char **out, int status) {
    char buf[256] = {0};
    if (out == nullptr) return;
    // Passing one byte less than the buffer keeps its last byte zero. The text is converted from
    // the ANSI code page into a new UTF-8 string in *out, which errtext_free releases.
    apr_strerror(status, buf, sizeof buf - 1);
    enc_codepage_to_utf8(out, buf, CP_ACP);
}

void errtext_free(char **slot) {
    if (slot == nullptr) return;
    // The slot is set to null after the free so it does not keep a dangling pointer.
    mem_free(*slot);
    *slot = nullptr;
}

char *errtext_short_lookup(int code, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    const char *text = errtext_catalogue_text(code);
    // A code outside the foundation range gets kUnknownCode. apr_cpystrn cuts the text to size - 1
    // bytes and always ends it with a zero byte.
    apr_cpystrn(buffer, text != nullptr ? text : kUnknownCode, size);
    return buffer;
}

char *errtext_short(int status, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    if (status >= FND_STATUS_FIRST && status <= FND_STATUS_LAST) {
        return errtext_short_lookup(status, buffer, size);
    }
    // Statuses outside the foundation range are described by the runtime's own table.
    apr_strerror(status, buffer, size);
    return buffer;
}

// The caller receives a new string. The table's text is used only when it exists and converts to a
// non-empty string; otherwise the formatted fallback is used. For 120140, a code in APR's user
// range, errtext_table_knows gives false, so the result is "Unrecognized Win32 error code 120140".
DynString errtext_wininet(uint32_t code) {
    DynString result = dstr_empty_block;
    // No network-error table exists here: the runtime's table stands in for
    // both of the system's.
    if (errtext_table_knows(code)) {
        char buf[256] = {0};
        apr_strerror(static_cast<int>(code), buf, sizeof buf - 1);
        // Only the first line of a text that spans several lines is kept.
        errtext_cut_first_line(buf);
        char *utf8 = nullptr;
        if (enc_codepage_to_utf8(&utf8, buf, CP_ACP) == 0) {
            dstr_assign_cstr(&result, utf8);
        }
        mem_free(utf8);
        if (!dstr_is_empty(result)) return result;
    }
    dstr_format(&result, "Unrecognized Win32 error code %d", static_cast<int>(code));
    return result;
}
