// Tests of the FTP test server with libcurl: logins, downloads, injected failures.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/servers.h"
#include "tests/unit/test_servers/curl_client.h"

using namespace dvx_test;

namespace {

// Linear scan of the command log; true only if one entry matches both the command and its argument
// exactly.
bool saw(const std::vector<FtpCommand> &cmds, const std::string &cmd, const std::string &arg) {
    for (const auto &c : cmds)
        if (c.cmd == cmd && c.arg == arg) return true;
    return false;
}

}  // namespace

TEST(FtpServer, AnonymousDownloadAndCommandLog) {
    TestFtpServer ftp;
    std::string error;
    ASSERT_TRUE(ftp.start({}, &error)) << error;
    // The explicit length of 6 keeps the leading NUL bytes, so a transfer that stopped at a zero
    // byte or altered the data as text fails the comparison.
    ASSERT_TRUE(ftp.put_file("pub/dir/file.bin", std::string("\0\1\2ftp", 6)));
    Fetched f = fetch(ftp.url("/pub/dir/file.bin"));
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    EXPECT_EQ(std::string("\0\1\2ftp", 6), f.body);
    auto cmds = ftp.commands();
    EXPECT_TRUE(saw(cmds, "USER", "anonymous"));
    // The logged RETR argument is the bare file name, not the full path.
    EXPECT_TRUE(saw(cmds, "RETR", "file.bin"));

    // A missing file comes back as CURLE_REMOTE_FILE_NOT_FOUND, not as an empty body.
    EXPECT_EQ(CURLE_REMOTE_FILE_NOT_FOUND, fetch(ftp.url("/pub/missing.bin")).rc);
}

TEST(FtpServer, NamedUserLogsInAndWrongPasswordIsDenied) {
    TestFtpServer ftp;
    FtpServerOptions options;
    options.user = "updater";
    options.password = "s3cret";
    options.anonymous = false;
    std::string error;
    ASSERT_TRUE(ftp.start(options, &error)) << error;
    ASSERT_TRUE(ftp.put_file("a.txt", "for the user"));

    // With the second argument of url set, the fetch logs in as the named user, as the PASS entry
    // checked below shows.
    Fetched ok = fetch(ftp.url("/a.txt", true));
    ASSERT_EQ(CURLE_OK, ok.rc) << ok.error;
    EXPECT_EQ("for the user", ok.body);
    EXPECT_TRUE(saw(ftp.commands(), "PASS", "s3cret"));

    Fetched wrong = fetch(ftp.url("/a.txt"), [](CURL *h) {
        curl_easy_setopt(h, CURLOPT_USERNAME, "updater");
        curl_easy_setopt(h, CURLOPT_PASSWORD, "nope");
    });
    EXPECT_EQ(CURLE_LOGIN_DENIED, wrong.rc);
    // No credentials means an anonymous login, which this server refuses because options.anonymous
    // is false.
    EXPECT_EQ(CURLE_LOGIN_DENIED, fetch(ftp.url("/a.txt")).rc);  // no anonymous
}

TEST(FtpServer, InjectedReplyReplacesTheCommand) {
    TestFtpServer ftp;
    std::string error;
    ASSERT_TRUE(ftp.start({}, &error)) << error;
    ASSERT_TRUE(ftp.put_file("a.txt", "data"));
    // The server now answers RETR with 451 instead of sending the file, so no body bytes arrive.
    ASSERT_TRUE(ftp.set_failure("RETR", 451, "Local error in processing."));
    Fetched f = fetch(ftp.url("/a.txt"));
    EXPECT_NE(CURLE_OK, f.rc);
    EXPECT_TRUE(f.body.empty());
    // A failure on USER stops the login before any transfer.
    ASSERT_TRUE(ftp.set_failure("USER", 421, "Service not available."));
    EXPECT_NE(CURLE_OK, fetch(ftp.url("/a.txt")).rc);
    ASSERT_TRUE(ftp.clear_failures());
    EXPECT_EQ("data", fetch(ftp.url("/a.txt")).body);
}

TEST(FtpServer, LargeFileArrivesWhole) {
    TestFtpServer ftp;
    std::string error;
    ASSERT_TRUE(ftp.start({}, &error)) << error;
    // 64 << 20 bytes is 64 MiB, or 67108864 bytes.
    std::string big(64u << 20, '\0');
    // Each byte is derived from its own index, so a dropped, repeated or reordered block changes
    // the content.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 11);
    ASSERT_TRUE(ftp.put_file("big.bin", big));
    Fetched f = fetch(ftp.url("/big.bin"));
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    // EXPECT_TRUE on == keeps gtest from printing two 64 MiB strings when they differ.
    EXPECT_TRUE(f.body == big);
}
