// SPDX-License-Identifier: MIT
// Members copied from a reader to a writer as read: a table of archives
// that must come out byte for byte, global headers as members of their own,
// the headers copied with the data given again, the global records a
// writer restates, and the calls refused.
#include "support/memory_source.h"
#include "support/tar_builder.h"
#include "zembra_archive.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using tar_builder::end_blocks;
using tar_builder::member;
using tar_builder::pax_header;
using tar_builder::Records;
using zembra_test::from_memory;
using zembra_test::Memory;

// The writer's output function: user_data is the string that collects the archive, and returning
// the whole length says that all of it was taken.
std::ptrdiff_t to_string(void *user_data, const void *data, std::size_t length) {
  static_cast<std::string *>(user_data)->append(static_cast<const char *>(data), length);
  return static_cast<std::ptrdiff_t>(length);
}

// The archive as a writer ends it: the end blocks, the last record filled.
std::string ended(const std::string &members) {
  std::string archive = members + end_blocks();
  // The outer remainder keeps a full last record from getting another one: 2048 bytes are filled
  // up with 8192, but 10240 bytes with (10240 - 0) % 10240 = 0.
  archive.append((10240 - archive.size() % 10240) % 10240, '\0');
  return archive;
}

// 155 bytes, more than the 100 of a header's name field, so it has to travel in a long name header
// or a path record.
const std::string kLongName = "deep/" + std::string(150, 'n');

// A GNU long name as two pieces: an 'L' header whose data is the full name with its closing NUL,
// then the member itself with the first 100 bytes in its name field.
std::string long_name_member(const std::string &data) {
  return member("././@LongLink", kLongName + '\0', 'L') + member(kLongName.substr(0, 100), data);
}

// One archive for the copy test. The two parts are kept apart because after_last comes out only
// when global headers are read as members.
struct CopyCase {
  const char *name;
  std::string members; // copied whole, every byte kept
  // Global headers after the last member: copied only as members of their own.
  std::string after_last;
};

// Named by the table, not dumped byte by byte.
void PrintTo(const CopyCase &c, std::ostream *out) { *out << c.name; }

// Each row is something that would change if the member were written anew from its fields instead
// of copied: record order, a long name's form, data stored with a hard link, stray padding.
std::vector<CopyCase> copy_cases() {
  std::string unpadded = member("odd-padding", "abc");
  // The data starts at 512 and is 3 bytes long, so the padding is the 509 bytes from 515 to 1024.
  // The replacement has the same length and leaves the block structure alone.
  unpadded.replace(512 + 3, 509, std::string(509, 'P')); // padding no writer would write
  return {
      {"plain", member("a", "hello") + member("dir/", "", '5'), ""},
      {"long_name", long_name_member("long"), ""},
      {"pax_records",
       pax_header({{"path", kLongName}, {"comment", "kept"}, {"mtime", "1.5"}}) + member("p", "x"),
       ""},
      {"global_headers",
       pax_header({{"comment", "one"}}, 'g') + member("a", "1") +
           pax_header({{"uname", "globe"}}, 'g') + member("b", "2"),
       pax_header({{"comment", "after the last"}}, 'g')},
      {"hard_link_with_data", member("h", "stored all the same", '1'), ""},
      {"padding_as_stored", unpadded, ""},
      {"empty_file_between", member("e", "") + member("f", std::string(1500, 'f')), ""},
  };
}

class CopyWhole : public ::testing::TestWithParam<CopyCase> {};

// Without global headers as members, they go with the member after them.
TEST_P(CopyWhole, GivesTheArchiveBackByteForByte) {
  // The same input is copied twice, first with global headers folded into the next member, then
  // with each as a member.
  for (const int globals : {0, 1}) {
    Memory in{ended(GetParam().members + GetParam().after_last)};
    std::string out;
    const zembra::reader_ptr reader = zembra::open_reader(from_memory, &in);
    const zembra::writer_ptr writer = zembra::open_writer(to_string, &out);
    // Set before the first member is asked for, so it holds for the whole archive.
    ASSERT_EQ(zembra_reader_set_option(reader.get(), ZEMBRA_READ_GLOBAL_HEADERS, globals), 0);
    zembra_member *m = nullptr;
    int status = 0;
    // The loop ends on any status but 0, and the check after it tells the proper end from an
    // error.
    while ((status = zembra_reader_next(reader.get(), &m)) == 0) {
      // The copy takes the reader's current member, headers and data, so it needs no m; it has to
      // follow the call that made the member current.
      ASSERT_EQ(zembra_writer_copy_member(writer.get(), reader.get()), 0)
          << zembra_writer_message(writer.get());
    }
    ASSERT_EQ(status, ZEMBRA_END) << zembra_reader_message(reader.get());
    ASSERT_EQ(zembra_writer_close(writer.get()), 0);
    // With the option off, a global header after the last member has no member to go with and is
    // left out of the copy.
    const std::string expected = ended(GetParam().members + (globals ? GetParam().after_last : ""));
    // A plain comparison, as EXPECT_EQ would print both archives, 10240 bytes or more each, on
    // failure.
    EXPECT_TRUE(out == expected) << "global headers as members: " << globals;
  }
}

