// The download phase against directory sources made at run time: progress
// counters, unpacking and verification, reuse of earlier downloads, retries
// and fail-over, signatures, cancellation, the tree's own faults and names
// that would leave the temporary directory.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/download/download_support.h"

namespace {

using namespace download_test;

// kept.txt is installed with the content its FILE entry names and must stay out of the download,
// so the counters below cover only the two dirty files.
TEST_F(DownloadTest, FetchesUnpacksAndCountsEveryDirtyFile) {
    Payload a = payload("a.txt", "alpha content");
    Payload b = payload("b.txt", std::string(70000, 'b'));
    install("kept.txt", "same");
    publish(dl_mod("APP", "app", dl_file(a) + dl_file(b) + fil("kept.txt", "same")));
    // put writes into srv/<source>/<name>.gz, where the check's first server keeps the packed
    // files of module source "app".
    put("srv", "app", "a.txt.gz", a.packed);
    put("srv", "app", "b.txt.gz", b.packed);
    ASSERT_EQ(check_and_download(), 0) << trace();
    EXPECT_EQ(read_all(downloaded("app", "a.txt")), a.content);
    EXPECT_EQ(read_all(downloaded("app", "b.txt")), b.content);
    // The packed download stays in tmp/app beside the unpacked file.
    EXPECT_EQ(read_all(downloaded("app", "a.txt.gz")), a.packed);
    // No kept.txt.gz shows that the clean file was never requested.
    EXPECT_FALSE(std::filesystem::exists(downloaded("app", "kept.txt.gz")));
    const FileProgress &p = progress();
    // The total is the sum of the packed sizes, which dl_file wrote as ZIPSIZE, not the sum of the
    // unpacked sizes.
    uint64_t total = a.packed.size() + b.packed.size();
    EXPECT_EQ(p.total_size, total);
    EXPECT_EQ(p.total_bytes_done, total);
    // file_count and file_index both end at 2: each dirty file is counted once and kept.txt not at
    // all.
    EXPECT_EQ(p.file_count, 2u);
    EXPECT_EQ(p.file_index, 2u);
    EXPECT_EQ(p.reused, 0);
    // Each fetched file gives one 'b' and one 'e' event, so two of each means only a.txt and b.txt
    // were fetched.
    EXPECT_EQ(g_host.count('b'), 2u);
    EXPECT_EQ(g_host.count('e'), 2u);
    ASSERT_FALSE(g_host.progress.empty());
    // Events name the packed path in tmp, not the unpacked one.
    EXPECT_EQ(g_host.progress.front().local_path, downloaded("app", "a.txt.gz"));
    EXPECT_EQ(g_host.progress.back().total_done, total);
    // Each event hands the settings' context pointer back to the host.
    EXPECT_EQ(g_host.progress.back().context, &settings_.context);
    // A clean fetch reports no message at all.
    EXPECT_TRUE(g_host.messages.empty()) << trace();
}

TEST_F(DownloadTest, CompleteEarlierDownloadIsReused) {
    Payload a = payload("a.txt", "reuse me");
    settings_.s.reuse_downloads = 1;
    publish(dl_mod("APP", "app", dl_file(a)));
    // Only the earlier copy exists: the server has nothing to offer.
    ASSERT_TRUE(dvx_test::write_file(downloaded("app", "a.txt.gz"), a.packed));
    ASSERT_EQ(check_and_download(), 0) << trace();
    EXPECT_EQ(read_all(downloaded("app", "a.txt")), a.content);
    // A reused copy still makes exactly three events, in the order 'b', 'p', 'e', and each one
    // carries reused == 1.
    ASSERT_EQ(g_host.progress.size(), 3u);
    std::string order;
    for (const ProgressSeen &seen : g_host.progress) {
        order += seen.which;
        EXPECT_EQ(seen.reused, 1);
    }
    EXPECT_EQ(order, "bpe");
    // The single 'p' event reports the whole packed size at once.
    EXPECT_EQ(g_host.progress[1].file_done, a.packed.size());
    EXPECT_EQ(g_host.progress[2].file_index, 1u);
    // Reused bytes count toward total_bytes_done as if fetched, so done and total are equal.
    EXPECT_EQ(progress().total_bytes_done, a.packed.size());
    EXPECT_EQ(progress().total_size, a.packed.size());
}

TEST_F(DownloadTest, DamagedEarlierCopyIsFetchedWithoutUsingAnAttempt) {
    Payload a = payload("a.txt", "fresh");
    settings_.s.reuse_downloads = 1;
    // With retries at 0 there is no attempt to spare, so success here shows that the damaged copy
    // did not use one.
    settings_.s.retries = 0;
    // This timeout shows up as the one pause of 3 recorded in g_pauses.
    settings_.s.retry_timeout = 3;
    publish(dl_mod("APP", "app", dl_file(a)));
    put("srv", "app", "a.txt.gz", a.packed);
    // The copy has the same length as the real payload, so only its checksum can tell it apart.
    std::string damaged(a.packed.size(), 'x');
    ASSERT_TRUE(dvx_test::write_file(downloaded("app", "a.txt.gz"), damaged));
    ASSERT_EQ(check_and_download(), 0) << trace();
    EXPECT_EQ(read_all(downloaded("app", "a.txt")), a.content);
    // The rejected copy gives message 30 with code 521 and the .gz path, then MSG_RETRY with
    // UPD_ERR_HASH_MISMATCH.
    ASSERT_EQ(ids(), (std::vector<int32_t>{30, MSG_RETRY.id})) << trace();
    EXPECT_EQ(g_host.messages[0].code, 521);
    EXPECT_EQ(g_host.messages[0].args[0], downloaded("app", "a.txt.gz"));
    EXPECT_EQ(g_host.messages[1].code, UPD_ERR_HASH_MISMATCH);
    EXPECT_EQ(g_pauses, (std::vector<int32_t>{3}));
    // reused stays 0 because the copy was replaced by a fresh fetch.
    EXPECT_EQ(progress().reused, 0);
}

TEST_F(DownloadTest, BadZipChecksumMovesOnToTheNextServer) {
    Payload a = payload("a.txt", "good bytes");
    // srv2 must exist as a directory before it is named as a server.
    ASSERT_TRUE(dvx_test::make_dirs(work_.file("srv2")));
    // internet_servers takes a comma-separated list, tried in order: srv first, then srv2.
    settings_.set(&UpdateSettings::internet_servers, work_.file("srv") + "," + work_.file("srv2"));
    std::string info = dl_mod("APP", "app", dl_file(a));
    publish(info);
    // srv2 gets the same info in gzip form, so it can serve the same tree.
    ASSERT_TRUE(dvx_test::write_file(work_.file("srv2/p.info.gz"), info_gz(info)));
    std::string damaged = a.packed;
    // Flipping bits in the last byte keeps the size, so only the ZIP checksum catches the damage.
    damaged.back() ^= 0x55;
    put("srv", "app", "a.txt.gz", damaged);
    put("srv2", "app", "a.txt.gz", a.packed);
    ASSERT_EQ(check_and_download(), 0) << trace();
    EXPECT_EQ(read_all(downloaded("app", "a.txt")), a.content);
    // Only message 30 appears and no MSG_RETRY: moving to the next server is not reported as a
    // retry.
    EXPECT_EQ(ids(), (std::vector<int32_t>{30})) << trace();
    // srv is rejected once and the session ends with srv2 selected.
    EXPECT_EQ(session_->server_rejected, 1);
    EXPECT_EQ(dvx_test::text(session_->selected_server), work_.file("srv2"));
    // The refetch is counted, so the bytes done stay within the total.
    EXPECT_EQ(progress().total_size, 2 * a.packed.size());
    // The refetch from srv2 counts as a second file, which is why the total below doubles.
    EXPECT_EQ(progress().file_count, 2u);
    EXPECT_EQ(progress().total_bytes_done, 2 * a.packed.size());
}

TEST_F(DownloadTest, FileWithoutZipRecordIsNeverAccepted) {
    Payload a = payload("a.txt", "unchecked");
    // retries = 2 gives three attempts: three 'b' events, three messages 30, two pauses of 1, then
    // MSG_NO_SERVER.
    settings_.s.retries = 2;
    settings_.s.retry_timeout = 1;
    publish(dl_mod("APP", "app", dl_file(a, kFile)));
    put("srv", "app", "a.txt.gz", a.packed);
    // Without a ZIP record every attempt fails, and the phase ends in UPD_ERR_BAD_DOWNLOAD.
    ASSERT_EQ(check_and_download(), UPD_ERR_BAD_DOWNLOAD) << trace();
    EXPECT_EQ(ids(),
              (std::vector<int32_t>{30, MSG_RETRY.id, 30, MSG_RETRY.id, 30, MSG_NO_SERVER.id}))
        << trace();
    EXPECT_EQ(g_host.count('b'), 3u);
    EXPECT_EQ(g_pauses, (std::vector<int32_t>{1, 1}));
    // Even after failed attempts the bytes done never pass the total.
    EXPECT_GE(progress().total_size, progress().total_bytes_done);
}

TEST_F(DownloadTest, MissingFileIsRetriedThenTheServersRunOut) {
    Payload a = payload("a.txt", "nowhere");
    settings_.s.retries = 1;
    // Nothing is put on the server. With retries = 1 this gives one MSG_RETRY and then
    // MSG_NO_SERVER.
    publish(dl_mod("APP", "app", dl_file(a)));
    int status = check_and_download();
    EXPECT_EQ(status, UPD_ERR_NO_SERVER) << trace();
    EXPECT_EQ(g_host.with_id(MSG_RETRY.id).size(), 1u) << trace();
    EXPECT_EQ(g_host.with_id(MSG_NO_SERVER.id).size(), 1u);
}

TEST_F(DownloadTest, FileChecksumOfTheUnpackedFileIsVerified) {
    Payload a = payload("a.txt", "real");
    Payload wrong = payload("a.txt", "other");
    // The ZIP record fits the download; the FILE record names other content.
    std::string body = "<FILE>" + child("NAME", "a.txt") + child("OS", "WINNTFAM") +
                       child("ZIPSIZE", std::to_string(a.packed.size())) +
                       "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" + sha256(a.packed) +
                       "\"/><CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"" +
                       sha256(wrong.content) + "\"/></FILE>";
    publish(dl_mod("APP", "app", body));
    put("srv", "app", "a.txt.gz", a.packed);
    // The FILE mismatch exhausts the servers: UPD_ERR_NO_SERVER after one message 30.
    ASSERT_EQ(check_and_download(), UPD_ERR_NO_SERVER) << trace();
    ASSERT_EQ(g_host.with_id(30).size(), 1u) << trace();
    // Unlike the ZIP failure, the message names the unpacked path.
    EXPECT_EQ(g_host.with_id(30)[0].args[0], downloaded("app", "a.txt"));
}

TEST_F(DownloadTest, MirrorModeKeepsTheCompressedDownload) {
    Payload a = payload("a.txt", "mirrored");
    // Only a ZIP record is given, since a mirror never checks the unpacked content.
    publish(dl_mod("APP", "app", dl_file(a, kZip)));
    put("srv", "app", "a.txt.gz", a.packed);
    // The check runs in install mode. Only the download that follows is switched to mirror mode.
    ASSERT_EQ(check(), 0) << trace();
    // The same tree fetched as a mirror: nothing unpacked, no FILE record needed.
    session_->config->install_mode = 0;
    ASSERT_EQ(upd_download(session_, &tree_), 0) << trace();
    EXPECT_EQ(read_all(downloaded("app", "a.txt.gz")), a.packed);
    EXPECT_FALSE(std::filesystem::exists(downloaded("app", "a.txt")));
}

TEST_F(DownloadTest, ExecutablesNeedAnAcceptedSignature) {
    settings_.s.signature_check = 1;
    // An "MZ" head with no signature, which must be refused when signature_check is on.
    std::string unsigned_exe = "MZ" + std::string(400, '\x01');
    std::string elf =
        "\x7f"
        "ELF" +
        std::string(300, '\x02');
    ASSERT_TRUE(dvx_test::write_file(work_.file("plain.bin"), elf));
    // The ELF image is signed with the fixture signer's primary key. The signed bytes become
    // tool.so's content.
    ASSERT_TRUE(sign(work_.file("plain.bin"), work_.file("signed.bin")));
    Payload good = payload("tool.so", read_all(work_.file("signed.bin")));
    Payload text = payload("readme.txt", "no signature needed");
    publish(dl_mod("APP", "app", dl_file(good) + dl_file(text)));
    put("srv", "app", "tool.so.gz", good.packed);
    put("srv", "app", "readme.txt.gz", text.packed);
    // The signed library and the text file both pass.
    ASSERT_EQ(check_and_download(), 0) << trace();

    Payload bad = payload("app.exe", unsigned_exe);
    // A new tree with only the unsigned executable replaces the first one.
    publish(dl_mod("APP", "app", dl_file(bad)));
    put("srv", "app", "app.exe.gz", bad.packed);
    // The refused executable exhausts the servers. The one MSG_SIGNATURE_INVALID carries
    // UPD_ERR_SIGNATURE and the unpacked path.
    ASSERT_EQ(check_and_download(), UPD_ERR_NO_SERVER) << trace();
    std::vector<Message> rejected = g_host.with_id(MSG_SIGNATURE_INVALID.id);
    ASSERT_EQ(rejected.size(), 1u) << trace();
    EXPECT_EQ(rejected[0].code, UPD_ERR_SIGNATURE);
    EXPECT_EQ(rejected[0].args[0], downloaded("app", "app.exe"));
}

TEST_F(DownloadTest, SignatureCheckFollowsTheFileKind) {
    struct Case {
        std::string path;
        std::string head;
        bool needed;
    };
    const std::vector<Case> cases = {
        {"/t/x.exe", "MZ", true},
        {"/t/x",
         std::string("\x7f"
                     "ELF",
                     4),
         true},
        {"/t/x", std::string("\xCE\xFA\xED\xFE", 4), true},
        {"/t/x", std::string("\xCA\xFE\xBA\xBE", 4), true},
        {"/t/x", std::string("\xFE\xED\xFA\xCE", 4), true},
        {"/t/x", std::string("\xCF\xFA\xED\xFE", 4), true},
        {"/t/msg.dxr", "text", true},
        {"/t/a.dxr.d/file", "text", true},
        // A script needs no signature: without one it is installed as data.
        {"/t/post.sh", "#!/bin/sh\n", false},
        {"/t/x.txt", "#!", false},
        {"/t/x.txt", "text", false},
        {"/t/x.txt", "ZM", false},
        {"/t/x.txt", "# !", false},
        {"/t/x.txt", "!#", false},
    };
    settings_.s.signature_check = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The payload's name is set below. Its packed bytes depend only on head plus body.
        Payload p = payload("f.bin", c.head + "-unsigned-body");
        // For "/t/x.exe" the name is "x.exe" and the source "t". For "/t/a.dxr.d/file" the source
        // is "t/a.dxr.d", because relative_path drops the leading '/'.
        std::string name = std::filesystem::path(c.path).filename().string();
        p.name = name;
        std::string dir = std::filesystem::path(c.path).parent_path().relative_path().string();
        publish(dl_mod("APP", dir, dl_file(p)));
        put("srv", dir, name + ".gz", p.packed);
        int status = check_and_download();
        // A needed signature that is missing fails as UPD_ERR_NO_SERVER with one
        // MSG_SIGNATURE_INVALID. Otherwise the file passes.
        EXPECT_EQ(status, c.needed ? UPD_ERR_NO_SERVER : 0) << trace();
        EXPECT_EQ(g_host.with_id(MSG_SIGNATURE_INVALID.id).size(), c.needed ? 1u : 0u);
    }
}

