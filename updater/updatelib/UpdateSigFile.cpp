// Detached ".sig" signatures of information files and the key service that
// names the public key they are checked against.
#include "updater/updatelib/UpdateSigFile.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <apr_base64.h>
#include <apr_errno.h>
#include <apr_file_io.h>
#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "foundation/holders.h"
#include "foundation/helpers.h"
#include "updater/updatelib/TransferDispatcher.h"
#include "updateapi/UpdateResults.h"

namespace {

using dvx::Str;

// Sent as the "productId" number of every key request body.
constexpr int kProductId = 6666;
// Size of the stack buffer that both the signature reader and the digest loop fill on each read.
constexpr apr_size_t kBlock = 1024;
constexpr std::string_view kHttps = "https://";

// Deleter that lets Json free a whole cJSON tree on every return path of the builder and the
// parser.
struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

// Deleter for the PEM key file, so the FILE is closed whether or not a key could be read from it.
struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};

// Deleter for the digest context of session_verify_sig_file, freed on every early return.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

using dvx::view;

// Appends a whole file, read in blocks, to *out. The file is refused with 22
// once it grows beyond limit (0: no limit).
apr_status_t read_all(DynString path, DynString *out, size_t limit, apr_pool_t *pool) {
    // The file is closed before the return on every path after a successful open.
    apr_file_t *file = nullptr;
    apr_status_t st =
        apr_file_open(&file, dstr_cstr(path), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool);
    if (st != APR_SUCCESS) return st;
    char block[kBlock];
    for (;;) {
        apr_size_t n = sizeof(block);
        st = apr_file_read(file, block, &n);
        // Bytes that arrived with a failing or end-of-file status are still appended before the
        // status is looked at.
        if (n > 0 && !dstr_append_bytes(out, block, n)) {
            st = APR_ENOMEM;
            break;
        }
        if (st != APR_SUCCESS) break;
        // The limit is tested after appending, so the text at refusal is already past it; with
        // limit 65536 a file of 65537 bytes is refused once its last block is in.
        if (limit != 0 && dstr_length(*out) > limit) {
            st = APR_EINVAL;
            break;
        }
    }
    apr_file_close(file);
    // End of file is the normal way out of the loop and becomes success; any other status is
    // passed on.
    return APR_STATUS_IS_EOF(st) ? APR_SUCCESS : st;
}

// The key location is trusted only when it is fetched over TLS like the
// service itself, and its file name stays a plain name inside temp_dir.
bool acceptable_key_url(std::string_view url, std::string_view *name) {
    if (url.size() <= kHttps.size() || url.substr(0, kHttps.size()) != kHttps) return false;
    std::string_view rest = url.substr(kHttps.size());
    size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    *name = rest.substr(slash + 1);
    return !name->empty() && *name != "." && *name != ".." &&
           name->find('\\') == std::string_view::npos;
}

// Posts the request and reads the reply into the key URL or the service's
// error text. Failures here are silent: the missing key file reports them.
void ask_key_service(UpdateSession *s, DynString *key_url, DynString *error_text) {
    const char *endpoint = std::getenv(kKeyServiceVariable);
    if (endpoint == nullptr || std::string_view(endpoint).substr(0, kHttps.size()) != kHttps) {
        return;
    }
    Str body;
    if (session_build_key_request(&body.s) != 0) return;
    Str reply;
    // A failed post, build or parse returns with key_url empty; error_text may still hold the
    // service's message, which the caller then adds to its read failure report.
    if (xfer_post(s->transfer, endpoint, body.s, &reply.s) != 0) return;
    Str url;
    if (session_parse_key_reply(reply.s, &url.s, error_text) != 0) return;
    std::string_view name;
    // The URL is kept only when it passes the same check the caller applies again before
    // downloading.
    if (acceptable_key_url(view(url.s), &name)) dstr_assign_share(key_url, url.s);
}

}  // namespace

int session_build_key_request(DynString *out) {
    if (out == nullptr || !dstr_is_empty(*out)) return UPD_ERR_ARGUMENT;
    Json root(cJSON_CreateObject());
    // Each return below frees the partly built tree through the Json holder.
    if (root == nullptr) return UPD_ERR_MEMORY;
    cJSON *params = cJSON_AddObjectToObject(root.get(), "params");
    if (params == nullptr || cJSON_AddNumberToObject(params, "productId", kProductId) == nullptr) {
        return UPD_ERR_MEMORY;
    }
    char *printed = cJSON_PrintUnformatted(root.get());
    if (printed == nullptr) return UPD_ERR_MEMORY;
    bool ok = dstr_append_cstr(out, printed);
    // The printed text comes from cJSON's allocator, so it is released with cJSON_free once
    // copied.
    cJSON_free(printed);
    return ok ? 0 : UPD_ERR_MEMORY;
}

int session_parse_key_reply(DynString reply, DynString *key_url, DynString *error_text) {
    if (key_url == nullptr || error_text == nullptr || !dstr_is_empty(*key_url) ||
        !dstr_is_empty(*error_text)) {
        return UPD_ERR_ARGUMENT;
    }
    // The size check comes before parsing, so an oversized reply is never handed to cJSON.
    if (dstr_length(reply) > kKeyReplyLimit) return UPD_ERR_MALFORMED;
    Json root(cJSON_ParseWithLength(dstr_cstr(reply), dstr_length(reply)));
    // A reply that cJSON cannot parse is reported with the memory code, whatever the reason.
    if (root == nullptr) return UPD_ERR_MEMORY;
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(root.get(), "result");
    if (cJSON_IsObject(result)) {
        const char *server =
            cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(result, "server"));
        const char *file =
            cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(result, "filename"));
        if (server == nullptr || file == nullptr) return UPD_ERR_MALFORMED;
        // Server and filename are joined with no separator in between: "A/" and "k.pem" give
        // "A/k.pem".
        if (!dstr_append_cstr(key_url, server) || !dstr_append_cstr(key_url, file)) {
            // On a failed append the partial URL is dropped, so the caller never sees half a
            // location.
            dstr_release(key_url);
            return UPD_ERR_MEMORY;
        }
        return 0;
    }
    // "error" is looked at only when "result" is missing or not an object.
    const cJSON *error = cJSON_GetObjectItemCaseSensitive(root.get(), "error");
    if (!cJSON_IsObject(error)) return UPD_ERR_MALFORMED;
    const char *message = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(error, "message"));
    if (message == nullptr) return UPD_ERR_MALFORMED;
    return dstr_append_cstr(error_text, message) ? 0 : UPD_ERR_MEMORY;
}