// googletest takes only letters, digits and underscores in these names, each used once, so the
// table's names must keep to that.
INSTANTIATE_TEST_SUITE_P(Archives, CopyWhole, ::testing::ValuesIn(copy_cases()),
                         [](const auto &param) { return std::string(param.param.name); });

// What a test remembers of a member. It holds copies, so it can be looked at after the reader has
// moved on.
struct Seen {
  int type;
  std::string name;
  Records records;
  std::string uname;
};

// The records are those the member itself lists, in order. Their lengths are not asked for, so a
// value with a NUL inside would be cut off there.
Seen seen(const zembra_member *m) {
  Seen s{zembra_member_type(m),
         std::string(zembra::member_name(m)),
         {},
         zembra_member_uname(m, nullptr)};
  for (std::size_t i = 0; i < zembra_member_pax_count(m); ++i) {
    const char *key = nullptr;
    const char *value = nullptr;
    EXPECT_EQ(zembra_member_pax_record(m, i, &key, nullptr, &value, nullptr), 0);
    s.records.emplace_back(key, value);
  }
  return s;
}

// A global header between a long name and its member: the long name still
// names the member, and the global header comes out before it.
TEST(GlobalHeaderMembers, ComeInOrderAndLeaveTheNextMembersHeadersWhole) {
  const std::string first = pax_header({{"comment", "one"}, {"uname", "globe"}}, 'g');
  const std::string second = pax_header({{"comment", "two"}}, 'g');
  const std::string long_name = member("././@LongLink", kLongName + '\0', 'L');
  const std::string file = member(kLongName.substr(0, 100), "data");
  // The second global header stands between the long name and the member it names, a place where a
  // reader could easily lose the name or attach it to the wrong member.
  Memory in{ended(first + long_name + second + file)};
  std::string out;
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &in);
  const zembra::writer_ptr writer = zembra::open_writer(to_string, &out);
  // Makes each 'g' header a member, so the loop below is expected to run three times: two global
  // headers and the file.
  ASSERT_EQ(zembra_reader_set_option(reader.get(), ZEMBRA_READ_GLOBAL_HEADERS, 1), 0);
  std::vector<Seen> members;
  zembra_member *m = nullptr;
  while (zembra_reader_next(reader.get(), &m) == 0) {
    members.push_back(seen(m));
    // A global header's records are its content, not data: the size is 0, there is no data offset,
    // and a read ends at once. That read does not stand in the way of the copy below.
    if (members.back().type == 'g') {
      EXPECT_EQ(zembra_member_size(m), 0);
      EXPECT_EQ(zembra_reader_data_offset(reader.get()), -1);
      char byte = 0;
      std::size_t length = 0;
      EXPECT_EQ(zembra_reader_read(reader.get(), &byte, 1, &length), ZEMBRA_END);
    }
    ASSERT_EQ(zembra_writer_copy_member(writer.get(), reader.get()), 0);
  }
  // The long name header is not a member of its own; it belongs to the file it names.
  ASSERT_EQ(members.size(), 3U);
  EXPECT_EQ(members[0].type, 'g');
  EXPECT_EQ(members[0].name, "PaxHeaders/x");
  EXPECT_EQ(members[0].records, (Records{{"comment", "one"}, {"uname", "globe"}}));
  EXPECT_EQ(members[1].type, 'g');
  EXPECT_EQ(members[1].records, (Records{{"comment", "two"}}));
  EXPECT_EQ(members[2].type, '0');
  // The full 155 bytes, though the file's own header has only 100 and another header came between.
  EXPECT_EQ(members[2].name, kLongName);
  // The owner's name comes from the first global header and still applies after the second, which
  // does not mention it. It is in force without being listed among the member's own records.
  EXPECT_EQ(members[2].uname, "globe");
  EXPECT_TRUE(members[2].records.empty());
  ASSERT_EQ(zembra_writer_close(writer.get()), 0);
  // The copy holds the same bytes in another order: the second global header was handed out before
  // the file, so the long name now follows it and stands next to its member.
  EXPECT_TRUE(out == ended(first + second + long_name + file));

  // Off, as by default: the same member, the global records applied.
  Memory again{in.bytes};
  // Starts over from a fresh source, because the first one has been read to its end.
  const zembra::reader_ptr plain = zembra::open_reader(from_memory, &again);
  ASSERT_EQ(zembra_reader_next(plain.get(), &m), 0);
  EXPECT_EQ(seen(m).name, kLongName);
  EXPECT_EQ(seen(m).uname, "globe");
  EXPECT_EQ(zembra_reader_next(plain.get(), &m), ZEMBRA_END);
}

