// Internals of the signature verifier that tests and the fixture signer use:
// the on-disk layout, the parsed records and the individual steps.
#ifndef DVX_PLATFORM_FILESIG_FILESIG_INT_H
#define DVX_PLATFORM_FILESIG_FILESIG_INT_H

#include <apr_file_io.h>

#include <cstddef>
#include <cstdint>

#include "platform/filesig/filesig.h"
#include "platform/filesig/filesig_digest.h"

// On-disk layout.
constexpr char FILESIG_END_MARKER[] = "62F3AB0132FDXCSE";
constexpr char FILESIG_HEADER_MAGIC[] = "DXCS4F3A4200C37O";
constexpr char FILESIG_PAYLOAD_TAG[] = "DXSIGN";
constexpr uint32_t FILESIG_MARKER_SIZE = 16;
constexpr uint32_t FILESIG_WINDOW = 656536;      // bytes searched from the end
constexpr uint32_t FILESIG_MARKER_MIN_POS = 21;  // room for the longer trailer
constexpr uint32_t FILESIG_MAX_GAP = 32;
constexpr uint32_t FILESIG_MAX_TRAILER_WORD = 32;
constexpr uint32_t FILESIG_SIG_BYTES = 256;
constexpr uint32_t FILESIG_KEY_BITS = 2048;
constexpr uint32_t FILESIG_BIN_HEADER = 39, FILESIG_BIN_ENTRY = 20, FILESIG_BIN_TRAILER = 11;
constexpr uint32_t FILESIG_TEXT_HEADER = 62, FILESIG_TEXT_ENTRY = 39, FILESIG_TEXT_TRAILER = 21;
constexpr uint8_t FILESIG_KIND_CHECKED = 3;
// Payload framing: u32 length at 240, MD5 of that many bytes at the next
// multiple of 16.
constexpr uint32_t FILESIG_FRAME_LENGTH_AT = 240;
constexpr uint32_t FILESIG_FRAME_MAX = 224;
// Signed digest record at the start of the payload.
constexpr uint32_t FILESIG_RECORD_SIZE = 174;
constexpr uint32_t FILESIG_HEAD_MD5_LIMIT = 4096;
// Legacy payload: masked length at 20, MD5 of the covered bytes at 32.
constexpr uint32_t FILESIG_LEGACY_LENGTH_AT = 20, FILESIG_LEGACY_MD5_AT = 32;
constexpr uint32_t FILESIG_LEGACY_RECORD_SIZE = 48;
// Covered bytes are hashed through one buffer of this size.
constexpr uint32_t FILESIG_HASH_BUFFER = 256 * 1024;

struct SignerEntry {
    uint8_t kind;
    uint8_t byte1;
    uint32_t signature_offset;  // from the block start
    uint8_t byte2;
    uint32_t signature_length;  // bytes
    uint8_t signer_type;        // 'P' primary key, 'D' secondary key
    SignerEntry *next;
};

struct SignatureHeader {
    uint8_t magic[16];
    uint8_t byte1;
    uint32_t gap;
    uint8_t byte2;
    uint32_t excluded_length;
    uint8_t signer_count;
    SignerEntry *entries;
    uint32_t block_length;
    uint8_t trailer_byte1;
    uint32_t trailer_word;
    uint8_t trailer_byte2;
    uint8_t variant;  // 'B' or 'T'
    uint8_t marker[16];
};

// Inclusive byte range left out of the digests; lists are kept ascending.
struct ExcludedRange {
    uint32_t first;
    uint32_t last;
    ExcludedRange *next;
};

struct SignedDigests {
    uint8_t tag[6];
    uint32_t covered_low;
    uint32_t covered_high;
    uint8_t head_md5[16];
    uint8_t md5[16];
    uint8_t sha256[32];
    uint8_t rest[96];
};

// Everything one verification allocates; filesig_free_parts releases it.
struct FilesigParts {
    apr_pool_t *pool;
    apr_file_t *file;
    ExcludedRange *ranges;
    ExcludedRange *certificate;  // the certificate-table node of ranges, if any
    SignatureHeader header;
    uint8_t *buffer;
};

void filesig_free_parts(FilesigParts *parts);
void filesig_free_ranges(ExcludedRange **list);
void filesig_free_entries(SignatureHeader *header);

// Text-form conversions: any character other than 0-9, A-F, a-f counts as 0.
unsigned filesig_hex_digit(uint8_t c);
uint8_t filesig_hex_byte(const uint8_t *two);
uint32_t filesig_hex_u32(const uint8_t *eight);  // most significant digit first
void filesig_hex_to_bytes(const uint8_t *hex, size_t bytes, uint8_t *out);

// Parses the header and entries of a block of `length` bytes in either form
// (header->variant selects which). 1 on success, else 0 with *status set.
int filesig_parse_binary_header(SignatureHeader *header, const uint8_t *block, uint32_t length,
                                SignatureCheckStatus *status);
int filesig_parse_text_header(SignatureHeader *header, const uint8_t *block, uint32_t length,
                              SignatureCheckStatus *status);

// Finds and parses the block; 1 on success. Outputs the distances from the
// block start S and the end marker M to the end of the file.
int filesig_read_block(SignatureHeader *header, uint32_t *block_to_end, uint32_t *marker_to_end,
                       apr_file_t *file, uint64_t file_length, SignatureCheckStatus *status);

// The PE ranges (header checksum, security directory entry, certificate
// table). A non-PE file gets an empty list. 1 on success, 0 on failure.
int filesig_pe_excluded_ranges(apr_file_t *file, uint64_t file_length, ExcludedRange **out,
                               ExcludedRange **certificate);
// The same, with status 5 on failure.
int filesig_collect_ranges(apr_file_t *file, uint64_t file_length, ExcludedRange **out,
                           ExcludedRange **certificate, SignatureCheckStatus *status);
// Inserts a range keeping the list ascending; 0 when it overlaps another one
// (or memory runs out), 1 otherwise.
int filesig_insert_range(ExcludedRange **list, uint32_t first, uint32_t last);

// Covered length and digests of the file outside the ranges. 1 on success.
int filesig_hash_ranges(SignedDigests *out, apr_file_t *file, uint64_t file_length,
                        const ExcludedRange *ranges, SignatureCheckStatus *status);

// out = signature^65537 mod modulus, written big-endian from its first byte
// without leading zeros; both key_bits / 8 bytes. Returns the framed payload
// length, or 0 when the key is too small, the signature is not below the
// modulus, or the framing does not hold.
uint32_t filesig_rsa_open(const uint8_t *signature, uint8_t *out, const uint8_t *modulus,
                          uint32_t key_bits);

// Legacy trailer check; 0 on success, a non-zero code otherwise.
int filesig_verify_legacy_trailer(const char *path, const uint8_t *modulus, const uint8_t mask[4]);
// MD5 of the file without its last `tail` bytes; 0 on success.
int filesig_md5_without_tail(apr_file_t *file, uint64_t file_length, uint32_t tail, uint8_t *out,
                             uint32_t out_length);

// Digest internals.
void filesig_md5_blocks(uint32_t state[4], const uint8_t *data, size_t blocks);
void filesig_md5_update_size(FilesigMd5State *s, const uint8_t *data, size_t length);
// Selects the portable SHA-256 (non-zero) or the best one for this CPU (0);
// returns 1 when the SHA extensions are in use.
int filesig_sha256_select(int portable);
// Zeroes memory in a way the compiler keeps.
void filesig_secure_zero(void *p, size_t n);

#endif
