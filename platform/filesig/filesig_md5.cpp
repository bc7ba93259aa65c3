// MD5 for the signature verifier: unrolled rounds over whole blocks.
#include "platform/filesig/filesig_digest.h"
#include "platform/filesig/filesig_int.h"

#include <cstring>

namespace {

// Every call in this file passes a shift between 4 and 23, so neither `x << s` nor `x >> (32 - s)`
// ever shifts by 0 or 32 bits, which would be undefined.
inline uint32_t rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// MD5 reads its message words little-endian. The copy through memcpy lets `p` sit at any
// alignment, and big-endian hosts swap the bytes afterwards.
inline uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void store_le32(uint8_t *p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, 4);
}

// The message word and constant are added first: they do not depend on the
// previous step, so only the boolean function and rotate sit on the chain.
#define MD5_F(a, b, c, d, x, s, k)  \
    a += (x) + (k);                 \
    a += (((c) ^ (d)) & (b)) ^ (d); \
    a = rotl(a, s) + (b);
// (b & d) and (c & ~d) never overlap, so they can be added separately and the
// term without b is ready before b is.
#define MD5_G(a, b, c, d, x, s, k) \
    a += (x) + (k);                \
    a += (c) & ~(d);               \
    a += (b) & (d);                \
    a = rotl(a, s) + (b);
// Third-round function: plain parity of the three words, with the same ordering of additions as
// MD5_F.
#define MD5_H(a, b, c, d, x, s, k) \
    a += (x) + (k);                \
    a += (b) ^ (c) ^ (d);          \
    a = rotl(a, s) + (b);
// Fourth-round function; `~d` flips all 32 bits before the OR.
#define MD5_I(a, b, c, d, x, s, k) \
    a += (x) + (k);                \
    a += (c) ^ ((b) | ~(d));       \
    a = rotl(a, s) + (b);

}  // namespace

