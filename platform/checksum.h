// MD5 and SHA-256 digests of files and strings, checksum records in
// information-file XML, and the checksum line embedded in index and
// information files.
#ifndef DVX_PLATFORM_CHECKSUM_H
#define DVX_PLATFORM_CHECKSUM_H

#include <cstddef>
#include <cstdint>

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_xml.h>

#include "foundation/dstring.h"
#include "updateapi/UpdateReport.h"

struct IntHash;

// Algorithm codes; every other value is refused with 515.
enum { CHECKSUM_MD5 = 0, CHECKSUM_SHA256 = 1 };

// Which record of an element is wanted (CHECKSUM "type" / legacy element).
enum {
    CHECKSUM_TYPE_IDX = 0,      // "IDX", no legacy element
    CHECKSUM_TYPE_INFO = 1,     // "INFO" / MD5
    CHECKSUM_TYPE_FILE = 2,     // "FILE" / FILEMD5
    CHECKSUM_TYPE_PEFILE = 3,   // "PEFILE" / PEFILEMD5
    CHECKSUM_TYPE_ZIP = 4,      // "ZIP" / ZIPMD5
    CHECKSUM_TYPE_OLDFILE = 5,  // "OLDFILE" / OLDFILEMD5
};

// Embedded checksum line modes: master index and master file, information file.
enum { CHECKSUM_MODE_INDEX = 0, CHECKSUM_MODE_INFO = 1 };

// One running digest. Every slot is set by checksum_digest_create; none is NULL.
struct DigestOps {
    void *state;  // owned; the crypto context followed by room for the digest
    int (*update)(void *state, const void *bytes, size_t length);
    // Hands out a pointer into the state, valid until the DigestOps is
    // destroyed; leaves the outputs alone when the digest cannot be finished.
    void (*final)(void *state, const uint8_t **bytes, uint32_t *length);
    void (*free)(DigestOps *ops);
};

// Several digests fed with the same bytes in one pass.
struct MultiDigest {
    IntHash *digests;   // algorithm code -> DigestOps
    uint8_t data_seen;  // set by the first update or final; no algorithm is added after it
    apr_pool_t *pool;   // child of the creator's pool, owns the table
};

// Recogniser of embedded checksum lines.
struct ChecksumLineParser {
    char *value;  // heap copy of the last recognised value, or NULL
    uint64_t value_length;
    uint32_t algorithm;  // of the last recognised value; 0 until one is seen
    uint32_t mode;       // CHECKSUM_MODE_INDEX or CHECKSUM_MODE_INFO
};

// Digest objects. *handle should start as NULL; on failure it is NULL again,
// except when the record itself cannot be allocated (557, left as it was).
int checksum_digest_create(DigestOps **handle, int32_t algorithm);
// 0, or 556 for a NULL ops or a failing update (also after a final).
int checksum_digest_update(DigestOps *ops, const void *bytes, size_t length);
// Outputs are left as they were for a NULL ops or a digest that cannot be
// finished: initialise them to NULL and 0.
void checksum_digest_final(DigestOps *ops, const uint8_t **bytes, uint32_t *length);
void checksum_digest_destroy(DigestOps **handle);

namespace dvx {

// A running digest, destroyed at the end of the scope.
struct DigestHolder {
    DigestOps *ops = nullptr;
    DigestHolder() = default;
    DigestHolder(const DigestHolder &) = delete;
    DigestHolder &operator=(const DigestHolder &) = delete;
    ~DigestHolder() { checksum_digest_destroy(&ops); }
};

}  // namespace dvx

// Multi-digest: create, add every algorithm, update, final per algorithm,
// destroy. The record lives in the parent pool.
int checksum_multi_create(MultiDigest **handle, apr_pool_t *parent);
int checksum_multi_add(MultiDigest *multi, int32_t algorithm);
int checksum_multi_update(MultiDigest *multi, const void *bytes, size_t length);
void checksum_multi_final(MultiDigest *multi, int32_t algorithm, const uint8_t **bytes,
                          uint32_t *length);
void checksum_multi_destroy(MultiDigest **handle);

