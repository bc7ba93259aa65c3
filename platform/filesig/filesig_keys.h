// The signing keys and legacy length mask that a build trusts. The table is
// written at build time from the key directory the build is given (the
// program's) or from the test keys (tests and benchmarks); see
// cmake/TrustedKeys.cmake.
#ifndef DVX_PLATFORM_FILESIG_FILESIG_KEYS_H
#define DVX_PLATFORM_FILESIG_FILESIG_KEYS_H

#include <cstdint>

// 256, the byte length of each modulus; 0 when the build trusts no key, so
// that every signature check fails closed instead of trusting zeros.
extern const uint32_t filesig_key_length;
// RSA-2048 moduli, big-endian; the public exponent is 65537.
extern const uint8_t filesig_primary_modulus[256];
extern const uint8_t filesig_secondary_modulus[256];
// XORed byte by byte over the file length in a legacy trailer's payload.
extern const uint8_t filesig_legacy_length_mask[4];

#endif
