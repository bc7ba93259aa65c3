// Unsigned multiple-precision arithmetic of the signature verifier, sized for
// 2048-bit RSA public-key operations.
#ifndef DVX_PLATFORM_FILESIG_FILESIG_BIGNUM_H
#define DVX_PLATFORM_FILESIG_FILESIG_BIGNUM_H

#include <cstddef>
#include <cstdint>

// Least significant word first; `used` is the count of significant words (0 for
// zero) and `alloc` the capacity (at least 1).
struct BigNum {
    uint32_t *words;
    uint64_t used;
    uint64_t alloc;
};

const char *bignum_notice(void);
// NULL when memory runs out.
BigNum *bignum_new(void);
// Wipes and releases the number and clears the handle.
void bignum_free(BigNum **handle);
// 0, or 1 when a larger array cannot be allocated (the old one is then wiped
// and released).
int bignum_resize(BigNum *number, uint64_t words);
// Big-endian bytes; returns the words filled, 0 when the resize fails.
uint64_t bignum_from_octets(BigNum *number, const uint8_t *bytes, uint64_t length);
// Returns the value's byte length (at least 1); with an output, writes exactly
// `length` bytes big-endian, right-aligned, keeping the low bytes that fit.
uint64_t bignum_to_octets(const BigNum *number, uint8_t *out, uint64_t length);
// y = x^e mod m. 0 on success, 1 when memory runs out.
int bignum_mod_exp(BigNum *y, BigNum *x, BigNum *e, BigNum *m);
int bignum_mod_exp_sized(BigNum *y, BigNum *x, BigNum *e, BigNum *m);

// Word arrays: n words, least significant first. Products take 2n words.
uint32_t *bignum_alloc_words(size_t n);
// Wipes the n words of the array in *slot, releases it and clears the slot.
void bignum_release_words(uint32_t **slot, size_t n);
void bignum_words_wipe(uint32_t *a, size_t n);
void bignum_words_set(uint32_t *a, size_t n, uint32_t value);
size_t bignum_words_length(const uint32_t *a, size_t n);
size_t bignum_bit_length(const uint32_t *a, size_t n);
int bignum_words_compare(const uint32_t *a, const uint32_t *b, size_t n);
size_t bignum_words_from_octets(uint32_t *a, size_t n, const uint8_t *bytes, size_t length);
size_t bignum_words_to_octets(uint8_t *out, size_t length, const uint32_t *a, size_t n);
// r = a << bits over n words (r may be a); returns bits [32n, 32n + 32) of the
// unbounded result.
uint32_t bignum_words_shift_left(uint32_t *r, const uint32_t *a, size_t n, size_t bits);
// r = a >> bits over n words (r may be a); returns the 32 bits that fell out
// just below the result, top-aligned.
uint32_t bignum_words_shift_right(uint32_t *r, const uint32_t *a, size_t n, size_t bits);
void bignum_words_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, size_t n);
void bignum_words_square(uint32_t *r, const uint32_t *a, size_t n);
// q = a / d over n words; returns the remainder (0 for d or n of 0).
uint32_t bignum_words_div_word(uint32_t *q, const uint32_t *a, size_t n, uint32_t d);
// (hi:lo) / d for a d with its top bit set: 1 when hi >= d (hi is reduced by d
// first and the quotient's bit 32 is implied), else 0; -1 with q = r = 0 when
// d's top bit is clear.
int bignum_div_2by1(uint32_t *q, uint32_t *r, uint32_t hi, uint32_t lo, uint32_t d);
// Whether a * b exceeds (hi:lo).
int bignum_mul_compare(uint32_t a, uint32_t b, uint32_t hi, uint32_t lo);
// q (ulen words) and r (vlen words) of u / v; 0, or 0xFFFFFFFF for a zero
// divisor (q and r cleared). 1 when memory runs out.
uint32_t bignum_words_divide(uint32_t *q, uint32_t *r, const uint32_t *u, size_t ulen,
                             const uint32_t *v, size_t vlen);
// r (n words) = a (alen words) mod m (n words); 0, or 1 when memory runs out.
int bignum_words_mod(uint32_t *r, const uint32_t *a, size_t alen, const uint32_t *m, size_t n);
int bignum_words_mod_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, const uint32_t *m,
                         size_t n);
// Window width for an exponent of `bits` bits (0 to 8).
unsigned bignum_window_width(size_t bits);
// y = x^e mod m on n-word arrays, choosing the method; 0, or 1 on failure.
int bignum_words_mod_exp_entry(uint32_t *y, const uint32_t *x, const uint32_t *e, const uint32_t *m,
                               size_t n);
// Sliding window of the given width (at least 2), reduced by division.
int bignum_words_mod_exp(uint32_t *y, const uint32_t *x, const uint32_t *e, const uint32_t *m,
                         size_t n, unsigned width);
int bignum_words_mod_exp_plain(uint32_t *y, const uint32_t *x, const uint32_t *e, const uint32_t *m,
                               size_t n);
// The same windows in Montgomery form with 64-bit limbs; m must be odd.
int bignum_words_mod_exp_mont(uint32_t *y, const uint32_t *x, const uint32_t *e, const uint32_t *m,
                              size_t n);

#endif