// Works on local copies of the four chaining words and writes `state` back once, after the last
// block; with `blocks` 0 the state comes back unchanged. `data` must hold 64 * `blocks` bytes.
// Each block is decoded into 16 words, run through 64 steps in which the roles of a, b, c and d
// rotate, then added into the chaining words.
void filesig_md5_blocks(uint32_t state[4], const uint8_t *data, size_t blocks) {
    uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
        uint32_t a = a0, b = b0, c = c0, d = d0;

        // Round 1 takes the message words in order 0 to 15.
        MD5_F(a, b, c, d, x[0], 7, 0xd76aa478u);
        MD5_F(d, a, b, c, x[1], 12, 0xe8c7b756u);
        MD5_F(c, d, a, b, x[2], 17, 0x242070dbu);
        MD5_F(b, c, d, a, x[3], 22, 0xc1bdceeeu);
        MD5_F(a, b, c, d, x[4], 7, 0xf57c0fafu);
        MD5_F(d, a, b, c, x[5], 12, 0x4787c62au);
        MD5_F(c, d, a, b, x[6], 17, 0xa8304613u);
        MD5_F(b, c, d, a, x[7], 22, 0xfd469501u);
        MD5_F(a, b, c, d, x[8], 7, 0x698098d8u);
        MD5_F(d, a, b, c, x[9], 12, 0x8b44f7afu);
        MD5_F(c, d, a, b, x[10], 17, 0xffff5bb1u);
        MD5_F(b, c, d, a, x[11], 22, 0x895cd7beu);
        MD5_F(a, b, c, d, x[12], 7, 0x6b901122u);
        MD5_F(d, a, b, c, x[13], 12, 0xfd987193u);
        MD5_F(c, d, a, b, x[14], 17, 0xa679438eu);
        MD5_F(b, c, d, a, x[15], 22, 0x49b40821u);

        // Round 2 takes word (1 + 5i) mod 16 at step i: 1, 6, 11, 0, 5, …
        MD5_G(a, b, c, d, x[1], 5, 0xf61e2562u);
        MD5_G(d, a, b, c, x[6], 9, 0xc040b340u);
        MD5_G(c, d, a, b, x[11], 14, 0x265e5a51u);
        MD5_G(b, c, d, a, x[0], 20, 0xe9b6c7aau);
        MD5_G(a, b, c, d, x[5], 5, 0xd62f105du);
        MD5_G(d, a, b, c, x[10], 9, 0x02441453u);
        MD5_G(c, d, a, b, x[15], 14, 0xd8a1e681u);
        MD5_G(b, c, d, a, x[4], 20, 0xe7d3fbc8u);
        MD5_G(a, b, c, d, x[9], 5, 0x21e1cde6u);
        MD5_G(d, a, b, c, x[14], 9, 0xc33707d6u);
        MD5_G(c, d, a, b, x[3], 14, 0xf4d50d87u);
        MD5_G(b, c, d, a, x[8], 20, 0x455a14edu);
        MD5_G(a, b, c, d, x[13], 5, 0xa9e3e905u);
        MD5_G(d, a, b, c, x[2], 9, 0xfcefa3f8u);
        MD5_G(c, d, a, b, x[7], 14, 0x676f02d9u);
        MD5_G(b, c, d, a, x[12], 20, 0x8d2a4c8au);

        // Round 3 takes word (5 + 3i) mod 16: 5, 8, 11, 14, 1, …
        MD5_H(a, b, c, d, x[5], 4, 0xfffa3942u);
        MD5_H(d, a, b, c, x[8], 11, 0x8771f681u);
        MD5_H(c, d, a, b, x[11], 16, 0x6d9d6122u);
        MD5_H(b, c, d, a, x[14], 23, 0xfde5380cu);
        MD5_H(a, b, c, d, x[1], 4, 0xa4beea44u);
        MD5_H(d, a, b, c, x[4], 11, 0x4bdecfa9u);
        MD5_H(c, d, a, b, x[7], 16, 0xf6bb4b60u);
        MD5_H(b, c, d, a, x[10], 23, 0xbebfbc70u);
        MD5_H(a, b, c, d, x[13], 4, 0x289b7ec6u);
        MD5_H(d, a, b, c, x[0], 11, 0xeaa127fau);
        MD5_H(c, d, a, b, x[3], 16, 0xd4ef3085u);
        MD5_H(b, c, d, a, x[6], 23, 0x04881d05u);
        MD5_H(a, b, c, d, x[9], 4, 0xd9d4d039u);
        MD5_H(d, a, b, c, x[12], 11, 0xe6db99e5u);
        MD5_H(c, d, a, b, x[15], 16, 0x1fa27cf8u);
        MD5_H(b, c, d, a, x[2], 23, 0xc4ac5665u);

        // Round 4 takes word 7i mod 16: 0, 7, 14, 5 (21 mod 16), 12, …
        MD5_I(a, b, c, d, x[0], 6, 0xf4292244u);
        MD5_I(d, a, b, c, x[7], 10, 0x432aff97u);
        MD5_I(c, d, a, b, x[14], 15, 0xab9423a7u);
        MD5_I(b, c, d, a, x[5], 21, 0xfc93a039u);
        MD5_I(a, b, c, d, x[12], 6, 0x655b59c3u);
        MD5_I(d, a, b, c, x[3], 10, 0x8f0ccc92u);
        MD5_I(c, d, a, b, x[10], 15, 0xffeff47du);
        MD5_I(b, c, d, a, x[1], 21, 0x85845dd1u);
        MD5_I(a, b, c, d, x[8], 6, 0x6fa87e4fu);
        MD5_I(d, a, b, c, x[15], 10, 0xfe2ce6e0u);
        MD5_I(c, d, a, b, x[6], 15, 0xa3014314u);
        MD5_I(b, c, d, a, x[13], 21, 0x4e0811a1u);
        MD5_I(a, b, c, d, x[4], 6, 0xf7537e82u);
        MD5_I(d, a, b, c, x[11], 10, 0xbd3af235u);
        MD5_I(c, d, a, b, x[2], 15, 0x2ad7d2bbu);
        MD5_I(b, c, d, a, x[9], 21, 0xeb86d391u);

        // The feed-forward adds each block's result into the chaining value, as the MD5
        // construction requires.
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    state[0] = a0;
    state[1] = b0;
    state[2] = c0;
    state[3] = d0;
}

