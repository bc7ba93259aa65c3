// Helpers of the information-file tests: information files written at run
// time (XML with an embedded checksum line, gzip-packed with zlib), update
// sources that are directories or real HTTP servers, and a fixture with a
// session whose first server is selected as the master-file step would.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/xml.h"
#include "tests/support/fixture_bytes.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/unit/master/master_support.h"
#include "tests/unit/session/session_support.h"
#include "updater/updatelib/ModuleInfoCache.h"
#include "updater/updatelib/UpdateInfoFiles.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"

namespace infofiles_test {

using namespace session_test;

// The bytes packed as one gzip member.
inline std::string gzip(const std::string &data) {
    // Packed at the highest compression level; an empty result marks a failure of the helper,
    // flagged without stopping the caller.
    std::string packed = dvx_test::gzip(data, Z_BEST_COMPRESSION);
    EXPECT_FALSE(packed.empty());
    return packed;
}

// Which checksum line info_xml writes: the SHA256 CHECKSUM element, the MD5 element, a SHA256
// element with a wrong digest, or none.
enum class Line { kSha256, kMd5, kBad, kNone };

// An information file: a root element holding the body, closed after the
// checksum line that covers every byte before it.
inline std::string info_xml(const std::string &body, Line line = Line::kSha256) {
    // The digest covers exactly these bytes, declaration through the newline after the body, so
    // anything appended after it is outside the checksum.
    std::string head = "<?xml version=\"1.0\"?>\n<UPDATE>\n" + body + "\n";
    // Both digests are made every time; each case uses the one it needs.
    std::string sha = dvx_test::hex_digest(head, EVP_sha256());
    std::string md5 = dvx_test::hex_digest(head, EVP_md5());
    switch (line) {
        case Line::kSha256:
            return head + "<CHECKSUM type=\"INFO\" algorithm=\"SHA256\" value=\"" + sha +
                   "\"/>\n</UPDATE>\n";
        case Line::kMd5:
            return head + "<MD5 value=\"" + md5 + "\"/>\n</UPDATE>\n";
        case Line::kBad:
            // Reversing the hex text keeps its length and alphabet but gives a different value for
            // any digest that is not a palindrome.
            std::reverse(sha.begin(), sha.end());
            return head + "<CHECKSUM type=\"INFO\" algorithm=\"SHA256\" value=\"" + sha +
                   "\"/>\n</UPDATE>\n";
        case Line::kNone:
            // Falls through to the closing tag with no checksum line.
            break;
    }
    return head + "</UPDATE>\n";
}

inline std::string info_gz(const std::string &body, Line line = Line::kSha256) {
    return gzip(info_xml(body, line));
}

// A MODULE element; attrs are written into the start tag as given.
inline std::string module(const std::string &name, const std::string &children,
                          const std::string &version = "") {
    // The name goes into the start tag unescaped; a non-empty version becomes a VERSION child
    // placed before the given children.
    std::string out = "<MODULE NAME=\"" + name + "\">";
    if (!version.empty()) out += "<VERSION value=\"" + version + "\"/>";
    return out + children + "</MODULE>";
}

inline std::string file(const std::string &name) {
    // A FILE element whose NAME child carries the name.
    return "<FILE><NAME value=\"" + name + "\"/></FILE>";
}

inline std::string child(const std::string &element, const std::string &value) {
    // An empty element of that name with a value attribute.
    return "<" + element + " value=\"" + value + "\"/>";
}

// One update source: a directory, or an HTTP server serving one.
class Source {
   public:
    // An HTTP source starts its own server; a directory source creates a directory of that name
    // under the work directory. ok_ records whichever setup succeeded.
    Source(bool http, const dvx_test::TempDir &work, const std::string &name) : http_(http) {
        if (http_) {
            server_ = std::make_unique<dvx_test::TestHttpServer>();
            std::string error;
            ok_ = server_->start({}, &error);
            EXPECT_TRUE(ok_) << error;
        } else {
            dir_ = work.file(name);
            ok_ = dvx_test::make_dirs(dir_);
        }
    }
    bool ok() const { return ok_; }
    // The URL of the /base path for a server, or the directory path itself.
    std::string base() const { return http_ ? server_->url("/base") : dir_; }
    bool put(const std::string &name, const std::string &content) const {
        // Files go under base/ on the server so that they appear under the URL base() returns.
        return http_ ? server_->put_file("base/" + name, content)
                     : dvx_test::write_file(dir_ + "/" + name, content);
    }
    std::vector<std::string> requested() const {
        // Only a server logs requests; a directory source always gives an empty list.
        std::vector<std::string> out;
        if (http_) {
            for (const auto &r : server_->requests()) out.push_back(r.target);
        }
        return out;
    }
    void clear_requests() const {
        if (http_) server_->clear_requests();
    }
    // Null for a directory source.
    dvx_test::TestHttpServer *server() const { return server_.get(); }

