// Tests of the message catalogue: lookups in catalogues built by the tool, the
// format calls, damaged files, path checks, the fatal load and sectioned files.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "foundation/status.h"
#include "logging/msgcat.h"
#include "logging/msgcat_int.h"
#include "tests/support/apr_env.h"
#include "tests/unit/msgcat/catalogue_builder.h"

namespace {

// Kept at namespace scope so the environment is registered during static initialisation, before
// any test runs.
const auto *kApr = dvx_test::register_apr_environment();

using cattest::narrow;

// Ids 0 .. 12; 3 and 11 have no text.
const char kSource[] =
    "# test catalogue\n"
    "0\t2\tM0\tCannot open file %1: %2\n"
    "1 0 M1 Plain text without placeholders\n"
    "2\t2\tM2\tA%1B%2\n"
    "4\t1\tM4\t[%1|%1|%1]\n"
    "5\t0\tM5\n"
    "6\t2\tM6\t%2 before %1\n"
    "7\t1\tM7\tGr\xC3\xB6\xC3\x9F"
    "e %1 \xE2\x82\xAC\n"
    "8\t0\tM8\t100%% sure\\tTab\\nLine\\\\\n"
    "9\t5\tM9\t%1,%2,%3,%4,%5\n"
    "10\t1\tM10\t\\sedge %1\\s\n"
    "12\t1\tM12\tlast %1\n";

// Each test gets a fresh temporary directory with kSource built and opened into cat_, so tests can
// damage copies of path_ without touching one another.
class CatalogueTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        path_ = cattest::build_catalogue(dir_, "cat", kSource);
        ASSERT_FALSE(path_.empty());
        // open yields -100 when the path cannot be widened, a value kept apart from the
        // catalogue's own codes.
        ASSERT_EQ(open(path_, &cat_), 0);
    }
    void TearDown() override {
        // cat_ stays null when SetUp stops before the open succeeds, and closing a null slot is an
        // error, so it is skipped.
        if (cat_ != nullptr) {
            EXPECT_EQ(msgcat_close(&cat_), 0);
        }
    }
    // Converts the UTF-8 path to the wide form msgcat_open takes and frees that copy whatever the
    // open returns.
    static int open(const std::string &path, MessageCatalogue **slot) {
        char16_t *wide = nullptr;
        if (enc_utf8_to_wide(&wide, path.c_str()) != 0) return -100;
        int rc = msgcat_open(slot, wide);
        mem_free(wide);
        return rc;
    }
    // The text of id with UTF-8 arguments, or "<none>" when the lookup fails.
    std::string get(int32_t id, const std::vector<std::u16string> &args) {
        std::vector<const char16_t *> a;
        for (const auto &s : args) a.push_back(s.c_str());
        // The argument array ends with a null pointer after the given arguments.
        a.push_back(nullptr);
        DynString out = dstr_new_cstr("<none>");
        msgcat_get(cat_, &out, id, a.data());
        std::string text(dstr_cstr(out), dstr_length(out));
        dstr_release(&out);
        return text;
    }

    dvx_test::TempDir dir_{"dvx-msgcat-"};
    std::string path_;
    MessageCatalogue *cat_ = nullptr;
};

struct LookupCase {
    int32_t id;
    std::vector<std::u16string> args;
    const char *expected;  // "<none>": no text
};

TEST_F(CatalogueTest, LooksUpTextsWithTheirArguments) {
    const LookupCase cases[] = {
        {0, {u"a.txt", u"denied"}, "Cannot open file a.txt: denied"},
        {1, {}, "Plain text without placeholders"},
        {1, {u"x"}, "<none>"},  // argument count differs
        {0, {u"a.txt"}, "<none>"},
        {2, {u"x", u"y"}, "AxBy"},
        {4, {u"ab"}, "[ab|ab|ab]"},  // one argument at three places
        {5, {}, ""},                 // empty text is a text
        {6, {u"one", u"two"}, "two before one"},
        {7,
         {u"\u65E5\u672C"},
         "Gr\xC3\xB6\xC3\x9F"
         "e \xE6\x97\xA5\xE6\x9C\xAC \xE2\x82\xAC"},
        {8, {}, "100% sure\tTab\nLine\\"},
        {9, {u"1", u"2", u"3", u"4", u"5"}, "1,2,3,4,5"},
        {10, {u"x"}, " edge x "},
        {12, {u""}, "last "},  // the highest id; an empty argument is an argument
        {3, {}, "<none>"},     // a gap: no text
        {11, {u"x"}, "<none>"},
        {13, {}, "<none>"},  // above the highest id
        {-1, {}, "<none>"},
        {1000000, {}, "<none>"},
    };
    for (const LookupCase &c : cases) {
        EXPECT_EQ(get(c.id, c.args), c.expected) << "id " << c.id;
    }
}

