// Every driver record as the library parses it: the API calls of an
// adapter (attributes, ports, events, statistics, CT pass-through, RNID and
// the link services) run over the simulated host of the default topology, with each
// driver answer (and each OS device's address answer) taken from the model
// and then changed by the input (fuzz::ChangedHost): its Status,
// DetailStatus, ResponseLen and byte count, and bytes laid over the answer
// itself. The caller's records are heap blocks of their exact sizes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "harness.h"
#include "hbaapi/entry_points.h"
#include "svf/adapter_table.h"
#include "svf/attr.h"
#include "svf/ct.h"
#include "svf/events.h"
#include "svf/mgt.h"
#include "svf/hostlink_wire.h"
#include "svf/platform.h"
#include <cstdlib>
#include <string>

namespace {

fuzz::ChangedHost& TheHost() {
  static fuzz::ChangedHost host(svfsim::Host::Default());
  return host;
}

template <typename T>
std::unique_ptr<T> Record() {
  auto r = std::make_unique<T>();
  std::memset(r.get(), 0xA5, sizeof(T));
  return r;
}

}  // namespace

// The OS device search opens up to 1024 disk names and 64 of each other
// kind; names beyond the topology's few devices are answered "not found"
// here at once, without the host, so that a search costs little.
constexpr std::size_t kOpenPath = 10;   // op, access, u16 length, path
constexpr int kHighestDevice = 15;
constexpr std::uint32_t kOpOpen = 2;

bool BeyondTheDevices(const std::uint8_t* body, std::size_t size) {
  if (size <= kOpenPath || svf::hostlink::GetU32(body) != kOpOpen) return false;
  const std::string path(reinterpret_cast<const char*>(body + kOpenPath),
                         size - kOpenPath);
  for (const char* prefix : {"\\\\.\\PhysicalDrive", "\\\\.\\TAPE", "\\\\.\\Changer"}) {
    const std::size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) == 0) return std::atoi(path.c_str() + n) > kHighestDevice;
  }
  return false;
}

fuzz::Bytes NotFound() {
  fuzz::Bytes r(12, 0);
  svf::hostlink::PutU32(r.data(), 8);
  svf::hostlink::PutU32(r.data() + 4, svf::plat::kErrFileNotFound);
  return r;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrivateNamespaceAndDirectory("driver");
  fuzz::SetEndpoint([host = fuzz::HostEndpoint(&TheHost())](
                        const std::uint8_t* body, std::size_t size) {
    return BeyondTheDevices(body, size) ? NotFound() : host(body, size);
  });
  if (!svf::LibraryAttach()) return 1;
  // A handle kept open for the whole run (opened without event
  // registration) keeps the adapter's named event mutex alive, so that the
  // open and close of every input need not make and remove it again.
  HBA_HANDLE keeper = 0;
  return svf::OpenAdapterByIndex(0, &keeper) == HBA_STATUS_OK ? 0 : 1;
}

// Which calls run after the open: one bit each, so that an input pays only
// for the calls it exercises (the target list's answer is 176 KiB).
enum Calls : std::uint16_t {
  kAdapterAttributes = 1 << 0,
  kPortAttributes = 1 << 1,
  kDiscoveredPort = 1 << 2,
  kPortByWwn = 1 << 3,
  kEventBuffer = 1 << 4,
  kStatistics = 1 << 5,   // port statistics, their reset, FC-4 statistics
  kCtPassThru = 1 << 6,   // both forms
  kRnidMgmt = 1 << 7,     // the management information, read and set
  kRnid = 1 << 8,         // RNID, both forms
  kLinkServices = 1 << 9, // RPL, RLS, RPS
};

// Of the default topology: adapter 0's own port, its first target and its
// identifier, the switch port.
constexpr HBA_WWN kOwnPort{{0x21, 0x00, 0x02, 0x53, 0x56, 0x41, 0x20, 0x01}};
constexpr HBA_WWN kTarget0{{0x50, 0x25, 0x35, 0x60, 0x00, 0x00, 0x10, 0x01}};
constexpr HBA_WWN kSwitchPort{{0x20, 0x02, 0x02, 0x53, 0x56, 0xFF, 0x00, 0x01}};
constexpr HBA_UINT32 kTarget0Id = 0x010400;

// A WWN near w: its last byte changed by the input.
HBA_WWN Near(HBA_WWN w, std::uint8_t change) {
  w.wwn[7] ^= change;
  return w;
}

