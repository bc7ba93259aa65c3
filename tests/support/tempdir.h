// Temporary directories that remove themselves, and small file helpers for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dvx_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on
// destruction. Symbolic links inside are removed, never followed.
class TempDir {
   public:
    explicit TempDir(std::string_view prefix = "dvx-test-");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // False when the directory could not be made; path() is then empty.
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // path() + "/" + relative.
    std::string file(std::string_view relative) const;
    // Writes a file below the directory, making parent directories.
    bool write(std::string_view relative, std::string_view content) const;

   private:
    std::string path_;
};

// Removes a file or a directory tree without following symbolic links.
// True when nothing is left (a missing path counts as removed).
bool remove_tree(const std::string &path);
// Makes a directory and its missing parents.
bool make_dirs(const std::string &path);
// Writes (truncating) a whole file; parent directories are made as needed.
bool write_file(const std::string &path, std::string_view content);
// Reads a whole file; false when it cannot be read.
bool read_file(const std::string &path, std::string *content);
// The whole file, or "<missing>" when it cannot be read: one value that an
// expectation compares and a failure message shows.
std::string file_or_missing(const std::string &path);
// Every regular file below a directory, relative to it and sorted; empty
// when the directory cannot be read.
std::vector<std::string> files_below(const std::string &dir);

}  // namespace dvx_test