TEST_F(DownloadTest, UnsignedScriptsAreAcceptedAsData) {
    Payload script = payload("post.sh", "#!/bin/sh\necho unsigned\n");
    // The same unsigned script passes with the signature check on and off.
    for (uint8_t check : {1, 0}) {
        SCOPED_TRACE(static_cast<int>(check));
        settings_.s.signature_check = check;
        publish(dl_mod("APP", "app", dl_file(script)));
        put("srv", "app", "post.sh.gz", script.packed);
        EXPECT_EQ(check_and_download(), 0) << trace();
        EXPECT_TRUE(g_host.with_id(MSG_SIGNATURE_INVALID.id).empty());
    }
}

TEST_F(DownloadTest, HostCancelsFromEachFileCallback) {
    // For each callback letter the host cancels there. check_only clears the check's own events,
    // so MSG_CANCELLED is the only message left.
    for (char which : {'b', 'p', 'e'}) {
        SCOPED_TRACE(which);
        Payload a = payload("a.txt", "cancel me");
        publish(dl_mod("APP", "app", dl_file(a)));
        put("srv", "app", "a.txt.gz", a.packed);
        ASSERT_EQ(check_only(), 0) << trace();
        g_host.cancel_in = which;
        g_host.cancel_at = 1;
        // The cancel reaches the caller as UPD_ERR_CANCELLED.
        EXPECT_EQ(upd_download(session_, &tree_), UPD_ERR_CANCELLED);
        EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_CANCELLED.id})) << trace();
    }
}

