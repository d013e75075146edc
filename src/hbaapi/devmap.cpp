// The operating system's device name of a SCSI address: every device name
// of a kind is opened in turn and asked for its SCSI address.
#include "svf/devmap.h"

#include <cstdio>
#include <cstring>

#include "svf/adapter_table.h"
#include "svf/driver_records.h"
#include "svf/platform.h"
#include "svf/trace.h"

namespace svf {

namespace {

namespace addr = drv::scsi_address;

// Open-failure lines are written only for the first device numbers, so
// that a search over 1024 absent disks does not flood the trace file.
constexpr std::uint32_t kOpenFailureTraceLimit = 32;

// Room for a device name of any kind with its number.
constexpr std::size_t kNameRoom = 32;

// The search of one kind: its names, and the trace lines of MapDevice
// (line numbers and texts).
struct KindInfo {
  const char* namePrefix;  // the name without its number
  std::uint32_t count;
  int openFailedLine;
  const char* openFailed;  // bus, target, LUN, name, last error
  int matchedLine;
  const char* matched;  // port, bus, target, LUN, name
  int inputLine;
  const char* input;  // port, bus, target, LUN, name
  int outputLine;
  const char* output;  // the address found, name
  int failedLine;
  const char* failed;  // the address as it stands, name
};

constexpr KindInfo kDisk = {
    "\\\\.\\PhysicalDrive",
    1024,
    1646,
    "MapDevice: Open Handle to Device Failed(Path %d Tgt %d Lun %d "
    "driveName %s  lastError %d )\n",
    1666,
    "MapDevice: IOCTL_SCSI_GET_ADDRESS matched the Input (HbaDevPortNum %d "
    "sScsiAddress.PathId %d sScsiAddress.TargetId %d Lun %d driveName %s)\n",
    1678,
    "MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Input (HbaDevPortNum %d "
    "PathID %d TargetID %d Lun %d driveName %s)\n",
    1686,
    "MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Output "
    "(sScsiAddress.PortNumber %d sScsiAddress.PathId %d "
    "sScsiAddress.TargetId %d Lun %d PhysicalDriveName %s)\n",
    1697,
    "MapDevice: IOCTL_SCSI_GET_ADDRESS Failed (sScsiAddress.PortNumber %d "
    "sScsiAddress.PathId %d sScsiAddress.TargetId %d Lun %d "
    "PhysicalDriveName %s)\n",
};

constexpr KindInfo kTape = {
    "\\\\.\\TAPE",
    64,
    1770,
    "MapDevice: Open Handle to Device Failed(Path %d Tgt %d Lun %d "
    "tapeName %s  lastError %d )\n",
    1793,
    "MapDevice: IOCTL_SCSI_GET_ADDRESS matched the Input (HbaDevPortNum %d "
    "sScsiAddress.PathId %d sScsiAddress.TargetId %d Lun %d tapeName %s)\n",
    1805,
    "MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Input (HbaDevPortNum %d "
    "sScsiAddress.PathId %d sScsiAddress.TargetId %d Lun %d tapeName %s)\n",
    1813,
    "MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Output "
    "(sScsiAddress.PortNumber %d sScsiAddress.PathId %d "
    "sScsiAddress.TargetId %d Lun %d tapeName %s)\n",
    1824,
    "MapDevice: IOCTL_SCSI_GET_ADDRESS Failed (sScsiAddress.PortNumber %d "
    "sScsiAddress.PathId %d sScsiAddress.TargetId %d sScsiAddress.Lun %d "
    "tapeName %s)\n",
};

constexpr KindInfo kChanger = {
    "\\\\.\\Changer",
    64,
    1898,
    "MapDevice: Open Handle to Device Failed(Path %d Tgt %d Lun %d "
    "changerName %s  lastError %d )\n",
    1921,
    "MapDevice: IOCTL_SCSI_GET_ADDRESS matched the Input (HbaDevPortNum %d "
    "sScsiAddress.PathId %d sScsiAddress.TargetId %d Lun %d changerName "
    "%s)\n",
    1933,
    "MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Input (HbaDevPortNum %d "
    "sScsiAddress.PathId %d sScsiAddress.TargetId %d Lun %d changerName "
    "%s)\n",
    1941,
    "MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Output "
    "(sScsiAddress.PortNumber %d sScsiAddress.PathId %d "
    "sScsiAddress.TargetId %d Lun %d changerName %s)\n",
    1952,
    "MapDevice: IOCTL_SCSI_GET_ADDRESS Failed (sScsiAddress.PortNumber %d "
    "sScsiAddress.PathId %d sScsiAddress.TargetId %d sScsiAddress.Lun %d "
    "changerName %s)\n",
};

const KindInfo& InfoOf(OsDeviceKind kind) {
  switch (kind) {
    case OsDeviceKind::kTape:
      return kTape;
    case OsDeviceKind::kChanger:
      return kChanger;
    case OsDeviceKind::kDisk:
      break;
  }
  return kDisk;
}

// A number above every SCSI port number; parsing stops growing there.
constexpr int kBeyondAnyPort = 0x10000;

void CopyName(const char* name, char* out, std::size_t room) {
  if (out == nullptr || room == 0) return;
  std::size_t n = std::strlen(name);
  if (n >= room) n = room - 1;
  std::memcpy(out, name, n);
  out[n] = '\0';
}

// The address asked for.
struct Wanted {
  int port;
  std::uint16_t bus, target, lun;
};

bool Matches(const std::uint8_t* a, const Wanted& w) {
  return a[addr::kPortNumber] == w.port && a[addr::kPathId] == w.bus &&
         a[addr::kTargetId] == w.target && a[addr::kLun] == w.lun;
}

// One search over the names of a kind. trace is the trace file of the
// caller's handle, or none. Each call has its own name and address
// buffers; only the result goes out, into the caller's area.
bool Search(const KindInfo& info, const Wanted& w, std::FILE* trace, char* out,
            std::size_t room) {
  char name[kNameRoom];
  for (std::uint32_t n = 0; n < info.count; ++n) {
    FormNumberedName(info.namePrefix, n, name, sizeof name);

    plat::Handle device = plat::kInvalidHandle;
    const std::uint32_t openError = plat::DeviceOpen(
        name, plat::kGenericRead, plat::kFileShareRead, &device);
    if (openError != plat::kErrSuccess) {
      if (trace != nullptr && n < kOpenFailureTraceLimit) {
        FileTrace(kModHbaapi, info.openFailedLine, trace, info.openFailed,
                  w.bus, w.target, w.lun, name, static_cast<int>(openError));
      }
      continue;
    }

    // Cleared for every device, so that a refused request shows zeros and
    // never the address of the device tried before.
    std::uint8_t a[addr::kSize] = {};
    std::uint32_t returned = 0;
    const std::uint32_t error = plat::DeviceControl(
        device, plat::kIoctlScsiGetAddress, nullptr, 0, a, sizeof a, &returned);
    // An answer shorter than the record does not give an address.
    if (error != plat::kErrSuccess || returned < addr::kSize) {
      if (trace != nullptr) {
        FileTrace(kModHbaapi, info.failedLine, trace, info.failed,
                  a[addr::kPortNumber], a[addr::kPathId], a[addr::kTargetId],
                  a[addr::kLun], name);
      }
      plat::DeviceClose(device);
      continue;
    }

    if (Matches(a, w)) {
      CopyName(name, out, room);
      if (trace != nullptr) {
        FileTrace(kModHbaapi, info.matchedLine, trace, info.matched, w.port,
                  w.bus, w.target, w.lun, name);
      }
      plat::DeviceClose(device);
      return true;
    }
    if (trace != nullptr) {
      FileTrace(kModHbaapi, info.inputLine, trace, info.input, w.port, w.bus,
                w.target, w.lun, name);
      FileTrace(kModHbaapi, info.outputLine, trace, info.output,
                a[addr::kPortNumber], a[addr::kPathId], a[addr::kTargetId],
                a[addr::kLun], name);
    }
    plat::DeviceClose(device);
  }
  return false;
}

}  // namespace

int ScsiPortNumberOf(const char* portDeviceName) {
  if (portDeviceName == nullptr) return kNoScsiPort;
  const char* p = portDeviceName;
  while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
  if (*p == '\0') return kNoScsiPort;
  int value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value < kBeyondAnyPort) value = value * 10 + (*p - '0');
  }
  return value;
}

bool MapDevice(OsDeviceKind kind, const char* portDeviceName, std::uint16_t bus,
               std::uint16_t target, std::uint16_t lun, HBA_HANDLE handle,
               char* out, std::size_t room) {
  const Wanted w{ScsiPortNumberOf(portDeviceName), bus, target, lun};
  CopyName("", out, room);
  std::FILE* trace =
      handle <= kMaxHandle ? AdapterTable[handle].TraceFile : nullptr;
  return Search(InfoOf(kind), w, trace, out, room);
}

bool FindOsDeviceName(const char* portDeviceName, std::uint16_t bus,
                      std::uint16_t target, std::uint16_t lun, char* out,
                      std::size_t room) {
  const Wanted w{ScsiPortNumberOf(portDeviceName), bus, target, lun};
  CopyName("", out, room);
  return Search(kDisk, w, nullptr, out, room) ||
         Search(kTape, w, nullptr, out, room);
}

}  // namespace svf
