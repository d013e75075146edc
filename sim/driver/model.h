// The simulated host's state: the topology as parsed from JSON, plus what
// changes while the host runs (event queues, counters, port states, RNID
// management data). Internal to sim/driver; see docs/simulator.md for the
// meaning of every field.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "svfsim/host.h"

namespace svfsim::detail {

using Bytes = std::vector<std::uint8_t>;
using Wwn = std::array<std::uint8_t, 8>;

// Registry value types as Windows numbers them.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

struct RegistryValue {
  std::string name;
  std::uint32_t type = kRegSz;
  Bytes data;  // a REG_SZ value ends with its NUL
};

// The answer a node gives to RNID in the general topology format.
struct RnidInfo {
  bool answers = true;   // false: RNID gets an LS_RJT
  std::string vendorId;  // 16 bytes, NUL-padded
  std::uint32_t unitType = 0;
  std::uint32_t physicalPort = 0;
  std::uint32_t attachedNodes = 0;
  std::uint8_t nodeManagement = 0;
  std::uint8_t ipVersion = 0;
  std::uint16_t udpPort = 0;
  std::array<std::uint8_t, 16> ipAddress{};
  std::uint16_t topologyFlags = 0;
};

// Which link services a node refuses, and with which LS_RJT reason.
struct ElsPolicy {
  std::set<std::uint8_t> reject;  // ELS command codes answered with LS_RJT
  std::uint8_t reason = 0x0B;     // command not supported
  std::uint8_t explanation = 0x00;
};

struct Lun {
  std::uint16_t number = 0;  // the driver's LUN number in ScsiPassRecord.Lun
  std::array<std::uint8_t, 8> fcpLun{};
  std::uint8_t qualifier = 0;
  std::uint8_t type = 0;
  bool removable = false;
  std::string vendor, product, revision, serial;
  Bytes naa;                            // page 0x83 logical unit designator
  std::map<std::uint8_t, Bytes> pages;  // further VPD pages, whole
  bool hasCapacity = false;
  std::uint64_t blocks = 0;
  std::uint32_t blockLength = 512;
  bool checkCondition =
      false;  // every command but INQUIRY answers CHECK CONDITION
  bool checkInquiry = false;  // ... INQUIRY too
  Bytes sense;
  // The standard INQUIRY data as captured, in place of the one made from
  // the fields above.
  std::optional<Bytes> inquiry;
};

enum class ReportLunsMode { kAnswer, kFail, kCheckCondition };

struct Target {
  Wwn nodeWwn{}, portWwn{};
  std::uint32_t portId = 0;
  std::uint16_t bus = 0, target = 0, loopId = 0;
  bool present = true;
  std::vector<std::uint8_t> fc4Types{0x08};
  std::uint32_t switchPort = 0;
  ReportLunsMode reportLuns = ReportLunsMode::kAnswer;
  std::uint32_t reportLunsFailStatus = 1;  // driver Status of kFail
  Bytes reportLunsSense;
  std::optional<std::uint32_t>
      reportLunsLength;  // claimed list length, in place of 8 * LUNs
  std::array<std::uint32_t, 6> linkErrors{};
  std::uint32_t portStatus = 0;
  ElsPolicy els;
  RnidInfo rnid;
  std::vector<Lun> luns;
  // Captured answers, in place of the ones made from the fields above:
  // the REPORT LUNS parameter data; the RNID accept data (general topology
  // format, without its LS_ACC word); link service answers by command
  // code (from their LS_ACC or LS_RJT word).
  std::optional<Bytes> reportLunsData;
  std::optional<Bytes> rnidAnswer;
  std::map<std::uint8_t, Bytes> elsAnswers;
};

struct Fabric {
  Wwn switchNodeWwn{}, switchPortWwn{};
  std::uint8_t domain = 1;
  std::uint32_t adapterSwitchPort =
      0;  // physical port the adapter is cabled to
  ElsPolicy els;
};

struct Event {
  std::uint32_t code = 0;
  std::uint32_t parameter = 0;
  std::array<std::uint8_t, 128> payload{};  // RLIR report
};

// A captured CT exchange: a request (compared from its byte 8, the
// command code, on) and the whole answer, whose first 8 bytes are always
// the request's.
struct CtAnswer {
  Bytes request;
  Bytes answer;
};

struct MgmtInfo {
  Wwn wwn{};
  std::uint32_t unitType = 0, portId = 0, attachedNodes = 0;
  std::uint16_t ipVersion = 0, udpPort = 0;
  std::array<std::uint8_t, 16> ipAddress{};
  std::array<std::uint8_t, 2> reserved{};
  std::uint16_t topologyFlags = 0;
};

struct Adapter {
  std::uint32_t scsiPort = 0;
  // node record
  Wwn nodeWwn{};
  std::string manufacturer, model;
  std::array<std::uint8_t, 4> serial{};
  std::string driverVersion, firmwareVersion, optionRomVersion;
  std::uint16_t portCount = 1, vendorSpecificId = 0;
  std::uint8_t flags = 0;
  // chip and hardware records
  std::uint16_t chipVendorId = 0, chipDeviceId = 0;
  std::string hardwareVersion;
  bool extendedHwInfo = false;
  // port record
  Wwn portWwn{};
  std::uint32_t portId = 0;
  std::uint16_t state = 0, type = 0;
  std::uint8_t fc4Supported = 0, fc4Active = 0;
  std::uint8_t supportedSpeed = 0, currentSpeed = 0;
  // statistics
  std::array<std::uint32_t, 6> linkCounters{};
  std::array<std::uint64_t, 5> fc4Counters{};
  // RNID: what the adapter keeps for others, and how it answers
  MgmtInfo mgmt;
  RnidInfo rnid;
  ElsPolicy els;
  std::optional<Fabric> fabric;
  std::vector<Target> targets;
  std::vector<CtAnswer> ctAnswers;
  // Faults that belong to the host as built (the topology's "faults"):
  // checked after those added later, and not removed by ClearFaults.
  std::vector<Fault> faults;
  // events
  std::deque<Event> queue;
  std::size_t queueDepth = 64;
  bool registered = false;
};

struct Port {
  std::uint32_t number = 0;
  std::vector<RegistryValue> values;  // "Driver", "Interrupt" and any others
  bool device = true;                 // "\\.\scsiN:" exists
  int adapter = -1;                   // index into Topology::adapters
};

enum class OsKind { kDisk, kTape, kChanger };

struct OsDevice {
  OsKind kind = OsKind::kDisk;
  std::uint32_t number = 0;
  std::uint8_t port = 0, path = 0, target = 0, lun = 0;
  bool refusesAddress = false;
  std::uint32_t openError = 0;
};

// The newest topology format this model reads ("format").
inline constexpr std::uint32_t kTopologyFormat = 1;

struct Topology {
  std::uint32_t format = kTopologyFormat;
  std::optional<std::string> debugFile;  // absent: no SVFCHB key
  std::vector<Port> ports;               // sorted by number
  std::vector<Adapter> adapters;         // in port order
  std::vector<OsDevice> osDevices;
};

// Parses a topology; returns false and a message naming the field on error.
bool ParseTopology(const std::string& json, Topology* out, std::string* error);

// The default topology's JSON text, built into the library.
const char* DefaultTopologyText();

}  // namespace svfsim::detail
