// Verifier of the appended signature block and of the legacy trailer.
#include "platform/filesig/filesig.h"

#include <apr_pools.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/filesig/filesig_bignum.h"
#include "platform/filesig/filesig_int.h"
#include "platform/filesig/filesig_keys.h"

namespace {

// Refusing any length at or above this keeps every file offset inside uint32_t, so the casts to 32
// bits below and sums such as a range's last byte plus one cannot wrap.
constexpr uint64_t kMaxFileLength = 0xFFFFFFFFull;  // 4 GiB less one byte is refused

// Little-endian: bytes 2C 01 00 00 give 0x12C, that is 300.
inline uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Reads exactly `length` bytes at `offset`; false on a failed seek or short read.
bool read_at(apr_file_t *file, uint64_t offset, void *out, size_t length) {
    apr_off_t pos = static_cast<apr_off_t>(offset);
    // The seek must land exactly on the offset asked for; a position that comes back different
    // counts as a failure, just like a failed call.
    if (apr_file_seek(file, APR_SET, &pos) != APR_SUCCESS || pos != static_cast<apr_off_t>(offset))
        return false;
    apr_size_t got = 0;
    // With a length of 0 the call only seeks. take and filesig_md5_without_tail use this to
    // position the file before reading it in chunks.
    if (length == 0) return true;
    apr_status_t rv = apr_file_read_full(file, out, length, &got);
    return rv == APR_SUCCESS && got == length;
}

// Lets unique_ptr release memory that came from malloc.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

Buffer allocate(size_t n) {
    // Asking for 1 byte when n is 0 keeps the result non-null, so a null result always means the
    // allocation failed.
    return Buffer(static_cast<uint8_t *>(std::malloc(n ? n : 1)));
}

// The checked step of a verification, owning what it opened.
struct PartsHolder {
    // Starts zeroed, so filesig_free_parts skips everything that was never opened.
    FilesigParts parts{};
    // Runs on every return path of the verifiers, closing the file and freeing the lists, the
    // buffer and the pool.
    ~PartsHolder() { filesig_free_parts(&parts); }
};

// Opens the file as the block and legacy checks both need: access, open,
// length. Returns 0 or the detailed status.
SignatureCheckStatus open_file(FilesigParts *parts, const char *path, uint64_t *length) {
    // Each check creates its own pool; the stat and the open below allocate from it, and
    // filesig_free_parts destroys it.
    if (apr_pool_create(&parts->pool, nullptr) != APR_SUCCESS) {
        parts->pool = nullptr;
        return SIGCHECK_NO_MEMORY;
    }
    apr_finfo_t info;
    if (apr_stat(&info, path, APR_FINFO_TYPE | APR_FINFO_SIZE, parts->pool) != APR_SUCCESS)
        return SIGCHECK_NOT_ACCESSIBLE;
    // Directories and other non-regular files are reported as failing to open, not as
    // inaccessible.
    if (info.filetype != APR_REG) return SIGCHECK_OPEN_FAILED;
    if (apr_file_open(&parts->file, path, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT,
                      parts->pool) != APR_SUCCESS) {
        parts->file = nullptr;
        return SIGCHECK_OPEN_FAILED;
    }
    // The length of the open file, not of the path looked at before.
    if (apr_file_info_get(&info, APR_FINFO_SIZE, parts->file) != APR_SUCCESS)
        return SIGCHECK_READ_FAILED;
    *length = static_cast<uint64_t>(info.size);
    // 0 means success; callers test the result against 0 only.
    return 0;
}

// Accepts only a full-size payload. It holds a length n, and 16 MD5 bytes over its first n bytes
// placed at n rounded up to a multiple of 16. On success it stores n; otherwise *length is left
// alone.
bool framing_holds(const uint8_t *payload, uint32_t size, uint32_t *length) {
    if (size != FILESIG_SIG_BYTES) return false;
    uint32_t n = le32(payload + FILESIG_FRAME_LENGTH_AT);
    if (n == 0 || n > FILESIG_FRAME_MAX) return false;
    // For example n = 100 gives at = 112, and n = 112 stays 112.
    uint32_t at = (n + 15) / 16 * 16;
    uint8_t digest[16];
    filesig_md5_buffer(payload, n, digest);
    if (std::memcmp(digest, payload + at, 16) != 0) return false;
    *length = n;
    return true;
}

}  // namespace

// Empties the list node by node, leaving *list null, so a second call does nothing.
void filesig_free_ranges(ExcludedRange **list) {
    if (list == nullptr) return;
    while (*list != nullptr) {
        ExcludedRange *next = (*list)->next;
        delete *list;
        *list = next;
    }
}

