// Multiple-precision arithmetic of the signature verifier: 32-bit word
// routines with long division, and a Montgomery path with 64-bit limbs that
// the exponentiation takes for odd moduli.
#include "platform/filesig/filesig_bignum.h"
#include "platform/filesig/filesig_int.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// Exponent bit lengths at which the window width steps up; bignum_window_width counts the entries
// at or below the length, so a 17-bit exponent gets width 2, a 2048-bit one width 7, and anything
// under 5 bits width 0.
const uint64_t kWindowThresholds[8] = {5, 16, 64, 240, 768, 1024, 2048, 4096};

// Words at or past n read as zero, which lets the shifts and the limb packing look one word beyond
// an array without a bounds test at each caller.
inline uint32_t word_at(const uint32_t *a, size_t n, size_t i) {
    return i < n ? a[i] : 0;
}

// No bounds check: i must stay below 32 times the word count of e; callers keep it under the
// exponent's bit length.
inline int exponent_bit(const uint32_t *e, size_t i) {
    return (e[i / 32] >> (i % 32)) & 1;
}

// Locates the window that opens at the set bit `top`: returns its odd value
// and the position of its lowest bit.
unsigned window_at(const uint32_t *e, size_t top, unsigned width, size_t *low) {
    // A window spans at most width bits ending at top. Starting width - 1 below top (clamped at 0)
    // and climbing to the first set bit makes the value odd. The climb stops by top at the latest,
    // since top is set. Example: bits 5..3 of e are 1,1,0 with width 3, so lowest goes from 3 to
    // 4, the value is binary 11 = 3 and *low is 4.
    size_t lowest = top + 1 >= width ? top + 1 - width : 0;
    while (!exponent_bit(e, lowest)) ++lowest;
    unsigned v = 0;
    for (size_t i = top + 1; i-- > lowest;)
        v = (v << 1) | static_cast<unsigned>(exponent_bit(e, i));
    *low = lowest;
    return v;
}

}  // namespace

const char *bignum_notice(void) {
    return "dorvinax signature verifier arithmetic";
}

uint32_t *bignum_alloc_words(size_t n) {
    // calloc leaves every word zero; a request for zero words still gets one, so a zero-length
    // operand has a real pointer that the release can wipe.
    return static_cast<uint32_t *>(std::calloc(n == 0 ? 1 : n, sizeof(uint32_t)));
}

// The array is wiped before it is freed, and clearing the slot makes a second release on the same
// slot do nothing.
void bignum_release_words(uint32_t **slot, size_t n) {
    if (slot == nullptr || *slot == nullptr) return;
    bignum_words_wipe(*slot, n);
    std::free(*slot);
    *slot = nullptr;
}

void bignum_words_wipe(uint32_t *a, size_t n) {
    if (a == nullptr || n == 0) return;
    volatile uint32_t *v = a;
    for (size_t i = n; i-- > 0;) v[i] = 0;
    // Reading back keeps the stores from being treated as dead.
    (void)v[0];
}

void bignum_words_set(uint32_t *a, size_t n, uint32_t value) {
    if (n == 0) return;
    a[0] = value;
    for (size_t i = 1; i < n; ++i) a[i] = 0;
}

size_t bignum_words_length(const uint32_t *a, size_t n) {
    while (n > 0 && a[n - 1] == 0) --n;
    return n;
}

size_t bignum_bit_length(const uint32_t *a, size_t n) {
    n = bignum_words_length(a, n);
    if (n == 0) return 0;
    // After trimming, the top word is non-zero, which __builtin_clz requires. Example: words {0x5,
    // 0x1} give 32 + 32 - 31 = 33 bits.
    return (n - 1) * 32 + 32 - static_cast<size_t>(__builtin_clz(a[n - 1]));
}

int bignum_words_compare(const uint32_t *a, const uint32_t *b, size_t n) {
    for (size_t i = n; i-- > 0;) {
        if (a[i] > b[i]) return 1;
        if (a[i] < b[i]) return -1;
    }
    return 0;
}

// Bytes are big-endian: the last byte lands in the low 8 bits of word 0, and bytes beyond 4n are
// high ones and are dropped. Example: 01 02 03 04 05 with n of 2 gives {0x02030405, 0x01} and
// returns 2, the words the input covers capped at n.
size_t bignum_words_from_octets(uint32_t *a, size_t n, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < n; ++i) a[i] = 0;
    for (size_t i = 0; i < length && i / 4 < n; ++i)
        a[i / 4] |= static_cast<uint32_t>(bytes[length - 1 - i]) << (8 * (i % 4));
    size_t filled = (length + 3) / 4;
    return filled < n ? filled : n;
}

// The return value is the value's own byte length, independent of length, so a caller can compare
// the two to see that high bytes were cut off.
size_t bignum_words_to_octets(uint8_t *out, size_t length, const uint32_t *a, size_t n) {
    for (size_t i = 0; i < length; ++i) {
        size_t w = i / 4;
        out[length - 1 - i] = w < n ? static_cast<uint8_t>(a[w] >> (8 * (i % 4))) : 0;
    }
    return (bignum_bit_length(a, n) + 7) / 8;
}

