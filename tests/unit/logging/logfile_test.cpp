// Tests of the rotating log file: byte-order mark, UTF-16LE text, size rotation, append mode,
// locking.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/logtarget.h"
#include "logging/logtarget_int.h"
#include "tests/unit/logging/log_test_util.h"

namespace {

using logtest::exists;
using logtest::kMark;
using logtest::PoolTest;
using logtest::put;
using logtest::read_bytes;
using logtest::Str;
using logtest::Target;
using logtest::utf16le;

// Fixture for the rotating file target: each test writes to its own log path in the pool's
// directory, builds targets through make, and inspects the file-specific fields through file_of.
class LogFileTest : public PoolTest {
   protected:
    void SetUp() override {
        PoolTest::SetUp();
        log_ = path("dorvinax.log");
    }
    // A rotating file target on log_ as the program makes it.
    void make(Target *t, uint32_t flags, int64_t max_size = 0, uint32_t backups = 9) {
        Str p(log_);
        // The target is created closed, and nothing touches the disk until the first write or
        // explicit open. A max_size of 0 means no size limit, and backups is the number of
        // numbered copies kept by rotation. The flags are added after creation, so they apply from
        // the first write on.
        ASSERT_EQ(log_file_new(&t->t, pool_, p.s, max_size, backups), 0);
        log_target_add_flags(t->t, flags);
    }
    // Builds the name of the i-th backup with a three-digit suffix; for example, 7 gives log_ plus
    // ".007".
    std::string backup(int i) const {
        char suffix[8];
        snprintf(suffix, sizeof suffix, ".%03d", i);
        return log_ + suffix;
    }
    // Exposes file-only fields such as is_open, file, file_pool and max_backups that the tests
    // check, by treating the target head as the file target.
    static LogFileTarget *file_of(Target &t) { return reinterpret_cast<LogFileTarget *>(t.t); }

    std::string log_;
};

// The program's own combination: one handle kept for the process, UTF-16LE text, and truncation at
// the first open.
constexpr uint32_t kProgramFlags = LOG_KEEP_OPEN | LOG_UTF16 | LOG_OVERWRITE;

TEST_F(LogFileTest, NewFileStartsWithMarkThenUtf16le) {
    Target t;
    make(&t, kProgramFlags);
    EXPECT_FALSE(exists(log_));  // created closed
    // The input is UTF-8 and is converted per character to UTF-16LE. The expected bytes are 14:
    // the 2-byte mark, then 2 bytes each for A, the euro sign, CR and LF, and 4 bytes for the
    // surrogate pair.
    EXPECT_EQ(put(t.t, "A\xe2\x82\xac\xf0\x9d\x84\x9e\r\n"), 0);
    // A, the euro sign, and a character outside the BMP as a surrogate pair.
    const std::string expected(
        "\xFF\xFE"
        "A\x00\xAC\x20\x34\xD8\x1E\xDD\r\x00\n\x00",
        14);
    EXPECT_EQ(read_bytes(log_), expected);
    EXPECT_EQ(put(t.t, "b"), 0);
    // The second write adds only the two bytes of "b", with no second mark.
    EXPECT_EQ(read_bytes(log_), expected + std::string("b\x00", 2));
}

struct MarkCase {
    const char *name;
    bool exists_before;
    std::string before;
    uint32_t flags;
    std::string expected;  // after writing "x"
};

TEST_F(LogFileTest, MarkOnlyOnEmptyFiles) {
    const std::string x = utf16le("x");
    const std::string old = kMark + utf16le("old");
    // The mark is written only when a UTF-16 write meets an empty file: one that is new, empty or
    // just truncated by the overwrite flag. Appending to existing UTF-16 text adds no mark, and
    // ANSI text never gets one.
    const MarkCase cases[] = {
        {"new, overwrite", false, "", kProgramFlags, kMark + x},
        {"new, append", false, "", LOG_KEEP_OPEN | LOG_UTF16, kMark + x},
        {"empty, append", true, "", LOG_KEEP_OPEN | LOG_UTF16, kMark + x},
        {"non-empty, append", true, old, LOG_KEEP_OPEN | LOG_UTF16, old + x},
        {"non-empty, overwrite", true, old, kProgramFlags, kMark + x},
        {"non-empty, ANSI append", true, "abc", LOG_KEEP_OPEN, "abcx"},
        {"new, ANSI", false, "", LOG_KEEP_OPEN, "x"},
    };
    for (const MarkCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no file, so one case's output cannot leak into the next.
        dvx_test::remove_tree(log_);
        if (c.exists_before) {
            ASSERT_TRUE(dvx_test::write_file(log_, c.before));
        }
        Target t;
        make(&t, c.flags);
        EXPECT_EQ(put(t.t, "x"), 0);
        EXPECT_EQ(read_bytes(log_), c.expected);
    }
}

TEST_F(LogFileTest, OnlyTheFirstOpenTruncates) {
    ASSERT_TRUE(dvx_test::write_file(log_, kMark + utf16le("previous run")));
    Target t;
    // Without LOG_KEEP_OPEN every write opens and closes the file.
    make(&t, LOG_UTF16 | LOG_OVERWRITE);
    // Truncation is tied to first_open, which the first open clears. Later opens of a target
    // without LOG_KEEP_OPEN append, so "two" and "three" follow "one" instead of replacing it.
    EXPECT_EQ(put(t.t, "one"), 0);
    EXPECT_EQ(t.t->first_open, 0);
    EXPECT_EQ(file_of(t)->is_open, 0);
    EXPECT_EQ(put(t.t, "two"), 0);
    EXPECT_EQ(put(t.t, "three"), 0);
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("onetwothree"));
}

