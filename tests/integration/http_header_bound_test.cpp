// The bound on the header bytes of one answer, over the fall-back across
// resolved addresses: each address's answer is measured on its own, and an
// answer whose headers are too large is not asked of the next address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/unit/http/http_harness.h"

using dvx_test::HttpRule;
using dvx_test::TempDir;
using dvx_test::TestHttpServer;
using http_test::FakeDnsScope;
using http_test::file_text;
using http_test::Harness;
using http_test::random_bytes;

namespace {

constexpr int kPadLines = 5;

// Header lines X-Pad-0 .. X-Pad-4 holding `total` bytes of values between them.
dvx_test::HeaderList padding(size_t total) {
    dvx_test::HeaderList lines;
    for (int i = 0; i < kPadLines; ++i) {
        size_t part = total / kPadLines + (i == 0 ? total % kPadLines : 0);
        lines.emplace_back("X-Pad-" + std::to_string(i), std::string(part, 'p'));
    }
    return lines;
}

// The size of the header block (status line to the empty line) the server
// sends for path, read over a plain socket.
size_t header_block_size(int port, const std::string &path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                got.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    size_t end = got.find("\r\n\r\n");
    return end == std::string::npos ? 0 : end + 4;
}

class HttpHeaderBoundTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.start({}, &error)) << error;
        ASSERT_TRUE(work_.ok());
        body_ = random_bytes(200 * 1024);
        ASSERT_TRUE(server_.put_file("file.bin", body_));
    }
    std::string port() const { return std::to_string(server_.port()); }

    TestHttpServer server_;
    TempDir work_;
    std::string body_;
};

// The first address breaks off its answer after headers just below the
// bound; the second serves the file with ordinary headers. Counted together
// the two header blocks go past the bound, each on its own stays below it.
TEST_F(HttpHeaderBoundTest, NextAddressStartsItsOwnHeaderCount) {
    // Measured with one byte per padding value, then grown to end 50 bytes
    // short of the bound: every answer's own header lines take more.
    HttpRule probe = HttpRule::cut(1000);
    probe.headers = padding(kPadLines);
    ASSERT_TRUE(server_.set_rule("/probe.bin", probe));
    ASSERT_TRUE(server_.put_file("probe.bin", body_));
    const size_t base = header_block_size(server_.port(), "/probe.bin");
    ASSERT_GT(base, 0u);
    const size_t wanted = HTTP_HEADER_LIMIT - 50;
    ASSERT_LT(base, wanted);
    HttpRule first = HttpRule::cut(1000).first(1);
    first.headers = padding(kPadLines + wanted - base);
    ASSERT_TRUE(server_.set_rule("/file.bin", first));

    FakeDnsScope scope;
    scope.dns().v4["twice.test"] = {"127.0.0.1", "127.0.0.1"};
    Harness h;
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.resolve("twice.test", port()), 0);
    const std::string dest = work_.file("out.bin");
    ASSERT_EQ(h.download("http://twice.test:" + port() + "/file.bin", dest), 0);
    EXPECT_EQ(h.ids(), std::vector<int32_t>{MSG_ADDRESS_FAILED.id});
    EXPECT_TRUE(file_text(dest) == body_);
    EXPECT_EQ(server_.requests().size(), 3u);  // the probe, then two addresses
}

// Every address sends the same headers: past the bound on the first, the
// download ends there, named as such, without asking the next address.
TEST_F(HttpHeaderBoundTest, HeadersTooLargeAreNotAskedOfTheNextAddress) {
    HttpRule rule = HttpRule::text("small body");
    for (int i = 0; i < 300; ++i)
        rule.headers.emplace_back("X-Padding-" + std::to_string(i), std::string(1024, 'p'));
    ASSERT_TRUE(server_.set_rule("/file.bin", rule));

    FakeDnsScope scope;
    scope.dns().v4["twice.test"] = {"127.0.0.1", "127.0.0.1"};
    Harness h;
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.resolve("twice.test", port()), 0);
    const std::string url = "http://twice.test:" + port() + "/file.bin";
    EXPECT_EQ(h.download(url, work_.file("out.bin")), UPD_ERR_TRANSFER);
    ASSERT_EQ(h.ids(), std::vector<int32_t>{MSG_HEADER_TOO_LARGE.id});
    EXPECT_EQ(h.reports[0].args, std::vector<std::string>{url});
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_TRUE(dvx_test::files_below(work_.path()).empty());
}

}  // namespace