void filesig_free_entries(SignatureHeader *header) {
    if (header == nullptr) return;
    while (header->entries != nullptr) {
        SignerEntry *next = header->entries->next;
        delete header->entries;
        header->entries = next;
    }
}

// Releases what open_file and the parsers built and nulls each field, so it can be called more
// than once.
void filesig_free_parts(FilesigParts *parts) {
    if (parts == nullptr) return;
    if (parts->file != nullptr) apr_file_close(parts->file);
    parts->file = nullptr;
    filesig_free_ranges(&parts->ranges);
    // certificate points at a node of ranges, which the line above has already freed, so it is
    // only cleared.
    parts->certificate = nullptr;
    filesig_free_entries(&parts->header);
    std::free(parts->buffer);
    parts->buffer = nullptr;
    if (parts->pool != nullptr) apr_pool_destroy(parts->pool);
    parts->pool = nullptr;
}

// Any byte that is not a hex digit reads as 0, so malformed text decodes to zeros rather than
// failing.
unsigned filesig_hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// High digit first: "3f" gives 0x3F.
uint8_t filesig_hex_byte(const uint8_t *two) {
    return static_cast<uint8_t>((filesig_hex_digit(two[0]) << 4) | filesig_hex_digit(two[1]));
}

uint32_t filesig_hex_u32(const uint8_t *eight) {
    uint32_t v = 0;
    // Most significant digit first: "0000012C" gives 300.
    for (int i = 0; i < 8; ++i) v = (v << 4) | filesig_hex_digit(eight[i]);
    return v;
}

// Reads 2 * bytes characters from hex.
void filesig_hex_to_bytes(const uint8_t *hex, size_t bytes, uint8_t *out) {
    for (size_t i = 0; i < bytes; ++i) out[i] = filesig_hex_byte(hex + 2 * i);
}

// Keeps the list sorted by first and free of overlaps, which filesig_hash_ranges relies on. It
// returns 0 for an inverted range, an overlap or no memory, and then leaves the list unchanged.
int filesig_insert_range(ExcludedRange **list, uint32_t first, uint32_t last) {
    if (last < first) return 0;
    ExcludedRange **slot = list;
    // With [10,20] and [30,40] in the list, inserting [22,28] passes [10,20], stops at [30,40] and
    // goes in between. [15,25] is refused, because [10,20] ends at or after 15.
    while (*slot != nullptr && (*slot)->first <= last) {
        // Anything starting at or before our end must also end before our start.
        if ((*slot)->last >= first) return 0;
        slot = &(*slot)->next;
    }
    // The new node takes *slot as its next, so it goes in before the first range that starts after
    // last.
    auto *node = new (std::nothrow) ExcludedRange{first, last, *slot};
    if (node == nullptr) return 0;
    *slot = node;
    return 1;
}

// The binary layout is little-endian: 16 magic bytes, then a byte at 16, 32 bits at 17, a byte at
// 21, 32 bits at 22 and the signer count at 26. The entries follow the fixed header.
int filesig_parse_binary_header(SignatureHeader *h, const uint8_t *block, uint32_t length,
                                SignatureCheckStatus *status) {
    if (length < FILESIG_BIN_HEADER + FILESIG_BIN_TRAILER) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }
    std::memcpy(h->magic, block, 16);
    h->byte1 = block[16];
    h->gap = le32(block + 17);
    h->byte2 = block[21];
    h->excluded_length = le32(block + 22);
    h->signer_count = block[26];
    // Every entry must lie between the header and the trailer.
    const uint32_t room = length - FILESIG_BIN_HEADER - FILESIG_BIN_TRAILER;
    // The 64-bit product cannot overflow. room cannot underflow, because the length check above
    // came first.
    if (static_cast<uint64_t>(h->signer_count) * FILESIG_BIN_ENTRY > room) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }
    // Entries are appended through tail, so they keep their order in the block. On a failed
    // allocation, those already linked stay on the header for filesig_free_entries to free.
    SignerEntry **tail = &h->entries;
    for (uint32_t i = 0; i < h->signer_count; ++i) {
        const uint8_t *p = block + FILESIG_BIN_HEADER + i * FILESIG_BIN_ENTRY;
        auto *e = new (std::nothrow)
            SignerEntry{p[0], p[1], le32(p + 2), p[6], le32(p + 7), p[11], nullptr};
        if (e == nullptr) {
            *status = SIGCHECK_NO_MEMORY;
            return 0;
        }
        *tail = e;
        tail = &e->next;
    }
    return 1;
}