TEST_F(DownloadTest, ReusedCopyCanBeCancelledToo) {
    Payload a = payload("a.txt", "reuse then cancel");
    settings_.s.reuse_downloads = 1;
    publish(dl_mod("APP", "app", dl_file(a)));
    ASSERT_TRUE(dvx_test::write_file(downloaded("app", "a.txt.gz"), a.packed));
    ASSERT_EQ(check_only(), 0) << trace();
    // The reused path also goes through the 'p' callback, so a cancel there stops it.
    g_host.cancel_in = 'p';
    EXPECT_EQ(upd_download(session_, &tree_), UPD_ERR_CANCELLED);
}

TEST_F(DownloadTest, HostileNamesAreRefused) {
    struct Case {
        std::string source;
        std::string name;
        std::string ext;  // "-" for none
    };
    const std::vector<Case> cases = {
        {"../app", "a.txt", "-"},  {"app\\..\\..", "a.txt", "-"}, {"app", "../../a.txt", "-"},
        {"app", "..\\a.txt", "-"}, {"app", "a.txt", "/../../x"},  {"app", "a.txt", "\\x"},
        {"app", "C:\\a.txt", "-"}, {"C:\\app", "a.txt", "-"},     {"app", "\\\\h\\s\\a", "-"},
        {"app", "a.txt", ".."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source + " | " + c.name + " | " + c.ext);
        Payload p = payload(c.name, "x");
        // "-" leaves EXT out. Any other value adds an EXT child that becomes part of the path.
        std::string extra = c.ext == "-" ? "" : child("EXT", c.ext);
        // Nothing is served and there is no checksum. The refusal must come before any fetch,
        // which count('b') == 0 confirms.
        std::string body = "<FILE>" + child("NAME", c.name) + child("OS", "WINNTFAM") +
                           child("ZIPSIZE", "1") + extra + "</FILE>";
        publish(dl_mod("APP", c.source, body));
        // Both '/' and '\\' count as separators. Drive letters and "\\\\" names are refused like
        // "..".
        ASSERT_EQ(check_and_download(), UPD_ERR_UNSAFE_PATH) << trace();
        std::vector<Message> refused = g_host.with_id(MSG_UNSAFE_PATH.id);
        ASSERT_EQ(refused.size(), 1u) << trace();
        EXPECT_EQ(g_host.count('b'), 0u);
    }
    // Two dots inside a longer component are an ordinary name.
    Payload dots = payload("a..b", "dots");
    publish(dl_mod("APP", "x..y", dl_file(dots)));
    put("srv", "x..y", "a..b.gz", dots.packed);
    EXPECT_EQ(check_and_download(), 0) << trace();
    EXPECT_EQ(read_all(downloaded("x..y", "a..b")), dots.content);
}