   private:
    bool http_;
    bool ok_ = false;
    std::unique_ptr<dvx_test::TestHttpServer> server_;
    std::string dir_;
};

// The names of an element's children, in order.
inline std::vector<std::string> child_names(const apr_xml_elem *e) {
    std::vector<std::string> out;
    // A null element gives an empty list; an unnamed child is listed as "<null>".
    for (const apr_xml_elem *c = e != nullptr ? e->first_child : nullptr; c != nullptr;
         c = c->next) {
        out.push_back(c->name != nullptr ? c->name : "<null>");
    }
    return out;
}

// "NAME value" of every FILE child of a module.
inline std::vector<std::string> file_names(const apr_xml_elem *m) {
    std::vector<std::string> out;
    // m must not be null; a FILE without a NAME value is listed as "<null>".
    for (const apr_xml_elem *c = xml_find_sibling(m->first_child, "FILE"); c != nullptr;
         c = xml_find_sibling(c->next, "FILE")) {
        const char *v = xml_child_attr(c, "NAME", "value");
        out.push_back(v != nullptr ? v : "<null>");
    }
    return out;
}

// The MODULE of that NAME anywhere under ROOT's file roots.
inline apr_xml_elem *find_module(const InfoTree *tree, const std::string &name) {
    if (tree == nullptr || tree->root == nullptr) return nullptr;
    // Searches the MODULE children of each child of ROOT in order and returns the first whose NAME
    // matches exactly.
    for (apr_xml_elem *f = tree->root->first_child; f != nullptr; f = f->next) {
        for (apr_xml_elem *m = xml_find_sibling(f->first_child, "MODULE"); m != nullptr;
             m = xml_find_sibling(m->next, "MODULE")) {
            const char *n = xml_attr_value(m, "NAME");
            if (n != nullptr && name == n) return m;
        }
    }
    return nullptr;
}

// A session over one or two sources with its first server selected.
class InfoFilesTest : public ::testing::Test {
   protected:
    void SetUp() override {
        library_.start();
        ASSERT_TRUE(work_.ok());
        // No name resolution, short timeouts, no retries and the first server in the list, so a
        // failing server moves on at once and in a known order.
        settings_.s.dns_resolve = 0;
        settings_.s.connect_timeout = 10;
        settings_.s.receive_timeout = 10;
        settings_.s.retries = 0;
        settings_.s.internet_server_choice = SESSION_CHOICE_FIRST;
        settings_.set(&UpdateSettings::install_dir, work_.file("install"));
        settings_.set(&UpdateSettings::temp_dir, work_.file("tmp"));
        settings_.set(&UpdateSettings::cache_dir, work_.file("cache"));
        // Only the cache directory is created in advance; the install and temporary paths are left
        // to the session.
        ASSERT_TRUE(dvx_test::make_dirs(work_.file("cache")));
    }
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(upd_session_destroy(&session_), 0);
        }
        library_.stop();
    }
    void make_sources(bool http) {
        // Source a is listed first, so it is the one selected at creation.
        a_ = std::make_unique<Source>(http, work_, "srvA");
        b_ = std::make_unique<Source>(http, work_, "srvB");
        ASSERT_TRUE(a_->ok() && b_->ok());
        servers(a_->base() + "," + b_->base());
    }
    void servers(const std::string &list) {
        settings_.set(&UpdateSettings::internet_servers, list);
    }
    void list(const std::string &names) {
        settings_.set(&UpdateSettings::product_info_file, names);
    }
    // Creates the session and selects the first server of the list.
    void create() {
        ASSERT_EQ(upd_session_create(&session_, &kCallbacks, &settings_.s), 0);
        // A private copy of the regular server list to hand to the selection.
        Str regular(text(session_->config->internet_servers));
        // The peak list shares the configured peak servers before the first server is chosen, as
        // the master-file step would do.
        dstr_assign_share(&session_->peak_list, session_->config->peak_servers);
        ASSERT_EQ(
            session_select_server(session_, &regular.s, &session_->peak_list, SESSION_CHOICE_FIRST),
            0);
        // The host logs are cleared so a test sees only what load() reports.
        g_host.messages.clear();
        g_host.servers.clear();
        g_host.progress.clear();
    }
    int load() { return session_load_info_files(session_); }
    std::vector<int32_t> ids() const {
        std::vector<int32_t> out;
        for (const Message &m : g_host.messages) out.push_back(m.id);
        return out;
    }
    std::vector<std::string> names_of(StrArray *a) const {
        std::vector<std::string> out;
        for (size_t i = 0; i < arr_count(a); ++i) out.push_back(arr_str_get_cstr(a, i));
        return out;
    }
    std::string depends_on(const std::string &key) const {
        Str k(key);
        NameValuePair *pair = nullptr;
        if (map_find(session_->depend_map, k.s, &pair) != 0) return "<none>";
        return text(pair->value);
    }
    std::string selected() const { return text(session_->selected_server); }
    // Regular files directly in the cache directory, sorted.
    std::vector<std::string> files_in_cache() const {
        std::vector<std::string> out;
        std::error_code ec;
        // The error-code form does not throw; a cache directory that cannot be read yields no
        // names.
        for (const auto &e : std::filesystem::directory_iterator(work_.file("cache"), ec)) {
            if (e.is_regular_file()) out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first, so it is destroyed after every other member; the session itself goes in
    // TearDown.
    LibraryScope library_;
    SeamScope seams_;
    dvx_test::TempDir work_;
    Settings settings_;
    std::unique_ptr<Source> a_;
    std::unique_ptr<Source> b_;
    UpdateSession *session_ = nullptr;
};

}  // namespace infofiles_test
