/*
 * Turns Fibre Channel answers and address values into text or JSON, and builds and reads the byte
 * layouts around them. Lookup tables give names to reject codes and unit types, and a code without
 * an entry is shown as its number. The parsers take user text for port identifiers and IP
 * addresses and return nullopt unless the whole text fits. The big-endian helpers sit under both
 * directions: CtRequest writes name server requests with them, while GidFtListedIds,
 * NameServerAnswerLength and LinkErrorStatusJson read answers. No state is kept between calls, and
 * the functions that take a bare pointer rely on the caller for its length.
 */
#include "fabric_text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "text.h"

namespace hbainfo {

namespace {

// One row of a lookup table. The code is 32 bits wide so that the same row type serves the
// one-byte reject codes and the wider RNID unit type. The name points at a string literal, so it
// needs no owner.
struct CodeName {
  std::uint32_t code;
  const char* name;
};

// FC-GS reject reason codes of a CT_IU.
constexpr CodeName kCtReasons[] = {
    {0x01, "invalid command code"},
    {0x02, "invalid version level"},
    {0x03, "logical error"},
    {0x04, "invalid CT_IU size"},
    {0x05, "logical busy"},
    {0x07, "protocol error"},
    {0x09, "unable to perform command request"},
    {0x0B, "command not supported"},
    {0x0D, "server not available"},
    {0x0E, "session could not be established"},
    {0xFF, "vendor specific error"},
};

// FC-GS reason code explanations of the name server.
constexpr CodeName kNameServerExplanations[] = {
    {0x00, "no additional explanation"},
    {0x01, "port identifier not registered"},
    {0x02, "port name not registered"},
    {0x03, "node name not registered"},
    {0x04, "class of service not registered"},
    {0x05, "IP address not registered"},
    {0x06, "initial process associator not registered"},
    {0x07, "FC-4 types not registered"},
    {0x08, "symbolic port name not registered"},
    {0x09, "symbolic node name not registered"},
    {0x0A, "port type not registered"},
    {0x0C, "fabric port name not registered"},
    {0x0D, "hard address not registered"},
    {0x0F, "FC-4 features not registered"},
    {0x10, "access denied"},
    {0x11, "unacceptable port identifier"},
    {0x12, "database empty"},
    {0x13, "no object registered in the specified scope"},
};

// FC-LS LS_RJT reason codes and explanations.
constexpr CodeName kLsRjtReasons[] = {
    {0x01, "invalid ELS command code"},
    {0x03, "logical error"},
    {0x05, "logical busy"},
    {0x07, "protocol error"},
    {0x09, "unable to perform command request"},
    {0x0B, "command not supported"},
    {0x0E, "command already in progress"},
    {0xFF, "vendor specific error"},
};
constexpr CodeName kLsRjtExplanations[] = {
    {0x00, "no additional explanation"},
    {0x01, "service parameter error: options"},
    {0x03, "service parameter error: initiator control"},
    {0x05, "service parameter error: recipient control"},
    {0x07, "service parameter error: receive data field size"},
    {0x09, "service parameter error: concurrent sequences"},
    {0x0B, "service parameter error: credit"},
    {0x0D, "invalid N_Port/F_Port name"},
    {0x0E, "invalid node/fabric name"},
    {0x0F, "invalid common service parameters"},
    {0x11, "invalid association header"},
    {0x13, "association header required"},
    {0x15, "invalid originator S_ID"},
    {0x17, "invalid OX_ID-RX_ID combination"},
    {0x19, "command already in progress"},
    {0x1E, "N_Port login required"},
    {0x1F, "invalid N_Port identifier"},
    {0x29, "insufficient resources"},
    {0x2A, "unable to supply requested data"},
    {0x2C, "request not supported"},
};

// RNID associated (unit) types.
constexpr CodeName kUnitTypes[] = {
    {0x01, "unknown"},
    {0x02, "other"},
    {0x03, "hub"},
    {0x04, "switch"},
    {0x05, "gateway"},
    {0x06, "converter"},
    {0x07, "HBA"},
    {0x08, "proxy agent"},
    {0x09, "storage device"},
    {0x0A, "host"},
    {0x0B, "storage subsystem"},
    {0x0C, "module"},
    {0x0D, "software driver"},
    {0x0E, "storage access device"},
};

// Scans the table linearly, so the rows need no particular order, and N is deduced from the array
// so a new row needs no count. A code with no row becomes the word in `unknown` plus hex: CT
// reason 0x06 gives "reason 0x06".
template <std::size_t N>
std::string Lookup(const CodeName (&table)[N], std::uint32_t code,
                   const char* unknown) {
  for (const CodeName& c : table) {
    if (c.code == code) return c.name;
  }
  // Room for the longest case: "explanation", " 0x" and eight hex digits make 22 characters and
  // the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%s 0x%02x", unknown, code);
  return text;
}

// LS_ACC and LS_RJT, the first word of an answer.
constexpr std::uint8_t kLsAcc[4] = {0x02, 0, 0, 0};
constexpr std::uint8_t kLsRjt[4] = {0x01, 0, 0, 0};
// Also the unit in which CtRequest states the answer's maximum size.
constexpr std::size_t kWordSize = 4;
// Byte offsets from the start of the LS_RJT, not from its second word; byte 4 is skipped.
constexpr std::size_t kRejectReason = 5;
constexpr std::size_t kRejectExplanation = 6;

constexpr std::size_t kIpSize = 16;
constexpr std::size_t kIpv4MappedPrefix = 12;  // 10 zero bytes, ff ff
constexpr std::size_t kIpGroups = 8;
constexpr std::uint32_t kMaxPortId = 0xFFFFFF;

// Tests for ten zero bytes followed by ff ff, the form ParseIpAddress gives a dotted address.
// Reads b[0] to b[11].
bool IsIpv4Mapped(const std::uint8_t* b) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

// Accepts exactly four decimal parts of one to three digits, each at most 255, with nothing before
// or after. Leading zeros are still decimal, so "010" is 10.
std::optional<std::array<std::uint8_t, 4>> ParseIpv4(const std::string& t) {
  std::array<std::uint8_t, 4> out{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= t.size() || t[i] != '.') return std::nullopt;
      ++i;
    }
    unsigned v = 0;
    std::size_t digits = 0;
    // The limit of three digits keeps v at 999 or less. A fourth digit stays unread and then fails
    // as a missing '.' or as trailing text.
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 3) {
      v = v * 10 + static_cast<unsigned>(t[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || v > 255) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(v);
  }
  if (i != t.size()) return std::nullopt;
  return out;
}

// Returns -1 for a character that is not a hex digit, which callers use both to end a group and to
// reject text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Colon-separated groups of 1-4 hex digits; empty text gives none.
std::optional<std::vector<std::uint16_t>> ParseGroups(const std::string& t) {
  std::vector<std::uint16_t> groups;
  // Needed for addresses such as "::1", where the side before the gap is empty. Without it the
  // digit check below would reject them.
  if (t.empty()) return groups;
  std::size_t i = 0;
  while (true) {
    unsigned v = 0;
    std::size_t digits = 0;
    // Four digits fill 16 bits exactly, so the cast below loses nothing. A fifth digit is then
    // rejected because it is not ':'.
    while (i < t.size() && HexValue(t[i]) >= 0 && digits < 4) {
      v = v * 16 + static_cast<unsigned>(HexValue(t[i]));
      ++i;
      ++digits;
    }
    // Catches an empty group, including the one after a trailing colon as in "1:".
    if (digits == 0) return std::nullopt;
    groups.push_back(static_cast<std::uint16_t>(v));
    if (i == t.size()) return groups;
    if (t[i] != ':') return std::nullopt;
    ++i;
  }
}

// Splits the text at "::", parses each side into groups and fills the array from both ends,
// leaving zeros between. A dotted IPv4 tail is not accepted, since ParseGroups stops at the '.'.
std::optional<std::array<std::uint8_t, 16>> ParseIpv6(const std::string& t) {
  const std::size_t gap = t.find("::");
  std::vector<std::uint16_t> head, tail;
  if (gap == std::string::npos) {
    auto all = ParseGroups(t);
    if (!all || all->size() != kIpGroups) return std::nullopt;
    head = *all;
  } else {
    // Searching from gap + 1 rather than gap + 2 also rejects ":::", where the second match
    // overlaps the first.
    if (t.find("::", gap + 1) != std::string::npos) return std::nullopt;
    auto h = ParseGroups(t.substr(0, gap));
    auto r = ParseGroups(t.substr(gap + 2));
    // The gap has to stand for at least one group, so eight explicit groups along with "::" are
    // refused.
    if (!h || !r || h->size() + r->size() >= kIpGroups) return std::nullopt;
    head = *h;
    tail = *r;
  }
  std::array<std::uint8_t, 16> out{};
  auto put = [&out](std::size_t group, std::uint16_t v) {
    out[2 * group] = static_cast<std::uint8_t>(v >> 8);
    out[2 * group + 1] = static_cast<std::uint8_t>(v);
  };
  for (std::size_t g = 0; g < head.size(); ++g) put(g, head[g]);
  // The tail is aligned to the end: for "::1" its single group goes to 8 - 1 + 0 = 7, which is
  // bytes 14 and 15.
  for (std::size_t g = 0; g < tail.size(); ++g) {
    put(kIpGroups - tail.size() + g, tail[g]);
  }
  return out;
}

}  // namespace

