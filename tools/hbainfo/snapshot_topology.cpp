/*
 * Turns a finished Capture into the JSON document that describes a simulated host with the same
 * answers. SnapshotDocument runs one Builder over the adapters in order; Port builds each
 * adapter's entry from its records, targets, units and name server exchanges, and failed calls
 * become faults in that entry. Values the Builder finds it cannot express go into a shared
 * `notReplayed` list, which Header writes out beside the failed calls. The last port number and
 * the OS devices carry over from one adapter to the next. MappedDevices must follow Port for the
 * same adapter, because it files devices under the port number set there.
 */
#include "snapshot_topology.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "command_support.h"
#include "fabric_text.h"
#include "text.h"

namespace hbainfo::snapshot {

namespace {

// What the library computes and the driver does not say: the values it
// gives every adapter, port and discovered port.
constexpr const char* kAdapterNamePrefix = "Sarvel-";
// The last resort when neither the adapter's name nor its driver file yields a driver.
constexpr const char* kDefaultDriver = "svfmpd";
constexpr const char* kDriverFileSuffix = ".sys";
constexpr const char* kLibraryDriverPrefix = "svf";
constexpr const char* kModelDescriptionFormat =
    "Sarvel %s Fibre Channel Adapter";
constexpr const char* kPortDevicePrefix = "\\\\.\\Scsi";
// This and the frame size are only compared with the capture, never written: a port that differs
// is noted as not replayed.
constexpr std::uint32_t kOwnPortClasses = 8;  // class 3
constexpr std::uint32_t kOwnPortMaxFrame = 2048;
// The library's serial number form, "%c%05d" of the node record's bits.
constexpr std::uint32_t kSerialLetterStep = 100000;
// 0x1FFFFF is 2097151, so the highest serial number that fits is U97151: 20 x 100000 + 97151.
constexpr std::uint32_t kSerialMaxValue = 0x1FFFFF;
constexpr std::size_t kSerialTextSize = 6;
// The combined form: a chip of the later generation whose manufacturer
// text holds "maker-serial" (node flag 0x10); its hardware version is
// always empty.
constexpr const char* kCombinedChip = "0x8410";
constexpr int kCombinedFlag = 0x10;
constexpr std::size_t kNodeTextSize = 128;
constexpr std::size_t kHardwareVersionSize = 16;
// A port number that names no SCSI port yet; the highest there is.
constexpr int kNoPort = -1;
constexpr int kLastPort = 255;
// The interrupt value written for every adapter (the registry's, which the
// library only needs to be non-zero).
constexpr int kInterrupt = 1;
// A discovered port with the FC ID 0 is on a loop at the loop identifier
// that has no AL_PA table entry of its own (126 gives AL_PA 0).
constexpr int kLoopIdOfAlpa0 = 126;
// Applies to the addresses of OS devices only; a target's own bus and number may go up to 0xFFFF.
constexpr std::uint32_t kMaxAddress = 255;  // SCSI_ADDRESS fields

// Driver Status codes the library maps to the statuses a call gave.
constexpr int kDriverError = 1;        // HBA_STATUS_ERROR
constexpr int kDriverUnknownCmd = 12;  // HBA_STATUS_ERROR_NOT_SUPPORTED
constexpr int kDriverBadIndex = 9;     // HBA_STATUS_ERROR_ILLEGAL_INDEX
constexpr int kDriverTooSmall = 16;    // HBA_STATUS_ERROR_MORE_DATA
constexpr int kDriverBusy = 23;        // HBA_STATUS_ERROR_BUSY
constexpr int kDriverScsiStatus = 15;  // with DetailStatus 2: CHECK CONDITION
constexpr int kCheckCondition = 2;

// Bytes 0x12, 0x00 and 0xff give "12 00 ff"; no bytes give an empty text.
std::string HexText(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(3 * n);
  char pair[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", p[i]);
    if (i != 0) out += ' ';
    out += pair;
  }
  return out;
}
std::string HexText(const Bytes& b) { return HexText(b.data(), b.size()); }

std::string Wwn(const HBA_WWN& w) { return WwnText(w.wwn); }

// Used both for the keys of a unit's pages and for the page a fault names, so the two are spelled
// alike.
std::string PageKey(std::uint8_t page) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", page);
  return text;
}

bool Zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// The fields of a fault that make the library's call fail with `status`:
// the driver Status the library maps to it, or else a failing device
// control, whose error code the library hands on unchanged.
void PutFailure(Json& fault, HBA_STATUS status) {
  // Adds only how the call fails. Which call it hits is up to the caller, who has filled in the
  // command and its selectors before.
  switch (status) {
    case HBA_STATUS_ERROR:
      fault["status"] = kDriverError;
      break;
    case HBA_STATUS_ERROR_NOT_SUPPORTED:
      fault["status"] = kDriverUnknownCmd;
      break;
    case HBA_STATUS_ERROR_ILLEGAL_INDEX:
      fault["status"] = kDriverBadIndex;
      break;
    case HBA_STATUS_ERROR_MORE_DATA:
      fault["status"] = kDriverTooSmall;
      break;
    case HBA_STATUS_ERROR_BUSY:
      fault["status"] = kDriverBusy;
      break;
    case HBA_STATUS_SCSI_CHECK_CONDITION:
      fault["status"] = kDriverScsiStatus;
      fault["detailStatus"] = kCheckCondition;
      break;
    default:
      // The status number itself serves as the error code, which relies on the library passing it
      // through.
      fault["ioctlError"] = status;
      break;
  }
}

// A SCSI command's failure: its sense data, or the status.
void PutScsiFailure(Json& fault, const Outcome& o) {
  // The sense data stands alone, without a status. A CHECK CONDITION that left no sense data takes
  // the other branch and gets status 15 with detail 2.
  if (o.status == HBA_STATUS_SCSI_CHECK_CONDITION && !o.sense.empty()) {
    fault["sense"] = HexText(o.sense);
  } else {
    PutFailure(fault, o.status);
  }
}

// Begins a fault with its command; callers add the selectors that narrow it, such as `subCode`,
// `target` or `cdb`, and then the failure.
Json Fault(const char* command) {
  Json f;
  f["command"] = command;
  return f;
}

// Kind and number together identify a device; the other four fields are its SCSI address. `kind`
// indexes both tables below, so their order must agree with it.
struct OsDevice {
  int kind = 0;  // 0 disk, 1 tape, 2 changer
  std::uint32_t number = 0;
  std::uint32_t port = 0, path = 0, target = 0, lun = 0;
};
constexpr const char* kOsKinds[] = {"disk", "tape", "changer"};
constexpr const char* kOsPrefixes[] = {"\\\\.\\PhysicalDrive", "\\\\.\\TAPE",
                                       "\\\\.\\Changer"};

// "\\.\PhysicalDrive3" as disk 3; false for any other name.
bool ParseOsName(const std::string& name, int* kind, std::uint32_t* number) {
  for (int k = 0; k < 3; ++k) {
    const std::string prefix = kOsPrefixes[k];
    // At most seven digits may follow the prefix, so the number is no more than 9999999 and the
    // conversion below can neither throw nor overflow.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 7 ||
        name.compare(0, prefix.size(), prefix) != 0)
      continue;
    const std::string digits = name.substr(prefix.size());
    // Leading zeros are refused: "PhysicalDrive03" read as 3 could not be written back as the same
    // name. The outputs are set only on success.
    if (digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0'))
      return false;
    *kind = k;
    *number = static_cast<std::uint32_t>(std::stoul(digits));
    return true;
  }
  return false;
}

// "\\.\Scsi2:" as 2.
int PortOfOsName(const std::string& name) {
  const std::string prefix = kPortDevicePrefix;
  // At least one digit and the colon must follow the prefix, which also keeps the substring length
  // below from wrapping around.
  if (name.size() < prefix.size() + 2 || name.back() != ':' ||
      name.compare(0, prefix.size(), prefix) != 0)
    return kNoPort;
  const std::string digits =
      name.substr(prefix.size(), name.size() - prefix.size() - 1);
  // Three digits at most keep the conversion in range; the test after it then turns down numbers
  // such as 300.
  if (digits.empty() || digits.size() > 3 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return kNoPort;
  const int n = std::stoi(digits);
  return n <= kLastPort ? n : kNoPort;
}

class Builder {
 public:
  // Keeps a reference to the caller's array, which must outlive the Builder and fills up while
  // adapters are built.
  explicit Builder(Json& notReplayed) : notReplayed_(notReplayed) {}

  // `lastPort` goes in as the number of the previous adapter and comes out as this one's, because
  // ports have to rise in the adapters' order.
  Json Port(const AdapterCapture& a, int* lastPort) {
    Json port;
    int number = kNoPort;
    if (!a.ports.empty() && a.ports[0].attributes.ok()) {
      number = PortOfOsName(FieldText(a.ports[0].attrs.OSDeviceName));
    }
    // After an adapter on port 3, one that says port 2 gets 4, and its own number is noted. An
    // adapter without a readable number takes the next one with no note.
    if (number == kNoPort || number <= *lastPort) {
      if (number != kNoPort) {
        NotReplayed(a.name, "its SCSI port number " + std::to_string(number) +
                                " (the adapters' ports are numbered in the "
                                "adapters' order)");
      }
      number = std::min(*lastPort + 1, kLastPort);
    }
    *lastPort = number;
    // Must be set before Adapter runs: the devices found while building its targets are filed
    // under this number.
    port_ = static_cast<std::uint32_t>(number);
    port["number"] = number;
    port["driver"] = Driver(a);
    port["interrupt"] = kInterrupt;
    port["adapter"] = Adapter(a);
    return port;
  }

  std::vector<OsDevice>& devices() { return devices_; }

  // An adapter without a name has no place in the simulated host, which
  // names every adapter it serves.
  void Unnamed(const UnnamedAdapter& u) {
    NotReplayed("index " + std::to_string(u.index),
                "an adapter the loader lists without a name");
  }

 private:
  void NotReplayed(const std::string& subject, const std::string& what) {
    Json n;
    n["subject"] = subject;
    n["what"] = what;
    notReplayed_.push_back(n);
  }

  // The SCSI port's "Driver" value, as the adapter's name shows it
  // ("Sarvel-DRIVER-N"), else the attributes' driver file.
  std::string Driver(const AdapterCapture& a) {
    const std::string prefix = kAdapterNamePrefix;
    // Searching from the end keeps dashes inside a driver's name: after the prefix, "svf-x-0"
    // gives "svf-x". The test below also demands at least one character between the prefix and
    // that dash.
    const std::size_t dash = a.name.rfind('-');
    if (a.name.compare(0, prefix.size(), prefix) == 0 && dash > prefix.size()) {
      return a.name.substr(prefix.size(), dash - prefix.size());
    }
    NotReplayed(a.name, "its name (the library names its adapters " + prefix +
                            "DRIVER-N)");
    if (a.attributes.ok()) {
      std::string file = FieldText(a.attrs.DriverName);
      const std::string suffix = kDriverFileSuffix;
      // The file must have a stem before its suffix and begin with the library's driver prefix, so
      // "svfmpd.sys" gives "svfmpd" and a foreign driver falls through to the default.
      if (file.size() > suffix.size() &&
          file.compare(file.size() - suffix.size(), suffix.size(), suffix) ==
              0 &&
          file.compare(0, 3, kLibraryDriverPrefix) == 0) {
        return file.substr(0, file.size() - suffix.size());
      }
    }
    return kDefaultDriver;
  }

  Json Adapter(const AdapterCapture& a) {
    Json j;
    // The helpers below append to this member, so it starts empty for each adapter and is written
    // into the entry at the end.
    faults_ = Json::array();
    const OwnPortCapture* port0 = a.ports.empty() ? nullptr : &a.ports[0];
    const bool portOk = port0 != nullptr && port0->attributes.ok();
    if (!a.open.ok()) {
      // Nothing is known of an adapter that would not open.
      j["nodeWwn"] = Wwn(HBA_WWN{});
      j["portWwn"] = Wwn(HBA_WWN{});
      Json f;
      f["openError"] = 2;  // the device is not found
      faults_.push_back(f);
      j["faults"] = faults_;
      return j;
    }
    // The node name comes from the adapter's attributes, else from port 0, else it is zero.
    j["nodeWwn"] = Wwn(a.attributes.ok() ? a.attrs.NodeWWN
                       : portOk          ? port0->attrs.NodeWWN
                                         : HBA_WWN{});
    j["portWwn"] = Wwn(portOk ? port0->attrs.PortWWN : HBA_WWN{});
    if (a.attributes.ok()) {
      NodeRecord(a, j);
    } else {
      // The node record fails after the adapter's open has read it; the
      // chip record's failure gives HBA_STATUS_ERROR (1), any other the
      // node record's own status.
      Json f = Fault("query");
      f["subCode"] = a.attributes.status == HBA_STATUS_ERROR ? 8 : 1;
      f["skip"] = 1;
      PutFailure(f, a.attributes.status);
      faults_.push_back(f);
    }
    // A port whose attributes failed gets a fault in place of its record; without either, the
    // simulated port would answer where the real one did not.
    if (portOk) {
      PortRecord(a, *port0, j);
    } else if (port0 != nullptr && port0->attributes.made) {
      Json f = Fault("query");
      f["subCode"] = 2;
      PutFailure(f, port0->attributes.status);
      faults_.push_back(f);
    }
    if (port0 != nullptr) {
      // Not tied to the port's attributes, since the capture asks the statistics even when those
      // failed.
      Statistics(a, *port0, j);
      for (std::size_t p = 1; p < a.ports.size(); ++p) {
        // A byte comparison of the whole record: any difference from port 0 is noted, as the
        // format holds one port for each adapter.
        if (std::memcmp(&a.ports[p].attrs, &port0->attrs,
                        sizeof port0->attrs) != 0) {
          NotReplayed(a.name + ", port " + std::to_string(p),
                      "its attributes (the library describes one port)");
        }
      }
    }
    Management(a, j);
    if (port0 != nullptr) {
      Targets(a, *port0, j);
      NameServer(*port0, j);
    }
    // The two excluded statuses get no fault. The capture itself treats MORE_DATA as an answer
    // that still carries entries.
    if (!a.mapping.ok() && a.mapping.made &&
        a.mapping.status != HBA_STATUS_ERROR_NOT_SUPPORTED &&
        a.mapping.status != HBA_STATUS_ERROR_MORE_DATA) {
      // The walk fails only where its target list does.
      Json f = Fault("getData");
      f["subCode"] = 106;
      PutFailure(f, a.mapping.status);
      faults_.push_back(f);
    }
    // The key is left out when nothing failed.
    if (!faults_.empty()) j["faults"] = faults_;
    return j;
  }

  void NodeRecord(const AdapterCapture& a, Json& j) {
    const HBA_ADAPTERATTRIBUTES& x = a.attrs;
    const std::string manufacturer = FieldText(x.Manufacturer);
    const std::string serial = FieldText(x.SerialNumber);
    const std::string hardware = FieldText(x.HardwareVersion);
    j["manufacturer"] = manufacturer;
    std::uint32_t value = 0;
    // The tests run in this order for a reason: size, letter and digits are checked before the
    // conversion, so it sees exactly five digits. "B00042" gives 1 x 100000 + 42 = 100042.
    const bool normal =
        serial.size() == kSerialTextSize && serial[0] >= 'A' &&
        serial[0] <= 'U' &&
        serial.find_first_not_of("0123456789", 1) == std::string::npos &&
        (value =
             static_cast<std::uint32_t>(serial[0] - 'A') * kSerialLetterStep +
             static_cast<std::uint32_t>(std::stoul(serial.substr(1)))) <=
            kSerialMaxValue;
    if (normal) {
      // The value is stored as its high, low and middle byte, then a zero. 100042 is 0x0186CA and
      // becomes "01 ca 86 00".
      const std::uint8_t bits[4] = {
          static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value & 0xFF),
          static_cast<std::uint8_t>((value >> 8) & 0xFF), 0};
      j["serialNumber"] = HexText(bits, sizeof bits);
    } else if (hardware.empty() && !manufacturer.empty() &&
               manufacturer.find('-') == std::string::npos) {
      // The serial number travels in the manufacturer text.
      j["manufacturer"] =
          serial.empty() ? manufacturer : manufacturer + "-" + serial;
      // This form needs an empty hardware version, as such a chip shows none, and a manufacturer
      // without a dash, because the dash separates the two parts: "maker" with serial "12345678"
      // is written as "maker-12345678".
      j["flags"] = kCombinedFlag;
      j["chipDeviceId"] = kCombinedChip;
    } else {
      // The manufacturer text written above stays; only the serial number is lost.
      NotReplayed(a.name, "its serial number \"" + serial + "\"");
    }
    const std::string model = FieldText(x.Model);
    j["model"] = model.substr(0, kNodeTextSize);
    j["driverVersion"] = FieldText(x.DriverVersion).substr(0, kNodeTextSize);
    j["firmwareVersion"] =
        FieldText(x.FirmwareVersion).substr(0, kNodeTextSize);
    j["optionRomVersion"] =
        FieldText(x.OptionROMVersion).substr(0, kNodeTextSize);
    j["hardwareVersion"] = hardware.substr(0, kHardwareVersionSize);
    // Only the low 16 bits of this and the vendor identifier are written; larger values are noted
    // at the end of the method.
    j["portCount"] = x.NumberOfPorts & 0xFFFF;
    j["vendorSpecificId"] = x.VendorSpecificID & 0xFFFF;
    char description[sizeof x.ModelDescription];
    // Rebuilds the description the library would derive from the model, in a buffer as large as
    // the field so that both are cut at the same length. Only a different text needs a note.
    std::snprintf(description, sizeof description, kModelDescriptionFormat,
                  model.c_str());
    if (FieldText(x.ModelDescription) != description) {
      NotReplayed(a.name, "its model description");
    }
    if (!FieldText(x.NodeSymbolicName).empty()) {
      NotReplayed(a.name, "its node symbolic name");
    }
    if (model.size() > kNodeTextSize ||
        hardware.size() > kHardwareVersionSize || x.NumberOfPorts > 0xFFFF ||
        x.VendorSpecificID > 0xFFFF) {
      NotReplayed(a.name, "attributes longer than the driver's records");
    }
  }

  void PortRecord(const AdapterCapture& a, const OwnPortCapture& p, Json& j) {
    const HBA_PORTATTRIBUTES& x = p.attrs;
    const std::string subject = a.name + ", port 0";
    j["portId"] = FcIdText(x.PortFcId);
    switch (x.PortState) {
      case HBA_PORTSTATE_ONLINE:
        j["portState"] = "online";
        break;
      case HBA_PORTSTATE_OFFLINE:
        j["portState"] = "offline";
        break;
      case HBA_PORTSTATE_LINKDOWN:
        j["portState"] = "linkDown";
        break;
      default:
        // An unknown state is what the written code yields anyway, so only other states without a
        // code of their own are noted.
        if (x.PortState != HBA_PORTSTATE_UNKNOWN) {
          NotReplayed(subject, "its state " + PortStateName(x.PortState));
        }
        j["portState"] = 3;  // a code the library reports as unknown
        break;
    }
    switch (x.PortType) {
      case HBA_PORTTYPE_NPORT:
      case HBA_PORTTYPE_PTP:
        // One code: the port identifier tells them apart.
        if ((x.PortType == HBA_PORTTYPE_NPORT) != (x.PortFcId >= 0x10000)) {
          // Both types are written as "nport", and identifiers from 0x10000 up read back as an
          // N_Port, lower ones as point to point. An N_Port with identifier 0x0000EF would thus
          // change its type, which is noted.
          NotReplayed(subject, "its type " + PortTypeName(x.PortType));
        }
        j["portType"] = "nport";
        break;
      case HBA_PORTTYPE_LPORT:
        j["portType"] = "lport";
        break;
      case HBA_PORTTYPE_NLPORT:
        j["portType"] = "nlport";
        break;
      default:
        if (x.PortType != HBA_PORTTYPE_UNKNOWN) {
          NotReplayed(subject, "its type " + PortTypeName(x.PortType));
        }
        j["portType"] = "unknown";
        break;
    }
    // The FC-4 types the port record can say: FCP (byte 1 bit 0) and IP
    // (byte 0 bit 1).
    const auto fc4 = [](const HBA_FC4TYPES& t) {
      // Gives a bit set: 1 for FCP, 2 for IP, 3 for both.
      return ((t.bits[1] & 0x01) != 0 ? 1 : 0) |
             ((t.bits[0] & 0x02) != 0 ? 2 : 0);
    };
    j["fc4Supported"] = fc4(x.PortSupportedFc4Types);
    j["fc4Active"] = fc4(x.PortActiveFc4Types);
    // The standard's speed bits are 1, 2 and 8 for 1, 2 and 4 Gbit, so 3 means up to 2 Gbit and 11
    // up to 4 Gbit. Other combinations have no code: 8 alone is noted and written as 0.
    switch (x.PortSupportedSpeed) {
      case 3:
        j["supportedSpeed"] = 2;
        break;
      case 11:
        j["supportedSpeed"] = 4;
        break;
      default:
        if (x.PortSupportedSpeed != 0xFFFFFFFFu) {
          NotReplayed(subject, "its supported speeds " +
                                   SpeedText(x.PortSupportedSpeed));
        }
        j["supportedSpeed"] = 0;  // the library leaves "not reported"
        break;
    }
    switch (x.PortSpeed) {
      case HBA_PORTSPEED_1GBIT:
        j["currentSpeed"] = 1;
        break;
      case HBA_PORTSPEED_2GBIT:
        j["currentSpeed"] = 2;
        break;
      case HBA_PORTSPEED_4GBIT:
        j["currentSpeed"] = 4;
        break;
      default:
        // Both "unknown" and all ones count as no speed, so they become 0 without a note.
        if (x.PortSpeed != HBA_PORTSPEED_UNKNOWN &&
            x.PortSpeed != 0xFFFFFFFFu) {
          NotReplayed(subject, "its speed " + SpeedText(x.PortSpeed));
        }
        j["currentSpeed"] = 0;
        break;
    }
    if (x.PortSupportedClassofService != kOwnPortClasses ||
        x.PortMaxFrameSize != kOwnPortMaxFrame ||
        !FieldText(x.PortSymbolicName).empty()) {
      NotReplayed(subject,
                  "its classes of service, frame size or symbolic name");
    }
    // A port on a fabric gets this entry even if the fabric's name is zero. A non-zero name is
    // written and noted as well.
    if (p.onFabric) {
      Json fabric;
      fabric["switchNodeWwn"] = Wwn(x.FabricName);
      j["fabric"] = fabric;
      if (!Zero(x.FabricName.wwn, 8)) NotReplayed(subject, "its fabric name");
    }
  }

  void Statistics(const AdapterCapture& a, const OwnPortCapture& p, Json& j) {
    if (p.statistics.ok()) {
      const HBA_PORTSTATISTICS& s = p.stats;
      // The position in the array is the only thing that identifies a counter, so the order must
      // not change.
      const HBA_INT64 six[] = {
          s.LinkFailureCount,   s.LossOfSyncCount,
          s.LossOfSignalCount,  s.PrimitiveSeqProtocolErrCount,
          s.InvalidTxWordCount, s.InvalidCRCCount};
      Json counters = Json::array();
      bool fits = true;
      for (HBA_INT64 v : six) {
        // One counter outside the 32-bit range is enough to have the statistics noted; that
        // counter alone is written as 0, the others keep their values.
        fits = fits && v >= 0 && v <= 0xFFFFFFFFll;
        counters.push_back(v >= 0 && v <= 0xFFFFFFFFll ? v : 0);
      }
      j["linkCounters"] = counters;
      const HBA_INT64 others[] = {s.SecondsSinceLastReset,
                                  s.TxFrames,
                                  s.TxWords,
                                  s.RxFrames,
                                  s.RxWords,
                                  s.LIPCount,
                                  s.NOSCount,
                                  s.ErrorFrames,
                                  s.DumpedFrames};
      // -1 stands for a counter that is not kept, so these nine are expected to hold it. Any other
      // value, 0 included, is a count the document has no place for.
      if (!fits || std::any_of(std::begin(others), std::end(others),
                               [](HBA_INT64 v) { return v != -1; })) {
        NotReplayed(a.name + ", port 0",
                    "port statistics the driver does not count");
      }
    } else if (p.statistics.made) {
      // Reached only when the call was made and failed: skipped statistics leave neither counters
      // nor a fault.
      Json f = Fault("getData");
      f["subCode"] = 3;
      PutFailure(f, p.statistics.status);
      faults_.push_back(f);
    }
    if (p.fcpStatistics.ok()) {
      const HBA_FC4STATISTICS& s = p.fcp;
      Json counters = Json::array();
      for (HBA_INT64 v : {s.InputRequests, s.OutputRequests, s.ControlRequests,
                          s.InputMegabytes, s.OutputMegabytes}) {
        // Written as unsigned 64-bit numbers, so a counter of -1 appears as 18446744073709551615.
        counters.push_back(static_cast<std::uint64_t>(v));
      }
      j["fc4Counters"] = counters;
    } else if (p.fcpStatistics.made) {
      Json f = Fault("getData");
      f["subCode"] = 8;
      PutFailure(f, p.fcpStatistics.status);
      faults_.push_back(f);
    }
  }

  void Management(const AdapterCapture& a, Json& j) {
    // A call that was not made leaves no trace, neither a record nor a fault.
    if (!a.management.made) return;
    if (!a.management.ok()) {
      Json f = Fault("getData");
      f["subCode"] = 109;
      PutFailure(f, a.management.status);
      faults_.push_back(f);
      return;
    }
    const HBA_MGMTINFO& m = a.mgmt;
    Json r;
    r["wwn"] = Wwn(m.wwn);
    r["unitType"] = m.unittype;
    r["portId"] = FcIdText(m.PortId);
    r["attachedNodes"] = m.NumberOfAttachedNodes;
    r["ipVersion"] = m.IPVersion;
    r["udpPort"] = m.UDPPort;
    r["ipAddress"] = HexText(m.IPAddress, sizeof m.IPAddress);
    std::uint8_t reserved[2];
    // Copied as bytes in memory order, so the text does not depend on how the host would read them
    // as a number.
    std::memcpy(reserved, &m.reserved, sizeof reserved);
    r["reserved"] = HexText(reserved, sizeof reserved);
    r["topologyFlags"] = m.TopologyDiscoveryFlags;
    j["rnidMgmt"] = r;
  }

  // The SCSI addresses of the targets: where the mapping shows them, and
  // free ones for the others.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Addresses(
      const AdapterCapture& a, const OwnPortCapture& p) {
    // All ones mark a target that has no address yet; real bus numbers stop at 0xFFFF, so the mark
    // cannot clash with one.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> address(
        p.discovered.size(), {~0u, ~0u});
    std::set<std::pair<std::uint32_t, std::uint32_t>> used;
    for (std::size_t i = 0; i < p.discovered.size(); ++i) {
      const TargetCapture& d = p.discovered[i];
      if (!d.attributes.ok()) continue;
      for (const HBA_FCPSCSIENTRYV2& e : a.entries) {
        if (std::memcmp(e.FcpId.PortWWN.wwn, d.attrs.PortWWN.wwn, 8) != 0)
          continue;
        const std::pair<std::uint32_t, std::uint32_t> at{
            e.ScsiId.ScsiBusNumber, e.ScsiId.ScsiTargetNumber};
        // The insertion is also the test for duplicates: if two targets claim one address, the
        // first in discovery order keeps it and the other gets a free one below.
        if (at.first <= 0xFFFF && at.second <= 0xFFFF &&
            used.insert(at).second) {
          address[i] = at;
        }
        // Only the first entry with the target's name is looked at, as the later ones differ by
        // unit.
        break;
      }
    }
    // Runs after the mapped addresses have all been claimed, so a free number cannot collide with
    // one of them. With 0:0 and 0:2 taken, two open targets get 0:1 and 0:3.
    std::uint32_t next = 0;
    for (auto& at : address) {
      if (at.first != ~0u) continue;
      while (used.count({0, next}) != 0) ++next;
      at = {0, next};
      used.insert(at);
    }
    return address;
  }

  void Targets(const AdapterCapture& a, const OwnPortCapture& p, Json& j) {
    const auto address = Addresses(a, p);
    Json targets = Json::array();
    // `i` is also the `target` number in the faults, so the array must keep one entry for each
    // discovered port, in order.
    for (std::size_t i = 0; i < p.discovered.size(); ++i) {
      const TargetCapture& d = p.discovered[i];
      Json t;
      t["nodeWwn"] = Wwn(d.attributes.ok() ? d.attrs.NodeWWN : HBA_WWN{});
      t["portWwn"] = Wwn(d.attributes.ok() ? d.attrs.PortWWN : HBA_WWN{});
      t["bus"] = address[i].first;
      t["target"] = address[i].second;
      if (!d.attributes.ok()) {
        // Its query fails; the walk then passes it by, as it did.
        Json f = Fault("query");
        f["subCode"] = 3;
        f["target"] = i;
        PutFailure(f, d.attributes.status);
        faults_.push_back(f);
        // Kept in the list although its query failed; leaving it out would shift the numbers that
        // the faults of later targets refer to.
        targets.push_back(t);
        continue;
      }
      const std::uint32_t id = d.attrs.PortFcId;
      t["portId"] = FcIdText(id);
      if (id == 0) t["loopId"] = kLoopIdOfAlpa0;
      Remote(d, static_cast<int>(i), t);
      Luns(d, static_cast<int>(i), t);
      // Needs the address chosen above, which may differ from anything the real system used if the
      // mapping did not show the target.
      OwnDevice(d, address[i]);
      targets.push_back(t);
    }
    j["targets"] = targets;
  }

  // RLS, RPS and RNID: their answers, or the faults that fail them.
  void Remote(const TargetCapture& d, int index, Json& t) {
    Json els;
    for (const auto& [name, answer] :
         {std::pair<const char*, const Answer*>{"RLS", &d.rls},
          {"RPS", &d.rps}}) {
      const Outcome& o = answer->outcome;
      if (!o.made) continue;
      // A reject whose LS_RJT was captured is replayed as an answer, byte for byte. One without
      // data can only be reproduced as a fault.
      if (o.ok() ||
          (o.status == HBA_STATUS_ERROR_ELS_REJECT && !answer->data.empty())) {
        els[name] = HexText(answer->data);
      } else {
        Json f = Fault("elsPassThrough");
        f["target"] = index;
        f["els"] = name;
        PutFailure(f, o.status);
        faults_.push_back(f);
      }
    }
    if (!els.empty()) t["elsAnswers"] = els;
    if (d.rnid.outcome.ok()) {
      // An accepted RNID with nothing after its LS_ACC word leaves no key.
      if (!d.rnid.data.empty()) t["rnidAnswer"] = HexText(d.rnid.data);
    } else if (d.rnid.outcome.made) {
      Json f = Fault("sendRnid");
      f["target"] = index;
      // The library reports a refused RNID (driver Status 1) as an
      // ELS_REJECT.
      if (d.rnid.outcome.status == HBA_STATUS_ERROR_ELS_REJECT) {
        f["status"] = kDriverError;
      } else {
        PutFailure(f, d.rnid.outcome.status);
      }
      faults_.push_back(f);
    }
  }

  void Luns(const TargetCapture& d, int index, Json& t) {
    const Outcome& report = d.reportLuns.outcome;
    if (report.ok()) {
      t["reportLunsData"] = HexText(d.reportLuns.data);
    } else if (report.made) {
      Json f = Fault("scsiPassThrough");
      f["target"] = index;
      f["cdb"] = "0xa0";
      PutScsiFailure(f, report);
      faults_.push_back(f);
    }
    Json luns = Json::array();
    // Numbers already given to a unit of this target. LUN bytes 00 00 and 40 00 both come to 0
    // because byte 1 is 0, so the second is dropped.
    std::set<std::uint32_t> numbers;
    for (const LunCapture& l : d.luns) {
      const std::uint32_t n = LibraryLunNumber(l.lun);
      // The library addresses both FCP LUNs by one number: one unit
      // answered for both.
      if (!numbers.insert(n).second) continue;
      luns.push_back(Lun(l, n, index));
    }
    if (!luns.empty()) t["luns"] = luns;
  }

  Json Lun(const LunCapture& l, std::uint32_t number, int target) {
    Json u;
    u["lun"] = number;
    // The full eight bytes go in beside the number, which alone cannot tell every LUN.
    u["fcpLun"] = HexText(l.lun.data(), l.lun.size());
    // VPD pages begin with the same peripheral byte as the standard data, so the first page that
    // answered can stand in when the standard INQUIRY failed.
    const Bytes* peripheral =
        l.inquiry.outcome.ok() ? &l.inquiry.data : nullptr;
    for (const Answer& page : l.pages) {
      if (peripheral == nullptr && page.outcome.ok()) peripheral = &page.data;
    }
    if (peripheral != nullptr && !peripheral->empty()) {
      u["type"] = PeripheralType((*peripheral)[0]);
      u["qualifier"] = PeripheralQualifier((*peripheral)[0]);
    }
    // Records a failed command of this unit. INQUIRY faults share one opcode, so `page` separates
    // the standard data from each VPD page; READ CAPACITY passes null and gets no such key.
    const auto fail = [&](const Outcome& o, const char* cdb, const Json& page) {
      Json f = Fault("scsiPassThrough");
      f["target"] = target;
      f["lun"] = number;
      f["cdb"] = cdb;
      if (!page.is_null()) f["page"] = page;
      PutScsiFailure(f, o);
      faults_.push_back(f);
    };
    if (l.inquiry.outcome.ok()) {
      u["inquiry"] = HexText(l.inquiry.data);
    } else if (l.inquiry.outcome.made) {
      fail(l.inquiry.outcome, "0x12", "standard");
    }
    Json pages = Json::object();
    // A page ends up in `pages`, or as a fault if it was asked and failed.
    for (std::size_t i = 0; i < kPages.size(); ++i) {
      const Answer& page = l.pages[i];
      if (page.outcome.ok()) {
        pages[PageKey(kPages[i])] = HexText(page.data);
      } else if (page.outcome.made) {
        fail(page.outcome, "0x12", PageKey(kPages[i]));
      }
    }
    if (!pages.empty()) u["pages"] = pages;
    if (l.capacity.outcome.ok() && l.capacity.data.size() >= 8) {
      // READ CAPACITY returns the address of the last block, so the count is one more. Widening to
      // 64 bits first matters: 0xFFFFFFFF gives 4294967296 instead of wrapping to 0.
      u["blocks"] = std::uint64_t{Be32(l.capacity.data.data())} + 1;
      u["blockLength"] = Be32(l.capacity.data.data() + 4);
    } else if (l.capacity.outcome.made) {
      fail(l.capacity.outcome, "0x25", nullptr);
    }
    return u;
  }

  // The device the OS shows for the target's LUN 0, as its discovered
  // port names it.
  void OwnDevice(const TargetCapture& d,
                 std::pair<std::uint32_t, std::uint32_t> address) {
    // An empty name is passed on too; AddDevice ignores it.
    AddDevice(FieldText(d.attrs.OSDeviceName), address.first, address.second, 0,
              "its discovered port " + Wwn(d.attrs.PortWWN));
  }

  void NameServer(const OwnPortCapture& p, Json& j) {
    Json answers = Json::array();
    for (const CtCapture& c : p.nameServer) {
      if (c.answer.outcome.ok()) {
        Json e;
        // A successful exchange is stored as a pair, the request's bytes beside the answer's.
        e["request"] = HexText(c.request);
        e["answer"] = HexText(c.answer.data);
        answers.push_back(e);
      } else if (c.answer.outcome.made) {
        Json f = Fault("ctPassThrough");
        f["ct"] = Hex(c.command, 4);
        // Narrows the fault to one port's query. GID_FT names no port, so its fault goes without.
        if (c.command != name_server::kGidFt) f["portId"] = FcIdText(c.portId);
        PutFailure(f, c.answer.outcome.status);
        faults_.push_back(f);
      }
    }
    if (!answers.empty()) j["ctAnswers"] = answers;
  }

 public:
  // The OS devices the mapping names (after the adapter is built: the
  // targets' addresses are known then).
  void MappedDevices(const AdapterCapture& a) {
    for (const HBA_FCPSCSIENTRYV2& e : a.entries) {
      AddDevice(FieldText(e.ScsiId.OSDeviceName), e.ScsiId.ScsiBusNumber,
                e.ScsiId.ScsiTargetNumber, e.ScsiId.ScsiOSLun,
                a.name + ", " + Wwn(e.FcpId.PortWWN));
    }
  }

 private:
  void AddDevice(const std::string& name, std::uint32_t path,
                 std::uint32_t target, std::uint32_t lun,
                 const std::string& subject) {
    // Many units have no OS device, which is no reason for a note.
    if (name.empty()) return;
    OsDevice dev;
    // A name of another form or an address part above 255 has no place among the OS devices and is
    // only noted.
    if (!ParseOsName(name, &dev.kind, &dev.number) || path > kMaxAddress ||
        target > kMaxAddress || lun > kMaxAddress) {
      NotReplayed(subject, "the OS device name \"" + name + "\"");
      return;
    }
    dev.port = port_;
    dev.path = path;
    dev.target = target;
    dev.lun = lun;
    // The same device can arrive twice, from its discovered port and from the mapping. An equal
    // address is dropped quietly; a different one is noted, and the first stays.
    for (const OsDevice& o : devices_) {
      if (o.kind != dev.kind || o.number != dev.number) continue;
      if (std::tie(o.port, o.path, o.target, o.lun) !=
          std::tie(dev.port, dev.path, dev.target, dev.lun)) {
        NotReplayed(subject, "the OS device name \"" + name +
                                 "\", which another unit has too");
      }
      return;
    }
    devices_.push_back(dev);
  }

  Json& notReplayed_;
  Json faults_ = Json::array();
  // Set by Port and read by AddDevice, which has no other way to know the adapter it works for.
  std::uint32_t port_ = 0;
  // Collected over all adapters, unlike the faults, so one device name on two adapters is noticed.
  std::vector<OsDevice> devices_;
};

