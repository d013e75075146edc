// Reading a topology from JSON. Every object is read through Fields, which
// remembers the keys it was asked for and refuses any other key, so that a
// misspelt field is an error instead of a silent default.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "model.h"
#include "svf/driver_records.h"

namespace svfsim::detail {
namespace {

using nlohmann::json;

// Carries the finished message. ParseTopology catches it as a std::exception and hands its text to
// the caller, so the readers below simply throw and need no error returns.
struct TopologyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Puts the place before the reason, as in "topology.ports[0].number: required". As it does not
// return, callers go on after it as if the check had held.
[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw TopologyError(path + ": " + what);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits, optionally separated by blanks, ':' or '-'.
Bytes ParseHex(const std::string& text, const std::string& path) {
  // high holds the first digit of a pair, or -1 between pairs. A separator may therefore stand
  // between bytes but not inside one: "0a:1b" and "0a1b" both give 0A 1B, while "0 a" fails. An
  // empty text gives no bytes, so callers that need some must check the size.
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-' || c == '\t' || c == '\n') {
      if (high >= 0) Fail(path, "odd number of hex digits in a group");
      continue;
    }
    int d = HexDigit(c);
    if (d < 0) Fail(path, std::string("not a hex digit: '") + c + "'");
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) Fail(path, "odd number of hex digits");
  return out;
}

// "00 02 00 00 00 00 00 00": bytes as ParseHex reads them, for messages.
template <std::size_t N>
std::string HexText(const std::array<std::uint8_t, N>& bytes) {
  std::string text;
  // Two digits and the terminating zero need three of these characters.
  char pair[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += (text.empty() ? "" : " ") + std::string(pair);
  }
  return text;
}

// Edits (insertions, deletions, changes) from a to b, counted up to 3.
std::size_t Edits(const std::string& a, const std::string& b) {
  // One row of the edit distance table, updated in place: row[j] is the distance from the part of
  // a read so far to the first j characters of b. It starts as the cost of inserting j characters
  // into an empty text.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the loop has already overwritten by the time
    // a changed character needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  // The cap comes after the full count. FailMissing only asks whether the result is at most 2, so
  // 3 stands for any greater distance.
  return std::min<std::size_t>(row[b.size()], 3);
}

// A required field that is absent. A field of the object whose name is
// one or two edits away is most likely it, misspelt: that field is named
// as unknown beside the missing one.
[[noreturn]] void FailMissing(const json& object, const std::string& path,
                              const std::string& key) {
  if (object.is_object()) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      // The key itself can be present here, because Get treats a JSON null as absent. Without the
      // first test its distance of 0 would report the required field as unknown. For a missing
      // "nodeWwn", a key "nodWwn" is one edit away and gets named.
      if (it.key() != key && Edits(it.key(), key) <= 2) {
        Fail(path, "unknown field \"" + it.key() +
                       "\", and the required "
                       "field \"" +
                       key + "\" is missing");
      }
    }
  }
  Fail(path + "." + key, "required");
}

// Takes a JSON integer or a text in decimal or 0x form, and refuses fractions, booleans and
// containers. max is inclusive, and callers rely on it when they cast the result to a narrower
// type, so it must fit the field it ends up in.
std::uint64_t ParseNumber(const json& j, const std::string& path,
                          std::uint64_t max) {
  std::uint64_t v = 0;
  if (j.is_number_unsigned()) {
    v = j.get<std::uint64_t>();
  } else if (j.is_number_integer()) {
    // Tested on the signed value: read as unsigned, -1 would turn into the largest 64-bit number.
    if (j.get<std::int64_t>() < 0) Fail(path, "must not be negative");
    v = j.get<std::uint64_t>();
  } else if (j.is_string()) {
    const std::string s = j.get<std::string>();
    std::size_t i = 0;
    int base = 10;
    // Asks for more than two characters, so a bare "0x" is read as decimal and fails at the 'x'.
    // That leaves the empty text as the one case for the "empty number" message.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      i = 2;
    }
    if (i == s.size()) Fail(path, "empty number");
    for (; i < s.size(); ++i) {
      int d = base == 16
                  ? HexDigit(s[i])
                  : (std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0'
                                                                    : -1);
      if (d < 0) Fail(path, "not a number: \"" + s + "\"");
      // Checks before multiplying, as the product could wrap. For 18446744073709551615 the last
      // step compares 1844674407370955161 with (max - 5) / 10, which is equal, and passes; with a
      // final 6 the limit is one lower and the number is refused.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base)
        Fail(path, "number too large");
      v = v * base + d;
    }
  } else {
    Fail(path, "expected a number (or a \"0x...\" text)");
  }
  if (v > max) Fail(path, "number above " + std::to_string(max));
  return v;
}

// One JSON object being read.
class Fields {
 public:
  // Keeps a reference to j, so the JSON value must outlive this reader. The pattern is to
  // construct it, ask for each known key through the getters, and call Done last.
  Fields(const json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j.is_object()) Fail(path_, "expected an object");
  }
  const std::string& path() const { return path_; }
  std::string Sub(const char* key) const { return path_ + "." + key; }

  // The value of key, or null when absent (a JSON null counts as absent).
  const json* Get(const char* key) {
    // Recorded before the lookup, so a key whose value is null is known to Done even though the
    // caller sees it as absent.
    used_.insert(key);
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json& Need(const char* key) {
    const json* v = Get(key);
    if (!v) Missing(key);
    return *v;
  }
  // Also called directly by readers that first took the key through a getter with a default and
  // then found it absent.
  [[noreturn]] void Missing(const char* key) const {
    FailMissing(j_, path_, key);
  }
  // def is returned as it is, without a check against max, so the caller must pass one that fits.
  std::uint64_t Number(const char* key, std::uint64_t def, std::uint64_t max) {
    const json* v = Get(key);
    return v ? ParseNumber(*v, Sub(key), max) : def;
  }
  std::uint64_t NeedNumber(const char* key, std::uint64_t max) {
    return ParseNumber(Need(key), Sub(key), max);
  }
  bool Flag(const char* key, bool def) {
    const json* v = Get(key);
    if (!v) return def;
    if (!v->is_boolean()) Fail(Sub(key), "expected true or false");
    return v->get<bool>();
  }
  std::string Text(const char* key, const std::string& def) {
    const json* v = Get(key);
    if (!v) return def;
    if (!v->is_string()) Fail(Sub(key), "expected a text");
    return v->get<std::string>();
  }
  std::optional<std::string> OptText(const char* key) {
    const json* v = Get(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) Fail(Sub(key), "expected a text");
    return v->get<std::string>();
  }
  Bytes Hex(const char* key, const Bytes& def) {
    const json* v = Get(key);
    if (!v) return def;
    if (!v->is_string()) Fail(Sub(key), "expected a text of hex bytes");
    return ParseHex(v->get<std::string>(), Sub(key));
  }
  // A null def makes the field required; otherwise *def is the value of an absent field. A text
  // that is present must give exactly 8 bytes, since a shorter one would leave part of the WWN
  // unset.
  Wwn WwnField(const char* key, const Wwn* def) {
    const json* v = Get(key);
    if (!v) {
      if (!def) Missing(key);
      return *def;
    }
    if (!v->is_string()) Fail(Sub(key), "expected a WWN text");
    Bytes b = ParseHex(v->get<std::string>(), Sub(key));
    if (b.size() != 8) Fail(Sub(key), "a WWN has 8 bytes");
    Wwn w;
    std::copy(b.begin(), b.end(), w.begin());
    return w;
  }
  // An absent array gives zeros, but one that is present must have exactly N elements. max has to
  // fit T, because the cast would silently drop higher bits.
  template <std::size_t N, typename T>
  std::array<T, N> NumberArray(const char* key, std::uint64_t max) {
    std::array<T, N> out{};
    const json* v = Get(key);
    if (!v) return out;
    if (!v->is_array() || v->size() != N)
      Fail(Sub(key), "expected an array of " + std::to_string(N) + " numbers");
    for (std::size_t i = 0; i < N; ++i)
      out[i] = static_cast<T>(
          ParseNumber((*v)[i], Sub(key) + "[" + std::to_string(i) + "]", max));
    return out;
  }
  const json* Array(const char* key) {
    const json* v = Get(key);
    if (v && !v->is_array()) Fail(Sub(key), "expected an array");
    return v;
  }
  // Refuses keys that were never asked for.
  void Done() const {
    // Has to follow the last getter: a key asked for later would be refused here. As the getters
    // throw first, a bad value is reported before a misspelt key elsewhere in the same object.
    for (auto it = j_.begin(); it != j_.end(); ++it)
      if (!used_.count(it.key()))
        Fail(path_, "unknown field \"" + it.key() + "\"");
  }

 private:
  const json& j_;
  std::string path_;
  // Keys asked for so far, whether or not the object has them.
  std::set<std::string> used_;
};

