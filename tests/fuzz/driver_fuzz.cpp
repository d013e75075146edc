// Every driver record as the library parses it: one API call of an adapter
// per input (its open, attributes, ports, events, statistics, CT
// pass-through, RNID, the link services, SCSI commands, the target mapping,
// or the callbacks' poll and dispatch), run over the simulated host of the
// compact topology (tests/support/topology.h), with each driver answer (and
// each OS device's address answer) taken from the model and then changed by the
// input (fuzz::ChangedHost): its Status, DetailStatus, ResponseLen and byte
// count, and bytes laid over the answer itself. The caller's records are
// heap blocks of their exact sizes.
//
// Input: u8 call (below), u8 which (indexes and flags of the call), u8 room
// (the size of the caller's buffers), then the changed answers in the
// order of the call's requests.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "harness.h"
#include "svf/adapter_table.h"
#include "svf/attr.h"
#include "svf/ct.h"
#include "svf/entry_points.h"
#include "svf/events.h"
#include "hostlink/hostlink_wire.h"
#include "svf/mgt.h"
#include "svf/pbmap.h"
#include "svf/platform.h"
#include "svf/scsi.h"
#include "support/topology.h"

namespace {

// The model, and its device face as the fuzz input changes it.
const std::shared_ptr<svfsim::Host>& TheModel() {
  static const std::shared_ptr<svfsim::Host> model =
      svfsim::Host::FromJson(svftest::CompactTopology(), nullptr);
  return model;
}
fuzz::ChangedHost& TheHost() {
  static fuzz::ChangedHost host(TheModel());
  return host;
}

// The handle the calls use, opened at start and kept (so that an input
// pays only for its call); the open itself is one of the calls.
HBA_HANDLE gHandle = 0;

template <typename T>
std::unique_ptr<T> Record() {
  auto r = std::make_unique<T>();
  std::memset(r.get(), 0xA5, sizeof(T));
  return r;
}

// An answer area of the size the input asks for, and its size word.
struct Area {
  explicit Area(std::uint8_t n) : size(n), bytes(new std::uint8_t[n + 1]) {
    std::memset(bytes.get(), 0xA5, n + 1u);
  }
  HBA_UINT32 size;
  std::unique_ptr<std::uint8_t[]> bytes;
};

void QuietPort(void*, HBA_WWN, HBA_UINT32, HBA_UINT32) {}
void QuietLink(void*, HBA_WWN, HBA_UINT32, void*, HBA_UINT32) {}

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

// The OS device search opens up to 1024 disk names and 64 of each other
// kind; names beyond the topology's few devices are answered "not found"
// here at once, without the host, so that a search costs little.
constexpr std::size_t kOpenPath = 10;  // op, access, u16 length, path
constexpr int kHighestDevice = 15;
constexpr std::uint32_t kOpOpen = 2;

bool BeyondTheDevices(const std::uint8_t* body, std::size_t size) {
  if (size <= kOpenPath || svf::hostlink::GetU32(body) != kOpOpen) return false;
  const std::string path(reinterpret_cast<const char*>(body + kOpenPath),
                         size - kOpenPath);
  for (const char* prefix :
       {"\\\\.\\PhysicalDrive", "\\\\.\\TAPE", "\\\\.\\Changer"}) {
    const std::size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) == 0) {
      return std::atoi(path.c_str() + n) > kHighestDevice;
    }
  }
  return false;
}

fuzz::Bytes NotFound() {
  fuzz::Bytes r(12, 0);
  svf::hostlink::PutU32(r.data(), 8);
  svf::hostlink::PutU32(r.data() + 4, svf::plat::kErrFileNotFound);
  return r;
}

enum Call : std::uint8_t {
  kOpenAndClose,
  kAdapterAttributes,
  kPortAttributes,
  kDiscoveredPort,
  kPortByWwn,
  kEventBuffer,
  kStatistics,  // port statistics, their reset, FC-4 statistics
  kCtPassThru,  // both forms
  kRnidMgmt,    // the management information, read and set
  kRnid,        // RNID, version 1
  kRnidV2,
  kLinkServices,  // RPL, RLS, RPS
  kInquiry,       // both forms
  kReportLuns,    // both forms
  kReadCapacity,  // both forms
  kMapping,       // the FCP target mapping, both forms
  kPoll,          // the callbacks' poll, and the dispatch of what it read
  kCalls,
};