// Result words are produced from the top down, and each reads only input words at or below its own
// index, so r may be a. A shift by whole words needs bs of 0 handled apart, since shifting a word
// by 32 is undefined.
uint32_t bignum_words_shift_left(uint32_t *r, const uint32_t *a, size_t n, size_t bits) {
    const size_t ws = bits / 32;
    const unsigned bs = bits % 32;
    // Result word k is built from a[k - ws] and a[k - ws - 1].
    auto result_word = [&](size_t k) -> uint32_t {
        uint32_t hi = k >= ws ? word_at(a, n, k - ws) : 0;
        if (bs == 0) return hi;
        uint32_t lo = k >= ws + 1 ? word_at(a, n, k - ws - 1) : 0;
        return (hi << bs) | (lo >> (32 - bs));
    };
    // Taken before the loop writes r, because r may be a.
    const uint32_t out = result_word(n);
    for (size_t k = n; k-- > 0;) r[k] = result_word(k);
    return out;
}

// Result words go from the bottom up and each reads input words at or above its own index, so r
// may be a. The lambda takes k + 1 so that the word just below the result (k of -1) fits an
// unsigned index. Example: a {0x12345678} shifted by 4 gives r {0x01234567} and returns
// 0x80000000, the lost nibble 8 at the top.
uint32_t bignum_words_shift_right(uint32_t *r, const uint32_t *a, size_t n, size_t bits) {
    const size_t ws = bits / 32;
    const unsigned bs = bits % 32;
    // Result word k (k may be -1) is built from a[k + ws] and a[k + ws + 1].
    auto result_word = [&](size_t k_plus_one) -> uint32_t {
        size_t lo_index = k_plus_one + ws;  // index of a[k + ws] plus one
        uint32_t lo = lo_index >= 1 ? word_at(a, n, lo_index - 1) : 0;
        if (bs == 0) return lo;
        uint32_t hi = word_at(a, n, lo_index);
        return (lo >> bs) | (hi << (32 - bs));
    };
    const uint32_t out = result_word(0);
    for (size_t k = 0; k < n; ++k) r[k] = result_word(k + 1);
    return out;
}

// r is cleared first and accumulates partial rows, so it must be 2n words and overlap neither a
// nor b.
void bignum_words_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, size_t n) {
    for (size_t i = 0; i < 2 * n; ++i) r[i] = 0;
    for (size_t i = 0; i < n; ++i) {
        u64 carry = 0;
        for (size_t j = 0; j < n; ++j) {
            // Cannot overflow: (2^32 - 1)^2 plus two words of at most 2^32 - 1 is exactly 2^64 -
            // 1.
            u64 p = static_cast<u64>(a[i]) * b[j] + r[i + j] + carry;
            r[i + j] = static_cast<uint32_t>(p);
            carry = p >> 32;
        }
        r[i + n] = static_cast<uint32_t>(carry);
    }
}

// Each cross product a[i]*a[j] with i < j is added once, the 2n-word sum is doubled by a one-bit
// shift, then each a[i]^2 is added at words 2i and 2i + 1 with the carry running into the next
// pair. r must not overlap a.
void bignum_words_square(uint32_t *r, const uint32_t *a, size_t n) {
    for (size_t i = 0; i < 2 * n; ++i) r[i] = 0;
    for (size_t i = 0; i < n; ++i) {
        u64 carry = 0;
        for (size_t j = i + 1; j < n; ++j) {
            u64 p = static_cast<u64>(a[i]) * a[j] + r[i + j] + carry;
            r[i + j] = static_cast<uint32_t>(p);
            carry = p >> 32;
        }
        r[i + n] = static_cast<uint32_t>(carry);
    }
    // The word shifted out is ignored: twice the cross products is at most a^2, which fits 2n
    // words.
    bignum_words_shift_left(r, r, 2 * n, 1);
    u64 carry = 0;
    for (size_t i = 0; i < n; ++i) {
        u64 p = static_cast<u64>(a[i]) * a[i];
        u64 s = static_cast<u64>(r[2 * i]) + static_cast<uint32_t>(p) + carry;
        r[2 * i] = static_cast<uint32_t>(s);
        s = static_cast<u64>(r[2 * i + 1]) + (p >> 32) + (s >> 32);
        r[2 * i + 1] = static_cast<uint32_t>(s);
        carry = s >> 32;
    }
}

// Works from the top word down; rem stays below d, so each (rem:a[i]) / d fits one word. q may be
// a, since q[i] is written only after a[i] is read.
uint32_t bignum_words_div_word(uint32_t *q, const uint32_t *a, size_t n, uint32_t d) {
    if (d == 0 || n == 0) {
        for (size_t i = 0; i < n; ++i) q[i] = 0;
        return 0;
    }
    u64 rem = 0;
    for (size_t i = n; i-- > 0;) {
        u64 cur = (rem << 32) | a[i];
        q[i] = static_cast<uint32_t>(cur / d);
        rem = cur % d;
    }
    return static_cast<uint32_t>(rem);
}