// A number, or one of the given names.
std::uint64_t NamedNumber(
    Fields& f, const char* key, std::uint64_t def, std::uint64_t max,
    std::initializer_list<std::pair<const char*, std::uint64_t>> names) {
  const json* v = f.Get(key);
  if (!v) return def;
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    // Names match exactly, case included, and their values are not checked against max.
    for (const auto& [name, value] : names)
      if (s == name) return value;
    // A text that begins with a digit, such as "0x12" or "18", goes on to ParseNumber. Anything
    // else was meant as a name, so the message lists the known ones.
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])))) {
      std::string list;
      for (const auto& n : names)
        list += std::string(list.empty() ? "" : ", ") + n.first;
      Fail(f.Sub(key), "unknown name \"" + s + "\" (known: " + list + ")");
    }
  }
  return ParseNumber(*v, f.Sub(key), max);
}

Bytes TextBytes(const std::string& s) {
  Bytes b(s.begin(), s.end());
  // The terminating zero is part of the registry data: "ab" is stored as 61 62 00.
  b.push_back(0);
  return b;
}

// The bytes fill the front of the field and the rest stays zero: "0a000001" gives 0A 00 00 01 and
// twelve zeros. An absent key gives sixteen zeros.
std::array<std::uint8_t, 16> IpAddress(Fields& f, const char* key) {
  std::array<std::uint8_t, 16> out{};
  Bytes b = f.Hex(key, {});
  if (b.size() > 16) Fail(f.Sub(key), "an IP address has at most 16 bytes");
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// One table for rejectEls, elsAnswers and a fault's "els", so a name added here is accepted in
// those three places.
const std::initializer_list<std::pair<const char*, std::uint64_t>> kElsNames = {
    {"RPL", svf::drv::els::kRpl},
    {"RLS", svf::drv::els::kRls},
    {"RPS", svf::drv::els::kRps},
    {"RLIR", svf::drv::els::kRlir},
    {"RNID", svf::drv::els::kRnid}};

// Reads from the caller's object instead of opening one of its own, so these keys sit directly in
// the target, adapter or fabric. The caller's Done covers them.
ElsPolicy ReadElsPolicy(Fields& f) {
  ElsPolicy p;
  if (const json* list = f.Array("rejectEls")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json& e = (*list)[i];
      const std::string path =
          f.Sub("rejectEls") + "[" + std::to_string(i) + "]";
      std::uint64_t code = 0;
      bool named = false;
      if (e.is_string()) {
        for (const auto& [name, value] : kElsNames)
          if (e.get<std::string>() == name) {
            code = value;
            named = true;
          }
      }
      // An entry that is no known name is taken as a code, so "0x78" and 120 mean the same, and an
      // unknown name fails as "not a number".
      if (!named) code = ParseNumber(e, path, 0xFF);
      p.reject.insert(static_cast<std::uint8_t>(code));
    }
  }
  p.reason = static_cast<std::uint8_t>(f.Number("rejectReason", 0x0B, 0xFF));
  p.explanation =
      static_cast<std::uint8_t>(f.Number("rejectExplanation", 0, 0xFF));
  return p;
}

// The default sense of REPORT LUNS in "checkCondition" mode: the same 18 bytes that the
// pass-through code builds for an invalid operation code.
const Bytes kInvalidOpcodeSense = {0x70, 0, 0x05, 0,    0, 0, 0, 0x0A, 0,
                                   0,    0, 0,    0x20, 0, 0, 0, 0,    0};
// The default sense of a unit with a checkCondition object that gives no "sense" of its own.
const Bytes kNotReadySense = {0x70, 0, 0x02, 0,    0,    0, 0, 0x0A, 0,
                              0,    0, 0,    0x04, 0x01, 0, 0, 0,    0};

// The FCP LUN a logical unit gets when the topology gives none: a LUN below
// 256 in byte 1 (peripheral addressing), a larger one in the flat space
// (byte 0 the method 01b and the number's high six bits, byte 1 its low
// byte), which ends at 16383; a larger LUN has no default.
// The longest captured answers a topology may hold.
constexpr std::size_t kMaxLunListData = 8 + 8 * 65536;
constexpr std::size_t kMaxCapturedAnswer = 4096;
// Limits the request as well as the answer of a ctAnswers entry.
constexpr std::size_t kMaxCtAnswer = 65536;

constexpr std::uint16_t kLastPeripheralLun = 0xFF;
constexpr std::uint16_t kLastFlatLun = 0x3FFF;
constexpr std::uint8_t kFlatAddressing = 0x40;

