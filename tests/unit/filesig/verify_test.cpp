// The signature verifier on files signed at test time by the fixture signer:
// every form, PE ranges, the legacy trailer, and corrupted fields.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/dstring.h"
#include "platform/filesig/filesig.h"
#include "platform/filesig/filesig_int.h"
#include "platform/filesig/filesig_keys.h"
#include "tests/tools/pebuild/pebuild.h"
#include "tests/unit/filesig/filesig_fixture.h"

namespace {

using filesig_test::Bytes;
using filesig_test::file_status;
using filesig_test::find_marker;
using filesig_test::pattern;
using filesig_test::read_bytes;
using filesig_test::SignedFiles;
using filesig_test::verify;
using filesig_test::write_bytes;

// Block lengths with one signer entry.
constexpr uint32_t kBinaryBlock = 39 + 20 + 256 + 11;
// The binary signature takes 256 bytes, and the text form spells it in 512 hex characters. Neither
// total includes the 16-byte end marker, which the tests add separately, as in size - 16 - block.
constexpr uint32_t kTextBlock = 62 + 39 + 512 + 21;

// result is verify's return value, which is 1 only for a primary-key pass. A file signed only for
// the secondary key therefore gives 0 even though its status is valid.
struct ValidCase {
    const char *name;
    std::vector<std::string> options;
    int result;
    SignatureCheckStatus status;
    FileSignatureStatus verdict;
};

TEST(FilesigVerify, SignedFormsVerify) {
    // The cases with several entries show that the first kind-3 entry decides. "3:D" placed before
    // "3:P" checks as secondary.
    const ValidCase cases[] = {
        {"binary primary", {}, 1, SIGCHECK_VALID_PRIMARY, FILESIG_VALID},
        {"text primary", {"--form", "text"}, 1, SIGCHECK_VALID_PRIMARY, FILESIG_VALID},
        {"binary secondary",
         {"--entry", "3:D"},
         0,
         SIGCHECK_VALID_SECONDARY,
         FILESIG_VALID_SECONDARY},
        {"text secondary",
         {"--form", "text", "--entry", "3:D"},
         0,
         SIGCHECK_VALID_SECONDARY,
         FILESIG_VALID_SECONDARY},
        {"gap", {"--gap", "32"}, 1, SIGCHECK_VALID_PRIMARY, FILESIG_VALID},
        {"text gap", {"--form", "text", "--gap", "7"}, 1, SIGCHECK_VALID_PRIMARY, FILESIG_VALID},
        {"first kind 3 entry is checked",
         {"--entry", "1:D", "--entry", "3:P", "--entry", "3:D"},
         1,
         SIGCHECK_VALID_PRIMARY,
         FILESIG_VALID},
        {"secondary before primary",
         {"--entry", "3:D", "--entry", "3:P"},
         0,
         SIGCHECK_VALID_SECONDARY,
         FILESIG_VALID_SECONDARY},
        {"text length 513 halves to 256",
         {"--form", "text", "--set", "sig-length=513"},
         1,
         SIGCHECK_VALID_PRIMARY,
         FILESIG_VALID},
        // The excluded area may stop before the marker's end; the bytes
        // behind it are signed with the rest.
        {"excluded area ends before the marker",
         {"--signed-tail", "16"},
         1,
         SIGCHECK_VALID_PRIMARY,
         FILESIG_VALID},
        {"excluded area ends at the signature",
         {"--gap", "9", "--signed-tail", "27"},
         1,
         SIGCHECK_VALID_PRIMARY,
         FILESIG_VALID},
        {"text excluded area ends at the signature",
         {"--form", "text", "--signed-tail", "37"},
         1,
         SIGCHECK_VALID_PRIMARY,
         FILESIG_VALID},
        {"MD5 of the first bytes is not compared",
         {"--wrong-digest", "head-md5"},
         1,
         SIGCHECK_VALID_PRIMARY,
         FILESIG_VALID},
    };
    SignedFiles files;
    int i = 0;
    for (const ValidCase &c : cases) {
        // Sizes 1000+i and seeds i make every file's content different, and the names f0, f1… keep
        // each signed file separate.
        std::string path = files.sign(pattern(1000 + i, i), c.options, "f" + std::to_string(i));
        ++i;
        // An empty path means the signer failed. The loop stops there rather than verifying a path
        // that does not exist.
        ASSERT_FALSE(path.empty()) << c.name;
        auto v = verify(path);
        EXPECT_EQ(v.result, c.result) << c.name;
        EXPECT_EQ(v.status, c.status) << c.name;
        EXPECT_EQ(file_status(path), c.verdict) << c.name;
    }
}

// The text form inside an XML comment, as information files carry it: the
// comment's marks are covered with the content, only block and marker not.
TEST(FilesigVerify, SignatureInAnXmlCommentCoversTheCommentMarks) {
    SignedFiles files;
    const std::string part = "<MODULE NAME=\"APP\"><VERSION value=\"1.0.0.0\"/></MODULE>";
    std::string path = files.sign(Bytes(part.begin(), part.end()), {"--xml-comment"});
    ASSERT_FALSE(path.empty());
    Bytes b = read_bytes(path);
    const std::string text(b.begin(), b.end());
    // Total size: the content, the 4 bytes of "<!--", the text block, the 16-byte marker and the 3
    // bytes of "-->".
    ASSERT_EQ(text.size(), part.size() + 4 + kTextBlock + 16 + 3);
    EXPECT_EQ(text.substr(0, part.size() + 4), part + "<!--");
    // The last 19 bytes are the 16-byte marker followed by "-->".
    EXPECT_EQ(text.substr(text.size() - 19), "62F3AB0132FDXCSE-->");
    // The first "--" after the opening mark is the closing one. The block and marker therefore
    // hold no "--", which would end or break an XML comment.
    EXPECT_EQ(text.find("--", part.size() + 4), text.size() - 3);
    EXPECT_EQ(verify(path).status, SIGCHECK_VALID_PRIMARY);
    // part.size()+1 is the '!' of "<!--", and size-1 is the final '>'. Changing either one is a
    // digest mismatch, so both marks are signed.
    for (size_t at : {part.size() + 1, text.size() - 1}) {
        Bytes changed = b;
        changed[at] ^= 0x20;
        write_bytes(path, changed);
        EXPECT_EQ(verify(path).status, SIGCHECK_DIGEST_MISMATCH) << at;
    }
}

TEST(FilesigVerify, ChangedContentIsAMismatch) {
    SignedFiles files;
    for (const char *form : {"binary", "text"}) {
        std::string path = files.sign(pattern(5000), {"--form", form, "--gap", "3"}, form);
        Bytes b = read_bytes(path);
        // Flips the first, middle and last content byte (the content is 5000 bytes). Each flip
        // starts again from the unchanged b, so only one byte differs at a time.
        for (size_t at : {size_t{0}, size_t{2500}, size_t{4999}}) {
            Bytes changed = b;
            changed[at] ^= 0x20;
            write_bytes(path, changed);
            auto v = verify(path);
            EXPECT_EQ(v.result, 0) << form << at;
            EXPECT_EQ(v.status, SIGCHECK_DIGEST_MISMATCH) << form << at;
            EXPECT_EQ(file_status(path), FILESIG_CONTENT_MISMATCH);
        }
    }
}

TEST(FilesigVerify, LargeFileHashesThroughTheBuffer) {
    SignedFiles files;
    // The content spans three full hash buffers plus an odd remainder, so hashing repeats the
    // buffer fill and ends on a partial read.
    std::string path = files.sign(pattern(3 * FILESIG_HASH_BUFFER + 12345, 3), {"--gap", "5"});
    EXPECT_EQ(verify(path).status, SIGCHECK_VALID_PRIMARY);
}

TEST(FilesigVerify, AppendedBytesAreCheckedOrMalformed) {
    SignedFiles files;
    // Bytes behind the marker are covered: the digests differ.
    std::string appended = files.sign(pattern(900), {"--trailing", "10"}, "appended");
    // Ten bytes follow the marker and fall inside the digest, so the file no longer matches.
    EXPECT_EQ(verify(appended).status, SIGCHECK_DIGEST_MISMATCH);
    // Stretching the unsigned excluded length over them is refused.
    std::string stretched = files.sign(
        pattern(900),
        {"--trailing", "10", "--set", "excluded=" + std::to_string(kBinaryBlock + 16 + 10)},
        "stretched");
    // An excluded length that reaches past the marker's end to the file's end is refused outright.
    // This agrees with "excluded one long" below.
    EXPECT_EQ(verify(stretched).status, SIGCHECK_MALFORMED);
    EXPECT_EQ(file_status(stretched), FILESIG_MALFORMED);
}

TEST(FilesigVerify, ReSignedFileUsesTheLastMarker) {
    SignedFiles files;
    std::string inner = files.sign(pattern(2000), {"--entry", "3:D"}, "inner");
    // The secondary-signed inner file becomes plain content for the outer signature. Only the last
    // marker's block, the primary one, is checked.
    std::string outer = files.sign_file(inner, {}, "outer");
    EXPECT_EQ(verify(outer).status, SIGCHECK_VALID_PRIMARY);
}

TEST(FilesigVerify, MarkerPositionLimits) {
    SignedFiles files;
    // A marker too near the start of the window leaves no room for a trailer.
    Bytes early = pattern(5);
    // The marker starts at offset 5 and is followed by 200 filler bytes, with no block in front of
    // it.
    early.insert(early.end(), FILESIG_END_MARKER, FILESIG_END_MARKER + 16);
    Bytes tail = pattern(200, 8);
    early.insert(early.end(), tail.begin(), tail.end());
    std::string path = files.input(early, "early");
    EXPECT_EQ(verify(path).status, SIGCHECK_MALFORMED);

    // The window is the last 656536 bytes: a marker with room for its
    // trailer in it is found (and the bytes behind it make a mismatch), one
    // at its very start is refused, and one byte further back is not found.
    std::string signed_path = files.sign(pattern(1000), {}, "window");
    Bytes b = read_bytes(signed_path);
    // This is the marker's offset in the freshly signed file. The 0x11 padding added below only
    // grows the file behind it.
    const size_t marker = static_cast<size_t>(find_marker(b));
    Bytes at_edge = b;
    // The new size is marker + WINDOW - MIN_POS, so the window starts at size - WINDOW = marker -
    // MIN_POS. The marker thus sits at offset MIN_POS inside the window: it is found, and the
    // covered padding causes the mismatch.
    at_edge.resize(marker + FILESIG_WINDOW - FILESIG_MARKER_MIN_POS, 0x11);
    write_bytes(signed_path, at_edge);
    EXPECT_EQ(verify(signed_path).status, SIGCHECK_DIGEST_MISMATCH);
    // One byte more puts the marker at window offset MIN_POS - 1, which is too near the window
    // start and is refused.
    at_edge.resize(marker + FILESIG_WINDOW - FILESIG_MARKER_MIN_POS + 1, 0x11);
    write_bytes(signed_path, at_edge);
    EXPECT_EQ(verify(signed_path).status, SIGCHECK_MALFORMED);
    // Here the marker is at window offset 0, the window's very start.
    at_edge.resize(marker + FILESIG_WINDOW, 0x11);
    write_bytes(signed_path, at_edge);
    EXPECT_EQ(verify(signed_path).status, SIGCHECK_MALFORMED);
    // The marker now begins one byte before the window. The search cannot see it, so the file
    // counts as unsigned.
    at_edge.push_back(0x11);
    write_bytes(signed_path, at_edge);
    auto v = verify(signed_path);
    EXPECT_EQ(v.status, SIGCHECK_NO_BLOCK);
    EXPECT_EQ(file_status(signed_path), FILESIG_NOT_SIGNED);
}

TEST(FilesigVerify, UnusableFiles) {
    SignedFiles files;
    // Each case stops at a different stage: a missing path, a directory that cannot be opened as a
    // file, then an empty file that cannot be read even though file_status calls it unsigned.
    EXPECT_EQ(verify(files.path("missing")).status, SIGCHECK_NOT_ACCESSIBLE);
    EXPECT_EQ(verify(files.dir()).status, SIGCHECK_OPEN_FAILED);
    EXPECT_EQ(verify(files.input({}, "empty")).status, SIGCHECK_READ_FAILED);
    EXPECT_EQ(file_status(files.path("empty")), FILESIG_NOT_SIGNED);
    // 63 bytes is too short to examine, while 64 bytes of plain content reaches the block search
    // and finds none.
    EXPECT_EQ(verify(files.input(pattern(63), "short")).status, SIGCHECK_UNUSABLE_FILE);
    EXPECT_EQ(verify(files.input(pattern(64), "plain")).status, SIGCHECK_NO_BLOCK);

    // 4 GiB less one byte is refused before anything is read (a sparse file).
    std::string huge = files.input({}, "huge");
    // truncate extends the empty file sparsely to 0xFFFFFFFF bytes, so the size alone leads to
    // refusal without reading gigabytes.
    ASSERT_EQ(truncate(huge.c_str(), 0xFFFFFFFFll), 0);
    EXPECT_EQ(verify(huge).status, SIGCHECK_UNUSABLE_FILE);

    SignatureCheckStatus st = 0;
    // A null path, a null modulus or a zero key length each return 0 with status
    // SIGCHECK_BAD_ARGUMENT. st is written even on this failure path.
    EXPECT_EQ(filesig_verify_block(nullptr, &st, filesig_primary_modulus, 256), 0);
    EXPECT_EQ(st, SIGCHECK_BAD_ARGUMENT);
    EXPECT_EQ(filesig_verify_block(huge.c_str(), &st, nullptr, 256), 0);
    EXPECT_EQ(st, SIGCHECK_BAD_ARGUMENT);
    EXPECT_EQ(filesig_verify_block(huge.c_str(), &st, filesig_primary_modulus, 0), 0);
    EXPECT_EQ(st, SIGCHECK_BAD_ARGUMENT);
}

TEST(FilesigVerify, FileStatusArguments) {
    SignedFiles files;
    std::string path = files.sign(pattern(300), {});
    // A null output pointer is reported through the return value EINVAL. An empty name returns 0
    // and reports not signed.
    EXPECT_EQ(filesig_file_status(dstr_empty_block, nullptr), EINVAL);
    FileSignatureStatus out = -1;
    EXPECT_EQ(filesig_file_status(dstr_empty_block, &out), 0);
    EXPECT_EQ(out, FILESIG_NOT_SIGNED);
    // A NUL inside the name must not verify the file named by its first part.
    DynString p = dstr_new_cstr(path.c_str());
    ASSERT_TRUE(dstr_append_bytes(&p, "\0x", 2));
    EXPECT_EQ(filesig_file_status(p, &out), 0);
    EXPECT_EQ(out, FILESIG_NOT_SIGNED);
    dstr_release(&p);
}

struct MalformedCase {
    const char *name;
    std::vector<std::string> options;
    SignatureCheckStatus status;
};

// Every field read from the block, corrupted by the signer as it writes it.
TEST(FilesigVerify, CorruptedFieldsAreRefused) {
    const std::string bl = std::to_string(kBinaryBlock), tl = std::to_string(kTextBlock);
    const std::string bex = std::to_string(kBinaryBlock + 16);
    // Limits pinned by these cases include: a gap of 32 verifies while 33 is malformed; count 0
    // reports SIGCHECK_BAD_ARGUMENT, unlike the other bad counts; and a block length one too long
    // gives SIGCHECK_NO_BLOCK instead of MALFORMED.
    const std::vector<MalformedCase> binary = {
        {"gap 33", {"--set", "gap=33"}, SIGCHECK_MALFORMED},
        // The area then ends 5 bytes before the marker's end, over bytes
        // that were not signed.
        {"gap without padding", {"--set", "gap=5"}, SIGCHECK_DIGEST_MISMATCH},
        {"trailer word 33", {"--set", "trailer-word=33"}, SIGCHECK_MALFORMED},
        {"signer type X", {"--set", "type=X"}, SIGCHECK_MALFORMED},
        {"signature length 255", {"--set", "sig-length=255"}, SIGCHECK_MALFORMED},
        {"signature length huge", {"--set", "sig-length=4294967295"}, SIGCHECK_MALFORMED},
        {"no kind 3", {"--set", "kind=1"}, SIGCHECK_NO_SIGNER},
        {"count 0", {"--set", "count=0"}, SIGCHECK_BAD_ARGUMENT},
        {"count past the block", {"--set", "count=200"}, SIGCHECK_MALFORMED},
        {"count 255", {"--set", "count=255"}, SIGCHECK_MALFORMED},
        {"signature offset huge", {"--set", "sig-offset=4294967040"}, SIGCHECK_MALFORMED},
        {"signature over the marker",
         {"--set", "sig-offset=" + std::to_string(kBinaryBlock - 100)},
         SIGCHECK_MALFORMED},
        {"signature inside the block elsewhere", {"--set", "sig-offset=0"}, SIGCHECK_MALFORMED},
        {"block length huge", {"--set", "length=4294967295"}, SIGCHECK_MALFORMED},
        {"block length tiny", {"--set", "length=10"}, SIGCHECK_MALFORMED},
        {"block length past the file start", {"--set", "length=200000"}, SIGCHECK_MALFORMED},
        {"block length one more",
         {"--set", "length=" + std::to_string(kBinaryBlock + 1)},
         SIGCHECK_NO_BLOCK},
        {"excluded 0", {"--set", "excluded=0"}, SIGCHECK_MALFORMED},
        // One byte short: the marker's last byte is covered, but it was not
        // signed.
        {"excluded one short",
         {"--set", "excluded=" + std::to_string(kBinaryBlock + 15)},
         SIGCHECK_DIGEST_MISMATCH},
        {"excluded ends inside the signature",
         {"--set", "excluded=" + std::to_string(kBinaryBlock + 16 - 28)},
         SIGCHECK_MALFORMED},
        {"excluded one long",
         {"--set", "excluded=" + std::to_string(kBinaryBlock + 17)},
         SIGCHECK_MALFORMED},
        {"excluded huge", {"--set", "excluded=4294967295"}, SIGCHECK_MALFORMED},
        {"variant X", {"--set", "variant=X"}, SIGCHECK_NO_BLOCK},
        {"header magic", {"--set", "magic=x"}, SIGCHECK_NO_BLOCK},
        {"payload tag", {"--tag", "DXSIGX"}, SIGCHECK_MALFORMED},
        {"payload framing", {"--bad-framing"}, SIGCHECK_MALFORMED},
        {"signature changed", {"--corrupt-signature"}, SIGCHECK_MALFORMED},
        {"signature above the modulus", {"--signature-ones"}, SIGCHECK_MALFORMED},
        {"covered length", {"--covered-delta", "1"}, SIGCHECK_DIGEST_MISMATCH},
        {"covered high word", {"--high-word", "1"}, SIGCHECK_DIGEST_MISMATCH},
        // Each digest is compared on its own: one wrong while the other holds.
        {"MD5 alone wrong", {"--wrong-digest", "md5"}, SIGCHECK_DIGEST_MISMATCH},
        {"SHA-256 alone wrong", {"--wrong-digest", "sha256"}, SIGCHECK_DIGEST_MISMATCH},
    };
    // The text signature length is halved with rounding down: 513 gives 256 and verifies, 510
    // gives 255 and 514 gives 257, and both of those are malformed.
    const std::vector<MalformedCase> text = {
        {"gap 33", {"--set", "gap=33"}, SIGCHECK_MALFORMED},
        {"trailer word 33", {"--set", "trailer-word=33"}, SIGCHECK_MALFORMED},
        {"signer type X", {"--set", "type=X"}, SIGCHECK_MALFORMED},
        {"signature length 510", {"--set", "sig-length=510"}, SIGCHECK_MALFORMED},
        {"signature length 514", {"--set", "sig-length=514"}, SIGCHECK_MALFORMED},
        {"no kind 3", {"--set", "kind=2"}, SIGCHECK_NO_SIGNER},
        {"count 0", {"--set", "count=0"}, SIGCHECK_BAD_ARGUMENT},
        {"count past the block", {"--set", "count=40"}, SIGCHECK_MALFORMED},
        {"signature offset huge", {"--set", "sig-offset=4294967040"}, SIGCHECK_MALFORMED},
        {"signature over the marker",
         {"--set", "sig-offset=" + std::to_string(kTextBlock - 300)},
         SIGCHECK_MALFORMED},
        {"block length huge", {"--set", "length=4294967295"}, SIGCHECK_MALFORMED},
        {"block length past the file start", {"--set", "length=300000"}, SIGCHECK_MALFORMED},
        {"excluded one long",
         {"--set", "excluded=" + std::to_string(kTextBlock + 17)},
         SIGCHECK_MALFORMED},
        {"excluded ends inside the signature",
         {"--set", "excluded=" + std::to_string(kTextBlock + 16 - 38)},
         SIGCHECK_MALFORMED},
        {"variant X", {"--set", "variant=X"}, SIGCHECK_NO_BLOCK},
        {"payload framing", {"--bad-framing"}, SIGCHECK_MALFORMED},
        {"signature changed", {"--corrupt-signature"}, SIGCHECK_MALFORMED},
        {"MD5 alone wrong", {"--wrong-digest", "md5"}, SIGCHECK_DIGEST_MISMATCH},
        {"SHA-256 alone wrong", {"--wrong-digest", "sha256"}, SIGCHECK_DIGEST_MISMATCH},
    };
    SignedFiles files;
    int i = 0;
    for (const char *form : {"binary", "text"}) {
        // The form is put in front of each case's options, and i counts across both forms, so the
        // names m0, m1… and the content seeds never repeat.
        for (const MalformedCase &c : std::string(form) == "binary" ? binary : text) {
            std::vector<std::string> options = c.options;
            options.insert(options.begin(), {"--form", form});
            std::string path = files.sign(pattern(4000, i), options, "m" + std::to_string(i));
            ++i;
            ASSERT_FALSE(path.empty()) << form << ": " << c.name;
            auto v = verify(path);
            // Every corrupted case must fail, whatever the reported status.
            EXPECT_EQ(v.result, 0) << form << ": " << c.name;
            EXPECT_EQ(v.status, c.status) << form << ": " << c.name;
        }
    }
}

// Flips every byte of the gap, block and marker in turn. Only the bytes the
// format leaves uninterpreted may keep the file valid; nothing may read
// outside the data (run this under the sanitizer build too).
TEST(FilesigVerify, EveryBlockByteFlipped) {
    struct Form {
        const char *name;
        uint32_t block;
        std::set<uint32_t> free;  // offsets from the block start that may change
    };
    // These are offsets from the block start. Binary: 16, 21, 27–38, then 40, 45 and 51–58 (39+k),
    // plus size-7, size-2 and size-6 of the block's end.
    std::set<uint32_t> bin_free = {16, 21};
    for (uint32_t k = 27; k < 39; ++k) bin_free.insert(k);
    for (uint32_t k : {1u, 6u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u}) bin_free.insert(39 + k);
    // trailer: both loose bytes, and the word's low byte (0 -> 1 stays <= 32)
    for (uint32_t k : {7u, 2u, 6u}) bin_free.insert(kBinaryBlock - k);
    // Text: 16, 17, 26, 27, 38–61, then 64, 65, 74, 75, 83 and 85–100 (62+k), plus six trailer
    // bytes near the end.
    std::set<uint32_t> text_free = {16, 17, 26, 27};
    for (uint32_t k = 38; k < 62; ++k) text_free.insert(k);
    for (uint32_t k : {2u, 3u, 12u, 13u}) text_free.insert(62 + k);
    for (uint32_t k = 23; k < 39; ++k) text_free.insert(62 + k);
    // the length's last digit (512 -> 513 halves to 256 all the same)
    text_free.insert(62 + 21);
    // trailer: both loose bytes, and the word's two low digits (1 or 16)
    for (uint32_t k : {13u, 12u, 3u, 2u, 4u, 5u}) text_free.insert(kTextBlock - k);
    const Form forms[] = {{"binary", kBinaryBlock, bin_free}, {"text", kTextBlock, text_free}};

    SignedFiles files;
    // Four gap bytes precede the block. The loop starts at them and runs through the marker to the
    // end of the file.
    const uint32_t gap = 4;
    for (const Form &f : forms) {
        std::string path = files.sign(pattern(777), {"--form", f.name, "--gap", "4"}, f.name);
        const Bytes good = read_bytes(path);
        ASSERT_EQ(verify(path).status, SIGCHECK_VALID_PRIMARY);
        // The signer writes nothing after the marker, so the block starts at the file size minus
        // 16 and minus the block length.
        const size_t block_at = good.size() - 16 - f.block;
        for (size_t at = block_at - gap; at < good.size(); ++at) {
            Bytes b = good;
            // Flips only the lowest bit, always on a fresh copy of good, so each run tests a
            // single changed byte.
            b[at] ^= 0x01;
            write_bytes(path, b);
            auto v = verify(path);
            // All gap bytes are treated as free, since they come before block_at.
            const bool free = at < block_at || f.free.count(static_cast<uint32_t>(at - block_at));
            if (free) {
                EXPECT_EQ(v.status, SIGCHECK_VALID_PRIMARY)
                    << f.name << " offset " << at - block_at;
            } else {
                EXPECT_EQ(v.result, 0) << f.name << " offset " << at - block_at;
                // A shorter excluded area covers bytes that were not signed.
                EXPECT_TRUE(v.status == SIGCHECK_MALFORMED || v.status == SIGCHECK_NO_BLOCK ||
                            v.status == SIGCHECK_NO_SIGNER || v.status == SIGCHECK_BAD_ARGUMENT ||
                            v.status == SIGCHECK_DIGEST_MISMATCH)
                    << f.name << " offset " << at - block_at << " status " << v.status;
            }
        }
    }
}

TEST(FilesigVerify, TextFormAcceptsLowerCaseHex) {
    SignedFiles files;
    std::string path = files.sign(pattern(1500), {"--form", "text", "--gap", "2"});
    Bytes b = read_bytes(path);
    const size_t block_at = b.size() - 16 - kTextBlock;
    int lowered = 0;
    // The first 16 block bytes and the marker are left untouched; every A–F character in between
    // is lowered.
    for (size_t at = block_at + 16; at < b.size() - 16; ++at)
        if (b[at] >= 'A' && b[at] <= 'F') {
            b[at] = static_cast<uint8_t>(b[at] - 'A' + 'a');
            ++lowered;
        }
    // More than 50 letters must have changed, proving that the hex fields really held upper-case
    // digits.
    ASSERT_GT(lowered, 50);
    write_bytes(path, b);
    EXPECT_EQ(verify(path).status, SIGCHECK_VALID_PRIMARY);
}

// PE images: the header checksum, the security entry and a certificate table
// appended behind the marker are left out; anything else is signed.
class FilesigPe : public ::testing::TestWithParam<bool> {
   protected:
    // Builds a PE image with one .data section of 3000 pattern bytes and a version resource,
    // writes it to name.in, and signs it to name. EXPECT is used because gtest's ASSERT cannot
    // appear in a function that returns a value.
    std::string signed_pe(SignedFiles &files, const std::vector<std::string> &options,
                          const std::string &name, uint32_t directories = 16) {
        PeBuildSpec spec;
        spec.pe32_plus = GetParam();
        spec.directory_count = directories;
        spec.with_version = true;
        spec.file_version_ms = 0x00010002;
        spec.sections.push_back({".data", pattern(3000, 4), 0xC0000040u});
        std::string in = files.path(name + ".in");
        EXPECT_TRUE(pebuild_write_file(in, pebuild_image(spec)));
        return files.sign_file(in, options, name);
    }
};

TEST_P(FilesigPe, SignedImageVerifies) {
    SignedFiles files;
    for (const char *form : {"binary", "text"}) {
        std::string path = signed_pe(files, {"--form", form}, form);
        EXPECT_EQ(verify(path).status, SIGCHECK_VALID_PRIMARY) << form;
    }
}

TEST_P(FilesigPe, CertificateTableAppendedAfterSigningIsLeftOut) {
    SignedFiles files;
    // The signer appends a 1000-byte certificate table behind the marker and fills in the security
    // entry.
    std::string path = signed_pe(files, {"--append-cert", "1000"}, "cert");
    Bytes b = read_bytes(path);
    PeHeaderOffsets h;
    ASSERT_TRUE(pebuild_offsets(b.data(), b.size(), &h));
    EXPECT_NE(b[h.security_entry], 0);
    EXPECT_EQ(verify(path).status, SIGCHECK_VALID_PRIMARY);

    // Header checksum changed again: still valid.
    b[h.checksum] ^= 0xFF;
    write_bytes(path, b);
    EXPECT_EQ(verify(path).status, SIGCHECK_VALID_PRIMARY);
    // A changed certificate table: still valid.
    b[b.size() - 1] ^= 0xFF;
    write_bytes(path, b);
    EXPECT_EQ(verify(path).status, SIGCHECK_VALID_PRIMARY);
    // Any other header byte is signed.
    b[h.optional_header + 60] ^= 0x01;
    write_bytes(path, b);
    EXPECT_EQ(verify(path).status, SIGCHECK_DIGEST_MISMATCH);
}

TEST_P(FilesigPe, SecurityEntryClearedAfterSigningStaysValid) {
    SignedFiles files;
    std::string path = signed_pe(files, {}, "clear");
    Bytes b = read_bytes(path);
    PeHeaderOffsets h;
    ASSERT_TRUE(pebuild_offsets(b.data(), b.size(), &h));
    // Zeroes the 8 bytes of the security entry, its offset and size, and then sets a new checksum;
    // the file must still verify.
    std::memset(&b[h.security_entry], 0, 8);
    b[h.checksum] = 0x42;
    write_bytes(path, b);
    EXPECT_EQ(verify(path).status, SIGCHECK_VALID_PRIMARY);
}

// The security entry is not signed: pointing it at signed content must not
// make that content unsigned.
TEST_P(FilesigPe, CertificateTableInsideSignedDataIsMalformed) {
    SignedFiles files;
    // An attacker edits code and points the entry at the edited bytes.
    std::string path = signed_pe(files, {}, "attack");
    Bytes b = read_bytes(path);
    // Points the security entry at 0x40 bytes at file offset 0x400 and overwrites them. A table
    // inside signed data is refused, not excluded.
    ASSERT_TRUE(pebuild_set_security(&b, 0x400, 0x40));
    for (size_t i = 0x400; i < 0x440; ++i) b[i] = 0xCC;
    write_bytes(path, b);
    EXPECT_EQ(verify(path).status, SIGCHECK_MALFORMED);
    EXPECT_EQ(file_status(path), FILESIG_MALFORMED);

    // A signature made that way (the region left out when signing) is refused
    // just the same.
    std::string made = signed_pe(files, {"--cert-inside", "0x400:0x40"}, "made");
    EXPECT_EQ(verify(made).status, SIGCHECK_MALFORMED);

    // An entry that points over the block itself.
    std::string over = signed_pe(files, {}, "over");
    Bytes o = read_bytes(over);
    const long long marker = find_marker(o);
    // The table would begin 50 bytes before the marker and run 60 bytes, into the marker itself.
    ASSERT_TRUE(pebuild_set_security(&o, static_cast<uint32_t>(marker - 50), 60));
    write_bytes(over, o);
    EXPECT_EQ(verify(over).status, SIGCHECK_MALFORMED);
}

TEST_P(FilesigPe, UnusableSecurityEntries) {
    SignedFiles files;
    std::string path = signed_pe(files, {}, "entry");
    const Bytes good = read_bytes(path);
    const struct {
        uint32_t offset, size;
    } cases[] = {
        {static_cast<uint32_t>(good.size()), 1},        // starts at the end
        {static_cast<uint32_t>(good.size() - 10), 11},  // runs past the end
        {0xFFFFFFF0u, 0x20},                            // would wrap in 32 bits
        {static_cast<uint32_t>(good.size() - 10), 0},   // empty table
    };
    for (const auto &c : cases) {
        Bytes b = good;
        ASSERT_TRUE(pebuild_set_security(&b, c.offset, c.size));
        write_bytes(path, b);
        EXPECT_EQ(verify(path).status, SIGCHECK_UNUSABLE_FILE) << c.offset << "+" << c.size;
    }
}

TEST_P(FilesigPe, FewDirectoriesMeanNoPeRanges) {
    SignedFiles files;
    // Four directories end before the security directory, index 4 in the PE format. Nothing is
    // excluded, so the checksum becomes an ordinary signed byte.
    std::string path = signed_pe(files, {}, "four", 4);
    Bytes b = read_bytes(path);
    EXPECT_EQ(verify(path).status, SIGCHECK_VALID_PRIMARY);
    PeHeaderOffsets h;
    ASSERT_TRUE(pebuild_offsets(b.data(), b.size(), &h));
    b[h.checksum] ^= 0x01;  // now an ordinary signed byte
    write_bytes(path, b);
    EXPECT_EQ(verify(path).status, SIGCHECK_DIGEST_MISMATCH);
}

TEST_P(FilesigPe, BrokenHeadersAreUnusable) {
    SignedFiles files;
    std::string path = signed_pe(files, {}, "broken");
    const Bytes good = read_bytes(path);
    PeHeaderOffsets h;
    ASSERT_TRUE(pebuild_offsets(good.data(), good.size(), &h));
    const struct {
        const char *name;
        size_t at;
        uint32_t value;
        int bytes;
    } cases[] = {
        {"PE offset past the end", 60, 0xFFFFFF00u, 4},
        {"PE signature", h.pe_header, 'X', 1},
        {"optional header size 0", h.pe_header + 20, 0, 2},
        {"optional magic", h.optional_header, 0x30B, 2},
    };
    for (const auto &c : cases) {
        Bytes b = good;
        // Writes the low c.bytes bytes of value in little-endian order.
        for (int k = 0; k < c.bytes; ++k) b[c.at + k] = static_cast<uint8_t>(c.value >> (8 * k));
        write_bytes(path, b);
        EXPECT_EQ(verify(path).status, SIGCHECK_UNUSABLE_FILE) << c.name;
    }
}

// The builder's own layout, which the tests above and the file-version tests
// rely on.
TEST_P(FilesigPe, BuilderLayout) {
    PeBuildSpec spec;
    spec.pe32_plus = GetParam();
    spec.with_version = true;
    spec.file_version_ms = 0x00080002;
    spec.file_version_ls = 0x00030004;
    const Bytes image = pebuild_image(spec);
    PeHeaderOffsets h;
    ASSERT_TRUE(pebuild_offsets(image.data(), image.size(), &h));
    EXPECT_EQ(h.pe32_plus, GetParam());
    EXPECT_EQ(h.directory_count, 16u);
    // The checksum sits at offset 64 of the optional header. The security entry follows at 128
    // (PE32) or 144 (PE32+).
    EXPECT_EQ(h.checksum, h.optional_header + 64);
    EXPECT_EQ(h.security_entry, h.optional_header + (GetParam() ? 144u : 128u));
    EXPECT_EQ(image.size() % 0x200, 0u);
    auto u32 = [&](size_t at) {
        // Little-endian read; the top byte is cast so that shifting it by 24 does not overflow
        // int.
        return image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) |
               (static_cast<uint32_t>(image[at + 3]) << 24);
    };
    // Resource directory entry -> .rsrc section -> VS_FIXEDFILEINFO.
    const uint32_t dirs = h.security_entry - 32;
    const uint32_t rsrc_rva = u32(dirs + 16);
    ASSERT_NE(rsrc_rva, 0u);
    // The section table follows the optional header's fixed part (112 or 96 bytes) and its 16
    // eight-byte directories. Each section header is 40 bytes, with the RVA at +12 and the raw
    // data offset at +20.
    const size_t sections = h.optional_header + (GetParam() ? 112 : 96) + 8 * 16;
    size_t raw = 0;
    for (size_t k = 0; k < 2; ++k)
        if (u32(sections + 40 * k + 12) == rsrc_rva) raw = u32(sections + 40 * k + 20);
    ASSERT_NE(raw, 0u);
    // The builder's resource layout places VS_FIXEDFILEINFO at this fixed distance. Its signature
    // comes first, the file version's high word at +8 and its low word at +12.
    const size_t fixed = raw + 88 + 40;
    EXPECT_EQ(u32(fixed), 0xFEEF04BDu);
    EXPECT_EQ(u32(fixed + 8), 0x00080002u);
    EXPECT_EQ(u32(fixed + 12), 0x00030004u);
}