// With d's top bit set and hi below d, the quotient fits 32 bits. When hi is not below d, hi is
// reduced by d first and the true quotient is 2^32 + *q. Example: hi and d both 0x80000000, lo 0:
// hi becomes 0, *q and *r are 0, and 1 flags the quotient 2^32.
int bignum_div_2by1(uint32_t *q, uint32_t *r, uint32_t hi, uint32_t lo, uint32_t d) {
    if ((d & 0x80000000u) == 0) {
        *q = 0;
        *r = 0;
        return -1;
    }
    int status = 0;
    if (hi >= d) {
        hi -= d;
        status = 1;
    }
    u64 num = (static_cast<u64>(hi) << 32) | lo;
    *q = static_cast<uint32_t>(num / d);
    *r = static_cast<uint32_t>(num % d);
    return status;
}

// Serves the digit test of the long division: whether qhat * vnext exceeds the two-word partial
// remainder.
int bignum_mul_compare(uint32_t a, uint32_t b, uint32_t hi, uint32_t lo) {
    return static_cast<u64>(a) * b > ((static_cast<u64>(hi) << 32) | lo) ? 1 : 0;
}

// Long division over words: u and v are copied and normalized so v's top bit is set, then each
// quotient digit is estimated from the top words and corrected. Because q and r are cleared only
// after the copies exist, either may share storage with u.
uint32_t bignum_words_divide(uint32_t *q, uint32_t *r, const uint32_t *u, size_t ulen,
                             const uint32_t *v, size_t vlen) {
    const size_t ul = bignum_words_length(u, ulen);
    const size_t vl = bignum_words_length(v, vlen);
    // Working copies first, so that r or q may share storage with u.
    uint32_t *un = bignum_alloc_words(ul + 1);
    uint32_t *vn = bignum_alloc_words(vl);
    if (un == nullptr || vn == nullptr) {
        std::free(un);
        std::free(vn);
        return 1;
    }
    // Normalizing sets the divisor's top bit, which bignum_div_2by1 needs and which keeps each
    // estimated digit at most two too large. Example: a top word of 0x00012345 has 15 leading
    // zeros, so both operands shift left by 15.
    const unsigned shift = vl == 0 ? 0 : static_cast<unsigned>(__builtin_clz(v[vl - 1]));
    // The extra word receives the dividend bits pushed out of its top.
    un[ul] = bignum_words_shift_left(un, u, ul, shift);
    bignum_words_shift_left(vn, v, vl, shift);
    if (q != nullptr)
        for (size_t i = 0; i < ulen; ++i) q[i] = 0;
    for (size_t i = 0; i < vlen; ++i) r[i] = 0;

    uint32_t status = 0;
    if (vl == 0) {
        status = 0xFFFFFFFFu;
    } else if (ul < vl) {
        // The dividend is already smaller: with normalization undone it is the remainder, and the
        // quotient stays zero. r has room since ul + 1 <= vl <= vlen.
        bignum_words_shift_right(r, un, ul + 1, shift);
    } else if (vl == 1) {
        // One-word divisor: normalization is undone and bignum_words_div_word divides by the
        // original v[0]; without q the quotient overwrites un and is discarded.
        uint32_t *tq = q != nullptr ? q : un;
        bignum_words_shift_right(un, un, ul + 1, shift);
        r[0] = bignum_words_div_word(tq, un, ul, v[0]);
    } else {
        const uint32_t vtop = vn[vl - 1], vnext = vn[vl - 2];
        // Position j finds the quotient digit of the window un[j .. j + vl], from the highest
        // position down.
        for (size_t j = ul - vl + 1; j-- > 0;) {
            uint32_t qhat, rhat;
            u64 rfull;
            // When the window's top word is not below vtop, the estimate would be 2^32 or more, so
            // it is capped at the largest digit and rfull is recomputed as the two-word top minus
            // qhat * vtop.
            if (bignum_div_2by1(&qhat, &rhat, un[j + vl], un[j + vl - 1], vtop) == 1) {
                // The estimate would overflow a word.
                qhat = 0xFFFFFFFFu;
                rfull = ((static_cast<u64>(un[j + vl]) << 32) | un[j + vl - 1]) -
                        static_cast<u64>(qhat) * vtop;
            } else {
                rfull = rhat;
            }
            // At most two corrections; once rfull needs more than one word, qhat * vnext cannot
            // exceed the partial remainder, so the test stops.
            for (int k = 0; k < 2 && rfull <= 0xFFFFFFFFu; ++k) {
                if (!bignum_mul_compare(qhat, vnext, static_cast<uint32_t>(rfull), un[j + vl - 2]))
                    break;
                --qhat;
                rfull += vtop;
            }
            int64_t t;
            u64 k = 0;
            // Subtracts qhat * vn from the window. k carries the product's high half plus the
            // borrow: t >> 32 is -1 when t went negative, so subtracting it adds 1. Example: a
            // window word of 0, k of 0 and a low product half of 1 leave 0xFFFFFFFF and carry the
            // high half plus 1.
            for (size_t i = 0; i < vl; ++i) {
                u64 p = static_cast<u64>(qhat) * vn[i];
                t = static_cast<int64_t>(un[i + j]) - static_cast<int64_t>(k) -
                    static_cast<int64_t>(p & 0xFFFFFFFFu);
                un[i + j] = static_cast<uint32_t>(t);
                k = (p >> 32) - static_cast<u64>(t >> 32);
            }
            t = static_cast<int64_t>(un[j + vl]) - static_cast<int64_t>(k);
            un[j + vl] = static_cast<uint32_t>(t);
            // A negative top means qhat was one too large: vn is added back once, and the carry
            // out of the top word cancels the borrow by wrap-around.
            if (t < 0) {
                --qhat;
                u64 c = 0;
                for (size_t i = 0; i < vl; ++i) {
                    u64 s = static_cast<u64>(un[i + j]) + vn[i] + c;
                    un[i + j] = static_cast<uint32_t>(s);
                    c = s >> 32;
                }
                un[j + vl] += static_cast<uint32_t>(c);
            }
            if (q != nullptr) q[j] = qhat;
        }
        // The remainder is the low vl words of un; the normalizing shift is undone into r, whose
        // higher words were cleared above.
        bignum_words_shift_right(r, un, vl, shift);
    }
    bignum_release_words(&un, ul + 1);
    bignum_release_words(&vn, vl);
    return status;
}