TEST_F(LogFileTest, TwoHandlesOnOneFileNeverOverwriteEachOther) {
    ASSERT_TRUE(dvx_test::write_file(log_, kMark + utf16le("stale")));
    // The parent truncates at its first open and keeps its handle; a second
    // writer (the relaunched updater) appends through its own handle.
    Target parent, child;
    make(&parent, kProgramFlags);
    make(&child, LOG_KEEP_OPEN | LOG_UTF16);
    // Only the parent's first write truncates and removes "stale". After that, every write from
    // either handle lands at the current end of file, so the two streams interleave in call order
    // with nothing overwritten.
    EXPECT_EQ(put(parent.t, "p1;"), 0);
    EXPECT_EQ(put(child.t, "c1;"), 0);
    EXPECT_EQ(put(parent.t, "p2;"), 0);
    EXPECT_EQ(put(child.t, "c2;"), 0);
    EXPECT_EQ(put(parent.t, "p3;"), 0);
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("p1;c1;p2;c2;p3;"));
}

TEST_F(LogFileTest, ChildProcessAppendsBetweenParentLines) {
    Target parent;
    make(&parent, kProgramFlags);
    EXPECT_EQ(put(parent.t, "parent before\r\n"), 0);
    // Flushing before fork keeps buffered stdio output from being written twice, once by each
    // process.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The relaunched updater opens the same log to append.
        Target child;
        Str p(log_);
        int rc = log_file_new(&child.t, pool_, p.s, 0, 9);
        if (rc == 0) {
            log_target_add_flags(child.t, LOG_KEEP_OPEN | LOG_UTF16);
            rc = put(child.t, "child\r\n");
        }
        // _exit ends the child without running the test framework's exit handlers, and the exit
        // code tells the parent whether the append worked.
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(put(parent.t, "parent after\r\n"), 0);
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("parent before\r\nchild\r\nparent after\r\n"));
}

struct SizeCase {
    // The file is built as the 2-byte mark plus size_before - 2 filler bytes, so its size is
    // exactly size_before.
    size_t size_before;  // bytes already in the file
    bool rotates;        // before the next line
};

