// The signing authority's public keys and legacy length mask, compiled in.
#ifndef DVX_PLATFORM_FILESIG_FILESIG_KEYS_H
#define DVX_PLATFORM_FILESIG_FILESIG_KEYS_H

#include <cstdint>

// RSA-2048 moduli, big-endian; the public exponent is 65537.
extern const uint8_t filesig_primary_modulus[256];
extern const uint8_t filesig_secondary_modulus[256];
// XORed byte by byte over the file length in a legacy trailer's payload.
extern const uint8_t filesig_legacy_length_mask[4];

#endif