// Only the allocation failure maps to 1; a zero modulus gives 0 with r cleared.
int bignum_words_mod(uint32_t *r, const uint32_t *a, size_t alen, const uint32_t *m, size_t n) {
    uint32_t status = bignum_words_divide(nullptr, r, a, alen, m, n);
    return status == 1 ? 1 : 0;
}

int bignum_words_mod_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, const uint32_t *m,
                         size_t n) {
    uint32_t *t = bignum_alloc_words(2 * n);
    if (t == nullptr) return 1;
    bignum_words_mul(t, a, b, n);
    int status = bignum_words_mod(r, t, 2 * n, m, n);
    bignum_release_words(&t, 2 * n);
    return status;
}

unsigned bignum_window_width(size_t bits) {
    unsigned k = 0;
    while (k < 8 && kWindowThresholds[k] <= bits) ++k;
    return k;
}

// Left-to-right square and multiply: acc starts as x mod m for the top bit, which is set, and each
// lower bit costs a squaring, plus a multiplication when it is 1. Example: e = 5 (binary 101)
// gives x, x^2, then x^4 * x. A zero exponent or failed allocation returns 1 with y untouched.
int bignum_words_mod_exp_plain(uint32_t *y, const uint32_t *x, const uint32_t *e, const uint32_t *m,
                               size_t n) {
    const size_t t = bignum_bit_length(e, n);
    uint32_t *base = bignum_alloc_words(n);
    uint32_t *acc = bignum_alloc_words(n);
    uint32_t *wide = bignum_alloc_words(2 * n);
    int status = 1;
    if (base != nullptr && acc != nullptr && wide != nullptr && t != 0) {
        status = bignum_words_mod(base, x, n, m, n);
        std::memcpy(acc, base, n * sizeof(uint32_t));
        // i starts at t - 1 and the test decrements first, so bits t - 2 down to 0 are visited.
        for (size_t i = t - 1; status == 0 && i-- > 0;) {
            bignum_words_square(wide, acc, n);
            status = bignum_words_mod(acc, wide, 2 * n, m, n);
            if (status == 0 && exponent_bit(e, i)) {
                bignum_words_mul(wide, acc, base, n);
                status = bignum_words_mod(acc, wide, 2 * n, m, n);
            }
        }
        if (status == 0) std::memcpy(y, acc, n * sizeof(uint32_t));
    }
    bignum_release_words(&base, n);
    bignum_release_words(&acc, n);
    bignum_release_words(&wide, 2 * n);
    return status;
}