void filesig_md5_transform(uint32_t state[4], const uint8_t block[64]) {
    filesig_md5_blocks(state, block, 1);
}

// Loads the standard MD5 initial chaining words and a zero bit count, so a reused state starts
// over.
void filesig_md5_init(FilesigMd5State *s) {
    s->state[0] = 0x67452301u;
    s->state[1] = 0xefcdab89u;
    s->state[2] = 0x98badcfeu;
    s->state[3] = 0x10325476u;
    s->count[0] = 0;
    s->count[1] = 0;
    std::memset(s->buffer, 0, sizeof s->buffer);
}

// `count` holds bits, so `used`, the number of bytes already waiting in `buffer`, is (bits / 8)
// mod 64. It is read before the new length is added. The two 32-bit words are joined so that the
// addition carries: count[0] = 0xFFFFFFF8 plus one byte (8 bits) gives count[0] = 0 and count[1] =
// 1.
void filesig_md5_update_size(FilesigMd5State *s, const uint8_t *data, size_t length) {
    if (length == 0) return;
    size_t used = (s->count[0] >> 3) & 63;
    uint64_t bits = (static_cast<uint64_t>(s->count[1]) << 32) | s->count[0];
    bits += static_cast<uint64_t>(length) << 3;
    s->count[0] = static_cast<uint32_t>(bits);
    s->count[1] = static_cast<uint32_t>(bits >> 32);

    // A partly filled buffer is completed first. With `used` 60 and `length` 10, 4 bytes close one
    // block, which is hashed, and the other 6 fall through.
    if (used != 0) {
        size_t take = 64 - used;
        if (length < take) {
            std::memcpy(s->buffer + used, data, length);
            return;
        }
        std::memcpy(s->buffer + used, data, take);
        filesig_md5_blocks(s->state, s->buffer, 1);
        data += take;
        length -= take;
    }
    // Full blocks are processed straight from the input.
    size_t blocks = length / 64;
    if (blocks != 0) {
        filesig_md5_blocks(s->state, data, blocks);
        data += blocks * 64;
        length -= blocks * 64;
    }
    // The remainder, always under 64 bytes, waits at the start of `buffer`. The next call finds
    // its size again from `count`.
    if (length != 0) std::memcpy(s->buffer, data, length);
}

// Narrow-length entry point for callers; the work is in the size_t version.
void filesig_md5_update(FilesigMd5State *s, const uint8_t *data, uint32_t length) {
    filesig_md5_update_size(s, data, length);
}

// Pads with 0x80 and zeros until 56 bytes of a block are used, then appends the 64-bit bit count.
// With `used` 55 the pad is a single byte. With `used` 56 it is 64 bytes (120 - 56), so two blocks
// are hashed.
void filesig_md5_final(uint8_t out[16], FilesigMd5State *s) {
    uint8_t length[8];
    // The length is captured before padding, because padding goes through update_size, which
    // advances `count`.
    store_le32(length, s->count[0]);
    store_le32(length + 4, s->count[1]);
    size_t used = (s->count[0] >> 3) & 63;
    static const uint8_t padding[64] = {0x80};
    size_t pad = used < 56 ? 56 - used : 120 - used;
    filesig_md5_update_size(s, padding, pad);
    filesig_md5_update_size(s, length, 8);
    for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, s->state[i]);
    filesig_secure_zero(s, sizeof *s);
}

// A zero length is refused like a NULL pointer: 1 is returned and `out` is left untouched.
int filesig_md5_buffer(const uint8_t *data, uint32_t length, uint8_t out[16]) {
    if (data == nullptr || length == 0 || out == nullptr) return 1;
    FilesigMd5State s;
    filesig_md5_init(&s);
    filesig_md5_update(&s, data, length);
    filesig_md5_final(out, &s);
    return 0;
}

// Byte-wise stores through a volatile pointer cannot be dropped as dead stores, even when the
// object is about to go out of scope, as in filesig_md5_buffer.
void filesig_secure_zero(void *p, size_t n) {
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}
