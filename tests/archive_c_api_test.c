/* SPDX-License-Identifier: MIT */
/* The archive header used from plain C99, against the real library: a
 * two-member ustar archive built here, read through the callback and through
 * a file descriptor, and extracted into a new directory; then an archive
 * written through the writer's callback and read back. Exits non-zero on the
 * first wrong result. */
#define _POSIX_C_SOURCE 200809L
#include "zembra_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Drives the reader, writer and extractor through two fixed buffers: `archive`, which from_memory
   serves, and `written`, which to_memory fills. main builds a two-member archive, reads it by
   callback and by descriptor, extracts it, then overwrites it with junk and at last with what the
   writer produced, so the order of those steps matters. Wrong results add to one shared counter,
   from which main takes the exit status. */
static int failures = 0;

/* Counts a wrong result and carries on, so callers must still test a pointer themselves before
   using it. */
static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "archive_c_api_test: %s\n", what);
    ++failures;
  }
}

/* Being static it starts all zero: the two members take four blocks, and the 60 zero blocks left
   over mark the end of the archive. */
static unsigned char archive[64 * 512];

/* A ustar header for a file of `size` bytes (at most 7 digits). */
static void header(unsigned char *block, const char *name, unsigned size) {
  unsigned sum = 0;
  size_t i;
  memset(block, 0, 512);
  /* Copied without its NUL; the cleared block ends it, as long as the name is shorter than the
     100-byte field. */
  memcpy(block, name, strlen(name));
  memcpy(block + 100, "0000644", 7);
  /* Octal 1750 is the 1000 that read_all expects as the owner; the eighth byte stays NUL. */
  memcpy(block + 108, "0001750", 7);
  memcpy(block + 116, "0001750", 7);
  /* Eleven octal digits and the NUL fill the 12-byte field: 5 becomes 00000000005. */
  snprintf((char *)block + 124, 12, "%011o", size);
  memcpy(block + 136, "14000000000", 11);
  block[156] = '0';
  /* Six bytes, so that the NUL after "ustar" goes in too. */
  memcpy(block + 257, "ustar", 6);
  memcpy(block + 263, "00", 2);
  /* The checksum is taken as if its own field held eight spaces, so they must be in place before
     the summing loop. */
  memset(block + 148, ' ', 8);
  for (i = 0; i < 512; ++i) {
    sum += block[i];
  }
  /* Six digits are enough, since 512 bytes of 255 sum to 130560, below octal 1000000. The NUL
     follows them and the eighth byte stays a space. */
  snprintf((char *)block + 148, 8, "%06o", sum);
}

struct source {
  size_t at;
};

static ptrdiff_t from_memory(void *user_data, void *buffer, size_t capacity) {
  struct source *s = (struct source *)user_data;
  /* Once everything has been served this is 0, and returning 0 tells the reader that the input has
     ended. */
  size_t n = sizeof archive - s->at;
  if (n > capacity) {
    n = capacity;
  }
  /* A 512-byte header therefore takes at least 74 calls, which makes the reader put its blocks
     together from pieces. */
  if (n > 7) { /* in short reads, as a pipe gives them */
    n = 7;
  }
  memcpy(buffer, archive + s->at, n);
  s->at += n;
  return (ptrdiff_t)n;
}

/* Expects a fresh reader at the start of the archive that main built. It runs once for the
   callback and once for the descriptor, so both ways of reading must give the same results. */
