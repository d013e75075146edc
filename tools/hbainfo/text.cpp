#include "text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>
#include <utility>

namespace hbainfo {

namespace {

// The standard's status codes, by number.
constexpr std::array<const char*, 31> kStatusNames = {
    "HBA_STATUS_OK",
    "HBA_STATUS_ERROR",
    "HBA_STATUS_ERROR_NOT_SUPPORTED",
    "HBA_STATUS_ERROR_INVALID_HANDLE",
    "HBA_STATUS_ERROR_ARG",
    "HBA_STATUS_ERROR_ILLEGAL_WWN",
    "HBA_STATUS_ERROR_ILLEGAL_INDEX",
    "HBA_STATUS_ERROR_MORE_DATA",
    "HBA_STATUS_ERROR_STALE_DATA",
    "HBA_STATUS_SCSI_CHECK_CONDITION",
    "HBA_STATUS_ERROR_BUSY",
    "HBA_STATUS_ERROR_TRY_AGAIN",
    "HBA_STATUS_ERROR_UNAVAILABLE",
    "HBA_STATUS_ERROR_ELS_REJECT",
    "HBA_STATUS_ERROR_INVALID_LUN",
    "HBA_STATUS_ERROR_INCOMPATIBLE",
    "HBA_STATUS_ERROR_AMBIGUOUS_WWN",
    "HBA_STATUS_ERROR_LOCAL_BUS",
    "HBA_STATUS_ERROR_LOCAL_TARGET",
    "HBA_STATUS_ERROR_LOCAL_LUN",
    "HBA_STATUS_ERROR_LOCAL_SCSIID_BOUND",
    "HBA_STATUS_ERROR_TARGET_FCID",
    "HBA_STATUS_ERROR_TARGET_NODE_WWN",
    "HBA_STATUS_ERROR_TARGET_PORT_WWN",
    "HBA_STATUS_ERROR_TARGET_LUN",
    "HBA_STATUS_ERROR_TARGET_LUID",
    "HBA_STATUS_ERROR_NO_SUCH_BINDING",
    "HBA_STATUS_ERROR_NOT_A_TARGET",
    "HBA_STATUS_ERROR_UNSUPPORTED_FC4",
    "HBA_STATUS_ERROR_INCAPABLE",
    "HBA_STATUS_ERROR_TARGET_BUSY",
};

struct CodeName {
  std::uint32_t code;
  const char* name;
};

constexpr CodeName kPortTypes[] = {
    {1, "unknown"}, {2, "other"},   {3, "not present"},     {5, "N_Port"},
    {6, "NL_Port"}, {7, "FL_Port"}, {8, "F_Port"},          {9, "E_Port"},
    {10, "G_Port"}, {20, "L_Port"}, {21, "point-to-point"},
};

constexpr CodeName kPortStates[] = {
    {1, "unknown"},     {2, "online"},    {3, "offline"}, {4, "bypassed"},
    {5, "diagnostics"}, {6, "link down"}, {7, "error"},   {8, "loopback"},
};

constexpr CodeName kEvents[] = {
    {1, "LIP_OCCURRED"},       {2, "LINK_UP"}, {3, "LINK_DOWN"},
    {4, "LIP_RESET_OCCURRED"}, {5, "RSCN"},    {0xFFFF, "PROPRIETARY"},
};
constexpr CodeName kEventWords[] = {
    {1, "loop initialisation (LIP)"},
    {2, "link up"},
    {3, "link down"},
    {4, "LIP reset"},
    {5, "fabric change (RSCN)"},
    {0xFFFF, "proprietary event"},
};

// Speed bits and their rates.
struct SpeedBit {
  std::uint32_t bit;
  unsigned gbit;
};
// Rows follow the rate, not the bit value: 0x4 stands for 10 Gbit/s, while 0x8 stands for 4.
constexpr SpeedBit kSpeeds[] = {
    {0x1, 1}, {0x2, 2}, {0x8, 4}, {0x10, 8}, {0x4, 10}, {0x20, 16},
};
// Where the library reports each FC-4 type in the 32-byte set: FCP (type
// 8) is bit 0 of byte 1, IP bit 1 of byte 0.
struct Fc4Bit {
  std::size_t byte;
  std::uint8_t mask;
  const char* name;
};
constexpr Fc4Bit kFc4Types[] = {
    {0, 0x02, "IP"},
    {1, 0x01, "FCP"},
};

constexpr std::uint32_t kSpeedNotNegotiated = 1u << 15;

template <std::size_t N>
std::string Lookup(const CodeName (&table)[N], std::uint32_t code) {
  for (const CodeName& c : table) {
    if (c.code == code) return c.name;
  }
  return "code " + std::to_string(code);
}

std::string Join(const std::vector<unsigned>& values) {
  std::string out;
  for (unsigned v : values) {
    if (!out.empty()) out += ", ";
    out += std::to_string(v);
  }
  return out;
}

// The value 0 to 15, or -1 for anything else, which lets ParseWwn reject a misplaced separator as
// a bad digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string WwnText(const std::uint8_t (&wwn)[8]) {
  char text[24];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x",
                wwn[0], wwn[1], wwn[2], wwn[3], wwn[4], wwn[5], wwn[6], wwn[7]);
  return text;
}