Json Header(const Capture& capture, const HeaderFacts& facts,
            const Json& notReplayed) {
  Json h;
  h["captured"] = facts.captured;
  h["host"] = facts.host;
  h["tool"] = facts.tool;
  h["library"] = facts.library;
  h["throughLoader"] = facts.throughLoader;
  h["anonymized"] = facts.anonymized;
  Json skipped = Json::array();
  if (facts.skip.luns) skipped.push_back("luns");
  if (facts.skip.fabric) skipped.push_back("fabric");
  if (facts.skip.stats) skipped.push_back("stats");
  h["skipped"] = skipped;
  Json adapters = Json::array();
  for (const AdapterCapture& a : capture.adapters) {
    Json one;
    one["index"] = a.index;
    one["name"] = a.name;
    // A capture that did not ask for vendor libraries holds null here, and the key is then left
    // out.
    if (!a.library.is_null()) one["library"] = a.library;
    adapters.push_back(one);
  }
  // The adapters the loader lists without a name, in their place.
  for (const UnnamedAdapter& u : capture.unnamed) {
    Json one;
    one["index"] = u.index;
    one["name"] = nullptr;
    one["unusable"] = u.why;
    if (!u.library.is_null()) one["library"] = u.library;
    adapters.push_back(one);
  }
  // Merges the two groups by index: named adapters 0 and 2 and an unnamed 1 come out as 0, 1, 2.
  // Being stable, the sort leaves named adapters first where indexes are equal.
  std::stable_sort(adapters.begin(), adapters.end(),
                   [](const Json& x, const Json& y) {
                     return x["index"].get<std::uint32_t>() <
                            y["index"].get<std::uint32_t>();
                   });
  h["adapters"] = adapters;
  h["calls"] = {{"planned", capture.planned}, {"made", capture.made}};
  Json failed = Json::array();
  // The records point into `capture`, so everything needed is copied into the JSON within the
  // loop.
  for (const CallRecord& r : FailedCalls(capture)) {
    Json f;
    f["call"] = r.call;
    f["subject"] = r.subject;
    f["status"] = r.outcome->status;
    f["statusName"] = StatusName(r.outcome->status);
    if (!r.outcome->sense.empty()) f["sense"] = HexText(r.outcome->sense);
    failed.push_back(f);
  }
  h["failedCalls"] = failed;
  h["notReplayed"] = notReplayed;
  return h;
}

}  // namespace

