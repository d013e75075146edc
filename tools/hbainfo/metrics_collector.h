// What `hbainfo metrics` asks the library and how the answers become
// metrics (docs/hbainfo.md, "metrics"; the schema and the calls of each
// pass are listed there).
//
// Two kinds of pass:
// - the inventory, run at the start and then every --inventory-interval:
//   the adapters, their attributes and own ports (RefreshAdapters), then
//   the remote ports behind every own port with their link error status
//   blocks (RLS) and their LUN counts from the FCP target mapping
//   (RefreshRemotePorts). It is slow on a large fabric and never runs in a
//   scrape;
// - the scrape: per adapter of the inventory HBA_OpenAdapter and
//   HBA_CloseAdapter, per own port HBA_GetAdapterPortAttributes,
//   HBA_GetPortStatistics and HBA_GetFC4Statistics, always these and no
//   other calls. The remote-port metrics are those of the last inventory.
//
// The exporter only reads: it never resets statistics and sends nothing
// that changes the fabric (RLS reads the remote port's counters).
//
// A call that fails leaves its metrics out and counts
// svfc_scrape_errors_total{call=...}; the scrape still answers. Statuses
// that say the adapter has no such information (not supported,
// incompatible, FC-4 type not supported, an LS_RJT) leave the metrics out
// without counting. Messages go to `log` when a call starts failing and
// when it works again.
//
// Threads: a scrape, an inventory pass and the library's callbacks may
// run at once (one scrape and one inventory pass at a time); handles are
// opened by the pass that uses them and closed before it ends, so no
// handle is shared between threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "hba_std.h"
#include "metrics_exposition.h"

namespace hbainfo {

// The library that serves an adapter, as svfc_adapter_info names it.
struct LibraryLabels {
  std::string name;  // its file name
  std::string version;
};

// Where the exporter takes its adapters and calls from: the entry-point
// table, and the library of each adapter (by its index in the table's
// list). Today that is the one vendor library loaded; a loader of every
// vendor's libraries gives its own table and names each adapter's library.
struct MetricsSource {
  const HBA_ENTRYPOINTSV2* table = nullptr;
  std::function<LibraryLabels(std::uint32_t adapterIndex)> library;
  // Tells "no adapters" from "no adapter host" (commands.h).
  HostCheck host;
  // A loader lists an adapter whose library failed or that has no name,
  // and answers its HBA_GetAdapterName with a failure: such an adapter is
  // one the machine cannot use, left out without counting an error.
  bool skipUnnamed = false;
};

// The source of one vendor library: every adapter is the library's, named
// by the file of the LibPath and the VVersion that
// HBA_GetVendorLibraryAttributes reports.
MetricsSource VendorLibrarySource(const HBA_ENTRYPOINTSV2& table,
                                  const HostCheck& host);

// The source of a common loader of every vendor's libraries: its table,
// and each adapter's library as adapterLibrary gives it (an object with
// "lib_path" and "version", as AdapterSource::AdapterLibrary has them).
MetricsSource LoaderSource(
    const HBA_ENTRYPOINTSV2& table,
    std::function<Json(std::uint32_t adapterIndex)> adapterLibrary);

// The library calls the exporter makes, as svfc_scrape_errors_total names
// them.
enum class MetricsCall : std::size_t {
  kGetNumberOfAdapters,
  kGetAdapterName,
  kOpenAdapter,
  kGetAdapterAttributes,
  kGetAdapterPortAttributes,
  kGetPortStatistics,
  kGetFC4Statistics,
  kGetDiscoveredPortAttributes,
  kSendRLS,
  kGetFcpTargetMappingV2,
  kRegisterForAdapterPortEvents,
  kRegisterForLinkEvents,
};
inline constexpr std::size_t kMetricsCallCount = 12;
const char* MetricsCallName(MetricsCall call);

class MetricsCollector {
 public:
  // `events`: register the adapter-port and link-event callbacks of every
  // adapter at the inventory (the long-running modes) and count their
  // events. `log` (may be null) receives the messages.
  MetricsCollector(MetricsSource source, bool events, std::ostream* log);
  // Removes the callbacks.
  ~MetricsCollector();
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  // The inventory's two parts.
  void RefreshAdapters();
  void RefreshRemotePorts();

