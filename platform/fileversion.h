// Versions of shipped files: reading by file type, packing into 64 bits, and
// the dotted text form.
#ifndef DVX_PLATFORM_FILEVERSION_H
#define DVX_PLATFORM_FILEVERSION_H

#include <cstdint>

#include "foundation/dstring.h"

struct apr_pool_t;

// Major in bits 48-63, minor 32-47, build 16-31, revision 0-15.
typedef uint64_t PackedVersion;

// The four numbers as read from a file; each contributes its low 16 bits
// when packed.
struct FileVersionParts {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t revision;
};

// True and the packed version when the file's version could be read; false
// and 0 otherwise. Reads on a child pool of parent that it destroys again.
bool filever_get(DynString path, PackedVersion *out, apr_pool_t *parent);
// filever_get of the file read from path, whose kind is told by the name
// named (a path that reaches a file held open, under /proc/self/fd, tells
// nothing of it).
bool filever_get_as(DynString path, DynString named, PackedVersion *out, apr_pool_t *parent);

// The reading itself, by a method chosen from the file's name and first
// bytes; true when a version was found.
bool filever_read_by_type(DynString path, FileVersionParts *out, apr_pool_t *pool);
bool filever_read_by_type_as(DynString path, DynString named, FileVersionParts *out,
                             apr_pool_t *pool);

// Each part keeps its low 16 bits.
PackedVersion filever_pack(const FileVersionParts *parts);

// "%d.%d.%d.%d" of the four unsigned 16-bit fields.
DynString filever_format(PackedVersion version);

// Strict (lenient 0): four numbers separated by dots, trailing text allowed.
// Lenient (1): one to four numbers with one dot fewer than numbers in the
// whole text. Parts not given are 0; each part is masked to 16 bits, as file
// versions are, so a text and a file of one version pack alike.
bool filever_parse(DynString text, PackedVersion *out, int lenient);

#endif