Json SnapshotDocument(const Capture& capture, const HeaderFacts& facts) {
  Json notReplayed = Json::array();
  Builder builder(notReplayed);
  Json ports = Json::array();
  // Starts at -1, so a first adapter without a readable port number gets port 0.
  int lastPort = kNoPort;
  for (const AdapterCapture& a : capture.adapters) {
    ports.push_back(builder.Port(a, &lastPort));
    // Comes after Port, so devices named by a discovered port are already listed and win over a
    // mapping entry that disagrees.
    builder.MappedDevices(a);
  }
  for (const UnnamedAdapter& u : capture.unnamed) {
    builder.Unnamed(u);
  }
  // A copy, so sorting it leaves the Builder's own list in the order found.
  std::vector<OsDevice> devices = builder.devices();
  // AddDevice keeps one device for each kind and number, so this key has no ties and the order is
  // fully determined.
  std::sort(devices.begin(), devices.end(),
            [](const OsDevice& x, const OsDevice& y) {
              return std::tie(x.kind, x.number) < std::tie(y.kind, y.number);
            });
  Json os = Json::array();
  for (const OsDevice& d : devices) {
    Json o;
    o["kind"] = kOsKinds[d.kind];
    o["number"] = d.number;
    o["port"] = d.port;
    o["path"] = d.path;
    o["target"] = d.target;
    o["lun"] = d.lun;
    os.push_back(o);
  }
  Json doc;
  doc["format"] = kFormat;
  // Built only now, because adapters and unnamed entries keep adding to `notReplayed` until the
  // loops above have ended.
  doc["snapshot"] = Header(capture, facts, notReplayed);
  doc["ports"] = ports;
  doc["osDevices"] = os;
  return doc;
}

Json WithoutHeader(Json document) {
  // Works on its own copy, so the caller's document keeps its header. A value that is not an
  // object comes back unchanged, as erasing a key from it would throw.
  if (document.is_object()) document.erase("snapshot");
  return document;
}

}  // namespace hbainfo::snapshot