// Same fields as the binary form, written as hex text. Each byte takes two characters and each
// 32-bit value eight, so the offsets are 16, 18, 26, 28 and 36.
int filesig_parse_text_header(SignatureHeader *h, const uint8_t *block, uint32_t length,
                              SignatureCheckStatus *status) {
    if (length < FILESIG_TEXT_HEADER + FILESIG_TEXT_TRAILER) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }
    std::memcpy(h->magic, block, 16);
    h->byte1 = filesig_hex_byte(block + 16);
    h->gap = filesig_hex_u32(block + 18);
    h->byte2 = filesig_hex_byte(block + 26);
    h->excluded_length = filesig_hex_u32(block + 28);
    h->signer_count = filesig_hex_byte(block + 36);
    const uint32_t room = length - FILESIG_TEXT_HEADER - FILESIG_TEXT_TRAILER;
    if (static_cast<uint64_t>(h->signer_count) * FILESIG_TEXT_ENTRY > room) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }
    SignerEntry **tail = &h->entries;
    for (uint32_t i = 0; i < h->signer_count; ++i) {
        const uint8_t *p = block + FILESIG_TEXT_HEADER + i * FILESIG_TEXT_ENTRY;
        // The length counts hexadecimal characters: two per signature byte.
        auto *e = new (std::nothrow) SignerEntry{filesig_hex_byte(p),
                                                 filesig_hex_byte(p + 2),
                                                 filesig_hex_u32(p + 4),
                                                 filesig_hex_byte(p + 12),
                                                 filesig_hex_u32(p + 14) / 2,
                                                 p[22],
                                                 nullptr};
        if (e == nullptr) {
            *status = SIGCHECK_NO_MEMORY;
            return 0;
        }
        *tail = e;
        tail = &e->next;
    }
    return 1;
}

// Finds the last end marker within the final FILESIG_WINDOW bytes and parses the trailer in front
// of it, then the block that ends at the marker. It returns the block's and the marker's distance
// from the end of the file.
int filesig_read_block(SignatureHeader *h, uint32_t *block_to_end, uint32_t *marker_to_end,
                       apr_file_t *file, uint64_t file_length, SignatureCheckStatus *status) {
    if (file_length >= kMaxFileLength) {
        *status = SIGCHECK_UNUSABLE_FILE;
        return 0;
    }
    const uint32_t length = static_cast<uint32_t>(file_length);
    // A file shorter than the window is scanned whole, so window_start is then 0.
    const uint32_t window = length < FILESIG_WINDOW ? length : FILESIG_WINDOW;
    const uint32_t window_start = length - window;
    Buffer win = allocate(window);
    if (!win) {
        *status = SIGCHECK_NO_MEMORY;
        return 0;
    }
    if (!read_at(file, window_start, win.get(), window)) {
        *status = SIGCHECK_READ_FAILED;
        return 0;
    }
    // Backwards, so that the marker nearest the end wins.
    const uint8_t *w = win.get();
    // The first candidate is the last place where a whole marker still fits. When the window is
    // smaller than the marker, pos starts below 0 and the search finds nothing.
    int64_t pos = static_cast<int64_t>(window) - FILESIG_MARKER_SIZE;
    for (; pos >= 0; --pos)
        if (w[pos] == FILESIG_END_MARKER[0] &&
            std::memcmp(w + pos, FILESIG_END_MARKER, FILESIG_MARKER_SIZE) == 0)
            break;
    if (pos < 0) {
        *status = SIGCHECK_NO_BLOCK;
        return 0;
    }
    // The trailer fields are read from the bytes in front of the marker, so the marker must leave
    // FILESIG_MARKER_MIN_POS bytes of window before it.
    if (pos < FILESIG_MARKER_MIN_POS) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }
    const uint8_t *m = w + pos;
    // The byte just before the marker picks the format. 'B' means little-endian binary fields and
    // 'T' means hex text. Any other byte counts as no block.
    h->variant = m[-1];
    std::memcpy(h->marker, m, FILESIG_MARKER_SIZE);
    uint32_t trailer;
    if (h->variant == 'B') {
        h->block_length = le32(m - 11);
        h->trailer_byte1 = m[-7];
        h->trailer_word = le32(m - 6);
        h->trailer_byte2 = m[-2];
        trailer = FILESIG_BIN_TRAILER;
    } else if (h->variant == 'T') {
        h->block_length = filesig_hex_u32(m - 21);
        h->trailer_byte1 = filesig_hex_byte(m - 13);
        h->trailer_word = filesig_hex_u32(m - 11);
        h->trailer_byte2 = filesig_hex_byte(m - 3);
        trailer = FILESIG_TEXT_TRAILER;
    } else {
        *status = SIGCHECK_NO_BLOCK;
        return 0;
    }
    const uint32_t marker_at = window_start + static_cast<uint32_t>(pos);
    const uint32_t block_length = h->block_length;
    // The block must end with its own trailer, start inside the file and be no
    // larger than the window that bounds what we read.
    if (block_length < 16 + trailer || block_length > marker_at || block_length > FILESIG_WINDOW) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }
    // The block runs from block_at up to the marker, so its trailer lies just before the marker.
    const uint32_t block_at = marker_at - block_length;
    Buffer block;
    const uint8_t *b;
    // A block that starts inside the window is used in place. Otherwise it is read again into its
    // own buffer, which is freed when block goes out of scope.
    if (block_at >= window_start) {
        b = w + (block_at - window_start);
    } else {
        block = allocate(block_length);
        if (!block) {
            *status = SIGCHECK_NO_MEMORY;
            return 0;
        }
        if (!read_at(file, block_at, block.get(), block_length)) {
            *status = SIGCHECK_READ_FAILED;
            return 0;
        }
        b = block.get();
    }
    if (std::memcmp(b, FILESIG_HEADER_MAGIC, 16) != 0) {
        *status = SIGCHECK_NO_BLOCK;
        return 0;
    }
    int parsed = h->variant == 'B' ? filesig_parse_binary_header(h, b, block_length, status)
                                   : filesig_parse_text_header(h, b, block_length, status);
    // On failure the parser has already set *status.
    if (!parsed) return 0;
    if (h->gap > FILESIG_MAX_GAP || h->trailer_word > FILESIG_MAX_TRAILER_WORD) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }
    *block_to_end = length - block_at;
    *marker_to_end = length - marker_at;
    return 1;
}