TEST_F(LogFileTest, RotatesBeforeTheLineThatFindsTheLimitReached) {
    // With a limit of 1000, a line rotates the file first when the file already holds at least
    // 1000 bytes: 999 is kept, while 1000, 1001 and 5000 are rotated.
    const SizeCase cases[] = {{0, false},   {2, false},   {998, false}, {999, false},
                              {1000, true}, {1001, true}, {5000, true}};
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.size_before);
        dvx_test::remove_tree(log_);
        dvx_test::remove_tree(backup(1));
        std::string before = c.size_before == 0 ? "" : kMark + std::string(c.size_before - 2, 'z');
        ASSERT_TRUE(dvx_test::write_file(log_, before));
        Target t;
        // The target appends, so the prepared size is what the first write measures.
        make(&t, LOG_KEEP_OPEN | LOG_UTF16, 1000);
        EXPECT_EQ(put(t.t, "n"), 0);
        if (c.rotates) {
            EXPECT_EQ(read_bytes(backup(1)), before);
            EXPECT_EQ(read_bytes(log_), kMark + utf16le("n"));
        } else {
            EXPECT_FALSE(exists(backup(1)));
            EXPECT_EQ(read_bytes(log_), (before.empty() ? kMark : before) + utf16le("n"));
        }
    }
}

TEST_F(LogFileTest, FileOf999BytesTakesOneMoreLineThenRotates) {
    // The file is 2 + 997 = 999 bytes, just under the limit. "first" adds 10 bytes, making 1009,
    // so "second" finds the limit reached and rotates before it is written.
    const std::string start = kMark + std::string(997, 'z');
    ASSERT_TRUE(dvx_test::write_file(log_, start));
    Target t;
    make(&t, kProgramFlags & ~LOG_OVERWRITE, 1000);
    EXPECT_EQ(put(t.t, "first"), 0);
    EXPECT_FALSE(exists(backup(1)));
    EXPECT_EQ(put(t.t, "second"), 0);
    EXPECT_EQ(read_bytes(backup(1)), start + utf16le("first"));
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("second"));
    EXPECT_EQ(put(t.t, "third"), 0);
    // After rotation the new file holds 2 + 12 = 14 bytes, under the limit, so "third" is
    // appended.
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("secondthird"));
}

TEST_F(LogFileTest, RotationShiftsNineBackupsAndDropsTheOldest) {
    ASSERT_TRUE(dvx_test::write_file(log_, "current"));
    for (int i = 1; i <= 9; ++i) {
        ASSERT_TRUE(dvx_test::write_file(backup(i), "backup " + std::to_string(i)));
    }
    Target t;
    // Appending, so that the old content is kept for the rotation.
    make(&t, LOG_KEEP_OPEN | LOG_UTF16, 1);
    EXPECT_EQ(put(t.t, "fresh"), 0);  // the file is over its limit: rotate first
    EXPECT_EQ(read_bytes(backup(1)), "current");
    for (int i = 2; i <= 9; ++i) {
        EXPECT_EQ(read_bytes(backup(i)), "backup " + std::to_string(i - 1)) << i;
    }
    // With 9 backups kept, the old ".009" is dropped rather than shifted to ".010".
    EXPECT_FALSE(exists(backup(10)));
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("fresh"));
}

TEST_F(LogFileTest, RotationSkipsMissingBackups) {
    ASSERT_TRUE(dvx_test::write_file(log_, "current"));
    ASSERT_TRUE(dvx_test::write_file(backup(1), "one"));
    ASSERT_TRUE(dvx_test::write_file(backup(3), "three"));
    Target t;
    make(&t, kProgramFlags);
    // Calling rotate directly moves every existing backup one number up and the log to ".001".
    // Missing numbers stay missing: ".003" moves to ".004", and ".003" is then absent.
    log_file_rotate(t.t);
    EXPECT_EQ(file_of(t)->is_open, 1);  // rotation reopens
    // After the move the file is reopened at once, and because it is new and UTF-16 it holds only
    // the mark.
    EXPECT_EQ(read_bytes(log_), kMark);
    EXPECT_EQ(read_bytes(backup(1)), "current");
    EXPECT_EQ(read_bytes(backup(2)), "one");
    EXPECT_FALSE(exists(backup(3)));
    EXPECT_EQ(read_bytes(backup(4)), "three");
    EXPECT_FALSE(exists(backup(5)));
}

TEST_F(LogFileTest, OneBackupKeepsOnlyTheLastFile) {
    Target t;
    // With a limit of 1 byte and one backup, every write after the first rotates. "b" pushes the
    // "a" file to ".001", and "c" replaces it with the "b" file, so only the newest previous file
    // survives.
    make(&t, kProgramFlags, 1, 1);
    EXPECT_EQ(put(t.t, "a"), 0);
    EXPECT_EQ(put(t.t, "b"), 0);
    EXPECT_EQ(put(t.t, "c"), 0);
    EXPECT_EQ(read_bytes(backup(1)), kMark + utf16le("b"));
    EXPECT_FALSE(exists(backup(2)));
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("c"));
}