// Zero bits outside windows cost one squaring each; each window ending on a set bit costs one
// squaring per bit plus one multiplication by a stored odd power. Example: e = 11 (binary 1011),
// width 2: acc takes x for bit 3, squares for bit 2, then the window of bits 1..0 (value 3)
// squares twice and multiplies by x^3, giving x^11.
int bignum_words_mod_exp(uint32_t *y, const uint32_t *x, const uint32_t *e, const uint32_t *m,
                         size_t n, unsigned width) {
    const size_t t = bignum_bit_length(e, n);
    if (width < 2 || width > 8 || t == 0) return 1;
    // Windows always end on a set bit, so only odd powers are stored: width 5 gives 16 entries, x
    // through x^31.
    const size_t entries = size_t{1} << (width - 1);
    uint32_t *table = bignum_alloc_words(entries * n);
    uint32_t *x2 = bignum_alloc_words(2 * n);
    uint32_t *acc = bignum_alloc_words(2 * n);
    uint32_t *wide = bignum_alloc_words(2 * n);
    uint32_t *spare = bignum_alloc_words(2 * n);
    int status = 1;
    if (table != nullptr && x2 != nullptr && acc != nullptr && wide != nullptr &&
        spare != nullptr) {
        // Odd powers x, x^3, x^5, ... each from the previous one times x^2.
        status = bignum_words_mod(table, x, n, m, n);
        if (status == 0) {
            bignum_words_square(wide, table, n);
            status = bignum_words_mod(x2, wide, 2 * n, m, n);
        }
        for (size_t i = 1; status == 0 && i < entries; ++i) {
            bignum_words_mul(wide, table + (i - 1) * n, x2, n);
            status = bignum_words_mod(table + i * n, wide, 2 * n, m, n);
        }
        bool first = true;
        size_t i = t;  // one past the bit looked at next
        while (status == 0 && i > 0) {
            size_t top = i - 1;
            if (!exponent_bit(e, top)) {
                bignum_words_square(wide, acc, n);
                status = bignum_words_mod(spare, wide, 2 * n, m, n);
                // The squaring's output must be apart from its input, so the reduced value goes
                // through spare back into acc.
                std::memcpy(acc, spare, n * sizeof(uint32_t));
                i = top;
                continue;
            }
            size_t low;
            unsigned v = window_at(e, top, width, &low);
            // v is odd, so v >> 1 indexes x^v: v of 5 picks entry 2.
            const uint32_t *entry = table + (v >> 1) * n;
            if (first) {
                std::memcpy(acc, entry, n * sizeof(uint32_t));
                first = false;
            } else {
                // One squaring per window bit, top - low + 1 in all, shifts the exponent built so
                // far past the window before its value is multiplied in.
                for (size_t s = low; status == 0 && s <= top; ++s) {
                    bignum_words_square(wide, acc, n);
                    status = bignum_words_mod(spare, wide, 2 * n, m, n);
                    std::memcpy(acc, spare, n * sizeof(uint32_t));
                }
                if (status == 0) {
                    bignum_words_mul(wide, acc, entry, n);
                    status = bignum_words_mod(spare, wide, 2 * n, m, n);
                    std::memcpy(acc, spare, n * sizeof(uint32_t));
                }
            }
            i = low;
        }
        if (status == 0) std::memcpy(y, acc, n * sizeof(uint32_t));
    }
    bignum_release_words(&table, entries * n);
    bignum_release_words(&x2, 2 * n);
    bignum_release_words(&acc, 2 * n);
    bignum_release_words(&wide, 2 * n);
    bignum_release_words(&spare, 2 * n);
    return status;
}

namespace {

// Montgomery arithmetic on 64-bit limbs, column by column (product
// scanning): each column's products are summed in a three-limb accumulator
// held in registers, and the quotient digit of that column is found on the
// way, so nothing is stored between products. kFixed, when non-zero, is the
// limb count known at compile time (the 2048-bit case).

struct Acc {
    u64 t0, t1, t2;
};

// Adds a full 128-bit product; the carry out of t1 goes into t2.
inline void mac(Acc &s, u64 a, u64 b) {
    const u128 p = static_cast<u128>(a) * b;
#if defined(__x86_64__)
    unsigned long long lo, hi;
    unsigned char c = _addcarry_u64(0, s.t0, static_cast<u64>(p), &lo);
    c = _addcarry_u64(c, s.t1, static_cast<u64>(p >> 64), &hi);
    s.t0 = lo;
    s.t1 = hi;
    s.t2 += c;
#else
    u128 x = static_cast<u128>(s.t0) + static_cast<u64>(p);
    s.t0 = static_cast<u64>(x);
    x = static_cast<u128>(s.t1) + static_cast<u64>(p >> 64) + static_cast<u64>(x >> 64);
    s.t1 = static_cast<u64>(x);
    s.t2 += static_cast<u64>(x >> 64);
#endif
}

// s += 2 * d
inline void add_twice(Acc &s, const Acc &d) {
    // Doubles d across its limbs before adding; the top bit of d.t2 is shifted out.
    const u64 d0 = d.t0 << 1, d1 = (d.t1 << 1) | (d.t0 >> 63), d2 = (d.t2 << 1) | (d.t1 >> 63);
    u128 x = static_cast<u128>(s.t0) + d0;
    s.t0 = static_cast<u64>(x);
    x = static_cast<u128>(s.t1) + d1 + static_cast<u64>(x >> 64);
    s.t1 = static_cast<u64>(x);
    s.t2 += d2 + static_cast<u64>(x >> 64);
}

inline void next_column(Acc &s) {
    s.t0 = s.t1;
    s.t1 = s.t2;
    s.t2 = 0;
}

// r = q + top * 2^(64n), less m once when that is not below m.
inline void mont_finish(u64 *r, const u64 *q, u64 top, const u64 *m, size_t n) {
    // Subtracts when there is a carry limb or q is at least m; with a carry limb, the final borrow
    // cancels it by wrap-around. Example with one limb: q 5, m 5, top 0 gives r 0.
    bool subtract = top != 0;
    if (!subtract) {
        subtract = true;  // equal counts as not below
        for (size_t i = n; i-- > 0;) {
            if (q[i] != m[i]) {
                subtract = q[i] > m[i];
                break;
            }
        }
    }
    if (subtract) {
        u64 borrow = 0;
        for (size_t i = 0; i < n; ++i) {
            // A wrapped 128-bit difference has its high bits all set, so bit 64 is the borrow.
            u128 d = static_cast<u128>(q[i]) - m[i] - borrow;
            r[i] = static_cast<u64>(d);
            borrow = static_cast<u64>(d >> 64) & 1;
        }
    } else {
        for (size_t i = 0; i < n; ++i) r[i] = q[i];
    }
}

// r = a * b / R mod m for a, b < m; q is n limbs of scratch. r may be a or b.
template <size_t kFixed>
void mont_mul_t(u64 *r, const u64 *a, const u64 *b, const u64 *m, u64 m0inv, u64 *q, size_t count) {
    // In the lower n columns the digit q[i] is chosen so that adding q[i] * m[0] zeroes the
    // column's low limb, which is then dropped, dividing by 2^64 per column.
    const size_t n = kFixed ? kFixed : count;
    Acc s{0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < i; ++j) {
            mac(s, a[j], b[i - j]);
            mac(s, q[j], m[i - j]);
        }
        mac(s, a[i], b[0]);
        // m0inv is -m^-1 mod 2^64, so s.t0 + q[i] * m[0] is 0 mod 2^64.
        q[i] = s.t0 * m0inv;
        mac(s, q[i], m[0]);
        next_column(s);
    }
    // Upper columns give the limbs of (a * b + q * m) / R, pairing only j from i - n + 1 to n - 1.
    for (size_t i = n; i < 2 * n; ++i) {
        for (size_t j = i - n + 1; j < n; ++j) {
            mac(s, a[j], b[i - j]);
            mac(s, q[j], m[i - j]);
        }
        // Quotient digit i - n is used by no later column.
        q[i - n] = s.t0;
        next_column(s);
    }
    // The carry left after the last column is the limb above n; r is written only here, after a
    // and b were last read.
    mont_finish(r, q, s.t0, m, n);
}

