// MD5 and SHA-256 digests, checksum records in information-file XML and the
// verification of the checksum line embedded in index and information files.
#include "platform/checksum.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/evp.h>

#include "foundation/holders.h"
#include "foundation/inthash.h"
#include "foundation/status.h"
#include "foundation/xml.h"
#include "platform/checksum_int.h"

namespace {

using dvx::Str;

using dvx::FileHolder;

constexpr size_t kMaxDigest = 32;
constexpr size_t kFileReadSize = 16384;
constexpr size_t kBatchSize = 64 * 1024;

using dvx::PoolHolder;

using dvx::DigestHolder;

struct MultiHolder {
    MultiDigest *multi = nullptr;
    ~MultiHolder() { checksum_multi_destroy(&multi); }
};

struct ParserHolder {
    ChecksumLineParser *parser = nullptr;
    ~ParserHolder() { checksum_line_parser_destroy(&parser); }
};

// The crypto context followed by room for the digest.
struct DigestState {
    EVP_MD_CTX *ctx;
    uint32_t length;  // digest bytes once finished, 0 before
    bool finished;    // a context is not fed again after its final
    uint8_t digest[kMaxDigest];
};

int evp_update(void *state, const void *bytes, size_t length) {
    auto *s = static_cast<DigestState *>(state);
    if (s->finished) return UPD_ERR_ARGUMENT;
    return EVP_DigestUpdate(s->ctx, bytes, length) == 1 ? 0 : UPD_ERR_ARGUMENT;
}

void evp_final(void *state, const uint8_t **bytes, uint32_t *length) {
    auto *s = static_cast<DigestState *>(state);
    if (!s->finished) {
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(s->ctx, s->digest, &n) != 1 || n == 0 || n > kMaxDigest) return;
        s->finished = true;
        s->length = n;
    }
    if (bytes != nullptr) *bytes = s->digest;
    if (length != nullptr) *length = s->length;
}

void evp_free(DigestOps *ops) {
    if (ops == nullptr) return;
    auto *s = static_cast<DigestState *>(ops->state);
    if (s != nullptr) {
        EVP_MD_CTX_free(s->ctx);
        free(s);
    }
    ops->state = nullptr;
}

// The implementation of an algorithm, looked up once for the process: a
// context initialised with EVP_md5() or EVP_sha256() searches the provider
// store again on every initialisation, which is a good part of the work of
// hashing a small file. Should the lookup fail, those descriptors still work.
const EVP_MD *fetched(const char *name, const EVP_MD *fallback) {
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    return md != nullptr ? md : fallback;
}

const EVP_MD *evp_for(int32_t algorithm) {
    switch (algorithm) {
        case CHECKSUM_MD5: {
            static const EVP_MD *const md5 = fetched("MD5", EVP_md5());
            return md5;
        }
        case CHECKSUM_SHA256: {
            static const EVP_MD *const sha256 = fetched("SHA2-256", EVP_sha256());
            return sha256;
        }
        default:
            return nullptr;
    }
}

const char kHexDigits[] = "0123456789abcdef";

