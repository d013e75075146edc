/*
 * Collects the attributes of each adapter's own ports and prints the ports of all adapters in one
 * table. GatherList fills "ports" for a single adapter, and PrintList then takes the array of all
 * entries, including those that are unusable or have no ports.
 */
#include "cmd_list.h"

#include <ostream>
#include <string>

#include "command_support.h"
#include "text.h"

namespace hbainfo {

void GatherList(const AdapterContext& adapter, Json& entry) {
  entry["ports"] = Json::array();
  for (const OwnPort& p : ReadOwnPorts(adapter)) {
    Json port;
    port["index"] = p.index;
    port.update(PortAttributesJson(p.attributes));
    entry["ports"].push_back(port);
  }
}

void PrintList(const Json& adapters, std::ostream& out) {
  Table t({"Adapter", "Port", "Port WWN", "Node WWN", "State", "Speed", "Type",
           "OS device name"});
  // Held back until the table is printed; when no adapter is usable, these lines are the whole
  // output.
  std::string notes;
  for (const Json& a : adapters) {
    if (a.contains("unusable")) {
      notes += "Adapter " + Shown(a["index"]) +
               ": not usable: " + Shown(a["unusable"]) + "\n";
      continue;
    }
    const std::string name = a.contains("opened_by_wwn")
                                 ? Shown(a["opened_by_wwn"])
                                 : Shown(a["name"]);
    if (!a.contains("ports") || a["ports"].empty()) {
      // Keeps an adapter without ports visible; the row needs one cell for each of the eight
      // headings.
      t.Add({name, "-", "-", "-", "-", "-", "-", "-"});
      continue;
    }
    for (const Json& p : a["ports"]) {
      t.Add({name, Shown(p["index"]), Shown(p["port_wwn"]),
             Shown(p["node_wwn"]),
             ReportedOr(p, "port_state", Shown(p["port_state_name"])),
             ReportedOr(p, "speed", Shown(p["speed_text"])),
             ReportedOr(p, "port_type", Shown(p["port_type_name"])),
             Shown(p["os_device_name"])});
    }
  }
  if (!t.empty()) t.Print(out, 0);
  out << notes;
}

}  // namespace hbainfo