std::optional<std::vector<std::uint8_t>> ParseWwn(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  // Eight digit pairs with seven separators make 23 characters; bare digits make 16. Accepting
  // only these two lengths is also what keeps text[i + 1] in range below, as the loop consumes
  // exactly that many characters.
  const bool separated = text.size() == 23;
  if (!separated && text.size() != 16) return std::nullopt;
  while (out.size() < 8) {
    // The first byte has no separator before it. Each separator is checked on its own, so ':' and
    // '-' may be mixed in one WWN.
    if (separated && !out.empty()) {
      if (text[i] != ':' && text[i] != '-') return std::nullopt;
      ++i;
    }
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "2f" gives 2 * 16 + 15 = 47.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string StatusName(std::uint32_t status) {
  if (status < kStatusNames.size()) return kStatusNames[status];
  return "status " + std::to_string(status);
}

std::string StatusText(std::uint32_t status) {
  // A number without a name already appears in StatusName's result, so it is not repeated in
  // parentheses.
  if (status < kStatusNames.size()) {
    return StatusName(status) + " (" + std::to_string(status) + ")";
  }
  return StatusName(status);
}

std::string PortTypeName(std::uint32_t type) {
  return Lookup(kPortTypes, type);
}

std::string PortStateName(std::uint32_t state) {
  return Lookup(kPortStates, state);
}

std::vector<unsigned> SpeedsGbit(std::uint32_t speed) {
  std::vector<unsigned> out;
  // Without this test, every known speed would be listed.
  if (speed == kSpeedNotReported) return out;
  for (const SpeedBit& s : kSpeeds) {
    if ((speed & s.bit) != 0) out.push_back(s.gbit);
  }
  // Keeps the result increasing whatever the row order of kSpeeds.
  std::sort(out.begin(), out.end());
  return out;
}

std::string SpeedText(std::uint32_t speed) {
  if (speed == kSpeedNotReported) return "not reported";
  if (speed == 0) return "unknown";
  std::string out = Join(SpeedsGbit(speed));
  if (!out.empty()) out += " Gbit/s";
  // The flag can stand alone or beside speeds: 0x8000 gives "not negotiated", 0x8001 gives "1
  // Gbit/s, not negotiated".
  if ((speed & kSpeedNotNegotiated) != 0) {
    out += out.empty() ? "not negotiated" : ", not negotiated";
  }
  // Reached with nothing to show when no set bit is known: 0x40 gives "code 64".
  return out.empty() ? "code " + std::to_string(speed) : out;
}

std::vector<unsigned> Classes(std::uint32_t classes) {
  std::vector<unsigned> out;
  for (unsigned n = 0; n < 32; ++n) {
    // Bit positions are the class numbers, so 0xC gives 2 and 3. Stopping at 31 keeps the shift
    // within the width of the type.
    if ((classes >> n) & 1u) out.push_back(n);
  }
  return out;
}

std::string ClassesText(std::uint32_t classes) {
  if (classes == 0) return "none";
  const std::vector<unsigned> list = Classes(classes);
  return (list.size() == 1 ? "class " : "classes ") + Join(list);
}

std::string EventName(std::uint32_t code) {
  // Searches by hand instead of through Lookup because the fallback here is hexadecimal.
  for (const CodeName& c : kEvents) {
    if (c.code == code) return c.name;
  }
  char text[24];
  std::snprintf(text, sizeof text, "code 0x%x", code);
  return text;
}

std::string EventWords(std::uint32_t code) {
  for (const CodeName& c : kEventWords) {
    if (c.code == code) return c.name;
  }
  return "event of unknown kind";
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  // Two digits and the NUL that snprintf writes.
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

std::string Fc4Text(const std::uint8_t (&bits)[32]) {
  // Ends as the count of bytes up to the last non-zero one. Zero bytes before it are kept, so a
  // set with only FCP gives "00 01" and positions stay readable.
  std::size_t used = 32;
  while (used > 0 && bits[used - 1] == 0) --used;
  if (used == 0) return "none";
  std::string out;
  for (std::size_t i = 0; i < used; ++i) {
    if (i != 0) out += ' ';
    out += HexBytes(&bits[i], 1);
  }
  return out;
}

std::vector<std::string> Fc4Names(const std::uint8_t (&bits)[32]) {
  std::vector<std::string> names;
  bool other = false;
  for (std::size_t i = 0; i < 32; ++i) {
    // Known bits are cleared from this copy as they are named; what remains is unknown. If byte 0
    // is 0x06, "IP" is added and 0x04 is left over.
    std::uint8_t left = bits[i];
    for (const Fc4Bit& t : kFc4Types) {
      if (t.byte == i && (left & t.mask) != 0) {
        names.push_back(t.name);
        left = static_cast<std::uint8_t>(left & ~t.mask);
      }
    }
    other = other || left != 0;
  }
  // Added at most once and after the known names, however many unknown bits there are.
  if (other) names.push_back("other");
  return names;
}

std::string FcIdText(std::uint32_t id) {
  char text[16];
  // Six digits is a minimum width: a larger value prints up to eight, which still fits the buffer.
  std::snprintf(text, sizeof text, "0x%06x", id);
  return text;
}

std::string FieldText(const char* field, std::size_t room) {
  // The bound is tested before the byte is read, so a field that fills its array needs no NUL.
  std::size_t n = 0;
  while (n < room && field[n] != '\0') ++n;
  return std::string(field, n);
}

std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) c = '?';
  }
  return out;
}

Table::Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}

void Table::Add(std::vector<std::string> row) {
  rows_.push_back(std::move(row));
}

// Works in two passes, because a column's width is known only after the headers and all rows are
// measured.
void Table::Print(std::ostream& out, std::size_t indent) const {
  std::vector<std::size_t> widths(headers_.size(), 0);
  auto measure = [&widths](const std::vector<std::string>& row) {
    // A row may have more cells than the headers or earlier rows; the widths grow to fit it.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  };
  measure(headers_);
  for (const auto& row : rows_) measure(row);
  auto line = [&](const std::vector<std::string>& row) {
    std::string text(indent, ' ');
    for (std::size_t i = 0; i < row.size(); ++i) {
      text += row[i];
      // Cannot wrap below zero, since every printed row was measured. A cell of 3 bytes in a
      // column of 5 gets 4 blanks. The last cell gets none, but empty cells at the end still leave
      // padding, which is stripped before output.
      if (i + 1 < row.size()) text.append(widths[i] - row[i].size() + 2, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out << text << '\n';
  };
  if (!headers_.empty()) line(headers_);
  for (const auto& row : rows_) line(row);
}

}  // namespace hbainfo
