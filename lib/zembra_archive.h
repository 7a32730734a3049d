/* SPDX-License-Identifier: MIT */
/*
 * zembra_archive.h - tar archives read, written and safely extracted.
 * Reading takes ustar, pax (extended and global headers), old GNU (long
 * names, 'S' sparse members) and GNU's pax sparse encodings 0.0, 0.1 and
 * 1.0, every number and map checked; writing makes pax archives whose files
 * with holes are GNU sparse 1.0 members, or GNU tar's gnu, oldgnu, ustar
 * and v7 ones (section "Writing archives");
 * extraction never leaves its directory (section "Extracting").
 *
 *   zembra_reader *r = zembra_reader_open_fd(fd);
 *   zembra_member *m;
 *   int status;
 *   while ((status = zembra_reader_next(r, &m)) != ZEMBRA_END) {
 *     if (status == ZEMBRA_NOTICE || status == ZEMBRA_EREFUSED) {
 *       fprintf(stderr, "%s\n", zembra_reader_message(r));
 *       continue;
 *     }
 *     if (status < 0)
 *       break;                            (the archive cannot be read on)
 *     ... zembra_member_name(m, NULL), zembra_reader_read(r, ...) ...
 *   }
 *   zembra_reader_free(r);
 *
 * Conventions, stated once for every function below:
 *  - The reader or member a function works on comes first and must be live;
 *    it is not checked, except that zembra_reader_free(NULL) does nothing.
 *  - Functions that return an int status return 0 on success and a negative
 *    ZEMBRA_E... value saying why not; zembra_reader_next() may also return
 *    ZEMBRA_NOTICE, and the reading functions ZEMBRA_END when nothing is
 *    left. zembra_strerror() names each status. After every status but 0,
 *    zembra_reader_message() says what happened, in words.
 *  - Statuses do not overlap the ZEMBRA_SPARSE_ values of zembra_entry.h,
 *    which come back where a sparse map is the cause.
 *  - ZEMBRA_EBROKEN, ZEMBRA_ECOMPRESSED, ZEMBRA_EIO and ZEMBRA_ENOMEM end the
 *    reading: every later call on that reader returns the same status. A
 *    refused member (ZEMBRA_EREFUSED) does not: the next call goes on with
 *    the member after it.
 *  - Sizes, offsets and times are signed 64-bit; byte counts are size_t.
 *  - A member and every string and map it hands out belong to the reader,
 *    and stay valid until the next zembra_reader_next() or
 *    zembra_reader_free(). Strings are NUL-terminated; where a length is
 *    asked for (the pointer may be NULL) it counts the bytes, since a pax
 *    record may hold a NUL. Only zembra_reader_free() releases anything.
 *  - The reader never closes the file descriptor or calls the read
 *    function after zembra_reader_free(). It reads only forward, and seeks
 *    past data it is asked to skip when the descriptor is a regular file.
 *  - Nothing throws, and nothing is printed. Messages quote names and
 *    values as GNU tar does under the current LC_CTYPE. Calls on one reader
 *    must not overlap; different readers may be used from different
 *    threads at the same time.
 *  - The library needs the C++ runtime (libstdc++): a program linking the
 *    static library links it too (pkg-config --static says so).
 */
#ifndef ZEMBRA_ARCHIVE_H
#define ZEMBRA_ARCHIVE_H

#include "zembra_entry.h"

#include <stddef.h>
#include <stdint.h>

/* What zembra_reader_next() and the reading functions return. */
#define ZEMBRA_NOTICE 1  /* next: a message to show; call again to go on */
#define ZEMBRA_CHANGED 2 /* reported: a file changed while it was read (it is stored as read) */
#define ZEMBRA_ADDED 3   /* reported: a member was written or extracted (verbose listings) */
#define ZEMBRA_END (-40) /* no member, or no data of the member, left */
#define ZEMBRA_EREFUSED (-41)    /* the member cannot be used; the next one can be read */
#define ZEMBRA_EBROKEN (-42)     /* the archive's structure is broken, or it ends early */
#define ZEMBRA_ECOMPRESSED (-43) /* what a compressed archive holds is compressed again */
#define ZEMBRA_EIO (-44)         /* the input could not be read; errno said why */
#define ZEMBRA_ENOMEM (-45)      /* memory ran out */
#define ZEMBRA_EINVAL (-46)      /* an argument, or a call at the wrong time */

/* The limits zembra_reader_set_limit() sets. */
#define ZEMBRA_LIMIT_REGIONS 1      /* regions of one sparse map (ZEMBRA_SPARSE_DEFAULT_LIMIT) */
#define ZEMBRA_LIMIT_HEADER_BYTES 2 /* bytes of one member's headers together (128 MiB) */
#define ZEMBRA_LIMIT_NAME_LENGTH 3  /* bytes of a name or link target (1 MiB) */

/* What an archive is compressed with (ZEMBRA_READ_COMPRESSION, ZEMBRA_WRITE_COMPRESSION). */
#define ZEMBRA_COMPRESSION_NONE 0
#define ZEMBRA_COMPRESSION_GZIP 1  /* level 1-9, default 6; one member, in parallel blocks */
#define ZEMBRA_COMPRESSION_BZIP2 2 /* level 1-9, default 9; on threads, streams joined */
#define ZEMBRA_COMPRESSION_XZ 3    /* level 1-9, default 6 */
#define ZEMBRA_COMPRESSION_ZSTD 4  /* level 1-22 (or below 0: faster), default 3; seekable */

/* The options zembra_reader_set_option() sets. */
#define ZEMBRA_READ_GLOBAL_HEADERS 1 /* next() gives global headers as members (default 0) */
/* Before the first member: the archive must be compressed with this
   ZEMBRA_COMPRESSION_ value (NONE: not at all), or the reading ends with
   ZEMBRA_EBROKEN; -1 (the default) takes any. */
#define ZEMBRA_READ_COMPRESSION 2
/* Before the first member: the threads that decompress, where the format
   allows (xz streams of several blocks that record their sizes; a seekable
   zstd archive's frames, read straight through): 0 (the default) one per
   core, 1 the caller's alone, up to 1024. */
