// The updater's option tables: every row of the vocabulary, the rows the configuration-file
// table leaves out, the library table, and every name and alias accepted in both sources.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "updopt_test_util.h"

namespace {

using updopt_test::error_out;
using updopt_test::OptionSetTest;
using updopt_test::usage_out;

// The enumerator order is used as an index into kKinds and kTypes in expect_row, so reordering
// these five values would pair each kind with the wrong table kind and value type.
enum Kind { H, F, S, L, I };  // heading, flag, text, text list, integer

// One expected row of the vocabulary; for a heading only kind and name are read, and short_name
// and shown are ignored.
struct Row {
    Kind kind;
    const char *name;  // long name, or the heading's text
    // Single-letter spelling, or nullptr when the option has none; the command-line test passes it
    // after a "-".
    const char *short_name;
    // A false value means the table row must carry OPT_HIDDEN and the usage text must not list the
    // option.
    bool shown;
};

// The vocabulary, row by row, as the program documents it.
const Row kExpected[] = {
    {H, "\nInfo :  The parameter names are not case sensitive.", nullptr, true},
    {H, "\nCommand Line :", nullptr, true},
    {S, "config", "c", true},
    {S, "config-file", nullptr, false},
    {F, "no-config", nullptr, true},
    {F, "quiet", "q", true},
    {F, "version", "v", true},
    {F, "help", "h", true},
    {H, "\nGeneral :", nullptr, true},
    {S, "log", "l", true},
    {S, "log-file", nullptr, false},
    {F, "log-append", nullptr, true},
    {F, "log-rotate", nullptr, true},
    {S, "log-template", nullptr, true},
    {I, "log-file-size", nullptr, true},
    {F, "show-progress", nullptr, true},
    {S, "product-name-file", nullptr, true},
    {H, "\nUpdate :", nullptr, true},
    {F, "mirror", "m", true},
    {S, "install-dir", "i", true},
    {S, "install-path", nullptr, false},
    {S, "temp-dir", "t", true},
    {S, "backup-dir", "b", true},
    {S, "update-dir", nullptr, true},
    {S, "cache-dir", nullptr, true},
    {S, "master-file", nullptr, true},
    {S, "masteridx", nullptr, false},
    {S, "local-master-file", nullptr, true},
    {F, "skip-master-file", nullptr, true},
    {F, "ignoremasteridx", nullptr, false},
    {L, "add-var-pair", nullptr, true},
    {L, "module-install-path", nullptr, true},
    {S, "peak-handling-srvs", nullptr, true},
    {I, "ipv4-peak-server-limit", nullptr, true},
    {I, "ipv6-peak-server-limit", nullptr, true},
    {S, "internet-protocol", nullptr, true},
    {F, "depend", nullptr, true},
    {I, "ext-program-timeout", nullptr, true},
    {F, "no-selfupdate", nullptr, false},
    {F, "skip-selfupdate", nullptr, true},
    {F, "skipselfupdate", nullptr, false},
    {S, "selfupdate-settings-file", nullptr, false},
    {F, "no-deltaupdate", nullptr, true},
    {F, "no-version-check", nullptr, false},
    {F, "no-signature-check", nullptr, true},
    {F, "signature-info-check", nullptr, true},
    {F, "signature-info-ssl-check", nullptr, true},
    {F, "check-if-update-available", nullptr, true},
    {S, "update-modules-list", nullptr, true},
    {S, "module-update-mode", nullptr, false},
    {F, "skip-file-hash-comparison", nullptr, false},
    {F, "ignore-srvs-list", nullptr, true},
    {F, "productfileignoreserverlist", nullptr, false},
    {F, "force-update", nullptr, true},
    {F, "xvdf-merge", nullptr, false},
    {F, "xvdf-always-merge", nullptr, true},
    {H, "\nInternet update :", nullptr, true},
    {S, "internet-srvs", nullptr, true},
    {S, "defaultsrv", nullptr, false},
    {S, "product-file", nullptr, true},
    {S, "productfile", nullptr, false},
    {S, "intranet-srvs", nullptr, false},
    {S, "url", nullptr, false},
    {S, "priorityservers", nullptr, false},
    {S, "product-info-file", nullptr, false},
    {S, "productinfofile", nullptr, false},
    {S, "local-product-info-file", nullptr, false},
    {S, "product-root", nullptr, false},
    {S, "productroot", nullptr, false},
    {F, "intranet", nullptr, false},
    {S, "cert-path", nullptr, true},
    {S, "crl-path", nullptr, true},
    {F, "no-host-check", nullptr, true},
    {S, "cert-verify-policy", nullptr, true},
    {F, "no-cert-verify", nullptr, true},
    {H, "\nNetwork :", nullptr, true},
    {S, "user-agent", nullptr, true},
    {S, "useragent", nullptr, false},
    {F, "system-proxy", nullptr, true},
    {F, "usesystemproxysettings", nullptr, false},
    {S, "proxy-host", nullptr, true},
    {S, "proxy-server", nullptr, false},
    {I, "proxy-port", nullptr, true},
    {S, "proxy-username", nullptr, true},
    {S, "proxy-password", nullptr, true},
    {S, "proxy-userpass", nullptr, false},
    {S, "username", nullptr, true},
    {S, "share-username", nullptr, false},
    {S, "password", nullptr, true},
    {S, "share-userpass", nullptr, false},
    {S, "update-auth-type", nullptr, true},
    {I, "retries", nullptr, true},
    {I, "retry-timeout", nullptr, true},
    {I, "timeout", nullptr, false},
    {I, "connect-timeout", nullptr, true},
    {I, "receive-timeout", nullptr, true},
    {F, "no-dns-resolve", nullptr, true},
    {H, "\nSmtp :", nullptr, true},
    {S, "smtp-server", nullptr, true},
    {I, "smtp-port", nullptr, true},
    {S, "smtp-user", nullptr, true},
    {S, "smtp-password", nullptr, true},
    {S, "mailer", nullptr, true},
    {S, "sendmail-path", nullptr, true},
    {S, "sendmail-arguments", nullptr, true},
    {I, "smtp-timeout", nullptr, true},
    {I, "notify-when", nullptr, true},
    {F, "auth-method", nullptr, true},
    {S, "email-to", nullptr, true},
    {S, "email-from", nullptr, true},
    {S, "email-footer", nullptr, true},
    {F, "selfupdate-same-rc", nullptr, false},
};
// Must equal the number of rows before the OPT_KIND_END terminator in the command-line table,
// which the first test asserts before indexing.
constexpr size_t kExpectedCount = sizeof(kExpected) / sizeof(kExpected[0]);

// Options of the application itself, which the library table leaves out.
const std::set<std::string> kApplicationOptions = {"log",
                                                   "log-file",
                                                   "log-append",
                                                   "log-rotate",
                                                   "log-template",
                                                   "log-file-size",
                                                   "show-progress",
                                                   "product-name-file",
                                                   "update-dir",
                                                   "xvdf-merge",
                                                   "xvdf-always-merge",
                                                   "smtp-server",
                                                   "smtp-port",
                                                   "smtp-user",
                                                   "smtp-password",
                                                   "mailer",
                                                   "sendmail-path",
                                                   "sendmail-arguments",
                                                   "smtp-timeout",
                                                   "notify-when",
                                                   "auth-method",
                                                   "email-to",
                                                   "email-from",
                                                   "email-footer",
                                                   "selfupdate-same-rc"};

// Maps nullptr to "" so that headings without a long name and options without a short name compare
// as empty strings instead of being dereferenced.
std::string s(const char *text) {
    return text != nullptr ? text : "";
}

// Counts the rows before the OPT_KIND_END terminator, excluding the terminator itself; a table
// without that row would be read past its end.
size_t row_count(const OptionRow *rows) {
    size_t n = 0;
    while (rows[n].kind != OPT_KIND_END) ++n;
    return n;
}

bool is_option(const Row &r) {
    return r.kind != H;
}

// Flags get no value; every other kind gets "=7", which is acceptable as a string, a list item or
// an integer, e.g. {I, "retries"} gives "--retries=7" and {F, "quiet"} gives "--quiet".
std::string argument_for(const Row &r) {
    return "--" + s(r.name) + (r.kind == F ? "" : "=7");
}

// Checks one table row against the expected one; index and name go into the failure trace so a
// mismatch points at the row.
void expect_row(const OptionRow &got, const Row &want, size_t index) {
    SCOPED_TRACE("row " + std::to_string(index) + " " + s(want.name));
    static const int32_t kKinds[] = {OPT_KIND_TEXT, OPT_KIND_FLAG, OPT_KIND_VALUE, OPT_KIND_VALUE,
                                     OPT_KIND_VALUE};
    static const int32_t kTypes[] = {OPT_TYPE_NONE, OPT_TYPE_NONE, OPT_TYPE_STRING, OPT_TYPE_LIST,
                                     OPT_TYPE_INT};
    EXPECT_EQ(got.kind, kKinds[want.kind]);
    EXPECT_EQ(got.value_type, kTypes[want.kind]);
    // No row of the table names a section.
    EXPECT_EQ(got.section, nullptr);
    // A heading keeps its text in help_text and has no long name or flags; the return skips the
    // name and flag checks meant for options.
    if (want.kind == H) {
        EXPECT_EQ(s(got.help_text), s(want.name));
        EXPECT_EQ(got.long_name, nullptr);
        EXPECT_EQ(got.flags, 0);
        return;
    }
    EXPECT_EQ(s(got.long_name), s(want.name));
    EXPECT_EQ(s(got.short_name), s(want.short_name));
    // Only non-empty help text is required; its wording is not pinned.
    EXPECT_FALSE(s(got.help_text).empty());
    // E.g. "config-file" expects OPT_HIDDEN, "help" expects OPT_HELP alone, and "quiet" expects 0.
    int32_t flags = want.shown ? 0 : OPT_HIDDEN;
    if (s(want.name) == "help") flags |= OPT_HELP;
    EXPECT_EQ(got.flags, flags);
}

TEST(UpdateOptionTables, CommandLineTableHoldsTheWholeVocabularyInOrder) {
    // ASSERT stops the test on a count mismatch, so the loop below never indexes past either
    // table.
    ASSERT_EQ(row_count(upd_command_line_options), kExpectedCount);
    for (size_t i = 0; i < kExpectedCount; ++i)
        expect_row(upd_command_line_options[i], kExpected[i], i);
}

TEST(UpdateOptionTables, NamesAreUniqueWithoutRegardToCase) {
    // Lookups take the first record of a name, so a second one would never be set.
    std::set<std::string> names;
    // Long and short names share one lowercased set, so a short name that matched some long name
    // would also count as a repeat.
    for (size_t i = 0; upd_command_line_options[i].kind != OPT_KIND_END; ++i) {
        const OptionRow &r = upd_command_line_options[i];
        for (const char *n : {r.long_name, r.short_name}) {
            if (n == nullptr) continue;
            std::string lower = n;
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // insert reports false for a name already seen; the lowered name is printed with the
            // failure.
            EXPECT_TRUE(names.insert(lower).second) << lower;
        }
    }
}

TEST(UpdateOptionTables, ConfigTableIsCommandLineTableWithoutItsOpeningRows) {
    // The configuration table is a pointer into the command-line table, not a separate array, so
    // both always hold the same rows from that offset on.
    ASSERT_EQ(upd_config_file_options, upd_command_line_options + UPD_COMMAND_LINE_ONLY_ROWS);
    const std::set<std::string> command_line_only = {"config", "config-file", "no-config",
                                                     "quiet",  "version",     "help"};
    std::set<std::string> opening;
    for (size_t i = 0; i < UPD_COMMAND_LINE_ONLY_ROWS; ++i) {
        const OptionRow &r = upd_command_line_options[i];
        // Headings may appear only at positions 0 and 1 of the opening rows; every other opening
        // row must be one of the six options.
        if (r.kind == OPT_KIND_TEXT) {
            EXPECT_LT(i, 2u);
        } else {
            opening.insert(s(r.long_name));
        }
    }
    // Set equality means the opening rows hold exactly these six options, no more and no fewer.
    EXPECT_EQ(opening, command_line_only);
    // None of the six may appear again later in the shared rows.
    for (size_t i = 0; upd_config_file_options[i].kind != OPT_KIND_END; ++i) {
        EXPECT_EQ(command_line_only.count(s(upd_config_file_options[i].long_name)), 0u);
    }
    // With two headings and six options first in kExpected, this places UPD_COMMAND_LINE_ONLY_ROWS
    // at 8, the index of the General heading.
    EXPECT_EQ(s(upd_config_file_options[0].help_text), "\nGeneral :");
}

TEST(UpdateOptionTables, LibraryTableSelectsTheSettingsOptions) {
    // version, help, then the rows of the Update, Internet update and Network
    // groups without the application's own options.
    std::vector<const OptionRow *> want;
    // First pass: version and help come first, in their order in the command-line table.
    for (size_t i = 0; upd_command_line_options[i].kind != OPT_KIND_END; ++i) {
        const OptionRow &r = upd_command_line_options[i];
        std::string name = s(r.long_name);
        if (name == "version" || name == "help") want.push_back(&r);
    }
    bool in_group = false;
    // Second pass: in_group is reset at every heading, so it is true only after the Update,
    // Internet update and Network headings, and false after Info, Command Line, General and Smtp.
    for (size_t i = 0; upd_command_line_options[i].kind != OPT_KIND_END; ++i) {
        const OptionRow &r = upd_command_line_options[i];
        if (r.kind == OPT_KIND_TEXT) {
            std::string h = s(r.help_text);
            in_group = h == "\nUpdate :" || h == "\nInternet update :" || h == "\nNetwork :";
            if (in_group) want.push_back(&r);
            continue;
        }
        // Within those groups this drops update-dir, xvdf-merge and xvdf-always-merge, the only
        // application options placed there.
        if (in_group && kApplicationOptions.count(s(r.long_name)) == 0) want.push_back(&r);
    }
    // 2 (version, help) + 3 headings + 35 Update rows + 18 Internet update rows + 21 Network rows
    // = 79 rows, plus 1 for the terminator.
    ASSERT_EQ(row_count(upd_library_options) + 1, 80u);
    ASSERT_EQ(row_count(upd_library_options), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const OptionRow &got = upd_library_options[i];
        const OptionRow &w = *want[i];
        SCOPED_TRACE(s(w.long_name) + s(w.help_text));
        EXPECT_EQ(got.kind, w.kind);
        EXPECT_EQ(got.value_type, w.value_type);
        EXPECT_EQ(s(got.long_name), s(w.long_name));
        EXPECT_EQ(s(got.short_name), s(w.short_name));
        EXPECT_EQ(got.section, nullptr);
        if (got.kind == OPT_KIND_TEXT) {
            EXPECT_EQ(s(got.help_text), s(w.help_text));
        } else {
            EXPECT_FALSE(s(got.help_text).empty());
        }
        // Every other row keeps the command-line row's flags unchanged, so help keeps OPT_HELP in
        // the library table.
        int32_t flags = w.flags;
        if (s(w.long_name) == "skip-selfupdate") flags |= OPT_HIDDEN;  // hidden in the library
        EXPECT_EQ(got.flags, flags);
    }
}

TEST_F(OptionSetTest, EveryNameAndAliasIsAcceptedOnTheCommandLine) {
    make();
    for (const Row &r : kExpected) {
        // Headings are not options; help is left out because parsing it returns UPD_HELP_SHOWN
        // rather than 0.
        if (!is_option(r) || s(r.name) == "help") continue;
        SCOPED_TRACE(s(r.name));
        // The error printer's text is shown when a spelling is refused.
        ASSERT_EQ(parse({argument_for(r)}), 0) << error_out().text;
        // A status of 0 means set from that source; the next check shows the other source still
        // reports UPD_OPTION_ABSENT.
        EXPECT_EQ(upd_options_is_set(set_, r.name, UPD_OPT_SOURCE_COMMAND_LINE), 0);
        EXPECT_EQ(upd_options_is_set(set_, r.name, UPD_OPT_SOURCE_CONFIG_FILE), UPD_OPTION_ABSENT);
        if (r.short_name != nullptr) {
            EXPECT_EQ(upd_options_is_set(set_, r.short_name, UPD_OPT_SOURCE_COMMAND_LINE), 0);
            // The short spelling, with its value in the next argument.
            std::vector<std::string> args = {std::string("-") + r.short_name};
            if (r.kind != F) args.push_back("7");
            // The option is checked again after the short form to show it reaches the same record
            // as the long name.
            ASSERT_EQ(parse(args), 0) << error_out().text;
            EXPECT_EQ(upd_options_is_set(set_, r.name, UPD_OPT_SOURCE_COMMAND_LINE), 0);
        }
        // Only this option is set.
        size_t others = 0;
        for (const Row &o : kExpected) {
            if (is_option(o) && &o != &r &&
                upd_options_is_set(set_, o.name, UPD_OPT_SOURCE_ALL) == 0) {
                ++others;
            }
        }
        EXPECT_EQ(others, 0u);
    }
}

TEST_F(OptionSetTest, EveryNameAndAliasIsAcceptedInTheConfigurationFile) {
    make();
    std::string content;
    for (size_t i = 0; i < kExpectedCount; ++i) {
        const Row &r = kExpected[i];
        // The first UPD_COMMAND_LINE_ONLY_ROWS rows (8) are skipped because the configuration file
        // refuses them; kExpected indexes line up with the table because the first test checks the
        // order.
        if (i < UPD_COMMAND_LINE_ONLY_ROWS || !is_option(r)) continue;
        // E.g. "retries = 7\n" for a value and "log-append\n" for a flag.
        content += s(r.name) + (r.kind == F ? "" : " = 7") + "\n";
    }
    ASSERT_EQ(read_config_text(content), 0) << error_out().text;
    for (size_t i = UPD_COMMAND_LINE_ONLY_ROWS; i < kExpectedCount; ++i) {
        const Row &r = kExpected[i];
        if (!is_option(r)) continue;
        EXPECT_EQ(upd_options_is_set(set_, r.name, UPD_OPT_SOURCE_CONFIG_FILE), 0) << r.name;
        EXPECT_EQ(upd_options_is_set(set_, r.name, UPD_OPT_SOURCE_COMMAND_LINE), UPD_OPTION_ABSENT)
            << r.name;
        // Integer options must also read back as the number 7 through the combined sources.
        if (r.kind == I) {
            int32_t v = 0;
            EXPECT_EQ(upd_options_get_int(set_, r.name, &v, UPD_OPT_SOURCE_ALL), 0);
            EXPECT_EQ(v, 7) << r.name;
        }
    }
}

TEST_F(OptionSetTest, CommandLineOnlyOptionsAreRefusedInTheConfigurationFile) {
    make();
    for (size_t i = 0; i < UPD_COMMAND_LINE_ONLY_ROWS; ++i) {
        const Row &r = kExpected[i];
        if (!is_option(r)) continue;
        SCOPED_TRACE(s(r.name));
        // Cleared for each option so the line search below sees only this option's message.
        error_out() = {};
        std::string line = s(r.name) + (r.kind == F ? "" : "=x") + "\n";
        EXPECT_EQ(read_config_text("log-append\n" + line), UPD_ERR_CONFIG_FILE);
        EXPECT_NE(error_out().text.find("at line '2'"), std::string::npos) << error_out().text;
    }
}

TEST_F(OptionSetTest, UsageShowsVisibleRowsOnly) {
    make();
    // --help stops parsing with UPD_HELP_SHOWN and writes the usage through the usage printer.
    ASSERT_EQ(parse({"--help"}), UPD_HELP_SHOWN);
    const std::string &out = usage_out().text;
    // rfind starting at position 0 only matches at the start, so this checks that the output
    // begins with "Usage: ".
    EXPECT_EQ(out.rfind("Usage: ", 0), 0u) << out;
    for (const Row &r : kExpected) {
        // Heading text is searched as it stands, leading newline included.
        if (r.kind == H) {
            EXPECT_NE(out.find(r.name), std::string::npos) << r.name;
            continue;
        }
        // "--name" followed by the value marker or the column's end.
        std::string column = "--" + s(r.name) + (r.kind == F ? " " : (r.kind == I ? "=N" : "=str"));
        // Visible rows must be listed and hidden rows must not be.
        EXPECT_EQ(out.find(column) != std::string::npos, r.shown) << column;
    }
    // The short name is shown with a "/" prefix before the long spelling.
    EXPECT_NE(out.find("/c, --config=str"), std::string::npos);
    // Showing help writes nothing through the error printer.
    EXPECT_TRUE(error_out().text.empty());
}

}  // namespace