void hex_encode(const uint8_t *bytes, size_t n, char *out) {
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    out[2 * n] = 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Stores the digest of a finished DigestOps in *hex as new text; a digest
// that could not be finished gives the empty text.
int store_hex(DigestOps *ops, DynString *hex) {
    const uint8_t *bytes = nullptr;
    uint32_t length = 0;
    checksum_digest_final(ops, &bytes, &length);
    if (bytes == nullptr) length = 0;
    if (length > kMaxDigest) length = 0;
    char buffer[2 * kMaxDigest + 1];
    hex_encode(bytes, length, buffer);
    DynString text = dstr_new_cstr(buffer);
    if (dstr_length(text) != 2 * static_cast<size_t>(length)) {
        dstr_release(&text);
        return UPD_ERR_MEMORY;
    }
    dstr_release(hex);
    *hex = text;
    return 0;
}

const char *path_text(DynString path) {
    const char *text = dstr_cstr(path);
    return text != nullptr ? text : "";
}

bool has_name(const apr_xml_elem *element) {
    return element != nullptr && element->name != nullptr && element->name[0] != 0;
}

struct TypeNames {
    const char *type;    // CHECKSUM "type"
    const char *legacy;  // legacy element name, NULL when none
};

const TypeNames kTypeNames[] = {
    {"IDX", nullptr},        {"INFO", "MD5"},   {"FILE", "FILEMD5"},
    {"PEFILE", "PEFILEMD5"}, {"ZIP", "ZIPMD5"}, {"OLDFILE", "OLDFILEMD5"},
};

bool is_checksum_element(const apr_xml_elem *element) {
    return strcmp(element->name, "CHECKSUM") == 0;
}

bool starts_with(const char *piece, size_t length, const char *marker) {
    size_t n = strlen(marker);
    return length >= n && memcmp(piece, marker, n) == 0;
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Replaces the parser's value by a copy of text.
int set_value(ChecksumLineParser *parser, const char *text, size_t length, uint32_t algorithm) {
    auto *copy = static_cast<char *>(malloc(length + 1));
    if (copy == nullptr) return UPD_ERR_MEMORY;
    memcpy(copy, text, length);
    copy[length] = 0;
    free(parser->value);
    parser->value = copy;
    parser->value_length = length;
    parser->algorithm = algorithm;
    return 0;
}

int parse_element_line(ChecksumLineParser *parser, const char *piece, size_t length) {
    apr_pool_t *raw = nullptr;
    // Its own pool: the document lives only as long as this one line.
    if (apr_pool_create(&raw, nullptr) != APR_SUCCESS) return UPD_ERR_MEMORY;
    PoolHolder pool(raw);
    apr_xml_doc *doc = xml_parse_buffer(piece, length, pool.get());
    if (doc == nullptr || doc->root == nullptr) return UPD_ERR_ARGUMENT;
    int32_t type = parser->mode == CHECKSUM_MODE_INDEX ? CHECKSUM_TYPE_IDX : CHECKSUM_TYPE_INFO;
    int32_t algorithm = 0;
    const char *value = nullptr;
    // A line with an unreadable record still counts as a checksum line.
    if (!checksum_record_read(doc->root, type, &algorithm, &value)) return 0;
    return set_value(parser, value, strlen(value), static_cast<uint32_t>(algorithm));
}

}  // namespace

int checksum_piece_reader_next(ChecksumPieceReader *reader, char *piece, size_t *length) {
    *length = 0;
    reader->begins_line = reader->at_line_start;
    while (*length < CHECKSUM_PIECE_MAX) {
        if (reader->pos == reader->end) {
            if (reader->at_eof) break;
            apr_size_t n = sizeof(reader->buffer);
            apr_status_t status = apr_file_read(reader->file, reader->buffer, &n);
            reader->pos = 0;
            reader->end = status == APR_SUCCESS || status == APR_EOF ? n : 0;
            if (status == APR_EOF || (status == APR_SUCCESS && n == 0)) reader->at_eof = true;
            if (status != APR_SUCCESS && status != APR_EOF) return status;
            continue;
        }
        size_t room = CHECKSUM_PIECE_MAX - *length;
        size_t avail = reader->end - reader->pos;
        size_t take = avail < room ? avail : room;
        const char *start = reader->buffer + reader->pos;
        const void *lf = memchr(start, '\n', take);
        if (lf != nullptr) take = static_cast<size_t>(static_cast<const char *>(lf) - start) + 1;
        memcpy(piece + *length, start, take);
        *length += take;
        reader->pos += take;
        if (lf != nullptr) break;
    }
    reader->at_line_start = *length == 0 || piece[*length - 1] == '\n';
    return 0;
}

int checksum_value_decode(const char *value, uint64_t length, uint8_t *out) {
    memset(out, 0, CHECKSUM_VALUE_BYTES);
    if (length > CHECKSUM_VALUE_MAX) return UPD_ERR_MEMORY;
    if (value == nullptr) return 0;
    // Pairs from the start; a lone last character is ignored.
    for (uint64_t i = 0; i + 1 < length; i += 2) {
        int high = hex_digit(value[i]);
        if (high < 0) return UPD_ERR_CHECKSUM_FORMAT;
        int low = hex_digit(value[i + 1]);
        out[i / 2] = static_cast<uint8_t>(low < 0 ? high : high * 16 + low);
    }
    return 0;
}

int checksum_digest_create(DigestOps **handle, int32_t algorithm) {
    if (handle == nullptr) return UPD_ERR_ARGUMENT;
    auto *ops = static_cast<DigestOps *>(calloc(1, sizeof(DigestOps)));
    if (ops == nullptr) return UPD_ERR_MEMORY;
    *handle = nullptr;
    const EVP_MD *md = evp_for(algorithm);
    if (md == nullptr) {
        free(ops);
        return UPD_ERR_DIGEST_ALGORITHM;
    }
    auto *state = static_cast<DigestState *>(calloc(1, sizeof(DigestState)));
    if (state == nullptr) {
        free(ops);
        return UPD_ERR_MEMORY;
    }
    state->ctx = EVP_MD_CTX_new();
    if (state->ctx == nullptr || EVP_DigestInit_ex(state->ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(state->ctx);
        free(state);
        free(ops);
        return UPD_ERR_MEMORY;
    }
    *ops = DigestOps{
        .state = state,
        .update = evp_update,
        .final = evp_final,
        .free = evp_free,
    };
    *handle = ops;
    return 0;
}

int checksum_digest_update(DigestOps *ops, const void *bytes, size_t length) {
    if (ops == nullptr) return UPD_ERR_ARGUMENT;
    if (length == 0) return 0;
    if (bytes == nullptr) return UPD_ERR_ARGUMENT;
    return ops->update(ops->state, bytes, length);
}

void checksum_digest_final(DigestOps *ops, const uint8_t **bytes, uint32_t *length) {
    if (ops == nullptr) return;
    ops->final(ops->state, bytes, length);
}

void checksum_digest_destroy(DigestOps **handle) {
    if (handle == nullptr || *handle == nullptr) return;
    DigestOps *ops = *handle;
    ops->free(ops);
    free(ops);
    *handle = nullptr;
}

int checksum_multi_create(MultiDigest **handle, apr_pool_t *parent) {
    // A handle that already holds a digest keeps it: clearing it would lose it.
    if (handle == nullptr || *handle != nullptr) return UPD_ERR_ARGUMENT;
    if (parent == nullptr) return UPD_ERR_ARGUMENT;
    apr_pool_t *raw = nullptr;
    apr_status_t status = apr_pool_create(&raw, parent);
    if (status != APR_SUCCESS) return status;
    PoolHolder pool(raw);
    auto *multi = static_cast<MultiDigest *>(apr_pcalloc(parent, sizeof(MultiDigest)));
    if (multi == nullptr) return UPD_ERR_MEMORY;
    multi->digests = ihash_make(pool.get());
    if (multi->digests == nullptr) return UPD_ERR_MEMORY;
    multi->pool = pool.release();
    *handle = multi;
    return 0;
}

int checksum_multi_add(MultiDigest *multi, int32_t algorithm) {
    if (multi == nullptr) return UPD_ERR_NOT_INITIALIZED;
    if (algorithm >= 2 || multi->data_seen != 0) return UPD_ERR_ARGUMENT;
    DigestOps *ops = nullptr;
    int status = checksum_digest_create(&ops, algorithm);
    if (status != 0) return status;
    auto key = static_cast<uint32_t>(algorithm);
    auto *old = static_cast<DigestOps *>(ihash_get(multi->digests, key));
    checksum_digest_destroy(&old);
    ihash_set(multi->digests, key, ops);
    return 0;
}

int checksum_multi_update(MultiDigest *multi, const void *bytes, size_t length) {
    if (multi == nullptr) return UPD_ERR_ARGUMENT;
    multi->data_seen = 1;
    for (IntHashIndex *it = ihash_first(nullptr, multi->digests); it != nullptr;
         it = ihash_next(it)) {
        void *value = nullptr;
        ihash_this(it, nullptr, &value);
        int status = checksum_digest_update(static_cast<DigestOps *>(value), bytes, length);
        if (status != 0) return status;
    }
    return 0;
}

void checksum_multi_final(MultiDigest *multi, int32_t algorithm, const uint8_t **bytes,
                          uint32_t *length) {
    if (multi == nullptr || algorithm < 0 || algorithm >= 2) return;
    auto *ops =
        static_cast<DigestOps *>(ihash_get(multi->digests, static_cast<uint32_t>(algorithm)));
    if (ops == nullptr) return;
    multi->data_seen = 1;
    checksum_digest_final(ops, bytes, length);
}

void checksum_multi_destroy(MultiDigest **handle) {
    if (handle == nullptr || *handle == nullptr) return;
    MultiDigest *multi = *handle;
    for (IntHashIndex *it = ihash_first(nullptr, multi->digests); it != nullptr;
         it = ihash_next(it)) {
        void *value = nullptr;
        ihash_this(it, nullptr, &value);
        auto *ops = static_cast<DigestOps *>(value);
        checksum_digest_destroy(&ops);
    }
    multi->digests = nullptr;
    if (multi->pool != nullptr) apr_pool_destroy(multi->pool);
    multi->pool = nullptr;
    *handle = nullptr;
}

namespace {

// The digests that hash one file after another on a thread. Making and
// freeing the crypto context for every file cost a large installation's
// check about what hashing a small file's last block does; a kept context
// is initialised afresh for each file instead.
struct FileDigests {
    DigestOps *ops[2] = {};
    ~FileDigests() {
        for (DigestOps *&kept : ops) checksum_digest_destroy(&kept);
    }
};

// A digest of the algorithm ready for a new file, owned by the thread.
int file_digest(int32_t algorithm, DigestOps **out) {
    const EVP_MD *md = evp_for(algorithm);
    if (md == nullptr) return UPD_ERR_DIGEST_ALGORITHM;
    static thread_local FileDigests digests;
    DigestOps *&ops = digests.ops[algorithm];
    if (ops == nullptr) {
        int status = checksum_digest_create(&ops, algorithm);
        if (status != 0) return status;
    } else {
        auto *state = static_cast<DigestState *>(ops->state);
        if (EVP_DigestInit_ex(state->ctx, md, nullptr) != 1) {
            checksum_digest_destroy(&ops);
            return UPD_ERR_MEMORY;
        }
        state->finished = false;
        state->length = 0;
    }
    *out = ops;
    return 0;
}

}  // namespace

int checksum_file_hex(DynString path, DynString *hex, int32_t algorithm, apr_pool_t *pool) {
    return checksum_file_hex_head(path, hex, algorithm, pool, nullptr, 0, nullptr);
}

int checksum_file_hex_head(DynString path, DynString *hex, int32_t algorithm, apr_pool_t *pool,
                           unsigned char *head, size_t head_size, size_t *head_length) {
    if (hex == nullptr || pool == nullptr) return UPD_ERR_ARGUMENT;
    if (head_length != nullptr) *head_length = 0;
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, pool) != APR_SUCCESS) return UPD_ERR_MEMORY;
    PoolHolder child(raw);
    apr_file_t *f = nullptr;
    apr_status_t status = apr_file_open(&f, path_text(path), APR_FOPEN_READ | APR_FOPEN_BINARY,
                                        APR_FPROT_OS_DEFAULT, child.get());
    if (status != APR_SUCCESS) return status;
    FileHolder file(f);
    DigestOps *digest = nullptr;
    int result = file_digest(algorithm, &digest);
    if (result != 0) return result;
    // On the stack: a block of the pool this size would be one more node
    // taken from and given back to the allocator for every file.
    char buffer[kFileReadSize];
    bool first = true;
    for (;;) {
        apr_size_t got = 0;
        status = apr_file_read_full(file.get(), buffer, kFileReadSize, &got);
        if (status != APR_SUCCESS && status != APR_EOF) return status;
        if (first && head != nullptr && head_length != nullptr) {
            *head_length = got < head_size ? got : head_size;
            memcpy(head, buffer, *head_length);
        }
        first = false;
        result = checksum_digest_update(digest, buffer, got);
        if (result != 0) return result;
        if (status == APR_EOF) break;
    }
    file.reset();
    return store_hex(digest, hex);
}

