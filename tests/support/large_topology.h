// A generated topology of many remote ports and logical units, in the
// topology format of docs/simulator.md, for the tests and benchmarks that
// need a large machine (the snapshot's round trip and its cost).
#pragma once

#include <cstdio>
#include <string>

namespace svftest {

// One adapter (SCSI port 2, on a fabric) with `targets` remote ports of
// `luns` logical units each (targets at SCSI target t, ports 0x0101tt).
// With `allDisks` every unit is a disk that the operating system shows
// (PhysicalDrive luns * t + k, at most 1024 of them), so that the mapping
// walk's device searches weigh as on a machine full of disks; without, unit
// 0 of each target is a disk the system shows (PhysicalDrive t) and the
// others are of kinds the walk searches no device for (processor, storage
// array, enclosure, CD-ROM with a capacity), which keeps the walks quick.
inline std::string LargeTopology(int targets, int luns, bool allDisks) {
  static const char* const kOthers[] = {"processor", "array", "enclosure",
                                        "cdrom"};
  std::string t =
      "{\"ports\": [{\"number\": 2, \"driver\": \"svfmpd\", \"interrupt\": 27, "
      "\"adapter\": {\"nodeWwn\": \"20:00:02:53:56:41:40:01\", \"portWwn\": "
      "\"21:00:02:53:56:41:40:01\", \"portId\": \"0x010100\", \"fabric\": "
      "{\"switchNodeWwn\": \"10:00:02:53:56:ff:00:04\"}, \"targets\": [";
  std::string devices;
  char text[256];
  for (int i = 0; i < targets; ++i) {
    std::snprintf(text, sizeof text,
                  "%s{\"nodeWwn\": \"50:25:35:60:00:02:%02x:00\", \"portWwn\": "
                  "\"50:25:35:60:00:02:%02x:01\", \"portId\": \"0x0101%02x\", "
                  "\"bus\": 0, \"target\": %d, \"luns\": [",
                  i == 0 ? "" : ", ", i, i, i, i);
    t += text;
    for (int k = 0; k < luns; ++k) {
      const bool disk = allDisks || k == 0;
      if (disk) {
        std::snprintf(text, sizeof text, "%s{\"lun\": %d, \"blocks\": %d}",
                      k == 0 ? "" : ", ", k, 2097152 * (1 + k % 3));
      } else {
        const char* type = kOthers[k % 4];
        std::snprintf(text, sizeof text, "%s{\"lun\": %d, \"type\": \"%s\"%s}",
                      k == 0 ? "" : ", ", k, type,
                      type == kOthers[3] ? ", \"blocks\": 348000" : "");
      }
      t += text;
      if (!disk) continue;
      std::snprintf(text, sizeof text,
                    "%s{\"kind\": \"disk\", \"number\": %d, \"port\": 2, "
                    "\"path\": 0, \"target\": %d, \"lun\": %d}",
                    devices.empty() ? "" : ", ", allDisks ? luns * i + k : i, i,
                    k);
      devices += text;
    }
    t += "]}";
  }
  return t + "]}}], \"osDevices\": [" + devices + "]}";
}

}  // namespace svftest