// For callers that have to look at the data before they decide to copy: the headers are copied as
// they were, and the data is handed back by the caller.
TEST(CopyHeaders, TakeTheDataAgainAfterItWasRead) {
  const std::string members = pax_header({{"comment", "c"}}) + long_name_member("twice over");
  Memory in{ended(members)};
  std::string out;
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &in);
  const zembra::writer_ptr writer = zembra::open_writer(to_string, &out);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  char data[64];
  std::size_t length = 0;
  ASSERT_EQ(zembra_reader_read(reader.get(), data, sizeof data, &length), 0);
  // "twice over" is 10 bytes. The whole of it has been taken from the reader, so a copy of the
  // whole member is no longer possible.
  ASSERT_EQ(length, 10U);
  EXPECT_EQ(zembra_writer_copy_member(writer.get(), reader.get()), ZEMBRA_EINVAL);
  // The refused copy must leave nothing behind, or the headers would come out twice.
  EXPECT_TRUE(out.empty());
  // Copies the comment record, the long name and the header, and leaves the writer waiting for 10
  // bytes.
  ASSERT_EQ(zembra_writer_copy_headers(writer.get(), reader.get()), 0);
  EXPECT_EQ(zembra_writer_close(writer.get()), ZEMBRA_EINVAL); // the data is due
  // One byte more than is due. It is refused as a whole: the 4 and 6 bytes below still fit
  // exactly.
  EXPECT_EQ(zembra_writer_write_data(writer.get(), data, 11), ZEMBRA_EINVAL);
  // The data may come in pieces, so long as they add up to the member's size.
  ASSERT_EQ(zembra_writer_write_data(writer.get(), data, 4), 0);
  ASSERT_EQ(zembra_writer_write_data(writer.get(), data + 4, 6), 0);
  ASSERT_EQ(zembra_writer_close(writer.get()), 0);
  // The padding, the end blocks and the fill of the record match too, so the result cannot be told
  // from the input.
  EXPECT_TRUE(out == in.bytes);
}

// Each call is refused and writes nothing; the writer goes on after it.
TEST(CopyRefuses, WithoutAMemberAndForARefusedOne) {
  // The records announce GNU sparse format 1.0, which the plain member after them does not carry
  // out, so the reader refuses it.
  const std::string refused =
      pax_header({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}}) + member("bad", "x");
  Memory in{ended(refused + member("good", "fine"))};
  std::string out;
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &in);
  const zembra::writer_ptr writer = zembra::open_writer(to_string, &out);
  // No member has been read yet, so there is nothing to copy and no data offset to give.
  EXPECT_EQ(zembra_writer_copy_member(writer.get(), reader.get()), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_copy_headers(writer.get(), reader.get()), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_reader_data_offset(reader.get()), -1);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), ZEMBRA_EREFUSED);
  // The reader's status comes back through the writer, with the reader's message, so a caller can
  // report from the writer alone.
  EXPECT_EQ(zembra_writer_copy_member(writer.get(), reader.get()), ZEMBRA_EREFUSED);
  EXPECT_EQ(std::string(zembra_writer_message(writer.get())), zembra_reader_message(reader.get()));
  EXPECT_EQ(zembra_writer_copy_headers(writer.get(), reader.get()), ZEMBRA_EREFUSED);
  EXPECT_TRUE(out.empty());
  // A refused member does not end the reading: the next one is found behind it.
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  EXPECT_EQ(zembra_writer_copy_member(writer.get(), reader.get()), 0);
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), ZEMBRA_END);
  // After the end there is no current member any more, and the last one copied must not be copied
  // again.
  EXPECT_EQ(zembra_writer_copy_member(writer.get(), reader.get()), ZEMBRA_EINVAL);
  ASSERT_EQ(zembra_writer_close(writer.get()), 0);
  // Only the good member is there: none of the refused calls left bytes or stopped the writer.
  EXPECT_TRUE(out == ended(member("good", "fine")));
  EXPECT_EQ(zembra_reader_set_option(reader.get(), ZEMBRA_READ_GLOBAL_HEADERS, 2), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_reader_set_option(reader.get(), 0, 1), ZEMBRA_EINVAL);
}

