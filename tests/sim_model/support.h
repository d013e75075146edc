// Shared by the simulated-host model tests: a small topology with known
// values, and envelopes built by hand. Offsets here are written out as
// numbers on purpose: they are the driver interface's, and the model's own
// constants must agree with them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "svfsim/host.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// Adapter 0 (SCSI port 2, fabric): targets 0 (disk, present), 1 (tape,
// REPORT LUNS answers CHECK CONDITION, refuses RLS), 2 (absent), 3
// (REPORT LUNS fails). Adapter 1 (SCSI port 5, loop): two targets with
// port identifier 0.
inline const char* kTopology = R"json({
  "debugFile": "C:\\hba\\trace.log",
  "ports": [
    {"number": 5, "driver": "svfmpd", "interrupt": 31, "adapter": {
      "nodeWwn": "20:00:00:11:22:33:55:02", "portWwn": "21:00:00:11:22:33:55:02",
      "model": "SV4110", "chipDeviceId": "0x4110", "portId": "0x000001",
      "supportedSpeed": 2, "currentSpeed": 2,
      "targets": [
        {"nodeWwn": "50:00:00:00:00:00:0b:00", "portWwn": "50:00:00:00:00:00:0b:01",
         "loopId": 1, "target": 0, "luns": [{"lun": 0}]},
        {"nodeWwn": "50:00:00:00:00:00:0c:00", "portWwn": "50:00:00:00:00:00:0c:01",
         "loopId": 2, "target": 1, "luns": [{"lun": 0}]}
      ]}},
    {"number": 1, "driver": "kpxsas", "interrupt": 9},
    {"number": 4, "driver": "svfmpd", "interrupt": 0, "device": false},
    {"number": 2, "driver": "svfmpd", "interrupt": 27,
     "values": [{"name": "IOAddress", "type": "REG_DWORD", "value": "0x2000"}],
     "adapter": {
      "nodeWwn": "20:00:00:11:22:33:44:55", "portWwn": "21:00:00:11:22:33:44:55",
      "manufacturer": "Sarvel Corporation", "model": "SV4120",
      "serialNumber": "01 23 45 00", "driverVersion": "9.1.4",
      "firmwareVersion": "4.02.17", "optionRomVersion": "1.45",
      "portCount": 1, "vendorSpecificId": "0xBEEF", "flags": "0x10",
      "chipVendorId": "0x5356", "chipDeviceId": "0x4120", "hardwareVersion": "SV4120-A2",
      "portId": "0x010200", "portType": "nport", "fc4Supported": 3, "fc4Active": 1,
      "supportedSpeed": 4, "currentSpeed": 2,
      "linkCounters": [1, 2, 3, 4, 5, "0xFFFFFFFF"],
      "fc4Counters": [10, 20, 30, 40, "0x1122334455667788"],
      "rnidMgmt": {"unitType": 10, "attachedNodes": 3, "ipVersion": 4, "udpPort": "0x1234",
                   "ipAddress": "00 00 00 00 00 00 00 00 00 00 ff ff 0a 00 00 01",
                   "topologyFlags": 1},
      "fabric": {"switchNodeWwn": "10:00:00:aa:bb:cc:00:01",
                 "switchPortWwn": "20:05:00:aa:bb:cc:00:01", "domain": 1,
                 "adapterSwitchPort": 5},
      "targets": [
        {"nodeWwn": "50:00:00:00:00:00:0a:00", "portWwn": "50:00:00:00:00:00:0a:01",
         "portId": "0x010400", "bus": 0, "target": 3, "switchPort": 2,
         "linkErrors": [9, 8, 7, 6, 5, 4], "portStatus": "0x00010000",
         "rnid": {"vendorId": "ARRAYCO", "unitType": 9, "physicalPort": 3,
                  "attachedNodes": 1, "ipVersion": 1, "udpPort": 80,
                  "ipAddress": "c0 a8 01 02", "topologyFlags": 2},
         "luns": [
           {"lun": 0, "type": "disk", "vendor": "SARVEL", "product": "SVD-ARRAY",
            "revision": "0100", "serial": "SN0001", "blocks": 2097152,
            "naa": "60 25 35 60 00 00 0a 01 00 00 00 00 00 00 00 00"},
           {"lun": 1, "blocks": 1000, "blockLength": 4096,
            "checkCondition": {"sense": "70 00 02 00 00 00 00 0a 00 00 00 00 04 01"}},
           {"lun": 261, "qualifier": 1, "pages": {"0xC0": "00 c0 00 02 ab cd"}}
         ]},
        {"nodeWwn": "50:00:00:00:00:00:1a:00", "portWwn": "50:00:00:00:00:00:1a:01",
         "portId": "0x010500", "bus": 1, "target": 0, "switchPort": 1,
         "reportLuns": "checkCondition",
         "reportLunsSense": "70 00 05 00 00 00 00 0a 00 00 00 00 20 00",
         "rejectEls": ["RLS"], "rejectReason": 9, "rejectExplanation": 42, "rnid": false,
         "luns": [{"lun": 0, "type": "tape", "vendor": "SARVEL", "product": "SVT-LTO"}]},
        {"nodeWwn": "50:00:00:00:00:00:2a:00", "portWwn": "50:00:00:00:00:00:2a:01",
         "portId": "0x010600", "target": 4, "present": false, "luns": [{"lun": 0}]},
        {"nodeWwn": "50:00:00:00:00:00:3a:00", "portWwn": "50:00:00:00:00:00:3a:01",
         "portId": "0x010700", "target": 5, "switchPort": 9, "reportLuns": "fail",
         "fc4Types": [8, 5],
         "luns": [{"lun": 0}, {"lun": 3, "type": "changer"}]}
      ]}}
  ],
  "osDevices": [
    {"kind": "disk", "number": 0, "port": 1, "path": 0, "target": 0, "lun": 0},
    {"kind": "disk", "number": 5, "port": 2, "path": 0, "target": 3, "lun": 0},
    {"kind": "disk", "number": 6, "refusesAddress": true},
    {"kind": "disk", "number": 7, "port": 2, "path": 0, "target": 3, "lun": 1, "openError": 5},
    {"kind": "tape", "number": 0, "port": 2, "path": 1, "target": 0, "lun": 0},
    {"kind": "changer", "number": 3, "port": 2, "path": 0, "target": 5, "lun": 3}
  ]
})json";