// Lower-case hexadecimal digests stored in *hex. 0, 556 (NULL out or pool),
// 557, 515, or the runtime's status of opening or reading the file.
int checksum_file_hex(DynString path, DynString *hex, int32_t algorithm, apr_pool_t *pool);
// The digest of what is left to read of the open file fd, read to its end
// but never more than limit bytes and one (UINT64_MAX: no limit). A file
// that holds more than limit bytes sets *beyond (when given) and leaves
// *hex alone. size is the regular file's size as fstat gave it (UINT64_MAX
// when unknown): a short read that ends there is its end. 0, 556, an errno
// value, or the digest's failure.
int checksum_fd_hex(int fd, DynString *hex, int32_t algorithm, uint64_t limit, uint64_t size,
                    bool *beyond);
int checksum_string_hex(DynString text, DynString *hex, int32_t algorithm, apr_pool_t *pool);
// 0 equal, 514 different (case-sensitive: the expected text must be lower
// case), 556 for a NULL expected text, else the status of checksum_file_hex.
int checksum_compare_file(DynString path, const char *expected, int32_t algorithm,
                          apr_pool_t *pool);
// As the two above, and the first head_size bytes of the file (fewer for a
// shorter file) into head, their count into *head_length, from the same
// reading: callers that also look at a file's first bytes open it once.
int checksum_file_hex_head(DynString path, DynString *hex, int32_t algorithm, apr_pool_t *pool,
                           unsigned char *head, size_t head_size, size_t *head_length);
int checksum_compare_file_head(DynString path, const char *expected, int32_t algorithm,
                               apr_pool_t *pool, unsigned char *head, size_t head_size,
                               size_t *head_length);
// The digest of bytes already fed to ops against the expected text, as
// checksum_compare_file does it: 0 equal, 514 different, 556 for a NULL ops
// or expected text. For data hashed while it was written.
int checksum_compare_digest(DigestOps *ops, const char *expected);
// 1 when both digests can be computed and are equal, 0 otherwise.
int checksum_files_equal(DynString path_a, DynString path_b, int32_t algorithm, apr_pool_t *pool);

// Checksum records. A CHECKSUM element matches by its "type" attribute, any
// other element by its own name against the legacy names.
bool checksum_record_type_matches(const apr_xml_elem *element, int32_t type);
// True with the algorithm and the "value" text (pointing into the tree) when
// the element is a readable record of the type; outputs untouched otherwise.
bool checksum_record_read(const apr_xml_elem *element, int32_t type, int32_t *algorithm,
                          const char **value);
// Among the element's children the first matching CHECKSUM wins, else the
// last matching legacy element. 0 found, 519 none, 530 at a child without a
// name, 556 for NULL arguments. Set *value to NULL before the call.
int checksum_find_record(const apr_xml_elem *element, int32_t type, int32_t *algorithm,
                         const char **value);

// Embedded checksum lines.
int checksum_line_parser_create(ChecksumLineParser **handle, uint32_t mode);
// Sets *is_checksum_line for one piece (a line, or up to 1023 bytes of one).
// 0, 556 when an element-form line is not a well-formed document, 557.
int checksum_line_parse(ChecksumLineParser *parser, const char *piece, size_t length,
                        bool *is_checksum_line);
int checksum_line_value(const ChecksumLineParser *parser, const char **text, uint64_t *length);
int checksum_line_algorithm(const ChecksumLineParser *parser, uint32_t *algorithm);
void checksum_line_parser_destroy(ChecksumLineParser **handle);

// Checks the embedded checksum line of an open file from its current
// position: 0, 514-519, 556, 557 or a read status.
int checksum_verify_stream(apr_file_t *file, apr_pool_t *pool, uint32_t mode);
// Opens and checks the file, reporting failures through on_message with
// settings->user_context: 0, 519 for every failure, 556 for NULL settings,
// 557 when no pool can be made.
int checksum_verify_embedded(const UpdateSettings *settings, ReportFn on_message, DynString path,
                             uint32_t mode, apr_pool_t *pool);

#endif