int checksum_fd_hex(int fd, DynString *hex, int32_t algorithm, uint64_t limit, uint64_t size,
                    bool *beyond) {
    if (hex == nullptr || fd < 0) return UPD_ERR_ARGUMENT;
    if (beyond != nullptr) *beyond = false;
    DigestOps *digest = nullptr;
    int result = file_digest(algorithm, &digest);
    if (result != 0) return result;
    char buffer[kFileReadSize];
    uint64_t total = 0;
    for (;;) {
        // One byte past the limit is enough to tell a longer file.
        size_t want = kFileReadSize;
        if (limit != UINT64_MAX && limit - total + 1 < want) want = size_t(limit - total + 1);
        ssize_t got = read(fd, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        total += static_cast<uint64_t>(got);
        if (limit != UINT64_MAX && total > limit) {
            if (beyond != nullptr) *beyond = true;
            return 0;
        }
        result = checksum_digest_update(digest, buffer, static_cast<size_t>(got));
        if (result != 0) return result;
        // A regular file that gave less than asked, at the size it had, is
        // at its end: no further read is needed to be told so.
        if (static_cast<size_t>(got) < want && total == size) break;
    }
    return store_hex(digest, hex);
}

int checksum_string_hex(DynString text, DynString *hex, int32_t algorithm, apr_pool_t *pool) {
    if (hex == nullptr || pool == nullptr) return UPD_ERR_ARGUMENT;
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, pool) != APR_SUCCESS) return UPD_ERR_MEMORY;
    PoolHolder child(raw);
    DigestHolder digest;
    int result = checksum_digest_create(&digest.ops, algorithm);
    if (result != 0) return result;
    size_t length = dstr_length(text);
    if (length == DSTR_NPOS) length = 0;
    result = checksum_digest_update(digest.ops, dstr_cstr(text), length);
    if (result != 0) return result;
    return store_hex(digest.ops, hex);
}