// Lists the PE header fields left out of the hash: the checksum, the security directory entry, and
// the certificate table it points to. It returns 1 with an empty list for a file that does not
// start with "MZ", and 0 when the PE headers cannot be read or make no sense.
int filesig_pe_excluded_ranges(apr_file_t *file, uint64_t file_length, ExcludedRange **out,
                               ExcludedRange **certificate) {
    *out = nullptr;
    if (certificate != nullptr) *certificate = nullptr;
    // Files under 64 bytes give 0, which filesig_collect_ranges reports as an unusable file.
    if (file_length < 64 || file_length >= kMaxFileLength) return 0;
    uint8_t dos[64];
    if (!read_at(file, 0, dos, sizeof dos)) return 0;
    if (dos[0] != 'M' || dos[1] != 'Z') return 1;

    // 64-bit sums: nothing below can wrap.
    auto inside = [&](uint64_t at, uint64_t n) { return at + n <= file_length; };
    // The 32-bit value at offset 60 of the DOS header gives the offset of the PE signature.
    const uint64_t pe = le32(dos + 60);
    uint8_t coff[24];
    if (!inside(pe, sizeof coff) || !read_at(file, pe, coff, sizeof coff)) return 0;
    // After the "PE\0\0" signature comes the COFF header; its 16-bit field at pe + 20 is the
    // optional header size, which must not be 0.
    if (std::memcmp(coff, "PE\0\0", 4) != 0 || le16(coff + 20) == 0) return 0;
    const uint64_t opt = pe + sizeof coff;
    uint8_t head[24];
    if (!inside(opt, sizeof head) || !read_at(file, opt, head, sizeof head)) return 0;
    const uint16_t magic = le16(head);
    // 0x10B is the PE32 optional header and 0x20B is PE32+; each puts the fields below at its own
    // offsets.
    if (magic != 0x10B && magic != 0x20B) return 0;
    const uint64_t count_at = opt + (magic == 0x10B ? 92 : 108);
    uint8_t count[4];
    if (!inside(count_at, 4) || !read_at(file, count_at, count, 4)) return 0;
    // With 4 or fewer data directories there is no security entry, so the file is accepted with
    // nothing excluded.
    if (le32(count) <= 4) return 1;

    const uint64_t checksum_at = opt + 64;
    const uint64_t security_at = opt + (magic == 0x10B ? 128 : 144);
    uint8_t security[8];
    if (!inside(checksum_at, 4) || !inside(security_at, 8) ||
        !read_at(file, security_at, security, 8))
        return 0;
    ExcludedRange *list = nullptr;
    // Both ranges are built inside a 32-bit file, so the casts cannot cut off bits.
    bool ok = filesig_insert_range(&list, static_cast<uint32_t>(checksum_at),
                                   static_cast<uint32_t>(checksum_at + 3)) &&
              filesig_insert_range(&list, static_cast<uint32_t>(security_at),
                                   static_cast<uint32_t>(security_at + 7));
    const uint64_t table_at = le32(security), table_size = le32(security + 4);
    // A table offset of 0 means there is no certificate table. A nonzero offset needs a nonzero
    // size that fits inside the file, and the table must not overlap the two header fields.
    if (ok && table_at != 0) {
        ok = table_size != 0 && inside(table_at, table_size) &&
             filesig_insert_range(&list, static_cast<uint32_t>(table_at),
                                  static_cast<uint32_t>(table_at + table_size - 1));
        // The search matches the table's first byte, which the two header ranges can never have,
        // because they do not overlap it.
        if (ok && certificate != nullptr)
            for (ExcludedRange *r = list; r != nullptr; r = r->next)
                if (r->first == table_at) *certificate = r;
    }
    // On any failure the partial list is freed and both outputs are left null.
    if (!ok) {
        filesig_free_ranges(&list);
        if (certificate != nullptr) *certificate = nullptr;
        return 0;
    }
    *out = list;
    return 1;
}