// r = a * a / R mod m, each cross product formed once and doubled.
template <size_t kFixed>
void mont_sqr_t(u64 *r, const u64 *a, const u64 *m, u64 m0inv, u64 *q, size_t count) {
    const size_t n = kFixed ? kFixed : count;
    Acc s{0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        Acc d{0, 0, 0};
        // Pairs with j < i - j are summed once into d and doubled, and even columns add the
        // diagonal once. Example: column 4 takes 2(a0a4 + a1a3) + a2^2.
        for (size_t j = 0; j < i - j; ++j) mac(d, a[j], a[i - j]);
        add_twice(s, d);
        if (i % 2 == 0) mac(s, a[i / 2], a[i / 2]);
        for (size_t j = 0; j < i; ++j) mac(s, q[j], m[i - j]);
        q[i] = s.t0 * m0inv;
        mac(s, q[i], m[0]);
        next_column(s);
    }
    for (size_t i = n; i < 2 * n; ++i) {
        Acc d{0, 0, 0};
        for (size_t j = i - n + 1; j < i - j; ++j) mac(d, a[j], a[i - j]);
        add_twice(s, d);
        if (i % 2 == 0 && i / 2 < n) mac(s, a[i / 2], a[i / 2]);
        for (size_t j = i - n + 1; j < n; ++j) mac(s, q[j], m[i - j]);
        q[i - n] = s.t0;
        next_column(s);
    }
    mont_finish(r, q, s.t0, m, n);
}

struct MontContext {
    size_t n;   // limbs
    u64 *m;     // modulus
    u64 m0inv;  // -m^-1 mod 2^64
    u64 *q;     // n limbs of scratch
};

inline void mont_mul(const MontContext &c, u64 *r, const u64 *a, const u64 *b) {
    // 32 limbs (2048 bits) take the instantiation with constant loop bounds; other sizes take the
    // general one.
    if (c.n == 32)
        mont_mul_t<32>(r, a, b, c.m, c.m0inv, c.q, 32);
    else
        mont_mul_t<0>(r, a, b, c.m, c.m0inv, c.q, c.n);
}

inline void mont_sqr(const MontContext &c, u64 *r, const u64 *a) {
    if (c.n == 32)
        mont_sqr_t<32>(r, a, c.m, c.m0inv, c.q, 32);
    else
        mont_sqr_t<0>(r, a, c.m, c.m0inv, c.q, c.n);
}

// Pairs words low word first; an odd word count leaves the top limb's high half zero. Example:
// words {1, 2, 3} into 2 limbs give {0x0000000200000001, 0x3}.
void limbs_from_words(u64 *l, size_t limbs, const uint32_t *w, size_t words) {
    for (size_t i = 0; i < limbs; ++i)
        l[i] = static_cast<u64>(word_at(w, words, 2 * i)) |
               (static_cast<u64>(word_at(w, words, 2 * i + 1)) << 32);
}

// Writes exactly `words` words: zero past the limbs, high halves beyond `words` dropped.
void words_from_limbs(uint32_t *w, size_t words, const u64 *l, size_t limbs) {
    for (size_t i = 0; i < words; ++i) {
        size_t k = i / 2;
        w[i] = k < limbs ? static_cast<uint32_t>(l[k] >> (32 * (i % 2))) : 0;
    }
}

void limbs_wipe(u64 *l, size_t limbs) {
    volatile u64 *v = l;
    for (size_t i = limbs; i-- > 0;) v[i] = 0;
    (void)v[0];
}

}  // namespace

