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
 *  - Input a function cannot accept is ignored: the record is left exactly as
 *    it was. Such functions return nothing.
 *  - Counts are never negative. zembra_entry_sparse_next() returns 0 when it
 *    hands out a region and ZEMBRA_SPARSE_END when none is left.
 *  - A record owns its map. zembra_entry_clear() and zembra_entry_free()
 *    release it; nothing else needs releasing.
 *  - No function throws, logs, or keeps state outside the record. Calls on
 *    one record must not overlap; different records may be used from
 *    different threads at the same time.
 */
#ifndef ZEMBRA_ENTRY_H
#define ZEMBRA_ENTRY_H

#include <stdint.h>

#define ZEMBRA_VERSION_MAJOR 0
#define ZEMBRA_VERSION_MINOR 1
#define ZEMBRA_VERSION_PATCH 0
#define ZEMBRA_VERSION_NUMBER                                                                      \
  (ZEMBRA_VERSION_MAJOR * 10000 + ZEMBRA_VERSION_MINOR * 100 + ZEMBRA_VERSION_PATCH)

/* What zembra_entry_sparse_next() returns once the walk has no region left. */
#define ZEMBRA_SPARSE_END (-20)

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

/* A new record: size 0, empty map. NULL when memory runs out. */
ZEMBRA_API zembra_entry *zembra_entry_new(void) ZEMBRA_NOEXCEPT;

/* Releases the record and its map. NULL is a no-op. */
ZEMBRA_API void zembra_entry_free(zembra_entry *entry) ZEMBRA_NOEXCEPT;

/* Empties the record for reuse: the map is released and the size is 0. */
ZEMBRA_API void zembra_entry_clear(zembra_entry *entry) ZEMBRA_NOEXCEPT;

/* The member's full size, holes included. A negative size is ignored. */
ZEMBRA_API void zembra_entry_set_size(zembra_entry *entry, int64_t size) ZEMBRA_NOEXCEPT;
ZEMBRA_API int64_t zembra_entry_size(const zembra_entry *entry) ZEMBRA_NOEXCEPT;

/*
 * Appends the region [offset, offset + length) to the map, or lengthens the
 * last region when the new one begins exactly where it ends. Ignored when
 * offset or length is negative, when the end would pass INT64_MAX or the
 * member's size, when the region begins before the end of the last region,
 * or when memory runs out. The cursor never moves.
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
 * At the end, writes 0 to both and returns ZEMBRA_SPARSE_END.
 */
ZEMBRA_API int zembra_entry_sparse_next(zembra_entry *entry, int64_t *offset,
                                        int64_t *length) ZEMBRA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZEMBRA_ENTRY_H */