#define ZEMBRA_READ_THREADS 3

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zembra_reader zembra_reader;
typedef struct zembra_member zembra_member;

/*
 * A source of archive bytes: up to `capacity` bytes into `buffer`. Returns
 * the count, 0 at the end of the archive, or -1 with errno set (EINTR makes
 * the reader call again).
 */
typedef ptrdiff_t (*zembra_read_function)(void *user_data, void *buffer, size_t capacity);

/*
 * What a reader, writer or extractor tells as it goes, when the caller asked to
 * hear it: `status` is ZEMBRA_ADDED, ZEMBRA_NOTICE, ZEMBRA_CHANGED, or the
 * negative status of one member that failed while the work went on;
 * `name` is the member's or file's name ("" when there is none) and
 * `message` the words, "NAME: reason" as in zembra_reader_message(). Both
 * strings are valid only during the call. The function must not call back
 * into the reader, writer or extractor that reports.
 */
typedef void (*zembra_report_function)(void *user_data, int status, const char *name,
                                       const char *message);

/* A short text for any status of this library ("unknown status" for others). Never NULL. */
ZEMBRA_API const char *zembra_strerror(int status) ZEMBRA_NOEXCEPT;

/*
 * A reader of the archive open on `fd`, from its current offset; the
 * descriptor stays the caller's. NULL when memory runs out.
 *
 * Both readers read an archive compressed with gzip, bzip2, xz or zstd as
 * it is, told by its first bytes (streams one after another are read
 * whole). A stream that cannot be decompressed (cut short, a checksum that
 * does not match, bytes after it, a frame that needs more memory than the
 * limit of 128 MiB for zstd's window and 512 MiB for xz) ends the reading
 * with ZEMBRA_EBROKEN, the message naming the format and the cause. After
 * the archive's end the rest of the stream is still read, to see it whole.
 * ZEMBRA_ECOMPRESSED is left for data that is compressed once more inside.
 */
ZEMBRA_API zembra_reader *zembra_reader_open_fd(int fd) ZEMBRA_NOEXCEPT;

/* A reader of the bytes `read` gives. NULL when `read` is NULL or memory runs out. */
ZEMBRA_API zembra_reader *zembra_reader_open(zembra_read_function read,
                                             void *user_data) ZEMBRA_NOEXCEPT;

/* Releases the reader and its member. NULL is a no-op. */
ZEMBRA_API void zembra_reader_free(zembra_reader *reader) ZEMBRA_NOEXCEPT;

/*
 * Sets one of the ZEMBRA_LIMIT_ values, for the members read after it;
 * `value` must be at least 1. ZEMBRA_EINVAL for another `which` or value.
 * A member over a limit is refused (ZEMBRA_EREFUSED).
 */
ZEMBRA_API int zembra_reader_set_limit(zembra_reader *reader, int which,
                                       int64_t value) ZEMBRA_NOEXCEPT;

/*
 * Sets one of the ZEMBRA_READ_ options (0 off, 1 on; a value for
 * ZEMBRA_READ_COMPRESSION and ZEMBRA_READ_THREADS), for the members read
 * after it; ZEMBRA_EINVAL for others. With ZEMBRA_READ_GLOBAL_HEADERS, each
 * global header comes from zembra_reader_next() as a member of its own,
 * type and typeflag 'g', in archive order: its name and the fields of its
 * header, its records (zembra_member_pax_record()), size 0 and no data.
 * Its records hold for the members after it all the same.
 */
ZEMBRA_API int zembra_reader_set_option(zembra_reader *reader, int which,
                                        int64_t value) ZEMBRA_NOEXCEPT;

/*
 * Where the reader tells about the archive as a whole (see
 * zembra_report_function): a ZEMBRA_NOTICE, name "", from the call that
 * finds it, when a seekable zstd archive's seek table is damaged or does
 * not match its frames; the archive is then read straight through, and
 * nothing is lost. NULL `report` (the start) leaves such notices to
 * zembra_reader_next(), as ZEMBRA_NOTICE with no member.
 */
ZEMBRA_API void zembra_reader_set_report(zembra_reader *reader, zembra_report_function report,
                                         void *user_data) ZEMBRA_NOEXCEPT;

/*
 * Passes over what is left of the current member's data and reads the next
 * member's headers. Returns
 *  - 0, with `*member` set;
 *  - ZEMBRA_EREFUSED, with `*member` set to a member that cannot be used (its
 *    map, a number or its headers are refused): its name and what else could
 *    be read are there, its data is not; the message is "NAME: reason";
 *  - ZEMBRA_NOTICE, before the member it concerns: a record that could not be
 *    applied and was passed over. `*member` is that member, or NULL when
 *    the notice is about a global header; the message is "NAME: text" or
 *    "global header: text". The next call gives the member (or the next
 *    notice);
 *  - ZEMBRA_END at the end of the archive, `*member` NULL; the reading status
 *    that ends the archive otherwise (see above), `*member` NULL.
 */
ZEMBRA_API int zembra_reader_next(zembra_reader *reader, zembra_member **member) ZEMBRA_NOEXCEPT;

/*
 * The next piece of the member's data as it is stored: up to `capacity`
 * bytes into `buffer`, `*length` set, and `*offset` set to where they belong
 * in the member's data. The pieces come in order and never overlap; the
 * holes between them (and after the last, up to the size) read as zeros.
 * Returns 0, ZEMBRA_END (`*length` 0) when no data is left, ZEMBRA_EREFUSED
 * for a refused member, ZEMBRA_EINVAL with no member, or a status that ends
 * the reading.
 */
ZEMBRA_API int zembra_reader_read_piece(zembra_reader *reader, int64_t *offset, void *buffer,
                                        size_t capacity, size_t *length) ZEMBRA_NOEXCEPT;

/*
 * The member's data as a plain stream of its full size, the holes as
 * zeros: up to `capacity` bytes, `*length` set. Statuses as for
 * zembra_reader_read_piece(); the two may be mixed, and this one goes on
 * from the end of the last piece.
 */
ZEMBRA_API int zembra_reader_read(zembra_reader *reader, void *buffer, size_t capacity,
                                  size_t *length) ZEMBRA_NOEXCEPT;

