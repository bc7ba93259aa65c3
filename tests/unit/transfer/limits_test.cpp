// Transfer bounds: sizes from information files, the free-space arithmetic
// behind its seam, and local copies, share copies and gzip unpacking that
// stop at their limit, say which bound it was and keep nothing of the file.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/unit/transfer/transfer_support.h"
#include "updater/updatelib/Decompressor.h"
#include "updater/updatelib/FileCopy.h"
#include "updater/updatelib/HttpTransport.h"
#include "updater/updatelib/ShareCopy.h"
#include "updater/updatelib/TransferDispatcher.h"
#include "updater/updatelib/TransferLimits.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"

namespace {

using namespace xfer_test;
using dvx_test::TempDir;

// The free-space query answers what the test says and records the
// directories it was asked about.
struct FreeSpace {
    // Value written to the caller's output when failure is zero; the tests set it through
    // FreeSpaceScope.
    static inline uint64_t bytes = 0;
    // Non-zero makes fn return this code and leave the output untouched, as a failing system query
    // would.
    static inline int failure = 0;
    // Every directory passed to fn, in call order; FreeSpaceScope clears it so each case sees only
    // its own queries.
    static inline std::vector<std::string> asked;
    // Records the directory before checking failure, so a failing query is still counted as asked.
    static int fn(const char *directory, uint64_t *out) {
        asked.push_back(directory);
        if (failure != 0) return failure;
        *out = bytes;
        return 0;
    }
};

// Installs FreeSpace::fn as the transfer code's free-space query for its lifetime and puts back
// the function that was there before. All scopes share FreeSpace's static fields, so the most
// recently constructed scope's bytes and failure are the ones answered. Copying is deleted so the
// previous function is restored exactly once.
class FreeSpaceScope {
   public:
    explicit FreeSpaceScope(uint64_t bytes, int failure = 0) {
        FreeSpace::bytes = bytes;
        FreeSpace::failure = failure;
        FreeSpace::asked.clear();
        // xfer_set_free_space_fn hands back the function it replaces; keeping it lets the
        // destructor restore it.
        previous_ = xfer_set_free_space_fn(FreeSpace::fn);
    }
    ~FreeSpaceScope() { xfer_set_free_space_fn(previous_); }
    FreeSpaceScope(const FreeSpaceScope &) = delete;
    FreeSpaceScope &operator=(const FreeSpaceScope &) = delete;

