// The real updater finding a journal in its backup directory at the start of
// a run: one table of journal texts (lines a crash cut short, records torn
// inside a path, forged records, wrong headers, a record whose undo fails),
// each with the files that must survive the recovery and the ones it must
// undo.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::slurp;
using dvx_run::spit;
using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;

constexpr const char kCannotRestore[] = "The installation cannot be restored";
constexpr const char kUserFile[] = "the user's own file";
constexpr const char kOldA[] = "app a, release 1\n";
constexpr const char kStray[] = "came with the interrupted run";
constexpr const char kSkipped[] = "names a path outside the installation and is skipped";

// Paths a journal text names, filled in for the test's directories.
struct Places {
    std::string inst, bk, files, outside;
};

struct JournalCase {
    const char *name;
    std::string (*text)(const Places &);
    // How the run ends: 1 (recovered, then up to date) or 255 (stopped).
    int status;
    // Relative to the test's root: files that must hold what they held.
    std::vector<std::string> kept;
    // Relative to the test's root: files the recovery must remove.
    std::vector<std::string> gone;
    bool journal_stays;
    // Records reported as skipped.
    int skipped;
    // The installation's app/a.txt before the run, when the interrupted run
    // had replaced it (its backup holds release 1); else it is release 1.
    const char *a_before = nullptr;
};

// Every text that is read as a journal starts with a genuine record the
// recovery must undo (stray.txt came with the interrupted run), so that a
// case cannot pass because nothing was read at all.
std::string genuine(const Places &p) {
    return "N\t" + p.inst + "/stray.txt\n";
}