/* Passes over the rest of the member's data: 0 or a status that ends the reading. */
ZEMBRA_API int zembra_reader_skip(zembra_reader *reader) ZEMBRA_NOEXCEPT;

/*
 * Where the current member's stored data starts in the archive file, for
 * reading it again from the descriptor (the reader does not move for it);
 * -1 when the archive is not a regular file, for a refused member or a
 * global header, and when there is no member.
 */
ZEMBRA_API int64_t zembra_reader_data_offset(const zembra_reader *reader) ZEMBRA_NOEXCEPT;

/*
 * Where the current member's headers start in the archive file: the first
 * of the blocks zembra_writer_copy_member() copies, a global header before
 * it included (with ZEMBRA_READ_GLOBAL_HEADERS, a global header's own
 * block). A refused member has one too. -1 when the archive is not a
 * regular file read as it is (a compressed one, a pipe), and when there
 * is no member.
 */
ZEMBRA_API int64_t zembra_reader_header_offset(const zembra_reader *reader) ZEMBRA_NOEXCEPT;

/*
 * Once zembra_reader_next() returned ZEMBRA_END: where the archive's end
 * starts in the file, the first of its zero blocks, or where the archive
 * stops without them (the end of the file, or a last block cut short),
 * which is where members appended to it go. -1 before the end, after a
 * status that ended the reading, and when the archive is not a regular
 * file read as it is.
 */
ZEMBRA_API int64_t zembra_reader_end_offset(const zembra_reader *reader) ZEMBRA_NOEXCEPT;

/*
 * How much of a compressed archive's tar stream, as decompressed, the
 * reading went past so far: the blocks taken, not those decoded ahead. -1
 * for an archive read as it is, and before its first byte was read.
 */
ZEMBRA_API int64_t zembra_reader_archive_bytes(const zembra_reader *reader) ZEMBRA_NOEXCEPT;

/* What the last status other than 0 was about. "" before any. Never NULL. */
ZEMBRA_API const char *zembra_reader_message(const zembra_reader *reader) ZEMBRA_NOEXCEPT;

/* The member's name and link target, as the archive gives them after every header. */
ZEMBRA_API const char *zembra_member_name(const zembra_member *member,
                                          size_t *length) ZEMBRA_NOEXCEPT;
ZEMBRA_API const char *zembra_member_linkname(const zembra_member *member,
                                              size_t *length) ZEMBRA_NOEXCEPT;

/*
 * What the member is: '0' a file (also for 'S', '7' and an old file header),
 * '1' a hard link, '2' a symlink, '3' and '4' character and block devices,
 * '5' a directory (also for 'D' and an old file header whose name ends in
 * '/'), '6' a FIFO, or the typeflag itself for others.
 */
ZEMBRA_API int zembra_member_type(const zembra_member *member) ZEMBRA_NOEXCEPT;
/* The header's own typeflag byte. */
ZEMBRA_API int zembra_member_typeflag(const zembra_member *member) ZEMBRA_NOEXCEPT;

/* The permission bits (07777). */
ZEMBRA_API uint32_t zembra_member_mode(const zembra_member *member) ZEMBRA_NOEXCEPT;
ZEMBRA_API int64_t zembra_member_uid(const zembra_member *member) ZEMBRA_NOEXCEPT;
ZEMBRA_API int64_t zembra_member_gid(const zembra_member *member) ZEMBRA_NOEXCEPT;
/* The owners' names; "" when the header has none. */
ZEMBRA_API const char *zembra_member_uname(const zembra_member *member,
                                           size_t *length) ZEMBRA_NOEXCEPT;
ZEMBRA_API const char *zembra_member_gname(const zembra_member *member,
                                           size_t *length) ZEMBRA_NOEXCEPT;

/* Seconds since the epoch (floored), and the nanoseconds past them (NULL allowed). */
ZEMBRA_API int64_t zembra_member_mtime(const zembra_member *member,
                                       uint32_t *nanoseconds) ZEMBRA_NOEXCEPT;

/* The full size, holes included; 0 for a hard link. */
ZEMBRA_API int64_t zembra_member_size(const zembra_member *member) ZEMBRA_NOEXCEPT;

/* A device's numbers (either pointer may be NULL); 0 when the header has none. */
ZEMBRA_API void zembra_member_device(const zembra_member *member, int64_t *major,
                                     int64_t *minor) ZEMBRA_NOEXCEPT;

/* Where a GNU multi-volume continuation ('M') goes on in its file; 0 otherwise. */
ZEMBRA_API int64_t zembra_member_continued_at(const zembra_member *member) ZEMBRA_NOEXCEPT;

/*
 * The records of the member's own extended header, every one in archive
 * order, a key given twice given twice (the last one is the one applied).
 * Records of global headers are not among them.
 */
ZEMBRA_API size_t zembra_member_pax_count(const zembra_member *member) ZEMBRA_NOEXCEPT;
/* Record `index` (from 0): 0, or ZEMBRA_EINVAL past the count. Lengths may be NULL. */
ZEMBRA_API int zembra_member_pax_record(const zembra_member *member, size_t index, const char **key,
                                        size_t *key_length, const char **value,
                                        size_t *value_length) ZEMBRA_NOEXCEPT;

/*
 * The sparse map of a member whose data has holes, with its size; NULL for
 * any other. The reader owns it: walk it with zembra_entry_sparse_reset()
 * and _next() (which move only its cursor), never change or free it.
 */
ZEMBRA_API zembra_entry *zembra_member_sparse_map(const zembra_member *member) ZEMBRA_NOEXCEPT;

/*
 * The GNU sparse encoding the member is stored in (ZEMBRA_SPARSE_GNU,
 * _PAX_00, _PAX_01 or _PAX_10 of zembra_entry.h), even when its map has
 * no hole; ZEMBRA_SPARSE_NONE for a member stored whole.
 */
ZEMBRA_API int zembra_member_sparse_format(const zembra_member *member) ZEMBRA_NOEXCEPT;

