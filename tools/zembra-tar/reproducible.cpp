// SPDX-License-Identifier: MIT
// The arguments of the options of reproducible archives, in the forms GNU
// tar 1.34 takes (its dates only as far as scripts use them).
#include "reproducible.h"

#include "zembra_archive.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace ztar {

namespace {

// The set-user-ID, set-group-ID and sticky bits and the nine permission bits; adjust_mode drops
// whatever lies above them, such as a file type.
constexpr uint32_t kAllBits = 07777;
constexpr uint32_t kLargestId = 4294967295U; // (uid_t) -1: GNU keeps the file's own

// False when nothing follows `from`, so an empty number, or a sign with no digits after it, is
// refused before std::stoll can throw on it.
bool all_digits(const std::string &text, std::size_t from = 0) {
  return text.size() > from && text.find_first_not_of("0123456789", from) == std::string::npos;
}

// Reads `count` digits at `at` into `value`.
bool read_number(const std::string &text, std::size_t &at, std::size_t count, int &value) {
  // `at` moves only on success, and the small fixed counts the callers pass keep std::stoi within
  // an int.
  if (at + count > text.size() || !all_digits(text.substr(at, count))) {
    return false;
  }
  value = std::stoi(text.substr(at, count));
  at += count;
  return true;
}

bool read_separator(const std::string &text, std::size_t &at, const char *choices) {
  if (at >= text.size() || std::strchr(choices, text[at]) == nullptr) {
    return false;
  }
  ++at;
  return true;
}

// "@SECONDS[.FRACTION]", the fraction to the nanosecond (a negative time's
// counted back from the second after it, as GNU counts it).
bool parse_epoch(const std::string &text, int64_t &seconds, uint32_t &nanoseconds) {
  std::size_t end = text.find('.');
  const std::string whole = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  // The sign is skipped for the digit check only; std::stoll reads it again below. Eighteen
  // characters at most, sign included, always fit an int64_t.
  const std::size_t sign = !whole.empty() && (whole[0] == '-' || whole[0] == '+') ? 1 : 0;
  if (!all_digits(whole, sign) || whole.size() > 18 ||
      (end != std::string::npos && !all_digits(text, end + 1))) {
    return false;
  }
  seconds = std::stoll(whole);
  nanoseconds = 0;
  if (end != std::string::npos) {
    // Padding with zeros and cutting to nine digits turns any fraction into nanoseconds: ".25"
    // becomes "250000000", and digits past the ninth are dropped.
    const std::string digits = (text.substr(end + 1) + "000000000").substr(0, 9);
    nanoseconds = static_cast<uint32_t>(std::stoul(digits));
    // The nanoseconds must count forward from the second: "@-1.25" reads as -1 and 250000000, and
    // becomes -2 and 750000000. The sign comes from the text because "-0" parses to plain 0, which
    // would lose it.
    if (nanoseconds > 0 && !whole.empty() && whole[0] == '-') {
      seconds -= 1;
      nanoseconds = 1000000000U - nanoseconds;
    }
  }
  return true;
}

// "YYYY-MM-DD[( |T)HH:MM[:SS]][ UTC|Z]".
bool parse_calendar(const std::string &text, int64_t &seconds) {
  std::tm tm{};
  std::size_t at = 0;
  int year = 0;
  int month = 0;
  if (!read_number(text, at, 4, year) || !read_separator(text, at, "-") ||
      !read_number(text, at, 2, month) || !read_separator(text, at, "-") ||
      !read_number(text, at, 2, tm.tm_mday)) {
    return false;
  }
  // A space before 'U' starts the zone, not a time, so it stays unread here and " UTC" can follow
  // a bare date.
  if (at < text.size() && (text[at] == ' ' || text[at] == 'T') && at + 1 < text.size() &&
      text[at + 1] != 'U') {
    ++at;
    if (!read_number(text, at, 2, tm.tm_hour) || !read_separator(text, at, ":") ||
        !read_number(text, at, 2, tm.tm_min)) {
      return false;
    }
    // Seconds may be left out, but a colon after the minutes must be followed by two digits.
    if (at < text.size() && text[at] == ':' &&
        !(read_separator(text, at, ":") && read_number(text, at, 2, tm.tm_sec))) {
      return false;
    }
  }
  const std::string zone = text.substr(at);
  const bool utc = zone == " UTC" || zone == "Z" || zone == " Z";
  if ((!utc && !zone.empty()) || month < 1 || month > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return false;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  // A negative tm_isdst makes mktime work out itself whether daylight saving time holds at that
  // local time.
  tm.tm_isdst = -1;
  const int day = tm.tm_mday;
  const std::time_t t = utc ? timegm(&tm) : std::mktime(&tm);
  // Both conversions normalize `tm` in place, so 2023-02-31 comes back as 3 March, and 3 differs
  // from the 31 saved in `day`.
  if (tm.tm_mday != day) { // the 31st of a shorter month rolled over
    return false;
  }
  seconds = static_cast<int64_t>(t);
  return true;
}

} // namespace

bool parse_sort(const std::string &text, int &sort, std::string &error) {
  static const std::array<std::pair<const char *, int>, 3> kSorts = {
      {{"none", ZEMBRA_SORT_NONE}, {"name", ZEMBRA_SORT_NAME}, {"inode", ZEMBRA_SORT_INODE}}};
  // Counts the choices that begin with `text`. "na" fits only "name" and is taken; "n" fits "none"
  // and "name", which makes it ambiguous. `sort` holds an answer only when the result is true.
  int found = 0;
  for (const auto &[name, value] : kSorts) {
    if (text == name) {
      sort = value;
      return true;
    }
    if (!text.empty() && std::strncmp(name, text.c_str(), text.size()) == 0) {
      sort = value;
      ++found;
    }
  }
  if (found == 1) {
    return true;
  }
  error = std::string(found == 0 ? "invalid" : "ambiguous") + " argument '" + text +
          "' for '--sort'\nValid arguments are:";
  for (const auto &choice : kSorts) {
    error += std::string("\n  - '") + choice.first + "'";
  }
  return false;
}

bool parse_date(const std::string &text, int64_t &seconds, uint32_t &nanoseconds,
                std::string &error, bool &sample_missing) {
  sample_missing = false;
  // parse_calendar has no fraction to give, so a calendar date relies on this zero.
  nanoseconds = 0;
  if (!text.empty() && (text[0] == '/' || text[0] == '.')) {
    struct stat info {};
    if (stat(text.c_str(), &info) != 0) {
      error = text + ": Cannot stat: " + std::strerror(errno);
      sample_missing = true;
      return false;
    }
    seconds = info.st_mtim.tv_sec;
    nanoseconds = static_cast<uint32_t>(info.st_mtim.tv_nsec);
    return true;
  }
  if ((!text.empty() && text[0] == '@') ? parse_epoch(text, seconds, nanoseconds)
                                        : parse_calendar(text, seconds)) {
    return true;
  }
  error = "Unknown date format '" + text + "'";
  return false;
}

bool parse_owner(const std::string &text, bool group, Owner &owner, std::string &bad_id) {
  owner = Owner{};
  owner.given = true;
  owner.named = true;
  const std::size_t colon = text.find(':');
  // With a colon, the id comes from the text alone and the user and group databases are not asked,
  // so the name need not exist on this system.
  if (colon != std::string::npos) {
    owner.name = text.substr(0, colon);
    const std::string id = text.substr(colon + 1);
    const std::size_t sign = !id.empty() && id[0] == '+' ? 1 : 0;
    // The length is checked before std::stoll runs, so it cannot overflow; eleven characters leave
    // room for '+' and ten digits.
    if (!all_digits(id, sign) || id.size() > 11 || std::stoll(id) > kLargestId) {
      bad_id = id;
      return false;
    }
    owner.id = std::stoll(id) == kLargestId ? -1 : std::stoll(id);
    return true;
  }
  owner.name = text;
  if (group) {
    // The parameter `group` hides the type of that name, so `struct` is needed here.
    if (const struct group *gr = getgrnam(text.c_str())) {
      owner.id = gr->gr_gid;
      return true;
    }
  } else if (const struct passwd *pw = getpwnam(text.c_str())) {
    owner.id = pw->pw_uid;
    return true;
  }
  // Reached only when the lookup failed, so an account whose name is all digits wins over the
  // number. A name that is neither known nor a number is still accepted, with the id left at -1.
  if (all_digits(text)) { // a bare number is an id, stored without a name
    if (text.size() > 10 || std::stoll(text) > kLargestId) {
      bad_id = text;
      return false;
    }
    owner.name.clear();
    owner.id = std::stoll(text) == kLargestId ? -1 : std::stoll(text);
  }
  return true;
}

namespace {

// Each class has its special bit beside its rwx bits, so masking with these gives 's' its meaning:
// "u+s" is 06000 & 04700, which leaves 04000.
uint32_t who_bits(char who) {
  switch (who) {
  case 'u':
    return 04700;
  case 'g':
    return 02070;
  case 'o':
    return 01007;
  default:
    return kAllBits;
  }
}

bool compile_octal(const std::string &text, std::vector<ModeChange> &changes) {
  if (text.find_first_not_of("01234567") != std::string::npos || text.size() > 12) {
    return false;
  }
  const auto value = static_cast<uint32_t>(std::stoul(text, nullptr, 8));
  if (value > kAllBits) {
    return false;
  }
  ModeChange change;
  change.affected = kAllBits;
  change.value = value;
  // Fewer than five digits leave a directory's set-id bits as they are, as chmod does.
  change.mentioned = text.size() < 5 ? (value & 06000) | 01777 : kAllBits;
  changes.push_back(change);
  return true;
}

// The permissions after an operator: letters of rwxXst, or one of ugo to copy.
void compile_permissions(const std::string &text, std::size_t &at, ModeChange &change) {
  // Only one letter is copied, and it stands alone: in "g=uw" the 'w' is left unread, and
  // compile_mode then refuses the text. The value is the source's bits, not the target's.
  if (at < text.size() && std::strchr("ugo", text[at]) != nullptr) {
    change.kind = ModeChange::Kind::copy_existing;
    change.value = text[at] == 'u' ? 0700 : text[at] == 'g' ? 0070 : 0007;
    ++at;
    return;
  }
  for (; at < text.size(); ++at) {
    switch (text[at]) {
    case 'r':
      change.value |= 0444;
      break;
    case 'w':
      change.value |= 0222;
      break;
    case 'x':
      change.value |= 0111;
      break;
    case 'X':
      // No bits are added yet, since they depend on the mode the change meets; change_value adds
      // them.
      change.kind = ModeChange::Kind::execute_if_any;
      break;
    case 's':
      change.value |= 06000;
      break;
    case 't':
      change.value |= 01000;
      break;
    default:
      return;
    }
  }
}

} // namespace

namespace {

// One clause, "[ugoa]*([+-=]PERMS)+", from `at` to its end.
bool compile_clause(const std::string &text, std::size_t &at, std::vector<ModeChange> &changes) {
  uint32_t affected = 0;
  for (; at < text.size() && std::strchr("ugoa", text[at]) != nullptr; ++at) {
    affected |= who_bits(text[at]);
  }
  if (at >= text.size() || std::strchr("+-=", text[at]) == nullptr) {
    return false;
  }
  // Operators in a row share the users named before them: "u+r-w" gives two changes, both for the
  // user.
  while (at < text.size() && std::strchr("+-=", text[at]) != nullptr) {
    ModeChange change;
    change.op = text[at++];
    change.affected = affected;
    compile_permissions(text, at, change);
    // A copy's value names the source class, so masking it with the target would empty it: for
    // "g=u", 0700 & 02070 is 0.
    if (change.kind != ModeChange::Kind::copy_existing) {
      change.value &= affected != 0 ? affected : kAllBits;
    }
    change.mentioned = affected != 0 ? affected & change.value : change.value;
    changes.push_back(change);
  }
  return true;
}

// The bits a change sets, clears or keeps in `mode`.
uint32_t change_value(const ModeChange &change, uint32_t mode, bool is_directory) {
  uint32_t value = change.value;
  if (change.kind == ModeChange::Kind::copy_existing) {
    value &= mode;
    // Whatever the source class holds is spread over all three classes, and adjust_mode then keeps
    // the target's share. "g=u" on a file at 0750 gives 0777 here, then 0070, and the mode becomes
    // 0770.
    value = ((value & 0444) != 0 ? 0444U : 0U) | ((value & 0222) != 0 ? 0222U : 0U) |
            ((value & 0111) != 0 ? 0111U : 0U);
  } else if (change.kind == ModeChange::Kind::execute_if_any &&
             ((mode & 0111) != 0 || is_directory)) {
    value |= 0111;
  }
  return value;
}

} // namespace

bool compile_mode(const std::string &text, std::vector<ModeChange> &changes) {
  changes.clear();
  // A leading octal digit settles the form, so "7u" is refused rather than tried as symbolic.
  if (!text.empty() && text[0] >= '0' && text[0] <= '7') {
    return compile_octal(text, changes);
  }
  std::size_t at = 0;
  for (;;) {
    if (!compile_clause(text, at, changes)) {
      return false;
    }
    if (at == text.size()) {
      return true;
    }
    if (text[at] != ',') {
      return false;
    }
    // Another clause must follow the comma, so "u+r," fails on the next round.
    ++at;
  }
}

uint32_t adjust_mode(const std::vector<ModeChange> &changes, uint32_t mode, bool is_directory,
                     uint32_t mask) {
  // The changes apply in order, each to the mode the one before it left, so a later 'X' or copy
  // sees bits set earlier.
  for (const ModeChange &change : changes) {
    // A directory's set-id bits change only when the clause names them.
    const uint32_t omitted = is_directory ? 06000 & ~change.mentioned : 0;
    uint32_t value = change_value(change, mode, is_directory);
    // With no users named, the umask limits the change: "+w" under 022 adds 0222 & ~022, which is
    // 0200.
    value &= (change.affected != 0 ? change.affected : ~mask) & ~omitted;
    if (change.op == '=') {
      // '=' clears the named classes outside `value`, or everything when none is named, except the
      // directory bits in `omitted`.
      const uint32_t kept = (change.affected != 0 ? ~change.affected : 0) | omitted;
      mode = (mode & kept) | value;
    } else if (change.op == '+') {
      mode |= value;
    } else {
      mode &= ~value;
    }
  }
  return mode & kAllBits;
}

bool parse_pax_options(const std::string &text,
                       std::vector<std::pair<std::string, std::string>> &options,
                       std::string &bad_keyword) {
  std::size_t at = 0;
  // `at` ends one past the size, which stops the loop. Empty items are skipped, so an empty text
  // or a doubled comma is accepted.
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    end = end == std::string::npos ? text.size() : end;
    const std::string item = text.substr(at, end - at);
    at = end + 1;
    if (item.empty()) {
      continue;
    }
    const std::size_t eq = item.find('=');
    const std::string keyword = item.substr(0, eq);
    if (eq == std::string::npos || (keyword != "delete" && keyword != "exthdr.name")) {
      bad_keyword = keyword;
      return false;
    }
    // The item is split at its first '=', so a value may hold more of them but no comma. Pairs are
    // appended, and earlier entries in `options` stay.
    options.emplace_back(keyword, item.substr(eq + 1));
  }
  return true;
}

} // namespace ztar
