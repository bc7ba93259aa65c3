// Gzip unpacking: the name test, good, empty, concatenated and plain
// streams, and corrupt or cut streams that never leave a complete-looking
// destination.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/checksum.h"
#include "tests/support/fixture_bytes.h"
#include "tests/support/tempdir.h"
#include "tests/unit/transfer/transfer_support.h"
#include "updater/updatelib/Decompressor.h"
#include "updateapi/UpdateResults.h"

namespace {

using namespace xfer_test;

class GunzipTest : public UnpackerTest {
   protected:
    int unpack(const std::string &source, const std::string &destination) {
        Str s(source), d(destination);
        return xfer_unpack(unpacker_, s.s, d.s);
    }
    std::string read(const std::string &path) {
        std::string got;
        EXPECT_TRUE(dvx_test::read_file(path, &got)) << path;
        return got;
    }
};

// Each case writes in.gz and unpacks it to out. The large input is a little over 3 MiB and needs
// many reads. Two concatenated members join into one output, and data without a gzip header is
// copied unchanged. Afterwards only in.gz and out remain.
TEST_F(GunzipTest, UnpacksStreams) {
    std::string big = pattern_data(3 * 1024 * 1024 + 123, 11);
    std::string small = "information file\r\n";
    struct Case {
        const char *name;
        std::string packed, expected;
    } cases[] = {
        {"large", gzip_bytes(big), big},
        {"small", gzip_bytes(small, 9), small},
        {"empty member", gzip_bytes(""), ""},
        {"two members", gzip_bytes("first,") + gzip_bytes("second"), "first,second"},
        {"stored blocks", gzip_bytes(small, 0), small},
        // Without a gzip header the data passes unchanged.
        {"not gzip", "plain text, not compressed", "plain text, not compressed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_messages.clear();
        ASSERT_TRUE(dir_.write("in.gz", c.packed));
        ASSERT_EQ(unpack(dir_.file("in.gz"), dir_.file("out")), 0);
        EXPECT_EQ(read(dir_.file("out")), c.expected);
        EXPECT_TRUE(g_messages.empty());
        EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"in.gz", "out"}));
    }
}

// Only the name decides whether unpacking is allowed. Any name ending in lowercase "gz" is
// accepted, including "agz" and "a.tgz", while capitalised or other endings are refused with
// UPD_ERR_NOT_GZIP. The refusal raises one message with no arguments.
TEST_F(GunzipTest, NameMustEndInLowerCaseGz) {
    std::string packed = gzip_bytes("x");
    for (const char *name : {"a.gz", "agz", "a.info.gz", "a.tgz"}) {
        ASSERT_TRUE(dir_.write(name, packed));
        EXPECT_EQ(unpack(dir_.file(name), dir_.file("out")), 0) << name;
    }
    for (const char *name : {"a.GZ", "a.Gz", "a.gz.tmp", "a.zip", "a.g"}) {
        g_messages.clear();
        ASSERT_TRUE(dir_.write(name, packed));
        EXPECT_EQ(unpack(dir_.file(name), dir_.file("refused")), UPD_ERR_NOT_GZIP) << name;
        ASSERT_EQ(g_messages.size(), 1u) << name;
        EXPECT_EQ(g_messages[0].id, MSG_NOT_GZIP.id);
        EXPECT_EQ(g_messages[0].level, 4);
        EXPECT_EQ(g_messages[0].code, UPD_ERR_NOT_GZIP);
        EXPECT_EQ(g_messages[0].context, &context_);
        EXPECT_TRUE(g_messages[0].args.empty());
    }
    // None of the refused names ever created the destination.
    std::string unused;
    EXPECT_FALSE(dvx_test::read_file(dir_.file("refused"), &unused));
}