TEST_F(LogFileTest, NoBackupsMeansNoRotation) {
    Target t;
    // A limit of 4 would be exceeded by the first line, but zero backups disables rotation
    // entirely, including an explicit rotate call.
    make(&t, kProgramFlags, 4, 0);
    EXPECT_EQ(put(t.t, "one"), 0);
    EXPECT_EQ(put(t.t, "two"), 0);
    log_file_rotate(t.t);  // neither closes nor moves the file
    EXPECT_EQ(file_of(t)->is_open, 1);
    EXPECT_EQ(put(t.t, "three"), 0);
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("onetwothree"));
    EXPECT_FALSE(exists(backup(1)));
}

TEST_F(LogFileTest, NoLimitMeansNoRotation) {
    Target t;
    make(&t, kProgramFlags, 0, 9);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(put(t.t, std::string(100, 'x')), 0);
    // With no limit the file grows without end: 2 bytes of mark plus 50 lines of 100 characters at
    // 2 bytes each, or 10002 bytes.
    EXPECT_EQ(read_bytes(log_).size(), 2u + 50u * 200u);
    EXPECT_FALSE(exists(backup(1)));
}

TEST_F(LogFileTest, BackupCountIsCappedAt999) {
    // The unsigned request is clamped to 999 before it is stored as a signed count, so even
    // 0xFFFFFFFF yields 999.
    const struct {
        uint32_t asked;
        int32_t kept;
    } cases[] = {{0, 0}, {9, 9}, {998, 998}, {999, 999}, {1000, 999}, {0xFFFFFFFFu, 999}};
    for (const auto &c : cases) {
        Target t;
        make(&t, 0, 0, c.asked);
        EXPECT_EQ(file_of(t)->max_backups, c.kept) << c.asked;
    }
}

TEST_F(LogFileTest, BackupNamesHaveThreeDigits) {
    Str p(log_);
    const struct {
        int32_t index;
        std::string name;
    } cases[] = {{0, log_}, {1, log_ + ".001"}, {42, log_ + ".042"}, {999, log_ + ".999"}};
    for (const auto &c : cases) {
        // Index 0 names the log itself, and every other index adds a dot and three digits.
        DynString name = log_file_backup_name(p.s, c.index);
        EXPECT_EQ(dstr_cstr(name), c.name);
        dstr_release(&name);
    }
}

TEST_F(LogFileTest, RotationAtThe999thBackup) {
    ASSERT_TRUE(dvx_test::write_file(log_, "current"));
    ASSERT_TRUE(dvx_test::write_file(log_ + ".998", "998"));
    ASSERT_TRUE(dvx_test::write_file(log_ + ".999", "999"));
    Target t;
    // The request of 5000 backups is clamped to 999.
    make(&t, kProgramFlags, 0, 5000);
    log_file_rotate(t.t);
    // At the top of the range, ".998" replaces ".999" and the old ".999" content is dropped, so no
    // four-digit name appears.
    EXPECT_EQ(read_bytes(log_ + ".999"), "998");
    EXPECT_FALSE(exists(log_ + ".1000"));
    EXPECT_EQ(read_bytes(log_ + ".001"), "current");
}

TEST_F(LogFileTest, SizeIsTakenFromTheFileNotFromThisHandle) {
    // Another writer's lines count towards the limit too.
    Target mine, other;
    // Mine truncates at its first write. Other appends without a limit of its own.
    make(&mine, kProgramFlags, 100);
    make(&other, LOG_KEEP_OPEN | LOG_UTF16);
    EXPECT_EQ(put(mine.t, "m"), 0);
    EXPECT_EQ(put(other.t, std::string(60, 'o')), 0);
    // Mine wrote 4 bytes and other 120, so the file holds 124 bytes. Mine's second write measures
    // the file on disk, finds 124 at or over 100, and rotates even though it wrote only 4 bytes
    // itself.
    EXPECT_EQ(put(mine.t, "n"), 0);
    EXPECT_EQ(read_bytes(backup(1)), kMark + utf16le("m" + std::string(60, 'o')));
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("n"));
}