void Run(Call call, HBA_HANDLE h, std::uint8_t which, std::uint8_t room) {
  const HBA_WWN target = Near(kTarget0, static_cast<std::uint8_t>(which >> 4));
  const HBA_UINT64 lun = which & 3;
  switch (call) {
    case kOpenAndClose: {
      char name[] = "Sarvel-svfmpd-1";
      const HBA_HANDLE opened = HBAOpenAdapter(name);
      if (opened != 0) HBACloseAdapter(opened);
      break;
    }
    case kAdapterAttributes: {
      auto a = Record<HBA_ADAPTERATTRIBUTES>();
      (void)HBAGetAdapterAttributes(h, a.get());
      break;
    }
    case kPortAttributes: {
      auto p = Record<HBA_PORTATTRIBUTES>();
      (void)HBAGetAdapterPortAttributes(h, which & 1, p.get());
      break;
    }
    case kDiscoveredPort: {
      auto p = Record<HBA_PORTATTRIBUTES>();
      (void)HBAGetDiscoveredPortAttributes(h, 0, which & 3, p.get());
      break;
    }
    case kPortByWwn: {
      auto p = Record<HBA_PORTATTRIBUTES>();
      (void)HBAGetPortAttributesByWWN(h, target, p.get());
      break;
    }
    case kEventBuffer: {
      std::unique_ptr<HBA_EVENTINFO[]> events(new HBA_EVENTINFO[room + 1u]);
      HBA_UINT32 count = room;
      (void)HBAGetEventBuffer(h, events.get(), &count);
      break;
    }
    case kStatistics: {
      auto stats = Record<HBA_PORTSTATISTICS>();
      (void)HBAGetPortStatistics(h, 0, stats.get());
      HBAResetStatistics(h, 0);
      auto fc4 = Record<HBA_FC4STATISTICS>();
      (void)HBAGetFC4Statistics(h, kOwnPort,
                                static_cast<HBA_UINT8>((which & 1) ? 8 : which),
                                fc4.get());
      break;
    }
    case kCtPassThru: {
      // GID_FT for FCP to the name server.
      std::uint8_t request[] = {0x01, 0x00, 0x00, 0x00, 0xFC, 0x02, 0x00,
                                0x00, 0x01, 0x71, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
      Area a(room);
      (void)HBASendCTPassThruV1(h, request, sizeof request, a.bytes.get(),
                                a.size);
      (void)HBASendCTPassThru(h, kOwnPort, request, sizeof request,
                              a.bytes.get(), &a.size);
      break;
    }
    case kRnidMgmt: {
      auto info = Record<HBA_MGMTINFO>();
      if (HBAGetRNIDMgmtInfo(h, info.get()) == HBA_STATUS_OK) {
#if HBA_SETRNIDMGMTINFO_BY_VALUE
        (void)HBASetRNIDMgmtInfo(h, *info);
#else
        (void)HBASetRNIDMgmtInfo(h, info.get());
#endif
      }
      break;
    }
    case kRnid: {
      Area a(room);
      (void)HBASendRNID(h, target,
                        HBA_WWNTYPE{(which & 1) ? PORT_WWN : NODE_WWN},
                        a.bytes.get(), &a.size);
      break;
    }
    case kRnidV2: {
      Area a(room);
      (void)HBASendRNIDV2(h, kOwnPort, target, kTarget0Id, HBA_UINT32{0xDF},
                          a.bytes.get(), &a.size);
      break;
    }
    case kLinkServices: {
      Area a(room);
      (void)HBASendRPL(h, kOwnPort, kSwitchPort, HBA_UINT32{which & 3u},
                       HBA_UINT32{0}, a.bytes.get(), &a.size);
      Area b(room);
      if (room >= 3) {
        b.bytes[0] = 0x01;
        b.bytes[1] = 0x04;
        b.bytes[2] = 0x00;
      }
      (void)HBASendRLS(h, kOwnPort, target, b.bytes.get(), &b.size);
      Area c(room);
      (void)HBASendRPS(h, kOwnPort, HBA_WWN{}, HBA_UINT32{0}, target,
                       HBA_UINT32{0}, c.bytes.get(), &c.size);
      break;
    }
    case kInquiry: {
      Area a(room);
      Area sense(which);
      HBA_UINT8 status = 0;
      (void)HBAScsiInquiryV2(h, HBA_WWN{}, target, lun, which & 3, which >> 2,
                             a.bytes.get(), &a.size, &status, sense.bytes.get(),
                             &sense.size);
      Area b(room);
      (void)HBASendScsiInquiry(h, target, lun, which & 1, which >> 1,
                               b.bytes.get(), b.size, sense.bytes.get(),
                               sense.size);
      break;
    }
    case kReportLuns: {
      Area a(room);
      Area sense(which);
      HBA_UINT8 status = 0;
      (void)HBAScsiReportLUNsV2(h, HBA_WWN{}, target, a.bytes.get(), &a.size,
                                &status, sense.bytes.get(), &sense.size);
      Area b(room);
      (void)HBASendReportLUNs(h, target, b.bytes.get(), b.size,
                              sense.bytes.get(), sense.size);
      break;
    }
    case kReadCapacity: {
      Area a(room);
      Area sense(which);
      HBA_UINT8 status = 0;
      (void)HBAScsiReadCapacityV2(h, HBA_WWN{}, target, lun, a.bytes.get(),
                                  &a.size, &status, sense.bytes.get(),
                                  &sense.size);
      Area b(room);
      (void)HBASendReadCapacity(h, target, lun, b.bytes.get(), b.size,
                                sense.bytes.get(), sense.size);
      break;
    }
    case kMapping: {
      const HBA_UINT32 entries = room % 16;
      if (which & 1) {
        const std::size_t size = sizeof(HBA_FCPTARGETMAPPINGV2) +
                                 entries * sizeof(HBA_FCPSCSIENTRYV2);
        std::unique_ptr<std::uint8_t[]> record(new std::uint8_t[size]);
        auto* v2 = reinterpret_cast<HBA_FCPTARGETMAPPINGV2*>(record.get());
        v2->NumberOfEntries = entries;
        (void)HBAGetFcpTargetMappingV2(h, HBA_WWN{}, v2);
      } else {
        const std::size_t size =
            sizeof(HBA_FCPTARGETMAPPING) + entries * sizeof(HBA_FCPSCSIENTRY);
        std::unique_ptr<std::uint8_t[]> record(new std::uint8_t[size]);
        auto* v1 = reinterpret_cast<HBA_FCPTARGETMAPPING*>(record.get());
        v1->NumberOfEntries = entries;
        (void)HBAGetFcpTargetMapping(h, v1);
      }
      break;
    }
    case kPoll:
      // The poll reads the driver's events for the callback record
      // registered at start; its dispatch thread drains them and calls the
      // callbacks.
      svf::PollCallbackAdapters();
      break;
    case kCalls:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrivateNamespaceAndDirectory("driver");
  fuzz::SetEndpoint([host = fuzz::HostEndpoint(&TheHost(), TheModel().get())](
                        const std::uint8_t* body, std::size_t size) {
    return BeyondTheDevices(body, size) ? NotFound() : host(body, size);
  });
  if (!svf::LibraryAttach()) return 1;
  char name[] = "Sarvel-svfmpd-1";
  gHandle = HBAOpenAdapter(name);
  // Callbacks of both kinds on adapter 0, for the whole run: their record's
  // column receives what the polls read.
  HBA_CALLBACKHANDLE port = nullptr, link = nullptr;
  static std::uint8_t report[128];
  if (gHandle == 0 ||
      HBARegisterForAdapterPortEvents(&QuietPort, nullptr, gHandle, kOwnPort,
                                      &port) != HBA_STATUS_OK ||
      HBARegisterForLinkEvents(&QuietLink, nullptr, report, sizeof report,
                               gHandle, &link) != HBA_STATUS_OK) {
    return 1;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzz::Input in(data, size);
  const auto call = static_cast<Call>(in.U8() % kCalls);
  const std::uint8_t which = in.U8();
  const std::uint8_t room = in.U8();
  TheHost().Feed(&in);
  Run(call, gHandle, which, room);
  TheHost().Feed(nullptr);
  // The host's logs of requests would otherwise grow with every input.
  TheModel()->ClearEnvelopeLog();
  return 0;
}