// x is reduced, moved into Montgomery form with R^2, raised by the same bit or window walk as the
// division routines, and moved back. An even or zero modulus returns 1 before any allocation.
int bignum_words_mod_exp_mont(uint32_t *y, const uint32_t *x, const uint32_t *e, const uint32_t *m,
                              size_t n) {
    const size_t mwords = bignum_words_length(m, n);
    if (mwords == 0 || (m[0] & 1) == 0) return 1;
    const size_t t = bignum_bit_length(e, n);
    if (t == 0) {
        bignum_words_set(y, n, 1);
        return 0;
    }
    if (t == 1) return bignum_words_mod(y, x, n, m, n);

    // Limbs are the modulus's significant words rounded up to pairs: 64 words give 32 limbs, the
    // fixed-size path. x may be wider; division reduces it first.
    const size_t limbs = (mwords + 1) / 2;
    const size_t words = 2 * limbs;
    // A table of powers pays for itself only when many windows use it. A
    // public exponent has few bits set (65537 has two): there every set bit
    // costs one multiplication with or without the table, and building the
    // table would cost a squaring and multiplications on top.
    size_t set_bits = 0;
    for (size_t i = 0; i < t; ++i) set_bits += static_cast<size_t>(exponent_bit(e, i));
    unsigned width = bignum_window_width(t);
    // Plain square and multiply is chosen when set bits are no more than the table entries.
    // Example: 65537 is 17 bits, width 2 with 2 entries, and its 2 set bits drop it to width 1.
    if (width >= 2 && set_bits <= (size_t{1} << (width - 1))) width = 1;
    const size_t entries = width >= 2 ? size_t{1} << (width - 1) : 1;

    // One allocation holds every limb array: modulus, R^2, x^2, accumulator,
    // quotient digits, and the table of odd powers.
    const size_t total = limbs * (4 + entries) + 2 * limbs;
    u64 *pool = static_cast<u64 *>(std::calloc(total, sizeof(u64)));
    // Room for R^2 = 2^(64 * 2 * limbs), whose single set bit is in word 2 * words.
    uint32_t *scratch = bignum_alloc_words(2 * words + 1);
    // The modulus padded with zero words to the even word count, since the division takes one
    // divisor length.
    uint32_t *mpad = bignum_alloc_words(words);
    if (pool == nullptr || scratch == nullptr || mpad == nullptr) {
        std::free(pool);
        std::free(scratch);
        std::free(mpad);
        return 1;
    }
    MontContext c{limbs, pool, 0, pool + 4 * limbs};
    u64 *r2 = pool + limbs, *x2 = pool + 2 * limbs, *acc = pool + 3 * limbs;
    u64 *table = pool + 6 * limbs;

    limbs_from_words(c.m, limbs, m, mwords);
    u64 inv = c.m[0];  // correct to 3 bits; each step doubles that
    // m[0] is odd, so m[0]^2 is 1 mod 8; five doubling steps raise 3 bits of precision to 96, past
    // 64.
    for (int i = 0; i < 5; ++i) inv *= 2 - c.m[0] * inv;
    c.m0inv = 0 - inv;
    std::memcpy(mpad, m, mwords * sizeof(uint32_t));

    // R^2 mod m with R = 2^(64 limbs), by one long division.
    int status = 0;
    bignum_words_set(scratch, 2 * words + 1, 0);
    scratch[2 * words] = 1;
    // Dividend and remainder share scratch, which the division allows since it copies first; the
    // remainder is the low `words` words.
    if (bignum_words_divide(nullptr, scratch, scratch, 2 * words + 1, mpad, words) != 0) status = 1;
    limbs_from_words(r2, limbs, scratch, words);
    // x mod m, then into Montgomery form.
    if (status == 0 && bignum_words_divide(nullptr, scratch, x, n, mpad, words) != 0) status = 1;

    if (status == 0) {
        limbs_from_words(acc, limbs, scratch, words);
        // table[0] becomes (x mod m) * R^2 / R = x * R mod m, the Montgomery form of x.
        mont_mul(c, table, acc, r2);
        // Width 1: the bit walk of bignum_words_mod_exp_plain, with Montgomery products in place
        // of division.
        if (width < 2) {
            std::memcpy(acc, table, limbs * sizeof(u64));
            for (size_t i = t - 1; i-- > 0;) {
                mont_sqr(c, acc, acc);
                if (exponent_bit(e, i)) mont_mul(c, acc, acc, table);
            }
        } else {
            // x2 is x^2 in Montgomery form; entry i becomes x^(2i + 1).
            mont_sqr(c, x2, table);
            for (size_t i = 1; i < entries; ++i)
                mont_mul(c, table + i * limbs, table + (i - 1) * limbs, x2);
            bool first = true;
            size_t i = t;
            // The window walk of bignum_words_mod_exp; the top bit is set, so the first window
            // replaces acc's starting content.
            while (i > 0) {
                size_t top = i - 1;
                if (!exponent_bit(e, top)) {
                    mont_sqr(c, acc, acc);
                    i = top;
                    continue;
                }
                size_t low;
                unsigned v = window_at(e, top, width, &low);
                const u64 *entry = table + (v >> 1) * limbs;
                if (first) {
                    std::memcpy(acc, entry, limbs * sizeof(u64));
                    first = false;
                } else {
                    for (size_t s = low; s <= top; ++s) mont_sqr(c, acc, acc);
                    mont_mul(c, acc, acc, entry);
                }
                i = low;
            }
        }
        // Out of Montgomery form: times 1, divided by R.
        for (size_t i = 0; i < limbs; ++i) x2[i] = i == 0 ? 1 : 0;
        mont_mul(c, acc, acc, x2);
        // When 2 * limbs exceeds n, the dropped high word is zero, as the result is below m.
        words_from_limbs(y, n, acc, limbs);
    }
    // The pool is wiped, intermediate powers included; on failure y is not written.
    limbs_wipe(pool, total);
    std::free(pool);
    bignum_release_words(&scratch, 2 * words + 1);
    bignum_release_words(&mpad, words);
    return status;
}