TEST_F(LogFileTest, UnopenableFileFailsThatWriteOnly) {
    // A parent path that is a regular file makes the open fail even for root.
    ASSERT_TRUE(dvx_test::write_file(path("blocker"), "x"));
    log_ = path("blocker/dorvinax.log");
    Target t;
    make(&t, kProgramFlags, 10);
    int rc = put(t.t, "lost");
    EXPECT_NE(rc, 0);
    // The failure code of the open is passed back unchanged from the write.
    EXPECT_TRUE(APR_STATUS_IS_ENOTDIR(rc)) << rc;
    EXPECT_EQ(file_of(t)->is_open, 0);
    // A later open repeats the same failure, because the target stays closed after a failed open.
    EXPECT_EQ(log_file_open(t.t), rc);
    // The next write tries again.
    ASSERT_TRUE(dvx_test::remove_tree(path("blocker")));
    ASSERT_TRUE(dvx_test::make_dirs(path("blocker")));
    EXPECT_EQ(put(t.t, "kept"), 0);
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("kept"));
}

// What someone else put under the log's name is never emptied or written:
// another user's link, a second name of another file, a file others may
// write. The
// write fails with EACCES and the verdict says why; a rotation only moves
// names, so a link among the backups is moved, never followed.
TEST_F(LogFileTest, FilesUnderTheNameThatAreNotThisLogsAreLeftAlone) {
    const std::string victim = path("victim");
    struct Case {
        const char *name;
        void (*plant)(const std::string &victim, const std::string &log);
        FsFault fault;
    };
    const Case cases[] = {
        {"another user's link",
         [](const std::string &v, const std::string &l) {
             // The planted link points at the victim and is given another owner. The return codes
             // are unchecked; the expected fault shows whether the setup took effect.
             symlink(v.c_str(), l.c_str());
             lchown(l.c_str(), 65534, 65534);
         },
         FS_FAULT_FOREIGN_LINK},
        {"second name",
         [](const std::string &v, const std::string &l) { link(v.c_str(), l.c_str()); },
         FS_FAULT_TOO_MANY_LINKS},
        {"writable by others",
         [](const std::string &, const std::string &l) {
             dvx_test::write_file(l, "theirs");
             chmod(l.c_str(), 0666);
         },
         FS_FAULT_WRITABLE_BY_OTHERS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case recreates the victim with private permissions, so its content can be compared
        // afterwards.
        ASSERT_TRUE(dvx_test::write_file(victim, "secret"));
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        c.plant(victim, log_);
        const std::string planted = read_bytes(log_);
        // Both the truncating and the appending open must refuse, so neither emptying nor
        // appending reaches the victim or the planted file.
        for (uint32_t flags : {kProgramFlags, kProgramFlags & ~LOG_OVERWRITE}) {
            Target t;
            make(&t, flags);
            EXPECT_EQ(put(t.t, "line"), EACCES);
            FsVerdict verdict;
            ASSERT_TRUE(log_file_verdict(t.t, &verdict));
            EXPECT_EQ(verdict.fault, c.fault);
            EXPECT_STREQ(verdict.at, log_.c_str());
            // A check without writing gives the same refusal as the write.
            EXPECT_EQ(log_file_check(t.t), EACCES);
            // Another user's link is not followed even to find the
            // directory to remove in.
            EXPECT_EQ(log_file_remove(t.t), c.fault == FS_FAULT_FOREIGN_LINK ? EACCES : 0);
        }
        EXPECT_EQ(read_bytes(victim), "secret");
        EXPECT_EQ(read_bytes(log_), planted);
        // Removing the planted name between cases lets the next case plant afresh at the same
        // path.
        unlink(log_.c_str());
    }

    ASSERT_EQ(symlink(victim.c_str(), backup(1).c_str()), 0);
    Target t;
    make(&t, LOG_KEEP_OPEN | LOG_UTF16, 4);
    ASSERT_EQ(put(t.t, "one"), 0);
    // The first write made an 8-byte file over the limit of 4, so the second write rotates.
    // Rotation renames ".001" to ".002" as a name, and lstat confirms it is still a link, with the
    // victim untouched.
    ASSERT_EQ(put(t.t, "two"), 0);  // rotates: the link becomes .002
    struct stat st {};
    EXPECT_EQ(lstat(backup(2).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_bytes(backup(1)), kMark + utf16le("one"));
    EXPECT_EQ(read_bytes(victim), "secret");
}

// A directory that everybody may write (and that is not sticky) holds no log.
TEST_F(LogFileTest, DirectoryEverybodyMayWriteHoldsNoLog) {
    ASSERT_TRUE(dvx_test::make_dirs(path("open")));
    // Mode 0777 without the sticky bit lets any user rename or replace entries in the directory.
    ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
    log_ = path("open/dorvinax.log");
    Target t;
    make(&t, kProgramFlags);
    EXPECT_EQ(put(t.t, "line"), EACCES);
    FsVerdict verdict;
    ASSERT_TRUE(log_file_verdict(t.t, &verdict));
    EXPECT_EQ(verdict.fault, FS_FAULT_WRITABLE_BY_OTHERS);
    // The verdict names the directory, not the file, and the file is never created.
    EXPECT_STREQ(verdict.at, path("open").c_str());
    EXPECT_FALSE(exists(log_));
    // With the sticky bit added, the same directory is accepted and the next write succeeds.
    ASSERT_EQ(chmod(path("open").c_str(), 01777), 0);
    EXPECT_EQ(put(t.t, "line"), 0);
}

TEST_F(LogFileTest, NoCreateLeavesAMissingFileMissing) {
    Target t;
    make(&t, kProgramFlags | LOG_NO_CREATE);
    int rc = put(t.t, "x");
    EXPECT_TRUE(APR_STATUS_IS_ENOENT(rc)) << rc;
    EXPECT_FALSE(exists(log_));
    // Once an empty file exists the write goes through, and the empty file gets the mark.
    ASSERT_TRUE(dvx_test::write_file(log_, ""));
    EXPECT_EQ(put(t.t, "y"), 0);
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("y"));
}

// The prepared file is 5002 bytes against a limit of 1000, but truncation at the first open
// happens before the size is measured.
TEST_F(LogFileTest, OverwrittenFileIsEmptiedBeforeTheSizeTest) {
    // The first open truncates, so last run's size never causes a rotation.
    ASSERT_TRUE(dvx_test::write_file(log_, kMark + std::string(5000, 'z')));
    Target t;
    make(&t, kProgramFlags, 1000);
    EXPECT_EQ(put(t.t, "new run"), 0);
    EXPECT_FALSE(exists(backup(1)));
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("new run"));
}