int checksum_compare_file(DynString path, const char *expected, int32_t algorithm,
                          apr_pool_t *pool) {
    return checksum_compare_file_head(path, expected, algorithm, pool, nullptr, 0, nullptr);
}

namespace {

int compare_hex(DynString computed, const char *expected) {
    size_t n = strlen(expected);
    if (n != dstr_length(computed)) return UPD_ERR_HASH_MISMATCH;
    return memcmp(expected, dstr_cstr(computed), n) == 0 ? 0 : UPD_ERR_HASH_MISMATCH;
}

}  // namespace

int checksum_compare_file_head(DynString path, const char *expected, int32_t algorithm,
                               apr_pool_t *pool, unsigned char *head, size_t head_size,
                               size_t *head_length) {
    if (expected == nullptr) return UPD_ERR_ARGUMENT;
    Str computed;
    int status =
        checksum_file_hex_head(path, &computed.s, algorithm, pool, head, head_size, head_length);
    if (status != 0) return status;
    return compare_hex(computed.s, expected);
}

int checksum_compare_digest(DigestOps *ops, const char *expected) {
    if (ops == nullptr || expected == nullptr) return UPD_ERR_ARGUMENT;
    Str computed;
    int status = store_hex(ops, &computed.s);
    if (status != 0) return status;
    return compare_hex(computed.s, expected);
}

