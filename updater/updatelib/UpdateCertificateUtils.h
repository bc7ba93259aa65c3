// Server-certificate policies of the HTTP transport: the system store and CA
// bundles with fall-back, public-key pins, the CRL, and the verification
// callback that accepts an untrusted chain whose key is pinned.
#ifndef DORVINAX_UPDATELIB_UPDATECERTIFICATEUTILS_H
#define DORVINAX_UPDATELIB_UPDATECERTIFICATEUTILS_H

#include <cstdint>

#include <curl/curl.h>

#include "foundation/dstring.h"

struct HttpTransport;
typedef struct x509_store_ctx_st X509_STORE_CTX;

// Values of UpdateConfig.cert_verify_policy.
enum { CERT_POLICY_AUTO = 0, CERT_POLICY_CA_PINNING = 1, CERT_POLICY_PUBKEY_PINNING = 2 };

// Applies verification, host check, policy, CA files, pins and CRL to an
// easy handle of the transport. 0; UPD_ERR_HTTP_SETUP; UPD_ERR_MEMORY;
// UPD_ERR_PINS. Failures are reported.
int http_set_tls_options(HttpTransport *transport, CURL *handle);

// The CA-file part for the policies auto and ca-pinning: fills the CA-file
// list and sets the first bundle and the CRL. 0 or UPD_ERR_HTTP_SETUP.
int http_set_ca_files(HttpTransport *transport, CURL *handle);

// Takes the first CA file out of the list and sets it as the handle's CA
// file. 0 or UPD_ERR_HTTP_SETUP (reported).
int http_use_next_ca_file(HttpTransport *transport, CURL *handle);

// "sha256//" pins joined by ";" for every cert-path entry: pins are taken as
// they stand, other entries are PEM certificate files whose key is pinned.
// 0; UPD_ERR_MEMORY; UPD_ERR_PINS (also for a list without any entry).
int cert_build_pin_list(DynString cert_path, DynString *out);

// Base64 SHA-256 of the DER SubjectPublicKeyInfo of the first PEM certificate
// in the file (44 characters). 0; UPD_ERR_MEMORY; UPD_ERR_PINS.
int cert_public_key_pin(const char *cert_file, DynString *out);

// libcurl's SSL-context callback (data: the transport). Loads the system
// trust store for the policy auto and installs cert_verify_callback for
// pubkey-pinning. 0, or 43 without a transport.
CURLcode http_ssl_ctx_setup(CURL *handle, void *ssl_ctx, void *transport);

// Chain verification for pubkey-pinning: an untrusted chain is accepted
// when every certificate in it lies inside its validity period.
int cert_verify_callback(X509_STORE_CTX *store, void *arg);

// True for the libcurl results of a failed certificate check (58, 60, 77).
bool cert_is_certificate_error(int curl_result);

// The platform's extra default CA bundle, added to the list for the policy
// auto. Empty here: the system store is loaded in the SSL-context callback.
DynString cert_default_ca_bundle(void);

#endif
