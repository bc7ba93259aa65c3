// The real updater finishing a journal that an earlier run left: records
// whose paths cannot exist, a new file's place taken by a directory, and a
// temporary file beside a name as long as a directory entry allows.
#include <limits.h>
#include <sys/stat.h>

#include <string>

#include "foundation/durable.h"
#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::slurp;
using dvx_run::spit;
using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;

constexpr const char kCannotRestore[] = "The installation cannot be restored";

class JournalUndoTest : public UpdateRunFixture {
   protected:
    fs::path backups() const { return root_ / "work" / "dorvinax_backup"; }
    fs::path journal() const { return backups() / "dorvinax_journal.txt"; }
    // A journal as a run that ended without finishing it leaves it.
    void leave_journal(const std::string &records) {
        fs::create_directories(backups());
        ASSERT_EQ(chmod(backups().c_str(), 0700), 0);
        spit(journal(), "DVXJOURNAL 2\n" + records);
        ASSERT_EQ(chmod(journal().c_str(), 0600), 0);
    }
};

// Records naming a component longer than a directory entry allows, or a
// path longer than a path may be, have nothing to undo: the journal is
// finished, and the run after it updates.
TEST_F(JournalUndoTest, RecordsOfPathsThatCannotExistAreFinished) {
    install_release_1();
    const std::string too_long_name = (install_ / std::string(300, 'c')).string();
    std::string too_long_path = install_.string();
    while (too_long_path.size() <= PATH_MAX) too_long_path += "/" + std::string(200, 'p');
    std::string records;
    for (const std::string &dir : {too_long_name, too_long_path}) {
        records += "D\t" + dir + "\n";
        records += "N\t" + dir + "/a.txt\n";
        records += "L\t" + dir + "/b.txt\t" + (backups() / "files").string() + dir + "/b.txt\n";
    }
    leave_journal(records);

    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2)) << out();
    EXPECT_EQ(out().find(kCannotRestore), std::string::npos) << out();
    EXPECT_FALSE(fs::exists(journal()));
    // And the next run finds nothing left to do.
    EXPECT_EQ(run(), 1) << out();
}

// Where a new file was to go, a directory now stands: nothing the update
// placed is there, so it is named and left, and the rest is undone.
TEST_F(JournalUndoTest, NewFileWhosePlaceIsADirectoryIsLeftAsItIs) {
    install_release_1();
    const fs::path taken = install_ / "app" / "new.txt";
    fs::create_directories(taken);
    spit(taken / "kept", "someone's file");
    // A file the same journal placed is still removed.
    const fs::path placed = install_ / "data" / "placed.txt";
    spit(placed, "placed by the unfinished run");
    leave_journal("N\t" + placed.string() + "\nN\t" + taken.string() + "\n");

    EXPECT_EQ(run(), 0) << out();
    EXPECT_EQ(out().find(kCannotRestore), std::string::npos) << out();
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(slurp(taken / "kept"), "someone's file");
    EXPECT_FALSE(fs::exists(placed));
    EXPECT_NE(log_text().find(taken.string() + " is not a file that the update placed"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(installed().at("app/a.txt"), expected(2).at("app/a.txt"));
}

// A new file with a name of the longest length, and the temporary file a
// crash left beside it, both go when the journal is finished.
TEST_F(JournalUndoTest, TemporaryFileBesideALongNameIsCleared) {
    install_release_1();
    const fs::path target = install_ / "data" / std::string(250, 'n');
    const std::string part = fs_part_path(target.string());
    ASSERT_LE(fs::path(part).filename().string().size(), static_cast<size_t>(NAME_MAX));
    spit(target, "placed by the unfinished run");
    spit(part, "half a copy");
    leave_journal("N\t" + target.string() + "\n");

    EXPECT_EQ(run(), 0) << out();
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(exactly(2)) << out();
}

}  // namespace