// An answer area of the size the input asks for (and a size word).
struct Area {
  explicit Area(std::uint8_t n) : size(n), bytes(new std::uint8_t[n + 1]) {
    std::memset(bytes.get(), 0xA5, n + 1);
  }
  HBA_UINT32 size;
  std::unique_ptr<std::uint8_t[]> bytes;
};

void LinkAndFabricCalls(HBA_HANDLE h, std::uint16_t calls, std::uint8_t which,
                        std::uint8_t room) {
  if (calls & kStatistics) {
    auto stats = Record<HBA_PORTSTATISTICS>();
    (void)HBAGetPortStatistics(h, 0, stats.get());
    HBAResetStatistics(h, 0);
    auto fc4 = Record<HBA_FC4STATISTICS>();
    (void)HBAGetFC4Statistics(h, kOwnPort, static_cast<HBA_UINT8>(which & 1 ? 8 : which),
                              fc4.get());
  }
  if (calls & kCtPassThru) {
    // GID_FT for FCP to the name server.
    std::uint8_t request[] = {0x01, 0x00, 0x00, 0x00, 0xFC, 0x02, 0x00, 0x00,
                              0x01, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x08};
    Area a(room);
    (void)HBASendCTPassThruV1(h, request, sizeof request, a.bytes.get(), a.size);
    (void)HBASendCTPassThru(h, kOwnPort, request, sizeof request, a.bytes.get(),
                            &a.size);
  }
  if (calls & kRnidMgmt) {
    auto info = Record<HBA_MGMTINFO>();
    if (HBAGetRNIDMgmtInfo(h, info.get()) == HBA_STATUS_OK) {
#if HBA_SETRNIDMGMTINFO_BY_VALUE
      (void)HBASetRNIDMgmtInfo(h, *info);
#else
      (void)HBASetRNIDMgmtInfo(h, info.get());
#endif
    }
  }
  if (calls & kRnid) {
    Area a(room);
    (void)HBASendRNID(h, Near(kTarget0, which >> 4), HBA_WWNTYPE{PORT_WWN},
                      a.bytes.get(), &a.size);
    Area b(room);
    (void)HBASendRNIDV2(h, kOwnPort, Near(kTarget0, which >> 4), kTarget0Id,
                        HBA_UINT32{0xDF}, b.bytes.get(), &b.size);
  }
  if (calls & kLinkServices) {
    Area a(room);
    (void)HBASendRPL(h, kOwnPort, kSwitchPort, HBA_UINT32{which & 3u},
                     HBA_UINT32{0}, a.bytes.get(), &a.size);
    Area b(room);
    if (room >= 3) {
      b.bytes[0] = 0x01;
      b.bytes[1] = 0x04;
      b.bytes[2] = 0x00;
    }
    (void)HBASendRLS(h, kOwnPort, Near(kTarget0, which >> 4), b.bytes.get(),
                     &b.size);
    Area c(room);
    (void)HBASendRPS(h, kOwnPort, HBA_WWN{}, HBA_UINT32{0},
                     Near(kTarget0, which >> 4), HBA_UINT32{0}, c.bytes.get(),
                     &c.size);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint16_t calls = in.U16();
  const std::uint8_t which = in.U8();
  const std::uint8_t capacity = in.U8();
  TheHost().Feed(&in);

  char name[] = "Sarvel-svfmpd-1";
  const HBA_HANDLE h = HBAOpenAdapter(name);
  if (h != 0) {
    auto adapter = Record<HBA_ADAPTERATTRIBUTES>();
    auto port = Record<HBA_PORTATTRIBUTES>();
    if (calls & kAdapterAttributes) {
      (void)HBAGetAdapterAttributes(h, adapter.get());
    }
    if (calls & kPortAttributes) {
      (void)HBAGetAdapterPortAttributes(h, which & 1, port.get());
    }
    if (calls & kDiscoveredPort) {
      (void)HBAGetDiscoveredPortAttributes(h, 0, (which >> 1) & 3, port.get());
    }
    if (calls & kPortByWwn) {
      (void)HBAGetPortAttributesByWWN(h, Near(kTarget0, which >> 3), port.get());
    }
    if (calls & kEventBuffer) {
      std::unique_ptr<HBA_EVENTINFO[]> events(new HBA_EVENTINFO[capacity + 1]);
      HBA_UINT32 count = capacity;
      (void)HBAGetEventBuffer(h, events.get(), &count);
    }
    LinkAndFabricCalls(h, calls, which, capacity);
    HBACloseAdapter(h);
  }
  TheHost().Feed(nullptr);
  return 0;
}