int checksum_files_equal(DynString path_a, DynString path_b, int32_t algorithm, apr_pool_t *pool) {
    Str a;
    Str b;
    if (checksum_file_hex(path_a, &a.s, algorithm, pool) != 0) return 0;
    if (checksum_file_hex(path_b, &b.s, algorithm, pool) != 0) return 0;
    return dstr_compare(a.s, b.s) == 0 ? 1 : 0;
}

bool checksum_record_type_matches(const apr_xml_elem *element, int32_t type) {
    if (!has_name(element) || type < 0 || type > CHECKSUM_TYPE_OLDFILE) return false;
    const TypeNames &names = kTypeNames[type];
    if (is_checksum_element(element)) {
        const char *wanted = xml_attr_value(element, "type");
        return wanted != nullptr && strcmp(wanted, names.type) == 0;
    }
    return names.legacy != nullptr && strcmp(element->name, names.legacy) == 0;
}

bool checksum_record_read(const apr_xml_elem *element, int32_t type, int32_t *algorithm,
                          const char **value) {
    if (algorithm == nullptr || value == nullptr) return false;
    if (!checksum_record_type_matches(element, type)) return false;
    int32_t found = CHECKSUM_MD5;
    if (is_checksum_element(element)) {
        const char *name = xml_attr_value(element, "algorithm");
        if (name == nullptr) return false;
        if (strcmp(name, "MD5") == 0)
            found = CHECKSUM_MD5;
        else if (strcmp(name, "SHA256") == 0)
            found = CHECKSUM_SHA256;
        else
            return false;
    }
    const char *text = xml_attr_value(element, "value");
    if (text == nullptr) return false;
    *algorithm = found;
    *value = text;
    return true;
}