// CT and LS_RJT reasons have separate tables because the numbers differ in meaning: 0x0E is
// "session could not be established" here but "command already in progress" for an LS_RJT.
std::string CtRejectReasonName(std::uint8_t reason) {
  return Lookup(kCtReasons, reason, "reason");
}
std::string NameServerExplanationName(std::uint8_t explanation) {
  return Lookup(kNameServerExplanations, explanation, "explanation");
}
std::string LsRjtReasonName(std::uint8_t reason) {
  return Lookup(kLsRjtReasons, reason, "reason");
}
std::string LsRjtExplanationName(std::uint8_t explanation) {
  return Lookup(kLsRjtExplanations, explanation, "explanation");
}
// Does not use Lookup because an unlisted type is shown in decimal: 15 gives "type 15".
std::string RnidUnitTypeName(std::uint32_t type) {
  for (const CodeName& c : kUnitTypes) {
    if (c.code == type) return c.name;
  }
  return "type " + std::to_string(type);
}

// Reads 16 bytes. All zeros is shown as "none", an IPv4-mapped address in dotted form, and
// anything else as lowercase hex groups without leading zeros. The zero test comes first, so "::"
// is not a possible result.
std::string IpAddressText(const std::uint8_t* b) {
  bool zero = true;
  for (std::size_t i = 0; i < kIpSize; ++i) zero = zero && b[i] == 0;
  if (zero) return "none";
  char text[48];
  if (IsIpv4Mapped(b)) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return text;
  }
  std::uint16_t g[kIpGroups];
  for (std::size_t i = 0; i < kIpGroups; ++i) {
    g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  }
  // The longest run of two or more zero groups becomes "::".
  std::size_t bestAt = kIpGroups, bestLength = 1;
  // The strict comparison keeps the first of equally long runs, and starting bestLength at 1
  // leaves a lone zero group written as 0. 2001:db8:0:0:1:0:0:1 has runs of two at groups 2 and 5,
  // so it becomes "2001:db8::1:0:0:1". With no run, bestAt stays 8 and matches no group.
  for (std::size_t i = 0; i < kIpGroups;) {
    std::size_t j = i;
    while (j < kIpGroups && g[j] == 0) ++j;
    if (j - i > bestLength) {
      bestAt = i;
      bestLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (std::size_t i = 0; i < kIpGroups; ++i) {
    if (i == bestAt) {
      out += "::";
      // One less than the run, as the loop's own increment covers the last group.
      i += bestLength - 1;
      continue;
    }
    // After "::" the separator is already there, so another colon would spoil the address.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(text, sizeof text, "%x", g[i]);
    out += text;
  }
  return out;
}

// Reads decimal, or hex after "0x" or "0X": "10" is ten and "0x10" is sixteen. Empty text, a bare
// "0x", signs and spaces give nullopt.
std::optional<std::uint32_t> ParsePortId(const std::string& text) {
  const bool hex =
      text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::size_t from = hex ? 2 : 0;
  // At most eight digits, leading zeros included, so v cannot overflow 32 bits before the 24-bit
  // limit is checked below.
  if (from == text.size() || text.size() - from > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const int d = hex ? HexValue(text[i])
                      : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) return std::nullopt;
    v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
  }
  if (v > kMaxPortId) return std::nullopt;
  return v;
}