   private:
    XferFreeSpaceFn previous_;
};

// Limits appear in message arguments as decimal text, for example 10000 as "10000".
std::string decimal(uint64_t v) {
    return std::to_string(v);
}

// The cases show what xfer_limit_declared accepts. Leading spaces are skipped and text after the
// digits is ignored ("  77 bytes" gives 77). Zero is a valid declared size. 2147483647 is the
// largest accepted value, while 2147483648, longer numbers, any sign, empty text, non-numeric text
// and null give no limit.
TEST(TransferLimits, DeclaredSizesBoundOnlyWhenTheyAreNumbers) {
    struct Case {
        const char *text;
        int32_t kind;
        uint64_t max;
    } cases[] = {
        {"1234", XFER_LIMIT_DECLARED, 1234},
        {"  77 bytes", XFER_LIMIT_DECLARED, 77},
        {"0", XFER_LIMIT_DECLARED, 0},
        {"2147483647", XFER_LIMIT_DECLARED, 2147483647u},
        {"2147483648", XFER_LIMIT_NONE, 0},
        {"99999999999999999999999", XFER_LIMIT_NONE, 0},
        {"-5", XFER_LIMIT_NONE, 0},
        {"+5", XFER_LIMIT_NONE, 0},
        {"", XFER_LIMIT_NONE, 0},
        {"size", XFER_LIMIT_NONE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        XferLimit limit = xfer_limit_declared(c.text);
        EXPECT_EQ(limit.kind, c.kind);
        // With no limit, max_bytes carries no meaning, so it is not compared.
        if (c.kind != XFER_LIMIT_NONE) {
            EXPECT_EQ(limit.max_bytes, c.max);
        }
    }
    EXPECT_EQ(xfer_limit_declared(nullptr).kind, XFER_LIMIT_NONE);
}

// xfer_limit_to_free_space takes the room as free bytes minus XFER_FREE_SPACE_RESERVE and keeps
// the smaller of that room and the given bound. With R + 5000 free the room is 5000: no limit
// becomes FREE_SPACE 5000, a declared 9000 becomes FREE_SPACE 5000 and keeps 9000 as the expected
// size, and caps or declared sizes at or below 5000 stay. Below the reserve the room is 0, a
// failed query changes nothing, and a fit_only limit from xfer_limit_fitting is compared with the
// whole free space.
TEST(TransferLimits, FreeSpaceLessTheReserveNarrowsTheLimit) {
    // Cases are written relative to R, so they hold whatever value the reserve has.
    const uint64_t R = XFER_FREE_SPACE_RESERVE;
    struct Case {
        const char *name;
        XferLimit given;
        uint64_t free_bytes;
        int failure;
        XferLimit expected;
    } cases[] = {
        {"no limit, room", {0, XFER_LIMIT_NONE}, R + 5000, 0, {5000, XFER_LIMIT_FREE_SPACE}},
        {"cap below the room stays", {100, XFER_LIMIT_CAP}, R + 5000, 0, {100, XFER_LIMIT_CAP}},
        {"cap equal to the room stays",
         {5000, XFER_LIMIT_CAP},
         R + 5000,
         0,
         {5000, XFER_LIMIT_CAP}},
        // The declared size that gave way is what the file is expected to hold.
        {"declared above the room",
         {9000, XFER_LIMIT_DECLARED},
         R + 5000,
         0,
         {5000, XFER_LIMIT_FREE_SPACE, 0, 9000}},
        {"declared below the room stays",
         {4000, XFER_LIMIT_DECLARED},
         R + 5000,
         0,
         {4000, XFER_LIMIT_DECLARED}},
        {"expected size kept",
         {9000, XFER_LIMIT_RATIO, 0, 7000},
         R + 5000,
         0,
         {5000, XFER_LIMIT_FREE_SPACE, 0, 7000}},
        {"less free than the reserve",
         {9000, XFER_LIMIT_CAP},
         R - 1,
         0,
         {0, XFER_LIMIT_FREE_SPACE}},
        {"exactly the reserve", {0, XFER_LIMIT_NONE}, R, 0, {0, XFER_LIMIT_FREE_SPACE}},
        {"free space unknown", {9000, XFER_LIMIT_CAP}, 0, EIO, {9000, XFER_LIMIT_CAP}},
        {"unknown and no limit", {0, XFER_LIMIT_NONE}, 0, EIO, {0, XFER_LIMIT_NONE}},
        // A master file or index need only fit: the reserve is not kept for it.
        {"fitting file below the reserve stays",
         xfer_limit_fitting(XFER_LIMIT_CAP, 100),
         R - 1000,
         0,
         {100, XFER_LIMIT_CAP}},
        {"fitting file above the free space",
         xfer_limit_fitting(XFER_LIMIT_CAP, 9000),
         5000,
         0,
         {5000, XFER_LIMIT_FREE_SPACE}},
    };
    // Each case builds a fresh seam, so its free bytes and failure apply and asked starts empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FreeSpaceScope seam(c.free_bytes, c.failure);
        XferLimit limit = c.given;
        // The path names a file, so only its directory "/var/tmp/dvx" should be queried.
        xfer_limit_to_free_space(&limit, "/var/tmp/dvx/file.gz");
        EXPECT_EQ(limit.kind, c.expected.kind);
        EXPECT_EQ(limit.max_bytes, c.expected.max_bytes);
        // fit_only is compared against the given limit because narrowing never changes it.
        EXPECT_EQ(limit.fit_only, c.given.fit_only);
        EXPECT_EQ(limit.expected_bytes, c.expected.expected_bytes);
        // The space that counts is that of the directory the file goes into.
        EXPECT_EQ(FreeSpace::asked, std::vector<std::string>{"/var/tmp/dvx"});
    }
}

// No valid gzip file unpacks past deflate's largest ratio, the shortest
// file included.
TEST(TransferLimits, UnpackedBoundFollowsThePackedSize) {
    // Even zero packed bytes get the fixed allowance, so the bound is never zero.
    EXPECT_EQ(xfer_limit_unpacked(0).max_bytes, XFER_UNPACK_ALLOWANCE);
    // 20 packed bytes give 20 times the deflate ratio plus the allowance, with kind RATIO.
    XferLimit l = xfer_limit_unpacked(20);
    EXPECT_EQ(l.kind, XFER_LIMIT_RATIO);
    EXPECT_EQ(l.max_bytes, 20 * XFER_DEFLATE_MAX_RATIO + XFER_UNPACK_ALLOWANCE);
    // Zero-filled input at level 9 compresses about as far as deflate can go. Sizes of 0, 1, 1 MiB
    // and 48 MiB check that the bound computed from the packed size still admits the real unpacked
    // size.
    for (size_t n : {size_t{0}, size_t{1}, size_t{1} << 20, size_t{48} << 20}) {
        SCOPED_TRACE(n);
        const std::string packed = xfer_test::gzip_bytes(std::string(n, '\0'), 9);
        const XferLimit bound = xfer_limit_unpacked(packed.size());
        // xfer_limit_allows reports whether n unpacked bytes stay within the bound.
        EXPECT_TRUE(xfer_limit_allows(&bound, n));
    }
}

// No seam is installed here, so the query installed outside the tests answers for a real temporary
// directory.
TEST(TransferLimits, TheSystemQueryReadsARealFilesystem) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // An unbounded limit can only become FREE_SPACE if the query succeeded, whatever the amount
    // free.
    XferLimit limit = xfer_limit(XFER_LIMIT_NONE, 0);
    xfer_limit_to_free_space(&limit, dir.file("x").c_str());
    // Whatever the machine has free, the query answered and bounds the transfer.
    EXPECT_EQ(limit.kind, XFER_LIMIT_FREE_SPACE);
}