// t must already have its portWwn, from which the default serial number and NAA designator are
// built. The LUNs read so far are not looked at here; ReadTarget does the check for duplicates.
Lun ReadLun(const json& j, const std::string& path, const Target& t) {
  Fields f(j, path);
  Lun l;
  l.number = static_cast<std::uint16_t>(f.NeedNumber("lun", 0xFFFF));
  if (const json* v = f.Get("fcpLun")) {
    if (!v->is_string())
      Fail(f.Sub("fcpLun"), "expected a text of 8 hex bytes");
    Bytes b = ParseHex(v->get<std::string>(), f.Sub("fcpLun"));
    if (b.size() != 8) Fail(f.Sub("fcpLun"), "an FCP LUN has 8 bytes");
    std::copy(b.begin(), b.end(), l.fcpLun.begin());
  } else if (l.number <= kLastPeripheralLun) {
    // LUN 5 becomes 00 05 00 00 00 00 00 00.
    l.fcpLun = {0, static_cast<std::uint8_t>(l.number), 0, 0, 0, 0, 0, 0};
  } else if (l.number <= kLastFlatLun) {
    // LUN 300 is 0x012C, so byte 0 is 0x40 | 0x01 = 0x41 and byte 1 is 0x2C. The largest number
    // here, 0x3FFF, gives 7F FF and leaves the two method bits untouched.
    l.fcpLun = {static_cast<std::uint8_t>(kFlatAddressing | (l.number >> 8)),
                static_cast<std::uint8_t>(l.number),
                0,
                0,
                0,
                0,
                0,
                0};
  } else {
    Fail(f.Sub("lun"), std::to_string(l.number) + " is above " +
                           std::to_string(kLastFlatLun) +
                           ", the last LUN of the flat FCP LUN space: give "
                           "its fcpLun");
  }
  l.type = static_cast<std::uint8_t>(NamedNumber(f, "type", 0, 0x1F,
                                                 {{"disk", 0x00},
                                                  {"tape", 0x01},
                                                  {"processor", 0x03},
                                                  {"cdrom", 0x05},
                                                  {"changer", 0x08},
                                                  {"array", 0x0C},
                                                  {"enclosure", 0x0D}}));
  l.qualifier = static_cast<std::uint8_t>(f.Number("qualifier", 0, 7));
  // Tapes, changers and CD-ROMs are removable unless the topology says otherwise. The type
  // therefore has to be read before this field, as it does for the product name below.
  const bool media = l.type == 0x01 || l.type == 0x08 || l.type == 0x05;
  l.removable = f.Flag("removable", media);
  l.vendor = f.Text("vendor", "SARVEL");
  const char* product = l.type == 0x01   ? "SVT-LTO"
                        : l.type == 0x08 ? "SVC-LIBRARY"
                                         : "SVD-ARRAY";
  l.product = f.Text("product", product);
  l.revision = f.Text("revision", "0100");
  char serial[40];
  // Made of the last three bytes of the port WWN and the LUN, so units of one target differ: a WWN
  // ending in 0A 0B 0C with LUN 1 gives SV0A0B0C0001.
  std::snprintf(serial, sizeof serial, "SV%02X%02X%02X%04X", t.portWwn[5],
                t.portWwn[6], t.portWwn[7], l.number);
  l.serial = f.Text("serial", serial);
  // Sixteen bytes: a fixed start, bytes 2 to 7 of the port WWN, zeros, and the LUN in the last
  // two. Two units get the same default only if their LUNs match and their port WWNs agree in
  // those six bytes.
  Bytes naa = {0x60,
               0x25,
               0x35,
               0x60,
               t.portWwn[2],
               t.portWwn[3],
               t.portWwn[4],
               t.portWwn[5],
               t.portWwn[6],
               t.portWwn[7],
               0,
               0,
               0,
               0,
               static_cast<std::uint8_t>(l.number >> 8),
               static_cast<std::uint8_t>(l.number)};
  l.naa = f.Hex("naa", naa);
  // The first four bits of an NAA name decide which of the two lengths it has; the length of the
  // text is the one thing checked here.
  if (l.naa.size() != 8 && l.naa.size() != 16)
    Fail(f.Sub("naa"), "an NAA designator has 8 or 16 bytes");
  if (const json* pages = f.Get("pages")) {
    if (!pages->is_object())
      Fail(f.Sub("pages"), "expected an object of page code: hex bytes");
    for (auto it = pages->begin(); it != pages->end(); ++it) {
      const std::string p = f.Sub("pages") + "." + it.key();
      // Wrapping the key as a JSON text lets ParseNumber read it, so "0xB0" and "176" name the
      // same page. If both are given, the one read later replaces the other.
      std::uint8_t code =
          static_cast<std::uint8_t>(ParseNumber(json(it.key()), p, 0xFF));
      if (!it->is_string()) Fail(p, "expected a text of hex bytes");
      Bytes page = ParseHex(it->get<std::string>(), p);
      // The header has to be in the text because VpdPage sends these bytes as they are and adds
      // none.
      if (page.size() < 4) Fail(p, "a VPD page has at least its 4-byte header");
      l.pages[code] = page;
    }
  }
  // Asks for presence first, because an unset inquiry is what makes the unit build its standard
  // data. An empty text is present and is refused below instead of being taken as unset.
  if (f.Get("inquiry")) {
    l.inquiry = f.Hex("inquiry", {});
    if (l.inquiry->empty() ||
        l.inquiry->size() > svf::drv::inquiry_cdb::kMaxAllocationLength)
      Fail(f.Sub("inquiry"),
           "standard INQUIRY data has 1 to 255 bytes (the largest "
           "allocation length of INQUIRY)");
  }
  const json* blocks = f.Get("blocks");
  // A disk has a capacity by default; any other type needs "blocks" before READ CAPACITY(10) is
  // answered. A given 0 counts as given.
  l.hasCapacity = blocks != nullptr || l.type == 0x00;
  // The default of 2097152 blocks of 512 bytes is 1 GiB.
  l.blocks = blocks ? ParseNumber(*blocks, f.Sub("blocks"), 0xFFFFFFFFFFFFull)
                    : 2097152;
  l.blockLength =
      static_cast<std::uint32_t>(f.Number("blockLength", 512, 0xFFFFFFFFu));
  // The presence of the object switches the condition on, so an empty {} already makes the unit
  // refuse commands with the default sense.
  if (const json* cc = f.Get("checkCondition")) {
    Fields c(*cc, f.Sub("checkCondition"));
    l.checkCondition = true;
    l.sense = c.Hex("sense", kNotReadySense);
    // The reply has a sense area of this size, and CheckReply would cut anything longer.
    if (l.sense.size() > svf::drv::scsi_pass::kSenseSize)
      Fail(c.Sub("sense"), "at most 256 bytes");
    // Left false, the unit can still be identified by INQUIRY while its other commands fail.
    l.checkInquiry = c.Flag("inquiry", false);
    // The nested object has its own set of known keys, so it needs its own Done; the one for the
    // LUN does not look inside it.
    c.Done();
  }
  f.Done();
  return l;
}

// The key may be absent (the defaults), a boolean that sets just whether the port answers, or an
// object with the details. defaultType is the caller's unit type, in force until the object gives
// another.
RnidInfo ReadRnid(Fields& f, const char* key, std::uint32_t defaultType) {
  RnidInfo r;
  r.vendorId = "SARVEL";
  r.unitType = defaultType;
  const json* v = f.Get(key);
  if (!v) return r;
  if (v->is_boolean()) {
    r.answers = v->get<bool>();
    return r;
  }
  Fields g(*v, f.Sub(key));
  // Giving the object at all means the port answers, unless "answers" is false.
  r.answers = g.Flag("answers", true);
  r.vendorId = g.Text("vendorId", r.vendorId);
  if (r.vendorId.size() > 16) Fail(g.Sub("vendorId"), "at most 16 characters");
  r.unitType = static_cast<std::uint32_t>(
      g.Number("unitType", defaultType, 0xFFFFFFFFu));
  r.physicalPort =
      static_cast<std::uint32_t>(g.Number("physicalPort", 0, 0xFFFFFFFFu));
  r.attachedNodes =
      static_cast<std::uint32_t>(g.Number("attachedNodes", 0, 0xFFFFFFFFu));
  r.nodeManagement =
      static_cast<std::uint8_t>(g.Number("nodeManagement", 0, 0xFF));
  r.ipVersion = static_cast<std::uint8_t>(g.Number("ipVersion", 0, 0xFF));
  r.udpPort = static_cast<std::uint16_t>(g.Number("udpPort", 0, 0xFFFF));
  r.ipAddress = IpAddress(g, "ipAddress");
  r.topologyFlags =
      static_cast<std::uint16_t>(g.Number("topologyFlags", 0, 0xFFFF));
  g.Done();
  return r;
}