std::optional<std::array<std::uint8_t, 16>> ParseIpAddress(
    const std::string& text) {
  if (auto v4 = ParseIpv4(text)) {
    std::array<std::uint8_t, 16> out{};
    out[10] = 0xFF;
    out[11] = 0xFF;
    for (std::size_t i = 0; i < 4; ++i) out[kIpv4MappedPrefix + i] = (*v4)[i];
    return out;
  }
  return ParseIpv6(text);
}

// Keeps each number beside its name, since RejectText needs both.
Json RejectJson(std::uint8_t reason, const std::string& reasonName,
                std::uint8_t explanation, const std::string& explanationName) {
  Json j;
  j["reason"] = reason;
  j["reason_name"] = reasonName;
  j["explanation"] = explanation;
  j["explanation_name"] = explanationName;
  return j;
}

// Expects the four members RejectJson writes; operator[] on a const Json must not be given a
// missing key. Reason 1 with explanation 0 from the CT tables reads "invalid command code (0x01),
// no additional explanation (0x00)".
std::string RejectText(const Json& reject) {
  char codes[48];
  std::snprintf(codes, sizeof codes, " (0x%02x), ",
                reject["reason"].get<unsigned>());
  char explanation[16];
  std::snprintf(explanation, sizeof explanation, " (0x%02x)",
                reject["explanation"].get<unsigned>());
  return reject["reason_name"].get<std::string>() + codes +
         reject["explanation_name"].get<std::string>() + explanation;
}