TEST_F(CatalogueTest, ArgumentsAfterTheFifthAreNeverRead) {
    // Exactly five pointers and no terminator: reading a sixth would run
    // off the array.
    const char16_t *five[5] = {u"1", u"2", u"3", u"4", u"5"};
    DynString out = dstr_empty_block;
    // Id 9 takes five arguments, so the lookup has everything it needs after the fifth pointer.
    msgcat_get(cat_, &out, 9, five);
    EXPECT_STREQ(dstr_cstr(out), "1,2,3,4,5");
    dstr_release(&out);
}

TEST_F(CatalogueTest, NullArgumentArrayMeansNone) {
    DynString out = dstr_empty_block;
    msgcat_get(cat_, &out, 1, nullptr);
    EXPECT_STREQ(dstr_cstr(out), "Plain text without placeholders");
    // A null catalogue leaves out holding the previous text.
    msgcat_get(nullptr, &out, 1, nullptr);  // no catalogue: unchanged
    EXPECT_STREQ(dstr_cstr(out), "Plain text without placeholders");
    // A null output must be accepted without writing anywhere.
    msgcat_get(cat_, nullptr, 1, nullptr);
    dstr_release(&out);
}

TEST_F(CatalogueTest, WideLookupResults) {
    const char16_t *args[] = {u"f", u"e", nullptr};
    char16_t *text = nullptr;
    EXPECT_EQ(msgcat_get_wide(cat_, &text, 0, args), 0);
    EXPECT_EQ(narrow(text), "Cannot open file f: e");
    // A second lookup into the same slot replaces (and frees) the first text.
    EXPECT_EQ(msgcat_get_wide(cat_, &text, 1, nullptr), 0);
    EXPECT_EQ(narrow(text), "Plain text without placeholders");
    EXPECT_EQ(msgcat_get_wide(cat_, &text, 3, nullptr), MSGCAT_E_NO_MESSAGE);
    // Id 0 needs two arguments; a null array supplies none, and the count mismatch reports the
    // same code as a gap.
    EXPECT_EQ(msgcat_get_wide(cat_, &text, 0, nullptr), MSGCAT_E_NO_MESSAGE);
    // A negative id counts as a bad argument, not as a missing message like the gap at 3.
    EXPECT_EQ(msgcat_get_wide(cat_, &text, -2, nullptr), MSGCAT_E_ARGUMENT);
    EXPECT_EQ(msgcat_get_wide(nullptr, &text, 1, nullptr), MSGCAT_E_ARGUMENT);
    EXPECT_EQ(msgcat_get_wide(cat_, nullptr, 1, nullptr), MSGCAT_E_ARGUMENT);
    // None of the failed lookups above touched the earlier text in the slot.
    EXPECT_EQ(narrow(text), "Plain text without placeholders");
    enc_wide_release(&text);
}

struct TypeCase {
    int type;
    const char *expected;
};

// Formats id 12 ("last %1") with one argument, passing after each type tag a value of the kind
// that tag names; the size 0 asks for an allocated result, freed with std::free.
int format_one(const MessageTable *t, int type, char16_t **out) {
    switch (type) {
        case MSGARG_INT:
            return msgcat_format(t, 12, 1, out, 0, type, -5);
        case MSGARG_LONG:
            return msgcat_format(t, 12, 1, out, 0, type, 2147483647);
        case MSGARG_ULONG:
            return msgcat_format(t, 12, 1, out, 0, type, 4294967295u);
        case MSGARG_CHAR:
            return msgcat_format(t, 12, 1, out, 0, type, 'q');
        case MSGARG_WCHAR:
            return msgcat_format(t, 12, 1, out, 0, type, 0xE9);
        case MSGARG_NARROW:
            return msgcat_format(t, 12, 1, out, 0, type, "narrow");
        case MSGARG_WIDE:
            return msgcat_format(t, 12, 1, out, 0, type, u"wide");
        default:
            return msgcat_format(t, 12, 1, out, 0, type, 0);
    }
}