TEST_F(LogFileTest, TargetOutlivingItsPoolFailsAndCanBeDestroyed) {
    apr_pool_t *parent = nullptr;
    ASSERT_EQ(apr_pool_create(&parent, pool_), APR_SUCCESS);
    Str p(log_);
    LogTarget *t = nullptr;
    ASSERT_EQ(log_file_new(&t, parent, p.s, 10, 9), 0);
    log_target_add_flags(t, kProgramFlags);
    EXPECT_EQ(put(t, "before"), 0);
    // Destroying the pool the target was made in leaves the target's handle unusable. Writes and
    // opens then report APR_EBADF.
    apr_pool_destroy(parent);
    EXPECT_EQ(put(t, "after"), APR_EBADF);
    EXPECT_EQ(log_file_open(t), APR_EBADF);
    // Rotation on such a target moves nothing, as the absence of ".001" at the end shows.
    log_file_rotate(t);
    // Destroy still succeeds, so the target can be released after its pool is gone. The text
    // written before the pool went stays on disk.
    EXPECT_EQ(t->ops->destroy(t), 0);
    EXPECT_EQ(read_bytes(log_), kMark + utf16le("before"));
    EXPECT_FALSE(exists(backup(1)));
}

TEST_F(LogFileTest, OpenTwiceIsOneOpen) {
    Target t;
    make(&t, kProgramFlags);
    // An explicit open alone creates the file and writes the mark.
    EXPECT_EQ(log_file_open(t.t), 0);
    apr_file_t *handle = file_of(t)->file;
    EXPECT_EQ(log_file_open(t.t), 0);
    // A second open on an open target keeps the same handle instead of opening another.
    EXPECT_EQ(file_of(t)->file, handle);
    EXPECT_EQ(read_bytes(log_), kMark);
}

