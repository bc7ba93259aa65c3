// SHA-256 for the signature verifier: SHA extensions where the CPU has them,
// a portable implementation otherwise, chosen once at run time.
#include "platform/filesig/filesig_digest.h"
#include "platform/filesig/filesig_int.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Marks builds in which sha256_ni and cpu_has_sha exist. Elsewhere pick_blocks can only return the
// portable code.
#define FILESIG_HAVE_X86 1
#endif

namespace {

// alignas(64) keeps every kRound + 4 * g on a 16-byte boundary, which the aligned _mm_load_si128
// in SHA_GROUP requires.
alignas(64) const uint32_t kRound[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// The rotation counts used here lie between 2 and 25, so no shift reaches 0 or 32 bits.
inline uint32_t rotr(uint32_t x, int s) {
    return (x >> s) | (x << (32 - s));
}

// SHA-256 reads its message words big-endian, the opposite of MD5, so little-endian hosts swap.
inline uint32_t load_be32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void store_be32(uint8_t *p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, 4);
}

// Per 64-byte block: the message schedule is expanded from 16 to 64 words, 64 compression rounds
// run over the working copies a to h, and the result is fed forward into `state`.
void sha256_portable(uint32_t state[8], const uint8_t *data, size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
        // Each later schedule word mixes four earlier ones: w[i - 16], w[i - 7], sigma0 of w[i -
        // 15] and sigma1 of w[i - 2].
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            // t1 combines Sigma1(e), the choose function (e picks bits from f or g), the round
            // constant and the schedule word. t2 is Sigma0(a) plus the majority of a, b and c.
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          kRound[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef FILESIG_HAVE_X86

// Four rounds; `g` is the group number, so every branch below folds away once
// the loop is unrolled.
#define SHA_GROUP(g)                                                                          \
    do {                                                                                      \
        if ((g) < 4)                                                                          \
            m[(g)] = _mm_shuffle_epi8(                                                        \
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * (g))), mask);   \
        __m128i msg = _mm_add_epi32(                                                          \
            m[(g) % 4], _mm_load_si128(reinterpret_cast<const __m128i *>(kRound + 4 * (g)))); \
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);                                              \
        if ((g) >= 3 && (g) < 15) {                                                           \
            __m128i t = _mm_alignr_epi8(m[(g) % 4], m[((g) + 3) % 4], 4);                     \
            m[((g) + 1) % 4] = _mm_add_epi32(m[((g) + 1) % 4], t);                            \
            m[((g) + 1) % 4] = _mm_sha256msg2_epu32(m[((g) + 1) % 4], m[(g) % 4]);            \
        }                                                                                     \
        msg = _mm_shuffle_epi32(msg, 0x0E);                                                   \
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);                                              \
        if ((g) >= 1 && (g) < 13)                                                             \
            m[((g) + 3) % 4] = _mm_sha256msg1_epu32(m[((g) + 3) % 4], m[(g) % 4]);            \
    } while (0)

// The target attribute lets this compile without global instruction-set flags. It must only run
// after cpu_has_sha has said yes, which pick_blocks ensures. The SHA instructions keep the state
// as ABEF/CDGH pairs, so it is repacked on entry and unpacked on exit.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_ni(uint32_t state[8], const uint8_t *data,
                                                           size_t blocks) {
    // Reverses the bytes inside each 32-bit lane (indices 3, 2, 1, 0, then 7, 6, 5, 4), turning
    // big-endian message words into native lanes.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
    t = _mm_shuffle_epi32(t, 0xB1);          // CDAB
    s1 = _mm_shuffle_epi32(s1, 0x1B);        // EFGH
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);  // ABEF
    s1 = _mm_blend_epi16(s1, t, 0xF0);       // CDGH

    for (; blocks > 0; --blocks, data += 64) {
        // Kept for the feed-forward at the end of the block.
        const __m128i save0 = s0, save1 = s1;
        __m128i m[4];
        // Groups 0–3 load the 16 message words. Groups 1–12 run msg1 and groups 3–14 run msg2,
        // finishing schedule words four at a time in the ring m[0..3]. For example, group 3
        // completes m[0] for group 4.
        SHA_GROUP(0);
        SHA_GROUP(1);
        SHA_GROUP(2);
        SHA_GROUP(3);
        SHA_GROUP(4);
        SHA_GROUP(5);
        SHA_GROUP(6);
        SHA_GROUP(7);
        SHA_GROUP(8);
        SHA_GROUP(9);
        SHA_GROUP(10);
        SHA_GROUP(11);
        SHA_GROUP(12);
        SHA_GROUP(13);
        SHA_GROUP(14);
        SHA_GROUP(15);
        s0 = _mm_add_epi32(s0, save0);
        s1 = _mm_add_epi32(s1, save1);
    }

    // Undoes the ABEF/CDGH packing so that `state` is back in plain A-to-H order.
    t = _mm_shuffle_epi32(s0, 0x1B);    // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);   // DCHG
    s0 = _mm_blend_epi16(t, s1, 0xF0);  // DCBA
    s1 = _mm_alignr_epi8(s1, t, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), s1);
}

#undef SHA_GROUP

// Needs all three features that sha256_ni is compiled for: SSSE3 (leaf 1 ECX bit 9), SSE4.1 (ECX
// bit 19) and SHA (leaf 7, subleaf 0, EBX bit 29). A leaf the processor does not report counts as
// missing.
bool cpu_has_sha() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