// Fixture::Open asks for both access bits at once, so the handles it returns serve requests that
// read as well as requests that write.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
// Exchange uses this one control code for every request. The driver's own command, such as
// kScsiPass, travels inside the buffer, where Envelope writes it at offset 16.
inline constexpr std::uint32_t kIoctlMiniport = 0x4D008;
inline constexpr std::uint32_t kIoctlGetAddress = 0x41018;

// Stores the low width bytes of v, lowest first: 261 in two bytes at offset 4 becomes 05 01. The
// buffer must already reach at + width, since indexing neither grows nor checks it, and width may
// be at most 8, the size of v.
inline void PutLe(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The mirror of PutLe, highest byte first: 0x1234 with width 2 shifts by 8, then by 0, and gives
// 12 34. The same rules on size and width hold.
inline void PutBe(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}
// Undoes PutLe by starting at the highest byte and shifting down to the lowest: 60 01 00 00 passes
// through 0, 0, 1 and ends at 0x160, which is 352. A buffer that is too short throws
// std::out_of_range through at().
inline std::uint64_t GetLe(const Bytes& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}
// Overwrites in place and throws past the end instead of growing the buffer, so expected values
// are sized first and then filled.
inline void PutBytes(Bytes& b, std::size_t at,
                     std::initializer_list<int> bytes) {
  for (int x : bytes) b.at(at++) = static_cast<std::uint8_t>(x);
}
// Copies the characters without a terminating null; bytes after the text keep what they held. The
// buffer must already have room for the whole string.
inline void PutText(Bytes& b, std::size_t at, const std::string& s) {
  std::memcpy(b.data() + at, s.data(), s.size());
}
// Returns an independent copy. at + n must not exceed the size of b, because the iterators are not
// checked; callers clamp n first or know the layout.
inline Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) {
  return Bytes(b.begin() + at, b.begin() + at + n);
}
// Takes numbers, not hex text. The list is of int so that variables such as a page number can
// stand beside literals; a list of bytes would reject them as narrowing.
inline Bytes Hex(std::initializer_list<int> bytes) {
  Bytes b;
  for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// A DrvScsiPassThrough record: bus, target, LUN at 0, 2, 4 (u16), the
// direction 16 (1: data in, or none), the CDB's length 17, the CDB 18,
// the sense data 96, the data area 352 (dataRoom bytes).
inline Bytes ScsiPassRecord(int bus, int target, int lun, const Bytes& cdb,
                            std::size_t dataRoom) {
  // Zero filling gives the sense and data areas a known start, so a test can tell whether the
  // driver wrote there. A data room of 36 makes a record of 388 bytes.
  Bytes r(352 + dataRoom, 0);
  PutLe(r, 0, bus, 2);
  PutLe(r, 2, target, 2);
  PutLe(r, 4, lun, 2);
  r[16] = 1;
  r[17] = static_cast<std::uint8_t>(cdb.size());
  // The CDB must fit between 18 and the sense data at 96, which leaves it 78 bytes at most.
  std::copy(cdb.begin(), cdb.end(), r.begin() + 18);
  return r;
}

// An envelope as the library builds it: room is the larger of request and
// response; the buffer goes in with 116 + request bytes and out with
// 116 + room bytes.
inline Bytes Envelope(std::uint32_t code, std::uint16_t sub,
                      const Bytes& request, std::uint32_t responseRoom) {
  const std::uint32_t room = std::max<std::uint32_t>(
      static_cast<std::uint32_t>(request.size()), responseRoom);
  // Only the request's bytes are allocated here. A larger response room shows up in the length
  // fields below and in the output length that Send passes, not in this buffer.
  Bytes b(116 + request.size(), 0);
  // The first 28 bytes follow the Windows SRB_IO_CONTROL header, and this field states that size.
  // The return code at 20 stays zero.
  PutLe(b, 0, 28, 4);
  PutText(b, 4, "LVRS");
  PutLe(b, 12, 30, 4);
  PutLe(b, 16, code, 4);
  // Counts what follows the 28-byte header: the other 88 bytes before offset 116, plus the room.
  // For a room of 388 that is 476, and 28 + 476 = 504 = 116 + 388.
  PutLe(b, 24, room + 88, 4);
  // A second header starts here and runs to 116. Its status at 44 and detail at 48 are left zero
  // in the request; Exchange reads them from the reply.
  PutText(b, 28, "LVRS");
  PutLe(b, 36, 1, 2);
  PutLe(b, 38, 5, 2);
  PutLe(b, 40, sub, 2);
  PutLe(b, 56, request.size(), 4);
  // Going in, this field holds the room offered; coming back, Exchange reads the actual response
  // length from the same offset.
  PutLe(b, 60, responseRoom, 4);
  std::copy(request.begin(), request.end(), b.begin() + 116);
  return b;
}

// What came back: the Win32 result, the returned bytes, and the EXT_IOCTL
// fields read from them.
struct Answer {
  std::uint32_t win32 = 0;
  std::uint32_t bytesReturned = 0;
  Bytes out;
  // All ones marks a field that was never read, so a failed or short exchange cannot pass for
  // status 0.
  std::uint32_t status = 0xFFFFFFFFu, detail = 0xFFFFFFFFu,
                responseLen = 0xFFFFFFFFu;
  Bytes data;  // min(ResponseLen, room) bytes from offset 116
};

// Sends the envelope exactly as given and decodes the reply. The default connection is the one
// Fixture::Open opens devices under.
inline Answer Exchange(svfsim::Host& host, std::uint32_t device,
                       const Bytes& in, std::uint32_t outLength,
                       std::uint64_t connection = 1) {
  Answer a;
  svfsim::IoctlAnswer r =
      host.DeviceIoctl(connection, device, kIoctlMiniport, in, outLength);
  a.win32 = r.status;
  a.bytesReturned = r.bytesReturned;
  a.out = r.out;
  // The fields are read only when the call succeeded and all 116 header bytes came back, which
  // also keeps the subtraction below from wrapping.
  if (r.status == 0 && r.out.size() >= 116) {
    a.status = static_cast<std::uint32_t>(GetLe(r.out, 44, 4));
    a.detail = static_cast<std::uint32_t>(GetLe(r.out, 48, 4));
    a.responseLen = static_cast<std::uint32_t>(GetLe(r.out, 60, 4));
    const std::size_t room = r.out.size() - 116;
    // The reply's length field may claim more than was returned; the smaller value keeps Slice
    // inside the buffer, while responseLen keeps the claim.
    const std::size_t n = std::min<std::size_t>(a.responseLen, room);
    a.data = Slice(r.out, 116, n);
  }
  return a;
}

// A host over kTopology (or another text) with the devices of ports 2 and
// 5 open (when the topology has them).
struct Fixture {
  std::unique_ptr<svfsim::Host> host;
  // Zero means not opened, and Send also takes a device of 0 to mean port2. The names follow SCSI
  // port numbers, not adapter indexes.
  std::uint32_t port2 = 0, port5 = 0;

  // Pass false for openPorts when the topology lacks port 2 or 5, since Open records a test
  // failure for a device that does not open. The test then opens what it needs and sets port2
  // itself.
  explicit Fixture(const char* topology = kTopology, bool openPorts = true) {
    std::string error;
    host = svfsim::Host::FromJson(topology, &error);
    EXPECT_NE(host, nullptr) << error;
    // GoogleTest's fatal assertions cannot be used in a constructor, so the check above only
    // records the failure and this return avoids using a null host.
    if (!host || !openPorts) return;
    port2 = Open("\\\\.\\scsi2:");
    port5 = Open("\\\\.\\scsi5:");
  }
  std::uint32_t Open(const std::string& path) {
    svfsim::OpenAnswer o =
        host->DeviceOpen(1, kGenericRead | kGenericWrite, path);
    EXPECT_EQ(o.status, 0u) << path;
    return o.device;
  }
  // One driver request on port 2's (or the given) device.
  Answer Send(std::uint32_t code, std::uint16_t sub, const Bytes& request,
              std::uint32_t responseRoom, std::uint32_t device = 0) {
    const Bytes in = Envelope(code, sub, request, responseRoom);
    // Must match the room computed in Envelope, so that the output length agrees with the length
    // field there. A 100-byte request with room for 100 gets 216 bytes of output.
    const std::uint32_t room = std::max<std::uint32_t>(
        static_cast<std::uint32_t>(request.size()), responseRoom);
    return Exchange(*host, device ? device : port2, in, 116 + room);
  }
};

// Command codes and sub-codes, as numbers.
inline constexpr std::uint32_t kQuery = 0xF0001001u;
inline constexpr std::uint32_t kRegisterAen = 0xF0001003u;
inline constexpr std::uint32_t kGetAen = 0xF0001004u;
inline constexpr std::uint32_t kSendRnid = 0xF0001005u;
inline constexpr std::uint32_t kGetData = 0xF0001007u;
inline constexpr std::uint32_t kSetData = 0xF0001008u;
// Goes with ScsiPassRecord. The response room has to cover the whole record, not just the data,
// because the reply repeats the header and sense area before the data at 352.
inline constexpr std::uint32_t kScsiPass = 0xF0001009u;
inline constexpr std::uint32_t kCtPass = 0xF000100Au;
inline constexpr std::uint32_t kGetHwInfo = 0xF000100Fu;
inline constexpr std::uint32_t kElsPass = 0xF0001040u;

}  // namespace simtest
