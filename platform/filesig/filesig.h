// Verifier of the signature block that the vendor's signing tool appends to
// delivered files, with the older trailer form as a fallback.
#ifndef DVX_PLATFORM_FILESIG_FILESIG_H
#define DVX_PLATFORM_FILESIG_FILESIG_H

#include <cstdint>

#include "foundation/dstring.h"

// Verdict for callers; they accept FILESIG_VALID_SECONDARY and FILESIG_VALID.
typedef int32_t FileSignatureStatus;
enum : int32_t {
    FILESIG_CONTENT_MISMATCH = 0,
    FILESIG_MALFORMED = 1,
    FILESIG_NOT_SIGNED = 2,
    FILESIG_VALID_SECONDARY = 3,
    FILESIG_VALID = 4,
};

// Detailed status written by the verifier next to its 0/1 result.
typedef int32_t SignatureCheckStatus;
enum : int32_t {
    SIGCHECK_NOT_ACCESSIBLE = 1,
    SIGCHECK_OPEN_FAILED = 2,    // with result 1: valid by the legacy trailer
    SIGCHECK_VALID_PRIMARY = 3,  // with result 1
    SIGCHECK_NO_MEMORY = 3,      // the same number with result 0
    SIGCHECK_BAD_ARGUMENT = 4,   // also: no signer entries, positioning failed
    SIGCHECK_UNUSABLE_FILE = 5,  // shorter than 64 bytes, 4 GiB - 1 or more, bad PE headers
    SIGCHECK_NO_BLOCK = 7,       // no end marker, unknown variant, wrong header magic
    SIGCHECK_MALFORMED = 8,
    SIGCHECK_DIGEST_MISMATCH = 9,
    SIGCHECK_NO_SIGNER = 10,        // no signer entry of kind 3
    SIGCHECK_VALID_SECONDARY = 11,  // result 0
    SIGCHECK_READ_FAILED = 13,      // also: the file is empty
};

// Verification modes: 0 the signature block only; 1 and 2 also accept the
// legacy trailer.
enum : int { FILESIG_MODE_BLOCK = 0, FILESIG_MODE_LEGACY = 1, FILESIG_MODE_FULL = 2 };

// Verdict for the file at path, verified in mode 2. Returns 0, or 22 when out
// is NULL. APR must be initialised.
int filesig_file_status(DynString path, FileSignatureStatus *out);
// Paths below are UTF-8, the platform's own file names.
// 1 when the file is valid, else 0; the detailed status goes to *status.
int filesig_verify(const char *path, SignatureCheckStatus *status, int mode);
// The signature-block check; 1 only for a valid primary-key signature. The
// primary modulus is big-endian, modulus_length bytes (256).
int filesig_verify_block(const char *path, SignatureCheckStatus *status, const uint8_t *modulus,
                         uint32_t modulus_length);
// The legacy trailer check with the secondary key; 0 when valid.
int filesig_verify_legacy(const char *path);

#endif
