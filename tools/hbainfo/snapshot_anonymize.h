// snapshot --anonymize: what names the machine and its storage, replaced
// in a capture by stand-ins before it is written. Each distinct value
// gets its own stand-in, the same wherever it appears in the capture
// (a port WWN in the discovered ports, the mapping, an RNID answer and a
// unit's device identification page alike), and no stand-in is a value
// the capture holds. What is replaced:
//
// - WWNs (adapters, ports, remote ports, the fabric, RNID data, the name
//   server's answers, the mapping): the NAA format (the first hex digit)
//   and, where the format has one, the IEEE OUI stay; the rest (the
//   vendor's serial part) becomes a1..., a2... For NAA 2 the 12 bits
//   after the format stay too (they tell a node's ports apart), and two
//   WWNs that differ only there keep one stand-in tail.
// - Device identification (page 0x83): NAA designators as WWNs (16-byte
//   ones likewise), EUI-64 designators with their OUI kept, the vendor
//   specific part of T10 vendor IDs and SCSI name strings as texts.
// - Serial numbers: the adapter's (its form kept: a letter and five
//   digits, or the text), every unit's page 0x80, and the vendor specific
//   bytes 36 to 55 of the standard INQUIRY data: texts of the same length
//   ("SN0000000001").
// - Symbolic names (node and port): "symbolic name N".
// - IP addresses of RNID data: 192.0.2.N (IPv4) or 2001:db8::N.
// - The host name (the caller's: the header's "host").
//
// Vendor, product and revision texts, versions, port identifiers, LUNs,
// counters and the OS device names stay.
#pragma once

#include "snapshot_capture.h"

namespace hbainfo::snapshot {

void Anonymize(Capture& capture);

// The host name an anonymized snapshot gives.
inline constexpr const char* kAnonymousHost = "host";

}  // namespace hbainfo::snapshot
