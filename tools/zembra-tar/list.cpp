// SPDX-License-Identifier: MIT
// -t: member names, or GNU tar's long listing with -v; --show-map adds each
// sparse member's data regions.
#include "compression.h"
#include "io.h"
#include "options.h"
#include "progress.h"
#include "reading.h"
#include "select.h"

#include "zembra_archive.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <langinfo.h>
#include <unistd.h>

namespace ztar {

namespace {

// What a listing shows of a member, read through the library's C API.
struct Listed {
  std::string name;
  std::string linkname;
  std::string uname;
  std::string gname;
  // type chooses the mode string's letter, the link text and whether device numbers are shown.
  // typeflag is looked at for '7', 'V' and 'M', and is the byte printed when the type is unknown.
  char type;
  char typeflag;
  uint32_t mode;
  int64_t uid;
  int64_t gid;
  int64_t size;
  int64_t devmajor;
  int64_t devminor;
  // Shown only for typeflag 'M'.
  int64_t continued_at;
  int64_t mtime;
};

Listed listed(const zembra_member *m) {
  Listed l{};
  l.name = std::string(zembra::member_name(m));
  l.linkname = std::string(zembra::member_linkname(m));
  std::size_t length = 0;
  const char *uname = zembra_member_uname(m, &length);
  l.uname.assign(uname, length);
  const char *gname = zembra_member_gname(m, &length);
  l.gname.assign(gname, length);
  l.type = static_cast<char>(zembra_member_type(m));
  l.typeflag = static_cast<char>(zembra_member_typeflag(m));
  l.mode = zembra_member_mode(m);
  l.uid = zembra_member_uid(m);
  l.gid = zembra_member_gid(m);
  l.size = zembra_member_size(m);
  zembra_member_device(m, &l.devmajor, &l.devminor);
  l.continued_at = zembra_member_continued_at(m);
  l.mtime = zembra_member_mtime(m, nullptr);
  return l;
}

// Types GNU tar lists but does not extract as what they say.
bool is_known_type(const Listed &m) {
  return std::strchr("0123456", m.type) != nullptr || m.typeflag == 'V' || m.typeflag == 'M';
}

// GNU tar's letter for the types that are not extracted as what they are.
char type_letter(const Listed &m) {
  // This decides before is_known_type does, because '7', 'V' and 'M' have letters of their own.
  if (m.typeflag == '7' || m.typeflag == 'V' || m.typeflag == 'M') {
    return m.typeflag == '7' ? 'C' : m.typeflag;
  }
  return is_known_type(m) ? '-' : '?';
}

// What GNU tar adds after the name of the types it does not extract as such.
std::string name_suffix(const Listed &m) {
  if (m.typeflag == 'V') {
    return "--Volume Header--";
  }
  if (m.typeflag == 'M') {
    return "--Continued at byte " + std::to_string(m.continued_at) + "--";
  }
  if (is_known_type(m)) {
    return {};
  }
  const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  return std::string(" unknown file type ") + (utf8 ? "\xE2\x80\x98" : "'") +
         printable(std::string(1, m.typeflag)) + (utf8 ? "\xE2\x80\x99" : "'");
}

std::string mode_string(const Listed &m) {
  std::string s = "----------";
  // A provisional letter: the switch replaces it for types '1' to '6', so it stays for plain files
  // and for the types type_letter tells apart.
  s[0] = type_letter(m);
  switch (m.type) {
  case '1':
    s[0] = 'h';
    break;
  case '2':
    s[0] = 'l';
    break;
  case '3':
    s[0] = 'c';
    break;
  case '4':
    s[0] = 'b';
    break;
  case '5':
    s[0] = 'd';
    break;
  case '6':
    s[0] = 'p';
    break;
  default:
    break;
  }
  const char *const rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // The mask moves from the owner's read bit down to the others' execute bit, in step with the
    // letters. Mode 0640 has 0400, 0200 and 0040 set, at i = 0, 1 and 3, and gives "rw-r-----".
    if ((m.mode & (0400U >> i)) != 0) {
      s[static_cast<std::size_t>(i + 1)] = rwx[i];
    }
  }
  // The set-id and sticky bits share the execute columns, so this must run after the loop has
  // filled them. A small letter means execute is set too: 04755 gives "rwsr-xr-x", 04644 gives
  // "rwSr--r--".
  const auto special = [&](std::size_t at, uint32_t bit, char on, char off) {
    if ((m.mode & bit) != 0) {
      s[at] = s[at] == 'x' ? on : off;
    }
  };
  special(3, 04000, 's', 'S');
  special(6, 02000, 's', 'S');
  special(9, 01000, 't', 'T');
  return s;
}

std::string time_string(int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[64];
  // A time the calendar conversion cannot represent, or one whose text does not fit the buffer, is
  // shown as plain seconds.
  if (localtime_r(&t, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

class LongListing {
public:
  void print(const Listed &m) {
    // An empty name falls back to the number, separately for user and group.
    const std::string owner = (m.uname.empty() ? std::to_string(m.uid) : m.uname) + "/" +
                              (m.gname.empty() ? std::to_string(m.gid) : m.gname);
    // A device shows its numbers where a file shows its size.
    const std::string size = m.type == '3' || m.type == '4'
                                 ? std::to_string(m.devmajor) + "," + std::to_string(m.devminor)
                                 : std::to_string(m.size);
    // The owner and size columns widen as longer ones come, as GNU tar's do.
    const std::size_t pad = owner.size() + 1 + size.size();
    // The width never shrinks, and is at least pad, so the unsigned subtraction below cannot wrap.
    // "root/root" with size 1234 makes 9 + 1 + 4 = 14, so 5 more spaces bring it to 19; a line of
    // 24 widens those after it to 24.
    width_ = pad > width_ ? pad : width_;
    std::string line = mode_string(m) + " " + owner + " " + std::string(width_ - pad, ' ') + size +
                       " " + time_string(m.mtime) + " " + printable(m.name) + name_suffix(m);
    if (m.type == '2') {
      line += " -> " + printable(m.linkname);
    } else if (m.type == '1') {
      line += " link to " + printable(m.linkname);
    }
    std::printf("%s\n", line.c_str());
  }

private:
  std::size_t width_ = 19;
};

void print_map(zembra_entry *map) {
  int64_t offset = 0;
  int64_t length = 0;
  zembra_entry_sparse_reset(map);
  // Any status but 0 ends the walk, the end of the map and an error alike.
  while (zembra_entry_sparse_next(map, &offset, &length) == 0) {
    std::printf("  %lld %lld\n", static_cast<long long>(offset), static_cast<long long>(length));
  }
}

} // namespace

int list_archive(const Options &options) {
  const int fd = open_archive_for_reading(options.archive);
  if (fd < 0) {
    return 2;
  }
  const zembra::reader_ptr reader = open_archive_reader(fd);
  if (!reader) {
    report_memory_exhausted();
    return 2;
  }
  Selection selection(options);
  LongListing listing;
  bool ended_early = false;
  // Kept from member to member, with the memory they hold.
  std::string name;
  std::string line;
  for (;;) {
    zembra_member *member = nullptr;
    const int status = zembra_reader_next(reader.get(), &member);
    if (status == ZEMBRA_END) {
      break;
    }
    // A refused member is let through, so that it is still listed before its refusal is reported
    // below. For other errors report_status decides: true goes on with the next member, false ends
    // the listing.
    if (status != 0 && status != ZEMBRA_EREFUSED) {
      if (!report_status(status, reader.get(), member, options.archive)) {
        ended_early = true;
        break;
      }
      continue;
    }
    name.assign(zembra::member_name(member));
    if (!selection.wants(name)) {
      continue;
    }
    clear_progress_line(); // the terminal may show both
    if (options.verbose) {
      listing.print(listed(member));
    } else {
      line.clear();
      ze_tar::append_escaped(line, name, false);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    if (status == ZEMBRA_EREFUSED) {
      // Standard output is buffered and standard error is not, so the flush puts the member's line
      // before the report about it.
      std::fflush(stdout);
      report(name, reason_after(zembra_reader_message(reader.get()), name));
      // A refused member's map is not printed.
      continue;
    }
    zembra_entry *map = zembra_member_sparse_map(member);
    if (options.show_map && map != nullptr) {
      print_map(map);
    }
  }
  std::fflush(stdout);
  selection.report_missing();
  close_archive(fd);
  // ended_early gives status 2 by itself, whether or not the failure flag was set.
  return anything_failed() || ended_early ? 2 : 0;
}

} // namespace ztar