// Every way a copy or an unpack can be bounded, and the message for each.
struct BoundCase {
    // Shown by SCOPED_TRACE to tell the cases apart.
    const char *name;
    // Given to the copy or unpack as the caller's bound.
    XferLimit limit;
    size_t size;  // bytes the source holds (unpacked, for gzip)
    // Whether the source is expected to pass; "exactly the cap" shows the bound is inclusive.
    bool fits;
    int32_t message;  // when it does not fit
};

// One table drives the local copy, share copy and unpack tests, so all three must treat each bound
// alike. A 10000-byte cap admits 10000 bytes and stops at 10001 with MSG_LIMIT_CAP. A declared
// size of 300 stops a 200000-byte source with MSG_LIMIT_DECLARED. A zero bound admits an empty
// source, and no limit admits 200000 bytes.
const BoundCase kBoundCases[] = {
    {"below the cap", {10000, XFER_LIMIT_CAP}, 9999, true, 0},
    {"exactly the cap", {10000, XFER_LIMIT_CAP}, 10000, true, 0},
    {"one byte over the cap", {10000, XFER_LIMIT_CAP}, 10001, false, MSG_LIMIT_CAP.id},
    {"far over the declared size",
     {300, XFER_LIMIT_DECLARED},
     200000,
     false,
     MSG_LIMIT_DECLARED.id},
    {"empty within a zero bound", {0, XFER_LIMIT_DECLARED}, 0, true, 0},
    {"no limit", {0, XFER_LIMIT_NONE}, 200000, true, 0},
};