static void read_all(zembra_reader *reader) {
  zembra_member *member = NULL;
  char data[16];
  size_t length = 0;
  size_t name_length = 0;
  /* Starting values that differ from the expected 0, so the checks below fail if a call leaves
     them unset. */
  int64_t offset = -1;
  uint32_t ns = 1;

  check(zembra_reader_next(reader, &member) == 0, "first member");
  if (member == NULL) {
    return;
  }
  check(strcmp(zembra_member_name(member, &name_length), "hello.txt") == 0, "name");
  check(name_length == 9, "name length");
  check(zembra_member_type(member) == '0', "type");
  check(zembra_member_mode(member) == 0644, "mode");
  check(zembra_member_uid(member) == 1000 && zembra_member_gid(member) == 1000, "owner");
  /* The same octal digits that header() writes; a ustar time has whole seconds only, hence ns 0. */
  check(zembra_member_mtime(member, &ns) == 014000000000 && ns == 0, "mtime");
  check(zembra_member_size(member) == 5, "size");
  check(zembra_member_sparse_map(member) == NULL, "no map");
  check(zembra_member_pax_count(member) == 0, "no pax records");
  check(zembra_reader_read_piece(reader, &offset, data, sizeof data, &length) == 0, "piece");
  check(offset == 0 && length == 5 && memcmp(data, "hello", 5) == 0, "piece data");
  check(zembra_reader_read(reader, data, sizeof data, &length) == ZEMBRA_END && length == 0,
        "end of data");

  check(zembra_reader_next(reader, &member) == 0, "second member, first one's data unread");
  /* Drops the three bytes of "abc" unread; the read that follows must then find the member's data
     used up. */
  check(zembra_reader_skip(reader) == 0, "skip");
  check(zembra_reader_read(reader, data, sizeof data, &length) == ZEMBRA_END, "skipped");
  check(zembra_reader_next(reader, &member) == ZEMBRA_END && member == NULL, "end");
  check(zembra_reader_next(reader, &member) == ZEMBRA_END, "end stays");
}

static unsigned char written[64 * 512];
static size_t written_length = 0;

static ptrdiff_t to_memory(void *user_data, const void *data, size_t length) {
  (void)user_data;
  /* Tested against the whole length offered, before it is cut to 100, so the copy can never run
     past the buffer. */
  if (length > sizeof written - written_length) {
    return -1;
  }
  /* The writer has to offer the rest again: a 512-byte block takes at least six calls. */
  if (length > 100) { /* in short writes, as a pipe takes them */
    length = 100;
  }
  memcpy(written + written_length, data, length);
  written_length += length;
  return (ptrdiff_t)length;
}

/* A file of 5 bytes and a sparse one of 1 MiB with "abc" at 4096. */
static void write_two(zembra_writer *writer) {
  /* One member object serves both files: after the first is written, its name is replaced and a
     map is set. */
  zembra_member *member = zembra_member_new();
  zembra_entry *map = zembra_entry_new();
  check(member != NULL && map != NULL, "member and map");
  if (member == NULL || map == NULL) {
    zembra_member_free(member);
    zembra_entry_free(map);
    return;
  }
  check(zembra_member_set_name(member, "hello.txt", 9) == 0, "set name");
  /* This and the next three refusals must leave the member usable; read_two still looks for
     hello.txt. */
  check(zembra_member_set_name(member, "a\0b", 3) == ZEMBRA_EINVAL, "a name with NUL");
  check(zembra_member_set_mode(member, 010000) == ZEMBRA_EINVAL, "mode past 07777");
  check(zembra_member_set_uid(member, -1) == ZEMBRA_EINVAL, "negative uid");
  check(zembra_member_set_type(member, 'x') == ZEMBRA_EINVAL, "type x");
  check(zembra_member_set_size(member, 5) == 0, "set size");
  check(zembra_member_set_mtime(member, 1700000000, 5) == 0, "set mtime");
  check(zembra_member_add_pax_record(member, "comment", 7, "kept", 4) == 0, "add a record");
  check(zembra_writer_write_header(writer, member) == 0, "header of a file");
  /* The first header promised five bytes and none has come yet, so another header is refused. */
  check(zembra_writer_write_header(writer, member) == ZEMBRA_EINVAL, "header while data is due");
  check(zembra_writer_write_data(writer, "hel", 3) == 0, "data in two pieces");
  /* Two bytes are still due and three are offered. The refusal must take none of them, as the next
     call sends both "l" and "o". */
  check(zembra_writer_write_data(writer, "lo!", 3) == ZEMBRA_EINVAL, "data past the size");
  check(zembra_writer_write_data(writer, "lo", 2) == 0, "the rest of the data");

  /* One region of 3 bytes at 4096; the rest of the 1 MiB is hole, so only 3 bytes of data are due
     after the header. */
  zembra_entry_set_size(map, 1 << 20);
  zembra_entry_sparse_add_entry(map, 4096, 3);
  check(zembra_member_set_name(member, "sparse", 6) == 0, "second name");
  check(zembra_member_set_sparse_map(member, map) == 0, "set a map");
  check(zembra_member_size(member) == 1 << 20, "the map's size is the member's");
  check(zembra_writer_write_header(writer, member) == 0, "header of a sparse file");
  /* A refused close must leave the writer open: the data still goes in after it, and
     write_and_read then closes with success. */
  check(zembra_writer_close(writer) == ZEMBRA_EINVAL, "close with data due");
  check(zembra_writer_write_data(writer, "abc", 3) == 0, "sparse data");
  /* Freed while the writer is still open, so closing it must not need the member or the map. */
  zembra_member_free(member);
  zembra_entry_free(map);
}