int checksum_find_record(const apr_xml_elem *element, int32_t type, int32_t *algorithm,
                         const char **value) {
    if (element == nullptr || algorithm == nullptr || value == nullptr) return UPD_ERR_ARGUMENT;
    bool found = false;
    for (const apr_xml_elem *child = element->first_child; child != nullptr; child = child->next) {
        if (!has_name(child)) return UPD_FILE_DIFFERS;
        if (!checksum_record_read(child, type, algorithm, value)) continue;
        found = true;
        if (is_checksum_element(child)) break;
    }
    return found && *value != nullptr ? 0 : UPD_ERR_CHECKSUM;
}

int checksum_line_parser_create(ChecksumLineParser **handle, uint32_t mode) {
    if (handle == nullptr || *handle != nullptr) return UPD_ERR_ARGUMENT;
    if (mode != CHECKSUM_MODE_INDEX && mode != CHECKSUM_MODE_INFO) return UPD_ERR_CHECKSUM_MISSING;
    auto *parser = static_cast<ChecksumLineParser *>(calloc(1, sizeof(ChecksumLineParser)));
    if (parser == nullptr) return UPD_ERR_MEMORY;
    parser->mode = mode;
    *handle = parser;
    return 0;
}

int checksum_line_parse(ChecksumLineParser *parser, const char *piece, size_t length,
                        bool *is_checksum_line) {
    if (parser == nullptr || is_checksum_line == nullptr) return UPD_ERR_ARGUMENT;
    *is_checksum_line = false;
    if (piece == nullptr || length == 0) return 0;
    // Markers count only at the first byte: an indented element is content.
    if (parser->mode == CHECKSUM_MODE_INDEX) {
        if (length >= 34 && piece[0] == '<' && piece[33] == '>') {
            bool digits = true;
            for (size_t i = 1; i <= 32 && digits; ++i) digits = is_ascii_alnum(piece[i]);
            if (digits) {
                *is_checksum_line = true;
                return set_value(parser, piece + 1, 32, CHECKSUM_MD5);
            }
        }
        if (length > 10 && starts_with(piece, length, "<CHECKSUM ")) {
            *is_checksum_line = true;
            return parse_element_line(parser, piece, length);
        }
        return 0;
    }
    if ((length > 5 && starts_with(piece, length, "<MD5 ")) ||
        (length > 10 && starts_with(piece, length, "<CHECKSUM "))) {
        *is_checksum_line = true;
        return parse_element_line(parser, piece, length);
    }
    return 0;
}