// Fixture for the copy-bound tests. It uses a 4096-byte buffer, so a 10001-byte source is read in
// blocks of 4096, 4096 and 1809, and the bound has to hold across block boundaries. The
// destination directory "out" must end up empty after every stopped copy.
class CopyLimitTest : public AprTest {
   protected:
    void SetUp() override {
        AprTest::SetUp();
        ASSERT_TRUE(dir_.ok());
        config_.config.buffer_size = 4096;
        // Destinations go into "out", so the emptiness check covers only what the copy wrote.
        ASSERT_TRUE(dvx_test::make_dirs(dir_.file("out")));
    }
    // Checks one copy result against the case; source is the name reported.
    void expect(const BoundCase &c, int status, int failure, const std::string &reported,
                const std::string &destination, const std::string &content) {
        // A passing case needs status 0, the exact content and no message at all.
        if (c.fits) {
            EXPECT_EQ(status, 0);
            std::string got;
            EXPECT_TRUE(dvx_test::read_file(destination, &got));
            EXPECT_EQ(got, content);
            EXPECT_TRUE(g_messages.empty());
            return;
        }
        // A stopped copy returns the transport's own failure code, which the caller passes in as
        // failure.
        EXPECT_EQ(status, failure);
        // Exactly one message is expected, and it must be the one naming the bound that stopped
        // the copy.
        ASSERT_EQ(message_ids(), std::vector<int32_t>{c.message});
        EXPECT_EQ(g_messages[0].level, 4);
        EXPECT_EQ(g_messages[0].code, failure);
        // The arguments are the source name as the caller gave it and the bound, for example
        // source and "10000".
        EXPECT_EQ(g_messages[0].args,
                  (std::vector<std::string>{reported, decimal(c.limit.max_bytes)}));
        // Neither the destination nor a temporary piece of it is left.
        EXPECT_TRUE(list_dir(dir_.file("out")).empty());
    }

    // Holds the source file and the "out" directory; removed with the fixture.
    TempDir dir_;
    ConfigHolder config_;
    // Receives the copy's progress callbacks.
    ProgressLog progress_;
};

// Each case rewrites src.bin with content of its size and removes the destination afterwards, so
// the next case starts with "out" empty.
TEST_F(CopyLimitTest, LocalCopyStopsPastItsLimitAndKeepsNothing) {
    FileTransport *t = nullptr;
    ASSERT_EQ(
        filecopy_create(&t, &config_.config, record_message, ProgressLog::fn, &progress_, pool_),
        0);
    for (const BoundCase &c : kBoundCases) {
        SCOPED_TRACE(c.name);
        g_messages.clear();
        std::string content = pattern_data(c.size, 3);
        std::string source = dir_.file("src.bin");
        ASSERT_TRUE(dvx_test::write_file(source, content));
        std::string destination = dir_.file("out/copy.bin");
        DownloadSizeInfo request{};
        request.limit = c.limit;
        Str s(source), d(destination);
        int status = filecopy_copy(t, s.s, d.s, &request, 0);
        // The local transport reports the local source path it was given.
        expect(c, status, UPD_ERR_FILE_COPY, source, destination, content);
        // Clears a successful copy so it cannot count against the next case's checks.
        dvx_test::remove_tree(destination);
    }
    EXPECT_EQ(filecopy_destroy(&t), 0);
}

