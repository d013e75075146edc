// Topologies of the simulated host built from a few fields, in the
// topology format of docs/simulator.md.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace svftest {

// One SCSI port with an adapter of the library's driver ("svfmpd"). `extra`
// adds adapter fields (",\"driverVersion\": \"7.05.02\"").
inline std::string AdapterPort(int port, const std::string& nodeWwn,
                               const std::string& portWwn,
                               const std::string& extra = "",
                               const std::string& driver = "svfmpd") {
  return "{\"number\": " + std::to_string(port) + ", \"driver\": \"" + driver +
         "\", \"interrupt\": " + std::to_string(20 + port) +
         ", \"adapter\": {\"nodeWwn\": \"" + nodeWwn + "\", \"portWwn\": \"" +
         portWwn + "\"" + extra + "}}";
}

// A topology of these ports; debugFile (when not empty) is the host's
// "DebugFile" setting.
inline std::string Topology(const std::vector<std::string>& ports,
                            const std::string& debugFile = "") {
  std::string t = "{";
  if (!debugFile.empty()) {
    std::string escaped;
    for (char c : debugFile) {
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    t += "\"debugFile\": \"" + escaped + "\", ";
  }
  t += "\"ports\": [";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i != 0) t += ", ";
    t += ports[i];
  }
  return t + "]}";
}

// Two adapters, indexes 0 and 1 on SCSI ports 2 and 5.
inline std::string TwoAdapters() {
  return Topology(
      {AdapterPort(2, "20:00:00:00:00:00:00:01", "21:00:00:00:00:00:00:01"),
       AdapterPort(5, "20:00:00:00:00:00:00:02", "21:00:00:00:00:00:00:02")});
}

// A JSON object from fields (name -> JSON text of the value): the defaults
// with the overrides put over them. A value of "" drops the field.
using Fields = std::map<std::string, std::string>;

inline std::string Object(Fields fields, const Fields& overrides) {
  for (const auto& [k, v] : overrides) fields[k] = v;
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    if (v.empty()) continue;
    if (out.size() > 1) out += ", ";
    out += "\"" + k + "\": " + v;
  }
  return out + "}";
}

inline std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// An adapter with a fabric port and no targets unless given.
inline std::string AdapterJson(const Fields& overrides) {
  return Object({{"nodeWwn", Quoted("20:00:02:53:56:41:00:01")},
                 {"portWwn", Quoted("21:00:02:53:56:41:00:01")},
                 {"model", Quoted("SV4120")},
                 {"chipDeviceId", Quoted("0x4120")}},
                overrides);
}

// A host whose SCSI port `port` holds that adapter, with OS devices.
inline std::string OneAdapterTopology(const std::string& adapter,
                                      std::uint32_t port = 2,
                                      const std::string& osDevices = "[]") {
  return "{\"ports\": [{\"number\": " + std::to_string(port) +
         ", \"driver\": \"svfmpd\", \"interrupt\": 9, \"adapter\": " + adapter +
         "}], \"osDevices\": " + osDevices + "}";
}

// A compact host for the fault tables and the fuzz targets: the default
// topology's two adapters (the same names, WWNs and identifiers), with
// adapter 0's fabric holding one target of two disks that the operating
// system shows (so that a LUN's device search ends at once, and a target
// mapping walks two units), adapter 1 on a loop without targets, and no
// events queued at start.
inline const char* CompactTopology() {
  return R"json({
  "ports": [
    {"number": 2, "driver": "svfmpd", "interrupt": 27, "adapter": {
      "nodeWwn": "20:00:02:53:56:41:20:01", "portWwn": "21:00:02:53:56:41:20:01",
      "manufacturer": "Sarvel Corporation", "model": "SV4120",
      "serialNumber": "01 23 45 00", "driverVersion": "9.1.4",
      "firmwareVersion": "4.02.17", "optionRomVersion": "1.45",
      "chipVendorId": "0x5356", "chipDeviceId": "0x4120",
      "hardwareVersion": "SV4120-A2", "portId": "0x010200",
      "portState": "online", "portType": "nport",
      "linkCounters": [2, 1, 0, 0, 17, 3],
      "fc4Counters": [18230, 9120, 42, 711, 356],
      "rnidMgmt": {"unitType": 10, "ipVersion": 4, "udpPort": 8765,
                   "ipAddress": "00 00 00 00 00 00 00 00 00 00 ff ff c0 a8 0a 14"},
      "fabric": {"switchNodeWwn": "10:00:02:53:56:ff:00:01",
                 "switchPortWwn": "20:02:02:53:56:ff:00:01",
                 "domain": 1, "adapterSwitchPort": 2},
      "targets": [
        {"nodeWwn": "50:25:35:60:00:00:10:00", "portWwn": "50:25:35:60:00:00:10:01",
         "portId": "0x010400", "bus": 0, "target": 0, "switchPort": 4,
         "luns": [
           {"lun": 0, "type": "disk", "product": "SVD-ARRAY", "blocks": 41943040},
           {"lun": 1, "type": "disk", "product": "SVD-ARRAY", "blocks": 83886080}
         ]}
      ]}},
    {"number": 3, "driver": "kpxsas", "interrupt": 30},
    {"number": 5, "driver": "svfmpd", "interrupt": 31, "adapter": {
      "nodeWwn": "20:00:02:53:56:41:10:02", "portWwn": "21:00:02:53:56:41:10:02",
      "model": "SV4110", "driverVersion": "9.1.4", "chipDeviceId": "0x4110",
      "portId": "0x000001", "portType": "lport"}}
  ],
  "osDevices": [
    {"kind": "disk", "number": 0, "port": 2, "path": 0, "target": 0, "lun": 0},
    {"kind": "disk", "number": 1, "port": 2, "path": 0, "target": 0, "lun": 1}
  ]
})json";
}

}  // namespace svftest