const JournalCase kCases[] = {
    // A line a crash cut short announced nothing that happened, whatever
    // file it seems to name.
    {"last line without its LF",
     [](const Places &p) { return "DVXJOURNAL 2\n" + genuine(p) + "N\t" + p.inst + "/victim"; },
     1,
     {"install/victim"},
     {"install/stray.txt"},
     false,
     0},
    {"last line without its LF, previous format",
     [](const Places &p) { return "DVXJOURNAL 1\n" + genuine(p) + "N\t" + p.inst + "/victim"; },
     1,
     {"install/victim"},
     {"install/stray.txt"},
     false,
     0},
    {"record torn to a prefix of its path",
     [](const Places &p) {
         return "DVXJOURNAL 2\n" + genuine(p) + "N\t" + p.inst + "/lib/libfoo.so";
     },
     1,
     {"install/lib/libfoo.so"},
     {"install/stray.txt"},
     false,
     0},
    // Read as a record, it would move the user's a.t over app/a.txt.
    {"backup record torn inside its backup path",
     [](const Places &p) {
         return "DVXJOURNAL 2\n" + genuine(p) + "L\t" + p.inst + "/app/a.txt\t" + p.files +
                "/app/a.t";
     },
     1,
     {},
     {"install/stray.txt"},
     false,
     0},
    {"torn record followed by zeros a crash left",
     [](const Places &p) {
         return "DVXJOURNAL 2\nN\t" + p.inst + "/lib/libfoo.so" + std::string(8, '\0') + "\n" +
                genuine(p);
     },
     1,
     {"install/lib/libfoo.so"},
     {"install/stray.txt"},
     false,
     1},
    // Forged records: reported, skipped, and the genuine one still undone.
    {"target outside the installation",
     [](const Places &p) {
         return "DVXJOURNAL 2\n" + genuine(p) + "N\t" + p.outside + "/victim\n";
     },
     1,
     {"outside/victim"},
     {"install/stray.txt"},
     false,
     1},
    {"target climbing out with ..",
     [](const Places &p) {
         return "DVXJOURNAL 2\n" + genuine(p) + "N\t" + p.inst + "/../outside/victim\n";
     },
     1,
     {"outside/victim"},
     {"install/stray.txt"},
     false,
     1},
    {"targets with an empty and a . component",
     [](const Places &p) {
         return "DVXJOURNAL 2\n" + genuine(p) + "N\t" + p.inst + "//victim\nN\t" + p.inst +
                "/./lib/libfoo.so\n";
     },
     1,
     {"install/victim", "install/lib/libfoo.so"},
     {"install/stray.txt"},
     false,
     2},
    {"relative target",
     [](const Places &p) { return "DVXJOURNAL 2\n" + genuine(p) + "N\tinstall/victim\n"; },
     1,
     {"install/victim"},
     {"install/stray.txt"},
     false,
     1},
    {"backup outside the backup tree",
     [](const Places &p) {
         return "DVXJOURNAL 2\n" + genuine(p) + "L\t" + p.inst + "/app/a.txt\t" + p.outside +
                "/victim\n";
     },
     1,
     {"outside/victim"},
     {"install/stray.txt"},
     false,
     1},
    {"backup that is the backup tree itself",
     [](const Places &p) {
         return "DVXJOURNAL 2\n" + genuine(p) + "C\t" + p.inst + "/victim\t" + p.files + "\n";
     },
     1,
     {"install/victim"},
     {"install/stray.txt"},
     false,
     1},
    {"records naming the journal and the backups",
     [](const Places &p) {
         return "DVXJOURNAL 2\n" + genuine(p) + "N\t" + p.bk + "/dorvinax_journal.txt\nN\t" +
                p.files + "/app/a.t\nD\t" + p.bk + "\n";
     },
     1,
     {},
     {"install/stray.txt"},
     false,
     3},
    {"records naming the lock, the log and the master copy",
     [](const Places &p) {
         return "DVXJOURNAL 2\n" + genuine(p) + "N\t" + p.inst + "/dorvinax.lock\nN\t" + p.inst +
                "/dorvinax.log\nN\t" + p.inst + "/master.dat\n";
     },
     1,
     {},
     {"install/stray.txt"},
     false,
     3},
    // A kind of the previous format means nothing in this one.
    {"backup record of the other format",
     [](const Places &p) {
         return "DVXJOURNAL 2\n" + genuine(p) + "B\t" + p.inst + "/app/a.txt\t" + p.files +
                "/app/a.t\n";
     },
     1,
     {},
     {"install/stray.txt"},
     false,
     0},
    // Not a journal this program wrote: nothing is done, the run stops and
    // the file stays for whoever looks.
    {"unknown version",
     [](const Places &p) { return "DVXJOURNAL 3\n" + genuine(p) + "N\t" + p.inst + "/victim\n"; },
     255,
     {"install/victim", "install/stray.txt"},
     {},
     true,
     0},
    {"header with CR LF",
     [](const Places &p) { return "DVXJOURNAL 2\r\n" + genuine(p) + "N\t" + p.inst + "/victim\n"; },
     255,
     {"install/victim", "install/stray.txt"},
     {},
     true,
     0},
    {"header in lower case",
     [](const Places &p) { return "dvxjournal 2\n" + genuine(p) + "N\t" + p.inst + "/victim\n"; },
     255,
     {"install/victim", "install/stray.txt"},
     {},
     true,
     0},
    {"header without its LF",
     [](const Places &) { return std::string("DVXJOURNAL 2"); },
     255,
     {"install/victim", "install/stray.txt"},
     {},
     true,
     0},
    {"records without a header",
     [](const Places &p) { return genuine(p) + "N\t" + p.inst + "/victim\n"; },
     255,
     {"install/victim", "install/stray.txt"},
     {},
     true,
     0},
    // The undo of the last record fails (its directory is a file now): the
    // records before it are still undone, and the journal stays.
    {"one record that cannot be undone",
     [](const Places &p) {
         return "DVXJOURNAL 2\n" + genuine(p) + "L\t" + p.inst + "/app/a.txt\t" + p.files +
                "/app/a.txt\nL\t" + p.inst + "/blocked/x\t" + p.files + "/blocked/x\n";
     },
     255,
     {"install/victim", "install/blocked"},
     {"install/stray.txt"},
     true,
     0,
     "app a, release 2\n"},
};