TEST_F(DownloadTest, TreeFaults) {
    Payload a = payload("a.txt", "a");
    // A dirty FILE without ZIPSIZE stops the phase before anything is fetched.
    publish(dl_mod("APP", "app", dl_file(a)) +
            dl_mod("LATE", "late",
                   "<FILE>" + child("NAME", "b.txt") + child("OS", "WINNTFAM") + "</FILE>"));
    put("srv", "app", "a.txt.gz", a.packed);
    // The fault in LATE stops the phase before APP's file is fetched, with MSG_NO_ZIPSIZE as the
    // only message.
    ASSERT_EQ(check_and_download(), UPD_ERR_NO_ZIPSIZE) << trace();
    EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_NO_ZIPSIZE.id}));
    EXPECT_EQ(g_host.count('b'), 0u);

    // A module without SOURCE.
    publish(mod("APP", dl_file(a)));
    ASSERT_EQ(check_and_download(), UPD_ERR_MODULE_SOURCE) << trace();
    EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_MODULE_SOURCE.id}));

    // In install mode a module needs its DESTINATION as well.
    publish(dl_mod("APP", "app", dl_file(a)));
    // Only the check runs here. The tree is then edited in place between downloads.
    ASSERT_EQ(check(), 0) << trace();
    apr_xml_elem *m = find_module(tree_, "APP");
    ASSERT_NE(m, nullptr);
    apr_xml_elem *dest = xml_find_sibling(m->first_child, "DESTINATION");
    ASSERT_NE(dest, nullptr);
    // The renamed element is no longer found by name. It is restored at 458 so that the next case
    // reaches the NAME fault alone.
    dest->name = "NOTDESTINATION";
    g_host.messages.clear();
    EXPECT_EQ(upd_download(session_, &tree_), UPD_ERR_MODULE_SOURCE);
    EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_MODULE_SOURCE.id})) << trace();
    dest->name = "DESTINATION";

    // A module whose NAME is gone has its files fetched first.
    m->attr = nullptr;
    g_host.messages.clear();
    EXPECT_EQ(upd_download(session_, &tree_), UPD_ERR_MODULE_NAME);
    EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_MODULE_NAME.id})) << trace();
    // The file was fetched and unpacked before the NAME fault ended the phase.
    EXPECT_EQ(read_all(downloaded("app", "a.txt")), a.content);

    // A FILE without NAME.
    apr_xml_elem *f = file_elem("a.txt");
    ASSERT_NE(f, nullptr);
    apr_xml_elem *name = xml_find_sibling(f->first_child, "NAME");
    ASSERT_NE(name, nullptr);
    // The FILE's NAME child is renamed, and the phase stops with UPD_ERR_FILE_NAME.
    name->name = "NOTNAME";
    g_host.messages.clear();
    EXPECT_EQ(upd_download(session_, &tree_), UPD_ERR_FILE_NAME);
    EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_FILE_NAME.id})) << trace();

    // No tree, and an unnamed root.
    InfoTree *none = nullptr;
    g_host.messages.clear();
    EXPECT_EQ(upd_download(session_, &none), UPD_ERR_NO_INFO_TREE);
    EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_NO_INFO_TREE.id}));
    // A root with an empty name counts as no tree.
    tree_->root->name = "";
    EXPECT_EQ(upd_download(session_, &tree_), UPD_ERR_NO_INFO_TREE);
    // A null tree pointer or a null session is an argument fault, apart from the tree checks.
    EXPECT_EQ(upd_download(session_, nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_download(nullptr, &tree_), UPD_ERR_ARGUMENT);
}

