// Internals of the encoding layer that tests reach: the write loop and its seam.
#ifndef DVX_FOUNDATION_ENCODING_INT_H
#define DVX_FOUNDATION_ENCODING_INT_H

#include <cstddef>

#include <apr_file_io.h>

// A call that writes what it can, as apr_file_write does.
typedef apr_status_t (*EncWriteFn)(apr_file_t *file, const void *buffer, apr_size_t *nbytes);

// Replaces the write call (NULL restores apr_file_write); returns the previous one.
EncWriteFn enc_set_write_fn(EncWriteFn fn);

// How long a write may go without progress: max_stalls further attempts,
// waiting up to wait_ms for the file to take data before each one.
// Non-positive values restore the defaults (ENC_WRITE_MAX_STALLS, ENC_WRITE_STALL_WAIT_MS).
inline constexpr int ENC_WRITE_MAX_STALLS = 100;
inline constexpr int ENC_WRITE_STALL_WAIT_MS = 50;
void enc_set_write_stall_limit(int max_stalls, int wait_ms);

// Writes all n bytes. 0; the status of a call that failed other than with
// EAGAIN or EINTR; after max_stalls attempts without progress, the last
// status, or EIO when the file accepted nothing without an error.
int enc_write_all(apr_file_t *file, const void *bytes, size_t n);

#endif