  // One scrape.
  Exposition Scrape();

  // Makes an inventory pass under way end at its next adapter, own port
  // or remote port (publishing nothing), and later ones return at once: a
  // stopping exporter does not wait for a walk of the whole fabric.
  void Stop();

  // The kinds of event svfc_port_events_total counts.
  static constexpr std::size_t kEventKinds = 8;

 private:
  struct PortIdentity {
    std::uint32_t index = 0;
    HBA_WWN wwn{};
  };
  struct AdapterInventory {
    std::uint32_t index = 0;
    std::string name;
    bool described = false;  // its attributes were read once
    Labels info;             // svfc_adapter_info's labels
    std::vector<PortIdentity> ports;
  };
  struct RemotePort {
    std::string localWwn;  // the own port's WWN, as the labels write it
    std::string wwn;
    std::string id;
    bool up = true;
    bool hasLuns = false;
    std::uint32_t luns = 0;
    bool hasLinkErrors = false;
    std::array<std::uint32_t, 6> linkErrors{};
  };
  struct Inventory {
    std::vector<AdapterInventory> adapters;
    std::vector<RemotePort> remotePorts;
  };
  // One adapter's event callbacks and their counts.
  struct EventSink {
    std::array<std::atomic<std::uint64_t>, kEventKinds> counts{};
    HBA_CALLBACKHANDLE port = nullptr;
    HBA_CALLBACKHANDLE link = nullptr;
    std::string portWwn;
  };

  std::shared_ptr<const Inventory> Snapshot() const;
  void Publish(std::shared_ptr<const Inventory> inventory);
  // Counts a failed call and says so once; says when it works again.
  void Outcome(MetricsCall call, const std::string& subject, bool ok,
               const std::string& why);
  void Note(MetricsCall call, const std::string& subject, HBA_STATUS status);
  HBA_HANDLE OpenAdapter(const std::string& name);
  void CloseAdapter(HBA_HANDLE handle);
  void Describe(HBA_HANDLE handle, AdapterInventory* adapter,
                const AdapterInventory* previous);
  void Register(HBA_HANDLE handle, const AdapterInventory& adapter);
  void Unregister(EventSink& sink);
  // The remote ports behind one own port, or false when they cannot be
  // listed.
  bool ListRemotePorts(HBA_HANDLE handle, const AdapterInventory& adapter,
                       const PortIdentity& port, bool* rlsUsable,
                       std::vector<RemotePort>* list);
  // The LUNs of each remote port of the adapter's mapping, or false.
  bool CountLuns(HBA_HANDLE handle, const AdapterInventory& adapter,
                 std::map<std::string, std::uint32_t>* luns);
  void AddEvents(const Inventory& inventory, Exposition& x, std::size_t family);

  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

  const MetricsSource source_;
  const HBA_ENTRYPOINTSV2& t_;
  const bool events_;
  std::ostream* const log_;

  std::mutex scrapeMu_;   // one scrape at a time
  std::mutex refreshMu_;  // one inventory pass at a time
  mutable std::mutex stateMu_;
  std::shared_ptr<const Inventory> inventory_;               // under stateMu_
  std::map<std::string, std::unique_ptr<EventSink>> sinks_;  // by adapter
  // Remote ports seen by an earlier inventory that are gone, kept (up to a
  // bound) so that svfc_rport_up says 0 for them. Under refreshMu_.
  std::vector<RemotePort> gone_;

  std::atomic<bool> stopping_{false};
  std::array<std::atomic<std::uint64_t>, kMetricsCallCount> errors_{};
  std::mutex logMu_;
  std::set<std::string> failing_;  // the calls failing now; under logMu_
};

}  // namespace hbainfo