#endif

using Sha256Blocks = void (*)(uint32_t *, const uint8_t *, size_t);

// Asks the processor each time it is called, so callers store the result instead of calling it per
// block.
Sha256Blocks pick_blocks() {
#ifdef FILESIG_HAVE_X86
    if (cpu_has_sha()) return sha256_ni;
#endif
    return sha256_portable;
}

// Picked at the first use, except through the test seam: asking the
// processor costs a trap to the hypervisor on a virtual machine, which a
// static initialiser paid on every run, also on the many that hash nothing
// with SHA-256. Every thread that picks stores the same value.
std::atomic<Sha256Blocks> g_blocks{nullptr};

}  // namespace

// A non-zero `portable` forces the portable code. Otherwise detection runs, and 0 is still
// returned when it finds no SHA extensions or the build is not x86.
int filesig_sha256_select(int portable) {
    Sha256Blocks picked = portable ? sha256_portable : pick_blocks();
    g_blocks.store(picked, std::memory_order_relaxed);
    return picked == sha256_portable ? 0 : 1;
}

// Relaxed ordering suffices because the value is a function pointer that every racing thread
// computes the same way. A zero `blocks` returns before any detection.
void filesig_sha256_transform(uint32_t state[8], const uint8_t *data, size_t blocks) {
    if (blocks == 0) return;
    Sha256Blocks run = g_blocks.load(std::memory_order_relaxed);
    if (run == nullptr) {
        run = pick_blocks();
        g_blocks.store(run, std::memory_order_relaxed);
    }
    run(state, data, blocks);
}

// Standard SHA-256 initial hash values. `total` and `buffered` both restart at 0.
void filesig_sha256_init(FilesigSha256State *s) {
    static const uint32_t initial[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                        0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    s->total = 0;
    s->buffered = 0;
    std::memset(s->buffer, 0, sizeof s->buffer);
    std::memcpy(s->state, initial, sizeof initial);
}

// Unlike the MD5 state, `buffered` is kept separately and `total` counts only hashed blocks. With
// `buffered` 60 and `length` 10, 4 bytes finish a block, `total` grows by 64, and 6 bytes stay
// buffered.
void filesig_sha256_update(FilesigSha256State *s, const uint8_t *data, size_t length) {
    if (length == 0) return;
    if (s->buffered != 0) {
        size_t take = 64 - s->buffered;
        if (length < take) {
            std::memcpy(s->buffer + s->buffered, data, length);
            s->buffered += static_cast<uint32_t>(length);
            return;
        }
        std::memcpy(s->buffer + s->buffered, data, take);
        filesig_sha256_transform(s->state, s->buffer, 1);
        s->total += 64;
        s->buffered = 0;
        data += take;
        length -= take;
    }
    size_t blocks = length / 64;
    if (blocks != 0) {
        filesig_sha256_transform(s->state, data, blocks);
        s->total += blocks * 64;
        data += blocks * 64;
        length -= blocks * 64;
    }
    if (length != 0) {
        std::memcpy(s->buffer, data, length);
        s->buffered = static_cast<uint32_t>(length);
    }
}

// After the 0x80 byte, up to 56 used bytes leave room for the count in one block; more need a
// second. With `buffered` 55, `end` is 64. With `buffered` 56, `used` becomes 57 and `end` is 128,
// which is why `buffer` holds 128 bytes.
void filesig_sha256_final(uint8_t out[32], FilesigSha256State *s) {
    // The full 64-bit bit count, as the standard has it, so that files of
    // 512 MiB and more hash like every other implementation.
    const uint64_t bits = (s->total + s->buffered) * 8;
    uint32_t used = s->buffered;
    // `buffered` stays below 64 after every update, so this index fits.
    s->buffer[used++] = 0x80;
    const uint32_t end = used <= 56 ? 64 : 128;
    std::memset(s->buffer + used, 0, end - used);
    store_be32(s->buffer + end - 8, static_cast<uint32_t>(bits >> 32));
    store_be32(s->buffer + end - 4, static_cast<uint32_t>(bits));
    filesig_sha256_transform(s->state, s->buffer, end / 64);
    for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, s->state[i]);
    filesig_secure_zero(s, sizeof *s);
}

// Unlike the MD5 helper, a zero length is accepted and yields the digest of empty input. `data`
// may then be NULL, because update returns before reading it.
int filesig_sha256_buffer(const uint8_t *data, uint32_t length, uint8_t out[32]) {
    if (out == nullptr || (data == nullptr && length != 0)) return 1;
    FilesigSha256State s;
    filesig_sha256_init(&s);
    filesig_sha256_update(&s, data, length);
    filesig_sha256_final(out, &s);
    return 0;
}

// Leaves both states exactly as two separate whole-length updates would.
void filesig_digest_pair_update(FilesigMd5State *md5, FilesigSha256State *sha, const uint8_t *data,
                                size_t length) {
    // Slices small enough to stay in the first-level cache between the two.
    const size_t slice = 16384;
    // 16384 is a multiple of 64, so when both buffers start empty, each slice goes through as
    // whole blocks and nothing is left buffered between slices.
    while (length > 0) {
        size_t n = length < slice ? length : slice;
        filesig_md5_update_size(md5, data, n);
        filesig_sha256_update(sha, data, n);
        data += n;
        length -= n;
    }
}
