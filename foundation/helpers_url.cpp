// Server URL helpers: scheme case, and reducing a URL to its host and port.
#include "foundation/helpers.h"

#include <cctype>
#include <cerrno>
#include <string>

#include "foundation/helpers_int.h"
#include "foundation/paths_int.h"

namespace {

constexpr std::string_view kPrefixes[] = {"https://", "http://", "ftp://"};

bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A port is a number from 1 to 65535 (a leading 0x reads hexadecimal and a
// leading 0 octal, as the port texts always have).
bool parse_port(std::string_view text, int *value) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    DynString s = dstr_empty_block;
    if (!dstr_assign_view(&s, text)) return false;
    int64_t v = 0;
    int st = dstr_to_int64(s, &v, nullptr, 0);
    dstr_release(&s);
    if (st != 0 || v < 1 || v > 65535) return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

size_t url_prefix_length(std::string_view text) {
    for (std::string_view p : kPrefixes)
        if (text.starts_with(p)) return p.size();
    return 0;
}

void url_scheme_to_lower(DynString *url) {
    if (url == nullptr || *url == nullptr) return;
    std::string_view v = dstr_view(*url);
    if (v.empty()) return;
    char c = v[0];
    if (c != 'h' && c != 'H' && c != 'f' && c != 'F') return;
    if (url_prefix_length(v) > 0) return;
    for (std::string_view p : kPrefixes) {
        if (v.size() >= p.size() && equals_nocase(v.substr(0, p.size()), p)) {
            std::string s(p);
            s.append(v.substr(p.size()));
            dstr_assign_view(url, s);
            return;
        }
    }
}

int url_host_port(DynString *url, uint8_t *is_url, int *port) {
    if (url == nullptr || *url == nullptr) return EINVAL;
    if (dstr_is_empty(*url)) return 0;
    size_t prefix = url_prefix_length(dstr_view(*url));
    if (prefix > 0) return url_strip_to_host(url, prefix, port);
    if (is_url != nullptr) *is_url = 0;
    return 0;
}

int url_strip_to_host(DynString *url, size_t prefix_len, int *port) {
    if (url == nullptr || *url == nullptr) return EINVAL;
    std::string_view v = dstr_view(*url);
    v.remove_prefix(prefix_len < v.size() ? prefix_len : v.size());
    // The path goes, and with it a lone trailing slash ("http://host:8080/").
    size_t slash = v.find('/');
    if (slash != std::string_view::npos) v = v.substr(0, slash);

    std::string host(v);
    std::string_view port_text;
    size_t cut = std::string::npos;
    bool bracketed = false;
    size_t close = host.find(']');
    if (!host.empty() && host[0] == '[' && close != std::string::npos) {
        bracketed = true;
        if (close + 2 < host.size() && host[close + 1] == ':') {
            port_text = std::string_view(host).substr(close + 2);
            cut = close;
        } else {
            host.erase(close);
        }
    } else {
        size_t colon = host.rfind(':');
        // Without brackets, a host with more than one colon is an IPv6
        // literal and names no port.
        if (colon != std::string::npos && host.find(':') == colon) {
            if (colon + 1 < host.size()) {
                port_text = std::string_view(host).substr(colon + 1);
                cut = colon;
            } else {
                host.erase(colon);  // an empty port means the default
            }
        }
    }

    int status = 0;
    if (!port_text.empty()) {
        int value = 0;
        if (parse_port(port_text, &value)) {
            if (port != nullptr) *port = value;
            host.erase(cut);
        } else {
            status = EINVAL;
            bracketed = false;  // the text stays as it was given
        }
    }
    if (bracketed) host.erase(0, 1);
    dstr_assign_view(url, host);
    return status;
}
