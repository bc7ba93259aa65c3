// Detached ".sig" signatures of information files and the key service that
// names the public key they are checked against.
#ifndef DORVINAX_UPDATELIB_UPDATESIGFILE_H
#define DORVINAX_UPDATELIB_UPDATESIGFILE_H

#include <apr_pools.h>
#include <openssl/types.h>

#include "foundation/dstring.h"
#include "updateapi/UpdateReport.h"
#include "updater/updatelib/UpdateSession.h"

// The environment variable that names the key service's endpoint; only an
// "https://" endpoint is ever asked.
inline constexpr const char *kKeyServiceVariable = "DORVINAX_KEY_SERVICE_URL";

// Replies longer than this are not parsed; a key service answers a few
// hundred bytes.
inline constexpr size_t kKeyReplyLimit = 64 * 1024;

// Signature files longer than this are refused unread; a base64 signature of
// the largest keys in use is a few kilobytes.
inline constexpr size_t kSigFileLimit = 64 * 1024;

// Asks the key service for the key's location, downloads the PEM key into
// temp_dir and keeps it in session->service_key. 0 when a key is held or was
// fetched (also when the file held no readable key: every check then fails);
// 596 (message 1) when no key file was downloaded, which includes a key
// location that is not "https://" or whose file name would leave temp_dir;
// 556 for a NULL session.
int session_fetch_service_key(UpdateSession *session);

// Appends the request body {"params":{"productId":6666}} to an empty *out.
// 0; 556 when out is NULL or not empty; 557 when the JSON cannot be made.
int session_build_key_request(DynString *out);

// Reads the key service's reply. 0 with *key_url = server + filename from an
// object "result"; 0 with only *error_text set from an object "error" with a
// string "message" when "result" is no object; 597 otherwise and for a reply
// over kKeyReplyLimit; 556 when an out text is NULL or not empty; 557 when
// the reply is not JSON.
int session_parse_key_reply(DynString reply, DynString *key_url, DynString *error_text);

// Checks path against path + ".sig" (message 310 first). 0, or 610 after
// message 311. The work happens in a child pool of pool.
int session_check_sig_file(DynString path, EVP_PKEY *key, ReportFn report, void *user_context,
                           apr_pool_t *pool);

// Verifies the SHA-512 signature in sig_path (base64, line breaks allowed)
// over the bytes of path. 0; 12 out of memory; 22 when the key is NULL, the
// signature file exceeds kSigFileLimit, a digest step fails or the signature
// does not verify; the portable runtime's status when a file cannot be
// opened or read.
int session_verify_sig_file(DynString path, DynString sig_path, EVP_PKEY *key, apr_pool_t *pool);

#endif