// Runs each FilesigPe test twice, as Pe32 (false) and Pe32Plus (true).
INSTANTIATE_TEST_SUITE_P(Formats, FilesigPe, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("Pe32Plus") : std::string("Pe32");
                         });

TEST(FilesigLegacy, TrailerVerifiesInModesOneAndTwo) {
    SignedFiles files;
    for (const char *form : {"binary", "text"}) {
        std::string path = files.legacy(pattern(3000), {"--form", form}, form);
        // filesig_verify_legacy returns 0 for a valid trailer.
        EXPECT_EQ(filesig_verify_legacy(path.c_str()), 0) << form;
        for (int mode : {FILESIG_MODE_LEGACY, FILESIG_MODE_FULL}) {
            // The legacy and full modes give result 1 while the status reads SIGCHECK_OPEN_FAILED.
            // Block-only mode finds no block, yet file_status still reports a valid file.
            auto v = verify(path, mode);
            EXPECT_EQ(v.result, 1) << form << mode;
            EXPECT_EQ(v.status, SIGCHECK_OPEN_FAILED) << form << mode;
        }
        auto v = verify(path, FILESIG_MODE_BLOCK);
        EXPECT_EQ(v.result, 0);
        EXPECT_EQ(v.status, SIGCHECK_NO_BLOCK);
        EXPECT_EQ(file_status(path), FILESIG_VALID);
    }
}

