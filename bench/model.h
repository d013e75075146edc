// A topology as the benchmarks' formulas see it (read from its JSON), and
// the formulas themselves: how many platform calls each API call's
// algorithm makes for that topology (docs/benchmarks.md, "The expected
// counts").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exchanges.h"

namespace svfbench {

struct LunInfo {
  std::uint8_t fcp[8] = {};
  std::uint8_t byte0 = 0;     // INQUIRY byte 0: qualifier and type
  bool inquiryFails = false;  // CHECK CONDITION to INQUIRY too
};

struct TargetInfo {
  std::uint16_t bus = 0, target = 0;
  std::string reportLuns = "answer";
  std::vector<std::pair<std::uint16_t, LunInfo>> luns;  // by LUN number
};

struct DeviceInfo {
  std::string kind;
  std::uint32_t number = 0;
  int port = -1, path = -1, target = -1, lun = -1;
  bool opens = true;    // opens at all
  bool answers = true;  // opens and answers the address request
};

struct PortInfo {
  int number = -1;
  std::string driver;  // "" when the port has no "Driver" value
  std::uint32_t interrupt = 0;
};

struct Model {
  std::vector<PortInfo> ports;
  std::vector<int> adapterPorts;  // the SCSI port of adapter i, i = 0, 1 ...
  // Adapter 0: its present targets in target-list order.
  int scsiPort = -1;
  std::vector<TargetInfo> targets;
  std::vector<DeviceInfo> devices;
};

Model ParseModel(const std::string& json);

// Discovery: the registry reads of a scan of SCSI ports 0 to last (one
// "Driver" read per port and an "Interrupt" read for each port whose driver
// begins with "svf"), and of a whole scan (ports 0 to 63).
std::uint64_t ScanReads(const Model& m, int last);
std::uint64_t CountReads(const Model& m);

// The OS device-name search of a discovered port's LUN 0 (disks, then
// tapes when no disk answers) for adapter 0's target at (bus, target): its
// opens, and an address request and a close for each device that opens.
PlatformCalls LunZeroSearch(const Model& m, int bus, int target);

// One mapping walk of adapter 0 (version 2: with its LUID requests) into a
// record with room entries: the driver requests and the device opens the
// walk's algorithm implies, and the platform calls they make.
struct WalkCounts {
  std::uint64_t requests = 0;  // driver requests
  std::uint64_t opens = 0;     // device opens of the OS device-name searches
  std::uint64_t opened = 0;    // those that succeed (address request, close)
  PlatformCalls calls() const { return {0, opens, requests + opened, opened}; }
};
WalkCounts WalkFormula(const Model& m, bool version2, std::uint32_t room);

}  // namespace svfbench
