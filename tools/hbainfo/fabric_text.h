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

// Big-endian fields of wire-order payloads.
std::uint32_t Be16(const std::uint8_t* p);
std::uint32_t Be24(const std::uint8_t* p);
std::uint32_t Be32(const std::uint8_t* p);
void PutBe16(std::uint8_t* p, std::uint32_t v);
void PutBe24(std::uint8_t* p, std::uint32_t v);

}  // namespace hbainfo