TEST(DownloadLibrary, RefusesBeforeTheLibraryStarts) {
    // This test is only meaningful while the library is not running.
    if (upd_is_initialized()) GTEST_SKIP() << "the library runs for another test";
    InfoTree *tree = nullptr;
    // Before initialization the answer is UPD_ERR_NOT_INITIALIZED, even for the null session that
    // gives UPD_ERR_ARGUMENT at 485.
    EXPECT_EQ(upd_download(nullptr, &tree), UPD_ERR_NOT_INITIALIZED);
}

// Only a whole ".." component is unsafe. '/' and '\\' both split components, and empty components
// ("a//../b") do not hide it. ".", "..." and "" are safe.
TEST(DownloadPaths, DotDotComponentsAreUnsafe) {
    struct Case {
        const char *text;
        bool safe;
    };
    const Case cases[] = {
        {"..", false},      {"a/..", false}, {"..\\a", false},  {"a\\..\\b", false},
        {"a//../b", false}, {"a..b", true},  {".", true},       {"...", true},
        {"", true},         {"a/b/c", true}, {"..a/b..", true}, {"a/../", false},
    };
    for (const Case &c : cases) {
        Str s(c.text);
        EXPECT_EQ(session_path_is_safe(s.s), c.safe) << c.text;
    }
}

}  // namespace
