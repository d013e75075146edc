// Names of the Fibre Channel services' codes as hbainfo shows them (CT and
// ELS rejects, RNID unit types), IP addresses of RNID data, and the
// decoding of the link services' answers. Nothing here talks to the
// library; the layouts are those of FC-GS and FC-LS, in wire order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace hbainfo {

// "unable to perform command request"; unknown codes give "reason 0x..".
std::string CtRejectReasonName(std::uint8_t reason);
// The name server's reason code explanations ("FC-4 types not
// registered"); unknown codes give "explanation 0x..".
std::string NameServerExplanationName(std::uint8_t explanation);
// LS_RJT reason codes and explanations, the same way.
std::string LsRjtReasonName(std::uint8_t reason);
std::string LsRjtExplanationName(std::uint8_t explanation);
// RNID unit (associated) types: "host", "switch", "storage device" ...;
// unknown codes give "type N".
std::string RnidUnitTypeName(std::uint32_t type);

// The 16 address bytes of RNID data: "none" when all are zero, the dotted
// IPv4 form for an IPv4-mapped address (::ffff:a.b.c.d), else IPv6 text
// with the longest run of zero groups as "::".
std::string IpAddressText(const std::uint8_t* bytes);
// A 24-bit port identifier: "0x010400" (hexadecimal) or decimal digits.
std::optional<std::uint32_t> ParsePortId(const std::string& text);
// Accepts a dotted IPv4 address (stored IPv4-mapped) or IPv6 text.
std::optional<std::array<std::uint8_t, 16>> ParseIpAddress(
    const std::string& text);

// A reject's reason and explanation as JSON: the codes and their names.
Json RejectJson(std::uint8_t reason, const std::string& reasonName,
                std::uint8_t explanation, const std::string& explanationName);
// "command not supported (0x0b), no additional explanation (0x00)".
std::string RejectText(const Json& reject);

// The first word of an ELS answer.
enum class ElsWord { kAccept, kReject, kNeither };
ElsWord ElsAnswerWord(const std::uint8_t* answer, std::size_t size);
// An LS_RJT payload (8 bytes) as RejectJson.
Json LsRjtJson(const std::uint8_t* answer);
// The link error status block (six be32 counters) at p.
Json LinkErrorStatusJson(const std::uint8_t* p);

// The name server's requests as hbainfo sends them (CT_IU of FC-GS: the
// directory service's name server), and what their answers hold.
// `fabric` and `snapshot` send the same bytes, so that a snapshot's
// captured answers are found again for them.
namespace name_server {
inline constexpr std::size_t kPreambleSize = 16;
inline constexpr std::size_t kCommand = 8;  // be16 command or response code
inline constexpr std::size_t kReason = 13;
inline constexpr std::size_t kExplanation = 14;
inline constexpr std::uint16_t kAccept = 0x8002;
inline constexpr std::uint16_t kReject = 0x8001;
inline constexpr std::uint16_t kGidFt = 0x0171;
inline constexpr std::uint16_t kGpnId = 0x0112;
inline constexpr std::uint16_t kGnnId = 0x0113;
inline constexpr std::uint8_t kFc4TypeFcp = 8;
inline constexpr std::size_t kEntrySize = 4;  // control byte, port identifier
inline constexpr std::size_t kNameSize = 8;
// Room for the answers: GID_FT holds up to 2048 port identifiers.
inline constexpr std::size_t kMaxListedPorts = 2048;
inline constexpr std::size_t kListRoom =
    kPreambleSize + kEntrySize * kMaxListedPorts;
inline constexpr std::size_t kNameRoom = kPreambleSize + kNameSize;
}  // namespace name_server
// GID_FT for FC-4 type 8 (answer room name_server::kListRoom), and GPN_ID
// or GNN_ID of one port identifier (room name_server::kNameRoom).
std::vector<std::uint8_t> GidFtRequest();
std::vector<std::uint8_t> NameByIdRequest(std::uint16_t command,
                                          std::uint32_t portId);
// The port identifiers of a GID_FT accept, up to the entry marked last (an
// answer cut short ends at its first all-zero entry: no fabric port has
// identifier 0).
std::vector<std::uint32_t> GidFtListedIds(const std::uint8_t* answer,
                                          std::size_t size);
// The bytes of the answer to a name server request of `command` that the
// answer itself accounts for: the preamble of a reject, the entries of a
// GID_FT accept up to the last, the name of a GPN_ID or GNN_ID accept; an
// answer of another kind up to its last non-zero byte (at least the
// preamble). At most `size`.
std::size_t NameServerAnswerLength(std::uint16_t command,
                                   const std::uint8_t* answer,
                                   std::size_t size);

// Big-endian fields of wire-order payloads.
std::uint32_t Be16(const std::uint8_t* p);
std::uint32_t Be24(const std::uint8_t* p);
std::uint32_t Be32(const std::uint8_t* p);
void PutBe16(std::uint8_t* p, std::uint32_t v);
void PutBe24(std::uint8_t* p, std::uint32_t v);

}  // namespace hbainfo