// The header promises 5000 bytes, but the archive is cut at 1024, after 512 of them. The writer
// cannot finish such a member, so the error stays with it as it does with the reader: closing the
// one and advancing the other both return it.
TEST(CopyMember, EndsBothWhenTheArchiveEndsInItsData) {
  Memory in{member("short", std::string(5000, 's')).substr(0, 1024)};
  std::string out;
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &in);
  const zembra::writer_ptr writer = zembra::open_writer(to_string, &out);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  EXPECT_EQ(zembra_writer_copy_member(writer.get(), reader.get()), ZEMBRA_EBROKEN);
  EXPECT_EQ(std::string(zembra_writer_message(writer.get())), "unexpected end of archive");
  EXPECT_EQ(zembra_writer_close(writer.get()), ZEMBRA_EBROKEN);
  EXPECT_EQ(zembra_reader_next(reader.get(), &m), ZEMBRA_EBROKEN);
}

// Owns a temporary file, its descriptor and its name. Creation may fail, so each test checks fd
// before using it.
struct TempFile {
  TempFile() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; taken as it is, it would put the file in the root
    // directory.
    path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zembra-copy-XXXXXX";
    // mkstemp() writes the chosen name over the X's in path, which is the name the destructor
    // unlinks.
    fd = mkstemp(path.data());
  }
  ~TempFile() {
    // After a failed creation there is nothing to close, and path names no file of ours.
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
    }
  }
  // A copy would close the descriptor and unlink the name a second time.
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  std::string path;
  int fd;
};

// From a regular file, the data is where the offset says; from a read
// function, there is no offset.
TEST(DataOffset, PointsAtTheDataInTheArchiveFile) {
  // The members stand behind headers of different length: b has a comment record of more than one
  // block before it, so its offset comes out right only if those blocks are counted.
  const std::string members = pax_header({{"global", "g"}}, 'g') + member("a", "first data") +
                              pax_header({{"comment", std::string(700, 'c')}}) +
                              member("b", "second");
  const std::string archive = ended(members);
  TempFile file;
  ASSERT_GE(file.fd, 0);
  // pwrite() does not move the file position, so the reader, which is given the same descriptor,
  // starts at 0.
  ASSERT_EQ(pwrite(file.fd, archive.data(), archive.size(), 0),
            static_cast<ssize_t>(archive.size()));
  const zembra::reader_ptr reader = zembra::open_reader(file.fd);
  ASSERT_EQ(zembra_reader_set_option(reader.get(), ZEMBRA_READ_GLOBAL_HEADERS, 1), 0);
  // Before the first member there is no data to point at, and the same holds after the last one,
  // below.
  EXPECT_EQ(zembra_reader_data_offset(reader.get()), -1);
  std::vector<std::string> found;
  zembra_member *m = nullptr;
  while (zembra_reader_next(reader.get(), &m) == 0) {
    const int64_t offset = zembra_reader_data_offset(reader.get());
    // A global header is handed out as a member but has no data, and so no offset.
    if (zembra_member_type(m) == 'g') {
      EXPECT_EQ(offset, -1);
      continue;
    }
    std::string data(static_cast<std::size_t>(zembra_member_size(m)), '\0');
    // Reads past the reader, at the offset it gave. pread() leaves the file position alone, so the
    // reader goes on undisturbed.
    ASSERT_EQ(pread(file.fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    found.push_back(data);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"first data", "second"}));
  EXPECT_EQ(zembra_reader_data_offset(reader.get()), -1);

  // The same bytes through a read function: the reader cannot know where they lie in a file, so it
  // gives no offset even for a member with data.
  Memory in{archive};
  const zembra::reader_ptr piped = zembra::open_reader(from_memory, &in);
  ASSERT_EQ(zembra_reader_next(piped.get(), &m), 0);
  EXPECT_EQ(zembra_reader_data_offset(piped.get()), -1);
}