int filesig_collect_ranges(apr_file_t *file, uint64_t file_length, ExcludedRange **out,
                           ExcludedRange **certificate, SignatureCheckStatus *status) {
    if (filesig_pe_excluded_ranges(file, file_length, out, certificate)) return 1;
    *status = SIGCHECK_UNUSABLE_FILE;
    return 0;
}

// Hashes every byte that lies outside the ranges, in order. It updates MD5 and SHA-256 together,
// plus a second MD5 over only the first FILESIG_HEAD_MD5_LIMIT hashed bytes. It fills a record in
// the same layout as the one recovered from the signature.
int filesig_hash_ranges(SignedDigests *out, apr_file_t *file, uint64_t file_length,
                        const ExcludedRange *ranges, SignatureCheckStatus *status) {
    Buffer buffer = allocate(FILESIG_HASH_BUFFER);
    if (!buffer) {
        *status = SIGCHECK_NO_MEMORY;
        return 0;
    }
    apr_off_t start = 0;
    if (apr_file_seek(file, APR_SET, &start) != APR_SUCCESS) {
        *status = SIGCHECK_BAD_ARGUMENT;
        return 0;
    }
    FilesigMd5State md5, head;
    FilesigSha256State sha;
    filesig_md5_init(&md5);
    filesig_md5_init(&head);
    filesig_sha256_init(&sha);
    uint64_t position = 0, covered = 0, head_taken = 0;

    // Hashes the bytes [position, end) through the fixed buffer.
    auto take = [&](uint64_t end) -> bool {
        // Seeks with a zero-length read before hashing, because the excluded bytes just skipped
        // were never read.
        if (end > position && !read_at(file, position, buffer.get(), 0)) return false;
        while (position < end) {
            uint64_t chunk = end - position;
            if (chunk > FILESIG_HASH_BUFFER) chunk = FILESIG_HASH_BUFFER;
            apr_size_t got = 0;
            if (apr_file_read_full(file, buffer.get(), chunk, &got) != APR_SUCCESS || got != chunk)
                return false;
            // Counts only hashed bytes, so excluded ranges do not use up the head limit.
            if (head_taken < FILESIG_HEAD_MD5_LIMIT) {
                uint64_t h = FILESIG_HEAD_MD5_LIMIT - head_taken;
                if (h > chunk) h = chunk;
                filesig_md5_update_size(&head, buffer.get(), h);
                head_taken += h;
            }
            filesig_digest_pair_update(&md5, &sha, buffer.get(), chunk);
            position += chunk;
            covered += chunk;
        }
        return true;
    };

    bool ok = true;
    // For a 1000-byte file with ranges [200,203] and [300,307], it hashes 0..199 and 204..299,
    // then 308..999 after the loop, so covered is 984.
    for (const ExcludedRange *r = ranges; ok && r != nullptr; r = r->next) {
        // Ranges starting beyond the end are ignored. The list is sorted, so no later range can
        // start sooner.
        if (r->first >= file_length) break;
        // Cannot happen with a list built by filesig_insert_range. It catches a range that starts
        // inside one already skipped.
        if (r->first < position) {
            *status = SIGCHECK_READ_FAILED;
            return 0;
        }
        ok = take(r->first);
        // If take failed, ok stops the loop and the position set here goes unused.
        position = static_cast<uint64_t>(r->last) + 1;
        if (position >= file_length) break;
    }
    if (ok && position < file_length) ok = take(file_length);
    if (!ok) {
        *status = SIGCHECK_READ_FAILED;
        return 0;
    }
    std::memcpy(out->tag, FILESIG_PAYLOAD_TAG, 6);
    out->covered_low = static_cast<uint32_t>(covered);
    out->covered_high = static_cast<uint32_t>(covered >> 32);
    filesig_md5_final(out->head_md5, &head);
    filesig_md5_final(out->md5, &md5);
    filesig_sha256_final(out->sha256, &sha);
    std::memset(out->rest, 0, sizeof out->rest);
    return 1;
}