int session_fetch_service_key(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    // A key already held is reused, so only the first call of a session asks the service.
    if (s->service_key != nullptr) return 0;
    const UpdateConfig *c = s->config;
    ReportFn report = s->callbacks != nullptr ? s->callbacks->on_message : nullptr;

    Str key_url;
    Str error_text;
    ask_key_service(s, &key_url.s, &error_text.s);

    Str path;
    std::string_view name;
    int status = UPD_ERR_READ;
    if (acceptable_key_url(view(key_url.s), &name)) {
        Str leaf(std::string(name).c_str());
        // path_confine builds the download path from temp_dir and the leaf; when it fails status
        // stays the read failure.
        if (path_confine(&path.s, c->temp_dir, leaf.s, 0) == 0) {
            status = session_download_retrying(s, key_url.s, path.s, nullptr, 0, c->retries);
        }
    }
    // Without a download path the report names temp_dir instead of an empty text.
    if (dstr_is_empty(path.s)) dstr_assign_share(&path.s, c->temp_dir);
    if (status != 0) {
        report_2(report, REPORT_ERROR, UPD_ERR_READ, MSG_READ_FAILED, c->user_context,
                 dstr_cstr(path.s), dstr_cstr(error_text.s));
        return UPD_ERR_READ;
    }
    std::unique_ptr<FILE, FileClose> file(std::fopen(dstr_cstr(path.s), "r"));
    // A file that cannot be opened or holds no readable key leaves service_key NULL and still
    // returns 0.
    if (file != nullptr) {
        s->service_key =
            PEM_read_PUBKEY_ex(file.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    return 0;
}

int session_verify_sig_file(DynString path, DynString sig_path, EVP_PKEY *key, apr_pool_t *pool) {
    if (pool == nullptr) return APR_EINVAL;
    Str sig;
    apr_status_t st = read_all(sig_path, &sig.s, kSigFileLimit, pool);
    if (st != APR_SUCCESS) return st;
    // Line breaks are removed before decoding so that a wrapped base64 signature decodes as one
    // block.
    dstr_remove_cstr(&sig.s, "\r", 1);
    dstr_remove_cstr(&sig.s, "\n", 1);
    int room = apr_base64_decode_len(dstr_cstr(sig.s));
    // At least one byte is asked for, so a zero or negative length estimate still yields a buffer.
    auto *decoded = static_cast<unsigned char *>(apr_palloc(pool, room > 0 ? room : 1));
    if (decoded == nullptr) return APR_ENOMEM;
    int length = apr_base64_decode_binary(decoded, dstr_cstr(sig.s));
    // Without a key nothing can verify; say so instead of handing NULL on.
    if (key == nullptr) return APR_EINVAL;

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (ctx == nullptr) return APR_EINVAL;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key) != 1) {
        return APR_EINVAL;
    }
    apr_file_t *file = nullptr;
    st = apr_file_open(&file, dstr_cstr(path), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool);
    if (st != APR_SUCCESS) return st;
    char block[kBlock];
    for (;;) {
        apr_size_t n = sizeof(block);
        st = apr_file_read(file, block, &n);
        // Each block feeds the SHA-512 verifier as it arrives; the file is never held whole.
        if (n > 0 && EVP_DigestVerifyUpdate(ctx.get(), block, n) != 1) {
            st = APR_EINVAL;
            break;
        }
        if (st != APR_SUCCESS) break;
    }
    apr_file_close(file);
    if (!APR_STATUS_IS_EOF(st)) return st;
    // An empty or undecodable signature fails only after the whole file has been read.
    if (length <= 0) return APR_EINVAL;
    return EVP_DigestVerifyFinal(ctx.get(), decoded, static_cast<size_t>(length)) == 1 ? 0
                                                                                       : APR_EINVAL;
}

int session_check_sig_file(DynString path, EVP_PKEY *key, ReportFn report, void *user_context,
                           apr_pool_t *pool) {
    report_1(report, REPORT_INFO, 0, MSG_SIG_CHECK, user_context, dstr_cstr(path));
    Str sig_path;
    dstr_assign_share(&sig_path.s, path);
    apr_pool_t *raw = nullptr;
    int status = UPD_ERR_SIG_FILE;
    // A failed append, a NULL pool or a child pool that cannot be made all end as the signature
    // failure, like a signature that does not verify.
    if (dstr_append_cstr(&sig_path.s, ".sig") && pool != nullptr &&
        apr_pool_create(&raw, pool) == APR_SUCCESS) {
        // The holder destroys the child pool, and with it the decoded signature, when this block
        // ends.
        dvx::PoolHolder child(raw);
        if (session_verify_sig_file(path, sig_path.s, key, child.get()) == 0) status = 0;
    }
    if (status != 0) {
        report_1(report, REPORT_ERROR, UPD_ERR_SIG_FILE, MSG_SIG_FAILED, user_context,
                 dstr_cstr(path));
    }
    return status;
}