// An archive given in pieces, so that the test can work out the offsets from the pieces' lengths
// and not from the reader.
struct OffsetCase {
  const char *name;
  std::vector<std::string> members; // each one's bytes, headers first
  std::string after;                // what follows the last member
  // Decides what counts as one piece: when false, a global header stands in the same string as the
  // member after it, and when true, it has a string of its own.
  bool global_members;
  int64_t end; // -1: the end is where the members stop
};

void PrintTo(const OffsetCase &c, std::ostream *out) { *out << c.name; }

class Offsets : public ::testing::TestWithParam<OffsetCase> {};

// Each member's headers start where the bytes before it stop; the end is
// the first zero block, or where the archive stops without one.
TEST_P(Offsets, OfEachMembersHeadersAndOfTheEnd) {
  const OffsetCase &c = GetParam();
  std::string archive;
  std::vector<int64_t> starts;
  for (const std::string &m : c.members) {
    // Taken before the piece is added. In the row "plain", a is a header and a block of data, so
    // the starts are 0 and 1024, and the end is 1536.
    starts.push_back(static_cast<int64_t>(archive.size()));
    archive += m;
  }
  // Worked out before c.after is added, since the end is where the zero blocks begin and not where
  // the file stops.
  const int64_t end = c.end >= 0 ? c.end : static_cast<int64_t>(archive.size());
  archive += c.after;
  TempFile file;
  ASSERT_GE(file.fd, 0);
  ASSERT_EQ(pwrite(file.fd, archive.data(), archive.size(), 0),
            static_cast<ssize_t>(archive.size()));
  const zembra::reader_ptr reader = zembra::open_reader(file.fd);
  ASSERT_EQ(zembra_reader_set_option(reader.get(), ZEMBRA_READ_GLOBAL_HEADERS, c.global_members),
            0);
  // There is no header offset before the first member, nor after the end.
  EXPECT_EQ(zembra_reader_header_offset(reader.get()), -1);
  std::vector<int64_t> found;
  zembra_member *m = nullptr;
  while (zembra_reader_next(reader.get(), &m) == 0) {
    // The end is not known while members still come; it is given once the reader has reached it.
    EXPECT_EQ(zembra_reader_end_offset(reader.get()), -1);
    found.push_back(zembra_reader_header_offset(reader.get()));
  }
  EXPECT_EQ(found, starts);
  EXPECT_EQ(zembra_reader_header_offset(reader.get()), -1);
  EXPECT_EQ(zembra_reader_end_offset(reader.get()), end);
}

// When global headers are not members, the headers of the member after this one start here, at the
// global header, and not at the member's own header.
const std::string kGlobal = pax_header({{"comment", "g"}}, 'g');
// The record is longer than 512 bytes, so it takes two blocks after its own header, all counted
// among the headers of the member that follows.
const std::string kExtended = pax_header({{"comment", std::string(700, 'c')}});

// A reader that appends or cuts needs the end to be right in the odd rows too: with no end blocks
// or a last block cut short it is still 1024, where the member stops, and a single zero block ends
// the archive, so the member behind it is not found. The names have spaces, which googletest does
// not allow in test names, so the tests are numbered.
INSTANTIATE_TEST_SUITE_P(
    Archives, Offsets,
    ::testing::Values(
        OffsetCase{"plain", {member("a", "data"), member("b", "")}, end_blocks(), false, -1},
        OffsetCase{"headers before members",
                   {kGlobal + member("a", "first"), kExtended + member("b", "second")},
                   end_blocks() + std::string(9216, '\0'),
                   false,
                   -1},
        OffsetCase{"global headers as members",
                   {kGlobal, member("a", "first"), kExtended + member("b", "x")},
                   end_blocks(),
                   true,
                   -1},
        OffsetCase{
            "a long name", {long_name_member("data"), member("b", "")}, end_blocks(), false, -1},
        OffsetCase{"no end blocks", {member("a", "data")}, "", false, -1},
        OffsetCase{
            "a last block cut short", {member("a", "data")}, std::string(100, '\0'), false, -1},
        OffsetCase{"one zero block, then more",
                   {member("a", "data")},
                   std::string(512, '\0') + member("hidden", "x"),
                   false,
                   -1}));