TEST(FilesigLegacy, ValidTrailerWinsOverAFailedBlock) {
    SignedFiles files;
    // A block-signed file with a broken block, then a legacy trailer over it.
    std::string inner = files.sign(pattern(2000), {"--set", "gap=33"}, "inner");
    std::vector<std::string> args = {"legacy", inner, files.path("outer")};
    ASSERT_EQ(filesig_test::run_signer(args), 0);
    EXPECT_EQ(file_status(files.path("outer")), FILESIG_VALID);
}

TEST(FilesigLegacy, BadTrailersFail) {
    SignedFiles files;
    const struct {
        const char *name;
        std::vector<std::string> options;
    } cases[] = {
        {"length", {"--length-delta", "1"}},
        {"text length", {"--form", "text", "--length-delta", "-1"}},
        {"signature", {"--corrupt-signature"}},
        {"framing", {"--bad-framing"}},
        {"above modulus", {"--signature-ones"}},
    };
    int i = 0;
    for (const auto &c : cases) {
        std::string path = files.legacy(pattern(600), c.options, "l" + std::to_string(i++));
        EXPECT_NE(filesig_verify_legacy(path.c_str()), 0) << c.name;
        // Each damaged trailer fails the legacy check, and file_status then reports not signed
        // rather than malformed.
        EXPECT_EQ(file_status(path), FILESIG_NOT_SIGNED) << c.name;
    }
    // Changed content.
    std::string path = files.legacy(pattern(600), {}, "content");
    Bytes b = read_bytes(path);
    // Flips a content byte; the trailer is left intact.
    b[17] ^= 1;
    write_bytes(path, b);
    EXPECT_NE(filesig_verify_legacy(path.c_str()), 0);
    // Too short for its trailer, and a last byte that names no form.
    EXPECT_NE(filesig_verify_legacy(files.input(Bytes(200, 'B'), "shortB").c_str()), 0);
    EXPECT_NE(filesig_verify_legacy(files.input(pattern(600), "none").c_str()), 0);
    EXPECT_NE(filesig_verify_legacy(files.path("missing").c_str()), 0);
    EXPECT_NE(filesig_verify_legacy(files.input({}, "empty").c_str()), 0);
}

