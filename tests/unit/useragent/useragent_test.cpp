// Tests of the user agent: the exact string over product-name, version and definition
// files written at run time, the Windows identity and locale from the environment, and
// the adapter address digest through the system table.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/foundation_env.h"
#include <fcntl.h>
#include <openssl/evp.h>

#include "foundation/dstring.h"
#include "foundation/encoding.h"
#include "logging/msgcat.h"
#include "logging/startup.h"
#include "platform/winversion.h"
#include "tests/support/tempdir.h"
#include "updater/app_context.h"
#include "updater/useragent.h"
#include "updater/useragent_int.h"

namespace {

// Registers the shared foundation environment with gtest during static initialisation, so it is
// set up before any test in this file runs; the pointer is kept only so that the call is made.
const ::testing::Environment *const g_env = dvx_test::register_foundation_environment();

// State read by the fake system table below. SetUp resets the adapter and account flags before
// each test, but g_address and g_account_asks are set only by the tests that read them.
bool g_have_adapter = false;
uint8_t g_address[6] = {};
bool g_have_account = true;
int g_account_asks = 0;
// Stands in for the adapter lookup: it returns 2 when no adapter is to be reported, and otherwise
// copies the six bytes of g_address and returns 0.
int fake_adapter(uint8_t address[6]) {
    if (!g_have_adapter) return 2;
    std::memcpy(address, g_address, 6);
    return 0;
}
// Stands in for the account lookup. Every call is counted, failing ones included, so a test can
// tell whether the lookup was made at all; the result is 2 or a fixed name.
int fake_account(DynString *out) {
    ++g_account_asks;
    if (!g_have_account) return 2;
    dstr_assign_cstr(out, "updater");
    return 0;
}
// SetUp installs this table through useragent_set_system, so the code under test reaches these
// fakes instead of the running system.
const UserAgentSystem kFake = {.first_adapter_address = fake_adapter, .account_name = fake_account};

// The upper-case hex MD5 of text, by the crypto library.
std::string md5_upper(const std::string &text) {
    // EVP_MAX_MD_SIZE is large enough for any digest; MD5 fills only the first 16 bytes and sets
    // length to 16.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Each byte becomes two digits, high nibble first: 0xAB gives 'A' and then 'B', so 16 bytes
    // give 32 characters.
    for (unsigned int i = 0; i < length; ++i) {
        unsigned char b = digest[i];
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Converts a wide string to UTF-8 through a temporary DynString; the text is copied into the
// std::string before the DynString is released.
std::string to_utf8(const char16_t *text) {
    DynString s = dstr_empty_block;
    dstr_assign_wide(&s, text);
    std::string out = dstr_cstr(s);
    dstr_release(&s);
    return out;
}

// A definition file whose header names its version.
std::string vdf_content(const std::string &version) {
    std::string text = "Definitions\r\nVersion: " + version + "\r\n";
    text.append(200, 'x');
    return text;
}

// Runs each test inside a fresh temporary directory with the fake system table, a fixed Windows
// identity and a C locale; TearDown restores the working directory and the previous table.
class UserAgentTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // The old working directory is saved before changing into the temporary one, so that
        // TearDown can return to it; relative names such as productname.dat then resolve inside
        // the temporary directory.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        // The table that was active before is kept so that TearDown can put it back.
        previous_ = useragent_set_system(&kFake);
        g_have_adapter = false;
        g_have_account = true;
        // These variables give the Windows version and product type that the code sees; here that
        // is a 10.0.19045 workstation.
        setenv("DORVINAX_WINDOWS_VERSION", "10.0.19045", 1);
        setenv("DORVINAX_WINDOWS_PRODUCT", "workstation", 1);
        // LC_ALL and LC_CTYPE are cleared so that LANG=C decides the locale; C has no territory,
        // so the country positions stay empty.
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
        setenv("LANG", "C", 1);
        // The context is value-initialised, and each path string is then given the empty block so
        // that it can later be assigned and released.
        context_ = AppContext{};
        DynString *strings[] = {&context_.app.update_dir, &context_.app.product_file,
                                &context_.app.product_info_file, &context_.app.product_name_file,
                                &context_.app.local_product_info_file};
        for (DynString *s : strings) *s = dstr_empty_block;
        char16_t *path = nullptr;
        // The catalogue path is converted to a wide string for msgcat_open and freed once the
        // catalogue is open.
        ASSERT_EQ(enc_utf8_to_wide(&path, DVX_MESSAGE_CATALOGUE), 0);
        ASSERT_EQ(msgcat_open(&context_.settings.catalogue, path), 0);
        mem_free(path);

        // The OS long name and the second string are computed with the same environment the code
        // under test sees, so that the expected strings can embed them as positions 6 and 7.
        DynString name = dstr_empty_block, sp = dstr_empty_block;
        os_long_name(&name, &sp, nullptr);
        os_ = std::string(dstr_cstr(name)) + "; " + dstr_cstr(sp);
        dstr_release(&name);
        dstr_release(&sp);
    }
    void TearDown() override {
        // Releases the record, the built string and the path strings first, then restores the
        // table and the working directory, undoing SetUp.
        useragent_destroy(&info_);
        msgcat_close(&context_.settings.catalogue);
        upd_free_wide_string(&context_.settings.user_agent);
        DynString *strings[] = {&context_.app.update_dir, &context_.app.product_file,
                                &context_.app.product_info_file, &context_.app.product_name_file,
                                &context_.app.local_product_info_file};
        for (DynString *s : strings) dstr_release(s);
        useragent_set_system(previous_);
        ASSERT_EQ(chdir(cwd_.c_str()), 0);
        // Only LANG is unset; the Windows variables set in SetUp stay in the process environment.
        unsetenv("LANG");
    }
    void set(DynString *slot, const std::string &text) { dstr_assign_cstr(slot, text.c_str()); }
    // Creates the record and builds the string; the string, or "<rc N>".
    std::string build() {
        // A failing create is returned as text, so a string comparison shows its code in the
        // failure message.
        int rc = useragent_create(&context_, &info_);
        if (rc != 0) return "<rc " + std::to_string(rc) + ">";
        // The built string goes into context_.settings.user_agent, which TearDown frees.
        EXPECT_EQ(useragent_build_string(&context_, info_), 0);
        return to_utf8(context_.settings.user_agent);
    }

    dvx_test::TempDir dir_;
    std::string cwd_;
    std::string os_;
    // The table that was active before SetUp, restored by TearDown.
    const UserAgentSystem *previous_ = nullptr;
    AppContext context_{};
    // Filled by useragent_create; useragent_destroy sets it back to nullptr.
    UserAgentInfo *info_ = nullptr;
};

// With no files, LANG=C and no adapter, every optional position is empty but keeps its separator;
// only EN, the OS names and the default product name appear.
TEST_F(UserAgentTest, NothingKnownKeepsAllTwelvePositions) {
    EXPECT_EQ(build(), "@ZEKU@1.0;Pelorin-UpdateCP/2.7.2.160 (; ; EN; ; ; " + os_ + "; ; ; ; ; )");
    EXPECT_STREQ(dstr_cstr(context_.app.update_dir), ".");  // the current directory
}

// Fills all twelve positions: name file, settings file (TBE), definition list and files (VDF),
// build file, product file, a German locale and a fake adapter.
TEST_F(UserAgentTest, EveryPositionFilled) {
    ASSERT_TRUE(dir_.write("productname.dat", "Acme"));
    ASSERT_TRUE(dir_.write("upd/tbset.dat", "ProductVersion = 8.3.2.4\r\n"));
    ASSERT_TRUE(
        dir_.write("upd/tbvdf.dat",
                   "<VDF>\r\n FNAME=old.vdf\r\n\tFNAME=new.vdf \r\n</VDF>\r\nFNAME=late.vdf\r\n"));
    ASSERT_TRUE(dir_.write("upd/old.vdf", vdf_content("1.1.1.1")));
    ASSERT_TRUE(dir_.write("upd/new.vdf", vdf_content("8.20.1.2")));
    ASSERT_TRUE(dir_.write("upd/late.vdf", vdf_content("9.9.9.9")));
    ASSERT_TRUE(dir_.write("upd/Build.DAT", "ProductVersion=1.2.3.4\n"));
    set(&context_.app.update_dir, dir_.file("upd"));
    set(&context_.app.product_file, "http://127.0.0.1/path/prod.x.info.gz");
    // de_DE gives the territory DE in position 11 and the country name GERMANY in position 8.
    setenv("LANG", "de_DE.UTF-8", 1);
    g_have_adapter = true;
    // Position 9 is the MD5 of this address written as twelve upper-case hex digits, 001122AABBCC.
    const uint8_t address[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    std::memcpy(g_address, address, 6);
    EXPECT_EQ(build(),
              "@ZEKU@1.0;Acme-UpdateCP/2.7.2.160 (; PROD; EN; TBE 8.3.2.4; VDF 8.20.1.2; " + os_ +
                  "; GERMANY; " + md5_upper("001122AABBCC") + "; ; DE; BUILD 1.2.3.4)");
}

struct IdentityCase {
    const char *version;
    const char *product;
    const char *lc_all;
    const char *lang;
    bool account;
    const char *country;  // positions 8 to 11 as the string shows them
};

TEST_F(UserAgentTest, WindowsIdentityAndLocaleFromTheEnvironment) {
    // The second row shows that LC_ALL outranks LANG (CANADA though LANG is en_US); C.UTF-8, the
    // unknown territory ZZ and a missing account all leave positions 8 to 11 empty.
    const IdentityCase cases[] = {
        {"6.1.7601", "workstation", nullptr, "en_GB.UTF-8", true, "UNITED KINGDOM; ; ; GB"},
        {"10.0.20348", "server", "fr_CA.UTF-8@euro", "en_US.UTF-8", true, "CANADA; ; ; CA"},
        {"10.0.19045", "dc", nullptr, "en_US", true, "UNITED STATES; ; ; US"},
        {"10.0.19045", "workstation", nullptr, "C.UTF-8", true, "; ; ; "},
        {"10.0.19045", "workstation", nullptr, "en_ZZ.UTF-8", true, "; ; ; "},
        {"10.0.19045", "workstation", nullptr, "en_US.UTF-8", false, "; ; ; "},
    };
    for (const IdentityCase &c : cases) {
        setenv("DORVINAX_WINDOWS_VERSION", c.version, 1);
        setenv("DORVINAX_WINDOWS_PRODUCT", c.product, 1);
        if (c.lc_all != nullptr) {
            setenv("LC_ALL", c.lc_all, 1);
        } else {
            unsetenv("LC_ALL");
        }
        setenv("LANG", c.lang, 1);
        g_have_account = c.account;
        // The OS names are recomputed for each row because they change with the Windows version.
        DynString name = dstr_empty_block, sp = dstr_empty_block;
        os_long_name(&name, &sp, nullptr);
        std::string os = std::string(dstr_cstr(name)) + "; " + dstr_cstr(sp);
        EXPECT_FALSE(dstr_is_empty(name)) << c.version;
        dstr_release(&name);
        dstr_release(&sp);
        // The record and string from the previous row are freed first, since build creates both
        // anew.
        useragent_destroy(&info_);
        upd_free_wide_string(&context_.settings.user_agent);
        EXPECT_EQ(build(), "@ZEKU@1.0;Pelorin-UpdateCP/2.7.2.160 (; ; EN; ; ; " + os + "; " +
                               c.country + "; )")
            << c.version << " " << c.lang;
    }
    // Cleared in case a row left LC_ALL set, so later tests see no override.
    unsetenv("LC_ALL");
}

// The account database (name services) is read only when a country is to
// be given: a locale without a territory never asks.
TEST_F(UserAgentTest, AccountIsAskedOnlyForACountry) {
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    // C.UTF-8 has no territory, so the fake account is never called; en_GB.UTF-8 needs a country
    // and calls it exactly once.
    for (const auto &[lang, asks] : {std::pair{"C.UTF-8", 0}, std::pair{"en_GB.UTF-8", 1}}) {
        setenv("LANG", lang, 1);
        g_have_account = true;
        g_account_asks = 0;
        useragent_destroy(&info_);
        upd_free_wide_string(&context_.settings.user_agent);
        // Only the call count is checked; the built string is ignored.
        build();
        EXPECT_EQ(g_account_asks, asks) << lang;
    }
}

struct NameFileCase {
    const char *content;  // NULL: the file is not there
    bool named;           // given by the option rather than the default name
    int rc;
    const char *reason;
};

TEST_F(UserAgentTest, ProductNameFileFailuresEndTheStart) {
    // Rows: two words, a trailing newline, empty content, a 65-character name, and a missing named
    // file. Each gives 22 or 2 and one line on stderr.
    const NameFileCase cases[] = {
        {"two words", false, 22, "wrong content in file"},
        {"Acme\n", false, 22, "wrong content in file"},
        {"Acme\n", true, 22, "wrong content in file"},
        {"", true, 22, "wrong content in file"},
        {"AB123456789012345678901234567890123456789012345678901234567890123", true, 22,
         "wrong content in file"},
        {nullptr, true, 2, "cannot open file"},
    };
    for (const NameFileCase &c : cases) {
        // Both candidate files are removed so that each row starts with only its own file.
        unlink("productname.dat");
        unlink("custom.dat");
        const char *file = c.named ? "custom.dat" : "productname.dat";
        if (c.content != nullptr) {
            ASSERT_TRUE(dir_.write(file, c.content));
        }
        set(&context_.app.product_name_file, c.named ? "custom.dat" : "");
        std::string errors = dir_.file("stderr.txt");
        // stderr is flushed and descriptor 2 pointed at a file for the create call, so the printed
        // failure line can be compared; the saved descriptor restores it afterwards.
        fflush(stderr);
        int saved = dup(2);
        int sink = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(sink, 2);
        ::close(sink);
        int rc = useragent_create(&context_, &info_);
        fflush(stderr);
        dup2(saved, 2);
        ::close(saved);
        EXPECT_EQ(rc, c.rc) << file << " " << (c.content != nullptr ? c.content : "(none)");
        useragent_destroy(&info_);
        // Whatever create stored, the record must be null after destroy.
        EXPECT_EQ(info_, nullptr);
        std::string printed;
        dvx_test::read_file(errors, &printed);
        // The message names the file that was looked for, custom.dat or productname.dat, followed
        // by the reason for the code.
        EXPECT_EQ(printed, std::string("Failed to read the product-name file '") + file +
                               "'. Reason: " + c.reason + "\n");
    }
}

TEST_F(UserAgentTest, AProductNameOfSixtyFourCharactersIsAccepted) {
    // 64 characters is accepted, while the 65-character name above is refused.
    std::string name(64, 'N');
    ASSERT_TRUE(dir_.write("productname.dat", name));
    EXPECT_EQ(build().rfind("@ZEKU@1.0;" + name + "-UpdateCP/", 0), 0u);
    // With no option set, create records the default file name in the context.
    EXPECT_STREQ(dstr_cstr(context_.app.product_name_file), "productname.dat");
}

TEST_F(UserAgentTest, NumberedDefinitionFilesWithoutTheList) {
    set(&context_.app.update_dir, dir_.path());
    DynString path = dstr_empty_block;
    EXPECT_EQ(useragent_definitions_version(&context_, &path), 0);
    // An empty directory is success with an empty path, not an error.
    EXPECT_STREQ(dstr_cstr(path), "");
    for (const char *n : {"pelorin0.vdf", "pelorin1.vdf", "pelorin5.vdf"})
        ASSERT_TRUE(dir_.write(n, vdf_content(n[7] == '1' ? "7.1.0.0" : "7.0.0.0")));
    EXPECT_EQ(useragent_definitions_version(&context_, &path), 0);
    EXPECT_EQ(std::string(dstr_cstr(path)), dir_.file("pelorin1.vdf"));
    dstr_release(&path);
    EXPECT_NE(build().find("; VDF 7.1.0.0; "), std::string::npos);
}

TEST_F(UserAgentTest, DefinitionListWithoutANameGivesNoVersion) {
    set(&context_.app.update_dir, dir_.path() + "/");
    // The list exists but its <VDF> block names nothing, and the numbered file beside it is not
    // used instead.
    ASSERT_TRUE(dir_.write("tbvdf.dat", "<VDF>\r\n</VDF>\r\nFNAME=pelorin0.vdf\r\n"));
    ASSERT_TRUE(dir_.write("pelorin0.vdf", vdf_content("7.0.0.0")));
    DynString path = dstr_empty_block;
    EXPECT_EQ(useragent_definitions_version(&context_, &path), 0);
    EXPECT_STREQ(dstr_cstr(path), "");
    dstr_release(&path);
    // A null context is refused with 22.
    EXPECT_EQ(useragent_definitions_version(nullptr, &path), 22);
}

TEST_F(UserAgentTest, OnlyTheFirstBuildFileIsLookedAt) {
    // A directory named like a build file is taken first when listed first; either
    // way, only regular files give a version and at most one entry is read.
    ASSERT_TRUE(dir_.write("builder.txt", "ProductVersion=9.9.9.9\n"));
    ASSERT_TRUE(dir_.write("bui.dat", "ProductVersion=9.9.9.9\n"));
    ASSERT_TRUE(dir_.write("build_7.dat", "ProductVersion=3.0.0.7\n"));
    std::string text = build();
    EXPECT_NE(text.find("; BUILD 3.0.0.7)"), std::string::npos) << text;
}

TEST_F(UserAgentTest, TheShippedBuildFileIsTakenByItsName) {
    // Among many build files the one installations ship is found by its name,
    // whatever order the listing would give.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(dir_.write("build_" + std::to_string(i) + ".dat", "ProductVersion=9.9.9.9\n"));
    ASSERT_TRUE(dir_.write("build.dat", "ProductVersion=4.5.6.7\n"));
    std::string text = build();
    EXPECT_NE(text.find("; BUILD 4.5.6.7)"), std::string::npos) << text;
}

struct SourceCase {
    const char *local;
    const char *info;
    const char *product;
    uint8_t intranet;
    const char *position;
};

TEST_F(UserAgentTest, ProductFilePositionFollowsTheSettings) {
    // A local info file with intranet set gives LOCAL. An info file with intranet set gives LIST;
    // with intranet clear it gives the product name. Otherwise the product name is upper-cased
    // (prod.x.info.gz gives PROD, a backslash path keeps .HIDDEN.GZ), and empty input gives empty.
    const SourceCase cases[] = {
        {"", "", "http://127.0.0.1/a/prod.x.info.gz", 0, "PROD"},
        {"", "list.info.gz", "http://127.0.0.1/a/prod.idx", 1, "LIST"},
        {"", "list.info.gz", "http://127.0.0.1/a/prod.idx", 0, "PROD"},
        {"C:\\data\\local.info.gz", "list.info.gz", "p.idx", 1, "LOCAL"},
        {"", "", "\\\\srv\\share\\.hidden.gz", 0, ".HIDDEN.GZ"},
        {"", "", "", 0, ""},
    };
    for (const SourceCase &c : cases) {
        set(&context_.app.local_product_info_file, c.local);
        set(&context_.app.product_info_file, c.info);
        set(&context_.app.product_file, c.product);
        context_.settings.intranet = c.intranet;
        // Recreated each row so that the record reflects that row's settings.
        useragent_destroy(&info_);
        ASSERT_EQ(useragent_create(&context_, &info_), 0);
        // Read from the record directly, not from the built string.
        EXPECT_STREQ(dstr_cstr(info_->product_file_name), c.position) << c.product;
    }
}

TEST_F(UserAgentTest, AGivenUserAgentIsKept) {
    ASSERT_EQ(useragent_create(&context_, &info_), 0);
    ASSERT_EQ(upd_set_wide_string(&context_.settings.user_agent, u"custom"), 0);
    // A string already in the settings is left untouched.
    EXPECT_EQ(useragent_build_if_unset(&context_, info_), 0);
    EXPECT_EQ(to_utf8(context_.settings.user_agent), "custom");
    upd_free_wide_string(&context_.settings.user_agent);
    // Once the string is freed, the same call builds the default one.
    EXPECT_EQ(useragent_build_if_unset(&context_, info_), 0);
    EXPECT_EQ(to_utf8(context_.settings.user_agent).rfind("@ZEKU@1.0;Pelorin", 0), 0u);
    // Null arguments to each call give 22, and so does a second destroy of a record already set to
    // null.
    EXPECT_EQ(useragent_build_if_unset(&context_, nullptr), 22);
    EXPECT_EQ(useragent_build_string(nullptr, info_), 22);
    EXPECT_EQ(useragent_create(&context_, nullptr), 22);
    EXPECT_EQ(useragent_destroy(&info_), 0);
    EXPECT_EQ(info_, nullptr);
    EXPECT_EQ(useragent_destroy(&info_), 22);
}

TEST(UserAgentParts, AddressDigestIsUpperCaseMd5OfTheHexText) {
    const uint8_t a[6] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x0a};
    // 0x0a is written upper case, so the hashed text is DEADBEEF010A.
    DynString digest = useragent_address_digest(a);
    EXPECT_EQ(std::string(dstr_cstr(digest)), md5_upper("DEADBEEF010A"));
    dstr_release(&digest);
}

TEST(UserAgentParts, CountryTableIsSortedAndComplete) {
    ASSERT_EQ(useragent_country_count, 249u);
    // Strictly increasing codes also mean that no code appears twice.
    for (size_t i = 1; i < useragent_country_count; ++i) {
        EXPECT_LT(std::strcmp(useragent_countries[i - 1].code, useragent_countries[i].code), 0)
            << useragent_countries[i].code;
    }
    // Lookup ignores case ("at" finds Austria), and a three-letter code such as USA finds nothing.
    EXPECT_STREQ(useragent_country_name("at"), "Austria");
    EXPECT_STREQ(useragent_country_name("ZW"), "Zimbabwe");
    EXPECT_STREQ(useragent_country_name("AD"), "Andorra");
    EXPECT_EQ(useragent_country_name("XX"), nullptr);
    EXPECT_EQ(useragent_country_name("USA"), nullptr);
}

TEST(UserAgentParts, LocaleTerritory) {
    // The territory lies between '_' and the first '.' or '@'; locales without '_', such as C and
    // POSIX, give an empty result.
    const std::pair<const char *, const char *> cases[] = {
        {"en_US.UTF-8", "US"}, {"de_AT@euro", "AT"},
        {"pt_BR", "BR"},       {"C", ""},
        {"POSIX", ""},         {"", ""},
    };
    for (const auto &[locale, territory] : cases) {
        DynString t = useragent_locale_territory(locale);
        EXPECT_STREQ(dstr_cstr(t), territory) << locale;
        dstr_release(&t);
    }
}

}  // namespace
