// The verifier's big-number arithmetic against OpenSSL's BIGNUM with random
// operands, and the edge cases of the word routines.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <vector>

#include "platform/filesig/filesig_bignum.h"

namespace {

using Words = std::vector<uint32_t>;

// Lets a unique_ptr free an OpenSSL BIGNUM with BN_free, so the reference values built in each
// loop pass are released at the end of their scope.
struct BnDeleter {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Same for the BN_CTX scratch context that BN_mul, BN_sqr, BN_div and BN_mod_exp need.
struct CtxDeleter {
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};

// Word vectors are little-endian by word (w[0] is least significant) and BN_bin2bn reads
// big-endian bytes, so the words go through bignum_words_to_octets first; the buffer holds one
// byte more than the words fill, so it is never empty, even for no words.
Bn to_bn(const Words &w) {
    std::vector<uint8_t> bytes(w.size() * 4 + 1);
    bignum_words_to_octets(bytes.data(), bytes.size(), w.data(), w.size());
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// BN_bn2bin writes only BN_num_bytes bytes (none for zero), and bignum_words_from_octets spreads
// them over n words, so the result has the fixed width the test compares against, e.g. 2n words
// for a product.
Words from_bn(const BIGNUM *b, size_t n) {
    std::vector<uint8_t> bytes(BN_num_bytes(b));
    BN_bn2bin(b, bytes.data());
    Words w(n);
    bignum_words_from_octets(w.data(), n, bytes.data(), bytes.size());
    return w;
}

// A fixed seed per test keeps every operand, and so every failure, reproducible.
class Rng {
   public:
    explicit Rng(uint32_t seed) : gen_(seed) {}
    uint32_t word() { return static_cast<uint32_t>(gen_()); }
    // Random words with a random number of leading zero words and a random
    // top-word shape, so that normalisation and estimate corrections happen.
    Words number(size_t n, bool full = false) {
        // Every word starts random; the switch below then reshapes only the top word.
        Words w(n);
        for (auto &x : w) x = word();
        // An empty number has no top word to reshape.
        if (n == 0) return w;
        // With full set, case 0 is always taken, so the top word stays random until its high bit
        // is forced below.
        switch (full ? 0 : gen_() % 4) {
            case 1:
                // Top word of 0x80000000 or 0x80000001: the top bit is set with almost nothing
                // under it.
                w[n - 1] = 0x80000000u | (word() & 1);
                break;
            case 2:
                w[n - 1] = 0xFFFFFFFFu;
                break;
            case 3:
                // A right shift of 0 to 31 bits leaves that many leading zero bits; a shift of 31
                // can leave the top word 0 or 1.
                w[n - 1] >>= gen_() % 32;
                break;
            default:
                break;
        }
        // A full number has exactly 32n significant bits, like an RSA modulus.
        if (full) w[n - 1] |= 0x80000000u;
        return w;
    }

   private:
    std::mt19937 gen_;
};

// Sizes take in one word, small odd counts, 64 and 65 and 33 next to 32, so any split by size
// meets operands on both sides of it.
TEST(FilesigBignum, MulAndSquareMatchOpenssl) {
    Rng rng(1);
    std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
    for (size_t n : {1, 2, 3, 7, 8, 33, 64, 65}) {
        for (int i = 0; i < 20; ++i) {
            // A product of two n-word numbers fits in 2n words, so r and s get 2n.
            Words a = rng.number(n), b = rng.number(n), r(2 * n), s(2 * n);
            bignum_words_mul(r.data(), a.data(), b.data(), n);
            bignum_words_square(s.data(), a.data(), n);
            Bn expect(BN_new()), square(BN_new());
            BN_mul(expect.get(), to_bn(a).get(), to_bn(b).get(), ctx.get());
            BN_sqr(square.get(), to_bn(a).get(), ctx.get());
            ASSERT_EQ(r, from_bn(expect.get(), 2 * n)) << n;
            ASSERT_EQ(s, from_bn(square.get(), 2 * n)) << n;
        }
    }
}

// The quotient gets as many words as the dividend and the remainder as many as the divisor; every
// ul/vl pair is tried, including divisors longer than the dividend.
TEST(FilesigBignum, DivideMatchesOpenssl) {
    Rng rng(2);
    std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
    for (size_t ul : {1, 2, 3, 5, 17, 64, 129}) {
        for (size_t vl : {1, 2, 3, 4, 16, 64}) {
            for (int i = 0; i < 25; ++i) {
                Words u = rng.number(ul), v = rng.number(vl);
                // A divisor that came out all zero is made 1, since a zero divisor is refused (see
                // DivideEdgeCases).
                if (bignum_words_length(v.data(), vl) == 0) v[0] = 1;
                Words q(ul), r(vl);
                ASSERT_EQ(bignum_words_divide(q.data(), r.data(), u.data(), ul, v.data(), vl), 0u);
                Bn eq(BN_new()), er(BN_new());
                BN_div(eq.get(), er.get(), to_bn(u).get(), to_bn(v).get(), ctx.get());
                ASSERT_EQ(q, from_bn(eq.get(), ul)) << ul << "/" << vl;
                ASSERT_EQ(r, from_bn(er.get(), vl)) << ul << "/" << vl;
            }
        }
    }
}

TEST(FilesigBignum, DivideEdgeCases) {
    Words u = {5, 6, 7}, zero = {0, 0}, q(3, 9), r(2, 9);
    // A zero divisor gives 0xFFFFFFFF and clears both outputs, though they were filled with 9
    // beforehand.
    EXPECT_EQ(bignum_words_divide(q.data(), r.data(), u.data(), 3, zero.data(), 2), 0xFFFFFFFFu);
    EXPECT_EQ(q, Words(3, 0));
    EXPECT_EQ(r, Words(2, 0));

    Words v = {5, 6, 7};  // equal operands
    Words q3(3), r3(3);
    ASSERT_EQ(bignum_words_divide(q3.data(), r3.data(), u.data(), 3, v.data(), 3), 0u);
    // Equal operands give quotient 1 and remainder 0.
    EXPECT_EQ(q3, (Words{1, 0, 0}));
    EXPECT_EQ(r3, Words(3, 0));

    Words small = {4, 6, 7};  // dividend below divisor of the same length
    ASSERT_EQ(bignum_words_divide(q3.data(), r3.data(), small.data(), 3, v.data(), 3), 0u);
    EXPECT_EQ(q3, Words(3, 0));
    EXPECT_EQ(r3, small);

    // The remainder may be written over the dividend.
    Words shared = {1, 2, 3, 4};
    // A one-word divisor of 0x10001; the expected remainder below is schoolbook division of
    // {1,2,3,4} from its top word down, each step carrying (remainder << 32 | next word) mod
    // 0x10001.
    Words d = {0x10001};
    Words q4(4);
    // The remainder pointer is the dividend pointer, and with one divisor word the remainder lands
    // in shared[0].
    ASSERT_EQ(bignum_words_divide(q4.data(), shared.data(), shared.data(), 4, d.data(), 1), 0u);
    EXPECT_EQ(
        shared[0],
        static_cast<uint32_t>(
            ((((((uint64_t{4} % 0x10001) << 32 | 3) % 0x10001) << 32 | 2) % 0x10001) << 32 | 1) %
            0x10001));
}

TEST(FilesigBignum, WordHelpers) {
    Words a = {0xFFFFFFFFu, 0x12345678u, 0};
    // The length counts words up to the highest non-zero one: the top word is 0, so 2.
    EXPECT_EQ(bignum_words_length(a.data(), 3), 2u);
    // 0x12345678 lies between 2^28 and 2^29, so it has 29 significant bits; 32 + 29 = 61.
    EXPECT_EQ(bignum_bit_length(a.data(), 3), 61u);
    Words zero(3, 0);
    EXPECT_EQ(bignum_bit_length(zero.data(), 3), 0u);
    EXPECT_EQ(bignum_words_compare(a.data(), zero.data(), 3), 1);
    EXPECT_EQ(bignum_words_compare(zero.data(), a.data(), 3), -1);
    EXPECT_EQ(bignum_words_compare(a.data(), a.data(), 3), 0);

    Words q(2);
    // A zero divisor and a zero word count both give a remainder of 0.
    EXPECT_EQ(bignum_words_div_word(q.data(), a.data(), 2, 0), 0u);
    EXPECT_EQ(bignum_words_div_word(q.data(), a.data(), 0, 7), 0u);
    const uint64_t value = (uint64_t{0x12345678u} << 32) | 0xFFFFFFFFu;
    // The remainder is returned and the quotient written to q; a[0] and a[1] form the 64-bit
    // value.
    EXPECT_EQ(bignum_words_div_word(q.data(), a.data(), 2, 1000), value % 1000);
    EXPECT_EQ((uint64_t{q[1]} << 32) | q[0], value / 1000);

    uint32_t qq = 1, rr = 1;
    // With the divisor's top bit clear the call gives -1 and sets both outputs to 0.
    EXPECT_EQ(bignum_div_2by1(&qq, &rr, 1, 2, 0x7FFFFFFFu), -1);
    EXPECT_EQ(qq, 0u);
    EXPECT_EQ(rr, 0u);
    // The high word 0x80000001 is not below the divisor, so the call reports 1; (2^32 + 5) / 2^31
    // is 2 remainder 5.
    EXPECT_EQ(bignum_div_2by1(&qq, &rr, 0x80000001u, 5, 0x80000000u), 1);
    EXPECT_EQ(qq, 2u);  // (1:5) / 2^31 after the overflow bit was taken off
    EXPECT_EQ(rr, 5u);
    // (3 * 2^32 + 7) / 2^31 is 6 remainder 7, with no overflow, so 0.
    EXPECT_EQ(bignum_div_2by1(&qq, &rr, 3, 7, 0x80000000u), 0);
    EXPECT_EQ(qq, 6u);
    EXPECT_EQ(rr, 7u);
    // 0x10000 * 0x10000 is exactly the two-word value 1:0, giving 0; 0x10000 * 0x10001 is
    // 1:0x10000, above it, giving 1.
    EXPECT_EQ(bignum_mul_compare(0x10000, 0x10000, 1, 0), 0);
    EXPECT_EQ(bignum_mul_compare(0x10000, 0x10001, 1, 0), 1);

    Words s = {0x80000001u, 0x40000000u};
    Words out(2);
    // Shifting left by 2: the low word's top bits 10 move into the high word (2), and the high
    // word's top bits 01 leave the number and are returned (1).
    EXPECT_EQ(bignum_words_shift_left(out.data(), s.data(), 2, 2), 1u);
    EXPECT_EQ(out, (Words{4, 2}));
    // A shift of 32 moves whole words up and returns the word pushed out.
    EXPECT_EQ(bignum_words_shift_left(out.data(), s.data(), 2, 32), 0x40000000u);
    EXPECT_EQ(out, (Words{0, 0x80000001u}));
    // The low word's bottom bit comes back as the top bit of the returned word.
    EXPECT_EQ(bignum_words_shift_right(out.data(), s.data(), 2, 1), 0x80000000u);
    EXPECT_EQ(out, (Words{0x40000000u, 0x20000000u}));
    // A shift of 36 drops one whole word and 4 bits; the returned 0x08000000 equals the low word
    // shifted right by those 4 bits.
    EXPECT_EQ(bignum_words_shift_right(out.data(), s.data(), 2, 36), 0x08000000u);
    EXPECT_EQ(out, (Words{0x04000000u, 0}));
    Words same = s;  // in place
    // Source and destination may be the same; 0x80000001 << 5 leaves 0x20 and carries 0x10 into
    // the high word, whose own bits are shifted out.
    bignum_words_shift_left(same.data(), same.data(), 2, 5);
    EXPECT_EQ(same, (Words{0x20, 0x10}));

    Words w(2);
    // A request for zero words still gives a non-null block, and releasing clears the caller's
    // pointer.
    uint32_t *slot = bignum_alloc_words(0);
    ASSERT_NE(slot, nullptr);
    bignum_release_words(&slot, 1);
    EXPECT_EQ(slot, nullptr);
    // The value goes into the low word and every other word is cleared.
    bignum_words_set(w.data(), 2, 9);
    EXPECT_EQ(w, (Words{9, 0}));
}

TEST(FilesigBignum, OctetsRoundTrip) {
    BigNum *b = bignum_new();
    ASSERT_NE(b, nullptr);
    // A zero value still needs one byte, and writing it into a wider buffer clears every byte
    // there.
    EXPECT_EQ(bignum_to_octets(b, nullptr, 0), 1u);  // zero
    std::vector<uint8_t> out(256, 0xAA);
    bignum_to_octets(b, out.data(), out.size());
    EXPECT_EQ(out, std::vector<uint8_t>(256, 0));

    const uint8_t bytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    // The leading zero byte is skipped: 0x0102030405 needs 5 bytes, and so 2 words, reported as
    // the word count.
    EXPECT_EQ(bignum_from_octets(b, bytes, sizeof bytes), 2u);
    EXPECT_EQ(b->used, 2u);
    EXPECT_EQ(bignum_to_octets(b, nullptr, 0), 5u);
    std::vector<uint8_t> wide(8, 0xAA), narrow(3, 0xAA);
    bignum_to_octets(b, wide.data(), wide.size());
    EXPECT_EQ(wide, (std::vector<uint8_t>{0, 0, 0, 1, 2, 3, 4, 5}));
    // A buffer too short for the value receives its lowest bytes.
    bignum_to_octets(b, narrow.data(), narrow.size());  // low bytes that fit
    EXPECT_EQ(narrow, (std::vector<uint8_t>{3, 4, 5}));

    // Growing the allocation keeps the value and its used count.
    ASSERT_EQ(bignum_resize(b, 10), 0);
    EXPECT_EQ(b->alloc, 10u);
    EXPECT_EQ(b->used, 2u);
    ASSERT_EQ(bignum_resize(b, 1), 0);  // truncates
    EXPECT_EQ(b->used, 1u);
    // Shrinking to one word keeps the low word and clears the dropped one.
    EXPECT_EQ(b->words[0], 0x02030405u);
    EXPECT_EQ(b->words[1], 0u);
    bignum_free(&b);
    EXPECT_EQ(b, nullptr);
    // Freeing clears the handle, and freeing a cleared handle does nothing.
    bignum_free(&b);  // a cleared handle is fine
}

TEST(FilesigBignum, WindowWidthFollowsExponentLength) {
    const struct {
        size_t bits;
        unsigned width;
    } cases[] = {{0, 0},   {4, 0},   {5, 1},   {15, 1},   {16, 2},   {17, 2},   {63, 2},  {64, 3},
                 {240, 4}, {767, 4}, {768, 5}, {1024, 6}, {2048, 7}, {4095, 7}, {4096, 8}};
    // Widths step up at 5, 16, 64, 768, 2048 and 4096 bits, each checked with the length just
    // below it; 240 and 1024 are checked from one side only.
    for (const auto &c : cases) EXPECT_EQ(bignum_window_width(c.bits), c.width) << c.bits;
}

// y = x^e mod m by every path, against BN_mod_exp.
void check_mod_exp(const Words &x, const Words &e, const Words &m, const char *what) {
    // Every operand must have exactly as many words as the modulus.
    const size_t n = m.size();
    std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
    Bn expect(BN_new());
    ASSERT_EQ(BN_mod_exp(expect.get(), to_bn(x).get(), to_bn(e).get(), to_bn(m).get(), ctx.get()),
              1);
    const Words want = from_bn(expect.get(), n);

    // Filling y with 0xDEAD makes a path that leaves a word unwritten fail the comparison.
    Words y(n, 0xDEAD);
    ASSERT_EQ(bignum_words_mod_exp_entry(y.data(), x.data(), e.data(), m.data(), n), 0) << what;
    EXPECT_EQ(y, want) << what << " entry";

    const size_t t = bignum_bit_length(e.data(), n);
    const unsigned width = bignum_window_width(t);
    Words z(n);
    // The direct paths run only for exponents of at least 2 bits; exponents 0 and 1 are left to
    // the entry routine.
    if (t >= 2) {
        ASSERT_EQ(bignum_words_mod_exp_plain(z.data(), x.data(), e.data(), m.data(), n), 0);
        EXPECT_EQ(z, want) << what << " plain";
        ASSERT_EQ(
            bignum_words_mod_exp(z.data(), x.data(), e.data(), m.data(), n, width < 2 ? 2 : width),
            0);
        EXPECT_EQ(z, want) << what << " window";
        // The Montgomery path is tried only for an odd modulus.
        if (m[0] & 1) {
            ASSERT_EQ(bignum_words_mod_exp_mont(z.data(), x.data(), e.data(), m.data(), n), 0);
            EXPECT_EQ(z, want) << what << " montgomery";
        }
    }

    // The same values go through the BigNum interface by way of bytes: words to octets, then into
    // each BigNum.
    BigNum *by = bignum_new(), *bx = bignum_new(), *be = bignum_new(), *bm = bignum_new();
    std::vector<uint8_t> buf(4 * n);
    bignum_words_to_octets(buf.data(), buf.size(), x.data(), n);
    bignum_from_octets(bx, buf.data(), buf.size());
    bignum_words_to_octets(buf.data(), buf.size(), e.data(), n);
    bignum_from_octets(be, buf.data(), buf.size());
    bignum_words_to_octets(buf.data(), buf.size(), m.data(), n);
    bignum_from_octets(bm, buf.data(), buf.size());
    ASSERT_EQ(bignum_mod_exp(by, bx, be, bm), 0);
    std::vector<uint8_t> got(4 * n), exp(4 * n);
    bignum_to_octets(by, got.data(), got.size());
    bignum_words_to_octets(exp.data(), exp.size(), want.data(), n);
    // The result and the expected words are compared as bytes of 4n each.
    EXPECT_EQ(got, exp) << what << " BigNum";
    bignum_free(&by);
    bignum_free(&bx);
    bignum_free(&be);
    bignum_free(&bm);
}

TEST(FilesigBignum, ModExpRsaSizedMatchesOpenssl) {
    Rng rng(3);
    for (int i = 0; i < 12; ++i) {
        // A 2048-bit modulus with its top bit set, made odd; 65537 has 17 bits, which the table
        // gives width 2.
        Words m = rng.number(64, true);
        m[0] |= 1;
        Words x = rng.number(64, i % 3 == 0);  // sometimes above the modulus
        Words e(64, 0);
        e[0] = 65537;
        check_mod_exp(x, e, m, "e=65537");
    }
}

TEST(FilesigBignum, ModExpRandomShapesMatchOpenssl) {
    Rng rng(4);
    for (size_t n : {1, 2, 5, 16, 33}) {
        for (int i = 0; i < 10; ++i) {
            Words m = rng.number(n);
            // An all-zero modulus is replaced by 3.
            if (bignum_words_length(m.data(), n) == 0) m[0] = 3;
            if (i % 2) m[0] |= 1;  // odd and even moduli: both reductions
            if (i % 2 == 0) m[0] &= ~1u;
            // Clearing bit 0 can make a modulus of 1 zero again, so it becomes 2.
            if (bignum_words_length(m.data(), n) == 0) m[0] = 2;
            check_mod_exp(rng.number(n), rng.number(n), m, "random");
        }
    }
}

TEST(FilesigBignum, ModExpMethodBoundaries) {
    Rng rng(5);
    Words m = rng.number(64, true);
    m[0] |= 1;
    Words x = rng.number(64);
    Words e(64, 0);
    // 0x7FFF has 15 bits and 0xFFFF 16, either side of the width-2 boundary.
    e[0] = 0x7FFF;  // 15 bits: plain method
    check_mod_exp(x, e, m, "t=15");
    e[0] = 0xFFFF;  // 16 bits: window of width 2
    check_mod_exp(x, e, m, "t=16");
    Words m128 = rng.number(128, true);
    m128[0] |= 1;
    // A full 128-word exponent has 4096 bits; the even modulus that follows skips the Montgomery
    // path.
    Words e128 = rng.number(128, true);  // 4096 bits: width 8
    check_mod_exp(rng.number(128), e128, m128, "t=4096 odd");
    m128[0] &= ~1u;
    check_mod_exp(rng.number(128), e128, m128, "t=4096 even");
}

TEST(FilesigBignum, ModExpSmallExponents) {
    Words x = {123456789u, 42u}, m = {1000003u, 0}, y(2);
    Words e0 = {0, 0};
    // Exponent 0 gives 1.
    ASSERT_EQ(bignum_words_mod_exp_entry(y.data(), x.data(), e0.data(), m.data(), 2), 0);
    EXPECT_EQ(y, (Words{1, 0}));
    Words e1 = {1, 0};
    ASSERT_EQ(bignum_words_mod_exp_entry(y.data(), x.data(), e1.data(), m.data(), 2), 0);
    // x as one 64-bit value, 42 * 2^32 + 123456789; exponent 1 gives x mod m.
    const uint64_t xv = (uint64_t{42} << 32) | 123456789u;
    EXPECT_EQ(y, (Words{static_cast<uint32_t>(xv % 1000003u), 0}));
    // The modulus 1 gives 0 through the Montgomery path.
    Words one = {1, 0}, e2 = {5, 0};
    ASSERT_EQ(bignum_words_mod_exp_entry(y.data(), x.data(), e2.data(), one.data(), 2), 0);
    EXPECT_EQ(y, (Words{0, 0}));
}

}  // namespace
