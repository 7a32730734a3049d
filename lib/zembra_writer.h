/* SPDX-License-Identifier: MIT */
// The archive being written: ustar blocks, pax extended headers for what
// ustar cannot hold, and the buffered output in 512-byte blocks, padded as
// GNU tar pads. Internal to the library; never installed.
#ifndef ZEMBRA_WRITER_H
#define ZEMBRA_WRITER_H

#include "zembra_codec.h"
#include "zembra_entry.h"
#include "zembra_tar_metadata.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ze_tar {

// A caller's sink of archive bytes: takes some of `data`, returns the
// count (more than 0), or -1 with errno set.
using WriteFunction = std::ptrdiff_t (*)(void *user_data, const void *data, std::size_t length);

// The archive being written, in 512-byte blocks, padded as GNU tar pads.
class Output {
public:
  explicit Output(int fd);
  // Never copies in the kernel: the function's sink is only written.
  Output(WriteFunction function, void *user_data);
  bool write(const void *data, std::size_t length);
  // `length` bytes of the file `in` from `offset`, in the kernel where the
  // archive is a regular file. false only when the archive cannot be
  // written; `*copied` falls short when `in` ended (errno 0) or failed.
  bool copy_from(int in, int64_t offset, int64_t length, int64_t *copied);
  bool write_zeros(uint64_t length);
  // Zeros up to the next 512-byte boundary.
  bool pad_block();
  // The two zero blocks and the padding of the last 10240-byte record.
  bool finish();
  // Compresses everything written from now on (nullptr: nothing); a
  // compressed archive is never written in the kernel.
  void set_encoder(std::unique_ptr<Encoder> encoder);
  // A member's first header comes next: where a seekable stream starts a frame.
  bool member_starts();
  // Its headers are all written: a seekable stream ends a block there.
  bool headers_end();
  [[nodiscard]] uint64_t written() const { return written_; }
  // The bytes of the last record that are in the archive before the first
  // one written here, which finish() pads as part of that record.
  void set_record_filled(uint64_t filled) { record_filled_ = filled; }
  [[nodiscard]] int fd() const { return fd_; }
  // The errno of the first failed write, 0 while none failed.
  [[nodiscard]] int error() const { return error_; }
  // What the buffer holds, written out now.
  bool flush();

private:
  bool write_through(const void *data, std::size_t length);
  bool sink(const void *data, std::size_t length);
  bool encode(const void *data, std::size_t length, bool finish);
  bool encode(InBuffer &in, bool finish);
  bool encode_from(int in, int64_t offset, int64_t length, int64_t *copied);
  bool call_through(const unsigned char *data, std::size_t length);
  int fd_;
  WriteFunction function_ = nullptr;
  void *user_data_ = nullptr;
  bool kernel_copy_ = false;
  bool splice_ = false; // to a pipe
  int error_ = 0;
  uint64_t written_ = 0;
  uint64_t record_filled_ = 0;
  std::size_t capacity_; // written out when full
  std::vector<unsigned char> buffer_;
  std::unique_ptr<Encoder> encoder_;
  std::vector<unsigned char> compressed_;
};

// The header layouts the writer makes, as GNU tar's --format names them.
enum class Format { pax, gnu, oldgnu, ustar, v7 };

// ustar and v7 hold no sparse map: their files are stored whole.
inline bool stores_holes(Format format) { return format != Format::ustar && format != Format::v7; }

struct HeaderFields : Metadata {
  int64_t size = 0; // the data bytes that follow
  uint32_t devmajor = 0;
  uint32_t devminor = 0;
  // An old GNU sparse member's map as gnu_sparse_map() gives it; "" for
  // any other member.
  std::string gnu_map;
  // The name stands in for one given elsewhere (GNU.sparse.name): when it
  // does not fit ustar it is cut short rather than repeated in a pax record,
  // which readers would take over the real name.
  bool placeholder_name = false;
};

using PaxRecords = std::vector<std::pair<std::string, std::string>>;

// "LEN KEY=VALUE\n", LEN counting itself.
std::string pax_record(const std::string &key, const std::string &value);

// Makes `fields` the header of a GNU sparse 1.0 member of `real_size`
// bytes: the records that give its real name and size, before the others,
// and the name DIR/GNUSparseFile.0/BASE in its place (always 0, so that the
// same files give the same archive).
PaxRecords as_sparse_1_0(HeaderFields &fields, int64_t real_size, PaxRecords others);

// The 1.0 map text of `map`, which the encoder first rewrites into the form
// it stores (see zembra_entry_sparse_encode_pax1); 0 or its status.
int sparse_map_text(zembra_entry *map, std::string &text);
// The bytes of data a map's regions hold.
int64_t map_data_bytes(zembra_entry *map);

// Rewrites `map` as zembra_entry_sparse_encode_pax1() does and gives it
// as old GNU 'S' members store it: a block whose bytes 386 to 494 are the
// header's part (the first four regions, the extension flag and the real
// size), then the extension blocks of 21 regions each; the regions end
// with (size, 0), as GNU tar's. 0, or the encoder's status.
int gnu_sparse_map(zembra_entry *map, std::string &blocks);

// `value` in `width` bytes as GNU tar writes numbers: octal digits and a
// NUL, or base-256 (the first byte 0x80, or 0xFF below 0) when octal
// cannot hold it.
void put_gnu_number(unsigned char *field, std::size_t width, int64_t value);

// Why the member cannot be stored in `format`, in GNU tar's words ("file
// name is too long (max 256)"); "" when it can.
std::string format_refusal(const HeaderFields &fields, Format format);

// What the caller asked of the headers: the format, the records left out
// (by shell patterns of their keys) and the template of the extended
// headers' names (GNU tar's --format, --pax-option delete= and
// exthdr.name=).
struct PaxPolicy {
  Format format = Format::pax;
  std::vector<std::string> deleted;
  bool named = false; // false: GNU's own names, DIR/PaxHeaders/BASE
  std::string name_template;
};

// Writes the member's headers. In pax, an extended header first when
// `extra` is not empty or a field does not fit ustar, then the ustar
// header; in gnu and oldgnu, 'K' and 'L' members for long link targets and
// names, then the header (and an 'S' member's extension blocks); in ustar
// and v7 their header alone, which must fit (format_refusal()). Only pax
// keeps `extra`.
bool write_headers(Output &out, const HeaderFields &fields, const PaxRecords &extra,
                   const PaxPolicy *policy = nullptr);

// A global extended header ('g') named `name`, holding `records`.
bool write_global_header(Output &out, const std::string &name, const PaxRecords &records);

} // namespace ze_tar

#endif