static void read_two(void) {
  struct source s = {0};
  zembra_reader *reader = NULL;
  zembra_member *member = NULL;
  char data[8];
  size_t length = 0;
  int64_t offset = 0;
  uint32_t ns = 0;

  /* from_memory serves only `archive`, so the written bytes replace the input there. Both buffers
     have the same size, and the zeros after the written part come along. */
  memcpy(archive, written, sizeof archive);
  reader = zembra_reader_open(from_memory, &s);
  check(reader != NULL, "a reader of the written archive");
  if (reader == NULL) {
    return;
  }
  check(zembra_reader_next(reader, &member) == 0 && member != NULL, "written file");
  if (member != NULL) {
    check(strcmp(zembra_member_name(member, NULL), "hello.txt") == 0, "written name");
    check(zembra_member_mtime(member, &ns) == 1700000000 && ns == 5, "written mtime");
    /* A lower bound, met by the comment record alone, so records the writer may add itself do not
       matter. */
    check(zembra_member_pax_count(member) >= 1, "written records");
    check(zembra_reader_read(reader, data, sizeof data, &length) == 0 && length == 5 &&
              memcmp(data, "hello", 5) == 0,
          "written data");
  }
  check(zembra_reader_next(reader, &member) == 0 && member != NULL, "written sparse file");
  if (member != NULL) {
    check(strcmp(zembra_member_name(member, NULL), "sparse") == 0, "sparse name");
    check(zembra_member_size(member) == 1 << 20, "sparse size");
    check(zembra_member_sparse_map(member) != NULL, "sparse map");
    /* Passes whether the piece starts right at the region or earlier, with bytes of the hole; its
       contents are not compared. */
    check(zembra_reader_read_piece(reader, &offset, data, sizeof data, &length) == 0 &&
              offset <= 4096 && length >= 3,
          "sparse piece");
  }
  /* Whatever the piece above left unread, moving on must step past it to the end. */
  check(zembra_reader_next(reader, &member) == ZEMBRA_END, "the end after two");
  zembra_reader_free(reader);
}

static void write_and_read(void) {
  /* to_memory works on the static buffer and ignores its user data, so NULL will do. */
  zembra_writer *writer = zembra_writer_open(to_memory, NULL);
  check(writer != NULL, "open a writer on a callback");
  if (writer == NULL) {
    return;
  }
  /* Both refusals come before anything is written and must not spoil the writer for write_two. */
  check(zembra_writer_set_option(writer, ZEMBRA_WRITE_RECURSIVE, 2) == ZEMBRA_EINVAL,
        "option value");
  check(zembra_writer_set_option(writer, 99, 1) == ZEMBRA_EINVAL, "unknown option");
  write_two(writer);
  check(zembra_writer_close(writer) == 0, "close");
  /* A record is 20 blocks of 512 bytes, 10240 in all, and the archive must be padded to a multiple
     of that. */
  check(written_length % 10240 == 0, "whole records");
  check(zembra_writer_close(writer) == ZEMBRA_EINVAL, "close twice");
  zembra_writer_free(writer);
  read_two();
  check(zembra_writer_open(NULL, NULL) == NULL, "open a writer without a function");
  zembra_writer_free(NULL);
  zembra_member_free(NULL);
}

