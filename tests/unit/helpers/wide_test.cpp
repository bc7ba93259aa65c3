// UTF-16 slots and string-array holders.
#include <string>

#include <gtest/gtest.h>

#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "fixture.h"

namespace {

// The UTF-8 input becomes UTF-16 in the slot, where U+1F600 takes a surrogate pair. Assigning the
// empty block releases the slot and sets it to null. A null slot pointer still returns 0, and
// enc_wide_release accepts both a null slot and a null pointer.
TEST(WideHelpers, AssignConvertsAndReleases) {
    char16_t *slot = nullptr;
    Str text("a\xc3\xa9\xf0\x9f\x98\x80");  // a, e acute, U+1F600
    EXPECT_EQ(enc_wide_assign(&slot, text.get()), 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(std::u16string(slot), std::u16string(u"a\u00e9\U0001F600"));
    EXPECT_EQ(enc_wide_assign(&slot, dstr_empty_block), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(enc_wide_assign(nullptr, text.get()), 0);
    enc_wide_release(&slot);
    enc_wide_release(nullptr);
}

// A second dup replaces the first copy. A null source or a null slot pointer returns 556 and
// leaves the current slot content as it was.
TEST(WideHelpers, DupReplacesTheSlot) {
    char16_t *slot = nullptr;
    EXPECT_EQ(enc_wide_dup(&slot, u"first"), 0);
    EXPECT_EQ(enc_wide_dup(&slot, u"second"), 0);
    EXPECT_EQ(std::u16string(slot), u"second");
    EXPECT_EQ(enc_wide_dup(&slot, nullptr), 556);
    EXPECT_EQ(enc_wide_dup(nullptr, u"x"), 556);
    EXPECT_EQ(std::u16string(slot), u"second");
    enc_wide_release(&slot);
    EXPECT_EQ(slot, nullptr);
}

// The caller owns the returned buffer and frees it with mem_free_unchecked. A null out pointer
// returns 22.
TEST(WideHelpers, StrToWideOut) {
    Str text("abc");
    char16_t *out = nullptr;
    EXPECT_EQ(enc_str_to_wide_out(text.get(), &out), 0);
    EXPECT_EQ(std::u16string(out), u"abc");
    mem_free_unchecked(out);
    EXPECT_EQ(enc_str_to_wide_out(text.get(), nullptr), 22);
}

// arr_str_free sets the holder to null. Freeing it again, freeing through a null pointer, and
// creating into a null pointer each return 556.
TEST(WideHelpers, StringArrayHolder) {
    StrArray *a = nullptr;
    ASSERT_EQ(arr_str_create(&a), 0);
    ASSERT_NE(a, nullptr);
    Str s("x");
    EXPECT_TRUE(arr_push(a, s.get()));
    EXPECT_EQ(arr_str_free(&a), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(arr_str_free(&a), 556);
    EXPECT_EQ(arr_str_free(nullptr), 556);
    EXPECT_EQ(arr_str_create(nullptr), 556);
}

}  // namespace
