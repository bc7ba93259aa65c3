// The reader of the build's mark on ELF files made here byte by byte: both
// classes and byte orders, the notes among others, and files whose headers
// lie about their sizes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/progmark.h"
#include "tests/support/tempdir.h"

namespace {

// One note: owner name, type and descriptor.
struct Note {
    std::string name;
    uint32_t type;
    std::string desc;
};

// How an image is built; each field may be set wrong on purpose.
struct Shape {
    bool wide = true;
    bool big = false;
    std::vector<Note> notes = {{"GNU", 3, std::string(20, 'b')},
                               {PROGMARK_NOTE_NAME, PROGMARK_NOTE_TYPE, "1"}};
    uint32_t note_align = 4;
    int64_t phnum = -1;           // -1: the real count
    int64_t phentsize = -1;       // -1: the class's size
    int64_t note_size_delta = 0;  // added to the note segment's file size
    size_t cut = 0;               // bytes cut from the file's end
    bool note_segment = true;     // PT_NOTE, else PT_LOAD
};

class Writer {
   public:
    Writer(const Shape &s) : s_(s) {}
    void put(std::string *out, uint64_t v, size_t size) const {
        for (size_t i = 0; i < size; ++i) {
            size_t shift = 8 * (s_.big ? size - 1 - i : i);
            out->push_back(static_cast<char>((v >> shift) & 0xFF));
        }
    }
    void word(std::string *out, uint64_t v) const { put(out, v, s_.wide ? 8 : 4); }
    static void pad(std::string *out, size_t alignment) {
        while (out->size() % alignment != 0) out->push_back('\0');
    }

   private:
    const Shape &s_;
};

std::string image(const Shape &s) {
    Writer w(s);
    std::string notes;
    for (const Note &n : s.notes) {
        w.put(&notes, n.name.size() + 1, 4);
        w.put(&notes, n.desc.size(), 4);
        w.put(&notes, n.type, 4);
        notes += n.name;
        notes.push_back('\0');
        Writer::pad(&notes, s.note_align);
        notes += n.desc;
        Writer::pad(&notes, s.note_align);
    }
    const size_t header = s.wide ? 64 : 52, entry = s.wide ? 56 : 32;
    const size_t count = 2;
    const size_t notes_at = header + count * entry;

    std::string f = "\177ELF";
    f.push_back(s.wide ? 2 : 1);
    f.push_back(s.big ? 2 : 1);
    f.push_back(1);
    f.resize(16, '\0');
    w.put(&f, 2, 2);     // e_type
    w.put(&f, 62, 2);    // e_machine
    w.put(&f, 1, 4);     // e_version
    w.word(&f, 0);       // e_entry
    w.word(&f, header);  // e_phoff
    w.word(&f, 0);       // e_shoff
    w.put(&f, 0, 4);     // e_flags
    w.put(&f, header, 2);
    w.put(&f, s.phentsize < 0 ? entry : static_cast<uint64_t>(s.phentsize), 2);
    w.put(&f, s.phnum < 0 ? count : static_cast<uint64_t>(s.phnum), 2);
    w.put(&f, 0, 6);  // e_shentsize, e_shnum, e_shstrndx
    EXPECT_EQ(f.size(), header);

    auto segment = [&](uint32_t type, uint64_t offset, uint64_t size, uint64_t align) {
        w.put(&f, type, 4);
        if (s.wide) w.put(&f, 4, 4);  // p_flags
        w.word(&f, offset);
        w.word(&f, offset);  // p_vaddr
        w.word(&f, offset);  // p_paddr
        w.word(&f, size);    // p_filesz
        w.word(&f, size);    // p_memsz
        if (!s.wide) w.put(&f, 4, 4);
        w.word(&f, align);
    };
    segment(1, 0, notes_at, 0x1000);
    segment(s.note_segment ? 4 : 1, notes_at, notes.size() + s.note_size_delta, s.note_align);
    f += notes;
    f.resize(f.size() - s.cut);
    return f;
}

bool marked(const std::string &bytes, int *error = nullptr) {
    dvx_test::TempDir dir("dvx-progmark-");
    const std::string path = dir.file("image");
    EXPECT_TRUE(dvx_test::write_file(path, bytes));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    bool result = false;
    int rc = progmark_read_fd(fd, &result);
    if (error != nullptr) *error = rc;
    close(fd);
    return result;
}

TEST(ProgramMark, FoundInEveryClassAndByteOrderAmongOtherNotes) {
    for (bool wide : {false, true})
        for (bool big : {false, true})
            for (uint32_t align : {4u, 8u}) {
                SCOPED_TRACE(std::to_string(wide) + std::to_string(big) + std::to_string(align));
                Shape s;
                s.wide = wide;
                s.big = big;
                s.note_align = align;
                int error = -1;
                EXPECT_TRUE(marked(image(s), &error));
                EXPECT_EQ(error, 0);
            }
}

TEST(ProgramMark, NotFoundWhereTheImageDoesNotCarryIt) {
    struct Row {
        const char *what;
        Shape shape;
    } rows[] = {
        {"another owner", {.notes = {{"Dorvinay", PROGMARK_NOTE_TYPE, "1"}}}},
        {"another type", {.notes = {{PROGMARK_NOTE_NAME, PROGMARK_NOTE_TYPE + 1, "1"}}}},
        {"the name as a prefix", {.notes = {{"Dorvinax2", PROGMARK_NOTE_TYPE, "1"}}}},
        {"not in a note segment", {.note_segment = false}},
        {"a segment that ends inside the note", {.note_size_delta = -4}},
        {"a file that ends inside the note", {.cut = 4}},
        {"program headers of another size", {.phentsize = 40}},
        {"more program headers than may be read", {.phnum = 0xFFFF}},
        {"no program headers", {.phnum = 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        int error = -1;
        EXPECT_FALSE(marked(image(row.shape), &error));
        EXPECT_EQ(error, 0);
    }
}

TEST(ProgramMark, NotFoundInFilesThatAreNoElfImage) {
    Shape s;
    std::string elf = image(s);
    const std::string rows[] = {
        "",
        "\177EL",
        "#!/bin/sh\nexit 0\n",
        "MZ" + std::string(200, '\0'),
        // An identification of an unknown class.
        std::string("\177ELF\003\001\001") + elf.substr(7),
        elf.substr(0, 40),
    };
    for (const std::string &bytes : rows) {
        SCOPED_TRACE(bytes.size());
        int error = -1;
        EXPECT_FALSE(marked(bytes, &error));
        EXPECT_EQ(error, 0);
    }
}

TEST(ProgramMark, WhatCannotBeReadIsNotTrusted) {
    bool result = false;
    EXPECT_EQ(progmark_read_fd(-1, &result), EBADF);
    EXPECT_TRUE(result);
    dvx_test::TempDir dir("dvx-progmark-");
    // A directory is no program, and a path that is not there is the
    // caller's to report.
    EXPECT_FALSE(progmark_file_is_marked(dir.file("").c_str()));
    EXPECT_FALSE(progmark_file_is_marked(dir.file("missing").c_str()));
    // A link as the last component is not followed, so not trusted.
    ASSERT_TRUE(dvx_test::write_file(dir.file("image"), image(Shape{})));
    ASSERT_EQ(symlink(dir.file("image").c_str(), dir.file("link").c_str()), 0);
    EXPECT_TRUE(progmark_file_is_marked(dir.file("image").c_str()));
    EXPECT_TRUE(progmark_file_is_marked(dir.file("link").c_str()));
}

}  // namespace