/* The reports: how many members were added, and the last status. */
struct heard {
  int added;
  /* Overwritten by each report, so after the run it shows whether anything followed the last added
     member. */
  int last;
};

static void hear(void *user_data, int status, const char *name, const char *message) {
  struct heard *h = (struct heard *)user_data;
  check(name != NULL && message != NULL, "report strings");
  if (status == ZEMBRA_ADDED) {
    ++h->added;
  }
  h->last = status;
}

static void check_file(int dir, const char *name, const char *data) {
  /* Zeroed and longer than the expected data, so what is read stays NUL-terminated for strcmp. A
     file with extra bytes fails on the count that read returns. */
  char got[16] = {0};
  struct stat info;
  int fd = openat(dir, name, O_RDONLY);
  check(fd >= 0, "extracted file");
  if (fd < 0) {
    return;
  }
  check(read(fd, got, sizeof got) == (ssize_t)strlen(data) && strcmp(got, data) == 0,
        "extracted data");
  check(fstat(fd, &info) == 0 && info.st_mtime == 014000000000, "extracted time");
  close(fd);
}

static void extract_all(void) {
  /* An array rather than a pointer to a literal, because mkdtemp writes the new name over the X's. */
  char path[] = "/tmp/zembra-c-api-XXXXXX";
  struct source source = {0};
  struct heard heard = {0, 0};
  zembra_reader *reader = NULL;
  zembra_extractor *extractor = NULL;
  zembra_member *member = NULL;
  int dir = -1;
  int status = 0;

  check(mkdtemp(path) != NULL, "target directory");
  dir = open(path, O_RDONLY | O_DIRECTORY);
  check(dir >= 0, "open the target");
  reader = zembra_reader_open(from_memory, &source);
  extractor = zembra_extractor_new(dir);
  check(reader != NULL && extractor != NULL, "reader and extractor");
  if (dir >= 0 && reader != NULL && extractor != NULL) {
    /* `heard` must outlive the extractor's use of it; it lives until this function returns. */
    zembra_extractor_set_report(extractor, hear, &heard);
    check(zembra_extractor_set_option(extractor, 99, 1) == ZEMBRA_EINVAL, "unknown option");
    check(strlen(zembra_extractor_message(extractor)) > 0, "says why");
    check(zembra_extractor_set_option(extractor, ZEMBRA_EXTRACT_TOUCH, 2) == ZEMBRA_EINVAL,
          "a flag is 0 or 1");
    /* The target is new and holds no old files, so both members are still expected to be written. */
    check(zembra_extractor_set_option(extractor, ZEMBRA_EXTRACT_OLD_FILES, ZEMBRA_OLD_FILES_KEEP) ==
              0,
          "keep old files");
    /* Any non-zero status ends the loop; the check after it tells the proper end from an error. */
    while ((status = zembra_reader_next(reader, &member)) == 0) {
      check(zembra_extractor_extract(extractor, reader, member) == 0, "extract");
      /* The first call used up the data. The refusal must neither damage the file just made nor
         stop the walk, as the loop goes on and both files are compared below. */
      check(zembra_extractor_extract(extractor, reader, member) == ZEMBRA_EINVAL,
            "a member's data is read once");
    }
    check(status == ZEMBRA_END, "to the end");
    check(zembra_extractor_finish(extractor) == 0, "finish");
    /* Read after finish: two additions although extract was called four times, and no other report
       after the last of them. */
    check(heard.added == 2 && heard.last == ZEMBRA_ADDED, "each member reported");
    check_file(dir, "hello.txt", "hello");
    check_file(dir, "second", "abc");
  }
  zembra_extractor_free(extractor);
  zembra_extractor_free(NULL);
  zembra_reader_free(reader);
  if (dir >= 0) {
    /* Only the two expected files are removed, so rmdir below fails if the extraction left
       anything else behind. */
    unlinkat(dir, "hello.txt", 0);
    unlinkat(dir, "second", 0);
    close(dir);
  }
  check(rmdir(path) == 0, "nothing else in the target");
}