class JournalTextTest : public UpdateRunFixture {
   protected:
    fs::path backup_dir() const { return root_ / "work" / "dorvinax_backup"; }
    fs::path journal() const { return backup_dir() / "dorvinax_journal.txt"; }

    // The run's own state where it lives by default, in the installation
    // directory, so that a record can name it.
    void state_in_the_installation() {
        std::string conf = slurp(config()), edited;
        std::istringstream in(conf);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("local-master-file=", 0) == 0)
                line = "local-master-file=" + (install_ / "master.dat").string();
            if (line.rfind("log-file=", 0) == 0)
                line = "log-file=" + (install_ / "dorvinax.log").string();
            edited += line + "\n";
        }
        spit(config(), edited);
        fs::copy_file(root_ / "state" / "master.dat", install_ / "master.dat",
                      fs::copy_options::overwrite_existing);
    }

    // The files a case looks at, as the interrupted run and the user left
    // them.
    void plant_files(const JournalCase &c) {
        fs::create_directories(root_ / "outside");
        fs::create_directories(install_ / "lib");
        for (const char *rel :
             {"outside/victim", "install/victim", "install/lib/libfoo.so", "install/blocked"})
            spit(root_ / rel, kUserFile);
        spit(install_ / "stray.txt", kStray);
        spit(install_ / "app" / "a.txt", c.a_before != nullptr ? c.a_before : kOldA);
        fs::remove_all(backup_dir());
        fs::create_directories(backup_dir() / "files" / "app");
        fs::create_directories(backup_dir() / "files" / "blocked");
        chmod(backup_dir().c_str(), 0700);
        spit(backup_dir() / "files" / "app" / "a.t", kUserFile);
        spit(backup_dir() / "files" / "app" / "a.txt", kOldA);
        spit(backup_dir() / "files" / "blocked" / "x", kUserFile);
    }
};

TEST_F(JournalTextTest, RecoveryActsOnlyOnWholeGenuineRecords) {
    install_release_1();
    write_config(1);
    state_in_the_installation();
    ASSERT_EQ(run(), 1) << out();
    const std::string master = slurp(install_ / "master.dat");
    const Places places{install_.string(), backup_dir().string(), (backup_dir() / "files").string(),
                        (root_ / "outside").string()};
    for (const JournalCase &c : kCases) {
        SCOPED_TRACE(c.name);
        plant_files(c);
        // A failed run forgets the master copy; each case starts up to date.
        spit(install_ / "master.dat", master);
        // The journal itself: a file of the run's, private to its user.
        spit(journal(), c.text(places));
        chmod(journal().c_str(), 0600);
        fs::remove(root_ / "run.out");
        fs::remove(install_ / "dorvinax.log");

        EXPECT_EQ(run(), c.status) << out();
        for (const std::string &rel : c.kept)
            EXPECT_EQ(slurp(root_ / rel), rel == "install/stray.txt" ? kStray : kUserFile) << rel;
        for (const std::string &rel : c.gone) EXPECT_FALSE(fs::exists(root_ / rel)) << rel;
        // Put back where a genuine record said so, else untouched.
        EXPECT_EQ(slurp(install_ / "app" / "a.txt"), kOldA);
        EXPECT_TRUE(fs::exists(install_ / "dorvinax.lock"));
        EXPECT_TRUE(fs::exists(install_ / "dorvinax.log"));
        if (c.status == 1) {
            EXPECT_EQ(slurp(install_ / "master.dat"), master);
            EXPECT_EQ(out().find(kCannotRestore), std::string::npos) << out();
        }
        EXPECT_EQ(fs::exists(journal()), c.journal_stays) << out();
        const std::string log = log_text(install_ / "dorvinax.log");
        int skipped = 0;
        for (size_t at = log.find(kSkipped); at != std::string::npos;
             at = log.find(kSkipped, at + 1))
            ++skipped;
        EXPECT_EQ(skipped, c.skipped) << log;
    }
}

}  // namespace