// Same cases through the share transport. ShareRootScope maps the source "\\srv\pub\f.bin" onto
// the file written under shares/srv/pub.
TEST_F(CopyLimitTest, ShareCopyStopsPastItsLimitAndKeepsNothing) {
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("shares/srv/pub")));
    ShareRootScope root(dir_.file("shares"));
    ShareTransport *t = nullptr;
    ASSERT_EQ(
        sharecopy_create(&t, &config_.config, record_message, ProgressLog::fn, &progress_, pool_),
        0);
    for (const BoundCase &c : kBoundCases) {
        SCOPED_TRACE(c.name);
        g_messages.clear();
        std::string content = pattern_data(c.size, 5);
        ASSERT_TRUE(dvx_test::write_file(dir_.file("shares/srv/pub/f.bin"), content));
        // The share transport reports the source in this backslashed form, not as the mapped local
        // path.
        std::string source = "\\\\srv\\pub\\f.bin";
        std::string destination = dir_.file("out/copy.bin");
        DownloadSizeInfo request{};
        request.limit = c.limit;
        Str s(source), d(destination);
        int status = sharecopy_copy(t, s.s, d.s, &request, 0);
        expect(c, status, UPD_ERR_SHARE_COPY, source, destination, content);
        dvx_test::remove_tree(destination);
    }
    EXPECT_EQ(sharecopy_destroy(&t), 0);
}

// Whose fault a stop at the free space is decides whether another server is
// asked: the disk's (UPD_ERR_DOWNLOAD_DIR, which ends the fail-over) only when
// the size the information file gives cannot fit, or nothing fits at all; a
// source that is merely larger than the room is the server's.
TEST_F(CopyLimitTest, DispatcherStopsACopyAtTheFreeSpaceLessTheReserve) {
    // A dispatcher with no progress function; record_message still collects its messages.
    TransferDispatcher *d = nullptr;
    ASSERT_EQ(xfer_create(&d, &config_.config, record_message, nullptr, nullptr, pool_, 1), 0);
    std::string content = pattern_data(20000, 9);
    std::string source = dir_.file("src.bin");
    ASSERT_TRUE(dvx_test::write_file(source, content));
    std::string destination = dir_.file("out/copy.bin");
    Str s(source), dst(destination);
    // Every case except the last leaves a room of 12000 bytes against a 20000-byte source.
    const uint64_t R = XFER_FREE_SPACE_RESERVE;
    // A large cap that also says the file is expected to hold 20000 bytes, more than the room.
    XferLimit expecting = xfer_limit(XFER_LIMIT_CAP, XFER_INFO_FILE_CAP);
    expecting.expected_bytes = 20000;
    // The same cap expecting 12000 bytes, which exactly fits the room.
    XferLimit expecting_less = expecting;
    expecting_less.expected_bytes = 12000;
    // with_record false passes no size record; bound is the limit named in the message's second
    // argument.
    struct Case {
        const char *name;
        bool with_record;
        XferLimit limit;
        uint64_t free_bytes;
        int status;
        int32_t message;
        std::string bound;
    } cases[] = {
        {"a cap far above the room, no size given", true,
         xfer_limit(XFER_LIMIT_CAP, XFER_INFO_FILE_CAP), R + 12000, UPD_ERR_FILE_COPY,
         MSG_LIMIT_FREE_SPACE.id, "12000"},
        {"no record of the caller's",
         false,
         {},
         R + 12000,
         UPD_ERR_FILE_COPY,
         MSG_LIMIT_FREE_SPACE.id,
         "12000"},
        {"a declared size that cannot fit", true, xfer_limit(XFER_LIMIT_DECLARED, 20000), R + 12000,
         UPD_ERR_DOWNLOAD_DIR, MSG_LIMIT_FREE_SPACE.id, "12000"},
        {"an expected size that cannot fit", true, expecting, R + 12000, UPD_ERR_DOWNLOAD_DIR,
         MSG_LIMIT_FREE_SPACE.id, "12000"},
        {"an expected size that fits, more sent", true, expecting_less, R + 12000,
         UPD_ERR_FILE_COPY, MSG_LIMIT_FREE_SPACE.id, "12000"},
        {"a declared size that fits, more sent", true, xfer_limit(XFER_LIMIT_DECLARED, 10000),
         R + 12000, UPD_ERR_FILE_COPY, MSG_LIMIT_DECLARED.id, "10000"},
        {"nothing fits", true, xfer_limit(XFER_LIMIT_CAP, XFER_INFO_FILE_CAP), R - 1,
         UPD_ERR_DOWNLOAD_DIR, MSG_LIMIT_FREE_SPACE.id, "0"},
        {"room enough", false, {}, R + 20000, 0, 0, ""},
    };
    // The stop is blamed on the disk (UPD_ERR_DOWNLOAD_DIR) when a declared or expected size over
    // 12000 cannot fit, or when the room is 0. It is blamed on the copy (UPD_ERR_FILE_COPY) when
    // the 20000 bytes sent simply outrun a room that the stated size fits. A declared 10000 below
    // the room stays the bound and is reported with its own message.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_messages.clear();
        FreeSpaceScope seam(c.free_bytes);
        DownloadSizeInfo request{};
        request.limit = c.limit;
        // Without a record the dispatcher still bounds the copy by the free space.
        EXPECT_EQ(xfer_download(d, s.s, dst.s, c.with_record ? &request : nullptr, 0), c.status);
        // The query is made once, for the destination's directory, in every case including the
        // successful one.
        EXPECT_EQ(FreeSpace::asked, std::vector<std::string>{dir_.file("out")});
        if (c.status == 0) {
            EXPECT_TRUE(g_messages.empty());
            EXPECT_EQ(dvx_test::file_or_missing(destination), content);
            dvx_test::remove_tree(destination);
            continue;
        }
        ASSERT_EQ(message_ids(), std::vector<int32_t>{c.message});
        // A free-space stop also reports the reserve that was held back, as the third argument.
        if (c.message == MSG_LIMIT_FREE_SPACE.id)
            EXPECT_EQ(g_messages[0].args, (std::vector<std::string>{source, c.bound, decimal(R)}));
        else
            EXPECT_EQ(g_messages[0].args, (std::vector<std::string>{source, c.bound}));
        // A stopped copy leaves neither the file nor any temporary piece in "out".
        EXPECT_TRUE(list_dir(dir_.file("out")).empty());
        // The caller's record keeps the caller's limit.
        EXPECT_EQ(request.limit.kind, c.limit.kind);
        EXPECT_EQ(request.limit.max_bytes, c.limit.max_bytes);
    }
    EXPECT_EQ(xfer_destroy(&d), 0);
}

