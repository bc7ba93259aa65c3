// The option set: its life, command-line parsing with help, version and errors, the
// configuration file in its encodings, and the queries over the sources mask.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/dstring.h"
#include "foundation/helpers.h"
#include "tests/support/other_user.h"
#include "updopt_test_util.h"

namespace {

using updopt_test::error_out;
using updopt_test::kPrinters;
using updopt_test::OptionSetTest;
using updopt_test::u16;
using updopt_test::usage_out;
using updopt_test::utf16_bytes;

// Short names for the source-mask bits. kAll selects both sources, and a mask of 0 selects
// neither.
const int kCmd = UPD_OPT_SOURCE_COMMAND_LINE;
const int kCfg = UPD_OPT_SOURCE_CONFIG_FILE;
const int kAll = UPD_OPT_SOURCE_ALL;

// Without upd_init, every entry point gives UPD_ERR_NOT_INITIALIZED and writes nothing: the set
// pointer stays null, and destroy leaves the caller's pointer alone. A zero-filled dummy is used
// because no real set can be made.
TEST(UpdateOptionSetLife, EveryCallNeedsTheLibrary) {
    // Unlike the fixture tests, this test relies on the library not having been started by
    // anything before it.
    ASSERT_FALSE(upd_is_initialized());
    UpdateOptionSet *set = nullptr;
    EXPECT_EQ(upd_options_create(&set, upd_command_line_options, upd_config_file_options,
                                 &kPrinters, nullptr),
              UPD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(set, nullptr);
    UpdateOptionSet dummy{};
    const char *argv[] = {"dorvinax"};
    char16_t *slot = nullptr;
    int32_t v = 0;
    EXPECT_EQ(upd_options_parse_command_line(&dummy, 1, argv), UPD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(upd_options_read_config_file(&dummy, u"x.conf"), UPD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(upd_options_get_int(&dummy, "retries", &v, kAll), UPD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(upd_options_get_string(&dummy, "log", &slot, kAll), UPD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(upd_options_get_multi(&dummy, "add-var-pair", &slot, kAll), UPD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(upd_options_is_set(&dummy, "quiet", kAll), UPD_ERR_NOT_INITIALIZED);
    UpdateOptionSet *p = &dummy;
    EXPECT_EQ(upd_options_destroy(&p), UPD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(p, &dummy);
}

// The create calls come before make(), so set still shows that a refused create writes nothing.
// After that, each null or inconsistent argument is refused one at a time.
TEST_F(OptionSetTest, MissingArguments) {
    UpdateOptionSet *set = nullptr;
    EXPECT_EQ(upd_options_create(nullptr, upd_command_line_options, upd_config_file_options,
                                 &kPrinters, nullptr),
              UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_options_create(&set, nullptr, upd_config_file_options, &kPrinters, nullptr),
              UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_options_create(&set, upd_command_line_options, nullptr, &kPrinters, nullptr),
              UPD_ERR_ARGUMENT);
    EXPECT_EQ(set, nullptr);
    make();
    const char *argv[] = {"dorvinax", nullptr};
    char16_t *slot = nullptr;
    int32_t v = 0;
    EXPECT_EQ(upd_options_parse_command_line(nullptr, 1, argv), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_options_parse_command_line(set_, 1, nullptr), UPD_ERR_ARGUMENT);
    // argv[1] is the null entry, so a count of 2 claims an argument that is not there.
    EXPECT_EQ(upd_options_parse_command_line(set_, 2, argv), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_options_parse_command_line(set_, -1, argv), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_options_read_config_file(set_, nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_options_get_int(set_, nullptr, &v, kAll), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_options_get_int(set_, "retries", nullptr, kAll), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_options_get_string(set_, "log", nullptr, kAll), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_options_get_multi(nullptr, "add-var-pair", &slot, kAll), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_options_is_set(set_, nullptr, kAll), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_options_destroy(nullptr), UPD_ERR_ARGUMENT);
    UpdateOptionSet *none = nullptr;
    // A pointer to a null set is refused, just as a null pointer is.
    EXPECT_EQ(upd_options_destroy(&none), UPD_ERR_ARGUMENT);
}

TEST_F(OptionSetTest, BadTableIsRefusedAndNothingIsLeft) {
    // A table whose first row has a kind that the create call rejects. Using it as either table
    // makes the create fail and leaves set null.
    const OptionRow bad[] = {{9, nullptr, "x", "x", OPT_TYPE_NONE, 0, nullptr},
                             {OPT_KIND_END, nullptr, nullptr, nullptr, 0, 0, nullptr}};
    UpdateOptionSet *set = nullptr;
    EXPECT_EQ(upd_options_create(&set, bad, upd_config_file_options, &kPrinters, nullptr),
              UPD_ERR_OPTION_SET);
    EXPECT_EQ(upd_options_create(&set, upd_command_line_options, bad, &kPrinters, nullptr),
              UPD_ERR_OPTION_SET);
    EXPECT_EQ(set, nullptr);
}

TEST_F(OptionSetTest, ProgramPathAndArgumentText) {
    make();
    // argument_text puts a space before each argument and wraps it in double quotes. Quotes inside
    // an argument are kept as they are, so X="y" ends the text as "--add-var-pair=X="y"".
    ASSERT_EQ(parse({"--log=/var/log/a b.log", "-q", "--add-var-pair=X=\"y\""}), 0);
    EXPECT_EQ(std::string(dstr_cstr(set_->argument_text)),
              " \"--log=/var/log/a b.log\" \"-q\" \"--add-var-pair=X=\"y\"\"");
    // The program path matches what fs_module_path reports for the running test binary. The
    // DynString is released after the comparison.
    DynString self = fs_module_path();
    EXPECT_FALSE(dstr_is_empty(self));
    EXPECT_STREQ(dstr_cstr(set_->program_path), dstr_cstr(self));
    dstr_release(&self);
    // A second parse sees only its own arguments.
    ASSERT_EQ(parse({"--retries=2"}), 0);
    EXPECT_EQ(std::string(dstr_cstr(set_->argument_text)), " \"--retries=2\"");
    EXPECT_EQ(upd_options_is_set(set_, "quiet", kAll), UPD_OPTION_ABSENT);
    EXPECT_EQ(upd_options_is_set(set_, "retries", kAll), 0);
}

TEST_F(OptionSetTest, HelpPrintsTheUsage) {
    make();
    // All of these spellings ask for help: long forms in any case, the short form and the slash
    // forms. A valid option before the request does not stop it. Each round checks the usage
    // header and one option row.
    for (const char *arg : {"--help", "--HELP", "-h", "/h", "/H"}) {
        SCOPED_TRACE(arg);
        usage_out() = {};
        EXPECT_EQ(parse({"--retries=3", arg}), UPD_HELP_SHOWN);
        EXPECT_NE(usage_out().text.find("Usage: dorvinax [options]\n"), std::string::npos);
        EXPECT_NE(usage_out().text.find("--install-dir=str"), std::string::npos);
    }
    EXPECT_TRUE(error_out().text.empty());
    // An error wins over the help.
    usage_out() = {};
    // When help and an unknown option are both given, the error wins: parse returns
    // UPD_ERR_COMMAND_LINE and no usage is printed.
    EXPECT_EQ(parse({"--help", "--nonsense"}), UPD_ERR_COMMAND_LINE);
    EXPECT_TRUE(usage_out().text.empty());
    EXPECT_EQ(error_out().text, "Unknown long option 'nonsense'.\r\n");
}

TEST_F(OptionSetTest, ErrorsArePrintedVerbatim) {
    make();
    // Each case pairs the arguments with the complete error text, with CRLF line ends. When there
    // are several errors, they are joined in the order found, as in the quiet=1 and --=x case,
    // which gives two lines.
    struct Case {
        std::vector<std::string> args;
        std::string errors;
    } cases[] = {
        {{"--nonsense=1"}, "Unknown long option 'nonsense'.\r\n"},
        {{"--log-file-size=%s%n%d"},
         "'%s%n%d' is not a correct numeric value for option 'log-file-size'.\r\n"},
        {{"--log="}, "Option 'log' requires a value.\r\n"},
        {{"--quiet=1", "--=x"},
         "Option 'quiet' does not require a value.\r\nInvalid option '--=x'.\r\n"},
        {{"-i"}, "Option 'i' requires a value.\r\n"},
        {{"-help"}, "Invalid option '-help'.\r\n"},
        {{"--retries=2147483647"},
         "'2147483647' is not a correct numeric value for option 'retries'.\r\n"},
    };
    // The captured output is cleared before each case, so the comparison holds only that case's
    // errors.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        error_out() = {};
        EXPECT_EQ(parse(c.args), UPD_ERR_COMMAND_LINE);
        EXPECT_EQ(error_out().text, c.errors);
        // The text holds what the user typed: it never arrives as a format.
        for (const std::string &f : error_out().formats) EXPECT_EQ(f, "%s");
    }
    EXPECT_TRUE(usage_out().text.empty());
}

TEST_F(OptionSetTest, NullPrintersPrintNothing) {
    // With no printers, parsing and reading still return the same statuses, and both capture
    // buffers stay empty.
    UpdateOptionPrinters none = {nullptr, nullptr};
    ASSERT_EQ(upd_options_create(&set_, upd_command_line_options, upd_config_file_options, &none,
                                 nullptr),
              0);
    EXPECT_EQ(parse({"--help"}), UPD_HELP_SHOWN);
    EXPECT_EQ(parse({"--nonsense"}), UPD_ERR_COMMAND_LINE);
    EXPECT_EQ(read_config(dir_.file("missing.conf")), UPD_ERR_CONFIG_FILE);
    EXPECT_TRUE(usage_out().text.empty());
    EXPECT_TRUE(error_out().text.empty());
}

TEST_F(OptionSetTest, VersionIsLeftToTheHostWithTheProgramTables) {
    // With make(0), --version is stored as an ordinary option that can be found by its long or
    // short name, and nothing is printed.
    make(0);
    EXPECT_EQ(parse({"--version"}), 0);
    EXPECT_EQ(upd_options_is_set(set_, "version", kCmd), 0);
    EXPECT_EQ(upd_options_is_set(set_, "v", kCmd), 0);
    EXPECT_TRUE(usage_out().text.empty());
}

TEST_F(OptionSetTest, LibraryTablePrintsTheLibraryVersion) {
    // With make(1), -v prints the library version line and returns UPD_VERSION_SHOWN. Setting
    // library_byte_ to 0 turns --version back into a plain option, and setting it back to 1 leaves
    // other options and help working.
    make(1);
    EXPECT_EQ(parse({"-v"}), UPD_VERSION_SHOWN);
    EXPECT_EQ(usage_out().text, "update library version : 2.7.2.160\n");
    // The byte is read at every parse.
    library_byte_ = 0;
    EXPECT_EQ(parse({"--version"}), 0);
    library_byte_ = 1;
    EXPECT_EQ(parse({"--retries=1"}), 0);
    EXPECT_EQ(parse({"--help"}), UPD_HELP_SHOWN);
}

TEST_F(OptionSetTest, SourcesMask) {
    make();
    // Some options appear on the command line and also in the file, some only on the command line
    // (log, quiet) and some only in the file (log-template, force-update, master-file). The file
    // text shows '=' with and without blanks, and an option with no value.
    ASSERT_EQ(parse({"--retries=5", "--log=cmd.log", "--quiet", "--proxy-port=81"}), 0);
    ASSERT_EQ(read_config_text("retries=7\nlog-template=cfg\nforce-update\nproxy-port = 82\n"
                               "master-file=cfg.idx\n"),
              0);
    struct Case {
        const char *name;
        int sources;
        std::string want;  // as a string, "<absent>" when not found
    } cases[] = {
        // Given in both: the command line wins whenever it is selected.
        {"retries", kCmd, "5"},
        {"retries", kCfg, "7"},
        {"retries", kAll, "5"},
        {"proxy-port", kAll, "81"},
        {"proxy-port", kCfg, "82"},
        {"log", kCmd, "cmd.log"},
        {"l", kCmd, "cmd.log"},
        {"log", kCfg, "<absent>"},
        {"log", kAll, "cmd.log"},
        {"log-template", kCmd, "<absent>"},
        {"log-template", kCfg, "cfg"},
        {"LOG-TEMPLATE", kAll, "cfg"},
        {"master-file", kAll, "cfg.idx"},
        {"master-file", 0, "<absent>"},
        {"retries", 0, "<absent>"},
        {"product-file", kAll, "<absent>"},
        {"no-such-option", kAll, "<absent>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " sources " + std::to_string(c.sources));
        std::string got;
        const OptionRow *row = nullptr;
        // Finds the option's row by its long or short name, ignoring case, so that int options are
        // read with upd_options_get_int and the rest as strings. If more than one row matches, the
        // last match is kept.
        for (size_t i = 0; upd_command_line_options[i].kind != OPT_KIND_END; ++i) {
            const OptionRow &r = upd_command_line_options[i];
            if ((r.long_name && strcasecmp(r.long_name, c.name) == 0) ||
                (r.short_name && strcasecmp(r.short_name, c.name) == 0)) {
                row = &r;
            }
        }
        if (row != nullptr && row->value_type == OPT_TYPE_INT) {
            // The -99 sentinel shows that an absent lookup leaves the output variable untouched.
            int32_t v = -99;
            int status = upd_options_get_int(set_, c.name, &v, c.sources);
            got = status == UPD_OPTION_ABSENT ? "<absent>" : std::to_string(v);
            if (status == UPD_OPTION_ABSENT) {
                EXPECT_EQ(v, -99);  // untouched
            }
        } else {
            got = get_string(c.name, c.sources);
        }
        EXPECT_EQ(got, c.want);
        // is_set must give 0 exactly when the lookup above found a value, for the same name and
        // mask.
        EXPECT_EQ(upd_options_is_set(set_, c.name, c.sources) == 0, c.want != "<absent>");
    }
    // quiet appears only on the command line, and force-update only in the file, so each is found
    // only when its source is in the mask.
    EXPECT_EQ(upd_options_is_set(set_, "quiet", kCfg), UPD_OPTION_ABSENT);
    EXPECT_EQ(upd_options_is_set(set_, "quiet", kAll), 0);
    EXPECT_EQ(upd_options_is_set(set_, "force-update", kCmd), UPD_OPTION_ABSENT);
    EXPECT_EQ(upd_options_is_set(set_, "force-update", kAll), 0);
}

TEST_F(OptionSetTest, ListValuesConfigurationFileFirst) {
    make();
    // A list option joins values from both sources, with the file's values first in file order and
    // the command line's after them. For example, A=1 and B=2 from the file come before C=3, and
    // each value ends with "\n". The comment line in the file is skipped.
    ASSERT_EQ(parse({"--add-var-pair=C=3", "--module-install-path=M=/opt/m"}), 0);
    ASSERT_EQ(read_config_text("add-var-pair=A=1\n# comment\nadd-var-pair = B=2\n"), 0);
    EXPECT_EQ(get_multi("add-var-pair", kAll), "A=1\nB=2\nC=3\n");
    EXPECT_EQ(get_multi("add-var-pair", kCfg), "A=1\nB=2\n");
    EXPECT_EQ(get_multi("add-var-pair", kCmd), "C=3\n");
    EXPECT_EQ(get_multi("module-install-path", kAll), "M=/opt/m\n");
    EXPECT_EQ(get_multi("module-install-path", kCfg), "<absent>");
    // A mask of 0 finds nothing, even for an option given in both sources.
    EXPECT_EQ(get_multi("add-var-pair", 0), "<absent>");
}

// A flag is found with an empty value. The getter returns 0, frees the slot's old text and leaves
// the slot null, and list reads behave the same way.
TEST_F(OptionSetTest, EmptyValueIsFoundButLeavesTheSlotNull) {
    make();
    ASSERT_EQ(parse({"--quiet"}), 0);
    char16_t *slot = nullptr;
    ASSERT_EQ(upd_set_wide_string(&slot, u"old"), 0);
    EXPECT_EQ(upd_options_get_string(set_, "quiet", &slot, kAll), 0);
    EXPECT_EQ(slot, nullptr);  // the old content is freed, not leaked
    ASSERT_EQ(upd_set_wide_string(&slot, u"old"), 0);
    EXPECT_EQ(upd_options_get_multi(set_, "quiet", &slot, kAll), 0);
    EXPECT_EQ(slot, nullptr);
    // A value replaces the old content; an absent option leaves the slot alone.
    ASSERT_EQ(parse({"--log=new"}), 0);
    ASSERT_EQ(upd_set_wide_string(&slot, u"old"), 0);
    EXPECT_EQ(upd_options_get_string(set_, "log", &slot, kAll), 0);
    EXPECT_EQ(std::u16string(slot), u"new");
    // An absent option gives UPD_OPTION_ABSENT and leaves the slot holding "new".
    EXPECT_EQ(upd_options_get_string(set_, "temp-dir", &slot, kAll), UPD_OPTION_ABSENT);
    EXPECT_EQ(std::u16string(slot), u"new");
    upd_free_wide_string(&slot);
}

TEST_F(OptionSetTest, ConfigurationFileEncodings) {
    make();
    // Non-ASCII text in a value and a long value with blanks and '='.
    const std::string lines[] = {
        "# comment\r\n",
        "install-dir = /opt/pr\xc3\xb6"
        "dukt\r\n",
        "\r\n",
        "log D:\\my logs\\x.log\r\n",
        "retries=3\r\n",
        "add-var-pair=K=v=w\r\n",
        "no-cert-verify",  // no line end on the last line
    };
    std::string utf8;
    for (const std::string &l : lines) utf8 += l;
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"plain", utf8},
        {"utf-8 mark", "\xef\xbb\xbf" + utf8},
        {"utf-16le", "\xff\xfe" + utf16_bytes(utf8, false)},
        {"utf-16be", "\xfe\xff" + utf16_bytes(utf8, true)},
    };
    // The same content must read identically as plain UTF-8, as UTF-8 with a byte-order mark, and
    // as UTF-16 little-endian and big-endian, each with its mark. Each case uses its own file
    // name.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // If the read fails, the captured error text is printed with the failure.
        ASSERT_EQ(read_config_text(c.bytes, std::string(c.name) + ".conf"), 0) << error_out().text;
        EXPECT_EQ(get_string("install-dir", kCfg),
                  "/opt/pr\xc3\xb6"
                  "dukt");
        EXPECT_EQ(get_string("log", kCfg), "D:\\my logs\\x.log");
        EXPECT_EQ(get_multi("add-var-pair", kCfg), "K=v=w\n");
        EXPECT_EQ(upd_options_is_set(set_, "no-cert-verify", kCfg), 0);
        int32_t v = 0;
        EXPECT_EQ(upd_options_get_int(set_, "retries", &v, kCfg), 0);
        EXPECT_EQ(v, 3);
    }
    EXPECT_TRUE(error_out().text.empty());
}

TEST_F(OptionSetTest, ConfigurationFileWithANonAsciiPath) {
    make();
    // The file name contains non-ASCII characters in UTF-8, and the file must still be opened and
    // read.
    const std::string name = "r\xc3\xa9glages \xe2\x82\xac.conf";
    ASSERT_EQ(read_config_text("retries=4\n", name), 0) << error_out().text;
    int32_t v = 0;
    EXPECT_EQ(upd_options_get_int(set_, "retries", &v, kAll), 0);
    EXPECT_EQ(v, 4);
}

TEST_F(OptionSetTest, MissingConfigurationFileFails) {
    make();
    // The message repeats the path as it was given and is printed through a "%s" format.
    std::string missing = dir_.file("dorvinax.conf");
    EXPECT_EQ(read_config(missing), UPD_ERR_CONFIG_FILE);
    EXPECT_EQ(error_out().text, "Can't open configuration file " + missing + "\r\n");
    for (const std::string &f : error_out().formats) EXPECT_EQ(f, "%s");
    // A parent that is a regular file.
    error_out() = {};
    // A regular file used as a parent directory also makes the path unopenable, and the same
    // message is given.
    ASSERT_TRUE(dir_.write("plain", "x"));
    EXPECT_EQ(read_config(dir_.file("plain/dorvinax.conf")), UPD_ERR_CONFIG_FILE);
    EXPECT_NE(error_out().text.find("Can't open configuration file"), std::string::npos);
}

// A file its reader may not read is a configuration file that cannot be
// opened, not one refused as unsafe.
TEST_F(OptionSetTest, AConfigurationFileThatCannotBeReadIsNoUnsafePath) {
    // Switching users needs root, so the test is skipped otherwise. The file belongs to the other
    // user and has mode 0, while its directory is 0755, so the file can be reached but not read.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    make();
    const std::string path = dir_.file("closed.conf");
    ASSERT_TRUE(dir_.write("closed.conf", "retries=3\n"));
    ASSERT_EQ(chown(path.c_str(), dvx_test::kOtherUser, dvx_test::kOtherUser), 0);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    EXPECT_TRUE(dvx_test::as_other_user([&] { return read_config(path) == UPD_ERR_CONFIG_FILE; }));
}

// A failed read discards the values of the earlier successful read, and a later read sets its own
// values again.
TEST_F(OptionSetTest, FailedReadLeavesNoValuesOfAnEarlierRead) {
    make();
    ASSERT_EQ(read_config_text("retries=3\n"), 0);
    EXPECT_EQ(upd_options_is_set(set_, "retries", kCfg), 0);
    EXPECT_EQ(read_config(dir_.file("gone.conf")), UPD_ERR_CONFIG_FILE);
    EXPECT_EQ(upd_options_is_set(set_, "retries", kCfg), UPD_OPTION_ABSENT);
    EXPECT_EQ(read_config_text("retries=4\n"), 0);
    int32_t v = 0;
    EXPECT_EQ(upd_options_get_int(set_, "retries", &v, kCfg), 0);
    EXPECT_EQ(v, 4);
}

TEST_F(OptionSetTest, BadConfigurationFilesReportTheirLine) {
    make();
    struct Case {
        const char *content;
        std::string error;  // after the path: the line, then the option and the reason
    } cases[] = {
        {"  # c\n\n   \nnonsense=1\n",
         "' at line '4'.\r\n'nonsense' is not an option a configuration file can set."},
        {"log=\n", "' at line '1'.\r\nThe option 'log' has '=' but no value after it."},
        {"[General]\n",
         "' at line '1'.\r\nThe section line '[General]' names no section of the options."},
        {"quiet\n", "' at line '1'.\r\n'quiet' is not an option a configuration file can set."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        error_out() = {};
        EXPECT_EQ(read_config_text(c.content), UPD_ERR_CONFIG_FILE);
        // The full message is the fixed prefix, then the default file path used by
        // read_config_text, then the case's text.
        EXPECT_EQ(error_out().text, "Error parsing the configuration file '" +
                                        dir_.file("dorvinax.conf") + c.error + "\r\n");
    }
    // Options whose values fail after reading report as on the command line.
    error_out() = {};
    // Errors in values found after the file is read use the command-line wording and give no line
    // number.
    EXPECT_EQ(read_config_text("log-append=1\n"), UPD_ERR_CONFIG_FILE);
    EXPECT_EQ(error_out().text, "Option 'log-append' does not require a value.\r\n");
    error_out() = {};
    EXPECT_EQ(read_config_text("retries=%x\n"), UPD_ERR_CONFIG_FILE);
    EXPECT_EQ(error_out().text, "'%x' is not a correct numeric value for option 'retries'.\r\n");
    error_out() = {};
    // "log=" plus 16379 'a' characters makes a line of 16383 characters, which is accepted. One
    // more leading 'x' makes 16384 characters, and the line is reported as too long.
    std::string long_line = "log=" + std::string(16384 - 5, 'a') + "\n";
    EXPECT_EQ(read_config_text(long_line), 0);
    EXPECT_EQ(read_config_text("x" + long_line), UPD_ERR_CONFIG_FILE);
    EXPECT_NE(error_out().text.find("Line '1' too long."), std::string::npos);
}

TEST_F(OptionSetTest, DestroyClearsThePointer) {
    make();
    ASSERT_EQ(parse({"--log=x"}), 0);
    ASSERT_EQ(read_config_text("retries=1\n"), 0);
    // Destroying a set that holds values from both sources returns 0 and sets the caller's pointer
    // to null.
    EXPECT_EQ(upd_options_destroy(&set_), 0);
    EXPECT_EQ(set_, nullptr);
}

}  // namespace