/*
 * Writing archives: POSIX pax archives as zembra-tar -c writes them (ustar
 * headers, a pax extended header where a field does not fit; GNU sparse
 * 1.0 for members with holes), blocked and padded as GNU tar pads them.
 *
 *   zembra_writer *w = zembra_writer_open_fd(fd);
 *   zembra_writer_set_report(w, tell, NULL);          (optional)
 *   status = zembra_writer_add_path(w, AT_FDCWD, "dir", NULL);
 *   ... or zembra_writer_write_header(w, member), zembra_writer_write_data(...)
 *   status = zembra_writer_close(w);                  (the end of the archive)
 *   zembra_writer_free(w);
 *
 * The conventions of the reader hold here too. Besides:
 *  - ZEMBRA_EIO (the output could not be written; zembra_writer_message()
 *    says why, as strerror does) and ZEMBRA_ENOMEM end the writing: every
 *    later call on that writer returns the same status, and the archive is
 *    left as far as it got. ZEMBRA_EINVAL (a bad argument, data past the
 *    member's, a header or close while a member's data is short) changes
 *    nothing written and may be followed by a right call.
 *  - The writer never closes the descriptor, nor calls the write function
 *    after zembra_writer_free(). Bytes are kept in a buffer (1 MiB, or a pipe's size) and go
 *    out by zembra_writer_close() at the latest.
 *  - Members made with zembra_member_new() belong to the caller; a writer
 *    only reads them.
 */
#define ZEMBRA_EFILE (-47) /* reported: a file could not be read (all or part of it) */

/* The options zembra_writer_set_option() sets. */
#define ZEMBRA_WRITE_NUMERIC_OWNER 1 /* add_path stores no user or group names (default 0) */
#define ZEMBRA_WRITE_RECURSIVE 2     /* add_path stores a directory's contents (default 1) */
/* add_path stores a directory on another file system than its operand without its contents (0) */
#define ZEMBRA_WRITE_ONE_FILE_SYSTEM 3
#define ZEMBRA_WRITE_DEREFERENCE 4 /* add_path stores what symlinks lead to (default 0) */
/* Before the first member, and each may be set again until then: */
#define ZEMBRA_WRITE_COMPRESSION 5 /* a ZEMBRA_COMPRESSION_ value (default NONE) */
#define ZEMBRA_WRITE_LEVEL 6       /* the compressor's level; 0 (default) its own default */
#define ZEMBRA_WRITE_THREADS 7     /* threads compressing; 0 (default) one per core */
/*
 * add_path stores extended attributes (SCHILY.xattr.NAME records of the raw
 * values), POSIX ACLs (SCHILY.acl.access and .default, their text with
 * names) and SELinux contexts (RHT.security.selinux), as GNU tar does, all
 * read through descriptors (default 0 each).
 */
#define ZEMBRA_WRITE_XATTRS 8
#define ZEMBRA_WRITE_ACLS 9
#define ZEMBRA_WRITE_SELINUX 10
/* The order of a directory's contents: one of ZEMBRA_SORT_ (default ZEMBRA_SORT_NAME) */
#define ZEMBRA_WRITE_SORT 11
#define ZEMBRA_SORT_NAME 0  /* by name, byte by byte */
#define ZEMBRA_SORT_NONE 1  /* as the directory lists them */
#define ZEMBRA_SORT_INODE 2 /* by inode number, which reads some file systems faster */
/*
 * The time, in seconds since the epoch, add_path stores as every member's
 * modification time; INT64_MIN (the start) stores each file's own.
 */
#define ZEMBRA_WRITE_MTIME 12
/* With ZEMBRA_WRITE_MTIME, only the times after it are replaced by it (default 0) */
#define ZEMBRA_WRITE_CLAMP_MTIME 13
/* The nanoseconds of ZEMBRA_WRITE_MTIME, 0 to 999999999 (default 0) */
#define ZEMBRA_WRITE_MTIME_NSEC 14
/*
 * Before the first member: the headers' layout, one of ZEMBRA_FORMAT_
 * (default PAX), as GNU tar's --format writes it. GNU and OLDGNU hold any
 * member: long names in 'L' and 'K' members, numbers octal cannot hold in
 * base-256, files with holes as 'S' members. USTAR and V7 store files with
 * holes whole, holes as zeros, and refuse (ZEMBRA_EREFUSED) a member they
 * cannot hold: a name past 256 bytes or that no slash splits (USTAR), past
 * 100 (V7), a device or FIFO (V7), a link target past 100, an id or
 * device number past 2097151, a size or time past 8589934591 or below 0.
 * Outside pax, a member's extended records, and its time's nanoseconds,
 * are not stored, and a global header is ZEMBRA_EINVAL;
 * zembra_writer_copy_member() still copies what it reads as it is.
 */
#define ZEMBRA_WRITE_FORMAT 15
#define ZEMBRA_FORMAT_PAX 0    /* POSIX pax: ustar headers and extended headers */
#define ZEMBRA_FORMAT_GNU 1    /* GNU tar's gnu */
#define ZEMBRA_FORMAT_OLDGNU 2 /* gnu, a name of 100 bytes in an 'L' member too */
#define ZEMBRA_FORMAT_USTAR 3  /* POSIX ustar */
#define ZEMBRA_FORMAT_V7 4     /* Unix V7: no owner names, no prefix */
/*
 * Before the first member: the bytes of the archive's last 10240-byte record
 * that come before the writer's start (0 to 10239, a multiple of 512), for
 * members appended to an archive; zembra_writer_close() fills that record
 * (default 0)
 */
#define ZEMBRA_WRITE_RECORD_FILLED 16
/*
 * Threads add_path reads a directory's small files with, ahead of the
 * members it writes: 1 (default) none, 0 one per core up to 4, at most 256.
 * The archive and the reports are the same whatever the count. Not while
 * extended attributes, ACLs or SELinux contexts are stored.
 */
#define ZEMBRA_WRITE_READ_THREADS 17

typedef struct zembra_writer zembra_writer;

/*
 * A sink of archive bytes: takes some of the `length` bytes at `data` and
 * returns how many (more than 0), or -1 with errno set (EINTR makes the
 * writer call again).
 */
typedef ptrdiff_t (*zembra_write_function)(void *user_data, const void *data, size_t length);

/*
 * A writer of an archive to `fd`, from its current offset; the descriptor
 * stays the caller's. Where it is a regular file, file data is copied in
 * the kernel, and add_path never stores that file itself. NULL when memory
 * runs out.
 */