// index is the position in the "targets" array and supplies defaults, so a list without explicit
// numbers still gets distinct ones: the third entry has index 2 and becomes target 2 on switch
// port 3. Both WWNs are required.
Target ReadTarget(const json& j, const std::string& path, std::size_t index) {
  Fields f(j, path);
  Target t;
  t.nodeWwn = f.WwnField("nodeWwn", nullptr);
  t.portWwn = f.WwnField("portWwn", nullptr);
  t.portId = static_cast<std::uint32_t>(f.Number("portId", 0, 0xFFFFFF));
  t.bus = static_cast<std::uint16_t>(f.Number("bus", 0, 0xFFFF));
  t.target = static_cast<std::uint16_t>(f.Number("target", index, 0xFFFF));
  t.loopId = static_cast<std::uint16_t>(f.Number("loopId", 0, 0xFFFF));
  t.present = f.Flag("present", true);
  if (const json* types = f.Array("fc4Types")) {
    // A given list replaces the default types instead of adding to them; an empty list leaves the
    // target with none.
    t.fc4Types.clear();
    for (std::size_t i = 0; i < types->size(); ++i)
      t.fc4Types.push_back(static_cast<std::uint8_t>(ParseNumber(
          (*types)[i], f.Sub("fc4Types") + "[" + std::to_string(i) + "]",
          0xFF)));
  }
  t.switchPort = static_cast<std::uint32_t>(
      f.Number("switchPort", index + 1, 0xFFFFFFFFu));
  const std::string mode = f.Text("reportLuns", "answer");
  if (mode == "answer") {
    t.reportLuns = ReportLunsMode::kAnswer;
  } else if (mode == "fail") {
    t.reportLuns = ReportLunsMode::kFail;
  } else if (mode == "checkCondition") {
    t.reportLuns = ReportLunsMode::kCheckCondition;
  } else {
    Fail(f.Sub("reportLuns"),
         "expected \"answer\", \"fail\" or \"checkCondition\"");
  }
  t.reportLunsFailStatus = static_cast<std::uint32_t>(
      f.Number("reportLunsFailStatus", 1, 0xFFFFFFFFu));
  // ScsiPassThrough returns this status as a failure, and a success value would contradict that.
  // It is checked even when the mode is not "fail".
  if (t.reportLunsFailStatus == svf::drv::status::kSuccess)
    Fail(f.Sub("reportLunsFailStatus"), "a failure status is not 0");
  // Left unset when absent, so that a length of 0 can be told from "use the real length".
  if (const json* v = f.Get("reportLunsLength"))
    t.reportLunsLength = static_cast<std::uint32_t>(
        ParseNumber(*v, f.Sub("reportLunsLength"), 0xFFFFFFFFu));
  t.reportLunsSense = f.Hex("reportLunsSense", kInvalidOpcodeSense);
  if (t.reportLunsSense.size() > svf::drv::scsi_pass::kSenseSize)
    Fail(f.Sub("reportLunsSense"), "at most 256 bytes");
  t.linkErrors = f.NumberArray<6, std::uint32_t>("linkErrors", 0xFFFFFFFFu);
  t.portStatus =
      static_cast<std::uint32_t>(f.Number("portStatus", 0, 0xFFFFFFFFu));
  t.els = ReadElsPolicy(f);
  t.rnid = ReadRnid(f, "rnid", 9);  // storage device
  // Unset means the list is built from the LUNs. The largest size is 8 + 8 * 65536 = 524296 bytes,
  // the header and an entry for each possible 16-bit LUN.
  if (f.Get("reportLunsData")) {
    t.reportLunsData = f.Hex("reportLunsData", {});
    if (t.reportLunsData->size() < svf::drv::lun_list::kEntries ||
        t.reportLunsData->size() > kMaxLunListData)
      Fail(f.Sub("reportLunsData"),
           "REPORT LUNS data has its 8-byte header and at most 65536 "
           "LUNs (8 to 524296 bytes)");
  }
  if (f.Get("rnidAnswer")) {
    t.rnidAnswer = f.Hex("rnidAnswer", {});
    if (t.rnidAnswer->empty() || t.rnidAnswer->size() > kMaxCapturedAnswer)
      Fail(f.Sub("rnidAnswer"), "1 to 4096 bytes");
  }
  if (const json* answers = f.Get("elsAnswers")) {
    if (!answers->is_object())
      Fail(f.Sub("elsAnswers"),
           "expected an object of link service: hex bytes");
    for (auto it = answers->begin(); it != answers->end(); ++it) {
      const std::string p = f.Sub("elsAnswers") + "." + it.key();
      std::uint64_t code = 0;
      bool named = false;
      for (const auto& [name, value] : kElsNames)
        if (it.key() == name) {
          code = value;
          named = true;
        }
      // The key is a name of kElsNames or a code as text. A name and its own code lead to the same
      // entry, where the later one read wins.
      if (!named) code = ParseNumber(json(it.key()), p, 0xFF);
      if (!it->is_string()) Fail(p, "expected a text of hex bytes");
      Bytes answer = ParseHex(it->get<std::string>(), p);
      if (answer.size() < svf::drv::els::kWordSize ||
          answer.size() > kMaxCapturedAnswer)
        Fail(p,
             "an answer has its 4-byte LS_ACC or LS_RJT word and at "
             "most 4096 bytes");
      t.elsAnswers[static_cast<std::uint8_t>(code)] = answer;
    }
  }
  if (const json* luns = f.Array("luns")) {
    for (std::size_t i = 0; i < luns->size(); ++i) {
      // t is passed half filled: its WWNs are set, which is what ReadLun needs, and its luns are
      // the ones before this.
      Lun l =
          ReadLun((*luns)[i], f.Sub("luns") + "[" + std::to_string(i) + "]", t);
      for (const Lun& other : t.luns) {
        // A repeated number would make one unit unreachable, as ScsiPassThrough finds a unit by
        // number and keeps a single match.
        if (other.number == l.number)
          Fail(f.Sub("luns"), "LUN " + std::to_string(l.number) + " twice");
        // REPORT LUNS would list both under one name.
        if (other.fcpLun == l.fcpLun)
          Fail(f.Sub("luns"), "FCP LUN " + HexText(l.fcpLun) + " twice (LUNs " +
                                  std::to_string(other.number) + " and " +
                                  std::to_string(l.number) + ")");
      }
      t.luns.push_back(l);
    }
  }
  f.Done();
  return t;
}

Event ReadEvent(const json& j, const std::string& path) {
  Fields f(j, path);
  Event e;
  e.code = static_cast<std::uint32_t>(
      NamedNumber(f, "code", 0, 0xFFFFFFFFu,
                  {{"lip", svf::drv::DrvEventLip},
                   {"linkUp", svf::drv::DrvEventLinkUp},
                   {"linkDown", svf::drv::DrvEventLinkDown},
                   {"lipReset", svf::drv::DrvEventLipReset},
                   {"proprietary", svf::drv::DrvEventProprietary},
                   {"rscn", svf::drv::DrvEventRscn},
                   {"rlir", svf::drv::DrvEventRlir}}));
  // NamedNumber has already turned an absent code into 0, which could also have been given, so
  // presence is tested separately.
  if (!f.Get("code")) f.Missing("code");
  e.parameter =
      static_cast<std::uint32_t>(f.Number("parameter", 0, 0xFFFFFFFFu));
  Bytes payload = f.Hex("payload", {});
  // Must come before the copy, which writes as many bytes as the text gave.
  if (payload.size() > e.payload.size())
    Fail(f.Sub("payload"), "at most 128 bytes");
  std::copy(payload.begin(), payload.end(), e.payload.begin());
  f.Done();
  return e;
}