int checksum_line_value(const ChecksumLineParser *parser, const char **text, uint64_t *length) {
    if (parser == nullptr || text == nullptr || length == nullptr) return UPD_ERR_ARGUMENT;
    *text = parser->value;
    *length = parser->value_length;
    return 0;
}

int checksum_line_algorithm(const ChecksumLineParser *parser, uint32_t *algorithm) {
    if (parser == nullptr || algorithm == nullptr) return UPD_ERR_ARGUMENT;
    *algorithm = parser->algorithm;
    return 0;
}

void checksum_line_parser_destroy(ChecksumLineParser **handle) {
    if (handle == nullptr || *handle == nullptr) return;
    free((*handle)->value);
    free(*handle);
    *handle = nullptr;
}

namespace {

// checksum_verify_stream; *usable tells whether a checksum line with a value
// of the right type was found, so that a digest that differs can be told
// from a line that is missing or unreadable.
int verify_stream(apr_file_t *file, apr_pool_t *pool, uint32_t mode, bool *usable) {
    *usable = false;
    if (file == nullptr || pool == nullptr) return UPD_ERR_ARGUMENT;
    MultiHolder multi;
    int status = checksum_multi_create(&multi.multi, pool);
    if (status != 0) return status;
    status = checksum_multi_add(multi.multi, CHECKSUM_MD5);
    if (status == 0) status = checksum_multi_add(multi.multi, CHECKSUM_SHA256);
    if (status != 0) return status;
    ParserHolder parser;
    status = checksum_line_parser_create(&parser.parser, mode);
    if (status != 0) return status;

    // Pieces keep their true length so that bytes after a NUL are hashed too.
    std::unique_ptr<ChecksumPieceReader> reader(new (std::nothrow) ChecksumPieceReader());
    if (reader == nullptr) return UPD_ERR_MEMORY;
    reader->file = file;
    char piece[CHECKSUM_PIECE_MAX + 1];
    // Content goes to the digests in runs of many lines: line by line, the
    // calls cost more than the hashing of an indented information file.
    std::unique_ptr<char[]> batch(new (std::nothrow) char[kBatchSize]);
    if (batch == nullptr) return UPD_ERR_MEMORY;
    size_t batched = 0;
    auto flush = [&]() {
        int rc = batched > 0 ? checksum_multi_update(multi.multi, batch.get(), batched) : 0;
        batched = 0;
        return rc;
    };
    auto batch_bytes = [&](const char *bytes, size_t length) {
        if (batched + length > kBatchSize) {
            int rc = flush();
            if (rc != 0) return rc;
        }
        memcpy(batch.get() + batched, bytes, length);
        batched += length;
        return 0;
    };
    // An index hashes the same with either line end, and a CR LF cut apart
    // by the piece size is one: the CR at the end of a piece waits for the
    // next one.
    bool held_cr = false;
    bool seen = false;
    for (;;) {
        size_t length = 0;
        status = checksum_piece_reader_next(reader.get(), piece, &length);
        if (status != 0) return status;
        if (length == 0) break;
        // Only a piece that begins a line can be the checksum line: the
        // rest of a long line is content wherever the line was cut.
        bool is_line = false;
        if (reader->begins_line) {
            status = checksum_line_parse(parser.parser, piece, length, &is_line);
            if (status != 0) return status;
        }
        if (is_line) {
            status = flush();
            if (status != 0) return status;
            seen = true;
            // SHA-256 decides; after an MD5 line a SHA-256 line may follow.
            if (parser.parser->algorithm == CHECKSUM_SHA256) break;
            continue;
        }
        // The first content piece after a checksum line ends the check unhashed.
        if (seen) break;
        if (mode == CHECKSUM_MODE_INDEX) {
            if (held_cr) {
                held_cr = false;
                if (piece[0] != '\n' && (status = batch_bytes("\r", 1)) != 0) return status;
            }
            if (length > 1 && piece[length - 2] == '\r' && piece[length - 1] == '\n') {
                // Either line end hashes the same in an index.
                piece[length - 2] = '\n';
                --length;
            } else if (piece[length - 1] == '\r') {
                held_cr = true;
                --length;
            }
        }
        if ((status = batch_bytes(piece, length)) != 0) return status;
    }
    // A CR that no LF followed is hashed as it is.
    if (held_cr && (status = batch_bytes("\r", 1)) != 0) return status;
    status = flush();
    if (status != 0) return status;
    if (!seen) return UPD_ERR_CHECKSUM_MISSING;

    const uint8_t *digest = nullptr;
    uint32_t digest_length = 0;
    checksum_multi_final(multi.multi, static_cast<int32_t>(parser.parser->algorithm), &digest,
                         &digest_length);
    if (digest == nullptr || digest_length == 0 || digest_length > CHECKSUM_VALUE_BYTES)
        return UPD_ERR_DIGEST;
    uint8_t expected[CHECKSUM_VALUE_BYTES];
    status = checksum_value_decode(parser.parser->value, parser.parser->value_length, expected);
    if (status != 0) return status;
    *usable = parser.parser->value != nullptr && parser.parser->value_length > 0;
    return memcmp(expected, digest, digest_length) == 0 ? 0 : UPD_ERR_CHECKSUM;
}

}  // namespace