ZEMBRA_API zembra_writer *zembra_writer_open_fd(int fd) ZEMBRA_NOEXCEPT;

/* A writer to `write`. NULL when `write` is NULL or memory runs out. */
ZEMBRA_API zembra_writer *zembra_writer_open(zembra_write_function write,
                                             void *user_data) ZEMBRA_NOEXCEPT;

/* Releases the writer without ending the archive (no end blocks). NULL is a no-op. */
ZEMBRA_API void zembra_writer_free(zembra_writer *writer) ZEMBRA_NOEXCEPT;

/*
 * Where zembra_writer_add_path() tells what it does (see
 * zembra_report_function): ZEMBRA_ADDED as it starts on each member, its
 * message the name as a listing shows it; ZEMBRA_NOTICE for what is
 * passed over or changed in a name ("Removing leading `/' from member
 * names"); ZEMBRA_CHANGED for a file that changed while it was read;
 * ZEMBRA_EFILE for a file that could not be read. Messages are the words
 * GNU tar prints after its "tar: ". NULL hears nothing.
 */
ZEMBRA_API void zembra_writer_set_report(zembra_writer *writer, zembra_report_function report,
                                         void *user_data) ZEMBRA_NOEXCEPT;

/*
 * Which objects add_path stores: `filter` is asked about each one before it
 * is looked at, the operand too, with its path (as add_path reaches it from
 * its dirfd) and its member name (without a directory's trailing slash; "."
 * for a name left out whole). It returns 0 to leave the object, and all
 * beneath it, out of the archive, anything else to store it. It must not
 * call back into the writer. NULL (the start) stores everything. 0.
 */
typedef int (*zembra_path_filter)(void *user_data, const char *path, const char *name);
ZEMBRA_API int zembra_writer_set_filter(zembra_writer *writer, zembra_path_filter filter,
                                        void *user_data) ZEMBRA_NOEXCEPT;

/*
 * Sets one of the ZEMBRA_WRITE_ options (0 off, 1 on, or the value the
 * option takes); ZEMBRA_EINVAL, with a message, for others, for values an
 * option does not take, for a level the compressor refuses, and for
 * compression once a member is written.
 * A compressed archive is never copied in the kernel. The zstd archive is
 * seekable: independent frames, one starting at each member once the one
 * before holds 1 MiB, none holding more than 4 MiB, and a seek table at the
 * end in a skippable frame, which zstd itself passes over.
 */
ZEMBRA_API int zembra_writer_set_option(zembra_writer *writer, int which,
                                        int64_t value) ZEMBRA_NOEXCEPT;

/*
 * Which extended attributes ZEMBRA_WRITE_XATTRS stores, as shell patterns
 * of their names (NULL-terminated lists; NULL for none): without includes
 * every one, else those an include matches; never one an exclude matches.
 * 0, or ZEMBRA_ENOMEM.
 */
ZEMBRA_API int zembra_writer_set_xattr_filter(zembra_writer *writer, const char *const *include,
                                              const char *const *exclude) ZEMBRA_NOEXCEPT;

/*
 * The owner add_path stores instead of each file's: `name` (NULL keeps the
 * file's, "" stores none) and `id` (-1 keeps the file's). 0, or
 * ZEMBRA_EINVAL for an id below -1. set_group does the same for the group.
 * ZEMBRA_WRITE_NUMERIC_OWNER still leaves every name out.
 */
ZEMBRA_API int zembra_writer_set_owner(zembra_writer *writer, const char *name,
                                       int64_t id) ZEMBRA_NOEXCEPT;
ZEMBRA_API int zembra_writer_set_group(zembra_writer *writer, const char *name,
                                       int64_t id) ZEMBRA_NOEXCEPT;

/*
 * The mode add_path stores: `change` is given each object's permission
 * bits (07777) and whether it is a directory, and returns those to store
 * (bits past 07777 are dropped). It must not call back into the writer.
 * NULL (the start) stores the file's own. 0.
 */
typedef uint32_t (*zembra_mode_function)(void *user_data, uint32_t mode, int is_directory);
ZEMBRA_API int zembra_writer_set_mode_function(zembra_writer *writer, zembra_mode_function change,
                                               void *user_data) ZEMBRA_NOEXCEPT;

/*
 * How the members' extended headers are written, as GNU tar's
 * --pax-option keywords: "delete" leaves out every record whose key the
 * shell pattern `value` matches (each call adds a pattern);
 * "exthdr.name" names the headers after the template `value`, in which %d
 * is the member's directory, %f its last component, %p the process id,
 * %n 0 and %% a percent sign (the start: "%d/PaxHeaders/%f"). 0;
 * ZEMBRA_EINVAL for another keyword or a NULL value.
 */
ZEMBRA_API int zembra_writer_set_pax_option(zembra_writer *writer, const char *keyword,
                                            const char *value) ZEMBRA_NOEXCEPT;

/*
 * Stores the file system object `path` (relative to the directory `dirfd`,
 * or AT_FDCWD), and a directory's contents in name order, as members named
 * `name` and, beneath it, NAME/CHILD; when `name` is NULL, the path with
 * its leading "/" and everything up to its last ".." left out, as GNU tar
 * does (a ZEMBRA_NOTICE tells it, once per prefix). Symlinks are stored as
 * such, never followed. A file whose hole scan finds holes becomes a GNU
 * sparse 1.0 member of its data alone; a file seen before (in any call)
 * through another hard link becomes a link to the first name. A file that
 * cannot be read is reported and left out (or, read in part, padded with
 * zeros), and the work goes on.
 * Returns 0; ZEMBRA_CHANGED when something changed while read;
 * ZEMBRA_EFILE when something could not be read; or a status that ends
 * the writing. ZEMBRA_EINVAL for a NULL or empty path, an empty name, or
 * while a member's data is short.
 */
ZEMBRA_API int zembra_writer_add_path(zembra_writer *writer, int dirfd, const char *path,
                                      const char *name) ZEMBRA_NOEXCEPT;

/*
 * A member record for zembra_writer_write_header(): a file ('0') named "",
 * mode 0644, owned by 0:0, size 0, time 0. NULL when memory runs out.
 */
