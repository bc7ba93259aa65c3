// Certificates, keys and a CRL made at test time for the HTTPS servers and clients.
#pragma once

#include <string>

namespace dvx_test {

// A PEM certificate file and its unencrypted PEM private-key file.
struct CertKey {
    std::string cert;
    std::string key;
};

// Paths of the files that make_tls_material writes. Server certificates name
// DNS "localhost" and IP 127.0.0.1 unless said otherwise; every key is a fresh
// P-256 key, so no two certificates share a public key.
struct TlsMaterial {
    std::string dir;
    CertKey ca1;                       // ca1.pem: root CA "dvx test CA 1"
    CertKey ca2;                       // ca2.pem: root CA "dvx test CA 2"
    CertKey server_ca1;                // server-ca1.pem: signed by CA 1
    CertKey server_ca2;                // server-ca2.pem: signed by CA 2
    CertKey server_ca1_expired;        // server-ca1-expired.pem: signed by CA 1, expired
    CertKey server_ca1_not_yet_valid;  // server-ca1-notyet.pem: signed by CA 1, valid from tomorrow
    CertKey server_ca1_wrong_name;     // server-ca1-wrongname.pem: CA 1, only "wrong-name.invalid"
    CertKey server_ca1_revoked;        // server-ca1-revoked.pem: CA 1, listed in crl_ca1
    CertKey self_signed;               // selfsigned.pem: self-signed, valid
    CertKey self_signed_expired;       // selfsigned-expired.pem: self-signed, expired
    CertKey self_signed_not_yet_valid;  // selfsigned-notyet.pem: self-signed, valid from tomorrow
    CertKey client_ca1;                 // client-ca1.pem: client certificate signed by CA 1
    std::string crl_ca1;                // ca1.crl.pem: CA 1's CRL revoking server_ca1_revoked
    std::string bundle;                 // ca-bundle.pem: CA 2 followed by CA 1
};

// Creates every file of TlsMaterial in dir (which must exist). False with a
// reason in *error when OpenSSL fails.
bool make_tls_material(const std::string &dir, TlsMaterial *out, std::string *error = nullptr);

// "sha256//" followed by the base64 SHA-256 of the DER SubjectPublicKeyInfo of
// the first certificate in a PEM file; empty when the file holds none.
std::string tls_public_key_pin(const std::string &cert_file);

}  // namespace dvx_test