using UnpackLimitTest = UnpackerTest;

// A stopped unpack returns UPD_ERR_UNPACK and reports the bound message followed by
// MSG_GZIP_CLOSE. The bound message names the destination, since the limit counts unpacked bytes.
// The .gz file is kept and the partial output is removed.
TEST_F(UnpackLimitTest, UnpackingStopsPastItsLimitAndKeepsNothing) {
    for (const BoundCase &c : kBoundCases) {
        SCOPED_TRACE(c.name);
        g_messages.clear();
        std::string content = pattern_data(c.size, 13);
        std::string source = dir_.file("f.bin.gz");
        ASSERT_TRUE(dvx_test::write_file(source, gzip_bytes(content)));
        std::string destination = dir_.file("f.bin");
        Str s(source), d(destination);
        // The limit is applied to unpacked output; no free-space seam is installed in this test.
        int status = xfer_unpack_bounded(unpacker_, s.s, d.s, c.limit);
        if (c.fits) {
            EXPECT_EQ(status, 0);
            std::string got;
            EXPECT_TRUE(dvx_test::read_file(destination, &got));
            EXPECT_EQ(got, content);
            EXPECT_TRUE(g_messages.empty());
        } else {
            EXPECT_EQ(status, UPD_ERR_UNPACK);
            ASSERT_EQ(message_ids(), (std::vector<int32_t>{c.message, MSG_GZIP_CLOSE.id}));
            EXPECT_EQ(g_messages[0].code, UPD_ERR_UNPACK);
            EXPECT_EQ(g_messages[0].args,
                      (std::vector<std::string>{destination, decimal(c.limit.max_bytes)}));
            // The download stays; nothing unpacked does.
            EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"f.bin.gz"});
        }
        // Clears a successful output so the directory check for the next case sees only f.bin.gz.
        dvx_test::remove_tree(destination);
    }
}