ZEMBRA_API zembra_member *zembra_member_new(void) ZEMBRA_NOEXCEPT;
/* Releases a member of zembra_member_new(); NULL and the reader's members are no-ops. */
ZEMBRA_API void zembra_member_free(zembra_member *member) ZEMBRA_NOEXCEPT;

/*
 * The setters of a member of zembra_member_new(): 0, ZEMBRA_ENOMEM, or
 * ZEMBRA_EINVAL for a reader's member, a string with a NUL byte, a mode
 * past 07777, a negative id or size, nanoseconds past 999999999, or
 * device numbers past 2097151. The accessors above read them back.
 */
ZEMBRA_API int zembra_member_set_name(zembra_member *member, const char *name,
                                      size_t length) ZEMBRA_NOEXCEPT;
ZEMBRA_API int zembra_member_set_linkname(zembra_member *member, const char *linkname,
                                          size_t length) ZEMBRA_NOEXCEPT;
/*
 * The typeflag: '0' .. '7', 'g' (a global header of the member's records),
 * or another byte but 'x', 'L', 'K' and 'S' (ZEMBRA_EINVAL), which would
 * change how readers take the headers.
 */
ZEMBRA_API int zembra_member_set_type(zembra_member *member, int type) ZEMBRA_NOEXCEPT;
ZEMBRA_API int zembra_member_set_mode(zembra_member *member, uint32_t mode) ZEMBRA_NOEXCEPT;
ZEMBRA_API int zembra_member_set_uid(zembra_member *member, int64_t uid) ZEMBRA_NOEXCEPT;
ZEMBRA_API int zembra_member_set_gid(zembra_member *member, int64_t gid) ZEMBRA_NOEXCEPT;
ZEMBRA_API int zembra_member_set_uname(zembra_member *member, const char *uname,
                                       size_t length) ZEMBRA_NOEXCEPT;
ZEMBRA_API int zembra_member_set_gname(zembra_member *member, const char *gname,
                                       size_t length) ZEMBRA_NOEXCEPT;
ZEMBRA_API int zembra_member_set_mtime(zembra_member *member, int64_t seconds,
                                       uint32_t nanoseconds) ZEMBRA_NOEXCEPT;
/* The full size, holes included. */
ZEMBRA_API int zembra_member_set_size(zembra_member *member, int64_t size) ZEMBRA_NOEXCEPT;
ZEMBRA_API int zembra_member_set_device(zembra_member *member, int64_t major,
                                        int64_t minor) ZEMBRA_NOEXCEPT;
/*
 * Appends a record to the member's extended header (a key without '=' or
 * NUL; any value). Records the header states itself (path, linkpath, size,
 * uid, gid, uname, gname, mtime) and GNU.sparse ones are not written, but
 * those of a key that a global header in force (one written or copied
 * before) sets: path and size are then stated again, as the header states
 * them, and the member's own records of the other keys are kept.
 */
ZEMBRA_API int zembra_member_add_pax_record(zembra_member *member, const char *key,
                                            size_t key_length, const char *value,
                                            size_t value_length) ZEMBRA_NOEXCEPT;
/*
 * The member's data regions: a copy of `map`'s regions, its size the
 * member's size. NULL removes them (the member is stored whole).
 */
ZEMBRA_API int zembra_member_set_sparse_map(zembra_member *member,
                                            zembra_entry *map) ZEMBRA_NOEXCEPT;

/*
 * Writes the headers of `member`, which may be one of the reader's (its
 * records and map as they are). With a sparse map, a GNU sparse 1.0 member
 * of its regions, the map rewritten as zembra_entry_sparse_encode_pax1()
 * does (its status comes back when that fails). Then the member's data is
 * due: for a file ('0', '7' or another type with a size), its size's bytes,
 * or with a map its regions' bytes, region after region as the map gives
 * them (zeros the widened map needs are added); nothing for the others.
 * ZEMBRA_EINVAL for an empty name, a map past the size, or while the last
 * member's data is short.
 */
ZEMBRA_API int zembra_writer_write_header(zembra_writer *writer,
                                          const zembra_member *member) ZEMBRA_NOEXCEPT;

/* The next `length` bytes of the member's data; ZEMBRA_EINVAL for more than is due. */
ZEMBRA_API int zembra_writer_write_data(zembra_writer *writer, const void *data,
                                        size_t length) ZEMBRA_NOEXCEPT;

/*
 * Copies the reader's current member byte for byte: every header block as
 * read (a global header's own, with ZEMBRA_READ_GLOBAL_HEADERS; otherwise
 * the global headers before the member too, and those after the last member
 * are never copied), then its data and padding as stored. None of its
 * data may have been read. Returns 0; ZEMBRA_EINVAL without a member, once
 * its data was read, or while the last member's data is short;
 * ZEMBRA_EREFUSED for a refused member, or the status that
 * ended the reading (nothing is written for those, and
 * zembra_writer_message() says why); ZEMBRA_EBROKEN when the archive ends
 * or cannot be read inside the member's data, which ends the writing as
 * well as the reading (zembra_reader_message() says why); or a status that
 * ends the writing.
 */
ZEMBRA_API int zembra_writer_copy_member(zembra_writer *writer,
                                         zembra_reader *reader) ZEMBRA_NOEXCEPT;

/*
 * Copies the headers of the reader's current member as
 * zembra_writer_copy_member() does, at any time before the next
 * zembra_reader_next(); then its stored data is due, as many bytes as the
 * archive holds after those headers (those zembra_reader_read_piece()
 * gives, but for a hard link's), given with zembra_writer_write_data().
 * Statuses as for zembra_writer_copy_member().
 */
ZEMBRA_API int zembra_writer_copy_headers(zembra_writer *writer,
                                          zembra_reader *reader) ZEMBRA_NOEXCEPT;

/*
 * Ends the archive: two zero blocks, the last 10240-byte record filled, and
 * everything written out. 0, ZEMBRA_EINVAL while a member's data is short
 * (nothing written: give the rest, or free the writer), or the status that
 * ended the writing. Calls after it are ZEMBRA_EINVAL.
 */
