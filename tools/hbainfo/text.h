// Names and texts of the standard's values as hbainfo shows them, and the
// aligned tables of its text output. Nothing here talks to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace hbainfo {

// "20:00:02:53:ae:00:00:01": lower-case hex, bytes in transmission order.
std::string WwnText(const std::uint8_t (&wwn)[8]);
// Accepts the form WwnText writes (either case; ':' or '-' between bytes,
// or 16 hex digits with no separator). Empty optional otherwise.
std::optional<std::vector<std::uint8_t>> ParseWwn(const std::string& text);

// "HBA_STATUS_ERROR_NOT_SUPPORTED"; a number the standard does not name
// (a platform error code handed on unchanged) gives "status 1234".
std::string StatusName(std::uint32_t status);
// "HBA_STATUS_ERROR_NOT_SUPPORTED (2)".
std::string StatusText(std::uint32_t status);

// Short names of the port type and state codes ("N_Port", "Online");
// unknown codes give "code N".
std::string PortTypeName(std::uint32_t type);
std::string PortStateName(std::uint32_t state);
// The speed value of a library that does not report speeds.
inline constexpr std::uint32_t kSpeedNotReported = 0xFFFFFFFFu;
// The speed bit set: "1, 2, 4 Gbit/s"; 0 "unknown"; 0xFFFFFFFF "not
// reported"; the not-negotiated bit "not negotiated".
std::string SpeedText(std::uint32_t speed);
// The speeds of the bit set in Gbit/s, in increasing order.
std::vector<unsigned> SpeedsGbit(std::uint32_t speed);
// The classes of service of the bit set (bit n: class n): "class 3",
// "classes 2, 3"; "none" for 0.
std::string ClassesText(std::uint32_t classes);
std::vector<unsigned> Classes(std::uint32_t classes);
// The standard's event names ("LINK_UP"); unknown codes give "code 0x...".
std::string EventName(std::uint32_t code);
// The event buffer's events in words, the same words `events --watch` uses
// for what the callbacks tell: "link up", "loop initialisation (LIP)",
// "proprietary event", "fabric change (RSCN)"; "event of unknown kind".
std::string EventWords(std::uint32_t code);
// A 32-byte FC-4 type bit array as hex bytes up to its last non-zero byte
// ("02 01"), "none" when all are zero; HexBytes gives every byte, no blanks.
std::string Fc4Text(const std::uint8_t (&bits)[32]);
// The FC-4 types of the set by name ("IP", "FCP"), in byte order; a set
// bit of no known type gives "other".
std::vector<std::string> Fc4Names(const std::uint8_t (&bits)[32]);
std::string HexBytes(const std::uint8_t* bytes, std::size_t n);
// "0x010200".
std::string FcIdText(std::uint32_t id);

// A text field of a record: the bytes up to the first NUL or the end of
// the array, never beyond.
std::string FieldText(const char* field, std::size_t room);
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}
// The same text with every byte that is not printable ASCII shown as '?',
// for the terminal.
std::string Printable(const std::string& text);

// An aligned table: every column as wide as its widest cell, two blanks
// between columns, no trailing blanks. Headers are optional.
class Table {
 public:
  explicit Table(std::vector<std::string> headers = {});
  void Add(std::vector<std::string> row);
  bool empty() const { return rows_.empty(); }
  // Every line starts with `indent` blanks.
  void Print(std::ostream& out, std::size_t indent) const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace hbainfo