// Applies RSA with the fixed public exponent to a key_bits / 8 byte big-endian signature. It
// returns the framed length that framing_holds finds, or 0 on any failure, so callers need only
// compare the result against a minimum.
uint32_t filesig_rsa_open(const uint8_t *signature, uint8_t *out, const uint8_t *modulus,
                          uint32_t key_bits) {
    if (signature == nullptr || out == nullptr || modulus == nullptr || key_bits < 256) return 0;
    const uint32_t size = key_bits / 8;
    // A result shorter than the key is written from out[0] without padding, so the zeroed tail
    // stays zero.
    std::memset(out, 0, size);
    static const uint8_t exponent[4] = {0, 1, 0, 1};
    BigNum *n = bignum_new(), *e = bignum_new(), *s = bignum_new(), *m = bignum_new();
    uint32_t result = 0;
    if (n != nullptr && e != nullptr && s != nullptr && m != nullptr &&
        bignum_from_octets(n, modulus, size) != 0 && bignum_from_octets(e, exponent, 4) != 0 &&
        bignum_from_octets(s, signature, size) != 0) {
        // A signature at or above the modulus is not one the key could make.
        const uint64_t words = n->used > s->used ? n->used : s->used;
        // Both numbers are widened to the same word count so the comparison sees every word. used
        // is then recomputed without leading zero words.
        bool below = bignum_resize(n, words) == 0 && bignum_resize(s, words) == 0 &&
                     bignum_words_compare(s->words, n->words, words) < 0;
        n->used = bignum_words_length(n->words, words);
        s->used = bignum_words_length(s->words, words);
        if (below && n->used != 0 && bignum_mod_exp(m, s, e, n) == 0) {
            // Big-endian from the first byte, without leading zero bytes.
            uint64_t bytes = bignum_to_octets(m, nullptr, 0);
            if (bytes <= size) {
                bignum_to_octets(m, out, bytes);
                framing_holds(out, size, &result);
            }
        }
    }
    bignum_free(&n);
    bignum_free(&e);
    bignum_free(&s);
    bignum_free(&m);
    return result;
}