// Zero exponent gives 1, exponent 1 gives x mod m, an odd modulus goes to Montgomery, and an even
// one to plain square and multiply below 16 exponent bits or division windows above. Example: an
// even modulus with a 3000-bit exponent gets width 7.
int bignum_words_mod_exp_entry(uint32_t *y, const uint32_t *x, const uint32_t *e, const uint32_t *m,
                               size_t n) {
    const size_t t = bignum_bit_length(e, n);
    if (t == 0) {
        bignum_words_set(y, n, 1);
        return 0;
    }
    if (t == 1) return bignum_words_mod(y, x, n, m, n);
    if (n > 0 && (m[0] & 1) != 0) return bignum_words_mod_exp_mont(y, x, e, m, n);
    const unsigned width = bignum_window_width(t);
    if (width <= 1) return bignum_words_mod_exp_plain(y, x, e, m, n);
    return bignum_words_mod_exp(y, x, e, m, n, width);
}

// Starts as zero: one cleared word, alloc 1, used 0.
BigNum *bignum_new(void) {
    (void)bignum_notice();
    BigNum *b = static_cast<BigNum *>(std::calloc(1, sizeof(BigNum)));
    if (b == nullptr) return nullptr;
    b->words = bignum_alloc_words(1);
    if (b->words == nullptr) {
        std::free(b);
        return nullptr;
    }
    b->alloc = 1;
    return b;
}

void bignum_free(BigNum **handle) {
    if (handle == nullptr || *handle == nullptr) return;
    BigNum *b = *handle;
    bignum_release_words(&b->words, b->alloc);
    std::free(b);
    *handle = nullptr;
}

// Shrinking clears the dropped words and lowers used but keeps the array. Growing copies into a
// larger array when needed; used stays as it was and words from used up to the new size are
// cleared. Example: used 2, alloc 2, resize to 5 gives alloc 5, words 2 to 4 zero, used still 2.
int bignum_resize(BigNum *b, uint64_t words) {
    if (words < b->used) {
        for (uint64_t i = words; i < b->used; ++i) b->words[i] = 0;
        b->used = words;
        return 0;
    }
    if (words > b->alloc) {
        uint32_t *grown = bignum_alloc_words(words);
        if (grown == nullptr) {
            // The number is left with no array: alloc and used are 0.
            bignum_release_words(&b->words, b->alloc);
            b->alloc = 0;
            b->used = 0;
            return 1;
        }
        std::memcpy(grown, b->words, b->alloc * sizeof(uint32_t));
        bignum_release_words(&b->words, b->alloc);
        b->words = grown;
        b->alloc = words;
    }
    for (uint64_t i = b->used; i < words; ++i) b->words[i] = 0;
    return 0;
}

uint64_t bignum_from_octets(BigNum *b, const uint8_t *bytes, uint64_t length) {
    // Four bytes per word, rounded up: 5 bytes take 2 words.
    const uint64_t words = (length + 3) / 4;
    if (bignum_resize(b, words) != 0) return 0;
    size_t filled = bignum_words_from_octets(b->words, words, bytes, length);
    b->used = bignum_words_length(b->words, words);
    return filled;
}

uint64_t bignum_to_octets(const BigNum *b, uint8_t *out, uint64_t length) {
    uint64_t bytes = (bignum_bit_length(b->words, b->used) + 7) / 8;
    if (bytes == 0) bytes = 1;
    if (out != nullptr && length != 0) bignum_words_to_octets(out, length, b->words, b->used);
    return bytes;
}

int bignum_mod_exp_sized(BigNum *y, BigNum *x, BigNum *e, BigNum *m) {
    // All four operands are padded to one word count, the largest used count and at least 1,
    // because the word routines take a single n; x, e and m keep their values and used counts.
    uint64_t n = x->used;
    if (e->used > n) n = e->used;
    if (m->used > n) n = m->used;
    if (n == 0) n = 1;
    if (bignum_resize(y, n) != 0 || bignum_resize(x, n) != 0 || bignum_resize(e, n) != 0 ||
        bignum_resize(m, n) != 0)
        return 1;
    // Marked full width for the call, then trimmed to its significant words.
    y->used = n;
    int status = bignum_words_mod_exp_entry(y->words, x->words, e->words, m->words, n);
    y->used = bignum_words_length(y->words, n);
    return status;
}

int bignum_mod_exp(BigNum *y, BigNum *x, BigNum *e, BigNum *m) {
    if (y == nullptr || x == nullptr || e == nullptr || m == nullptr) return 1;
    return bignum_mod_exp_sized(y, x, e, m);
}
