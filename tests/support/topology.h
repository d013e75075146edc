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
  return "{\"number\": " + std::to_string(port) + ", \"driver\": \"" +
         driver + "\", \"interrupt\": " + std::to_string(20 + port) +
         ", \"adapter\": {\"nodeWwn\": \"" + nodeWwn +
         "\", \"portWwn\": \"" + portWwn + "\"" + extra + "}}";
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
  return Topology({AdapterPort(2, "20:00:00:00:00:00:00:01",
                               "21:00:00:00:00:00:00:01"),
                   AdapterPort(5, "20:00:00:00:00:00:00:02",
                               "21:00:00:00:00:00:00:02")});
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

}  // namespace svftest