// Checks the block against the primary modulus, or against the built-in secondary key for 'D'
// signers. It returns 1 only for a valid primary signature. A valid secondary one returns 0 with
// SIGCHECK_VALID_SECONDARY, so filesig_verify still tries the legacy trailer.
int filesig_verify_block(const char *path, SignatureCheckStatus *status, const uint8_t *modulus,
                         uint32_t modulus_length) {
    SignatureCheckStatus local = 0;
    if (status == nullptr) status = &local;
    if (path == nullptr || modulus == nullptr || modulus_length == 0) {
        *status = SIGCHECK_BAD_ARGUMENT;
        return 0;
    }
    PartsHolder holder;
    FilesigParts *p = &holder.parts;
    uint64_t length = 0;
    // The PE ranges are collected before the block is read; the block's excluded area is added to
    // the same list later.
    if (SignatureCheckStatus st = open_file(p, path, &length); st != 0) {
        *status = st;
        return 0;
    }
    if (length == 0) {
        *status = SIGCHECK_READ_FAILED;
        return 0;
    }
    if (!filesig_collect_ranges(p->file, length, &p->ranges, &p->certificate, status)) return 0;
    uint32_t block_to_end = 0, marker_to_end = 0;
    SignatureHeader &h = p->header;
    if (!filesig_read_block(&h, &block_to_end, &marker_to_end, p->file, length, status)) return 0;
    if (h.entries == nullptr) {
        *status = SIGCHECK_BAD_ARGUMENT;
        return 0;
    }
    const SignerEntry *entry = h.entries;
    while (entry != nullptr && entry->kind != FILESIG_KIND_CHECKED) entry = entry->next;
    if (entry == nullptr) {
        *status = SIGCHECK_NO_SIGNER;
        return 0;
    }
    bool secondary = false;
    const uint8_t *key = modulus;
    uint32_t key_bytes = modulus_length;
    // 'D' swaps in the built-in secondary key and ignores the modulus passed in; 'P' uses the
    // modulus passed in.
    if (entry->signer_type == 'D') {
        secondary = true;
        key = filesig_secondary_modulus;
        key_bytes = filesig_key_length;
    } else if (entry->signer_type != 'P') {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }
    if (entry->signature_length != FILESIG_SIG_BYTES || key_bytes != FILESIG_SIG_BYTES) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }

    const uint64_t block_at = length - block_to_end;
    const uint64_t marker_at = length - marker_to_end;
    const uint64_t marker_end = marker_at + FILESIG_MARKER_SIZE;
    // The signature must lie inside the block.
    const uint64_t sig_at = block_at + entry->signature_offset;
    // The text form stores the signature as hex, at two characters per byte.
    const uint64_t sig_chars = h.variant == 'T' ? 2 * FILESIG_SIG_BYTES : FILESIG_SIG_BYTES;
    if (sig_at + sig_chars > marker_at) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }
    // The excluded area starts at the gap and must hold the signature. It may
    // stop short of the marker's end (the bytes behind it are then signed),
    // but never reach past it: the header is not signed, so a longer area
    // would leave appended bytes unchecked.
    const uint64_t excluded_end = block_at - h.gap + h.excluded_length;
    if (h.gap > block_at || excluded_end < sig_at + sig_chars || excluded_end > marker_end) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }
    // The security directory entry is not signed either: a certificate table
    // is left out only where it was appended behind the signed data.
    if (p->certificate != nullptr && p->certificate->first < marker_end) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }

    uint8_t raw[2 * FILESIG_SIG_BYTES];
    uint8_t signature[FILESIG_SIG_BYTES];
    if (!read_at(p->file, sig_at, raw, sig_chars)) {
        *status = SIGCHECK_READ_FAILED;
        return 0;
    }
    if (h.variant == 'T')
        filesig_hex_to_bytes(raw, FILESIG_SIG_BYTES, signature);
    else
        std::memcpy(signature, raw, FILESIG_SIG_BYTES);

    uint8_t payload[FILESIG_SIG_BYTES];
    uint32_t framed = filesig_rsa_open(signature, payload, key, FILESIG_KEY_BITS);
    // The RSA result must frame at least a whole record and start with the payload tag.
    if (framed < FILESIG_RECORD_SIZE || std::memcmp(payload, FILESIG_PAYLOAD_TAG, 6) != 0) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }
    SignedDigests signed_record;
    // Payload layout: a tag of 6 bytes, the covered count as two little-endian 32-bit halves at 6
    // and 10, the head MD5 at 14, the MD5 at 30, the SHA-256 at 46 and 96 more bytes at 78.
    std::memcpy(signed_record.tag, payload, 6);
    signed_record.covered_low = le32(payload + 6);
    signed_record.covered_high = le32(payload + 10);
    std::memcpy(signed_record.head_md5, payload + 14, 16);
    std::memcpy(signed_record.md5, payload + 30, 16);
    std::memcpy(signed_record.sha256, payload + 46, 32);
    std::memcpy(signed_record.rest, payload + 78, 96);

    // If the excluded area overlaps a PE range, the insert is refused and the file is malformed.
    const uint64_t excluded_first = block_at - h.gap;
    if (!filesig_insert_range(&p->ranges, static_cast<uint32_t>(excluded_first),
                              static_cast<uint32_t>(excluded_end - 1))) {
        *status = SIGCHECK_MALFORMED;
        return 0;
    }
    SignedDigests computed;
    if (!filesig_hash_ranges(&computed, p->file, length, p->ranges, status)) return 0;
    // Only the covered byte count and the full MD5 and SHA-256 are compared. Counts of 4 GiB or
    // more never match.
    if (computed.covered_low != signed_record.covered_low || signed_record.covered_high != 0 ||
        computed.covered_high != 0 || std::memcmp(computed.md5, signed_record.md5, 16) != 0 ||
        std::memcmp(computed.sha256, signed_record.sha256, 32) != 0) {
        *status = SIGCHECK_DIGEST_MISMATCH;
        return 0;
    }
    if (secondary) {
        *status = SIGCHECK_VALID_SECONDARY;
        return 0;
    }
    *status = SIGCHECK_VALID_PRIMARY;
    return 1;
}

// Returns 0 and the first out_length bytes of the MD5 of every byte except the last tail. It
// returns 1 for bad arguments or when nothing precedes the tail, 2 for no memory and 3 for a read
// failure.
int filesig_md5_without_tail(apr_file_t *file, uint64_t file_length, uint32_t tail, uint8_t *out,
                             uint32_t out_length) {
    if (file == nullptr || out == nullptr || out_length > 16 || file_length <= tail) return 1;
    Buffer buffer = allocate(FILESIG_HASH_BUFFER);
    if (!buffer) return 2;
    FilesigMd5State md5;
    filesig_md5_init(&md5);
    const uint64_t end = file_length - tail;
    // Only seeks to offset 0, since the length is 0.
    if (!read_at(file, 0, buffer.get(), 0)) return 3;
    for (uint64_t pos = 0; pos < end;) {
        uint64_t chunk = end - pos < FILESIG_HASH_BUFFER ? end - pos : FILESIG_HASH_BUFFER;
        apr_size_t got = 0;
        if (apr_file_read_full(file, buffer.get(), chunk, &got) != APR_SUCCESS || got != chunk)
            return 3;
        filesig_md5_update_size(&md5, buffer.get(), chunk);
        pos += chunk;
    }
    uint8_t digest[16];
    filesig_md5_final(digest, &md5);
    std::memcpy(out, digest, out_length);
    return 0;
}