// Compares the whole first word, so a matching first byte followed by a nonzero byte is kNeither,
// as is an answer shorter than four bytes.
ElsWord ElsAnswerWord(const std::uint8_t* answer, std::size_t size) {
  if (size < kWordSize) return ElsWord::kNeither;
  if (std::equal(kLsAcc, kLsAcc + kWordSize, answer)) return ElsWord::kAccept;
  if (std::equal(kLsRjt, kLsRjt + kWordSize, answer)) return ElsWord::kReject;
  return ElsWord::kNeither;
}

// Reads up to answer[6], so the caller must have at least seven bytes; a kReject from
// ElsAnswerWord vouches for just four.
Json LsRjtJson(const std::uint8_t* answer) {
  const std::uint8_t reason = answer[kRejectReason];
  const std::uint8_t explanation = answer[kRejectExplanation];
  return RejectJson(reason, LsRjtReasonName(reason), explanation,
                    LsRjtExplanationName(explanation));
}

// p points at the first counter, not at the start of an answer, and 24 bytes are read: six
// consecutive big-endian words.
Json LinkErrorStatusJson(const std::uint8_t* p) {
  Json j;
  j["link_failure_count"] = Be32(p);
  j["loss_of_sync_count"] = Be32(p + 4);
  j["loss_of_signal_count"] = Be32(p + 8);
  j["primitive_seq_protocol_err_count"] = Be32(p + 12);
  j["invalid_tx_word_count"] = Be32(p + 16);
  j["invalid_crc_count"] = Be32(p + 20);
  return j;
}

std::uint32_t Be16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}
std::uint32_t Be24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}
std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | Be24(p + 1);
}
// Writes the low 16 bits and drops the rest, so a caller has to keep v in range.
void PutBe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// Stores the low 24 bits, the width of a port identifier; 0x010200 is written as 01 02 00.
void PutBe24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  PutBe16(p + 1, v);
}

