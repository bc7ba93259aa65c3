// MD5 and SHA-256 of the signature verifier, independent of the crypto library.
#ifndef DVX_PLATFORM_FILESIG_FILESIG_DIGEST_H
#define DVX_PLATFORM_FILESIG_FILESIG_DIGEST_H

#include <cstddef>
#include <cstdint>

struct FilesigMd5State {
    uint32_t state[4];
    uint32_t count[2];  // message length in bits, low word first
    uint8_t buffer[64];
};

struct FilesigSha256State {
    uint64_t total;     // bytes of the blocks already processed
    uint32_t buffered;  // bytes waiting in buffer
    uint8_t buffer[128];
    uint32_t state[8];
};

void filesig_md5_init(FilesigMd5State *s);
void filesig_md5_update(FilesigMd5State *s, const uint8_t *data, uint32_t length);
// Writes the digest and zeroes the whole state.
void filesig_md5_final(uint8_t out[16], FilesigMd5State *s);
void filesig_md5_transform(uint32_t state[4], const uint8_t block[64]);
// 0 on success; 1 for a NULL buffer, a length of 0 or a NULL output.
int filesig_md5_buffer(const uint8_t *data, uint32_t length, uint8_t out[16]);

void filesig_sha256_init(FilesigSha256State *s);
void filesig_sha256_update(FilesigSha256State *s, const uint8_t *data, size_t length);
// Writes the digest and zeroes the whole state.
void filesig_sha256_final(uint8_t out[32], FilesigSha256State *s);
// Processes `blocks` consecutive 64-byte blocks.
void filesig_sha256_transform(uint32_t state[8], const uint8_t *data, size_t blocks);
// 0 on success; 1 for a NULL output, or a NULL buffer with a non-zero length.
int filesig_sha256_buffer(const uint8_t *data, uint32_t length, uint8_t out[32]);

// Feeds the same bytes to both digests while they are in cache.
void filesig_digest_pair_update(FilesigMd5State *md5, FilesigSha256State *sha, const uint8_t *data,
                                size_t length);

#endif