// Pool cleanup that counts its runs in the int it is given.
apr_status_t count_cleanup(void *data) {
    ++*static_cast<int *>(data);
    return APR_SUCCESS;
}

TEST_F(LogFileTest, ReopeningForEveryWriteReleasesItsMemory) {
    Target t;
    make(&t, LOG_UTF16);  // no LOG_KEEP_OPEN: open and close per write
    int cleared = 0;
    // The cleanup is registered on the pool that holds what each open allocates. It runs when the
    // file is closed after the first write, which shows that pool is cleared on each close.
    apr_pool_cleanup_register(file_of(t)->file_pool, &cleared, count_cleanup,
                              apr_pool_cleanup_null);
    ASSERT_EQ(put(t.t, "x"), 0);
    EXPECT_EQ(cleared, 1);  // what the open allocated is gone with the close
    // A hundred further open-write-close cycles still produce one continuous file: the mark once
    // and 101 characters.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(put(t.t, "x"), 0);
    EXPECT_EQ(read_bytes(log_), kMark + utf16le(std::string(101, 'x')));
}

TEST_F(LogFileTest, ThreadsWritingWhileRotatingLoseNoLine) {
    constexpr int kThreads = 4;
    constexpr int kLines = 250;
    Target t;
    // With a 2048-byte limit and up to 999 backups, the 1000 lines of 22 bytes each force several
    // rotations while threads are writing, without any backup being dropped.
    make(&t, kProgramFlags, 2048, 999);
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([&t, n] {
            for (int i = 0; i < kLines; ++i) {
                char line[32];
                snprintf(line, sizeof line, "[t%d l%03d]\r\n", n, i);
                EXPECT_EQ(put(t.t, line), 0);
            }
        });
    }
    for (auto &th : threads) th.join();
    // The target is destroyed before the files are read, so the handle is closed first.
    t.reset();
    // Every file is a mark followed by whole lines; together they hold every line once.
    std::vector<int> seen(kThreads * kLines, 0);
    int files = 0;
    for (int i = 0; i <= 999; ++i) {
        std::string name = i == 0 ? log_ : backup(i);
        if (!exists(name)) continue;
        ++files;
        std::string bytes = read_bytes(name);
        ASSERT_EQ(bytes.compare(0, 2, kMark), 0) << name;
        std::string text;
        // Each UTF-16LE unit of this ASCII text must have a zero high byte; the low bytes rebuild
        // the text.
        for (size_t k = 2; k + 1 < bytes.size(); k += 2) {
            ASSERT_EQ(bytes[k + 1], '\0');
            text.push_back(bytes[k]);
        }
        // Lines look like "[t0 l000]\r\n".
        constexpr size_t kLineLength = 11;
        // A file holding a partial line, or a line split across a rotation, would leave a length
        // that is not a multiple of 11.
        ASSERT_EQ(text.size() % kLineLength, 0u) << name;
        for (size_t pos = 0; pos < text.size(); pos += kLineLength) {
            std::string line = text.substr(pos, kLineLength);
            ASSERT_TRUE(line.compare(0, 2, "[t") == 0 && line.compare(3, 2, " l") == 0 &&
                        line.compare(8, 3, "]\r\n") == 0)
                << name << ": " << line;
            int th = line[2] - '0';
            int number = std::stoi(line.substr(5, 3));
            ASSERT_TRUE(th >= 0 && th < kThreads && number >= 0 && number < kLines) << line;
            ++seen[th * kLines + number];
        }
    }
    // About 22000 bytes over 2048-byte files must leave more than three files, showing rotation
    // happened during the run.
    EXPECT_GT(files, 3);
    // Every line appears exactly once across all files, so nothing was lost or duplicated.
    for (int k = 0; k < kThreads * kLines; ++k) EXPECT_EQ(seen[k], 1) << k;
}

}  // namespace