// Tags 0, 8 and -1 are outside the known set, so they must fail with MSGCAT_E_ARG_TYPE and leave
// out null.
TEST_F(CatalogueTest, FormatsEachArgumentType) {
    const TypeCase cases[] = {
        {MSGARG_INT, "last -5"},
        {MSGARG_LONG, "last 2147483647"},
        {MSGARG_ULONG, "last 4294967295"},
        {MSGARG_CHAR, "last q"},
        {MSGARG_WCHAR, "last \xC3\xA9"},
        {MSGARG_NARROW, "last narrow"},
        {MSGARG_WIDE, "last wide"},
        {0, nullptr},
        {8, nullptr},
        {-1, nullptr},
    };
    for (const TypeCase &c : cases) {
        char16_t *out = nullptr;
        int rc = format_one(&cat_->table, c.type, &out);
        if (c.expected == nullptr) {
            EXPECT_EQ(rc, MSGCAT_E_ARG_TYPE) << c.type;
            EXPECT_EQ(out, nullptr);
        } else {
            EXPECT_EQ(rc, 0) << c.type;
            EXPECT_EQ(narrow(out), c.expected);
        }
        // The failing cases leave out null, and freeing a null pointer does nothing.
        std::free(out);
    }
}

TEST_F(CatalogueTest, NullTextArgumentsPrintNull) {
    char16_t *out = nullptr;
    ASSERT_EQ(msgcat_format(&cat_->table, 12, 1, &out, 0, MSGARG_WIDE,
                            static_cast<const char16_t *>(nullptr)),
              0);
    // A null wide string is written as "(null)" rather than read.
    EXPECT_EQ(narrow(out), "last (null)");
    std::free(out);
}

TEST_F(CatalogueTest, CountMismatchBuildsTheTextAnyway) {
    char16_t *out = nullptr;
    // Fewer arguments: the missing one inserts nothing.
    EXPECT_EQ(msgcat_format(&cat_->table, 2, 1, &out, 0, MSGARG_WIDE, u"x"), MSGCAT_E_ARG_COUNT);
    EXPECT_EQ(narrow(out), "AxB");
    std::free(out);
    out = nullptr;
    // More arguments: the extra ones are ignored.
    EXPECT_EQ(msgcat_format(&cat_->table, 1, 2, &out, 0, MSGARG_INT, 1, MSGARG_INT, 2),
              MSGCAT_E_ARG_COUNT);
    EXPECT_EQ(narrow(out), "Plain text without placeholders");
    std::free(out);
}

// Sizes here are in bytes: sizeof small is 16 for 8 units, and the needed size is halved to get
// units.
TEST_F(CatalogueTest, CallerBufferTooSmallGetsTheNeededSize) {
    const std::u16string arg(40, u'z');
    char16_t small[8];
    for (char16_t &c : small) c = u'#';
    char16_t *buffer = small;
    int needed = msgcat_format(&cat_->table, 4, 1, &buffer, sizeof small, MSGARG_WIDE, arg.c_str());
    ASSERT_GT(needed, static_cast<int>(sizeof small));
    // A buffer too small for the result is left as it was.
    EXPECT_EQ(small[0], u'#');  // untouched
    // The size handed back is enough, although the argument appears three times.
    std::vector<char16_t> big(static_cast<size_t>(needed) / 2);
    buffer = big.data();
    ASSERT_EQ(msgcat_format(&cat_->table, 4, 1, &buffer, static_cast<size_t>(needed), MSGARG_WIDE,
                            arg.c_str()),
              0);
    std::string z(40, 'z');
    EXPECT_EQ(narrow(big.data()), "[" + z + "|" + z + "|" + z + "]");
}

TEST_F(CatalogueTest, RepeatedLongArgumentFitsTheAllocatedBuffer) {
    // Sized by text plus arguments once, the buffer would be overrun here.
    const std::u16string arg(5000, u'w');
    char16_t *out = nullptr;
    ASSERT_EQ(msgcat_format(&cat_->table, 4, 1, &out, 0, MSGARG_WIDE, arg.c_str()), 0);
    // 3 × 5000 units of argument plus the 4 brackets and bars of id 4's text.
    EXPECT_EQ(sys_u16len(out), 3u * 5000 + 4);
    std::free(out);
}