// A fault of the topology: the fields of svfsim::Fault, named as in
// docs/simulator.md ("Faults of the topology").
Fault ReadFault(const json& j, const std::string& path,
                std::size_t targetCount) {
  namespace drv = svf::drv;
  // The fields fall into two groups: those that select the requests a fault applies to, and those
  // that say what it forces. -1 stands for "not given" in most of them, since 0 is a value a
  // topology may want to match or force.
  Fields f(j, path);
  Fault x;
  x.controlCode = static_cast<std::uint32_t>(
      NamedNumber(f, "command", 0, 0xFFFFFFFFu,
                  {{"query", drv::DrvQuery},
                   {"registerAen", drv::DrvRegisterAen},
                   {"getAen", drv::DrvGetAen},
                   {"sendRnid", drv::DrvSendRnid},
                   {"getData", drv::DrvGetData},
                   {"setData", drv::DrvSetData},
                   {"scsiPassThrough", drv::DrvScsiPassThrough},
                   {"ctPassThrough", drv::DrvCtPassThrough},
                   {"getHwInfo", drv::DrvGetHwInfo},
                   {"elsPassThrough", drv::DrvElsPassThrough}}));
  // Returns 64 bits so that a status of 0xFFFFFFFF stays distinct from the -1 of an absent key.
  // Results cast to 32 bits have a max of at most 0xFFFF, which keeps both apart there too.
  auto optional = [&](const char* key, std::uint64_t max) -> std::int64_t {
    const json* v = f.Get(key);
    return v ? static_cast<std::int64_t>(ParseNumber(*v, f.Sub(key), max)) : -1;
  };
  x.subCode = static_cast<std::int32_t>(optional("subCode", 0xFFFF));
  x.status = optional("status", 0xFFFFFFFFu);
  x.detailStatus = optional("detailStatus", 0xFFFFFFFFu);
  x.responseLen = optional("responseLen", 0xFFFFFFFFu);
  x.ioctlError =
      static_cast<std::uint32_t>(f.Number("ioctlError", 0, 0xFFFFFFFFu));
  x.openError =
      static_cast<std::uint32_t>(f.Number("openError", 0, 0xFFFFFFFFu));
  x.delayMs = static_cast<std::uint32_t>(f.Number("delayMs", 0, 60000));
  if (const json* t = f.Get("target")) {
    const std::uint64_t i = ParseNumber(*t, f.Sub("target"), 0xFFFF);
    // The value is a position in the adapter's "targets" array, not a bus or target number: with 2
    // targets, 0 and 1 are accepted.
    if (i >= targetCount)
      Fail(f.Sub("target"), "the adapter has " + std::to_string(targetCount) +
                                " targets (indexes from 0)");
    x.target = static_cast<std::int32_t>(i);
  }
  x.lun = static_cast<std::int32_t>(optional("lun", 0xFFFF));
  x.cdb = static_cast<std::int32_t>(optional("cdb", 0xFF));
  if (const json* page = f.Get("page")) {
    // The word "standard" selects INQUIRY without a VPD page, which no page code could express
    // since 0x00 is itself a page.
    x.page = page->is_string() && page->get<std::string>() == "standard"
                 ? Fault::kStandardInquiry
                 : static_cast<std::int32_t>(
                       ParseNumber(*page, f.Sub("page"), 0xFF));
  }
  // NamedNumber takes an unsigned default and cannot hand back -1, so an absent key is handled
  // before the call.
  x.els = static_cast<std::int32_t>(
      f.Get("els") ? NamedNumber(f, "els", 0, 0xFF, kElsNames) : -1);
  x.ct = static_cast<std::int32_t>(optional("ct", 0xFFFF));
  x.portId = optional("portId", 0xFFFFFF);
  x.skip = static_cast<std::uint32_t>(f.Number("skip", 0, 0xFFFFFFFFu));
  x.sense = f.Hex("sense", {});
  if (x.sense.size() > drv::scsi_pass::kSenseSize)
    Fail(f.Sub("sense"), "at most 256 bytes");
  // An absent command fails this test too: sense data needs the command named explicitly.
  if (!x.sense.empty() && x.controlCode != drv::DrvScsiPassThrough)
    Fail(f.Sub("sense"),
         "sense data answers SCSI commands: give \"command\": "
         "\"scsiPassThrough\"");
  // Selecting fields alone, such as command, target or skip, would change nothing and are refused.
  // A status of 0 is accepted, because it is given and so not negative, while a 0 in ioctlError,
  // openError or delayMs means none.
  if (x.status < 0 && x.detailStatus < 0 && x.responseLen < 0 &&
      x.ioctlError == 0 && x.openError == 0 && x.delayMs == 0 &&
      x.sense.empty())
    Fail(path,
         "the fault forces nothing: give status, detailStatus, "
         "responseLen, ioctlError, openError, delayMs or sense");
  f.Done();
  return x;
}

CtAnswer ReadCtAnswer(const json& j, const std::string& path) {
  namespace ct = svf::drv::ct_iu;
  Fields f(j, path);
  CtAnswer a;
  a.request = f.Hex("request", {});
  a.answer = f.Hex("answer", {});
  // Hex returned no bytes for an absent key. Testing presence before the sizes below makes the
  // message say that the field is missing and not that it is too short.
  if (!f.Get("request")) f.Missing("request");
  if (!f.Get("answer")) f.Missing("answer");
  // Both texts are held to the same limits; the pairs carry the key along so the message names the
  // right one.
  for (const auto& [key, bytes] :
       {std::pair<const char*, const Bytes*>{"request", &a.request},
        {"answer", &a.answer}})
    if (bytes->size() < ct::kPreambleSize || bytes->size() > kMaxCtAnswer)
      Fail(f.Sub(key),
           "a CT_IU has its 16-byte preamble and at most 65536 "
           "bytes");
  f.Done();
  return a;
}

