// Every API call of the library through the entry-point table, as a loader
// calls them, on the default topology (adapters on SCSI ports 2 and 5,
// adapter 0 open for the whole run): each against its own exchanges sent
// bare (call_meter.h), with the platform calls its algorithm implies for
// the topology (docs/benchmarks.md, "The expected counts"). A count that
// differs fails the benchmark with both in its message.
//
// Benchmarks are named "Call/" and the standard's name of the call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_host.h"
#include "call_meter.h"
#include "model.h"
#include "svf/adapter_table.h"
#include "svf/events.h"
#include "svf/platform.h"

namespace {

using svfbench::CallCase;
using svfbench::Model;
using svfbench::PlatformCalls;

// Names of the default topology.
constexpr HBA_WWN kTarget0Port = {
    {0x50, 0x25, 0x35, 0x60, 0x00, 0x00, 0x10, 0x01}};
constexpr HBA_WWN kAdapter1Port = {
    {0x21, 0x00, 0x02, 0x53, 0x56, 0x41, 0x10, 0x02}};
constexpr HBA_WWN kSwitchPort = {
    {0x20, 0x02, 0x02, 0x53, 0x56, 0xff, 0x00, 0x01}};
constexpr HBA_UINT8 kFcpType = 8;
constexpr std::uint8_t kRnidTopologyFormat = 0xDF;

const HBA_ENTRYPOINTSV2& T() { return svfbench::Table(); }
HBA_HANDLE H0() { return svfbench::Adapter0Handle(); }
bool Ok(HBA_STATUS s) { return s == HBA_STATUS_OK; }

const Model& Default() {
  static const Model m =
      svfbench::ParseModel(svfsim::Host::DefaultTopologyText());
  return m;
}
// The registry reads of the port search for adapter i.
std::uint64_t Scan(std::uint32_t i) {
  return svfbench::ScanReads(Default(), Default().adapterPorts.at(i));
}

PlatformCalls Calls(std::uint64_t r, std::uint64_t o, std::uint64_t c,
                    std::uint64_t x) {
  return {r, o, c, x};
}
PlatformCalls operator+(PlatformCalls a, const PlatformCalls& b) {
  a += b;
  return a;
}

// The name of adapter i as HBA_GetAdapterName gives it.
std::string NameOf(std::uint32_t i) {
  char name[svf::kAdapterNameRoom] = {};
  T().GetAdapterNameHandler(i, name);
  return name;
}

// A CT request to the name server: GID_FT for FCP.
std::vector<std::uint8_t> GidFt() {
  std::vector<std::uint8_t> r(20, 0);
  r[0] = 0x01;  // revision
  r[4] = 0xFC;  // directory service
  r[5] = 0x02;  // name server
  r[8] = 0x01;  // GID_FT
  r[9] = 0x71;
  r[19] = kFcpType;
  return r;
}

void PortEvent(void*, HBA_WWN, HBA_UINT32, HBA_UINT32) {}
void LinkEvent(void*, HBA_WWN, HBA_UINT32, void*, HBA_UINT32) {}
void AdapterEvent(void*, HBA_WWN, HBA_UINT32) {}
void TargetEvent(void*, HBA_WWN, HBA_WWN, HBA_UINT32) {}

void Register(const std::string& name, const std::function<CallCase()>& make,
              int iterations = 0) {
  auto* b = benchmark::RegisterBenchmark(("Call/" + name).c_str(),
                                         [name, make](benchmark::State& state) {
                                           CallCase c = make();
                                           c.name = name;
                                           svfbench::MeasureCall(state, c);
                                         });
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
  if (iterations > 0) b->Iterations(iterations);
}

// A call that makes no exchange and only answers.
void RegisterLocal(const std::string& name, const std::function<bool()>& call) {
  Register(name, [call] {
    CallCase c;
    c.call = call;
    return c;
  });
}

// --- the library and discovery ---

const int kLibrary = [] {
  RegisterLocal("HBA_RegisterLibrary", [] {
    HBA_ENTRYPOINTS t{};
    return Ok(HBA_RegisterLibrary(&t));
  });
  RegisterLocal("HBA_RegisterLibraryV2", [] {
    HBA_ENTRYPOINTSV2 t{};
    return Ok(HBA_RegisterLibraryV2(&t));
  });
  RegisterLocal("HBA_GetVersion", [] { return T().GetVersionHandler() == 2; });
  RegisterLocal("HBA_LoadLibrary", [] { return Ok(T().LoadLibraryHandler()); });
  RegisterLocal("HBA_FreeLibrary", [] { return Ok(T().FreeLibraryHandler()); });
  // Linked into this program, the library finds no file of its own to
  // date, which is all the same for the cost.
  RegisterLocal("HBA_GetVendorLibraryAttributes", [] {
    HBA_LIBRARYATTRIBUTES a{};
    (void)T().GetVendorLibraryAttributesHandler(&a);
    return true;
  });
  RegisterLocal("HBA_RefreshInformation", [] {
    T().RefreshInformationHandler(H0());
    return true;
  });
  RegisterLocal("HBA_RefreshAdapterConfiguration", [] {
    T().RefreshAdapterConfigurationHandler();
    return true;
  });

  Register("HBA_GetNumberOfAdapters", [] {
    CallCase c;
    c.call = [] { return T().GetNumberOfAdaptersHandler() == 2; };
    c.expected = Calls(svfbench::CountReads(Default()), 0, 0, 0);
    return c;
  });
  Register("HBA_GetAdapterName", [] {
    CallCase c;
    c.call = [] {
      char name[svf::kAdapterNameRoom];
      return Ok(T().GetAdapterNameHandler(1, name));
    };
    c.expected = Calls(Scan(1), 0, 0, 0);
    return c;
  });
  return 0;
}();

// --- opening and closing (adapter 1; adapter 0 stays open) ---

// Adapter 1 is the first handle of its adapter: the open switches the
// driver's event reporting on (off, then on) and the close off again.
constexpr std::uint64_t kReportingOn = 2;
constexpr std::uint64_t kReportingOff = 1;

struct Opened {
  HBA_HANDLE handle = 0;
};

const int kOpen = [] {
  Register("HBA_OpenAdapter", [] {
    auto opened = std::make_shared<Opened>();
    auto name = std::make_shared<std::string>(NameOf(1));
    CallCase c;
    c.call = [opened, name] {
      opened->handle = T().OpenAdapterHandler(name->data());
      return opened->handle != 0;
    };
    c.after = [opened] {
      T().CloseAdapterHandler(opened->handle);
      return true;
    };
    // The port search, "DebugFile", the device, the node and chip records.
    c.expected = Calls(Scan(1) + 1, 1, 2 + kReportingOn, 0);
    return c;
  });
  Register("HBA_CloseAdapter", [] {
    auto opened = std::make_shared<Opened>();
    auto name = std::make_shared<std::string>(NameOf(1));
    CallCase c;
    c.before = [opened, name] {
      opened->handle = T().OpenAdapterHandler(name->data());
      return opened->handle != 0;
    };
    c.call = [opened] {
      T().CloseAdapterHandler(opened->handle);
      return true;
    };
    c.expected = Calls(0, 0, kReportingOff, 1);
    return c;
  });
  Register("HBA_OpenAdapterByWWN", [] {
    auto opened = std::make_shared<Opened>();
    CallCase c;
    c.call = [opened] {
      return Ok(T().OpenAdapterByWWNHandler(&opened->handle, kAdapter1Port));
    };
    c.after = [opened] {
      T().CloseAdapterHandler(opened->handle);
      return true;
    };
    // The count, a probe of adapters 0 and 1 (the port search, the device,
    // the node and chip records, the own port's node and port records,
    // the close), adapter 1's name, and its open by that name.
    const PlatformCalls probe0 = Calls(Scan(0), 1, 4, 1);
    const PlatformCalls probe1 = Calls(Scan(1), 1, 4, 1);
    c.expected = Calls(svfbench::CountReads(Default()), 0, 0, 0) + probe0 +
                 probe1 + Calls(Scan(1), 0, 0, 0) +
                 Calls(Scan(1) + 1, 1, 2 + kReportingOn, 0);
    return c;
  });
  return 0;
}();

// --- attributes and statistics (adapter 0) ---

const int kAttributes = [] {
  Register("HBA_GetAdapterAttributes", [] {
    CallCase c;
    c.call = [] {
      HBA_ADAPTERATTRIBUTES a;
      return Ok(T().GetAdapterAttributesHandler(H0(), &a));
    };
    // The node, chip and hardware records; the port search and "Driver".
    c.expected = Calls(Scan(0) + 1, 0, 3, 0);
    return c;
  });
  Register("HBA_GetAdapterPortAttributes", [] {
    CallCase c;
    c.call = [] {
      HBA_PORTATTRIBUTES a;
      return Ok(T().GetAdapterPortAttributesHandler(H0(), 0, &a));
    };
    c.expected = Calls(0, 0, 2, 0);
    return c;
  });
  const Model& m = Default();
  const PlatformCalls search =
      svfbench::LunZeroSearch(m, m.targets.at(0).bus, m.targets.at(0).target);
  Register("HBA_GetDiscoveredPortAttributes", [search] {
    CallCase c;
    c.call = [] {
      HBA_PORTATTRIBUTES a;
      return Ok(T().GetDiscoveredPortAttributesHandler(H0(), 0, 0, &a));
    };
    c.expected = Calls(0, 0, 1, 0) + search;
    return c;
  });
  Register("HBA_GetPortAttributesByWWN", [search] {
    CallCase c;
    c.call = [] {
      HBA_PORTATTRIBUTES a;
      return Ok(T().GetPortAttributesByWWNHandler(H0(), kTarget0Port, &a));
    };
    c.expected = Calls(0, 0, 2, 0) + search;
    return c;
  });
  Register("HBA_GetPortStatistics", [] {
    CallCase c;
    c.call = [] {
      HBA_PORTSTATISTICS s;
      return Ok(T().GetPortStatisticsHandler(H0(), 0, &s));
    };
    c.expected = Calls(0, 0, 1, 0);
    return c;
  });
  Register("HBA_ResetStatistics", [] {
    CallCase c;
    c.call = [] {
      T().ResetStatisticsHandler(H0(), 0);
      return true;
    };
    c.expected = Calls(0, 0, 1, 0);
    return c;
  });
  Register("HBA_GetFC4Statistics", [] {
    CallCase c;
    c.call = [] {
      HBA_FC4STATISTICS s;
      return Ok(T().GetFC4StatisticsHandler(H0(), HBA_WWN{}, kFcpType, &s));
    };
    c.expected = Calls(0, 0, 1, 0);
    return c;
  });
  return 0;
}();

// --- fabric services (adapter 0) ---

const int kFabric = [] {
  // The request is built once, outside the call measured: the caller's
  // own buffer is no allocation of the library's.
  Register("HBA_SendCTPassThru", [] {
    auto request = std::make_shared<std::vector<std::uint8_t>>(GidFt());
    CallCase c;
    c.call = [request] {
      std::uint8_t answer[16 + 4 * 256];
      return Ok(T().SendCTPassThruHandler(
          H0(), request->data(), static_cast<HBA_UINT32>(request->size()),
          answer, sizeof answer));
    };
    c.expected = Calls(0, 0, 1, 0);
    return c;
  });
  Register("HBA_SendCTPassThruV2", [] {
    auto request = std::make_shared<std::vector<std::uint8_t>>(GidFt());
    CallCase c;
    c.call = [request] {
      std::uint8_t answer[16 + 4 * 256];
      HBA_UINT32 size = sizeof answer;
      return Ok(T().SendCTPassThruV2Handler(
          H0(), HBA_WWN{}, request->data(),
          static_cast<HBA_UINT32>(request->size()), answer, &size));
    };
    c.expected = Calls(0, 0, 1, 0);
    return c;
  });
  Register("HBA_GetRNIDMgmtInfo", [] {
    CallCase c;
    c.call = [] {
      HBA_MGMTINFO info;
      return Ok(T().GetRNIDMgmtInfoHandler(H0(), &info));
    };
    c.expected = Calls(0, 0, 1, 0);
    return c;
  });
  // Writes back what the adapter holds.
  Register("HBA_SetRNIDMgmtInfo", [] {
    auto info = std::make_shared<HBA_MGMTINFO>();
    CallCase c;
    if (!Ok(T().GetRNIDMgmtInfoHandler(H0(), info.get()))) return c;
    c.call = [info] {
      HBA_MGMTINFO copy = *info;
#if HBA_SETRNIDMGMTINFO_BY_VALUE
      return Ok(T().SetRNIDMgmtInfoHandler(H0(), copy));
#else
      return Ok(T().SetRNIDMgmtInfoHandler(H0(), &copy));
#endif
    };
    c.expected = Calls(0, 0, 1, 0);
    return c;
  });
  Register("HBA_SendRNID", [] {
    CallCase c;
    c.call = [] {
      std::uint8_t answer[256] = {};
      HBA_UINT32 size = sizeof answer;
      return Ok(
          T().SendRNIDHandler(H0(), kTarget0Port, PORT_WWN, answer, &size));
    };
    c.expected = Calls(0, 0, 1, 0);
    return c;
  });
  Register("HBA_SendRNIDV2", [] {
    CallCase c;
    c.call = [] {
      std::uint8_t answer[256] = {};
      HBA_UINT32 size = sizeof answer;
      return Ok(T().SendRNIDV2Handler(H0(), HBA_WWN{}, kTarget0Port, 0,
                                      kRnidTopologyFormat, answer, &size));
    };
    // The node and port records, the target list, the RNID.
    c.expected = Calls(0, 0, 4, 0);
    return c;
  });
  Register("HBA_SendRPL", [] {
    CallCase c;
    c.call = [] {
      std::uint8_t answer[256] = {};
      HBA_UINT32 size = sizeof answer;
      return Ok(T().SendRPLHandler(H0(), HBA_WWN{}, kSwitchPort, 0, 0, answer,
                                   &size));
    };
    c.expected = Calls(0, 0, 1, 0);
    return c;
  });
  Register("HBA_SendRPS", [] {
    CallCase c;
    c.call = [] {
      std::uint8_t answer[64] = {};
      HBA_UINT32 size = sizeof answer;
      return Ok(T().SendRPSHandler(H0(), HBA_WWN{}, HBA_WWN{}, 0, kTarget0Port,
                                   0, answer, &size));
    };
    c.expected = Calls(0, 0, 1, 0);
    return c;
  });
  Register("HBA_SendRLS", [] {
    CallCase c;
    c.call = [] {
      std::uint8_t answer[64] = {};
      answer[0] = 0x01;  // the port identifier 01 04 00
      answer[1] = 0x04;
      HBA_UINT32 size = sizeof answer;
      return Ok(
          T().SendRLSHandler(H0(), HBA_WWN{}, kTarget0Port, answer, &size));
    };
    c.expected = Calls(0, 0, 1, 0);
    return c;
  });
  return 0;
}();

// --- SCSI commands to LUN 0 of target 0 (adapter 0) ---

// Each: the target list that turns the WWN into an address, the command.
constexpr std::uint64_t kScsiRequests = 2;

const int kScsi = [] {
  Register("HBA_SendScsiInquiry", [] {
    CallCase c;
    c.call = [] {
      std::uint8_t answer[96], sense[32];
      return Ok(T().ScsiInquiryHandler(H0(), kTarget0Port, 0, 0, 0, answer,
                                       sizeof answer, sense, sizeof sense));
    };
    c.expected = Calls(0, 0, kScsiRequests, 0);
    return c;
  });
  Register("HBA_SendReportLUNs", [] {
    CallCase c;
    c.call = [] {
      std::uint8_t answer[256], sense[32];
      return Ok(T().ReportLUNsHandler(H0(), kTarget0Port, answer, sizeof answer,
                                      sense, sizeof sense));
    };
    c.expected = Calls(0, 0, kScsiRequests, 0);
    return c;
  });
  Register("HBA_SendReadCapacity", [] {
    CallCase c;
    c.call = [] {
      std::uint8_t answer[8], sense[32];
      return Ok(T().ReadCapacityHandler(H0(), kTarget0Port, 0, answer,
                                        sizeof answer, sense, sizeof sense));
    };
    c.expected = Calls(0, 0, kScsiRequests, 0);
    return c;
  });
  Register("HBA_ScsiInquiryV2", [] {
    CallCase c;
    c.call = [] {
      std::uint8_t answer[96], sense[32], status = 0;
      HBA_UINT32 size = sizeof answer, senseSize = sizeof sense;
      return Ok(T().ScsiInquiryV2Handler(H0(), HBA_WWN{}, kTarget0Port, 0, 0, 0,
                                         answer, &size, &status, sense,
                                         &senseSize));
    };
    c.expected = Calls(0, 0, kScsiRequests, 0);
    return c;
  });
  Register("HBA_ScsiReportLUNsV2", [] {
    CallCase c;
    c.call = [] {
      std::uint8_t answer[256], sense[32], status = 0;
      HBA_UINT32 size = sizeof answer, senseSize = sizeof sense;
      return Ok(T().ScsiReportLUNsV2Handler(H0(), HBA_WWN{}, kTarget0Port,
                                            answer, &size, &status, sense,
                                            &senseSize));
    };
    c.expected = Calls(0, 0, kScsiRequests, 0);
    return c;
  });
  Register("HBA_ScsiReadCapacityV2", [] {
    CallCase c;
    c.call = [] {
      std::uint8_t answer[32], sense[32], status = 0;
      HBA_UINT32 size = sizeof answer, senseSize = sizeof sense;
      return Ok(T().ScsiReadCapacityV2Handler(H0(), HBA_WWN{}, kTarget0Port, 0,
                                              answer, &size, &status, sense,
                                              &senseSize));
    };
    c.expected = Calls(0, 0, kScsiRequests, 0);
    return c;
  });
  return 0;
}();

// --- events (adapter 0) ---

struct Callback {
  HBA_CALLBACKHANDLE handle = nullptr;
};

// A callback registration opens a private entry of the adapter (the port
// search, the device, the node and chip records; the adapter's reporting
// is on already) and starts its dispatch thread; its removal stops the
// thread and closes the entry.
PlatformCalls RegistrationCalls() { return Calls(Scan(0), 1, 2, 0); }
constexpr PlatformCalls kRemovalCalls = {0, 0, 0, 1};

// The dispatch thread's start and end done bare: a thread of the platform
// that waits on an event in turns, as a dispatch thread does, and ends
// once it finds its stop set after a wake.
class BareThread {
 public:
  BareThread() {
    ok_ = svf::plat::EventCreate("SVFBENCH_BareThreadWake", &wake_) ==
          svf::plat::kErrSuccess;
  }
  // Seconds of the thread's start; the thread is ended afterwards, untimed.
  double Start() {
    const Clock::time_point t0 = Clock::now();
    if (!Begin()) return -1;
    const double seconds = Since(t0);
    return End() ? seconds : -1;
  }
  // Seconds of the thread's end (told to stop, woken, waited for, its
  // handle closed); started beforehand, untimed, and waiting.
  double Stop() {
    if (!Begin()) return -1;
    while (!waiting_.load()) svf::plat::SleepMs(0);
    const Clock::time_point t0 = Clock::now();
    if (!End()) return -1;
    return Since(t0);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kLookMs = 1000;
  static constexpr std::uint32_t kEndWaitMs = 5000;
  static double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  static std::uint32_t Main(void* p) {
    auto* t = static_cast<BareThread*>(p);
    t->waiting_.store(true);
    while (!t->stop_.load()) (void)svf::plat::EventWait(t->wake_, kLookMs);
    return 0;
  }
  bool Begin() {
    stop_.store(false);
    waiting_.store(false);
    return ok_ && svf::plat::ThreadStart(Main, this, &thread_) ==
                      svf::plat::kErrSuccess;
  }
  bool End() {
    stop_.store(true);
    (void)svf::plat::EventSet(wake_);
    const bool ended = svf::plat::ThreadWait(thread_, kEndWaitMs) ==
                       svf::plat::WaitResult::kAcquired;
    svf::plat::ThreadClose(thread_);
    return ended;
  }
  bool ok_ = false;
  svf::plat::Handle wake_ = svf::plat::kInvalidHandle;
  svf::plat::Handle thread_ = svf::plat::kInvalidHandle;
  std::atomic<bool> stop_{false};
  std::atomic<bool> waiting_{false};
};

BareThread& Bare() {
  static BareThread t;
  return t;
}

CallCase RegistrationCase(
    const std::function<HBA_STATUS(HBA_CALLBACKHANDLE*)>& reg,
    bool measureRemoval) {
  auto cb = std::make_shared<Callback>();
  CallCase c;
  auto add = [cb, reg] { return Ok(reg(&cb->handle)); };
  auto remove = [cb] { return Ok(T().RemoveCallbackHandler(cb->handle)); };
  if (measureRemoval) {
    c.before = add;
    c.call = remove;
    c.expected = kRemovalCalls;
    c.threadPart = [] { return Bare().Stop(); };
  } else {
    c.call = add;
    c.after = remove;
    c.expected = RegistrationCalls();
    c.threadPart = [] { return Bare().Start(); };
  }
  return c;
}

HBA_STATUS PortRegistration(HBA_CALLBACKHANDLE* h) {
  return T().RegisterForAdapterPortEventsHandler(PortEvent, nullptr, H0(),
                                                 HBA_WWN{}, h);
}

const int kEvents = [] {
  Register("HBA_GetEventBuffer", [] {
    CallCase c;
    c.call = [] {
      HBA_EVENTINFO events[32];
      HBA_UINT32 count = 32;
      return Ok(T().GetEventBufferHandler(H0(), events, &count));
    };
    c.expected = Calls(0, 0, 1, 0);
    return c;
  });
  Register("HBA_RegisterForAdapterPortEvents",
           [] { return RegistrationCase(PortRegistration, false); });
  Register("HBA_RegisterForLinkEvents", [] {
    return RegistrationCase(
        [](HBA_CALLBACKHANDLE* h) {
          static std::uint8_t rlir[128];
          return T().RegisterForLinkEventsHandler(LinkEvent, nullptr, rlir,
                                                  sizeof rlir, H0(), h);
        },
        false);
  });
  Register("HBA_RemoveCallback",
           [] { return RegistrationCase(PortRegistration, true); });
  // The kinds the driver has no events for.
  auto unsupported = [](HBA_STATUS s) {
    return s == HBA_STATUS_ERROR_NOT_SUPPORTED;
  };
  RegisterLocal("HBA_RegisterForAdapterAddEvents", [unsupported] {
    HBA_CALLBACKHANDLE h = nullptr;
    return unsupported(
        T().RegisterForAdapterAddEventsHandler(AdapterEvent, nullptr, &h));
  });
  RegisterLocal("HBA_RegisterForAdapterEvents", [unsupported] {
    HBA_CALLBACKHANDLE h = nullptr;
    return unsupported(
        T().RegisterForAdapterEventsHandler(AdapterEvent, nullptr, H0(), &h));
  });
  RegisterLocal("HBA_RegisterForAdapterPortStatEvents", [unsupported] {
    HBA_CALLBACKHANDLE h = nullptr;
    return unsupported(T().RegisterForAdapterPortStatEventsHandler(
        AdapterEvent, nullptr, H0(), HBA_WWN{}, HBA_PORTSTATISTICS{}, 0, &h));
  });
  RegisterLocal("HBA_RegisterForTargetEvents", [unsupported] {
    HBA_CALLBACKHANDLE h = nullptr;
    return unsupported(T().RegisterForTargetEventsHandler(
        TargetEvent, nullptr, H0(), HBA_WWN{}, kTarget0Port, &h, 0));
  });
  return 0;
}();

// --- the table's slots that answer HBA_STATUS_ERROR_NOT_SUPPORTED ---

const int kUnsupported = [] {
  auto no = [](HBA_STATUS s) { return s == HBA_STATUS_ERROR_NOT_SUPPORTED; };
  RegisterLocal("HBA_GetFcpPersistentBinding", [no] {
    HBA_FCPBINDING b{};
    return no(T().GetFcpPersistentBindingHandler(H0(), &b));
  });
  RegisterLocal("HBA_GetBindingSupport", [no] {
    HBA_BIND_CAPABILITY c = 0;
    return no(T().GetBindingSupportHandler(H0(), HBA_WWN{}, &c));
  });
  RegisterLocal("HBA_SetPersistentBindingV2", [no] {
    HBA_FCPBINDING2 b{};
    return no(T().SetPersistentBindingV2Handler(H0(), HBA_WWN{}, &b));
  });
  RegisterLocal("HBA_GetPersistentBindingV2", [no] {
    HBA_FCPBINDING2 b{};
    return no(T().GetPersistentBindingV2Handler(H0(), HBA_WWN{}, &b));
  });
  RegisterLocal("HBA_RemovePersistentBinding", [no] {
    HBA_FCPBINDING2 b{};
    return no(T().RemovePersistentBindingHandler(H0(), HBA_WWN{}, &b));
  });
  RegisterLocal("HBA_RemoveAllPersistentBindings", [no] {
    return no(T().RemoveAllPersistentBindingsHandler(H0(), HBA_WWN{}));
  });
  RegisterLocal("HBA_SendSRL", [no] {
    std::uint8_t b[8];
    HBA_UINT32 n = sizeof b;
    return no(T().SendSRLHandler(H0(), HBA_WWN{}, HBA_WWN{}, 0, b, &n));
  });
  RegisterLocal("HBA_SendLIRR", [no] {
    std::uint8_t b[8];
    HBA_UINT32 n = sizeof b;
    return no(T().SendLIRRHandler(H0(), HBA_WWN{}, HBA_WWN{}, 0, 0, b, &n));
  });
  RegisterLocal("HBA_GetFCPStatistics", [no] {
    HBA_SCSIID id{};
    HBA_FC4STATISTICS s{};
    return no(T().GetFCPStatisticsHandler(H0(), &id, &s));
  });
  return 0;
}();

}  // namespace
