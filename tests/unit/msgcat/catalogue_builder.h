// Test helpers for message catalogues: running the build tool on a text source,
// taking a built file apart and putting it together again with changes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "sys/codec.h"
#include "tests/support/tempdir.h"

extern char **environ;

namespace cattest {

struct ToolRun {
    int exit_code = -1;  // -1 when the tool could not be run or did not exit
    std::string errors;  // what it wrote on standard error
};

// Runs dvx_msgc on source_path, writing output_path (and header_path when
// not empty); its standard error goes to source_path + ".stderr".
inline ToolRun run_tool(const std::string &source_path, const std::string &output_path,
                        const std::string &header_path = "") {
    ToolRun run;
    std::string errors_path = source_path + ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::string tool = DVX_MSGC_PATH;
    std::vector<char *> argv = {tool.data(), const_cast<char *>(source_path.c_str()),
                                const_cast<char *>(output_path.c_str())};
    if (!header_path.empty()) argv.push_back(const_cast<char *>(header_path.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return run;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    dvx_test::read_file(errors_path, &run.errors);
    return run;
}

// Writes source (the tool's text format) into dir and compiles it; the
// catalogue's path, or the empty string when the tool failed.
inline std::string build_catalogue(const dvx_test::TempDir &dir, const std::string &name,
                                   const std::string &source) {
    std::string source_path = dir.file(name + ".txt");
    std::string output_path = dir.file(name + ".dxr");
    if (!dvx_test::write_file(source_path, source)) return "";
    ToolRun run = run_tool(source_path, output_path);
    return run.exit_code == 0 ? output_path : "";
}

inline uint32_t get_u32(const std::string &bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes.at(at + i));
    return v;
}

inline void set_u32(std::string *bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*bytes).at(at + i) = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A catalogue file taken apart: the nine header words and the inflated table.
struct Parts {
    uint32_t header[9] = {};
    std::string table;
};

inline bool split(const std::string &file, Parts *parts) {
    if (file.size() < 36) return false;
    for (size_t i = 0; i < 9; ++i) parts->header[i] = get_u32(file, 4 * i);
    uLongf size = parts->header[5];
    parts->table.assign(size, '\0');
    const auto *block = reinterpret_cast<const Bytef *>(file.data() + parts->header[3]);
    return uncompress(reinterpret_cast<Bytef *>(parts->table.data()), &size, block,
                      parts->header[4]) == Z_OK &&
           size == parts->header[5];
}

// Header words from parts; the block is the table compressed again, and the
// compressed and table sizes are those of the new block unless keep_sizes.
inline std::string join(const Parts &parts, bool keep_sizes = false) {
    uLongf packed_size = compressBound(parts.table.size());
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef *>(packed.data()), &packed_size,
              reinterpret_cast<const Bytef *>(parts.table.data()), parts.table.size(), 9);
    packed.resize(packed_size);
    std::string file(36, '\0');
    for (size_t i = 0; i < 9; ++i) set_u32(&file, 4 * i, parts.header[i]);
    if (!keep_sizes) {
        set_u32(&file, 16, static_cast<uint32_t>(packed.size()));
        set_u32(&file, 20, static_cast<uint32_t>(parts.table.size()));
    }
    file.resize(parts.header[3] > 36 ? parts.header[3] : 36, '\0');
    return file + packed;
}

// UTF-8 text of a UTF-16 string.
inline std::string narrow(const char16_t *s) {
    size_t units = sys_u16len(s);
    std::string out(sys_utf16_to_utf8(s, units, nullptr, 0), '\0');
    sys_utf16_to_utf8(s, units, out.data(), out.size() + 1);
    return out;
}

}  // namespace cattest