// The order of reading matters: portId comes before the fabric, whose domain it supplies, and the
// targets come before the management data and the faults, which use their number. scsiPort is the
// number of the port that holds this adapter.
Adapter ReadAdapter(const json& j, const std::string& path,
                    std::uint32_t scsiPort) {
  Fields f(j, path);
  Adapter a;
  a.scsiPort = scsiPort;
  a.nodeWwn = f.WwnField("nodeWwn", nullptr);
  a.portWwn = f.WwnField("portWwn", nullptr);
  a.manufacturer = f.Text("manufacturer", "Sarvel Corporation");
  a.model = f.Text("model", "SV4120");
  Bytes serial = f.Hex("serialNumber", {0, 0, 0, 0});
  if (serial.size() > 4)
    Fail(f.Sub("serialNumber"),
         "at most 4 bytes (node record offsets 264-267)");
  // Fewer than four bytes fill the front of the field.
  std::copy(serial.begin(), serial.end(), a.serial.begin());
  a.driverVersion = f.Text("driverVersion", "9.1.4");
  a.firmwareVersion = f.Text("firmwareVersion", "5.1.2");
  a.optionRomVersion = f.Text("optionRomVersion", "2.10");
  // These five go into text fields of one size in the node record. They are checked together, so
  // the message names the adapter and not the single field.
  for (const std::string* s : {&a.manufacturer, &a.model, &a.driverVersion,
                               &a.firmwareVersion, &a.optionRomVersion})
    if (s->size() > svf::drv::node::kTextSize)
      Fail(path, "node texts have at most 128 characters");
  a.portCount = static_cast<std::uint16_t>(f.Number("portCount", 1, 0xFFFF));
  a.vendorSpecificId =
      static_cast<std::uint16_t>(f.Number("vendorSpecificId", 0, 0xFFFF));
  a.flags = static_cast<std::uint8_t>(f.Number("flags", 0, 0xFF));
  a.chipVendorId =
      static_cast<std::uint16_t>(f.Number("chipVendorId", 0x5356, 0xFFFF));
  a.chipDeviceId =
      static_cast<std::uint16_t>(f.Number("chipDeviceId", 0x4120, 0xFFFF));
  a.hardwareVersion = f.Text("hardwareVersion", "A1");
  if (a.hardwareVersion.size() > svf::drv::hwinfo::kHardwareVersionSize)
    Fail(f.Sub("hardwareVersion"), "at most 16 characters");
  a.extendedHwInfo = f.Flag("extendedHwInfo", false);
  a.portId = static_cast<std::uint32_t>(f.Number("portId", 0, 0xFFFFFF));
  a.state = static_cast<std::uint16_t>(
      NamedNumber(f, "portState", 0, 0xFFFF,
                  {{"online", 0}, {"offline", 1}, {"linkDown", 2}}));
  // The presence of a fabric decides the default port type: N_Port with one, L_Port without. The
  // object itself is read further down.
  const bool hasFabric = f.Get("fabric") != nullptr;
  a.type = static_cast<std::uint16_t>(NamedNumber(
      f, "portType",
      hasFabric ? svf::drv::port::kTypeNPort : svf::drv::port::kTypeLPort,
      0xFFFF,
      {{"unknown", 0},
       {"nport", 1},
       {"lport", 2},
       {"nlport", 3},
       {"fport", 4}}));
  a.fc4Supported = static_cast<std::uint8_t>(
      f.Number("fc4Supported", svf::drv::port::kFc4Fcp, 0xFF));
  a.fc4Active = static_cast<std::uint8_t>(
      f.Number("fc4Active", svf::drv::port::kFc4Fcp, 0xFF));
  a.supportedSpeed =
      static_cast<std::uint8_t>(f.Number("supportedSpeed", 4, 0xFF));
  a.currentSpeed = static_cast<std::uint8_t>(f.Number("currentSpeed", 4, 0xFF));
  a.linkCounters = f.NumberArray<6, std::uint32_t>("linkCounters", 0xFFFFFFFFu);
  // These counters are 64 bits wide, so any value ParseNumber can return is allowed.
  a.fc4Counters = f.NumberArray<5, std::uint64_t>("fc4Counters", ~0ull);
  a.els = ReadElsPolicy(f);
  if (const json* fab = f.Get("fabric")) {
    Fields g(*fab, f.Sub("fabric"));
    Fabric fabric;
    fabric.switchNodeWwn = g.WwnField("switchNodeWwn", nullptr);
    // Falls back on the node WWN, which must therefore be read first.
    fabric.switchPortWwn = g.WwnField("switchPortWwn", &fabric.switchNodeWwn);
    // The domain is the top byte of a 24-bit port ID: 0x010200 gives 0x01. The adapter's portId is
    // at most 0xFFFFFF, so the shifted value fits one byte.
    fabric.domain =
        static_cast<std::uint8_t>(g.Number("domain", a.portId >> 16, 0xFF));
    fabric.adapterSwitchPort = static_cast<std::uint32_t>(
        g.Number("adapterSwitchPort", 0, 0xFFFFFFFFu));
    fabric.els = ReadElsPolicy(g);
    g.Done();
    // Stored once its fields have been read and checked; without the key, fabric stays unset.
    a.fabric = fabric;
  }
  if (const json* list = f.Array("targets")) {
    for (std::size_t i = 0; i < list->size(); ++i)
      a.targets.push_back(ReadTarget(
          (*list)[i], f.Sub("targets") + "[" + std::to_string(i) + "]", i));
  }
  // The RNID management data the adapter keeps, and its own RNID answer.
  a.mgmt.wwn = a.nodeWwn;
  a.mgmt.unitType = 10;
  a.mgmt.portId = a.portId;
  // Counts the entries of "targets", including those with "present" set to false.
  a.mgmt.attachedNodes = static_cast<std::uint32_t>(a.targets.size());
  // Replaces single fields: whatever the object leaves out of these four keeps the value taken
  // from the adapter above.
  if (const json* m = f.Get("rnidMgmt")) {
    Fields g(*m, f.Sub("rnidMgmt"));
    a.mgmt.wwn = g.WwnField("wwn", &a.nodeWwn);
    a.mgmt.unitType = static_cast<std::uint32_t>(
        g.Number("unitType", a.mgmt.unitType, 0xFFFFFFFFu));
    a.mgmt.portId = static_cast<std::uint32_t>(
        g.Number("portId", a.mgmt.portId, 0xFFFFFFFFu));
    a.mgmt.attachedNodes = static_cast<std::uint32_t>(
        g.Number("attachedNodes", a.mgmt.attachedNodes, 0xFFFFFFFFu));
    a.mgmt.ipVersion =
        static_cast<std::uint16_t>(g.Number("ipVersion", 0, 0xFFFF));
    a.mgmt.udpPort = static_cast<std::uint16_t>(g.Number("udpPort", 0, 0xFFFF));
    a.mgmt.ipAddress = IpAddress(g, "ipAddress");
    Bytes reserved = g.Hex("reserved", {0, 0});
    // Both bytes are indexed below, so a shorter text has to be refused here.
    if (reserved.size() != 2) Fail(g.Sub("reserved"), "2 bytes");
    a.mgmt.reserved = {reserved[0], reserved[1]};
    a.mgmt.topologyFlags =
        static_cast<std::uint16_t>(g.Number("topologyFlags", 0, 0xFFFF));
    g.Done();
  }
  a.rnid.vendorId = f.Text("rnidVendorId", "SARVEL");
  if (a.rnid.vendorId.size() > 16)
    Fail(f.Sub("rnidVendorId"), "at most 16 characters");
  a.queueDepth =
      static_cast<std::size_t>(f.Number("eventQueueDepth", 64, 100000));
  // The range check of Number has no lower bound, and a queue without room could hold no event.
  if (a.queueDepth == 0) Fail(f.Sub("eventQueueDepth"), "at least 1");
  a.registered = f.Flag("eventsRegistered", false);
  if (const json* list = f.Array("events")) {
    for (std::size_t i = 0; i < list->size(); ++i)
      a.queue.push_back(ReadEvent(
          (*list)[i], f.Sub("events") + "[" + std::to_string(i) + "]"));
    // Compared after reading the whole list, against the depth read above: 65 events need an
    // eventQueueDepth of at least 65, as the default is 64.
    if (a.queue.size() > a.queueDepth)
      Fail(f.Sub("events"), "more events than eventQueueDepth");
  }
  if (const json* list = f.Array("ctAnswers")) {
    for (std::size_t i = 0; i < list->size(); ++i)
      a.ctAnswers.push_back(ReadCtAnswer(
          (*list)[i], f.Sub("ctAnswers") + "[" + std::to_string(i) + "]"));
  }
  if (const json* list = f.Array("faults")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      Fault x =
          ReadFault((*list)[i], f.Sub("faults") + "[" + std::to_string(i) + "]",
                    a.targets.size());
      a.faults.push_back(std::move(x));
    }
  }
  f.Done();
  return a;
}