namespace {

// The CT_IU preamble of the name server's requests (FC-GS), wire order.
constexpr std::size_t kRevision = 0;
constexpr std::size_t kGsType = 4;
constexpr std::size_t kGsSubtype = 5;
constexpr std::size_t kMaxSize = 10;  // be16, in words
constexpr std::uint8_t kRevisionValue = 0x01;
constexpr std::uint8_t kDirectoryService = 0xFC;
constexpr std::uint8_t kNameServer = 0x02;
constexpr std::size_t kRequestPayload = 4;
constexpr std::size_t kGidFtType = 3;    // payload byte: the FC-4 type
constexpr std::size_t kIdRequestId = 1;  // payload bytes 1-3: the port id
// A flag bit in the first byte of a list entry, ahead of the three-byte port identifier.
constexpr std::uint8_t kLastEntry = 0x80;

// Builds a zeroed preamble with a four-byte payload for the caller to fill in. `room` is the whole
// answer buffer in bytes and must be at least kPreambleSize, or the unsigned subtraction wraps.
// The maximum size leaves out the preamble: 64 bytes beyond it are announced as 16 words.
std::vector<std::uint8_t> CtRequest(std::uint16_t command, std::size_t room) {
  namespace ns = name_server;
  std::vector<std::uint8_t> r(ns::kPreambleSize + kRequestPayload, 0);
  r[kRevision] = kRevisionValue;
  r[kGsType] = kDirectoryService;
  r[kGsSubtype] = kNameServer;
  PutBe16(r.data() + ns::kCommand, command);
  PutBe16(r.data() + kMaxSize,
          static_cast<std::uint32_t>((room - ns::kPreambleSize) / kWordSize));
  return r;
}

}  // namespace

std::vector<std::uint8_t> GidFtRequest() {
  namespace ns = name_server;
  std::vector<std::uint8_t> r = CtRequest(ns::kGidFt, ns::kListRoom);
  r[ns::kPreambleSize + kGidFtType] = ns::kFc4TypeFcp;
  return r;
}

std::vector<std::uint8_t> NameByIdRequest(std::uint16_t command,
                                          std::uint32_t portId) {
  namespace ns = name_server;
  std::vector<std::uint8_t> r = CtRequest(command, ns::kNameRoom);
  // Payload byte 0 stays zero, and the identifier takes the three bytes after it.
  PutBe24(r.data() + ns::kPreambleSize + kIdRequestId, portId);
  return r;
}

// Collects identifiers until the entry flagged as last, an entirely zero entry, or the end of the
// buffer. The flagged entry is included, so 80 01 03 00 adds 0x010300 and ends the list; the zero
// entry is not. An entry cut off by `size` is ignored.
std::vector<std::uint32_t> GidFtListedIds(const std::uint8_t* answer,
                                          std::size_t size) {
  namespace ns = name_server;
  std::vector<std::uint32_t> ids;
  for (std::size_t at = ns::kPreambleSize; at + ns::kEntrySize <= size;
       at += ns::kEntrySize) {
    const std::uint32_t id = Be24(answer + at + 1);
    // Both parts are tested, so an entry with identifier 0 that carries the last flag still
    // counts.
    if (id == 0 && answer[at] == 0) break;
    ids.push_back(id);
    if (answer[at] & kLastEntry) break;
  }
  return ids;
}

// Works out how much of the buffer the answer really fills, from its code and from the command
// that was sent. The result is not more than `size`, and a buffer no longer than the preamble is
// returned whole because there is no payload to measure.
std::size_t NameServerAnswerLength(std::uint16_t command,
                                   const std::uint8_t* answer,
                                   std::size_t size) {
  namespace ns = name_server;
  if (size <= ns::kPreambleSize) return size;
  // The answer holds its accept or reject code at the offset where the request had its command.
  const std::uint32_t code = Be16(answer + ns::kCommand);
  if (code == ns::kReject) return ns::kPreambleSize;
  if (code == ns::kAccept && command == ns::kGidFt) {
    return std::min(size,
                    ns::kPreambleSize +
                        ns::kEntrySize * GidFtListedIds(answer, size).size());
  }
  if (code == ns::kAccept && (command == ns::kGpnId || command == ns::kGnnId)) {
    return std::min(size, ns::kPreambleSize + ns::kNameSize);
  }
  // For other commands or codes the payload's layout is not known here, so zero bytes at the end
  // are taken as unfilled room. The preamble is kept even when it ends in zeros.
  std::size_t n = size;
  while (n > ns::kPreambleSize && answer[n - 1] == 0) --n;
  return n;
}

}  // namespace hbainfo