TEST_F(UnpackLimitTest, SmallBombStopsAtTheBoundNotAtItsEnd) {
    // 40 KiB of gzip that would unpack to 40 MiB.
    std::string bomb = gzip_bytes(std::string(40u << 20, '\0'), 9);
    // The compressed size is asserted so the case really has a ratio of hundreds to one.
    ASSERT_LT(bomb.size(), 64u << 10);
    std::string source = dir_.file("bomb.info.gz");
    ASSERT_TRUE(dvx_test::write_file(source, bomb));
    Str s(source), d(dir_.file("bomb.info"));
    // A 1 MiB cap stops output long before the 40 MiB end.
    EXPECT_EQ(xfer_unpack_bounded(unpacker_, s.s, d.s, xfer_limit(XFER_LIMIT_CAP, 1u << 20)),
              UPD_ERR_UNPACK);
    EXPECT_EQ(message_ids(), (std::vector<int32_t>{MSG_LIMIT_CAP.id, MSG_GZIP_CLOSE.id}));
    // No partial bomb.info remains beside the packed file.
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"bomb.info.gz"});
}

// The room is 49999 bytes for 50000 bytes of content, one byte short, so only the free-space bound
// can stop these unpacks. With no expected size the stop returns UPD_ERR_UNPACK; with 50000
// expected it returns UPD_ERR_DOWNLOAD_DIR. With a room of exactly 50000 the unbounded xfer_unpack
// succeeds.
TEST_F(UnpackLimitTest, UnpackingWithoutACallerLimitStopsAtTheFreeSpace) {
    std::string content = pattern_data(50000, 17);
    std::string source = dir_.file("f.bin.gz");
    ASSERT_TRUE(dvx_test::write_file(source, gzip_bytes(content)));
    Str s(source), d(dir_.file("f.bin"));
    // Without a size it is expected to have, data past the room is the
    // source's fault; with one that cannot fit, the disk's.
    XferLimit expecting = xfer_limit(XFER_LIMIT_NONE, 0);
    expecting.expected_bytes = 50000;
    const struct {
        XferLimit limit;
        int status;
    } stops[] = {{xfer_limit(XFER_LIMIT_NONE, 0), UPD_ERR_UNPACK},
                 {expecting, UPD_ERR_DOWNLOAD_DIR}};
    for (const auto &stop : stops) {
        // Traces 0 or 50000, the only difference between the two stops.
        SCOPED_TRACE(stop.limit.expected_bytes);
        g_messages.clear();
        FreeSpaceScope seam(XFER_FREE_SPACE_RESERVE + 49999);
        EXPECT_EQ(xfer_unpack_bounded(unpacker_, s.s, d.s, stop.limit), stop.status);
        // Free space is asked about the directory the unpacked file goes into.
        EXPECT_EQ(FreeSpace::asked, std::vector<std::string>{dir_.path()});
        ASSERT_EQ(message_ids(),
                  (std::vector<int32_t>{MSG_LIMIT_FREE_SPACE.id, MSG_GZIP_CLOSE.id}));
        EXPECT_EQ(g_messages[0].args, (std::vector<std::string>{dir_.file("f.bin"), "49999",
                                                                decimal(XFER_FREE_SPACE_RESERVE)}));
        EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"f.bin.gz"});
    }
    g_messages.clear();
    // Built after the loop's scopes are gone, so its 50000-byte room is what FreeSpace answers.
    FreeSpaceScope seam(XFER_FREE_SPACE_RESERVE + 50000);
    EXPECT_EQ(xfer_unpack(unpacker_, s.s, d.s), 0);
    EXPECT_TRUE(g_messages.empty());
}

}  // namespace