// A failed unpack removes its temporary output and leaves the destination as
// it was: absent, or the previous complete file.
TEST_F(GunzipTest, BrokenStreamsLeaveNoPartialDestination) {
    std::string data = pattern_data(600000, 12);
    std::string good = gzip_bytes(data);
    std::string corrupt = good;
    // Bytes 200 to 259 are XORed with 0x5a, which damages the compressed data itself.
    for (size_t i = 200; i < 260; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    std::string bad_crc = good;
    // A gzip member ends with a four-byte CRC-32 followed by a four-byte length. Offset size - 6
    // therefore lies inside the CRC, and flipping its low bit makes the check value wrong while
    // the data stays intact.
    bad_crc[bad_crc.size() - 6] = static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 1);
    struct Case {
        const char *name;
        std::string packed;
        std::vector<int32_t> ids;
    } cases[] = {
        {"corrupt data", corrupt, {1, 13}},
        {"wrong check value", bad_crc, {1, 13}},
        {"cut short", good.substr(0, good.size() / 2), {13}},
        {"cut in the trailer", good.substr(0, good.size() - 3), {13}},
        {"header only", good.substr(0, 10), {13}},
    };
    // Every case runs twice: once with no out at all, and once over an old complete out that must
    // survive unchanged.
    for (bool had_old : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (had_old ? ", over an old file" : ""));
            g_messages.clear();
            ASSERT_TRUE(dir_.write("in.gz", c.packed));
            if (had_old) {
                ASSERT_TRUE(dir_.write("out", "old complete file"));
            }
            EXPECT_EQ(unpack(dir_.file("in.gz"), dir_.file("out")), UPD_ERR_UNPACK);
            EXPECT_EQ(message_ids(), c.ids);
            for (const Message &m : g_messages) {
                EXPECT_EQ(m.level, 4);
                EXPECT_EQ(m.code, UPD_ERR_UNPACK);
            }
            // Only the data errors raise the extra first message, which names the source file and
            // gives the decompressor's own text.
            if (c.ids.size() == 2) {
                ASSERT_EQ(g_messages[0].args.size(), 2u);
                EXPECT_EQ(g_messages[0].args[0], dir_.file("in.gz"));
                // zlib's own words, not a system text for its error number.
                EXPECT_EQ(g_messages[0].args[1].find("Unknown error"), std::string::npos)
                    << g_messages[0].args[1];
                EXPECT_FALSE(g_messages[0].args[1].empty());
                EXPECT_EQ(g_messages[0].args[1].find("<fd:"), std::string::npos);
            }
            if (had_old) {
                EXPECT_EQ(read(dir_.file("out")), "old complete file");
                EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"in.gz", "out"}));
            } else {
                EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"in.gz"}));
            }
        }
    }
}

// A missing source gives UPD_ERR_UNPACK but only one message. That message has id 0 and code 0,
// names the path and gives a text. Nothing is created.
TEST_F(GunzipTest, MissingSourceReportsOnlyTheOpen) {
    EXPECT_EQ(unpack(dir_.file("absent.gz"), dir_.file("out")), UPD_ERR_UNPACK);
    ASSERT_EQ(g_messages.size(), 1u);
    const Message &m = g_messages[0];
    EXPECT_EQ(m.id, 0);
    EXPECT_EQ(m.code, 0);
    EXPECT_EQ(m.level, 4);
    ASSERT_EQ(m.args.size(), 2u);
    EXPECT_EQ(m.args[0], dir_.file("absent.gz"));
    EXPECT_FALSE(m.args[1].empty());
    EXPECT_TRUE(list_dir(dir_.path()).empty());
}

// A destination under a regular file cannot be made, so the unpack returns UPD_ERR_DOWNLOAD_DIR.
// It raises messages 0 and 13, and the first carries code UPD_ERR_UNPACK and names the
// destination.
TEST_F(GunzipTest, DestinationThatCannotBeMade) {
    ASSERT_TRUE(dir_.write("in.gz", gzip_bytes("data")));
    ASSERT_TRUE(dir_.write("plain", "a regular file"));
    // A destination that cannot be made is this machine's failure.
    EXPECT_EQ(unpack(dir_.file("in.gz"), dir_.file("plain/out")), UPD_ERR_DOWNLOAD_DIR);
    ASSERT_EQ(message_ids(), (std::vector<int32_t>{0, 13}));
    EXPECT_EQ(g_messages[0].code, UPD_ERR_UNPACK);
    EXPECT_EQ(g_messages[0].args.at(0), dir_.file("plain/out"));

    // A directory in the destination's place is not replaced.
    g_messages.clear();
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("dir")));
    EXPECT_EQ(unpack(dir_.file("in.gz"), dir_.file("dir")), UPD_ERR_DOWNLOAD_DIR);
    ASSERT_EQ(message_ids(), (std::vector<int32_t>{0, 13}));
    EXPECT_EQ(g_messages[0].args.at(0), dir_.file("dir"));
    EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"dir", "in.gz", "plain"}));
    EXPECT_TRUE(list_dir(dir_.file("dir")).empty());
}

// A 12-byte stream fails, and the next good unpack still succeeds. It also reuses the same inner
// GzUnpacker object, so a failure does not discard that object.
TEST_F(GunzipTest, UnpackerIsReusedAfterFailures) {
    ASSERT_TRUE(dir_.write("bad.gz", gzip_bytes("data").substr(0, 12)));
    ASSERT_TRUE(dir_.write("good.gz", gzip_bytes("data")));
    EXPECT_EQ(unpack(dir_.file("bad.gz"), dir_.file("out")), UPD_ERR_UNPACK);
    GzUnpacker *first = unpacker_->unpacker;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(unpack(dir_.file("good.gz"), dir_.file("out")), 0);
    EXPECT_EQ(unpacker_->unpacker, first);
    EXPECT_EQ(read(dir_.file("out")), "data");
}

