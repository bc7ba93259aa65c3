// A small libcurl client for checking the test servers.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

struct Fetched {
    CURLcode rc = CURLE_OK;
    long status = 0;        // CURLINFO_RESPONSE_CODE
    long connect_code = 0;  // CURLINFO_HTTP_CONNECTCODE
    std::string body;
    std::string error;  // curl's error buffer
};

// Fetches url with a fresh easy handle; setup may set further options.
Fetched fetch(const std::string &url, const std::function<void(CURL *)> &setup = {});
// The same on a caller's handle, which keeps its connections between calls.
Fetched fetch_with(CURL *handle, const std::string &url);