ZEMBRA_API int zembra_writer_close(zembra_writer *writer) ZEMBRA_NOEXCEPT;

/* What the last status other than 0 was about. "" before any. Never NULL. */
ZEMBRA_API const char *zembra_writer_message(const zembra_writer *writer) ZEMBRA_NOEXCEPT;

/*
 * The bytes of the tar stream written so far, before any compression: the
 * blocks buffered included, and after zembra_writer_close() the end's zero
 * blocks and the last record's padding.
 */
ZEMBRA_API int64_t zembra_writer_archive_bytes(const zembra_writer *writer) ZEMBRA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

/*
 * Extracting: members of a reader made as files beneath one directory, as
 * zembra-tar -x makes them. Nothing is made outside that directory or
 * through a symlink (member names with ".." and absolute ones are refused or
 * made relative), set-id bits go only with the archive's owner, and no file
 * is left half-written: a new file is written at its name and removed on
 * any failure; one that replaces what is there is written under a
 * temporary name beside it and renamed over it when complete.
 *
 *   zembra_extractor *x = zembra_extractor_new(dirfd);
 *   zembra_extractor_set_report(x, print_it, NULL);
 *   while ((status = zembra_reader_next(r, &m)) != ZEMBRA_END) {
 *     if (status == ZEMBRA_NOTICE) { ... continue; }
 *     if (status < 0 && status != ZEMBRA_EREFUSED) break;
 *     status = zembra_extractor_extract(x, r, m);
 *     if (status == ZEMBRA_EBROKEN || status == ZEMBRA_EIO || status == ZEMBRA_ENOMEM) break;
 *   }
 *   zembra_extractor_finish(x);
 *   zembra_extractor_free(x);
 *
 * The conventions of the reader hold here too. Every failure of a member is
 * reported, when a report function is set, and the work goes on with the
 * next member; ZEMBRA_NOTICE reports say what was changed in a name (a
 * leading '/' removed) or how a member was taken (an unknown type as a
 * file); each member made is a ZEMBRA_ADDED report.
 */

/* What the extraction functions return, and report, for one member. */
#define ZEMBRA_EUNSAFE (-50) /* its name or link leads out of the target or through a symlink */
#define ZEMBRA_ECREATE (-51) /* a file could not be made, written or put in place */
#define ZEMBRA_EEXISTS (-52) /* something is at its name, and old files are kept */
#define ZEMBRA_EATTR (-53)   /* made, but its owner, mode or time could not be set */
#define ZEMBRA_EUNSUPPORTED (-54) /* a member of a kind not extracted (a volume's continuation) */
                                  /* -56 to -59 are kept for the extraction. */

/* What zembra_extractor_set_option() sets; the default in brackets. */
#define ZEMBRA_EXTRACT_NUMERIC_OWNER 1    /* owners by their ids alone, not by name [0] */
#define ZEMBRA_EXTRACT_SAME_OWNER 2       /* the archive's owners [1 as root, else 0] */
#define ZEMBRA_EXTRACT_SAME_PERMISSIONS 3 /* the archive's modes, umask ignored [as SAME_OWNER] */
#define ZEMBRA_EXTRACT_OLD_FILES 4        /* a ZEMBRA_OLD_FILES_ value [REPLACE] */
#define ZEMBRA_EXTRACT_NO_OVERWRITE_DIR 5 /* a directory already there keeps its metadata [0] */
#define ZEMBRA_EXTRACT_TOUCH 6            /* times are not restored: now instead [0] */
#define ZEMBRA_EXTRACT_STRIP_COMPONENTS 7 /* this many leading name components go [0] */
#define ZEMBRA_EXTRACT_FOLLOW_DIRECTORY_SYMLINKS 8 /* policy: see below [0] */
#define ZEMBRA_EXTRACT_IN_PLACE 9                  /* policy: a new file written at its name [1] */
#define ZEMBRA_EXTRACT_TO_FD 10   /* files' data to this descriptor, nothing made [-1] */
#define ZEMBRA_EXTRACT_XATTRS 11  /* SCHILY.xattr. records restored (see the filter) [0] */
#define ZEMBRA_EXTRACT_ACLS 12    /* SCHILY.acl. records restored as POSIX ACLs [0] */
#define ZEMBRA_EXTRACT_SELINUX 13 /* RHT.security.selinux restored as the context [0] */
#define ZEMBRA_EXTRACT_THREADS 14 /* threads writing small files; 0: a core each, up to 4 [1] */

/* ZEMBRA_EXTRACT_OLD_FILES: what happens to what is at a member's name. */
#define ZEMBRA_OLD_FILES_REPLACE 0   /* replaced (a directory that is not empty stays) */
#define ZEMBRA_OLD_FILES_KEEP 1      /* kept, the member refused: ZEMBRA_EEXISTS */
#define ZEMBRA_OLD_FILES_SKIP 2      /* kept, the member passed over silently */
#define ZEMBRA_OLD_FILES_OVERWRITE 3 /* a file's content written into it (see below) */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zembra_extractor zembra_extractor;

/*
 * An extractor into the directory open on `dirfd`, which stays the
 * caller's and must stay open until zembra_extractor_free(). NULL when
 * memory runs out.
 */
ZEMBRA_API zembra_extractor *zembra_extractor_new(int dirfd) ZEMBRA_NOEXCEPT;

/* Where reports go; NULL `report` (the start) for none. */
ZEMBRA_API void zembra_extractor_set_report(zembra_extractor *extractor,
                                            zembra_report_function report,
                                            void *user_data) ZEMBRA_NOEXCEPT;

/*
 * Sets one of the ZEMBRA_EXTRACT_ values, for the members extracted after
 * it: flags take 0 or 1, STRIP_COMPONENTS a count from 0, TO_FD a
 * descriptor (the caller's) or -1 for none. ZEMBRA_EINVAL, with a message,
 * for another `which` or value. OLD_FILES_OVERWRITE: a file member over a
 * regular file writes its content into that file, whose other hard links
 * see it, once the content is complete under a temporary name (so a broken
 * archive leaves the old file whole); should that copy fail, the complete
 * file is renamed over the old one, whose other links are left short, and
 * the member is reported. A directory in the way, even an empty one,
 * refuses a file member (ZEMBRA_ECREATE), as GNU tar's; anything else is
 * replaced, as with REPLACE. FOLLOW_DIRECTORY_SYMLINKS 1 follows a symlink where
 * a directory is wanted, on the way or in a directory member's place, when it
 * leads to a directory beneath the target (through relative links only);
 * others are refused as with 0; it needs openat2 (Linux 5.6), ZEMBRA_EINVAL
 * without. IN_PLACE 0 writes every file under a temporary name. THREADS
 * other than 1 writes small new files on threads while the caller reads on:
 * such a file's reports then come later, still in the archive's order and
 * on the caller's thread, and zembra_extractor_finish() returns its status.
 */
