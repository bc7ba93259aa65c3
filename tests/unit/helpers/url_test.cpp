// Server URL helpers: scheme case, host and port.
#include <string>

#include <gtest/gtest.h>

#include "foundation/helpers.h"
#include "fixture.h"

namespace {

// Only the scheme before "://" is lowered, and only for http, https and ftp. The host and path
// keep their case. An unknown scheme such as "Hxxp", a UNC path, a scheme without "//" and the
// empty text all come back unchanged.
TEST(UrlHelpers, SchemeToLower) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"HTTP://Host/Path", "http://Host/Path"},
        {"Https://h", "https://h"},
        {"hTTpS://h", "https://h"},
        {"FTP://h/F", "ftp://h/F"},
        {"http://H", "http://H"},
        {"Hxxp://h", "Hxxp://h"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"HTTP:/", "HTTP:/"},
        {"", ""},
    };
    for (const Case &c : cases) {
        // url_scheme_to_lower rewrites the text held by u in place through u.addr(), and the
        // result is read back with text().
        Str u(c.in);
        url_scheme_to_lower(u.addr());
        EXPECT_EQ(u.text(), c.out) << c.in;
    }
}

// Each case stores this value in port before the call, so an expected kUntouched shows the helper
// never wrote the port. That happens with no port, an empty port after ':', a refused port, or
// text that is not a URL.
constexpr int kUntouched = -12345;

// On success the text is cut down to the bare host. "0x50" is read as hexadecimal, so port 80.
// Brackets are removed from IPv6 hosts. Unbracketed IPv6 text keeps every colon in the host, so
// "2001:db8::8080" gives no port. A refused port returns 22 and leaves the host with ":port"
// attached, without scheme or path.
TEST(UrlHelpers, HostAndPort) {
    struct Case {
        const char *url;
        int status;
        const char *host;
        int port;
        int is_url;
    } cases[] = {
        {"http://host:8080/", 0, "host", 8080, 1},
        {"http://host:8080", 0, "host", 8080, 1},
        {"http://host:8080/path/file.gz", 0, "host", 8080, 1},
        {"https://host/", 0, "host", kUntouched, 1},
        {"ftp://host/path", 0, "host", kUntouched, 1},
        {"http://host:/", 0, "host", kUntouched, 1},
        {"http://127.0.0.1:65535/", 0, "127.0.0.1", 65535, 1},
        {"http://host:0x50", 0, "host", 80, 1},
        // IPv6 literals, with and without brackets and ports.
        {"https://[fe80::1]:8443/path", 0, "fe80::1", 8443, 1},
        {"http://[::1]/", 0, "::1", kUntouched, 1},
        {"http://[::1]", 0, "::1", kUntouched, 1},
        {"http://[::1]:/x", 0, "::1", kUntouched, 1},
        {"http://[fe80::1%25eth0]:80/", 0, "fe80::1%25eth0", 80, 1},
        {"http://fe80::1/", 0, "fe80::1", kUntouched, 1},
        {"http://::1", 0, "::1", kUntouched, 1},
        {"http://2001:db8::8080/u", 0, "2001:db8::8080", kUntouched, 1},
        // Ports outside 1 to 65535, or no number at all, are refused.
        {"http://host:abc", 22, "host:abc", kUntouched, 1},
        {"http://host:70000/", 22, "host:70000", kUntouched, 1},
        {"http://host:65536", 22, "host:65536", kUntouched, 1},
        {"http://host:0/", 22, "host:0", kUntouched, 1},
        {"http://host:-1/", 22, "host:-1", kUntouched, 1},
        {"http://host:4294967376/", 22, "host:4294967376", kUntouched, 1},
        {"http://host: 80/", 22, "host: 80", kUntouched, 1},
        {"http://[::1]:99999/", 22, "[::1]:99999", kUntouched, 1},
        // Not URLs: left alone, flag cleared.
        {"\\\\server\\share\\dir", 0, "\\\\server\\share\\dir", kUntouched, 0},
        {"C:\\updates", 0, "C:\\updates", kUntouched, 0},
        {"/srv/updates", 0, "/srv/updates", kUntouched, 0},
        {"HTTP://host:80/", 0, "HTTP://host:80/", kUntouched, 0},  // exact case only
    };
    for (const Case &c : cases) {
        Str u(c.url);
        int port = kUntouched;
        // is_url starts at 1, so each non-URL case shows the helper actively cleared it rather
        // than leaving it alone.
        uint8_t is_url = 1;
        EXPECT_EQ(url_host_port(u.addr(), &is_url, &port), c.status) << c.url;
        EXPECT_EQ(u.text(), c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(is_url, c.is_url) << c.url;
    }
}

// Empty text returns 0 and writes neither output. Null outputs are accepted both for a URL, which
// is still cut to its host, and for a plain path. Only a null text returns 22.
TEST(UrlHelpers, EmptyTextAndNullOutputs) {
    Str empty;
    int port = kUntouched;
    uint8_t is_url = 1;
    EXPECT_EQ(url_host_port(empty.addr(), &is_url, &port), 0);
    EXPECT_EQ(is_url, 1);
    EXPECT_EQ(port, kUntouched);

    Str u("http://host:81/"), v("/local");
    EXPECT_EQ(url_host_port(u.addr(), nullptr, nullptr), 0);
    EXPECT_EQ(u.text(), "host");
    EXPECT_EQ(url_host_port(v.addr(), nullptr, nullptr), 0);
    EXPECT_EQ(url_host_port(nullptr, nullptr, nullptr), 22);
}

TEST(UrlHelpers, StripToHostWithGivenPrefix) {
    Str u("xx://host:21/p");
    int port = 0;
    EXPECT_EQ(url_strip_to_host(u.addr(), 5, &port), 0);
    EXPECT_EQ(u.text(), "host");
    EXPECT_EQ(port, 21);
}

}  // namespace
