// libcurl client used by the server tests, and libcurl's global set-up for this binary.
#include "tests/unit/test_servers/curl_client.h"

#include <gtest/gtest.h>

namespace {

class CurlEnvironment : public ::testing::Environment {
   public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
    void TearDown() override { curl_global_cleanup(); }
};

// The pointer is kept only so that registration happens during static initialisation; gtest then
// owns the environment and calls SetUp before the first test and TearDown after the last.
const ::testing::Environment *const curl_environment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// libcurl write callback: appends size*count bytes to the std::string given as user data.
// Returning the full count tells libcurl every byte was taken; any other value would abort the
// transfer.
size_t append(char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

Fetched fetch_with(CURL *handle, const std::string &url) {
    Fetched f;
    // Starts empty, so f.error stays "" when curl writes no message.
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for its timeouts, which matters because fetch is also
    // called from a second thread.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    f.rc = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &f.connect_code);
    // The buffer is a local array, so it is unset before returning; a caller's handle reused later
    // would otherwise point into a dead stack frame.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    f.error = error;
    return f;
}

// A fresh handle gets a 10 s connect and 120 s total timeout first, so setup, which runs
// afterwards, can override either of them.
Fetched fetch(const std::string &url, const std::function<void(CURL *)> &setup) {
    CURL *handle = curl_easy_init();
    if (!handle) {
        Fetched f;
        // An init failure yields CURLE_FAILED_INIT with status 0 and an empty body.
        f.rc = CURLE_FAILED_INIT;
        return f;
    }
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 120L);
    if (setup) setup(handle);
    Fetched f = fetch_with(handle, url);
    curl_easy_cleanup(handle);
    return f;
}