ZEMBRA_API int zembra_extractor_set_option(zembra_extractor *extractor, int which,
                                           int64_t value) ZEMBRA_NOEXCEPT;

/*
 * The extended attributes ZEMBRA_EXTRACT_XATTRS restores, as shell patterns
 * of their names (NULL-terminated lists; NULL for none): without includes
 * only user.*, as GNU tar, else those an include matches; never one an
 * exclude matches. Attributes, ACLs and contexts are set through the
 * object's descriptor after its owner (which clears capabilities), a
 * directory's at zembra_extractor_finish(); one that cannot be set is a
 * ZEMBRA_NOTICE report, and the member is still made. 0, or ZEMBRA_ENOMEM.
 */
ZEMBRA_API int zembra_extractor_set_xattr_filter(zembra_extractor *extractor,
                                                 const char *const *include,
                                                 const char *const *exclude) ZEMBRA_NOEXCEPT;

/*
 * Makes `member`, the one `reader` last gave (with status 0 or
 * ZEMBRA_EREFUSED), its data read from `reader`; a directory's mode and
 * times wait for zembra_extractor_finish(). Returns 0, the member's negative
 * status (reported too; the next member can be extracted), ZEMBRA_EINVAL
 * for a member the reader does not hold or whose data was read, or the
 * reader's status when the archive ends or fails inside the data
 * (ZEMBRA_EBROKEN, ZEMBRA_EIO), or ZEMBRA_ENOMEM: those end the reading.
 */
ZEMBRA_API int zembra_extractor_extract(zembra_extractor *extractor, zembra_reader *reader,
                                        const zembra_member *member) ZEMBRA_NOEXCEPT;

/*
 * Sets the modes, owners and times of the directories extracted, the
 * target's own for a "./" member, deepest first. 0, or the first failure
 * (all are reported).
 */
ZEMBRA_API int zembra_extractor_finish(zembra_extractor *extractor) ZEMBRA_NOEXCEPT;

/*
 * Removes the file being made, if any: for a caller's signal handler
 * (async-signal-safe), before the program ends. The extractor then refuses
 * to extract (ZEMBRA_EINVAL); only zembra_extractor_free() is left.
 */
ZEMBRA_API void zembra_extractor_abandon(zembra_extractor *extractor) ZEMBRA_NOEXCEPT;

/* Releases the extractor without finishing. NULL is a no-op. */
ZEMBRA_API void zembra_extractor_free(zembra_extractor *extractor) ZEMBRA_NOEXCEPT;

/* What the last status other than 0 was about, "NAME: reason". "" before any. Never NULL. */
ZEMBRA_API const char *zembra_extractor_message(const zembra_extractor *extractor) ZEMBRA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

/*
 * Comparing: a member against the file at its name beneath a directory, as
 * zembra-tar -d compares them. What is compared depends on the type, as in
 * GNU tar: a file's mode, owner, modification time (to the nanosecond for
 * a member with an extended header), size and contents, and whether its
 * holes are where the member's sparse map has them; a directory's,
 * device's or FIFO's type and mode (and a device's numbers); a symlink's
 * target; and for a hard link, whether its name and its target are one
 * file. Names are followed beneath the directory one component at a time,
 * never through a symlink.
 *
 *   while ((status = zembra_reader_next(r, &m)) != ZEMBRA_END) {
 *     ...
 *     status = zembra_compare_member(r, m, dirfd, 0, 0, print_it, NULL);
 *     if (status == ZEMBRA_EBROKEN || status == ZEMBRA_EIO || status == ZEMBRA_ENOMEM) break;
 *   }
 */
#define ZEMBRA_EMISSING (-55) /* reported: nothing is at the name to compare with */

/* What zembra_compare_member() takes in `flags`. */
#define ZEMBRA_COMPARE_NUMERIC_OWNER 1 /* owners by their ids alone, not by name */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Compares `member`, the one `reader` last gave, none of its data read,
 * with the file at its name beneath the directory `dirfd` (the name, and
 * a hard link's target, without their first `strip_components`
 * components; a member left with no name is passed over). Each difference
 * is reported, when `report` is set: ZEMBRA_CHANGED with "NAME: Mode
 * differs" and GNU tar's other words (and "NAME: Holes differ: data at N,
 * where the archive has a hole" for a file dense where the map has a hole,
 * which GNU tar does not check); ZEMBRA_EMISSING with "NAME: Cannot stat:
 * REASON" when nothing is at the name (or "Cannot readlink: REASON" for
 * a symlink). A file that cannot be looked at or read is reported as
 * ZEMBRA_EFILE ("NAME: Cannot open: REASON" and the like), a name that
 * leads out of the directory or through a symlink as ZEMBRA_EUNSAFE. The
 * member's data is read as far as the comparison needs.
 *
 * Returns 0 when the file is as the member says, 1 when it differs, the
 * status of the failure reported, ZEMBRA_EREFUSED for a refused member,
 * ZEMBRA_EINVAL for a member the reader does not hold, one whose data was
 * read, a negative count or unknown flags, or the reader's status when the
 * archive ends or fails inside the data (ZEMBRA_EBROKEN, ZEMBRA_EIO), or
 * ZEMBRA_ENOMEM: those end the reading, and zembra_reader_message() says
 * why.
 */
ZEMBRA_API int zembra_compare_member(zembra_reader *reader, const zembra_member *member, int dirfd,
                                     int64_t strip_components, int flags,
                                     zembra_report_function report,
                                     void *user_data) ZEMBRA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZEMBRA_ARCHIVE_H */