// The download step's unpack: written under the destination's own name (no
// other name ever appears), hashed and its first bytes kept on the way, so
// the file is not read again; a broken stream leaves nothing, and a link
// planted under the name is never written through.
TEST_F(GunzipTest, TappedUnpackInPlaceHashesWhatItWrites) {
    const std::string data = pattern_data(300000, 7);
    struct Case {
        const char *name;
        std::string packed;
        bool in_place;
        int status;
        std::vector<std::string> left;
    } cases[] = {
        {"in place", gzip_bytes(data), true, 0, {"in.gz", "out"}},
        {"beside", gzip_bytes(data), false, 0, {"in.gz", "out"}},
        {"broken, in place", gzip_bytes(data).substr(0, 5000), true, UPD_ERR_UNPACK, {"in.gz"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // out is removed first so that list_dir reflects only the current case.
        dvx_test::remove_tree(dir_.file("out"));
        ASSERT_TRUE(dir_.write("in.gz", c.packed));
        DigestOps *digest = nullptr;
        ASSERT_EQ(checksum_digest_create(&digest, CHECKSUM_SHA256), 0);
        // The tap starts with this case's digest and in-place flag, an empty head and a head
        // length of 0. xfer_unpack_tapped fills the head and feeds the digest as it writes.
        UnpackTap tap{digest, c.in_place, {}, 0};
        Str in(dir_.file("in.gz")), out(dir_.file("out"));
        // The XFER_LIMIT_NONE limit with 0 puts no bound on the output size.
        EXPECT_EQ(xfer_unpack_tapped(unpacker_, in.s, out.s, xfer_limit(XFER_LIMIT_NONE, 0), &tap),
                  c.status);
        EXPECT_EQ(list_dir(dir_.path()), c.left);
        if (c.status == 0) {
            EXPECT_EQ(read(dir_.file("out")), data);
            // For a good stream, head_length is 4 and head holds the first 4 bytes that were
            // written.
            ASSERT_EQ(tap.head_length, 4u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(tap.head), 4), data.substr(0, 4));
            std::string sha = dvx_test::hex_digest(data, EVP_sha256());
            // The hex SHA-256 is computed separately from the expected data. Matching it shows the
            // tap hashed exactly the bytes that were written.
            EXPECT_EQ(checksum_compare_digest(digest, sha.c_str()), 0);
        }
        checksum_digest_destroy(&digest);
    }

    // "planted" is a symlink to "victim". An in-place unpack to "planted" fails with
    // UPD_ERR_DOWNLOAD_DIR and does not write through the link, so "victim" still reads "keep".
    ASSERT_TRUE(dir_.write("victim", "keep"));
    ASSERT_EQ(symlink(dir_.file("victim").c_str(), dir_.file("planted").c_str()), 0);
    UnpackTap tap{nullptr, true, {}, 0};
    Str in(dir_.file("in.gz")), planted(dir_.file("planted"));
    ASSERT_TRUE(dir_.write("in.gz", gzip_bytes(data)));
    EXPECT_EQ(xfer_unpack_tapped(unpacker_, in.s, planted.s, xfer_limit(XFER_LIMIT_NONE, 0), &tap),
              UPD_ERR_DOWNLOAD_DIR);
    EXPECT_EQ(read(dir_.file("victim")), "keep");
}

// Null or empty arguments to create, unpack and destroy, and to gunzip_file and gunzip_destroy,
// all return UPD_ERR_ARGUMENT. gunzip_open_source(nullptr) returns -1 instead, and no call raises
// a message.
TEST_F(GunzipTest, MissingArguments) {
    Decompressor *d = nullptr;
    EXPECT_EQ(xfer_unpacker_create(nullptr, &settings_, nullptr, pool_), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_unpacker_create(&d, nullptr, nullptr, pool_), UPD_ERR_ARGUMENT);
    Str some("/x.gz"), empty;
    EXPECT_EQ(xfer_unpack(nullptr, some.s, some.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_unpack(unpacker_, empty.s, some.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_unpack(unpacker_, some.s, empty.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_unpacker_destroy(nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_unpacker_destroy(&d), UPD_ERR_ARGUMENT);
    EXPECT_EQ(gunzip_file(nullptr, some.s, some.s, nullptr, nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(gunzip_destroy(nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(gunzip_open_source(nullptr), -1);
    EXPECT_TRUE(g_messages.empty());
}

}  // namespace