TEST(FilesigInternals, RangesStayOrderedAndDisjoint) {
    ExcludedRange *list = nullptr;
    // Ranges are inclusive and are kept sorted by start. The insert returns 1 when the range is
    // added and 0 when it overlaps an existing range or is reversed. A range of one byte (500–500)
    // and a range that only touches its neighbour (199 then 200) are allowed.
    EXPECT_EQ(filesig_insert_range(&list, 100, 199), 1);
    EXPECT_EQ(filesig_insert_range(&list, 10, 13), 1);
    EXPECT_EQ(filesig_insert_range(&list, 500, 500), 1);
    EXPECT_EQ(filesig_insert_range(&list, 200, 300), 1);
    EXPECT_EQ(filesig_insert_range(&list, 150, 160), 0);  // inside
    EXPECT_EQ(filesig_insert_range(&list, 5, 10), 0);     // touches the first byte
    EXPECT_EQ(filesig_insert_range(&list, 300, 320), 0);  // shares a byte
    EXPECT_EQ(filesig_insert_range(&list, 9, 8), 0);      // reversed
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (ExcludedRange *r = list; r != nullptr; r = r->next) got.push_back({r->first, r->last});
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{
                       {10, 13}, {100, 199}, {200, 300}, {500, 500}}));
    // Frees every node and resets the head pointer to null.
    filesig_free_ranges(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(FilesigInternals, HexDigits) {
    const uint8_t text[] = "0aF9zZ12345678";
    // Two characters make each byte, and the upper-case "F9" reads like lower case.
    EXPECT_EQ(filesig_hex_byte(text), 0x0A);
    EXPECT_EQ(filesig_hex_byte(text + 2), 0xF9);
    EXPECT_EQ(filesig_hex_byte(text + 4), 0x00);  // other characters count as 0
    // Eight digits are read most significant first, so "12345678" gives 0x12345678.
    EXPECT_EQ(filesig_hex_u32(text + 6), 0x12345678u);
    uint8_t out[3];
    // Reads two characters per output byte for three bytes, so "zZ" becomes 0.
    filesig_hex_to_bytes(text, 3, out);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xF9);
    EXPECT_EQ(out[2], 0x00);
}

TEST(FilesigInternals, RsaOpenRefusesSmallKeysAndNullArguments) {
    uint8_t sig[256] = {1}, out[256];
    // The key length here is in bits: 255 is refused, and null arguments are refused with 2048.
    // Each refusal returns 0.
    EXPECT_EQ(filesig_rsa_open(sig, out, filesig_primary_modulus, 255), 0u);
    EXPECT_EQ(filesig_rsa_open(nullptr, out, filesig_primary_modulus, 2048), 0u);
    EXPECT_EQ(filesig_rsa_open(sig, out, nullptr, 2048), 0u);
    // A signature of 1 opens to 1, which is no framed payload.
    uint8_t one[256] = {};
    one[255] = 1;
    EXPECT_EQ(filesig_rsa_open(one, out, filesig_primary_modulus, 2048), 0u);
    EXPECT_EQ(out[0], 1);  // written from the first byte, without leading zeros
}

}  // namespace