RegistryValue ReadValue(const json& j, const std::string& path) {
  Fields f(j, path);
  RegistryValue v;
  v.name = f.Text("name", "");
  // An empty name is treated like an absent one.
  if (v.name.empty()) f.Missing("name");
  v.type =
      static_cast<std::uint32_t>(NamedNumber(f, "type", kRegSz, 0xFFFFFFFFu,
                                             {{"REG_SZ", kRegSz},
                                              {"REG_BINARY", kRegBinary},
                                              {"REG_DWORD", kRegDword},
                                              {"REG_MULTI_SZ", kRegMultiSz}}));
  const json* value = f.Get("value");
  const json* hex = f.Get("hex");
  // The two tests are equal when both keys are given and when neither is, and both cases are
  // refused. Past this point, no hex means value is not null.
  if ((value != nullptr) == (hex != nullptr))
    Fail(path, "give exactly one of \"value\" and \"hex\"");
  if (hex) {
    if (!hex->is_string()) Fail(f.Sub("hex"), "expected a text of hex bytes");
    // Raw bytes are stored as given, whatever the type: no terminating zero is added and a
    // REG_DWORD is not held to four bytes.
    v.data = ParseHex(hex->get<std::string>(), f.Sub("hex"));
  } else if (v.type == kRegDword) {
    std::uint32_t n = static_cast<std::uint32_t>(
        ParseNumber(*value, f.Sub("value"), 0xFFFFFFFFu));
    v.data.resize(4);
    svf::drv::PutU32(v.data.data(), n);
  } else if (value->is_string()) {
    v.data = TextBytes(value->get<std::string>());
    // A REG_MULTI_SZ list ends with an empty string, so the text gets a second zero: "ab" becomes
    // 61 62 00 00.
    if (v.type == kRegMultiSz) v.data.push_back(0);
  } else {
    Fail(f.Sub("value"), "expected a text (or a number for REG_DWORD)");
  }
  f.Done();
  return v;
}

// Registry value names ignore case. The sizes are compared first because std::equal takes no end
// for b and would read past a shorter one.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above
           // 0x7F could be, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Appends the port's adapter, if it has one, to topo, so the order of the calls decides the
// adapter numbers.
Port ReadPort(const json& j, const std::string& path, Topology* topo) {
  Fields f(j, path);
  Port p;
  p.number = static_cast<std::uint32_t>(f.NeedNumber("number", 255));
  // "driver" and "interrupt" are shorthands for registry values. They are added first, so that an
  // entry in "values" can replace them.
  if (auto driver = f.OptText("driver"))
    p.values.push_back({"Driver", kRegSz, TextBytes(*driver)});
  if (const json* irq = f.Get("interrupt")) {
    RegistryValue v{"Interrupt", kRegDword, Bytes(4)};
    svf::drv::PutU32(v.data.data(),
                     static_cast<std::uint32_t>(
                         ParseNumber(*irq, f.Sub("interrupt"), 0xFFFFFFFFu)));
    p.values.push_back(v);
  }
  if (const json* values = f.Array("values")) {
    for (std::size_t i = 0; i < values->size(); ++i) {
      RegistryValue v = ReadValue(
          (*values)[i], f.Sub("values") + "[" + std::to_string(i) + "]");
      auto same = std::find_if(
          p.values.begin(), p.values.end(),
          [&](const RegistryValue& o) { return SameName(o.name, v.name); });
      // Replaced in place, so the value keeps its position. As names ignore case, an entry
      // "DRIVER" overrides the "driver" shorthand, and a repeated name within "values" ends up
      // with its last entry.
      if (same != p.values.end())
        *same = v;  // an explicit value wins
      else
        p.values.push_back(v);
    }
  }
  p.device = f.Flag("device", true);
  if (const json* a = f.Get("adapter")) {
    // The size before the append is the index the new adapter is about to get.
    p.adapter = static_cast<int>(topo->adapters.size());
    topo->adapters.push_back(ReadAdapter(*a, f.Sub("adapter"), p.number));
  }
  f.Done();
  return p;
}

OsDevice ReadOsDevice(const json& j, const std::string& path) {
  Fields f(j, path);
  OsDevice d;
  d.kind = static_cast<OsKind>(
      NamedNumber(f, "kind", 0, 2,
                  {{"disk", static_cast<std::uint64_t>(OsKind::kDisk)},
                   {"tape", static_cast<std::uint64_t>(OsKind::kTape)},
                   {"changer", static_cast<std::uint64_t>(OsKind::kChanger)}}));
  // An absent kind has already been read as 0, which may be a real kind, so it is checked on its
  // own.
  if (!f.Get("kind")) f.Missing("kind");
  d.number = static_cast<std::uint32_t>(f.NeedNumber("number", 0xFFFFFF));
  d.refusesAddress = f.Flag("refusesAddress", false);
  // A device that refuses to tell its address needs none in the topology. The four fields may
  // still be given then, and are checked against the same range.
  const bool need = !d.refusesAddress;
  auto byte = [&](const char* key) {
    return static_cast<std::uint8_t>(need ? f.NeedNumber(key, 255)
                                          : f.Number(key, 0, 255));
  };
  d.port = byte("port");
  d.path = byte("path");
  d.target = byte("target");
  d.lun = byte("lun");
  d.openError =
      static_cast<std::uint32_t>(f.Number("openError", 0, 0xFFFFFFFFu));
  f.Done();
  return d;
}

// Finds the first key given twice in one object, which the JSON reader
// would otherwise take as its last value, and names that object by its
// path as the other messages do ("topology.ports[0]").
class RepeatedKeys {
 public:
  // size is the length of the whole text, against which parse_error compares its position to
  // recognise a cut-off file.
  explicit RepeatedKeys(std::size_t size) : size_(size) {}

  // "PATH: the field ... is given twice", "PATH: not JSON ...", or empty.
  const std::string& found() const { return found_; }