int main(void) {
  struct source source = {0};
  zembra_reader *reader = NULL;
  FILE *file = tmpfile();
  zembra_member *member = NULL;

  header(archive, "hello.txt", 5);
  memcpy(archive + 512, "hello", 5);
  /* Data is padded to whole blocks: the first header takes 0 to 511 and "hello" the block from
     512, so the second header starts at 1024. */
  header(archive + 1024, "second", 3);
  memcpy(archive + 1536, "abc", 3);

  reader = zembra_reader_open(from_memory, &source);
  check(reader != NULL, "open on a callback");
  if (reader != NULL) {
    /* Refused limits must leave the reader working, since read_all uses the same one. */
    check(zembra_reader_set_limit(reader, ZEMBRA_LIMIT_NAME_LENGTH, 0) == ZEMBRA_EINVAL,
          "limit below 1");
    check(zembra_reader_set_limit(reader, 99, 10) == ZEMBRA_EINVAL, "unknown limit");
    check(zembra_reader_set_limit(reader, ZEMBRA_LIMIT_REGIONS, 10) == 0, "limit");
    check(zembra_reader_message(reader) != NULL, "message before any status");
    read_all(reader);
    zembra_reader_free(reader);
  }

  /* The flush matters because the reader goes through the descriptor and would not see bytes still
     in stdio's buffer. */
  check(file != NULL && fwrite(archive, 1, sizeof archive, file) == sizeof archive &&
            fflush(file) == 0,
        "temporary file");
  if (file != NULL) {
    /* Writing left the descriptor's offset at the end, where the reader would find no input. */
    lseek(fileno(file), 0, SEEK_SET);
    reader = zembra_reader_open_fd(fileno(file));
    check(reader != NULL, "open on a descriptor");
    if (reader != NULL) {
      read_all(reader);
      zembra_reader_free(reader);
    }
    /* Closes the descriptor too, so the reader on it is freed first. */
    fclose(file);
  }

  /* Has to run while `archive` still holds the two members, before the junk replaces them. */
  extract_all();

  /* Not an archive: the status ends the reading and stays. */
  memset(archive, 'x', sizeof archive);
  /* The first reader moved this forward; without the reset the junk would not be served from its
     start. */
  source.at = 0;
  reader = zembra_reader_open(from_memory, &source);
  if (reader != NULL) {
    check(zembra_reader_next(reader, &member) == ZEMBRA_EBROKEN, "not an archive");
    check(strlen(zembra_reader_message(reader)) > 0, "message of a broken archive");
    check(zembra_reader_next(reader, &member) == ZEMBRA_EBROKEN && member == NULL, "broken stays");
    zembra_reader_free(reader);
  }
  check(zembra_reader_open(NULL, NULL) == NULL, "open without a function");
  /* Comes after the other uses of `archive`, because read_two overwrites it. */
  write_and_read();
  zembra_reader_free(NULL);
  check(strcmp(zembra_strerror(ZEMBRA_EREFUSED), zembra_strerror(ZEMBRA_EBROKEN)) != 0,
        "statuses named apart");
  /* Both functions must give the same text for a sparse map status. */
  check(strcmp(zembra_strerror(ZEMBRA_SPARSE_EORDER),
               zembra_sparse_strerror(ZEMBRA_SPARSE_EORDER)) == 0,
        "map statuses as before");
  return failures == 0 ? 0 : 1;
}