int checksum_verify_stream(apr_file_t *file, apr_pool_t *pool, uint32_t mode) {
    bool usable = false;
    return verify_stream(file, pool, mode, &usable);
}

int checksum_verify_embedded(const UpdateSettings *settings, ReportFn on_message, DynString path,
                             uint32_t mode, apr_pool_t *pool) {
    if (settings == nullptr) return UPD_ERR_ARGUMENT;
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, pool) != APR_SUCCESS) return UPD_ERR_MEMORY;
    PoolHolder child(raw);
    const char *name = path_text(path);
    apr_file_t *f = nullptr;
    apr_status_t status =
        apr_file_open(&f, name, APR_FOPEN_READ | APR_FOPEN_BINARY | APR_FOPEN_BUFFERED,
                      APR_FPROT_OS_DEFAULT, child.get());
    if (status != APR_SUCCESS) {
        char *text = nullptr;
        errtext_apr(&text, status);
        report_2(on_message, REPORT_ERROR, UPD_ERR_CHECKSUM, MSG_OPEN_FAILED,
                 settings->user_context, name, text != nullptr ? text : "");
        errtext_free(&text);
        report_1(on_message, REPORT_ERROR, UPD_ERR_CHECKSUM, MSG_NO_CHECKSUM_RECORD,
                 settings->user_context, name);
        return UPD_ERR_CHECKSUM;
    }
    FileHolder file(f);
    // An information file runs to megabytes: read it in large blocks rather
    // than the runtime's default of 4 KiB.
    if (void *buffer = apr_palloc(child.get(), kBatchSize); buffer != nullptr)
        apr_file_buffer_set(file.get(), static_cast<char *>(buffer), kBatchSize);
    bool usable = false;
    int verdict = verify_stream(file.get(), child.get(), mode, &usable);
    if (verdict != 0) {
        // A checksum line that is there and disagrees says something else
        // than one that is missing or cannot be read.
        MsgId<1> id =
            verdict == UPD_ERR_CHECKSUM && usable ? MSG_DOWNLOAD_CHECKSUM : MSG_NO_CHECKSUM_RECORD;
        report_1(on_message, REPORT_ERROR, UPD_ERR_CHECKSUM, id, settings->user_context, name);
        return UPD_ERR_CHECKSUM;
    }
    return 0;
}
