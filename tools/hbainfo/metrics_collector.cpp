/*
 * Turns an HBA API function table into Prometheus-style metrics for adapters, their ports and the
 * remote ports behind them. Two slow passes, RefreshAdapters and RefreshRemotePorts, each build a
 * new Inventory from the current one and publish it whole; Scrape takes a snapshot, reads the live
 * counters of the ports named there and adds what the passes stored. refreshMu_ keeps the passes
 * apart, scrapeMu_ the scrapes, and stateMu_ guards the inventory pointer and the event sinks, so
 * a scrape need not wait for a pass. Library callbacks only bump atomic counters in a sink.
 * Results of library calls go through Note or Outcome, which count failures and log only changes.
 * RefreshAdapters has to run first, since the other pass and the scrape walk the adapters it
 * found.
 */
#include "metrics_collector.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <ostream>

#include "fabric_text.h"
#include "text.h"

namespace hbainfo {

namespace {

// Bounds on what the library reports, so that a faulty answer cannot make
// a pass loop for ever or grow without end.
constexpr std::uint32_t kMaxAdapters = 256;
constexpr std::uint32_t kMaxPorts = 16;
constexpr std::uint32_t kMaxDiscoveredPorts = 4096;
// Remote ports that went away and are still reported as down.
constexpr std::size_t kMaxGoneRemotePorts = 4096;
// Every callback record takes an entry of the library's table of 63
// handles; a few stay free for the passes' own opens.
constexpr std::size_t kMaxEventAdapters = 60;
// GetAdapterName is given a bare buffer and no length, so the room is fixed here and the buffer is
// zeroed before each call.
constexpr std::size_t kAdapterNameRoom = 256;

// The mapping walk: room for this many units first; when the library
// finds more, once more with room for them and a few more (the fabric may
// grow between two walks), a few times at most. A mapping larger than the
// bound is not counted.
constexpr std::uint32_t kFirstMappingRoom = 64;
constexpr std::uint32_t kMappingRoomSlack = 16;
constexpr int kMaxMappingWalks = 4;
constexpr std::uint32_t kMaxMappingUnits = 16384;

// The FC-4 type code of SCSI over Fibre Channel, by which GetFC4Statistics is told whose counters
// to return.
constexpr HBA_UINT8 kFc4TypeFcp = 8;
constexpr HBA_INT64 kNotReported = -1;
// Words are 4 bytes; the FC-4 counters count megabytes of 2^20 bytes; a
// speed of 1 Gbit/s is 125000000 bytes per second.
constexpr std::uint64_t kBytesPerWord = 4;
constexpr std::uint64_t kBytesPerMegabyte = 1u << 20;
constexpr std::uint64_t kBytesPerSecondPerGbit = 125000000;

// RLS: the LS_ACC word, then the link error status block of six be32
// counters.
constexpr HBA_UINT32 kRlsRoom = 64;
// 4 bytes of LS_ACC and 6 counters of 4 bytes: 4 + 24 = 28. A shorter answer is not decoded,
// because its last counters would be read from the zeroed rest of the buffer and pass for real
// zeros.
constexpr std::size_t kRlsAcceptSize = 28;
constexpr std::size_t kLesbOffset = 4;
constexpr std::size_t kLesbCounters = 6;
constexpr std::size_t kLesbCounterSize = 4;

// Indexed by the value of MetricsCall, so the order has to follow that enum. The names serve both
// as log keys and as the "call" label of svfc_scrape_errors_total. An entry left out would be a
// null pointer, which Outcome would hand to std::string.
constexpr const char* kCallNames[kMetricsCallCount] = {
    "HBA_GetNumberOfAdapters",
    "HBA_GetAdapterName",
    "HBA_OpenAdapter",
    "HBA_GetAdapterAttributes",
    "HBA_GetAdapterPortAttributes",
    "HBA_GetPortStatistics",
    "HBA_GetFC4Statistics",
    "HBA_GetDiscoveredPortAttributes",
    "HBA_SendRLS",
    "HBA_GetFcpTargetMappingV2",
    "HBA_RegisterForAdapterPortEvents",
    "HBA_RegisterForLinkEvents",
};

// The port counters in the order of HBA_PORTSTATISTICS, and the bytes one
// unit of each is (0: a gauge of seconds, written as it stands).
struct PortCounter {
  const char* name;
  const char* help;
  // A pointer to member lets Scrape read every counter in one loop, as s.*field, with name, help
  // and scale taken from the same row.
  HBA_INT64 HBA_PORTSTATISTICS::*field;
  std::uint64_t scale;
};
// Scrape keeps the family number of row i in counters[i], so a new row needs no other change.
// Renaming an entry starts a new time series for whoever stores these metrics.
constexpr PortCounter kPortCounters[] = {
    {"svfc_port_link_failure_total", "Link failures of the port.",
     &HBA_PORTSTATISTICS::LinkFailureCount, 1},
    {"svfc_port_loss_of_sync_total", "Losses of synchronization of the port.",
     &HBA_PORTSTATISTICS::LossOfSyncCount, 1},
    {"svfc_port_loss_of_signal_total", "Losses of signal of the port.",
     &HBA_PORTSTATISTICS::LossOfSignalCount, 1},
    {"svfc_port_prim_seq_protocol_errors_total",
     "Primitive sequence protocol errors of the port.",
     &HBA_PORTSTATISTICS::PrimitiveSeqProtocolErrCount, 1},
    {"svfc_port_invalid_tx_words_total",
     "Invalid transmission words the port received.",
     &HBA_PORTSTATISTICS::InvalidTxWordCount, 1},
    {"svfc_port_invalid_crc_total",
     "Frames with an invalid CRC the port received.",
     &HBA_PORTSTATISTICS::InvalidCRCCount, 1},
    {"svfc_port_error_frames_total", "Frames the port received in error.",
     &HBA_PORTSTATISTICS::ErrorFrames, 1},
    {"svfc_port_dumped_frames_total", "Frames the port dumped.",
     &HBA_PORTSTATISTICS::DumpedFrames, 1},
    {"svfc_port_lip_total",
     "Loop initialization primitive sequences of the port.",
     &HBA_PORTSTATISTICS::LIPCount, 1},
    {"svfc_port_nos_total", "Not operational primitive sequences of the port.",
     &HBA_PORTSTATISTICS::NOSCount, 1},
    {"svfc_port_rx_frames_total", "Frames the port received.",
     &HBA_PORTSTATISTICS::RxFrames, 1},
    {"svfc_port_tx_frames_total", "Frames the port transmitted.",
     &HBA_PORTSTATISTICS::TxFrames, 1},
    {"svfc_port_rx_bytes_total", "Bytes the port received (words times 4).",
     &HBA_PORTSTATISTICS::RxWords, kBytesPerWord},
    {"svfc_port_tx_bytes_total", "Bytes the port transmitted (words times 4).",
     &HBA_PORTSTATISTICS::TxWords, kBytesPerWord},
};

// The same scheme as PortCounter for the FC-4 statistics; the type is separate because a pointer
// to member is bound to its structure.
struct Fc4Counter {
  const char* name;
  const char* help;
  HBA_INT64 HBA_FC4STATISTICS::*field;
  std::uint64_t scale;
};
constexpr Fc4Counter kFc4Counters[] = {
    {"svfc_port_fcp_input_requests_total", "FCP input requests of the port.",
     &HBA_FC4STATISTICS::InputRequests, 1},
    {"svfc_port_fcp_output_requests_total", "FCP output requests of the port.",
     &HBA_FC4STATISTICS::OutputRequests, 1},
    {"svfc_port_fcp_control_requests_total",
     "FCP control requests of the port.", &HBA_FC4STATISTICS::ControlRequests,
     1},
    {"svfc_port_fcp_input_bytes_total",
     "FCP input data of the port in bytes (megabytes times 1048576).",
     &HBA_FC4STATISTICS::InputMegabytes, kBytesPerMegabyte},
    {"svfc_port_fcp_output_bytes_total",
     "FCP output data of the port in bytes (megabytes times 1048576).",
     &HBA_FC4STATISTICS::OutputMegabytes, kBytesPerMegabyte},
};

// The remote port's link error status block, in its order.
struct LesbCounter {
  const char* name;
  const char* help;
};
// Row k names word k of the block: ListRemotePorts stores that word in linkErrors[k] and Scrape
// exports it under this row. Reordering the rows alone would put values under the wrong names
// without any error.
constexpr LesbCounter kRemoteCounters[kLesbCounters] = {
    {"svfc_rport_link_failure_total",
     "Link failures the remote port counts (RLS)."},
    {"svfc_rport_loss_of_sync_total",
     "Losses of synchronization the remote port counts (RLS)."},
    {"svfc_rport_loss_of_signal_total",
     "Losses of signal the remote port counts (RLS)."},
    {"svfc_rport_prim_seq_protocol_errors_total",
     "Primitive sequence protocol errors the remote port counts (RLS)."},
    {"svfc_rport_invalid_tx_words_total",
     "Invalid transmission words the remote port counts (RLS)."},
    {"svfc_rport_invalid_crc_total",
     "Invalid CRCs the remote port counts (RLS)."},
};

// The events the callbacks deliver, by the label they are counted under.
struct EventKind {
  HBA_UINT32 code;
  const char* label;
};
// A row's position is the slot its events are counted in, for the callbacks and for AddEvents
// alike.
constexpr EventKind kEventKindList[] = {
    {HBA_EVENT_PORT_UNKNOWN, "port_unknown"},
    {HBA_EVENT_PORT_OFFLINE, "port_offline"},
    {HBA_EVENT_PORT_ONLINE, "port_online"},
    {HBA_EVENT_PORT_NEW_TARGETS, "port_new_targets"},
    {HBA_EVENT_PORT_FABRIC, "port_fabric"},
    {HBA_EVENT_LINK_UNKNOWN, "link_unknown"},
    {HBA_EVENT_LINK_INCIDENT, "link_incident"},
};
constexpr const char* kOtherEventLabel = "other";
// Seven known kinds and "other" make 8 slots. If a row were added here without raising
// kEventKinds, "other" would land one slot past those AddEvents reads.
static_assert(std::size(kEventKindList) + 1 == MetricsCollector::kEventKinds);

// The slot a callback counts in. An unlisted code gets the last one, index 7, so the result is a
// valid slot whatever the library sends.
std::size_t EventKindIndex(HBA_UINT32 code) {
  for (std::size_t i = 0; i < std::size(kEventKindList); ++i) {
    if (kEventKindList[i].code == code) return i;
  }
  return std::size(kEventKindList);  // other
}

struct Token {
  std::uint32_t code;
  const char* word;
};
// The words become values of the "state" label, so they are part of what users match on and should
// stay stable.
constexpr Token kPortStates[] = {
    {HBA_PORTSTATE_UNKNOWN, "unknown"},
    {HBA_PORTSTATE_ONLINE, "online"},
    {HBA_PORTSTATE_OFFLINE, "offline"},
    {HBA_PORTSTATE_BYPASSED, "bypassed"},
    {HBA_PORTSTATE_DIAGNOSTICS, "diagnostics"},
    {HBA_PORTSTATE_LINKDOWN, "linkdown"},
    {HBA_PORTSTATE_ERROR, "error"},
    {HBA_PORTSTATE_LOOPBACK, "loopback"},
};
constexpr Token kPortTypes[] = {
    {HBA_PORTTYPE_UNKNOWN, "unknown"},
    {HBA_PORTTYPE_OTHER, "other"},
    {HBA_PORTTYPE_NOTPRESENT, "not_present"},
    {HBA_PORTTYPE_NPORT, "nport"},
    {HBA_PORTTYPE_NLPORT, "nlport"},
    {HBA_PORTTYPE_FLPORT, "flport"},
    {HBA_PORTTYPE_FPORT, "fport"},
    {HBA_PORTTYPE_LPORT, "lport"},
    {HBA_PORTTYPE_PTP, "ptp"},
};
// E_Port and G_Port, which the standard's header leaves unnamed.
constexpr std::uint32_t kPortTypeEPort = 9;
constexpr std::uint32_t kPortTypeGPort = 10;

// Looks a code up and never fails: a code missing from the table, say 99, comes out as "code_99",
// so a new state stays visible and distinct in the label.
template <std::size_t N>
std::string Word(const Token (&table)[N], std::uint32_t code) {
  for (const Token& t : table) {
    if (t.code == code) return t.word;
  }
  return "code_" + std::to_string(code);
}

// Tries the two unnamed codes before the table, which would otherwise give "code_9" and "code_10".
std::string PortTypeWord(std::uint32_t type) {
  if (type == kPortTypeEPort) return "eport";
  if (type == kPortTypeGPort) return "gport";
  return Word(kPortTypes, type);
}

std::string Hex16(const HBA_WWN& wwn) { return HexBytes(wwn.wwn, 8); }

// "1,2,4": the speeds of the bit set in Gbit/s; empty when not reported.
std::string SpeedsLabel(std::uint32_t speed) {
  std::string out;
  for (unsigned g : SpeedsGbit(speed)) {
    if (!out.empty()) out += ',';
    out += std::to_string(g);
  }
  return out;
}

// A counter the library reports, scaled to its base unit: -1 (all ones)
// is the standard's "not reported", and no other negative value is a
// count either.
bool Reported(HBA_INT64 v) { return v >= 0 && v != kNotReported; }

// Multiplies without wrapping; v must have passed Reported, since a negative value would turn into
// a huge unsigned one. With scale 4 the largest exact input is 4611686018427387903, giving
// 18446744073709551612; one more would reach 2^64 and is written as 1.8446744073709552e+19.
std::string Scaled(HBA_INT64 v, std::uint64_t scale) {
  const auto u = static_cast<std::uint64_t>(v);
  // Dividing the limit instead of multiplying the value tests for overflow before it can happen.
  // The scale must not be 0 here.
  if (u <= std::numeric_limits<std::uint64_t>::max() / scale) {
    return std::to_string(u * scale);
  }
  // Beyond 64 bits: a float, as the formats allow.
  char text[40];
  std::snprintf(text, sizeof text, "%.17g",
                static_cast<double>(u) * static_cast<double>(scale));
  return text;
}

// Statuses that say the adapter has no such information rather than that
// the call failed.
bool NotAvailable(HBA_STATUS s) {
  return s == HBA_STATUS_ERROR_NOT_SUPPORTED ||
         s == HBA_STATUS_ERROR_INCOMPATIBLE ||
         s == HBA_STATUS_ERROR_UNSUPPORTED_FC4;
}

std::string PortSubject(const std::string& adapter, std::uint32_t port) {
  return adapter + ", port " + std::to_string(port);
}

// Cuts at the last slash of either kind, so "/usr/lib64/libx.so" gives "libx.so" on any platform.
// A bare name comes back unchanged and an empty path stays empty.
std::string FileName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Called by the library, on a thread this code does not choose. It touches only the atomic array
// Register passed as data, takes no lock and calls nothing back, so it cannot deadlock with a pass
// that is registering or removing callbacks. Relaxed order is enough, as the counts guard no other
// data.
void OnPortEvent(void* data, HBA_WWN, HBA_UINT32 type, HBA_UINT32) {
  auto* counts = static_cast<std::atomic<std::uint64_t>*>(data);
  counts[EventKindIndex(type)].fetch_add(1, std::memory_order_relaxed);
}

// Counts into the same array as OnPortEvent; both kinds share one list of codes, so one sink holds
// the tallies of both registrations.
void OnLinkEvent(void* data, HBA_WWN, HBA_UINT32 type, void*, HBA_UINT32) {
  auto* counts = static_cast<std::atomic<std::uint64_t>*>(data);
  counts[EventKindIndex(type)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

const char* MetricsCallName(MetricsCall call) {
  return kCallNames[static_cast<std::size_t>(call)];
}

// A source for one library used directly. The labels are the same for every adapter, hence the
// ignored index. The table is held by pointer and by reference in the lambda, so it must outlive
// the returned source.
MetricsSource VendorLibrarySource(const HBA_ENTRYPOINTSV2& table,
                                  const HostCheck& host) {
  MetricsSource s;
  s.table = &table;
  s.host = host;
  s.library = [&table](std::uint32_t) {
    LibraryLabels l;
    if (table.GetVendorLibraryAttributesHandler == nullptr) return l;
    HBA_LIBRARYATTRIBUTES a;
    // Zeroed first, so that a call that fills nothing leaves empty texts and not stack contents.
    std::memset(&a, 0, sizeof a);
    // A failure (no build date) may still have filled the texts.
    (void)table.GetVendorLibraryAttributesHandler(&a);
    l.name = FileName(FieldText(a.LibPath));
    l.version = FieldText(a.VVersion);
    return l;
  };
  return s;
}

// A source for a table that stands in front of several libraries: adapterLibrary is asked for each
// adapter by index. As above, the table is kept by address and has to stay alive.
MetricsSource LoaderSource(
    const HBA_ENTRYPOINTSV2& table,
    std::function<Json(std::uint32_t adapterIndex)> adapterLibrary) {
  MetricsSource s;
  s.table = &table;
  // Makes RefreshAdapters pass over an index without a name quietly, neither counted nor logged as
  // a failure.
  s.skipUnnamed = true;
  s.library = [adapterLibrary = std::move(adapterLibrary)](std::uint32_t i) {
    LibraryLabels l;
    const Json library = adapterLibrary(i);
    // No description gives empty labels; likewise a key that is absent or not a string gives an
    // empty text below, where get<std::string> on another type would throw.
    if (!library.is_object()) return l;
    const auto text = [&library](const char* key) {
      const auto it = library.find(key);
      return it != library.end() && it->is_string() ? it->get<std::string>()
                                                    : std::string();
    };
    l.name = FileName(text("lib_path"));
    l.version = text("version");
    return l;
  };
  return s;
}

// t_ is taken from source_ and not from the parameter, which has been moved from by then; source_
// must therefore stay declared before t_. The empty starting inventory means Snapshot never
// returns null, so a scrape before the first pass simply shows no adapters.
MetricsCollector::MetricsCollector(MetricsSource source, bool events,
                                   std::ostream* log)
    : source_(std::move(source)),
      t_(*source_.table),
      events_(events),
      log_(log),
      inventory_(std::make_shared<Inventory>()) {}

// The callbacks must be removed before the sinks are freed, because the library holds raw pointers
// into their counters. Holding stateMu_ meanwhile is harmless to the callbacks, which take no
// lock. No pass or scrape may still be running.
MetricsCollector::~MetricsCollector() {
  std::lock_guard<std::mutex> hold(stateMu_);
  for (auto& [name, sink] : sinks_) Unregister(*sink);
  sinks_.clear();
}

// Hands out shared ownership of an inventory nobody changes any more. The lock covers only the
// copy of the pointer; the caller can read on at leisure while Publish puts a newer one in place.
std::shared_ptr<const MetricsCollector::Inventory> MetricsCollector::Snapshot()
    const {
  std::lock_guard<std::mutex> hold(stateMu_);
  return inventory_;
}

// Replaces the whole inventory in one step, so readers see the old or the new one, never a
// mixture. A pass must fill it completely before this call and not touch it afterwards.
void MetricsCollector::Publish(std::shared_ptr<const Inventory> inventory) {
  std::lock_guard<std::mutex> hold(stateMu_);
  inventory_ = std::move(inventory);
}

// Counts every failure but logs only a change of state. If a call fails in three scrapes and then
// succeeds, the counter grows by 3 and the log gets two lines, "failed" and "works again". The
// state is kept per call and subject, so one bad port does not hide another.
void MetricsCollector::Outcome(MetricsCall call, const std::string& subject,
                               bool ok, const std::string& why) {
  if (!ok) {
    errors_[static_cast<std::size_t>(call)].fetch_add(
        1, std::memory_order_relaxed);
  }
  const std::string key =
      std::string(MetricsCallName(call)) + "(" + subject + ")";
  std::lock_guard<std::mutex> hold(logMu_);
  const bool was = failing_.count(key) != 0;
  // The states agree when a call succeeds that was not failing, or fails again when it already
  // was. Both leave the set and the log alone.
  if (ok == !was) return;  // no change
  if (ok) {
    failing_.erase(key);
  } else {
    failing_.insert(key);
  }
  // Tested only after the set is updated, so the state is tracked without a log too. logMu_ is
  // still held while writing, which keeps lines of a pass and a scrape from mixing.
  if (log_ == nullptr) return;
  *log_ << "hbainfo: metrics: " << Printable(key)
        << (ok ? " works again" : " failed: " + why) << '\n';
  log_->flush();
}

void MetricsCollector::Note(MetricsCall call, const std::string& subject,
                            HBA_STATUS status) {
  Outcome(call, subject, status == HBA_STATUS_OK, StatusText(status));
}

// Returns 0 on failure, after recording it; callers skip the adapter then. Any other handle has to
// be given to CloseAdapter on every way out.
HBA_HANDLE MetricsCollector::OpenAdapter(const std::string& name) {
  HBA_HANDLE h = 0;
  if (t_.OpenAdapterHandler != nullptr) {
    // The entry point takes a plain char*, so it gets a writable, terminated copy and the caller's
    // name cannot be altered through it.
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    h = t_.OpenAdapterHandler(text.data());
  }
  Outcome(MetricsCall::kOpenAdapter, name, h != 0, "it returned no handle");
  return h;
}

void MetricsCollector::CloseAdapter(HBA_HANDLE handle) {
  if (t_.CloseAdapterHandler != nullptr) t_.CloseAdapterHandler(handle);
}

// The adapter's attributes and own ports. What cannot be read keeps what
// the previous inventory knew.
void MetricsCollector::Describe(HBA_HANDLE h, AdapterInventory* a,
                                const AdapterInventory* previous) {
  if (previous != nullptr) {
    a->described = previous->described;
    a->info = previous->info;
    a->ports = previous->ports;
  }
  if (t_.GetAdapterAttributesHandler == nullptr) return;
  HBA_ADAPTERATTRIBUTES attr;
  std::memset(&attr, 0, sizeof attr);
  const HBA_STATUS status = t_.GetAdapterAttributesHandler(h, &attr);
  Note(MetricsCall::kGetAdapterAttributes, a->name, status);
  if (status != HBA_STATUS_OK) return;
  const LibraryLabels library =
      source_.library ? source_.library(a->index) : LibraryLabels{};
  a->described = true;
  a->info = {
      {"adapter", a->name},
      {"manufacturer", FieldText(attr.Manufacturer)},
      {"model", FieldText(attr.Model)},
      {"serial_number", FieldText(attr.SerialNumber)},
      {"node_wwn", Hex16(attr.NodeWWN)},
      {"hardware_version", FieldText(attr.HardwareVersion)},
      {"driver_version", FieldText(attr.DriverVersion)},
      {"firmware_version", FieldText(attr.FirmwareVersion)},
      {"option_rom_version", FieldText(attr.OptionROMVersion)},
      {"driver_name", FieldText(attr.DriverName)},
      {"library", library.name},
      {"library_version", library.version},
  };
  std::vector<PortIdentity> ports;
  // A port count of 1000 would be cut to 16, which bounds the loop below.
  const std::uint32_t n = std::min(attr.NumberOfPorts, kMaxPorts);
  for (std::uint32_t p = 0; p < n; ++p) {
    HBA_PORTATTRIBUTES pa;
    std::memset(&pa, 0, sizeof pa);
    const HBA_STATUS s = t_.GetAdapterPortAttributesHandler == nullptr
                             ? HBA_STATUS_ERROR_NOT_SUPPORTED
                             : t_.GetAdapterPortAttributesHandler(h, p, &pa);
    Note(MetricsCall::kGetAdapterPortAttributes, PortSubject(a->name, p), s);
    if (s == HBA_STATUS_OK) {
      ports.push_back(PortIdentity{p, pa.PortWWN});
      continue;
    }
    // The port as the previous inventory knew it, if it did.
    for (const PortIdentity& known : a->ports) {
      if (known.index == p) ports.push_back(known);
    }
  }
  a->ports = std::move(ports);
}

// Watches one adapter for events, once: an adapter that already has a sink is left alone, so
// calling this on every pass is fine. It is called with refreshMu_ held, which is why no other
// thread can add the same adapter between the check and the insertion at the end.
void MetricsCollector::Register(HBA_HANDLE h, const AdapterInventory& a) {
  {
    // Released again before the library is called, so that a slow registration does not hold up
    // scrapes that need the same lock.
    std::lock_guard<std::mutex> hold(stateMu_);
    if (sinks_.count(a.name) != 0 || sinks_.size() >= kMaxEventAdapters) {
      return;
    }
  }
  if (a.ports.empty()) return;
  auto sink = std::make_unique<EventSink>();
  sink->portWwn = Hex16(a.ports[0].wwn);
  // The library keeps this address. The sink lives on the heap and only its unique_ptr moves into
  // the map later, so the address stays valid until the sink is destroyed.
  void* data = sink->counts.data();
  bool any = false;
  // Not supported (an older driver or chip) is no failure: the adapter is
  // watched with the other kind.
  if (t_.RegisterForAdapterPortEventsHandler != nullptr) {
    const HBA_STATUS s = t_.RegisterForAdapterPortEventsHandler(
        OnPortEvent, data, h, a.ports[0].wwn, &sink->port);
    // Cleared whatever the library may have written, so Unregister does not later remove a
    // callback that was never registered.
    if (s != HBA_STATUS_OK) sink->port = nullptr;
    if (s != HBA_STATUS_ERROR_NOT_SUPPORTED) {
      Note(MetricsCall::kRegisterForAdapterPortEvents, a.name, s);
    }
    any = any || s == HBA_STATUS_OK;
  }
  if (t_.RegisterForLinkEventsHandler != nullptr) {
    const HBA_STATUS s = t_.RegisterForLinkEventsHandler(
        OnLinkEvent, data, nullptr, 0, h, &sink->link);
    if (s != HBA_STATUS_OK) sink->link = nullptr;
    if (s != HBA_STATUS_ERROR_NOT_SUPPORTED) {
      Note(MetricsCall::kRegisterForLinkEvents, a.name, s);
    }
    any = any || s == HBA_STATUS_OK;
  }
  // Neither callback exists at this point, so freeing the sink on return leaves the library no
  // pointer to it.
  if (!any) return;  // tried again at the next inventory
  std::lock_guard<std::mutex> hold(stateMu_);
  sinks_[a.name] = std::move(sink);
}

// Must run before a sink is destroyed. The handles are cleared afterwards, so a second call
// removes nothing twice.
void MetricsCollector::Unregister(EventSink& sink) {
  // Once a removal returns, its callback runs no more.
  if (t_.RemoveCallbackHandler == nullptr) return;
  if (sink.port != nullptr) (void)t_.RemoveCallbackHandler(sink.port);
  if (sink.link != nullptr) (void)t_.RemoveCallbackHandler(sink.link);
  sink.port = nullptr;
  sink.link = nullptr;
}

// Lists the adapters, describes each one and, if asked to, registers for events, then publishes
// the result. When stopped midway it returns without publishing, and the former inventory stays in
// force. The new list replaces the old one, so an adapter no longer reported disappears.
void MetricsCollector::RefreshAdapters() {
  std::lock_guard<std::mutex> pass(refreshMu_);
  const std::shared_ptr<const Inventory> before = Snapshot();
  auto next = std::make_shared<Inventory>();
  // Publish swaps the whole inventory, so the half this pass does not renew has to be carried
  // over. RefreshRemotePorts does the same with the adapters; refreshMu_ keeps one pass from
  // overwriting the other's fresh half.
  next->remotePorts = before->remotePorts;

  std::uint32_t count = 0;
  if (t_.GetNumberOfAdaptersHandler != nullptr) {
    count = t_.GetNumberOfAdaptersHandler();
  }
  // A count of 0 is ambiguous: no adapters, or nobody there to answer. The host is probed only in
  // that case. With a reachable host, or no probe at all, 0 is taken at its word and the list
  // becomes empty.
  const bool noHost =
      count == 0 && source_.host.reachable && !source_.host.reachable();
  Outcome(MetricsCall::kGetNumberOfAdapters, "", !noHost,
          "no adapter host at " + source_.host.endpoint);
  if (noHost) {
    // Nothing can be asked now; what was known stays, and the scrapes
    // count their failures.
    next->adapters = before->adapters;
    Publish(std::move(next));
    return;
  }
  count = std::min(count, kMaxAdapters);
  bool listed = true;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (Stopping()) return;
    char name[kAdapterNameRoom] = {};
    const HBA_STATUS s = t_.GetAdapterNameHandler == nullptr
                             ? HBA_STATUS_ERROR_NOT_SUPPORTED
                             : t_.GetAdapterNameHandler(i, name);
    if (s != HBA_STATUS_OK && source_.skipUnnamed) continue;
    Note(MetricsCall::kGetAdapterName, "index " + std::to_string(i), s);
    if (s != HBA_STATUS_OK) {
      // One unreadable name means an adapter missing from the new list may still exist, so no
      // callbacks are dropped in this pass.
      listed = false;
      continue;
    }
    AdapterInventory a;
    a.index = i;
    a.name = FieldText(name);
    // Matched by name and not by index, since the indexes may shift when an adapter is added or
    // removed. Of several equal names the last one counts.
    const AdapterInventory* previous = nullptr;
    for (const AdapterInventory& b : before->adapters) {
      if (b.name == a.name) previous = &b;
    }
    const HBA_HANDLE h = OpenAdapter(a.name);
    if (h == 0) {
      // What the previous inventory knew, and nothing else.
      if (previous != nullptr) {
        // The adapter stays in the list although it could not be opened, which also keeps its
        // event sink from being taken for that of a missing adapter below.
        a.described = previous->described;
        a.info = previous->info;
        a.ports = previous->ports;
      }
      next->adapters.push_back(std::move(a));
      continue;
    }
    Describe(h, &a, previous);
    if (events_) Register(h, a);
    CloseAdapter(h);
    next->adapters.push_back(std::move(a));
  }

  // The callbacks of adapters that are gone (only when the whole list
  // could be read).
  if (listed) {
    // The sinks leave the map under the lock but are unregistered after it is released, so scrapes
    // do not wait for the library. They are freed at the end of this block, when their callbacks
    // have been removed.
    std::vector<std::unique_ptr<EventSink>> dropped;
    {
      std::lock_guard<std::mutex> hold(stateMu_);
      for (auto it = sinks_.begin(); it != sinks_.end();) {
        const bool present = std::any_of(
            next->adapters.begin(), next->adapters.end(),
            [&](const AdapterInventory& a) { return a.name == it->first; });
        if (present) {
          ++it;
          continue;
        }
        dropped.push_back(std::move(it->second));
        it = sinks_.erase(it);
      }
    }
    for (auto& sink : dropped) Unregister(*sink);
  }
  Publish(std::move(next));
}

// Fills list with the remote ports seen by one own port. True means the list is complete, and only
// then may the caller conclude that a port missing from it is gone. On false, whatever list
// already holds is to be thrown away. *rlsUsable is shared by all ports of the adapter and only
// ever turned off here.
bool MetricsCollector::ListRemotePorts(HBA_HANDLE h, const AdapterInventory& a,
                                       const PortIdentity& port,
                                       bool* rlsUsable,
                                       std::vector<RemotePort>* list) {
  const std::string subject = PortSubject(a.name, port.index);
  // Read afresh rather than taken from the inventory, because the number of discovered ports
  // changes with the fabric.
  HBA_PORTATTRIBUTES own;
  std::memset(&own, 0, sizeof own);
  const HBA_STATUS s =
      t_.GetAdapterPortAttributesHandler == nullptr
          ? HBA_STATUS_ERROR_NOT_SUPPORTED
          : t_.GetAdapterPortAttributesHandler(h, port.index, &own);
  Note(MetricsCall::kGetAdapterPortAttributes, subject, s);
  if (s != HBA_STATUS_OK) return false;
  if (t_.GetDiscoveredPortAttributesHandler == nullptr) return false;
  const std::string local = Hex16(port.wwn);
  const std::uint32_t n =
      std::min(own.NumberofDiscoveredPorts, kMaxDiscoveredPorts);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (Stopping()) return false;
    HBA_PORTATTRIBUTES d;
    std::memset(&d, 0, sizeof d);
    const HBA_STATUS ds =
        t_.GetDiscoveredPortAttributesHandler(h, port.index, i, &d);
    Note(MetricsCall::kGetDiscoveredPortAttributes,
         subject + ", discovered port " + std::to_string(i), ds);
    // A list that failed half-way is not passed off as a shorter one.
    if (ds != HBA_STATUS_OK) return false;
    RemotePort r;
    r.localWwn = local;
    r.wwn = Hex16(d.PortWWN);
    r.id = FcIdText(d.PortFcId);
    // Listed is up unless its state is reported and is not online.
    r.up = d.PortState == HBA_PORTSTATE_ONLINE ||
           d.PortState == HBA_PORTSTATE_UNKNOWN;
    if (*rlsUsable && t_.SendRLSHandler != nullptr) {
      std::uint8_t answer[kRlsRoom] = {};
      // The buffer goes in with the remote port's ID at its start and comes back with the answer;
      // size likewise goes in as the room and comes back as the length.
      PutBe24(answer, d.PortFcId);
      HBA_UINT32 size = kRlsRoom;
      const HBA_STATUS rs =
          t_.SendRLSHandler(h, port.wwn, d.PortWWN, answer, &size);
      if (NotAvailable(rs)) {
        *rlsUsable = false;  // the adapter does not send RLS at all
      } else if (rs != HBA_STATUS_ERROR_ELS_REJECT) {
        Note(MetricsCall::kSendRLS, subject + ", " + WwnText(d.PortWWN.wwn),
             rs);
      }
      // All three must hold: the call worked, the answer is an accept, and it is long enough.
      // Otherwise hasLinkErrors stays unset and Scrape omits the counters instead of showing
      // zeros.
      if (rs == HBA_STATUS_OK &&
          ElsAnswerWord(answer, size) == ElsWord::kAccept &&
          size >= kRlsAcceptSize) {
        r.hasLinkErrors = true;
        for (std::size_t k = 0; k < kLesbCounters; ++k) {
          // Counter k starts at 4 + 4k: the first at byte 4, the sixth at byte 24, ending at byte
          // 28, the size tested above.
          r.linkErrors[k] = Be32(answer + kLesbOffset + k * kLesbCounterSize);
        }
      }
    }
    list->push_back(std::move(r));
  }
  return true;
}

// Counts mapped units per remote port WWN, one mapping entry being one unit: entries for A, A and
// B give A 2 and B 1. On false nothing has been added to luns, so the caller can tell "unknown"
// from "none mapped".
bool MetricsCollector::CountLuns(HBA_HANDLE h, const AdapterInventory& a,
                                 std::map<std::string, std::uint32_t>* luns) {
  if (t_.GetFcpTargetMappingV2Handler == nullptr || a.ports.empty()) {
    return false;
  }
  std::vector<unsigned char> bytes;
  std::uint32_t room = kFirstMappingRoom;
  std::uint32_t found = 0;
  HBA_STATUS status = HBA_STATUS_OK;
  for (int walk = 1;; ++walk) {
    // The structure ends in an array, so the size is that of the part before entry plus the room
    // wanted. Each walk clears the buffer and may move it, which is why m is worked out anew
    // afterwards.
    bytes.assign(offsetof(HBA_FCPTARGETMAPPINGV2, entry) +
                     sizeof(HBA_FCPSCSIENTRYV2) * room,
                 0);
    auto* m = reinterpret_cast<HBA_FCPTARGETMAPPINGV2*>(bytes.data());
    // In and out: the room offered before the call, the number of units found after it.
    m->NumberOfEntries = room;
    status = t_.GetFcpTargetMappingV2Handler(h, a.ports[0].wwn, m);
    found = m->NumberOfEntries;
    // Walks again only if that can help. With 100 units the first walk offers 64 and is told 100;
    // the second offers 116, so up to 16 units may appear in between. A "more data" that names no
    // more than the room would repeat the same walk and therefore ends the loop.
    if (status != HBA_STATUS_ERROR_MORE_DATA || walk == kMaxMappingWalks ||
        found <= room || found > kMaxMappingUnits) {
      break;
    }
    room = found + kMappingRoomSlack;
  }
  if (status == HBA_STATUS_ERROR_NOT_SUPPORTED) return false;
  // A walk given up with "more data" arrives here too and is recorded as a failure.
  Note(MetricsCall::kGetFcpTargetMappingV2, a.name, status);
  if (status != HBA_STATUS_OK) return false;
  // Also guards the loop below, which would read past the buffer if the library claimed success
  // with more units than there was room for.
  if (found > room) return false;  // not all of it: no counts at all
  const auto* entries = reinterpret_cast<const HBA_FCPSCSIENTRYV2*>(
      bytes.data() + offsetof(HBA_FCPTARGETMAPPINGV2, entry));
  for (std::uint32_t k = 0; k < found; ++k) {
    ++(*luns)[Hex16(entries[k].FcpId.PortWWN)];
  }
  return true;
}

// Lists the remote ports behind every known own port and merges them with what was known before.
// Each earlier port ends up in one of three places: found again, kept because its own port could
// not be asked, or moved to gone_ and reported as down. A stop seen between two adapters leaves
// the old inventory in place.
void MetricsCollector::RefreshRemotePorts() {
  std::lock_guard<std::mutex> pass(refreshMu_);
  const std::shared_ptr<const Inventory> before = Snapshot();
  std::vector<RemotePort> found;
  // The own ports whose remote ports were listed now; the others keep
  // what the previous pass found.
  std::set<std::string> listed;
  for (const AdapterInventory& a : before->adapters) {
    if (Stopping()) return;
    if (a.ports.empty()) continue;
    const HBA_HANDLE h = OpenAdapter(a.name);
    if (h == 0) continue;
    std::vector<RemotePort> adapterPorts;
    bool rlsUsable = true;
    for (const PortIdentity& port : a.ports) {
      std::vector<RemotePort> list;
      // An incomplete list is dropped here, and because the own port is not put into listed, its
      // former remote ports are kept as they were. A stop during listing also ends this way, so
      // the handle is still closed below.
      if (!ListRemotePorts(h, a, port, &rlsUsable, &list)) continue;
      listed.insert(Hex16(port.wwn));
      for (RemotePort& r : list) adapterPorts.push_back(std::move(r));
    }
    std::map<std::string, std::uint32_t> luns;
    // The counts go to the ports before these are moved into found. A port absent from a
    // successful mapping gets a true 0, while after a failed one hasLuns stays unset and the
    // metric is omitted.
    if (!Stopping() && CountLuns(h, a, &luns)) {
      for (RemotePort& r : adapterPorts) {
        const auto it = luns.find(r.wwn);
        r.hasLuns = true;
        r.luns = it == luns.end() ? 0 : it->second;
      }
    }
    CloseAdapter(h);
    for (RemotePort& r : adapterPorts) found.push_back(std::move(r));
  }

  // A remote port is one own port's (by WWN) view of one remote WWN.
  const auto key = [](const RemotePort& r) { return r.localWwn + "/" + r.wwn; };
  std::set<std::string> now;
  for (const RemotePort& r : found) now.insert(key(r));
  std::set<std::string> gone;
  for (const RemotePort& g : gone_) gone.insert(key(g));
  // Behind an own port listed now: what was there before and is not now
  // is gone (svfc_rport_up 0). Behind the others: what was there stays.
  std::vector<RemotePort> kept;
  for (const RemotePort& r : before->remotePorts) {
    // The previous inventory was published with the gone ports appended, so they turn up again
    // here. They are skipped because gone_ holds them already; otherwise each would be listed
    // twice.
    if (gone.count(key(r)) != 0) continue;
    if (listed.count(r.localWwn) == 0) {
      kept.push_back(r);
    } else if (now.count(key(r)) == 0) {
      // Only the identity is copied. Unit counts and link errors are left unset, so a port that
      // went away does not go on showing its last values.
      RemotePort g;
      g.localWwn = r.localWwn;
      g.wwn = r.wwn;
      g.id = r.id;
      g.up = false;
      gone.insert(key(g));
      gone_.push_back(std::move(g));
    }
  }
  // Back again: no longer gone.
  gone_.erase(
      std::remove_if(gone_.begin(), gone_.end(),
                     [&](const RemotePort& g) { return now.count(key(g)); }),
      gone_.end());
  if (gone_.size() > kMaxGoneRemotePorts) {
    // New entries are appended, so the oldest are at the front and go first: with 4100 entries the
    // first 4 are removed and those ports are no longer reported.
    gone_.erase(gone_.begin(),
                gone_.begin() + static_cast<std::ptrdiff_t>(
                                    gone_.size() - kMaxGoneRemotePorts));
  }

  auto next = std::make_shared<Inventory>();
  next->adapters = before->adapters;
  next->remotePorts = std::move(kept);
  for (RemotePort& r : found) next->remotePorts.push_back(std::move(r));
  for (const RemotePort& g : gone_) next->remotePorts.push_back(g);
  Publish(std::move(next));
}

// Sets a flag that the passes look at between library calls, so a call already in progress is
// finished first. It neither waits for the passes nor interrupts a scrape. Relaxed order will do,
// as no other data is handed over with the flag.
void MetricsCollector::Stop() {
  stopping_.store(true, std::memory_order_relaxed);
}

// Adds one sample per event kind, zeros included, for each adapter that has a sink; one without a
// sink gets none, as its events are not being watched. The lock is held throughout so that a pass
// cannot take a sink out of the map while it is read. The callbacks go on counting meanwhile.
void MetricsCollector::AddEvents(const Inventory& inv, Exposition& x,
                                 std::size_t family) {
  std::lock_guard<std::mutex> hold(stateMu_);
  for (const AdapterInventory& a : inv.adapters) {
    const auto it = sinks_.find(a.name);
    if (it == sinks_.end()) continue;
    const EventSink& sink = *it->second;
    for (std::size_t k = 0; k < kEventKinds; ++k) {
      const char* label = k < std::size(kEventKindList)
                              ? kEventKindList[k].label
                              : kOtherEventLabel;
      x.Add(family,
            {{"adapter", a.name},
             {"port", "0"},
             {"port_wwn", sink.portWwn},
             {"event", label}},
            sink.counts[k].load(std::memory_order_relaxed));
    }
  }
}

// Collects one set of metrics. All families are set up before the first sample, since Add refers
// to a family by the number Family returned. Whatever cannot be read is left out and counted as an
// error where it is one; it is not replaced by a zero.
Exposition MetricsCollector::Scrape() {
  std::lock_guard<std::mutex> one(scrapeMu_);
  // Taken after the lock, so time spent waiting for another scrape is not part of the reported
  // duration.
  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<const Inventory> inv = Snapshot();

  Exposition x;
  const std::size_t adapterInfo = x.Family(
      "svfc_adapter_info",
      "The adapter's identity: its attributes and the library that serves "
      "it (value 1).",
      MetricType::kInfo);
  const std::size_t portInfo = x.Family(
      "svfc_port_info",
      "The adapter port's identity and state as its attributes give them "
      "(value 1).",
      MetricType::kInfo);
  const std::size_t portUp = x.Family(
      "svfc_port_up", "Whether the adapter port is online (1) or not (0).",
      MetricType::kGauge);
  const std::size_t speed =
      x.Family("svfc_port_speed_bytes",
               "The port's current speed in bytes per second (Gbit/s times "
               "125000000).",
               MetricType::kGauge);
  const std::size_t discovered = x.Family(
      "svfc_port_discovered_ports",
      "Remote ports the adapter port has discovered.", MetricType::kGauge);
  const std::size_t sinceReset = x.Family(
      "svfc_port_seconds_since_last_reset",
      "Seconds since the port statistics were last reset.", MetricType::kGauge);
  std::size_t counters[std::size(kPortCounters)];
  for (std::size_t i = 0; i < std::size(kPortCounters); ++i) {
    counters[i] = x.Family(kPortCounters[i].name, kPortCounters[i].help,
                           MetricType::kCounter);
  }
  std::size_t fc4[std::size(kFc4Counters)];
  for (std::size_t i = 0; i < std::size(kFc4Counters); ++i) {
    fc4[i] = x.Family(kFc4Counters[i].name, kFc4Counters[i].help,
                      MetricType::kCounter);
  }
  const std::size_t events = x.Family(
      "svfc_port_events_total",
      "Events the adapter's callbacks delivered since the exporter started, "
      "by kind.",
      MetricType::kCounter);
  const std::size_t remoteUp = x.Family(
      "svfc_rport_up",
      "Whether the remote port is discovered and not reported down (1), or "
      "was discovered before and is gone or down (0).",
      MetricType::kGauge);
  const std::size_t remoteLuns =
      x.Family("svfc_rport_luns",
               "Logical units of the remote port in the adapter's FCP target "
               "mapping.",
               MetricType::kGauge);
  std::size_t remote[kLesbCounters];
  for (std::size_t i = 0; i < kLesbCounters; ++i) {
    remote[i] = x.Family(kRemoteCounters[i].name, kRemoteCounters[i].help,
                         MetricType::kCounter);
  }
  const std::size_t errors =
      x.Family("svfc_scrape_errors_total",
               "Library calls of the exporter that failed, by call.",
               MetricType::kCounter);
  const std::size_t duration =
      x.Family("svfc_scrape_duration_seconds",
               "How long the scrape's library calls took.", MetricType::kGauge);

  // Comes from the inventory alone, ahead of any open, so an adapter that cannot be opened right
  // now still shows its identity.
  for (const AdapterInventory& a : inv->adapters) {
    if (a.described) x.Add(adapterInfo, a.info, "1");
  }
  for (const AdapterInventory& a : inv->adapters) {
    if (a.ports.empty()) continue;
    const HBA_HANDLE h = OpenAdapter(a.name);
    if (h == 0) continue;
    for (const PortIdentity& port : a.ports) {
      const std::string subject = PortSubject(a.name, port.index);
      // The labels come from the inventory rather than from the attributes read below, so all
      // samples of a port carry the same identity even when that read fails.
      const Labels id = {{"adapter", a.name},
                         {"port", std::to_string(port.index)},
                         {"port_wwn", Hex16(port.wwn)}};

      HBA_PORTATTRIBUTES pa;
      std::memset(&pa, 0, sizeof pa);
      const HBA_STATUS ps =
          t_.GetAdapterPortAttributesHandler == nullptr
              ? HBA_STATUS_ERROR_NOT_SUPPORTED
              : t_.GetAdapterPortAttributesHandler(h, port.index, &pa);
      Note(MetricsCall::kGetAdapterPortAttributes, subject, ps);
      // On failure svfc_port_up is missing, not 0: the port's state is unknown then, not down.
      if (ps == HBA_STATUS_OK) {
        Labels info = id;
        info.emplace_back("node_wwn", Hex16(pa.NodeWWN));
        info.emplace_back("fabric_wwn", Hex16(pa.FabricName));
        info.emplace_back("port_id", FcIdText(pa.PortFcId));
        info.emplace_back("state", Word(kPortStates, pa.PortState));
        info.emplace_back("type", PortTypeWord(pa.PortType));
        info.emplace_back("supported_speeds",
                          SpeedsLabel(pa.PortSupportedSpeed));
        info.emplace_back("symbolic_name", FieldText(pa.PortSymbolicName));
        x.Add(portInfo, std::move(info), "1");
        // Stricter than for remote ports, where an unknown state counts as up: an own port is up
        // only if it says so.
        x.Add(portUp, id,
              std::uint64_t{pa.PortState == HBA_PORTSTATE_ONLINE ? 1u : 0u});
        const std::vector<unsigned> gbit = SpeedsGbit(pa.PortSpeed);
        // A current speed is a single bit; none or several bits give no single number, so the
        // metric is omitted. One bit for 16 Gbit/s gives 16 * 125000000 = 2000000000.
        if (gbit.size() == 1) {
          x.Add(speed, id, std::uint64_t{gbit[0]} * kBytesPerSecondPerGbit);
        }
        x.Add(discovered, id, std::uint64_t{pa.NumberofDiscoveredPorts});
      }

      HBA_PORTSTATISTICS s;
      std::memset(&s, 0, sizeof s);
      const HBA_STATUS ss =
          t_.GetPortStatisticsHandler == nullptr
              ? HBA_STATUS_ERROR_NOT_SUPPORTED
              : t_.GetPortStatisticsHandler(h, port.index, &s);
      if (!NotAvailable(ss)) Note(MetricsCall::kGetPortStatistics, subject, ss);
      if (ss == HBA_STATUS_OK) {
        if (Reported(s.SecondsSinceLastReset)) {
          x.Add(sinceReset, id, Scaled(s.SecondsSinceLastReset, 1));
        }
        for (std::size_t i = 0; i < std::size(kPortCounters); ++i) {
          const HBA_INT64 v = s.*kPortCounters[i].field;
          // Tested per counter, since an adapter may report some and not others. A counter that is
          // not reported must be absent, as a 0 would look like a reset.
          if (Reported(v)) {
            x.Add(counters[i], id, Scaled(v, kPortCounters[i].scale));
          }
        }
      }

      HBA_FC4STATISTICS f;
      std::memset(&f, 0, sizeof f);
      // Asked by port WWN, unlike the port statistics, which go by index.
      const HBA_STATUS fs =
          t_.GetFC4StatisticsHandler == nullptr
              ? HBA_STATUS_ERROR_NOT_SUPPORTED
              : t_.GetFC4StatisticsHandler(h, port.wwn, kFc4TypeFcp, &f);
      if (!NotAvailable(fs)) Note(MetricsCall::kGetFC4Statistics, subject, fs);
      if (fs == HBA_STATUS_OK) {
        for (std::size_t i = 0; i < std::size(kFc4Counters); ++i) {
          const HBA_INT64 v = f.*kFc4Counters[i].field;
          if (Reported(v)) x.Add(fc4[i], id, Scaled(v, kFc4Counters[i].scale));
        }
      }
    }
    CloseAdapter(h);
  }

  // The handles are closed by now; this and the remote ports below need no library call.
  AddEvents(*inv, x, events);

  for (const RemotePort& r : inv->remotePorts) {
    const Labels id = {
        {"port_wwn", r.localWwn}, {"rport_wwn", r.wwn}, {"rport_id", r.id}};
    x.Add(remoteUp, id, std::uint64_t{r.up ? 1u : 0u});
    // Each optional group has its own flag, so a port can show its state without unit counts or
    // link errors.
    if (r.hasLuns) x.Add(remoteLuns, id, std::uint64_t{r.luns});
    if (r.hasLinkErrors) {
      for (std::size_t i = 0; i < kLesbCounters; ++i) {
        x.Add(remote[i], id, std::uint64_t{r.linkErrors[i]});
      }
    }
  }

  // Read after the calls above, so failures of this very scrape are already included. Every call
  // gets a sample, with 0 if it never failed, so a first failure shows up as an increase.
  for (std::size_t c = 0; c < kMetricsCallCount; ++c) {
    x.Add(errors, {{"call", kCallNames[c]}},
          errors_[c].load(std::memory_order_relaxed));
  }
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  x.Add(duration, {}, SecondsText(took.count()));
  return x;
}

}  // namespace hbainfo
