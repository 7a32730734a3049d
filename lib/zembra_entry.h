/* SPDX-License-Identifier: MIT */
/*
 * zembra_entry.h - entry records of the zembra archive library and their
 * sparse maps: the ordered (offset, length) stretches of a member's data that
 * are actually present, for members whose data has holes.
 *
 * Conventions, stated once for every function below:
 *  - The record a function works on comes first. It must be a live record
 *    from zembra_entry_new(); it is not checked, except that
 *    zembra_entry_free(NULL) does nothing.
 *  - Offsets, lengths and sizes are signed 64-bit byte counts.
 *  - The map's own functions ignore input they cannot accept: the record is
 *    left exactly as it was, and they return nothing. Functions that return
 *    an int status (the checked add, the hole scan, the encoder and the
 *    decoder) return 0 on success and a negative ZEMBRA_SPARSE_E... value
 *    saying why not; a few return 1 to ask for more input, as stated.
 *  - Counts are never negative. zembra_entry_sparse_next() returns 0 when it
 *    hands out a region and ZEMBRA_SPARSE_END when none is left.
 *  - The library needs no C++ runtime; nothing it returns must be freed
 *    except by the matching _free function.
 *  - A record owns its map. zembra_entry_clear() and zembra_entry_free()
 *    release it; nothing else needs releasing.
 *  - No function throws, logs, or keeps state outside the record. Calls on
 *    one record must not overlap; different records may be used from
 *    different threads at the same time.
 */
#ifndef ZEMBRA_ENTRY_H
#define ZEMBRA_ENTRY_H

#include <stddef.h>
#include <stdint.h>

#define ZEMBRA_VERSION_MAJOR 0
#define ZEMBRA_VERSION_MINOR 3
#define ZEMBRA_VERSION_PATCH 0
#define ZEMBRA_VERSION_NUMBER                                                                      \
  (ZEMBRA_VERSION_MAJOR * 10000 + ZEMBRA_VERSION_MINOR * 100 + ZEMBRA_VERSION_PATCH)
#define ZEMBRA_VERSION_STRINGIFY_(x) #x
#define ZEMBRA_VERSION_STRINGIFY(x) ZEMBRA_VERSION_STRINGIFY_(x)
#define ZEMBRA_VERSION_STRING                                                                      \
  ZEMBRA_VERSION_STRINGIFY(ZEMBRA_VERSION_MAJOR)                                                   \
  "." ZEMBRA_VERSION_STRINGIFY(ZEMBRA_VERSION_MINOR) "." ZEMBRA_VERSION_STRINGIFY(                 \
      ZEMBRA_VERSION_PATCH)

/* What zembra_entry_sparse_next() returns once the walk has no region left. */
#define ZEMBRA_SPARSE_END (-20)

/*
 * Why a region, a map or a scan was refused. The checked add, the hole scan,
 * the encoder and the decoders below return 0 or one of these; each decoder
 * leaves the entry's map empty when it returns one.
 * zembra_sparse_strerror() gives a short text for each.
 */
#define ZEMBRA_SPARSE_ENEGATIVE (-21)  /* an offset or a length below 0 */
#define ZEMBRA_SPARSE_EOVERFLOW (-22)  /* a region would end past INT64_MAX */
#define ZEMBRA_SPARSE_EPASTSIZE (-23)  /* a region would end past the member's size */
#define ZEMBRA_SPARSE_EORDER (-24)     /* a region begins before the end of the last */
#define ZEMBRA_SPARSE_ENOMEM (-25)     /* memory ran out */
#define ZEMBRA_SPARSE_EMALFORMED (-26) /* a number or record that is not well formed */
#define ZEMBRA_SPARSE_ECOUNT (-27)     /* the number of regions given is not the declared one */
#define ZEMBRA_SPARSE_ETRUNCATED (-28) /* the map ends before it is complete */
#define ZEMBRA_SPARSE_ETOOMANY (-29)   /* more regions than the decoder's limit */
#define ZEMBRA_SPARSE_EVERSION (-30)   /* a sparse format version this library cannot read */
#define ZEMBRA_SPARSE_EMISSING (-31)   /* a required record (the real size, the count) is absent */
#define ZEMBRA_SPARSE_ENOSPACE (-32)   /* the caller's buffer is too small */
#define ZEMBRA_SPARSE_EIO (-33)        /* the file could not be examined; errno says why */

