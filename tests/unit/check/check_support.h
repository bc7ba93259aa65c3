// Helpers of the check tests: an installation and an update source made at
// run time (information files with FILE checksums, files whose version the
// version reader finds), a session run through upd_check, and readers of the
// marks it leaves in the merged tree.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/infofiles/infofiles_support.h"
#include "updater/updatelib/UpdateCheck.h"

namespace check_test {

using namespace infofiles_test;

inline std::string sha256(const std::string &bytes) {
    return dvx_test::hex_digest(bytes, EVP_sha256());
}

// Content of a "build*.dat" file whose version is the given text.
inline std::string versioned(const std::string &version, const std::string &extra = "") {
    return "[info]\nProductVersion = " + version + "\n" + extra;
}

// A FILE carrying a FILE checksum of content (none when content is empty)
// and the extra children as given.
inline std::string fil(const std::string &name, const std::optional<std::string> &content,
                       const std::string &os = "WINNTFAM", const std::string &extra = "") {
    std::string out = "<FILE>" + child("NAME", name);
    if (!os.empty()) out += child("OS", os);
    out += extra;
    if (content) {
        out += "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"" + sha256(*content) + "\"/>";
    }
    return out + "</FILE>";
}

// A MODULE with a DESTINATION value (install dir, any NT system by default).
inline std::string mod(const std::string &name, const std::string &files,
                       const std::string &version = "",
                       const std::string &dest = "%INSTALL_DIR%;os=WINNTFAM",
                       const std::string &extra = "") {
    std::string out = "<MODULE NAME=\"" + name + "\">";
    if (!version.empty()) out += child("VERSION", version);
    if (!dest.empty()) out += child("DESTINATION", dest);
    return out + extra + files + "</MODULE>";
}

// Restores an environment variable at the end of a scope.
class EnvScope {
   public:
    EnvScope(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        if (old != nullptr) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvScope() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvScope(const EnvScope &) = delete;
    EnvScope &operator=(const EnvScope &) = delete;

   private:
    const char *name_;
    std::optional<std::string> old_;
};

// An installation directory, a cache and a directory source holding
// "p.info.gz"; each check runs in a fresh session.
class CheckTest : public ::testing::Test {
   protected:
    void SetUp() override {
        library_.start();
        ASSERT_TRUE(work_.ok());
        ASSERT_TRUE(dvx_test::make_dirs(work_.file("install")));
        ASSERT_TRUE(dvx_test::make_dirs(work_.file("cache")));
        ASSERT_TRUE(dvx_test::make_dirs(work_.file("srv")));
        settings_.s.dns_resolve = 0;
        settings_.s.retries = 0;
        settings_.s.signature_check = 0;
        settings_.s.signature_info_check = 0;
        settings_.s.skip_master_file = 1;
        settings_.s.internet_server_choice = SESSION_CHOICE_FIRST;
        settings_.set(&UpdateSettings::install_dir, work_.file("install"));
        settings_.set(&UpdateSettings::temp_dir, work_.file("tmp"));
        settings_.set(&UpdateSettings::cache_dir, work_.file("cache"));
        settings_.set(&UpdateSettings::internet_servers, work_.file("srv"));
        settings_.set(&UpdateSettings::product_file, "p.info.gz");
    }
    void TearDown() override {
        destroy();
        library_.stop();
    }
    void destroy() {
        if (session_ != nullptr) {
            EXPECT_EQ(upd_session_destroy(&session_), 0);
        }
        tree_ = nullptr;
    }
    void publish(const std::string &body) {
        ASSERT_TRUE(dvx_test::write_file(work_.file("srv/p.info.gz"), info_gz(body)));
    }
    void install(const std::string &name, const std::string &content) {
        ASSERT_TRUE(dvx_test::write_file(work_.file("install/" + name), content));
    }
    // A cached module part as the last good run left it.
    void cache(const std::string &name, const std::string &version) {
        std::string lower = name;
        for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        ASSERT_TRUE(dvx_test::write_file(
            work_.file("cache/module-" + lower + ".info"),
            "<MODULE NAME=\"" + name + "\">" + child("VERSION", version) + "</MODULE>\n"));
    }
    // A new session and one upd_check; the messages seen are those of the check.
    int check() {
        destroy();
        g_host = Host{};
        EXPECT_EQ(upd_session_create(&session_, &kCallbacks, &settings_.s), 0);
        if (session_ == nullptr) return -1;
        up_to_date_ = 7;
        return upd_check(session_, &tree_, &up_to_date_);
    }
    apr_xml_elem *file_elem(const std::string &name) const {
        if (tree_ == nullptr || tree_->root == nullptr) return nullptr;
        for (apr_xml_elem *f = tree_->root->first_child; f != nullptr; f = f->next) {
            for (apr_xml_elem *m = xml_find_sibling(f->first_child, "MODULE"); m != nullptr;
                 m = xml_find_sibling(m->next, "MODULE")) {
                for (apr_xml_elem *e = xml_find_sibling(m->first_child, "FILE"); e != nullptr;
                     e = xml_find_sibling(e->next, "FILE")) {
                    const char *n = xml_child_attr(e, "NAME", "value");
                    if (n != nullptr && name == n) return e;
                }
            }
        }
        return nullptr;
    }
    // isDirty of the FILE of that NAME: "true", "false", "<none>" or "<no file>".
    std::string dirty(const std::string &name) const {
        apr_xml_elem *e = file_elem(name);
        if (e == nullptr) return "<no file>";
        const char *v = xml_attr_value(e, "isDirty");
        return v != nullptr ? v : "<none>";
    }
    std::string module_dirty(const std::string &name) const {
        apr_xml_elem *m = find_module(tree_, name);
        if (m == nullptr) return "<no module>";
        const char *v = xml_attr_value(m, "isDirtyModule");
        return v != nullptr ? v : "<none>";
    }
    std::vector<std::string> to_update() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < arr_count(session_->files_to_update); ++i) {
            out.push_back(arr_str_get_cstr(session_->files_to_update, i));
        }
        return out;
    }
    std::vector<int32_t> ids() const {
        std::vector<int32_t> out;
        for (const Message &m : g_host.messages) out.push_back(m.id);
        return out;
    }
    std::string trace() const { return ::testing::PrintToString(ids()); }

    LibraryScope library_;
    SeamScope seams_;
    dvx_test::TempDir work_;
    Settings settings_;
    UpdateSession *session_ = nullptr;
    InfoTree *tree_ = nullptr;
    uint8_t up_to_date_ = 7;
};

}  // namespace check_test