// The two ways to have no offsets: the bytes come from a function, or from a file that is
// compressed, where a place in the archive is not a place in the file.
TEST(NoOffsets, WithoutAFileReadAsItIs) {
  const std::string archive = ended(member("a", "data"));
  Memory in{archive};
  const zembra::reader_ptr piped = zembra::open_reader(from_memory, &in);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(piped.get(), &m), 0);
  EXPECT_EQ(zembra_reader_header_offset(piped.get()), -1);
  ASSERT_EQ(zembra_reader_next(piped.get(), &m), ZEMBRA_END);
  EXPECT_EQ(zembra_reader_end_offset(piped.get()), -1);

  TempFile file;
  ASSERT_GE(file.fd, 0);
  {
    // The block ends the writer's life before the descriptor is used again for reading.
    const zembra::writer_ptr writer = zembra::open_writer(file.fd);
    // Has to be set before the header is written, as the output is compressed from its first byte.
    ASSERT_EQ(
        zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_COMPRESSION, ZEMBRA_COMPRESSION_GZIP),
        0);
    const zembra::member_ptr written = zembra::new_member();
    ASSERT_EQ(zembra_member_set_name(written.get(), "a", 1), 0);
    ASSERT_EQ(zembra_writer_write_header(writer.get(), written.get()), 0);
    ASSERT_EQ(zembra_writer_close(writer.get()), 0);
  }
  // The writer wrote through this descriptor and left its position at the end, and the reader
  // starts from wherever it stands.
  ASSERT_EQ(lseek(file.fd, 0, SEEK_SET), 0);
  const zembra::reader_ptr compressed = zembra::open_reader(file.fd);
  // The reader is not told about the compression; it has to find the member all the same.
  ASSERT_EQ(zembra_reader_next(compressed.get(), &m), 0);
  EXPECT_EQ(zembra_reader_header_offset(compressed.get()), -1);
  ASSERT_EQ(zembra_reader_next(compressed.get(), &m), ZEMBRA_END);
  EXPECT_EQ(zembra_reader_end_offset(compressed.get()), -1);
}

// Members appended after part of a record: the end fills that record.
TEST(RecordFilled, TheEndFillsTheRecordBegunBefore) {
  // The member is a lone header, so with the two zero blocks 1536 bytes are needed. After 0 or 512
  // bytes they fit, giving 10240 and 9728 bytes of output. After 9216 or 9728 they do not, and the
  // output runs to the end of the next record: 11264 and 10752 bytes.
  for (const int64_t filled : {int64_t{0}, int64_t{512}, int64_t{9216}, int64_t{9728}}) {
    std::string out;
    const zembra::writer_ptr writer = zembra::open_writer(to_string, &out);
    // Tells the writer how much of the current record is there already. Those bytes are not in its
    // output, which is why the expected size leaves them out.
    ASSERT_EQ(zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_RECORD_FILLED, filled), 0);
    const zembra::member_ptr written = zembra::new_member();
    ASSERT_EQ(zembra_member_set_name(written.get(), "a", 1), 0);
    ASSERT_EQ(zembra_writer_write_header(writer.get(), written.get()), 0);
    ASSERT_EQ(zembra_writer_close(writer.get()), 0);
    // A header and the two zero blocks, in the record or in the next one.
    const int64_t expected = filled + 1536 <= 10240 ? 10240 - filled : 20480 - filled;
    EXPECT_EQ(static_cast<int64_t>(out.size()), expected) << filled;
  }
}

TEST(RecordFilled, RefusesWhatIsNoPartOfARecordAndLateCalls) {
  std::string out;
  const zembra::writer_ptr writer = zembra::open_writer(to_string, &out);
  // A negative count, one that is no multiple of 512, and a whole record, which is not a part of
  // one.
  for (const int64_t value : {int64_t{-512}, int64_t{100}, int64_t{10240}}) {
    EXPECT_EQ(zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_RECORD_FILLED, value),
              ZEMBRA_EINVAL)
        << value;
  }
  const zembra::member_ptr written = zembra::new_member();
  ASSERT_EQ(zembra_member_set_name(written.get(), "a", 1), 0);
  ASSERT_EQ(zembra_writer_write_header(writer.get(), written.get()), 0);
  // A valid value, but a header is out already, so the place in the record can no longer be
  // changed.
  EXPECT_EQ(zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_RECORD_FILLED, 512), ZEMBRA_EINVAL);
  ASSERT_EQ(zembra_writer_close(writer.get()), 0);
  // The refused values left no trace: the output is one full record, as with nothing filled.
  EXPECT_EQ(out.size(), 10240U);
}