#if defined(__GNUC__) && __GNUC__ >= 4
#define ZEMBRA_API __attribute__((visibility("default")))
#else
#define ZEMBRA_API
#endif

#ifdef __cplusplus
#define ZEMBRA_NOEXCEPT noexcept
extern "C" {
#else
#define ZEMBRA_NOEXCEPT
#endif

typedef struct zembra_entry zembra_entry;

/*
 * The version of the library the program runs with, which may be newer than
 * the header it was compiled with: ZEMBRA_VERSION_NUMBER and
 * ZEMBRA_VERSION_STRING ("0.2.0") as that library was built.
 */
ZEMBRA_API int zembra_version_number(void) ZEMBRA_NOEXCEPT;
ZEMBRA_API const char *zembra_version_string(void) ZEMBRA_NOEXCEPT;

/* A new record: size 0, empty map. NULL when memory runs out. */
ZEMBRA_API zembra_entry *zembra_entry_new(void) ZEMBRA_NOEXCEPT;

/* Releases the record and its map. NULL is a no-op. */
ZEMBRA_API void zembra_entry_free(zembra_entry *entry) ZEMBRA_NOEXCEPT;

/* Empties the record for reuse: the map is released and the size is 0. */
ZEMBRA_API void zembra_entry_clear(zembra_entry *entry) ZEMBRA_NOEXCEPT;

/*
 * The member's full size, holes included. A negative size is ignored. A
 * lowered size does not drop regions already added; only the whole-data
 * rule of zembra_entry_sparse_count() looks at them again.
 */
ZEMBRA_API void zembra_entry_set_size(zembra_entry *entry, int64_t size) ZEMBRA_NOEXCEPT;
ZEMBRA_API int64_t zembra_entry_size(const zembra_entry *entry) ZEMBRA_NOEXCEPT;

/*
 * Appends the region [offset, offset + length) to the map, or lengthens the
 * last region when the new one begins exactly where it ends. Ignored when
 * offset or length is negative, when the end would pass INT64_MAX or the
 * member's size, when the region begins before the end of the last region,
 * or when memory runs out. A zero-length region is kept and counted like
 * any other. The cursor never moves.
 */
ZEMBRA_API void zembra_entry_sparse_add_entry(zembra_entry *entry, int64_t offset,
                                              int64_t length) ZEMBRA_NOEXCEPT;

/* Releases every region; the map is empty and the cursor at the end. */
ZEMBRA_API void zembra_entry_sparse_clear(zembra_entry *entry) ZEMBRA_NOEXCEPT;

/*
 * The number of regions, at most INT_MAX. A map whose only region starts at 0
 * and covers the whole size describes data without holes: it is released
 * and the count is 0.
 */
ZEMBRA_API int zembra_entry_sparse_count(zembra_entry *entry) ZEMBRA_NOEXCEPT;

/* Puts the cursor on the first region and returns zembra_entry_sparse_count(). */
ZEMBRA_API int zembra_entry_sparse_reset(zembra_entry *entry) ZEMBRA_NOEXCEPT;

/*
 * Hands out the region under the cursor and moves the cursor on: returns 0.
 * At the end, writes 0 to both and returns ZEMBRA_SPARSE_END. A new record's
 * cursor is at the end, so a walk starts with zembra_entry_sparse_reset().
 */
ZEMBRA_API int zembra_entry_sparse_next(zembra_entry *entry, int64_t *offset,
                                        int64_t *length) ZEMBRA_NOEXCEPT;

/*
 * The add above, telling why a region was refused: 0 when the region was
 * appended or merged into the last one; otherwise, tested in this order,
 * ZEMBRA_SPARSE_ENEGATIVE, _EOVERFLOW, _EPASTSIZE, _EORDER or _ENOMEM, and
 * the map and cursor are unchanged. A zero-length region is accepted.
 */
ZEMBRA_API int zembra_entry_sparse_add_checked(zembra_entry *entry, int64_t offset,
                                               int64_t length) ZEMBRA_NOEXCEPT;

/* A short text for a status of this library ("unknown status" for any other). Never NULL. */
ZEMBRA_API const char *zembra_sparse_strerror(int status) ZEMBRA_NOEXCEPT;

/*
 * The hole scan: sets the size from the open regular file `fd` and replaces
 * the map with the file's data regions, found with SEEK_DATA and SEEK_HOLE
 * (a filesystem without them is taken as all data). It always ends with an
 * add of (size, 0): a merge that changes nothing when the data reaches the
 * end, a zero-length region marking the trailing hole otherwise. So a file
 * that is all hole has one region, (size, 0), and only a file without holes
 * counts 0. The file's offset is moved; the cursor is at the end.
 * Returns 0, or ZEMBRA_SPARSE_EIO (errno tells why; EINVAL when `fd` is not a
 * regular file) or ZEMBRA_SPARSE_ENOMEM, with the map empty.
 */
ZEMBRA_API int zembra_entry_sparse_scan(zembra_entry *entry, int fd) ZEMBRA_NOEXCEPT;

/*
 * The map as GNU's sparse format 1.0 stores it at the start of a member's
 * data: the number of regions, then each region's offset and length, every
 * number in decimal followed by a newline, padded with NULs to a multiple of
 * 512 bytes. The member's data that follows is each region's bytes in turn.
 *
 * GNU tar reads a region's data in whole 512-byte blocks and restores the
 * size only from a last region (size, 0), so the map is first rewritten, in
 * place, into the form that both GNU tar and Python's tarfile read back
 * exactly:
 *  - each region is widened outward to 512-byte boundaries, never past the
 *    size, and regions that widening makes meet are merged; the data to store
 *    for a widened region is the file's own, zeros where it covers a hole;
 *  - zero-length regions are dropped, except a last one at the size, which
 *    is added when the data ends before the size;
 *  - the text always ends with (size, 0), also when the data reaches the end.
 * Afterwards a walk of the map gives exactly the regions whose data to store
 * (and perhaps the zero-length last one); the rewriting is idempotent. A
 * widened map that covers all the data is still written, though a count then
 * drops it by the whole-data rule.
 *
 * `*length` is set to the text's length, padding included, and the text is
 * written when `buffer` holds that many bytes; a NULL or smaller buffer gives
 * ZEMBRA_SPARSE_ENOSPACE, so a first call with NULL asks for the length.
 * An empty map describes no holes and gives ZEMBRA_SPARSE_EMISSING, as a map
 * refused by zembra_entry_sparse_add_checked() would; ZEMBRA_SPARSE_ENOMEM
 * leaves the map as it was. The cursor is at the end afterwards.
 */
ZEMBRA_API int zembra_entry_sparse_encode_pax1(zembra_entry *entry, char *buffer, size_t capacity,
                                               size_t *length) ZEMBRA_NOEXCEPT;

/*
 * The decoder: reads a member's sparse map, in any of GNU tar's four
 * encodings, into an entry record. Every region goes through
 * zembra_entry_sparse_add_checked() against the real size; nothing is
 * allocated from a declared count. On the first error the entry's map is
 * emptied and the decoder keeps returning that error until the next start.
 *
 *   zembra_sparse_decoder_start(decoder, entry);
 *   old GNU ('S' header):  zembra_sparse_decoder_gnu_block() on the header,
 *                          then on each extension block while it returns 1;
 *   pax:                   zembra_sparse_decoder_pax_record() for each record
 *                          of the member's extended header, in order; then,
 *                          for format 1.0, zembra_sparse_decoder_map() on the
 *                          member's data until it returns 0;
 *   zembra_sparse_decoder_finish(decoder): 0 when the map is complete.
 */
typedef struct zembra_sparse_decoder zembra_sparse_decoder;

/* Which encoding the decoder has seen since the start. */
#define ZEMBRA_SPARSE_NONE 0   /* no sparse record */
#define ZEMBRA_SPARSE_GNU 1    /* old GNU, typeflag 'S' */
#define ZEMBRA_SPARSE_PAX_00 2 /* pax records GNU.sparse.offset and .numbytes */
#define ZEMBRA_SPARSE_PAX_01 3 /* pax record GNU.sparse.map */
#define ZEMBRA_SPARSE_PAX_10 4 /* GNU.sparse.major=1, minor=0, the map in the data */

/*
 * The default limit on the regions of one member: 4,194,304 (2^22). Real
 * files stay far below it (a 4 TiB image fragmented into 1 MiB pieces); a
 * map that size holds 128 MiB of memory, and a hostile archive must spend
 * about 14 bytes of input per region to get there.
 */
#define ZEMBRA_SPARSE_DEFAULT_LIMIT 4194304

/* A new decoder with the default limit. NULL when memory runs out. */
ZEMBRA_API zembra_sparse_decoder *zembra_sparse_decoder_new(void) ZEMBRA_NOEXCEPT;

/* Releases the decoder (never the entry). NULL is a no-op. */
ZEMBRA_API void zembra_sparse_decoder_free(zembra_sparse_decoder *decoder) ZEMBRA_NOEXCEPT;

/* The most regions (pairs, as given) one member may have; below 1 is ignored. */
ZEMBRA_API void zembra_sparse_decoder_set_limit(zembra_sparse_decoder *decoder,
                                                int64_t limit) ZEMBRA_NOEXCEPT;

/*
 * Begins a member: the entry's map is emptied and everything the decoder
 * had seen is forgotten. The entry must stay live until the finish.
 */
ZEMBRA_API void zembra_sparse_decoder_start(zembra_sparse_decoder *decoder,
                                            zembra_entry *entry) ZEMBRA_NOEXCEPT;

/*
 * One pax record. Keys other than GNU.sparse.* are ignored (0), and so is
 * GNU.sparse.name, which names the member. Values must be decimal digits
 * only, at most 19 and within INT64_MAX; GNU.sparse.size (or .realsize)
 * comes before any region and sets the entry's size; a 0.1 map value is
 * capped at 40 bytes per region of the limit.
 */
ZEMBRA_API int zembra_sparse_decoder_pax_record(zembra_sparse_decoder *decoder, const char *key,
                                                size_t key_length, const char *value,
                                                size_t value_length) ZEMBRA_NOEXCEPT;

/*
 * A 512-byte block of an old GNU sparse member: first its header (the size
 * at byte 483 and four regions at 386), then the extension blocks (21
 * regions each). Numbers are octal, or base-256. Returns 1 when an extension
 * block must follow, 0 when the map is complete, or a status.
 */
ZEMBRA_API int zembra_sparse_decoder_gnu_block(zembra_sparse_decoder *decoder,
                                               const unsigned char *block) ZEMBRA_NOEXCEPT;

/*
 * The next piece of a 1.0 member's data, in pieces of any size. Sets `*used`
 * to the bytes that belong to the map (its padding included). Returns 1 when
 * it needs more, 0 when the map is complete (the data begins at `*used`),
 * or a status.
 */
ZEMBRA_API int zembra_sparse_decoder_map(zembra_sparse_decoder *decoder, const void *data,
                                         size_t length, size_t *used) ZEMBRA_NOEXCEPT;

/* The encoding seen since the start: ZEMBRA_SPARSE_NONE, _GNU, _PAX_00, _PAX_01 or _PAX_10. */
ZEMBRA_API int zembra_sparse_decoder_format(const zembra_sparse_decoder *decoder) ZEMBRA_NOEXCEPT;

/*
 * The data the member stores for its map: the sum of the lengths of the
 * regions given (merged ones included), 0 after an error. A reader checks it
 * against the member's stored size, since a count may drop a map of one
 * region over all the data.
 */
ZEMBRA_API int64_t zembra_sparse_decoder_stored_bytes(const zembra_sparse_decoder *decoder)
    ZEMBRA_NOEXCEPT;

/*
 * Ends the member: 0 when the map is complete (or no sparse record was
 * seen); ZEMBRA_SPARSE_EMISSING without the real size or count,
 * _ECOUNT when the regions given differ from the count, _ETRUNCATED when a
 * map or an extension block is still owed, or the decoder's earlier error.
 */
ZEMBRA_API int zembra_sparse_decoder_finish(zembra_sparse_decoder *decoder) ZEMBRA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZEMBRA_ENTRY_H */