// The trailer is a signature followed by one last byte. 'B' means the signature is raw and 'T'
// means it is hex. The signed payload holds the file length XOR mask and the MD5 of everything
// before the trailer. It returns 0 if the trailer is valid and 1 to 6 for each failure.
int filesig_verify_legacy_trailer(const char *path, const uint8_t *modulus, const uint8_t mask[4]) {
    if (path == nullptr || modulus == nullptr || mask == nullptr) return 1;
    PartsHolder holder;
    FilesigParts *p = &holder.parts;
    uint64_t length = 0;
    if (open_file(p, path, &length) != 0) return 1;
    if (length == 0 || length >= kMaxFileLength) return 2;
    uint8_t last;
    if (!read_at(p->file, length - 1, &last, 1)) return 3;
    uint32_t tail;
    if (last == 'B')
        tail = FILESIG_SIG_BYTES + 1;
    else if (last == 'T')
        tail = 2 * FILESIG_SIG_BYTES + 1;
    else
        return 2;
    if (length <= tail) return 3;
    uint8_t raw[2 * FILESIG_SIG_BYTES];
    uint8_t signature[FILESIG_SIG_BYTES];
    // Reads the signature only, stopping short of the last byte.
    if (!read_at(p->file, length - tail, raw, tail - 1)) return 3;
    if (last == 'T')
        filesig_hex_to_bytes(raw, FILESIG_SIG_BYTES, signature);
    else
        std::memcpy(signature, raw, FILESIG_SIG_BYTES);

    uint8_t payload[FILESIG_SIG_BYTES];
    if (filesig_rsa_open(signature, payload, modulus, FILESIG_KEY_BITS) <
        FILESIG_LEGACY_RECORD_SIZE)
        return 4;
    uint8_t unmasked[4];
    for (int i = 0; i < 4; ++i) unmasked[i] = payload[FILESIG_LEGACY_LENGTH_AT + i] ^ mask[i];
    // The unmasked value must equal the full file length, trailer included.
    if (le32(unmasked) != length) return 5;
    uint8_t digest[16];
    if (filesig_md5_without_tail(p->file, length, tail, digest, 16) != 0) return 3;
    if (std::memcmp(digest, payload + FILESIG_LEGACY_MD5_AT, 16) != 0) return 6;
    return 0;
}

int filesig_verify_legacy(const char *path) {
    // A build without keys has nothing to check a trailer against.
    if (filesig_key_length == 0) return 1;
    return filesig_verify_legacy_trailer(path, filesig_secondary_modulus,
                                         filesig_legacy_length_mask);
}

// Tries the signature block first. In FILESIG_MODE_LEGACY or FILESIG_MODE_FULL it then tries the
// legacy trailer, which can also accept a file whose block was only secondary-valid.
int filesig_verify(const char *path, SignatureCheckStatus *status, int mode) {
    SignatureCheckStatus local = 0;
    if (status == nullptr) status = &local;
    // Without trusted keys the key length is 0, which the block check
    // refuses as a bad argument: the file counts as not checkable.
    if (filesig_verify_block(path, status, filesig_primary_modulus, filesig_key_length)) return 1;
    if ((mode == FILESIG_MODE_LEGACY || mode == FILESIG_MODE_FULL) &&
        filesig_verify_legacy(path) == 0) {
        *status = SIGCHECK_OPEN_FAILED;  // with result 1: valid by the legacy trailer
        return 1;
    }
    return 0;
}

// Always returns 0 once out is set. Only a null out gives EINVAL, and every failure to verify
// becomes one of the FileSignatureStatus values.
int filesig_file_status(DynString path, FileSignatureStatus *out) {
    if (out == nullptr) return EINVAL;
    SignatureCheckStatus status = 0;
    const char *text = dstr_cstr(path);
    // A name with a NUL inside would name another file.
    if (text == nullptr || std::strlen(text) != dstr_length(path)) {
        *out = FILESIG_NOT_SIGNED;
        return 0;
    }
    if (filesig_verify(text, &status, FILESIG_MODE_FULL)) {
        *out = FILESIG_VALID;
        return 0;
    }
    // For result 0, the status from the block check decides. Legacy failures leave it unchanged,
    // and every other status counts as not signed.
    switch (status) {
        case SIGCHECK_VALID_SECONDARY:
            *out = FILESIG_VALID_SECONDARY;
            break;
        case SIGCHECK_DIGEST_MISMATCH:
            *out = FILESIG_CONTENT_MISMATCH;
            break;
        case SIGCHECK_MALFORMED:
            *out = FILESIG_MALFORMED;
            break;
        default:
            *out = FILESIG_NOT_SIGNED;
            break;
    }
    return 0;
}