// A global header that sets path, size and uid is in force in the copy:
// the members written after it must still read back as written.
TEST(GlobalsInForce, AreStatedAgainByTheHeadersWrittenAfterThem) {
  Memory in{ended(pax_header({{"path", "global-name"}, {"size", "3"}, {"uid", "77"}}, 'g') +
                  member("x", "abc"))};
  std::string out;
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &in);
  const zembra::writer_ptr writer = zembra::open_writer(to_string, &out);
  ASSERT_EQ(zembra_reader_set_option(reader.get(), ZEMBRA_READ_GLOBAL_HEADERS, 1), 0);
  zembra_member *m = nullptr;
  // This is the global header, now a member of its own. The file x behind it is not read or
  // copied; it only gives the archive something to end with.
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  ASSERT_EQ(zembra_writer_copy_member(writer.get(), reader.get()), 0);

  const zembra::member_ptr plain = zembra::new_member();
  ASSERT_EQ(zembra_member_set_name(plain.get(), "mine", 4), 0);
  ASSERT_EQ(zembra_member_set_size(plain.get(), 5), 0);
  ASSERT_EQ(zembra_member_set_uid(plain.get(), 5), 0);
  // The caller's own uid record, beside the uid field. It agrees with the field, and the member
  // must read back with 5 whichever of the two the writer states.
  ASSERT_EQ(zembra_member_add_pax_record(plain.get(), "uid", 3, "5", 1), 0);
  ASSERT_EQ(zembra_writer_write_header(writer.get(), plain.get()), 0);
  ASSERT_EQ(zembra_writer_write_data(writer.get(), "hello", 5), 0);

  // A sparse member needs more care than a plain one, as its name and size are stated in sparse
  // records of their own, which a global path or size must not override.
  const zembra::member_ptr holey = zembra::new_member();
  ASSERT_EQ(zembra_member_set_name(holey.get(), "dir/holey", 9), 0);
  zembra_entry *map = zembra_entry_new();
  ASSERT_NE(map, nullptr);
  zembra_entry_set_size(map, 8192);
  // One region of 4 bytes at 4096 in a file of 8192: the rest is holes, and "tail" is all the data
  // there is to write.
  ASSERT_EQ(zembra_entry_sparse_add_checked(map, 4096, 4), 0);
  ASSERT_EQ(zembra_member_set_sparse_map(holey.get(), map), 0);
  // The map is freed before the header is written, so the member must not depend on it from here
  // on.
  zembra_entry_free(map);
  ASSERT_EQ(zembra_writer_write_header(writer.get(), holey.get()), 0);
  ASSERT_EQ(zembra_writer_write_data(writer.get(), "tail", 4), 0);
  ASSERT_EQ(zembra_writer_close(writer.get()), 0);

  Memory written{out};
  // Read with the default option, so the global header is applied and not handed out, and the
  // first member found is "mine".
  const zembra::reader_ptr back = zembra::open_reader(from_memory, &written);
  ASSERT_EQ(zembra_reader_next(back.get(), &m), 0) << zembra_reader_message(back.get());
  // Had the writer not stated them again, the global header would make these "global-name", 3 and
  // 77.
  EXPECT_EQ(zembra::member_name(m), "mine");
  EXPECT_EQ(zembra_member_size(m), 5);
  EXPECT_EQ(zembra_member_uid(m), 5);
  EXPECT_EQ(zembra_member_sparse_format(m), ZEMBRA_SPARSE_NONE);
  ASSERT_EQ(zembra_reader_next(back.get(), &m), 0) << zembra_reader_message(back.get());
  EXPECT_EQ(zembra::member_name(m), "dir/holey");
  // The size of the full file with its holes, neither the 4 bytes of data nor the 3 of the global
  // header.
  EXPECT_EQ(zembra_member_size(m), 8192);
  EXPECT_EQ(zembra_member_sparse_format(m), ZEMBRA_SPARSE_PAX_10);
  EXPECT_EQ(zembra_reader_next(back.get(), &m), ZEMBRA_END) << zembra_reader_message(back.get());
}

} // namespace
