// The product catalogue against the code: every message id the sources report or
// log has a text in dorvinax_msg.dxr taking exactly the arguments passed with it.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "logging/logcontext.h"
#include "logging/msgcat.h"
#include "tests/support/tempdir.h"
#include "updateapi/UpdateReport.h"

namespace {

namespace fs = std::filesystem;

// One call found in the sources.
struct CallSite {
    std::string where;
    std::string id_expr;
    std::string count_expr;
    bool engine;  // an engine number, published under report_map_message_id
};

// The source without comments, string literals kept.
std::string strip_comments(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"' || text[i] == '\'') {
            char quote = text[i];
            out.push_back(text[i]);
            for (++i; i < text.size() && text[i] != quote; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) out.push_back(text[i++]);
                out.push_back(text[i]);
            }
            if (i < text.size()) out.push_back(text[i]);
        } else if (text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n') ++i;
            out.push_back('\n');
        } else if (text.compare(i, 2, "/*") == 0) {
            size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The top-level arguments of the call whose '(' is at open; empty when unclosed.
std::vector<std::string> call_arguments(const std::string &text, size_t open) {
    std::vector<std::string> args;
    std::string current;
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            current += text.substr(i, end - i + 1);
            i = end;
            continue;
        }
        if (c == '(' || c == '{' || c == '[') {
            if (depth++ > 0) current.push_back(c);
        } else if (c == ')' || c == '}' || c == ']') {
            if (--depth == 0) {
                args.push_back(trim(current));
                return args;
            }
            current.push_back(c);
        } else if (c == ',' && depth == 1) {
            args.push_back(trim(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return {};
}

bool ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The identifiers of text with the offset just behind each.
std::vector<std::pair<std::string, size_t>> identifiers(const std::string &text) {
    std::vector<std::pair<std::string, size_t>> out;
    size_t i = 0;
    while (i < text.size()) {
        if (!ident_char(text[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < text.size() && ident_char(text[i])) ++i;
        out.emplace_back(text.substr(start, i - start), i);
    }
    return out;
}

// The calls that log by id: the name and its argument positions.
struct Reporter {
    const char *name;
    size_t id_arg;
    int fixed_count;  // -1: the count is the argument at count_arg; -2: the arguments after the id
    size_t count_arg;
    bool engine;
};
const Reporter kReporters[] = {
    {"report_0", 3, 0, 0, true},      {"report_1", 3, 1, 0, true},
    {"report_2", 3, 2, 0, true},      {"report_3", 3, 3, 0, true},
    {"report_4", 3, 4, 0, true},      {"report_5", 3, 5, 0, true},
    {"http_report", 3, -1, 4, true},  {"log_message", 4, -1, 5, false},
    {"log_message0", 4, 0, 0, false}, {"log_message1", 4, 1, 0, false},
    {"log_message2", 4, 2, 0, false}, {"log_message3", 4, 3, 0, false},
    {"log_message4", 4, 4, 0, false}, {"session_fail", 2, -2, 0, true},
};

std::vector<CallSite> scan_sources() {
    std::vector<CallSite> sites;
    for (const char *top : {"foundation", "logging", "options", "platform", "updater", "mail"}) {
        fs::path root = fs::path(DVX_SOURCE_DIR) / top;
        if (!fs::exists(root)) continue;
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            std::string raw;
            if (!dvx_test::read_file(entry.path().string(), &raw)) continue;
            const std::string text = strip_comments(raw);
            for (const auto &[name, end] : identifiers(text)) {
                const Reporter *r = nullptr;
                for (const Reporter &k : kReporters) {
                    if (name == k.name) r = &k;
                }
                if (r == nullptr) continue;
                size_t open = text.find_first_not_of(" \t\r\n", end);
                if (open == std::string::npos || text[open] != '(') continue;
                std::vector<std::string> args = call_arguments(text, open);
                size_t needed = std::max(r->id_arg, r->fixed_count < 0 ? r->count_arg : 0) + 1;
                if (args.size() < needed) continue;
                CallSite site;
                site.where =
                    fs::relative(entry.path(), DVX_SOURCE_DIR).string() + ":" +
                    std::to_string(std::count(text.begin(), text.begin() + open, '\n') + 1);
                site.id_expr = args[r->id_arg];
                site.count_expr = r->fixed_count == -2 ? std::to_string(args.size() - r->id_arg - 1)
                                  : r->fixed_count < 0 ? args[r->count_arg]
                                                       : std::to_string(r->fixed_count);
                site.engine = r->engine;
                sites.push_back(site);
            }
        }
    }
    return sites;
}

bool is_number(const std::string &s) {
    size_t start = !s.empty() && s[0] == '-' ? 1 : 0;
    if (s.size() <= start || s.size() > 9) return false;
    for (size_t i = start; i < s.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(s[i])) == 0) return false;
    }
    return true;
}

// Named ids: the engine's MSG_* numbers and the log context's own (NAME = number).
std::map<std::string, int> named_ids() {
    std::map<std::string, int> names;
    for (const char *header :
         {"updateapi/UpdateReport.h", "logging/logcontext.h", "logging/msgids.h"}) {
        std::string text;
        EXPECT_TRUE(dvx_test::read_file(std::string(DVX_SOURCE_DIR) + "/" + header, &text));
        text = strip_comments(text);
        for (const auto &[name, end] : identifiers(text)) {
            if (name.rfind("MSG_", 0) != 0 && name.rfind("LOG_MSG_", 0) != 0 &&
                name.rfind("APP_MSG_", 0) != 0 && name.rfind("MAIL_MSG_", 0) != 0 &&
                name.rfind("NOTIFY_MSG_", 0) != 0)
                continue;
            size_t eq = text.find_first_not_of(" \t", end);
            if (eq == std::string::npos || text[eq] != '=') continue;
            size_t start = text.find_first_not_of(" \t", eq + 1);
            size_t stop = text.find_first_not_of("0123456789", start);
            std::string value = text.substr(start, stop - start);
            if (is_number(value)) names[name] = std::stoi(value);
        }
    }
    return names;
}

bool resolve(const std::string &expr, const std::map<std::string, int> &names, int *value) {
    if (is_number(expr)) {
        *value = std::stoi(expr);
        return true;
    }
    auto it = names.find(expr);
    if (it == names.end()) return false;
    *value = it->second;
    return true;
}

class ProductCatalogue : public ::testing::Test {
   protected:
    void SetUp() override {
        char16_t *wide = nullptr;
        ASSERT_EQ(enc_utf8_to_wide(&wide, DVX_MESSAGE_CATALOGUE), 0);
        int rc = msgcat_open(&cat_, wide);
        mem_free(wide);
        ASSERT_EQ(rc, 0) << DVX_MESSAGE_CATALOGUE;
    }
    void TearDown() override { msgcat_close(&cat_); }

    // True when id has a text taking exactly count arguments.
    bool takes(int32_t id, int count) {
        const char16_t *args[MSGCAT_MAX_ARGS + 1] = {};
        for (int i = 0; i < count && i < MSGCAT_MAX_ARGS; ++i) args[i] = u"x";
        char16_t *text = nullptr;
        int rc = msgcat_get_wide(cat_, &text, id, args);
        enc_wide_release(&text);
        return rc == 0;
    }
    // The argument count of id's text, -1 when it has none.
    int arguments_of(int32_t id) {
        for (int n = 0; n <= MSGCAT_MAX_ARGS; ++n) {
            if (takes(id, n)) return n;
        }
        return -1;
    }

    MessageCatalogue *cat_ = nullptr;
};

TEST_F(ProductCatalogue, EveryReportedIdHasATextWithItsArgumentCount) {
    const std::map<std::string, int> names = named_ids();
    ASSERT_GT(names.size(), 90u);
    std::vector<CallSite> sites = scan_sources();
    size_t checked = 0;
    for (const CallSite &site : sites) {
        int number = 0;
        int count = 0;
        // Calls whose id or count is a variable are checked through the
        // call sites that feed them.
        if (!resolve(site.id_expr, names, &number) || !resolve(site.count_expr, names, &count)) {
            continue;
        }
        int32_t id = site.engine ? report_map_message_id(number) : number;
        ++checked;
        EXPECT_TRUE(takes(id, count))
            << site.where << ": id " << id << " with " << count
            << " arguments; the catalogue's text takes " << arguments_of(id);
    }
    EXPECT_GT(checked, 30u) << "the scan found too few calls";
}

TEST_F(ProductCatalogue, EveryNamedMessageHasAText) {
    for (const auto &[name, number] : named_ids()) {
        // The engine's ids reach the catalogue through the published map;
        // the logger's, the application's and the mail's are its own.
        const bool own = name.rfind("MSG_", 0) != 0 || name.rfind("MSG_ID_", 0) == 0;
        int32_t id = own ? number : report_map_message_id(number);
        EXPECT_GE(arguments_of(id), 0) << name << " (id " << id << ")";
    }
}

struct KnownCount {
    int32_t id;
    int count;
    const char *why;
};

TEST_F(ProductCatalogue, IdsPassedOnThroughVariablesTakeTheirArguments) {
    const KnownCount cases[] = {
        {LOG_MSG_FILE_OPEN, 2, "log context: path, status text"},
        {LOG_MSG_DIRECTORY, 2, "log context: directory, status text"},
        {1, 2, "file copy and unpacking: path, error text"},
        {2, 2, "file copy, unpacking, transfers: path, error text"},
        {8, 1, "HTTP 404: URL"},
        {66, 1, "HTTP 407: URL"},
        {67, 1, "HTTP 503: URL"},
        {74, 1, "HTTP 300: URL"},
        {100, 1, "HTTP 505: URL"},
        {68, 1, "connection failed: URL"},
        {69, 1, "host not resolved: URL"},
        {70, 1, "proxy not resolved: URL"},
        {MSG_ERASE_PROGRESS, 0, "a signal to the host"},
    };
    for (const KnownCount &c : cases) {
        EXPECT_TRUE(takes(c.id, c.count))
            << c.id << " (" << c.why << ") takes " << arguments_of(c.id);
    }
}

}  // namespace