  // The functions from here to parse_error are the callbacks of json::sax_parse. Returning true
  // lets it go on; false stops it and makes sax_parse itself return false, with the reason in
  // found_. Scalars just report that a value is complete.
  bool null() { return Value(); }
  bool boolean(bool) { return Value(); }
  bool number_integer(json::number_integer_t) { return Value(); }
  bool number_unsigned(json::number_unsigned_t) { return Value(); }
  bool number_float(json::number_float_t, const json::string_t&) {
    return Value();
  }
  bool string(json::string_t&) { return Value(); }
  bool binary(json::binary_t&) { return Value(); }
  bool start_object(std::size_t) { return Enter(false); }
  bool key(json::string_t& k) {
    // A key is reported only inside an object, after its start_object, so there is a frame to look
    // at.
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      // Path names the object that holds the key, as f.key of the innermost frame does not enter
      // into it.
      found_ = Path() + ": the field \"" + k + "\" is given twice";
      return false;
    }
    f.key = k;
    return true;
  }
  bool end_object() { return Leave(); }
  bool start_array(std::size_t) { return Enter(true); }
  bool end_array() { return Leave(); }
  // Text that is not JSON, named by where the reader was: the container
  // (and its member) it was reading, the line and column, and the reason
  // in the reader's words without its own prefix.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 3, column 1:
    // syntax error while parsing ... - REASON"
    const std::size_t bracket = what.find("] ");
    // Skips the bracket and the blank after it. Each of these cuts applies only if its text is
    // found, so a message of another shape stays as it is.
    if (bracket != std::string::npos) what.erase(0, bracket + 2);
    const std::string at = "parse error at ";
    if (what.compare(0, at.size(), at) == 0) what.erase(0, at.size());
    std::string where;
    const std::size_t colon = what.find(": ");
    if (colon != std::string::npos) {
      where = " (" + what.substr(0, colon) + ")";
      what.erase(0, colon + 2);
    }
    const std::string syntax = "syntax error while parsing ";
    if (what.compare(0, syntax.size(), syntax) == 0) {
      // The reason follows the dash; the part before it tells what kind of token was being parsed.
      const std::size_t dash = what.find(" - ");
      if (dash != std::string::npos) what.erase(0, dash + 3);
    }
    // The reader ran into the end of the text: a string, literal or
    // container cut off where the text ends.
    const bool ends = position >= size_ ||
                      what.find("unexpected end of input") != std::string::npos;
    // Uses ErrorPath, which goes down to the member or element being read, where a repeated key
    // names just the object.
    found_ = ErrorPath() + ": " +
             (ends ? "the text ends before the JSON does" + where +
                         ": is the file cut short?"
                   : "not JSON" + where + ": " + what);
    return false;
  }

 private:
  // One open container. The frames from first to last lead from the outermost container to the one
  // being read, and keys belongs to a single object, so the same key in two objects is no repeat.
  struct Frame {
    bool array = false;
    std::size_t index = 0;  // array: the element being read
    std::string key;        // object: the member being read
    std::set<std::string> keys;
  };

  bool Enter(bool array) {
    frames_.emplace_back();
    frames_.back().array = array;
    return true;
  }
  bool Leave() {
    // Popped before Value runs, so that the step forward is made in the parent and not in the
    // container that just ended.
    frames_.pop_back();
    return Value();  // the container was an element of its own container
  }
  bool Value() {
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.array) {
        // Moves to the next element, so index is the number of elements read whole and also the
        // position of the one that comes next.
        ++f.index;
      } else {
        // An error between two members is then reported for the object and not for the member
        // already finished.
        f.key.clear();  // the member is read whole
      }
    }
    return true;
  }
  // The path of what was being read: the innermost container and, in an
  // object, the member whose value it was.
  std::string ErrorPath() const {
    std::string path = Path();
    if (!frames_.empty()) {
      const Frame& f = frames_.back();
      if (f.array) {
        path += "[" + std::to_string(f.index) + "]";
      } else if (!f.key.empty()) {
        path += "." + f.key;
      }
    }
    return path;
  }
  // The path of the innermost container.
  std::string Path() const {
    std::string path = "topology";
    // Starts at 1 because the outermost frame is "topology" itself. A deeper frame is named by its
    // place in its parent: an object with key "ports", an array at index 2 and an object inside
    // give "topology.ports[2]".
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      const Frame& parent = frames_[i - 1];
      path += parent.array ? "[" + std::to_string(parent.index) + "]"
                           : "." + parent.key;
    }
    return path;
  }

  std::size_t size_;  // of the text
  std::vector<Frame> frames_;
  std::string found_;
};

}  // namespace

// Turns any exception of the readers into false and a message. *out is assigned only after every
// check has passed, so a failed call leaves it as it was; error may be null, and is not touched on
// success.
bool ParseTopology(const std::string& text, Topology* out, std::string* error) {
  try {
    RepeatedKeys repeated(text.size());
    // A first pass over the text, because json::parse keeps one value of a repeated key and the
    // loss could not be seen afterwards. It also words the syntax errors.
    if (!json::sax_parse(text, &repeated))
      throw TopologyError(repeated.found().empty()
                              ? std::string("topology: not JSON")
                              : repeated.found());
    json j = json::parse(text);
    // A text that is valid JSON but not an object, such as [], fails here with "topology: expected
    // an object".
    Fields f(j, "topology");
    Topology topo;
    // The format first: a newer one may have fields this reader does not
    // know, and they are not the mistake.
    topo.format = static_cast<std::uint32_t>(
        f.Number("format", kTopologyFormat, 0xFFFFFFFFu));
    // An absent format counts as the current one, but a 0 that is given is refused.
    if (topo.format == 0) Fail(f.Sub("format"), "formats count from 1");
    if (topo.format > kTopologyFormat)
      Fail(f.Sub("format"),
           "format " + std::to_string(topo.format) +
               " is newer than this svfsim reads (format " +
               std::to_string(kTopologyFormat) +
               "): serve it with the svfsim of the hbainfo that wrote it, "
               "or a newer one");
    // A snapshot's header (hbainfo snapshot) says how the topology was
    // captured; the host does not use it.
    if (const json* header = f.Get("snapshot"))
      if (!header->is_object()) Fail(f.Sub("snapshot"), "expected an object");
    topo.debugFile = f.OptText("debugFile");
    // Ports are read in port order so that adapters are numbered as the
    // library numbers them (by SCSI port).
    if (const json* ports = f.Array("ports")) {
      // Pairs of port number and position in the file. Sorting them gives port order while the
      // position still names the right element in messages: ports 3 and 1 sort as (1, 1), (3, 0),
      // and the adapter of port 1 becomes number 0.
      std::vector<std::pair<std::uint64_t, std::size_t>> order;
      for (std::size_t i = 0; i < ports->size(); ++i) {
        const std::string path = "topology.ports[" + std::to_string(i) + "]";
        if (!(*ports)[i].is_object()) Fail(path, "expected an object");
        // Looks at the number alone, ahead of the full read. ReadPort later goes through the whole
        // object with its own Fields, so nothing is marked as used here.
        auto it = (*ports)[i].find("number");
        if (it == (*ports)[i].end()) FailMissing((*ports)[i], path, "number");
        order.push_back({ParseNumber(*it, path + ".number", 255), i});
      }
      std::sort(order.begin(), order.end());
      for (std::size_t k = 0; k < order.size(); ++k) {
        // After sorting, equal numbers are neighbours, so comparing with the one before is enough.
        // The check comes before ReadPort, which would otherwise add a second adapter for the same
        // port.
        if (k > 0 && order[k].first == order[k - 1].first)
          Fail("topology.ports",
               "port " + std::to_string(order[k].first) + " twice");
        const std::size_t i = order[k].second;
        topo.ports.push_back(ReadPort(
            (*ports)[i], "topology.ports[" + std::to_string(i) + "]", &topo));
      }
    }
    if (const json* devices = f.Array("osDevices")) {
      for (std::size_t i = 0; i < devices->size(); ++i) {
        OsDevice d = ReadOsDevice(
            (*devices)[i], "topology.osDevices[" + std::to_string(i) + "]");
        // Numbers are counted per kind: disk 0 and tape 0 may both exist, two entries for disk 0
        // may not.
        for (const OsDevice& o : topo.osDevices)
          if (o.kind == d.kind && o.number == d.number)
            Fail("topology.osDevices", "device number " +
                                           std::to_string(d.number) +
                                           " twice for one kind");
        topo.osDevices.push_back(d);
      }
    }
    f.Done();
    *out = std::move(topo);
    return true;
  } catch (const std::exception& e) {
    // Covers the JSON library's own exceptions as well as TopologyError, since both derive from
    // std::exception.
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace svfsim::detail