TEST_F(CatalogueTest, FormatRejectsBadTablesAndIds) {
    char16_t *out = nullptr;
    // A zero-initialised table is not valid, so formatting and freeing it are refused.
    MessageTable invalid{};
    EXPECT_EQ(msgcat_format(&invalid, 1, 0, &out, 0), MSGCAT_E_INVALID);
    EXPECT_EQ(msgcat_format(nullptr, 1, 0, &out, 0), MSGCAT_E_INVALID);
    // 13 is above the highest id, 3 is a gap and -1 is negative; all three report no text, and out
    // stays null.
    EXPECT_EQ(msgcat_format(&cat_->table, 13, 0, &out, 0), MSGCAT_E_NO_TEXT);
    EXPECT_EQ(msgcat_format(&cat_->table, 3, 0, &out, 0), MSGCAT_E_NO_TEXT);
    EXPECT_EQ(msgcat_format(&cat_->table, -1, 0, &out, 0), MSGCAT_E_NO_TEXT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(msgcat_table_free(&invalid), MSGCAT_E_INVALID);
}

TEST_F(CatalogueTest, OpenAndCloseArguments) {
    MessageCatalogue *other = nullptr;
    EXPECT_EQ(msgcat_open(nullptr, u"x"), MSGCAT_E_ARGUMENT);
    EXPECT_EQ(msgcat_open(&other, nullptr), MSGCAT_E_ARGUMENT);
    // Closing a slot that holds no catalogue is an argument error.
    EXPECT_EQ(msgcat_close(&other), MSGCAT_E_ARGUMENT);
    EXPECT_EQ(msgcat_close(nullptr), MSGCAT_E_ARGUMENT);
    // A failed open leaves the slot as it was.
    MessageCatalogue *kept = cat_;
    // The failed open must not overwrite cat_, which TearDown still closes.
    EXPECT_EQ(open(dir_.file("missing.dxr"), &cat_), FND_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(cat_, kept);
    ASSERT_EQ(open(path_, &other), 0);
    // Unloading empties the slot as well as releasing the catalogue.
    EXPECT_EQ(msgcat_unload(&other), 0);
    EXPECT_EQ(other, nullptr);
}

TEST_F(CatalogueTest, TrailingBytesAfterTheBlockAreIgnored) {
    // A signature block appended to the file does not disturb reading.
    std::string file;
    ASSERT_TRUE(dvx_test::read_file(path_, &file));
    // The reader takes the block's offset and size from the header, so 700 bytes after the block
    // are never read.
    file += std::string(700, '\x5A');
    std::string signed_path = dir_.file("signed.dxr");
    ASSERT_TRUE(dvx_test::write_file(signed_path, file));
    MessageCatalogue *other = nullptr;
    ASSERT_EQ(open(signed_path, &other), 0);
    DynString out = dstr_empty_block;
    msgcat_get(other, &out, 1, nullptr);
    EXPECT_STREQ(dstr_cstr(out), "Plain text without placeholders");
    dstr_release(&out);
    msgcat_close(&other);
}

// Damaged files. Each is made from the good catalogue by one change.
struct DamageCase {
    const char *name;
    void (*damage)(std::string *file);
    int expected;
};

// EXPECT rather than ASSERT because the helper returns a value; a failed split is reported and the
// empty parts still returned.
cattest::Parts parts_of(const std::string &file) {
    cattest::Parts parts;
    EXPECT_TRUE(cattest::split(file, &parts));
    return parts;
}

// Changes a word of the inflated table and packs the file again.
void patch_table(std::string *file, size_t at, uint32_t value) {
    // join recomputes the compressed and table sizes in the header, so the file differs from the
    // good one only in the patched table word.
    cattest::Parts parts = parts_of(*file);
    cattest::set_u32(&parts.table, at, value);
    *file = cattest::join(parts);
}

// Offset of the entry of id.
constexpr size_t entry(uint32_t id) {
    // Each entry is 16 bytes: +0 text offset, +4 size, +8 text length (where its placeholder list
    // starts), +12 argument count.
    return 16 * static_cast<size_t>(id);
}

// A catalogue whose block is big enough (4 MiB and more) for the stated
// table size 0xFFFFFFFF to pass the compression-ratio check: the size plus
// one wraps to 0 in 32 bits, and inflating then writes past the buffer.
std::string huge_table_size(const std::string &good) {
    cattest::Parts parts = parts_of(good);
    // 4400 KiB is 4,505,600 bytes, above the 4 MiB the ratio check needs.
    parts.table.resize(4400u << 10);
    uint32_t x = 12345;
    for (size_t i = 0; i < parts.table.size(); ++i) {
        x = x * 1103515245u + 12345u;  // incompressible filler
        // Only the top byte of the generator's state is taken, since its low bits repeat with
        // short periods.
        parts.table[i] = static_cast<char>(x >> 24);
    }
    std::string file = cattest::join(parts);
    // join wrote the real table size at offset 20; the stated size is replaced only after packing.
    cattest::set_u32(&file, 20, 0xFFFFFFFFu);
    return file;
}

// Header words patched below: bytes 0 to 3 the magic, 8 the highest id, 12 the block offset, 16
// the compressed size and 20 the table size; a block offset of 0 is the only case that expects
// MSGCAT_E_NOMEM.
const DamageCase kDamage[] = {
    {"wrong magic", [](std::string *f) { (*f)[3] = 'X'; }, MSGCAT_E_READ},
    {"header cut short", [](std::string *f) { f->resize(35); }, MSGCAT_E_READ},
    {"empty file", [](std::string *f) { f->clear(); }, MSGCAT_E_READ},
    {"block offset 0", [](std::string *f) { cattest::set_u32(f, 12, 0); }, MSGCAT_E_NOMEM},
    {"block offset past the end",
     [](std::string *f) { cattest::set_u32(f, 12, static_cast<uint32_t>(f->size())); },
     MSGCAT_E_READ},
    {"block offset above 2^31", [](std::string *f) { cattest::set_u32(f, 12, 0x80000000u); },
     MSGCAT_E_READ},
    {"block cut short", [](std::string *f) { f->resize(f->size() - 5); }, MSGCAT_E_READ},
    {"compressed size too large",
     [](std::string *f) { cattest::set_u32(f, 16, cattest::get_u32(*f, 16) + 100); },
     MSGCAT_E_READ},
    {"table inflates one byte short",
     [](std::string *f) { cattest::set_u32(f, 20, cattest::get_u32(*f, 20) + 1); }, MSGCAT_E_READ},
    {"table inflates one byte long",
     [](std::string *f) { cattest::set_u32(f, 20, cattest::get_u32(*f, 20) - 1); }, MSGCAT_E_READ},
    {"table size absurd", [](std::string *f) { cattest::set_u32(f, 20, 0xFFFFFFF0u); },
     MSGCAT_E_READ},
    {"table size 0", [](std::string *f) { cattest::set_u32(f, 20, 0); }, MSGCAT_E_READ},
    {"damaged zlib data",
     [](std::string *f) {
         // Inverts eight bytes a little way into the compressed block, which starts at 36.
         for (size_t i = 40; i < 48 && i < f->size(); ++i) (*f)[i] = static_cast<char>(~(*f)[i]);
     },
     MSGCAT_E_READ},
    {"not zlib at all",
     [](std::string *f) {
         // Replaces the whole compressed block with 'x' bytes, keeping the header intact.
         for (size_t i = 36; i < f->size(); ++i) (*f)[i] = 'x';
     },
     MSGCAT_E_READ},
    {"highest id beyond the entries", [](std::string *f) { cattest::set_u32(f, 8, 0x0FFFFFFFu); },
     MSGCAT_E_READ},
    {"highest id wraps", [](std::string *f) { cattest::set_u32(f, 8, 0xFFFFFFFFu); },
     MSGCAT_E_READ},
    {"text offset outside", [](std::string *f) { patch_table(f, entry(1), 0x7FFFFFF0u); },
     MSGCAT_E_READ},
    {"text length outside", [](std::string *f) { patch_table(f, entry(1) + 8, 0x10000u); },
     MSGCAT_E_READ},
    {"text size below its length", [](std::string *f) { patch_table(f, entry(0) + 4, 3); },
     MSGCAT_E_READ},
    {"text size above the table", [](std::string *f) { patch_table(f, entry(0) + 4, 0x7FFFFFFFu); },
     MSGCAT_E_READ},
    {"placeholder list without end",
     [](std::string *f) {
         // The last text's list ends the table: its end marker becomes one
         // more placeholder, still in order, with nothing after it.
         cattest::Parts parts = parts_of(*f);
         // Id 12 is the highest and its list ends the table; its last eight bytes become argument
         // 1 at the offset equal to the text's length, one more placeholder with no end after it.
         uint32_t length = cattest::get_u32(parts.table, entry(12) + 8);
         cattest::set_u32(&parts.table, parts.table.size() - 8, 1);
         cattest::set_u32(&parts.table, parts.table.size() - 4, length);
         *f = cattest::join(parts);
     },
     MSGCAT_E_READ},
    {"placeholder past its text",
     [](std::string *f) {
         cattest::Parts parts = parts_of(*f);
         uint32_t text = cattest::get_u32(parts.table, entry(2));
         uint32_t length = cattest::get_u32(parts.table, entry(2) + 8);
         // text + length is where id 2's list begins; the word 4 bytes on is the first
         // placeholder's offset, set to length + 1 = 3, past "AB".
         cattest::set_u32(&parts.table, text + length + 4, length + 1);
         *f = cattest::join(parts);
     },
     MSGCAT_E_READ},
    {"last placeholder past its text, still in order",
     [](std::string *f) {
         // Text 2 is "AB" with placeholders at 1 and 2: move the second to 3.
         cattest::Parts parts = parts_of(*f);
         uint32_t text = cattest::get_u32(parts.table, entry(2));
         uint32_t length = cattest::get_u32(parts.table, entry(2) + 8);
         // The word 12 bytes into the list is the second placeholder's offset; 3 is still above
         // the first at 1 but past "AB".
         cattest::set_u32(&parts.table, text + length + 12, length + 1);
         *f = cattest::join(parts);
     },
     MSGCAT_E_READ},
    {"table size 0xFFFFFFFF over a block large enough to state it",
     [](std::string *f) { *f = huge_table_size(*f); }, MSGCAT_E_READ},
    {"placeholders out of order",
     [](std::string *f) {
         // Text 2 is "AB" with placeholders at 1 and 2: make the second 0.
         cattest::Parts parts = parts_of(*f);
         uint32_t text = cattest::get_u32(parts.table, entry(2));
         uint32_t length = cattest::get_u32(parts.table, entry(2) + 8);
         // Setting the second offset to 0 puts it before the first at 1.
         cattest::set_u32(&parts.table, text + length + 12, 0);
         *f = cattest::join(parts);
     },
     MSGCAT_E_READ},
};

// Each damaged copy is written to the same file; a rejected open must return the expected code and
// leave the slot null.
TEST_F(CatalogueTest, DamagedFilesAreRejected) {
    std::string good;
    ASSERT_TRUE(dvx_test::read_file(path_, &good));
    for (const DamageCase &c : kDamage) {
        std::string file = good;
        c.damage(&file);
        std::string damaged = dir_.file("damaged.dxr");
        ASSERT_TRUE(dvx_test::write_file(damaged, file));
        MessageCatalogue *other = nullptr;
        EXPECT_EQ(open(damaged, &other), c.expected) << c.name;
        EXPECT_EQ(other, nullptr) << c.name;
        // Closed only when an open wrongly succeeded, so that failure does not leak the catalogue.
        if (other != nullptr) msgcat_close(&other);
    }
}

TEST_F(CatalogueTest, RebuiltFileStillLoads) {
    // The damage helpers pack files the way the reader expects.
    std::string good;
    ASSERT_TRUE(dvx_test::read_file(path_, &good));
    std::string rebuilt_path = dir_.file("rebuilt.dxr");
    // Splitting and joining without change must give a file that opens, otherwise the damage cases
    // would be measuring join instead of the change they make.
    ASSERT_TRUE(dvx_test::write_file(rebuilt_path, cattest::join(parts_of(good))));
    MessageCatalogue *other = nullptr;
    ASSERT_EQ(open(rebuilt_path, &other), 0);
    msgcat_close(&other);
}

TEST_F(CatalogueTest, TableReadClosesTheFileOnEveryPath) {
    // A file whose header is damaged: the read fails and still closes it.
    std::string damaged = dir_.file("bad.dxr");
    ASSERT_TRUE(dvx_test::write_file(damaged, std::string(10, 'x')));
    // msgcat_table_read takes the opened file, so the test never closes it; a leak would show on
    // the failing path as well as the good one.
    MessageFile *file = msgcat_file_open(damaged.c_str(), nullptr, "rb");
    ASSERT_NE(file, nullptr);
    MessageTable table{};
    EXPECT_EQ(msgcat_table_read(file, &table), MSGCAT_E_READ);
    EXPECT_EQ(table.valid, 0);
    file = msgcat_file_open(path_.c_str(), nullptr, "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(msgcat_table_read(file, &table), 0);
    EXPECT_EQ(table.valid, 1);
    EXPECT_EQ(table.highest_id, 12u);
    EXPECT_EQ(msgcat_table_free(&table), 0);
    // Freeing clears the table's valid mark, so a second free is refused.
    EXPECT_EQ(msgcat_table_free(&table), MSGCAT_E_INVALID);
    EXPECT_EQ(msgcat_file_open(dir_.file("none").c_str(), nullptr, "rb"), nullptr);
}

// Stands in for the access check, returning nonzero so every path counts as unreadable.
int refuse_access(const char *, int) {
    return 13;
}

struct PathCase {
    const char *relative;  // below the test directory
    int expected;
};

TEST_F(CatalogueTest, PathChecks) {
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("sub")));
    ASSERT_TRUE(dvx_test::write_file(dir_.file("plain"), "x"));
    const PathCase cases[] = {
        {"cat.dxr", 0},
        {"sub", FND_ERR_PATH_NOT_FILE},
        {"sub/", FND_ERR_PATH_NOT_FILE},
        {"cat.dxr/", FND_ERR_PATH_NOT_FILE},
        {"cat.dxr\\", FND_ERR_PATH_NOT_FILE},
        {"missing.dxr", FND_ERR_PATH_NOT_FOUND},
        {"plain/below.dxr", FND_ERR_PATH_NOT_FOUND},  // a parent that is a file
    };
    for (const PathCase &c : cases) {
        EXPECT_EQ(msgcat_check_path(dir_.file(c.relative).c_str()), c.expected) << c.relative;
    }
    EXPECT_EQ(msgcat_check_path(""), FND_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(msgcat_check_path(nullptr), FND_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(msgcat_check_path("/dev/null"), FND_ERR_PATH_NOT_FILE);

    // The previous check is restored below; EXPECT lets the test run on to that line even when a
    // check fails.
    MsgcatAccessFn previous = msgcat_set_access_check(refuse_access);
    EXPECT_EQ(msgcat_check_path(path_.c_str()), FND_ERR_PATH_NOT_READABLE);
    MessageCatalogue *other = nullptr;
    // The open goes through the same access check and fails with the same code.
    EXPECT_EQ(open(path_, &other), FND_ERR_PATH_NOT_READABLE);
    msgcat_set_access_check(previous);
    EXPECT_EQ(msgcat_check_path(path_.c_str()), 0);
}

TEST_F(CatalogueTest, Utf8AppendKeepsToItsCapacity) {
    char16_t buffer[6];
    size_t used = 0;
    const auto *bytes = reinterpret_cast<const uint8_t *>("abc\xE2\x82\xAC");
    // "abc" and the euro sign are six bytes but four UTF-16 units.
    ASSERT_EQ(msgcat_utf8_append(buffer, 6, &used, bytes, 6), 0);
    EXPECT_EQ(used, 4u);
    // Terminated here so that narrow can read the units appended so far.
    buffer[used] = 0;
    EXPECT_EQ(narrow(buffer), "abc\xE2\x82\xAC");
    // Two more units do not fit with the terminator.
    EXPECT_EQ(msgcat_utf8_append(buffer, 6, &used, bytes, 2), MSGCAT_E_NOMEM);
    EXPECT_EQ(used, 4u);
    // One more unit makes five, which still leaves room for the terminator.
    EXPECT_EQ(msgcat_utf8_append(buffer, 6, &used, bytes, 1), 0);
    EXPECT_EQ(used, 5u);
}

// The catalogue placed inside a larger file behind a section marker.
struct SectionCase {
    size_t marker_at;  // offset of "DXR:<name>\0" in the file
    size_t gap;        // bytes between the marker's NUL and the magic
    bool found;
};

// The file is filler, the marker, a gap of filler and the catalogue; msgcat_file_open with a
// section name must set base to where the magic starts.
TEST_F(CatalogueTest, SectionSearchFindsTheMagicAfterItsMarker) {
    std::string catalogue;
    ASSERT_TRUE(dvx_test::read_file(path_, &catalogue));
    const std::string marker("DXR:texts\0", 10);
    const SectionCase cases[] = {
        {0, 0, true},     {17, 5, true},    {3066, 2, true},  // the marker crosses a window edge
        {3070, 60, true}, {4090, 10, true}, {9000, 0, true},
        {100, 64, false},  // the magic too far behind the marker
    };
    for (const SectionCase &c : cases) {
        std::string file(c.marker_at, '.');
        file += marker;
        file += std::string(c.gap, '-');
        size_t base = file.size();
        file += catalogue;
        std::string sectioned = dir_.file("sectioned.bin");
        ASSERT_TRUE(dvx_test::write_file(sectioned, file));
        MessageFile *f = msgcat_file_open(sectioned.c_str(), "texts", "rb");
        ASSERT_NE(f, nullptr);
        // When nothing is found base stays 0, and the read then fails because the file starts with
        // filler instead of the magic.
        EXPECT_EQ(f->base, c.found ? static_cast<int64_t>(base) : 0) << c.marker_at;
        MessageTable table{};
        // The read closes the file whether it succeeds or not, so f is not closed inside the loop.
        EXPECT_EQ(msgcat_table_read(f, &table), c.found ? 0 : MSGCAT_E_READ) << c.marker_at;
        // Valid is set only by a successful read, so only then is there a table to format and
        // free.
        if (table.valid == 1) {
            char16_t *out = nullptr;
            EXPECT_EQ(msgcat_format(&table, 1, 0, &out, 0), 0);
            EXPECT_EQ(narrow(out), "Plain text without placeholders");
            std::free(out);
            msgcat_table_free(&table);
        }
    }
    // Another section name is not found.
    std::string file = marker + catalogue;
    std::string sectioned = dir_.file("other.bin");
    ASSERT_TRUE(dvx_test::write_file(sectioned, "xx" + file));
    MessageFile *f = msgcat_file_open(sectioned.c_str(), "other", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->base, 0);
    // No table read took this file, so it is closed here.
    msgcat_file_close(f);
}

// The fatal load. No catalogue is held open here: the forked child ends
// without releasing what it holds.
class LoadDeathTest : public ::testing::Test {
   protected:
    // Only builds the catalogue; each death check opens it inside the forked child.
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        path_ = cattest::build_catalogue(dir_, "cat", kSource);
        ASSERT_FALSE(path_.empty());
    }
    dvx_test::TempDir dir_{"dvx-msgcat-"};
    std::string path_;
};

// msgcat_load ends the process on failure; exit code 7 can only come from the line after a
// successful load.
void load_and_report(const std::string &path) {
    MessageCatalogue *cat = nullptr;
    DynString p = dstr_new_cstr(path.c_str());
    msgcat_load(&cat, p);
    dstr_release(&p);
    msgcat_close(&cat);
    std::exit(7);  // reached only when the load succeeded
}

TEST_F(LoadDeathTest, AFailedLoadEndsTheProcessWithItsReason) {
    // The default style forks this very process, so the paths made here hold.
    std::string missing = dir_.file("missing.dxr");
    // A failed load exits with 255 and writes the file's name and the reason on standard error.
    EXPECT_EXIT(load_and_report(missing), ::testing::ExitedWithCode(255),
                "Cannot open file " + missing + "\\. Reason: Path does not exist\\.\n$");
    EXPECT_EXIT(load_and_report(dir_.path()), ::testing::ExitedWithCode(255),
                "Reason: Path is not a file\\.\n$");

    std::string good;
    ASSERT_TRUE(dvx_test::read_file(path_, &good));
    std::string damaged = dir_.file("short.dxr");
    std::string file = good;
    // A table size one too large makes the file inflate one byte short.
    cattest::set_u32(&file, 20, cattest::get_u32(file, 20) + 1);  // inflates one byte short
    ASSERT_TRUE(dvx_test::write_file(damaged, file));
    EXPECT_EXIT(load_and_report(damaged), ::testing::ExitedWithCode(255),
                "Cannot open file " + damaged + "\\. Reason: Error at reading the file header\n$");
    file = good;
    // This damage reports MSGCAT_E_NOMEM from msgcat_open, yet the load still gives the
    // file-header reason.
    cattest::set_u32(&file, 12, 0);  // block offset 0
    ASSERT_TRUE(dvx_test::write_file(damaged, file));
    EXPECT_EXIT(load_and_report(damaged), ::testing::ExitedWithCode(255),
                "Reason: Error at reading the file header\n$");
    // A stated table size that wraps when one is added: the program stops
    // with a message naming the file instead of crashing at start-up.
    ASSERT_TRUE(dvx_test::write_file(damaged, huge_table_size(good)));
    EXPECT_EXIT(load_and_report(damaged), ::testing::ExitedWithCode(255),
                "Cannot open file " + damaged + "\\. Reason: Error at reading the file header\n$");
    // The good catalogue loads and reaches exit(7), with nothing required on standard error.
    EXPECT_EXIT(load_and_report(path_), ::testing::ExitedWithCode(7), "");
}

TEST_F(CatalogueTest, LoadArguments) {
    MessageCatalogue *other = nullptr;
    // A null slot or a null path makes msgcat_load return 22 instead of ending the process.
    EXPECT_EQ(msgcat_load(nullptr, dstr_empty_block), 22);
    EXPECT_EQ(msgcat_load(&other, nullptr), 22);
}

}  // namespace
