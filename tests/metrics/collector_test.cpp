// The exporter over a table of fake entry points: what a scrape and an
// inventory pass ask the library (a fixed set of calls, never a reset or
// anything that changes the fabric), what becomes a metric and what is
// left out (counters not reported, calls that fail or are not supported),
// remote ports that go away, the events of the callbacks, and scrapes,
// inventory passes and callbacks at once.
#include "metrics_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hbainfo {
namespace {

// The value of a 64-bit port counter that the library does not report. The constructor of Fake
// fills the whole statistics block with it, and the tests then expect no metric for the counters
// left at it.
constexpr HBA_INT64 kNotReported = -1;

// What the fake library answers and what it was asked. Its entry points
// take `mu`, so that threads may call them at once.
struct Fake {
  // Each entry point holds it for its whole body, and Fire holds it while it copies the callbacks.
  // The test bodies read and change the fields without it, so they may do so only while no other
  // thread runs.
  std::mutex mu;
  // The position in this list decides the handle and the WWNs: "A-1" at index 0 opens as handle 1,
  // and 1 becomes byte 6 of its WWNs.
  std::vector<std::string> names = {"A-1", "A-2"};
  HBA_UINT32 ports = 1;
  // Calls (by the standard's name) answered with a status other than 0.
  std::map<std::string, HBA_STATUS> failing;
  bool openFails = false;
  std::string model = "M1";
  HBA_UINT32 portState = HBA_PORTSTATE_ONLINE;
  HBA_UINT32 speed = HBA_PORTSPEED_4GBIT;
  HBA_PORTSTATISTICS stats{};
  HBA_FC4STATISTICS fc4{};
  // Remote ports of every own port: WWN byte 7, and its FC ID.
  std::vector<std::pair<std::uint8_t, HBA_UINT32>> remotes = {{1, 0x010400},
                                                              {2, 0x010500}};
  // Index of the remote port whose query fails. The negative default matches no index of the list.
  int discoveredFailsAt = -1;
  HBA_UINT32 remoteState = HBA_PORTSTATE_UNKNOWN;
  HBA_STATUS rlsStatus = HBA_STATUS_OK;
  // Rls sends only the low byte of it, so a value above 255 would arrive cut.
  std::uint32_t rlsCrc = 9;  // the last counter of the block
  // LUNs in the mapping per remote port (by WWN byte 7).
  std::map<std::uint8_t, int> luns = {{1, 2}, {2, 1}};

  // Counts calls by the standard's name, failed ones included. A name never called has no entry,
  // which matters where a test compares the whole map.
  std::map<std::string, int> calls;
  // Open raises it only when it gives out a handle, and Close lowers it without looking at the
  // handle. 0 at the end of a test means that opens and closes balanced.
  int openHandles = 0;
  // The callbacks registered, by their handle.
  struct Callback {
    // Says which of the two function pointers below is set; the other is null. Fire chooses by it.
    bool link;
    void* data;
    HBA_PORTEVENTCALLBACK port;
    HBA_LINKEVENTCALLBACK linkCallback;
  };
  std::map<int, Callback> callbacks;
  // Starts at 1 so that a handle made from it is never a null pointer. Ids are not used twice,
  // even after Remove.
  int nextCallback = 1;

  // Treats the statistics as 15 HBA_INT64 counters in a row, so it depends on their order and
  // number in the header. Six then get a value and nine stay not reported. LossOfSignalCount is 0
  // on purpose of the tests: a reported zero must still become a metric. In the FC-4 block 10 is
  // the input requests and the 2 is the input megabytes.
  Fake() {
    HBA_INT64* s = &stats.SecondsSinceLastReset;
    for (int i = 0; i < 15; ++i) s[i] = kNotReported;
    stats.LinkFailureCount = 2;
    stats.LossOfSyncCount = 1;
    stats.LossOfSignalCount = 0;
    stats.PrimitiveSeqProtocolErrCount = 0;
    stats.InvalidTxWordCount = 17;
    stats.InvalidCRCCount = 3;
    fc4 = {10, 20, 3, 2, 1};
  }
};
// The entry points are plain functions without a context argument, so they find the fake through
// this pointer. CollectorTest::Reset sets it and TearDown clears it; no entry point may run while
// it is null.
Fake* g = nullptr;

// Counts the call, then gives the status a test has set for it, or HBA_STATUS_OK. The caller must
// hold `mu`. HBA_STATUS_OK is 0, so `if (HBA_STATUS s = Asked(...)) return s;` goes on only when
// no failure is set.
HBA_STATUS Asked(const char* call) {
  ++g->calls[call];
  const auto it = g->failing.find(call);
  return it == g->failing.end() ? HBA_STATUS_OK : it->second;
}

// Holds the mutex to the end of the enclosing function. The mutex is not recursive, so an entry
// point must not call another one while it has this.
#define LOCK std::lock_guard<std::mutex> hold_(g->mu)

// Only three bytes vary, so an expected label can be worked out by hand: Wwn(0x21, 1, 0) is
// 2100000000000100, port 0 of "A-1", and Wwn(0x50, 1, 1) is 5000000000000101, its first remote
// port.
HBA_WWN Wwn(std::uint8_t first, std::uint8_t adapter, std::uint8_t last) {
  return HBA_WWN{{first, 0, 0, 0, 0, 0, adapter, last}};
}

HBA_UINT32 Count() {
  LOCK;
  ++g->calls["HBA_GetNumberOfAdapters"];
  return static_cast<HBA_UINT32>(g->names.size());
}
HBA_STATUS Name(HBA_UINT32 i, char* name) {
  LOCK;
  if (HBA_STATUS s = Asked("HBA_GetAdapterName")) return s;
  if (i >= g->names.size()) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  std::strcpy(name, g->names[i].c_str());
  return HBA_STATUS_OK;
}
// Returns 0 for a failed open, which is why handles are the index plus 1: "A-2" at index 1 gets
// handle 2. A name no longer in the list also gives 0.
HBA_HANDLE Open(char* name) {
  LOCK;
  ++g->calls["HBA_OpenAdapter"];
  if (g->openFails) return 0;
  for (std::size_t i = 0; i < g->names.size(); ++i) {
    if (g->names[i] == name) {
      ++g->openHandles;
      return static_cast<HBA_HANDLE>(i + 1);
    }
  }
  return 0;
}
void Close(HBA_HANDLE) {
  LOCK;
  ++g->calls["HBA_CloseAdapter"];
  --g->openHandles;
}
std::uint8_t AdapterOf(HBA_HANDLE h) { return static_cast<std::uint8_t>(h); }

HBA_STATUS Attributes(HBA_HANDLE h, HBA_ADAPTERATTRIBUTES* a) {
  LOCK;
  if (HBA_STATUS s = Asked("HBA_GetAdapterAttributes")) return s;
  std::strcpy(a->Manufacturer, "Maker");
  std::snprintf(a->Model, sizeof a->Model, "%s", g->model.c_str());
  std::strcpy(a->SerialNumber, "S1");
  a->NodeWWN = Wwn(0x20, AdapterOf(h), 0);
  a->NumberOfPorts = g->ports;
  return HBA_STATUS_OK;
}
HBA_STATUS PortAttributes(HBA_HANDLE h, HBA_UINT32 p, HBA_PORTATTRIBUTES* a) {
  LOCK;
  if (HBA_STATUS s = Asked("HBA_GetAdapterPortAttributes")) return s;
  a->PortWWN = Wwn(0x21, AdapterOf(h), static_cast<std::uint8_t>(p));
  a->NodeWWN = Wwn(0x20, AdapterOf(h), 0);
  a->PortFcId = 0x010200;
  a->PortState = g->portState;
  a->PortType = HBA_PORTTYPE_NPORT;
  a->PortSupportedSpeed = 11;
  a->PortSpeed = g->speed;
  // Follows the list of remote ports, so a test that erases one also lowers the count the exporter
  // sees.
  a->NumberofDiscoveredPorts = static_cast<HBA_UINT32>(g->remotes.size());
  return HBA_STATUS_OK;
}
// Ignores the own port's number: all ports of an adapter see the same remote ports, and only the
// adapter byte of the WWN tells adapters apart. With discoveredFailsAt at 1, index 0 is answered
// and index 1 fails, which gives a list broken off half-way.
HBA_STATUS Discovered(HBA_HANDLE h, HBA_UINT32, HBA_UINT32 i,
                      HBA_PORTATTRIBUTES* a) {
  LOCK;
  if (HBA_STATUS s = Asked("HBA_GetDiscoveredPortAttributes")) return s;
  if (static_cast<int>(i) == g->discoveredFailsAt) return HBA_STATUS_ERROR;
  if (i >= g->remotes.size()) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  a->PortWWN = Wwn(0x50, AdapterOf(h), g->remotes[i].first);
  a->PortFcId = g->remotes[i].second;
  a->PortState = g->remoteState;
  return HBA_STATUS_OK;
}
HBA_STATUS Stats(HBA_HANDLE, HBA_UINT32, HBA_PORTSTATISTICS* s) {
  LOCK;
  if (HBA_STATUS st = Asked("HBA_GetPortStatistics")) return st;
  *s = g->stats;
  return HBA_STATUS_OK;
}
// Knows FC-4 type 8 alone; a request for another type gets an error status even when the test has
// set no failure.
HBA_STATUS Fc4(HBA_HANDLE, HBA_WWN, HBA_UINT8 type, HBA_FC4STATISTICS* f) {
  LOCK;
  if (HBA_STATUS st = Asked("HBA_GetFC4Statistics")) return st;
  if (type != 8) return HBA_STATUS_ERROR_UNSUPPORTED_FC4;
  *f = g->fc4;
  return HBA_STATUS_OK;
}
// Takes its failure from rlsStatus and not from `failing`, so an entry for HBA_SendRLS in that map
// has no effect. The caller's buffer must have room for the 28 bytes of the reply: 4 of header and
// six counters of 4 bytes.
HBA_STATUS Rls(HBA_HANDLE, HBA_WWN, HBA_WWN, void* buffer, HBA_UINT32* size) {
  LOCK;
  ++g->calls["HBA_SendRLS"];
  if (g->rlsStatus != HBA_STATUS_OK) return g->rlsStatus;
  auto* b = static_cast<std::uint8_t*>(buffer);
  std::memset(b, 0, 28);
  b[0] = 0x02;  // LS_ACC
  // The counters are big-endian. 4 + 4 * 5 skips the header and five counters, and + 3 reaches the
  // lowest byte of the sixth, offset 27 of 28.
  b[4 + 4 * 5 + 3] = static_cast<std::uint8_t>(g->rlsCrc);
  *size = 28;
  return HBA_STATUS_OK;
}
// Gives one entry per LUN, not per remote port: the default of 2 and 1 LUNs makes three entries,
// two of them with the same port WWN.
HBA_STATUS Mapping(HBA_HANDLE h, HBA_WWN, HBA_FCPTARGETMAPPINGV2* m) {
  LOCK;
  if (HBA_STATUS s = Asked("HBA_GetFcpTargetMappingV2")) return s;
  std::vector<HBA_WWN> units;
  for (const auto& [last, n] : g->luns) {
    for (int k = 0; k < n; ++k) units.push_back(Wwn(0x50, AdapterOf(h), last));
  }
  // NumberOfEntries is the room on entry and the total on return, so the room is saved before it
  // is overwritten. With room for 1 of 3 entries, one is written, the field becomes 3 and the
  // status is HBA_STATUS_ERROR_MORE_DATA, which tells the caller how much to ask for.
  const HBA_UINT32 room = m->NumberOfEntries;
  for (HBA_UINT32 k = 0; k < units.size() && k < room; ++k) {
    m->entry[k].FcpId.PortWWN = units[k];
  }
  m->NumberOfEntries = static_cast<HBA_UINT32>(units.size());
  return units.size() > room ? HBA_STATUS_ERROR_MORE_DATA : HBA_STATUS_OK;
}
// A failure set by the test returns before anything is stored, so no callback is left and `out` is
// untouched. Otherwise the id itself, cast to a pointer, is the handle; Remove casts it back and
// nothing may dereference it.
HBA_STATUS RegisterPort(HBA_PORTEVENTCALLBACK cb, void* data, HBA_HANDLE,
                        HBA_WWN, HBA_CALLBACKHANDLE* out) {
  LOCK;
  if (HBA_STATUS s = Asked("HBA_RegisterForAdapterPortEvents")) return s;
  const int id = g->nextCallback++;
  g->callbacks[id] = Fake::Callback{false, data, cb, nullptr};
  *out = reinterpret_cast<HBA_CALLBACKHANDLE>(static_cast<std::intptr_t>(id));
  return HBA_STATUS_OK;
}
HBA_STATUS RegisterLink(HBA_LINKEVENTCALLBACK cb, void* data, void*, HBA_UINT32,
                        HBA_HANDLE, HBA_CALLBACKHANDLE* out) {
  LOCK;
  if (HBA_STATUS s = Asked("HBA_RegisterForLinkEvents")) return s;
  const int id = g->nextCallback++;
  g->callbacks[id] = Fake::Callback{true, data, nullptr, cb};
  *out = reinterpret_cast<HBA_CALLBACKHANDLE>(static_cast<std::intptr_t>(id));
  return HBA_STATUS_OK;
}
// An id that is not registered is ignored, yet the call is still counted. A test that wants to
// prove removal therefore checks both the count and the `callbacks` map.
HBA_STATUS Remove(HBA_CALLBACKHANDLE h) {
  LOCK;
  ++g->calls["HBA_RemoveCallback"];
  g->callbacks.erase(static_cast<int>(reinterpret_cast<std::intptr_t>(h)));
  return HBA_STATUS_OK;
}
// Calls that would change something: the exporter must never make them.
void Reset(HBA_HANDLE, HBA_UINT32) {
  LOCK;
  ++g->calls["HBA_ResetStatistics"];
}
HBA_STATUS SetRnid(HBA_HANDLE, HBA_MGMTINFO_SLOT_ARG) {
  LOCK;
  ++g->calls["HBA_SetRNIDMgmtInfo"];
  return HBA_STATUS_OK;
}
HBA_STATUS Ct(HBA_HANDLE, HBA_WWN, void*, HBA_UINT32, void*, HBA_UINT32*) {
  LOCK;
  ++g->calls["HBA_SendCTPassThruV2"];
  return HBA_STATUS_OK;
}

#undef LOCK

// Fires the registered callbacks of one kind with an event type.
void Fire(bool link, HBA_UINT32 type) {
  // The callbacks are copied under the lock and called after it is released, so a callback that
  // enters the library would not wait for itself. A copied callback is still called if Remove runs
  // meanwhile; no test lets an adapter go while another thread fires.
  std::vector<Fake::Callback> cbs;
  {
    std::lock_guard<std::mutex> hold(g->mu);
    for (const auto& [id, cb] : g->callbacks) {
      if (cb.link == link) cbs.push_back(cb);
    }
  }
  // The WWN passed is all zero for every callback, so only `data` can tell the exporter which port
  // an event belongs to.
  for (const Fake::Callback& cb : cbs) {
    if (link) {
      cb.linkCallback(cb.data, HBA_WWN{}, type, nullptr, 0);
    } else {
      cb.port(cb.data, HBA_WWN{}, type, 0);
    }
  }
}

// Handlers not named here stay null. The three that would change something are filled in so that a
// call to them is counted and a test can require the count to be 0.
HBA_ENTRYPOINTSV2 Table() {
  HBA_ENTRYPOINTSV2 t{};
  t.GetNumberOfAdaptersHandler = Count;
  t.GetAdapterNameHandler = Name;
  t.OpenAdapterHandler = Open;
  t.CloseAdapterHandler = Close;
  t.GetAdapterAttributesHandler = Attributes;
  t.GetAdapterPortAttributesHandler = PortAttributes;
  t.GetDiscoveredPortAttributesHandler = Discovered;
  t.GetPortStatisticsHandler = Stats;
  t.GetFC4StatisticsHandler = Fc4;
  t.SendRLSHandler = Rls;
  t.GetFcpTargetMappingV2Handler = Mapping;
  t.RegisterForAdapterPortEventsHandler = RegisterPort;
  t.RegisterForLinkEventsHandler = RegisterLink;
  t.RemoveCallbackHandler = Remove;
  t.ResetStatisticsHandler = Reset;
  t.SetRNIDMgmtInfoHandler = SetRnid;
  t.SendCTPassThruV2Handler = Ct;
  return t;
}

// Gives each test its own fake and table. The collectors are locals of the test bodies, so they
// are destroyed, and remove their callbacks, before TearDown clears `g` and before the fake itself
// goes.
class CollectorTest : public testing::Test {
 protected:
  void SetUp() override {
    Reset();
    table_ = Table();
  }
  // A fresh fake library.
  void Reset() {
    // Destroys the previous fake, so no collector with registered callbacks may live across this
    // call.
    fake_ = std::make_unique<Fake>();
    g = fake_.get();
  }
  void TearDown() override { g = nullptr; }

  // Hands out the address of table_, not a copy, so the fixture must outlive the collector built
  // from it. The library labels are the same for whatever argument is asked.
  MetricsSource Source() {
    MetricsSource s;
    s.table = &table_;
    s.library = [](std::uint32_t) { return LibraryLabels{"libx.so", "1.0"}; };
    return s;
  }
  // The inventory, then the scrape as text; `between` runs in between.
  std::string Inventory(MetricsCollector& c) {
    // Works on the caller's collector, so what it learned in earlier passes carries over. The
    // tests of ports that go away need this, whereas Scraped starts from nothing each time.
    c.RefreshAdapters();
    c.RefreshRemotePorts();
    return WriteTextFormat(c.Scrape());
  }
  std::string Scraped(const std::function<void()>& between = nullptr) {
    MetricsCollector c(Source(), false, &log_);
    c.RefreshAdapters();
    c.RefreshRemotePorts();
    // Runs after both inventory passes, so a failure set here reaches only the scrape and what the
    // inventory found is still known.
    if (between) between();
    return WriteTextFormat(c.Scrape());
  }
  // Looks the name up without `[]`, which would add a zero entry to the map. It takes no lock, so
  // call it only when no other thread uses the fake.
  int Calls(const std::string& name) {
    const auto it = fake_->calls.find(name);
    return it == fake_->calls.end() ? 0 : it->second;
  }

  std::unique_ptr<Fake> fake_;
  HBA_ENTRYPOINTSV2 table_{};
  std::ostringstream log_;
};

// The newline fixes the end of the value, so " 2" does not match a line that ends in " 20". The
// start of the line is not checked.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}
// Looks for a sample at the start of a line, with or without labels. HELP and TYPE lines do not
// match, nor does a longer metric name that begins with the same text.
bool Mentions(const std::string& text, const std::string& name) {
  return text.find("\n" + name + "{") != std::string::npos ||
         text.find("\n" + name + " ") != std::string::npos;
}
// The counter has no adapter or port label: one failure on each of the two adapters gives 2. A
// value of 0 requires the line to be there, so a call that is merely unsupported is still listed.
std::string Errors(const char* call, int n) {
  return std::string("svfc_scrape_errors_total{call=\"") + call + "\"} " +
         std::to_string(n);
}

const char* const kPort0 =
    "{adapter=\"A-1\",port=\"0\",port_wwn=\"2100000000000100\"}";
const char* const kRemote1 =
    "{port_wwn=\"2100000000000100\",rport_wwn=\"5000000000000101\","
    "rport_id=\"0x010400\"}";

TEST_F(CollectorTest,
       ReportedCountersBecomeMetricsAndNotReportedOnesAreLeftOut) {
  const std::string text = Scraped();
  EXPECT_TRUE(
      Has(text, std::string("svfc_port_link_failure_total") + kPort0 + " 2"));
  EXPECT_TRUE(
      Has(text, std::string("svfc_port_invalid_crc_total") + kPort0 + " 3"));
  EXPECT_TRUE(
      Has(text, std::string("svfc_port_loss_of_signal_total") + kPort0 + " 0"));
  // The library reports megabytes: 2 × 2^20 = 2097152 bytes.
  EXPECT_TRUE(Has(text, std::string("svfc_port_fcp_input_bytes_total") +
                            kPort0 + " 2097152"));
  // 4 Gbit/s divided by 8 bits is 500000000 bytes per second.
  EXPECT_TRUE(
      Has(text, std::string("svfc_port_speed_bytes") + kPort0 + " 500000000"));
  EXPECT_TRUE(Has(text, std::string("svfc_rport_luns") + kRemote1 + " 2"));
  EXPECT_TRUE(
      Has(text, std::string("svfc_rport_invalid_crc_total") + kRemote1 + " 9"));
  for (const char* left :
       {"svfc_port_seconds_since_last_reset", "svfc_port_rx_frames_total",
        "svfc_port_tx_frames_total", "svfc_port_rx_bytes_total",
        "svfc_port_tx_bytes_total", "svfc_port_lip_total",
        "svfc_port_nos_total", "svfc_port_error_frames_total",
        "svfc_port_dumped_frames_total", "svfc_port_events_total"}) {
    // Both the sample and the HELP line must be missing, so a metric without any value is left out
    // as a whole. The events counter is among them because Scraped builds its collector without
    // callbacks.
    EXPECT_FALSE(Mentions(text, left)) << left;
    EXPECT_EQ(text.find(std::string("# HELP ") + left + " "), std::string::npos)
        << left;
  }
  EXPECT_EQ(log_.str(), "");
}

TEST_F(CollectorTest, EveryCounterReportedIsWrittenInBaseUnits) {
  // Numbers the counters by position, from 100 for the first to 114 for the last, so that a metric
  // read from the wrong field shows a wrong number. The third is 102 and the fifth 104, both
  // counts of 4-byte words.
  HBA_INT64* s = &fake_->stats.SecondsSinceLastReset;
  for (int i = 0; i < 15; ++i) s[i] = 100 + i;
  // A 32-bit counter with every bit set is a count, not "not reported".
  fake_->stats.InvalidCRCCount = 0xFFFFFFFF;
  fake_->fc4.OutputMegabytes = 0x7FFFFFFFFFFFFFFF;  // beyond 64 bits in bytes
  const std::string text = Scraped();
  const std::string p = kPort0;
  EXPECT_TRUE(Has(text, "svfc_port_seconds_since_last_reset" + p + " 100"));
  EXPECT_TRUE(Has(text, "svfc_port_tx_frames_total" + p + " 101"));
  EXPECT_TRUE(Has(text, "svfc_port_tx_bytes_total" + p + " 408"));  // 102 × 4
  EXPECT_TRUE(Has(text, "svfc_port_rx_frames_total" + p + " 103"));
  EXPECT_TRUE(Has(text, "svfc_port_rx_bytes_total" + p + " 416"));  // 104 × 4
  EXPECT_TRUE(Has(text, "svfc_port_lip_total" + p + " 105"));
  EXPECT_TRUE(Has(text, "svfc_port_nos_total" + p + " 106"));
  EXPECT_TRUE(Has(text, "svfc_port_error_frames_total" + p + " 107"));
  EXPECT_TRUE(Has(text, "svfc_port_dumped_frames_total" + p + " 108"));
  EXPECT_TRUE(Has(text, "svfc_port_invalid_crc_total" + p + " 4294967295"));
  // A double has 53 bits of precision, so 2^63 - 1 rounds to 2^63 and the product is written as
  // 2^83. A 64-bit integer could not hold it.
  EXPECT_TRUE(Has(text, "svfc_port_fcp_output_bytes_total" + p +
                            " 9.6714065569170334e+24"));  // (2^63 - 1) × 2^20
}

// A case: what the fake answers (before the inventory, or only after it,
// for the scrape), what must be in the scrape and what must not.
struct FaultCase {
  const char* what;
  // Applied before the collector exists, so the inventory sees it too; afterInventory reaches the
  // scrape alone. Either may be empty.
  std::function<void(Fake&)> before;
  std::function<void(Fake&)> afterInventory;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// A plain failure is counted as an error, while "not supported", "incompatible" and a rejected RLS
// are not. The expected 2 comes from one port on each of two adapters. In each case the metrics of
// the other calls must survive.
TEST_F(CollectorTest, FailedAndUnsupportedCallsLeaveTheirMetricsOut) {
  const std::string p = kPort0;
  const std::string r = kRemote1;
  const auto fail = [](const char* call, HBA_STATUS s) {
    return [call, s](Fake& f) { f.failing[call] = s; };
  };
  const std::vector<FaultCase> cases = {
      {"port statistics fail",
       nullptr,
       fail("HBA_GetPortStatistics", HBA_STATUS_ERROR),
       {Errors("HBA_GetPortStatistics", 2),
        "svfc_port_fcp_input_requests_total" + p + " 10",
        "svfc_port_up" + p + " 1"},
       {"svfc_port_link_failure_total"}},
      {"port statistics not supported",
       nullptr,
       fail("HBA_GetPortStatistics", HBA_STATUS_ERROR_NOT_SUPPORTED),
       {Errors("HBA_GetPortStatistics", 0)},
       {"svfc_port_link_failure_total"}},
      {"FCP statistics incompatible (an older driver)",
       nullptr,
       fail("HBA_GetFC4Statistics", HBA_STATUS_ERROR_INCOMPATIBLE),
       {Errors("HBA_GetFC4Statistics", 0),
        "svfc_port_link_failure_total" + p + " 2"},
       {"svfc_port_fcp_input_requests_total"}},
      {"FCP statistics fail",
       nullptr,
       fail("HBA_GetFC4Statistics", HBA_STATUS_ERROR_BUSY),
       {Errors("HBA_GetFC4Statistics", 2)},
       {"svfc_port_fcp_input_requests_total"}},
      {"port attributes fail in the scrape: the statistics are still read",
       nullptr,
       fail("HBA_GetAdapterPortAttributes", HBA_STATUS_ERROR),
       {Errors("HBA_GetAdapterPortAttributes", 2),
        "svfc_port_link_failure_total" + p + " 2"},
       {"svfc_port_info", "svfc_port_up", "svfc_port_speed_bytes",
        "svfc_port_discovered_ports"}},
      {"the open fails in the scrape: the adapter's identity stays",
       nullptr,
       [](Fake& f) { f.openFails = true; },
       {Errors("HBA_OpenAdapter", 2)},
       {"svfc_port_up", "svfc_port_link_failure_total"}},
      {"adapter attributes fail at the inventory: nothing is known of it",
       fail("HBA_GetAdapterAttributes", HBA_STATUS_ERROR),
       nullptr,
       {Errors("HBA_GetAdapterAttributes", 2)},
       {"svfc_adapter_info", "svfc_port_up", "svfc_rport_up"}},
      {"the port is offline",
       [](Fake& f) { f.portState = HBA_PORTSTATE_OFFLINE; },
       nullptr,
       {"svfc_port_up" + p + " 0"},
       {}},
      {"speed unknown",
       [](Fake& f) { f.speed = HBA_PORTSPEED_UNKNOWN; },
       nullptr,
       {},
       {"svfc_port_speed_bytes"}},
      {"speed not reported",
       [](Fake& f) { f.speed = 0xFFFFFFFF; },
       nullptr,
       {},
       {"svfc_port_speed_bytes"}},
      {"RLS rejected",
       [](Fake& f) { f.rlsStatus = HBA_STATUS_ERROR_ELS_REJECT; },
       nullptr,
       {Errors("HBA_SendRLS", 0), "svfc_rport_up" + r + " 1"},
       {"svfc_rport_invalid_crc_total"}},
      {"RLS fails",
       [](Fake& f) { f.rlsStatus = HBA_STATUS_ERROR; },
       nullptr,
       {Errors("HBA_SendRLS", 4)},  // two remote ports behind two adapters
       {"svfc_rport_invalid_crc_total"}},
      {"the mapping is not supported",
       fail("HBA_GetFcpTargetMappingV2", HBA_STATUS_ERROR_NOT_SUPPORTED),
       nullptr,
       {Errors("HBA_GetFcpTargetMappingV2", 0), "svfc_rport_up" + r + " 1"},
       {"svfc_rport_luns"}},
      {"the mapping fails",
       fail("HBA_GetFcpTargetMappingV2", HBA_STATUS_ERROR),
       nullptr,
       {Errors("HBA_GetFcpTargetMappingV2", 2)},
       {"svfc_rport_luns"}},
      {"the discovered ports fail half-way: no shorter list",
       [](Fake& f) { f.discoveredFailsAt = 1; },
       nullptr,
       {Errors("HBA_GetDiscoveredPortAttributes", 2)},
       {"svfc_rport_up", "svfc_rport_luns"}},
      {"a remote port reported offline",
       [](Fake& f) { f.remoteState = HBA_PORTSTATE_OFFLINE; },
       nullptr,
       {"svfc_rport_up" + r + " 0"},
       {}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new fake, or the failures set by the case before would still apply. The
    // error counts start at 0 as well, since Scraped builds a new collector.
    Reset();
    log_.str("");
    if (c.before) c.before(*fake_);
    const std::string text = Scraped([&] {
      if (c.afterInventory) c.afterInventory(*fake_);
    });
    for (const std::string& line : c.present) {
      EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
    }
    for (const std::string& name : c.absent) {
      EXPECT_FALSE(Mentions(text, name)) << name << "\n" << text;
    }
    // The scrape answers whatever failed.
    EXPECT_TRUE(Mentions(text, "svfc_scrape_duration_seconds"));
  }
}

TEST_F(CollectorTest, AScrapeMakesTwoCallsPerAdapterAndThreePerPortAndNoOther) {
  // Two adapters with two ports each: 2 opens and closes, and 4 of each call per port.
  fake_->ports = 2;
  MetricsCollector c(Source(), false, nullptr);
  c.RefreshAdapters();
  c.RefreshRemotePorts();
  for (int round = 0; round < 3; ++round) {
    // Drops the calls of the inventory or of the previous round. The comparison below is of the
    // whole map, so one extra call of any kind, even a new count of the adapters, fails the test.
    fake_->calls.clear();
    (void)c.Scrape();
    EXPECT_EQ(fake_->calls,
              (std::map<std::string, int>{{"HBA_OpenAdapter", 2},
                                          {"HBA_CloseAdapter", 2},
                                          {"HBA_GetAdapterPortAttributes", 4},
                                          {"HBA_GetPortStatistics", 4},
                                          {"HBA_GetFC4Statistics", 4}}));
  }
  EXPECT_EQ(fake_->openHandles, 0);
}

TEST_F(CollectorTest, NoPassResetsStatisticsOrChangesTheFabric) {
  MetricsCollector c(Source(), true, nullptr);
  for (int round = 0; round < 2; ++round) {
    c.RefreshAdapters();
    c.RefreshRemotePorts();
    (void)c.Scrape();
  }
  EXPECT_EQ(Calls("HBA_ResetStatistics"), 0);
  EXPECT_EQ(Calls("HBA_SetRNIDMgmtInfo"), 0);
  EXPECT_EQ(Calls("HBA_SendCTPassThruV2"), 0);
  EXPECT_EQ(fake_->openHandles, 0);
}

TEST_F(CollectorTest, RlsIsNotSentAgainToAnAdapterThatDoesNotSendIt) {
  // Each adapter has two remote ports, so asking for each would make 4 calls. The expected 2 shows
  // that the first answer of "not supported" ends the requests to that adapter.
  fake_->rlsStatus = HBA_STATUS_ERROR_NOT_SUPPORTED;
  const std::string text = Scraped();
  EXPECT_EQ(Calls("HBA_SendRLS"), 2);  // one per adapter
  EXPECT_TRUE(Has(text, Errors("HBA_SendRLS", 0)));
}

TEST_F(CollectorTest, AGoneRemotePortIsReportedDownUntilItComesBack) {
  MetricsCollector c(Source(), false, nullptr);
  EXPECT_TRUE(
      Has(Inventory(c), std::string("svfc_rport_up") + kRemote1 + " 1"));
  // The list is shared, so the port disappears behind both adapters. The same collector is used
  // throughout, as it must remember the port to report it as 0.
  fake_->remotes.erase(fake_->remotes.begin());
  std::string text = Inventory(c);
  EXPECT_TRUE(Has(text, std::string("svfc_rport_up") + kRemote1 + " 0"));
  EXPECT_FALSE(Mentions(text,
                        "svfc_rport_luns{port_wwn=\"2100000000000100\","
                        "rport_wwn=\"5000000000000101\""));
  // Still gone at the next pass; an own port that cannot be listed keeps
  // what it had.
  fake_->failing["HBA_GetDiscoveredPortAttributes"] = HBA_STATUS_ERROR;
  text = Inventory(c);
  EXPECT_TRUE(Has(text, std::string("svfc_rport_up") + kRemote1 + " 0"));
  fake_->failing.clear();
  // Comes back with the same WWN and FC ID, hence the same labels. The new state must replace the
  // old line: two samples with equal labels would make the output invalid.
  fake_->remotes.insert(fake_->remotes.begin(), {1, 0x010400});
  text = Inventory(c);
  const std::string up = std::string("svfc_rport_up") + kRemote1;
  EXPECT_TRUE(Has(text, up + " 1"));
  EXPECT_FALSE(Has(text, up + " 0"));
  EXPECT_EQ(text.find(up), text.rfind(up)) << "listed twice:\n" << text;
}

TEST_F(CollectorTest, EventsAreCountedByKindAndTheCallbacksRemoved) {
  {
    MetricsCollector c(Source(), true, nullptr);
    c.RefreshAdapters();
    EXPECT_EQ(fake_->callbacks.size(), 4u);  // two kinds, two adapters
    // Fire reaches every registered adapter, so "A-1" and "A-2" each count two events here.
    Fire(false, HBA_EVENT_PORT_OFFLINE);
    Fire(false, HBA_EVENT_PORT_OFFLINE);
    Fire(false, 0x999);  // no kind of the standard's
    Fire(true, HBA_EVENT_LINK_INCIDENT);
    std::string text = WriteTextFormat(c.Scrape());
    const std::string a1 =
        "svfc_port_events_total{adapter=\"A-1\",port=\"0\",port_wwn="
        "\"2100000000000100\",event=\"";
    EXPECT_TRUE(Has(text, a1 + "port_offline\"} 2")) << text;
    EXPECT_TRUE(Has(text, a1 + "port_online\"} 0"));
    EXPECT_TRUE(Has(text, a1 + "link_incident\"} 1"));
    EXPECT_TRUE(Has(text, a1 + "other\"} 1"));
    // Registered once, not at every pass.
    c.RefreshAdapters();
    // Still 2, one per adapter, although RefreshAdapters has now run twice. A second registration
    // would count each event double.
    EXPECT_EQ(Calls("HBA_RegisterForAdapterPortEvents"), 2);
    // An adapter that goes: its callbacks are removed, its counts gone.
    fake_->names.pop_back();
    c.RefreshAdapters();
    EXPECT_EQ(fake_->callbacks.size(), 2u);
    text = WriteTextFormat(c.Scrape());
    EXPECT_EQ(text.find("adapter=\"A-2\""), std::string::npos) << text;
  }
  // The collector's destructor has removed the last two callbacks. With the two of the adapter
  // that went, that makes 4 removals, one for each registration.
  EXPECT_TRUE(fake_->callbacks.empty());
  EXPECT_EQ(Calls("HBA_RemoveCallback"), 4);
}

TEST_F(CollectorTest, AnUnsupportedPortRegistrationStillWatchesLinkEvents) {
  fake_->failing["HBA_RegisterForAdapterPortEvents"] =
      HBA_STATUS_ERROR_NOT_SUPPORTED;
  MetricsCollector c(Source(), true, nullptr);
  c.RefreshAdapters();
  Fire(true, HBA_EVENT_LINK_INCIDENT);
  const std::string text = WriteTextFormat(c.Scrape());
  EXPECT_TRUE(Has(text, Errors("HBA_RegisterForAdapterPortEvents", 0)));
  EXPECT_NE(text.find("event=\"link_incident\"} 1"), std::string::npos);
}

TEST_F(CollectorTest, TheLogSaysWhenACallStartsFailingAndWhenItWorksAgain) {
  MetricsCollector c(Source(), false, &log_);
  c.RefreshAdapters();
  // Set after the inventory, so the first failure happens in a scrape. Two failing scrapes must
  // log one line per port, and two working ones again one line per port.
  fake_->failing["HBA_GetPortStatistics"] = HBA_STATUS_ERROR_BUSY;
  (void)c.Scrape();
  (void)c.Scrape();
  fake_->failing.clear();
  (void)c.Scrape();
  (void)c.Scrape();
  EXPECT_EQ(log_.str(),
            "hbainfo: metrics: HBA_GetPortStatistics(A-1, port 0) failed: "
            "HBA_STATUS_ERROR_BUSY (10)\n"
            "hbainfo: metrics: HBA_GetPortStatistics(A-2, port 0) failed: "
            "HBA_STATUS_ERROR_BUSY (10)\n"
            "hbainfo: metrics: HBA_GetPortStatistics(A-1, port 0) works "
            "again\n"
            "hbainfo: metrics: HBA_GetPortStatistics(A-2, port 0) works "
            "again\n");
  // Both failures counted: two scrapes, two ports.
  EXPECT_TRUE(
      Has(WriteTextFormat(c.Scrape()), Errors("HBA_GetPortStatistics", 4)));
}

TEST_F(CollectorTest, NoAdapterHostIsAFailedCountAndWhatWasKnownStays) {
  bool reachable = true;
  // `reachable` is captured by reference, and so is declared before the collector that will call
  // it.
  MetricsSource s = Source();
  s.host.endpoint = "/run/x.sock";
  s.host.reachable = [&reachable] { return reachable; };
  MetricsCollector c(s, false, &log_);
  c.RefreshAdapters();
  // The library now answers a count of 0, which alone would mean that the adapters are gone. With
  // the host out of reach the pass must count as failed instead and keep the adapters it knew.
  fake_->names.clear();
  reachable = false;
  c.RefreshAdapters();
  const std::string text = WriteTextFormat(c.Scrape());
  EXPECT_TRUE(Has(text, Errors("HBA_GetNumberOfAdapters", 1)));
  EXPECT_TRUE(Mentions(text, "svfc_adapter_info"));
  EXPECT_NE(log_.str().find("HBA_GetNumberOfAdapters() failed: no adapter "
                            "host at /run/x.sock"),
            std::string::npos)
      << log_.str();
}

// Scrapes on two threads, inventory passes on a third and events on a
// fourth, at once (run under ThreadSanitizer by the linux-tsan preset):
// every scrape answers, every event is counted once.
TEST_F(CollectorTest, ScrapesInventoryAndCallbacksAtOnce) {
  MetricsCollector c(Source(), true, nullptr);
  // Registers the callbacks before the first event is fired; an event fired earlier would reach
  // nobody and the exact count at the end would fail.
  c.RefreshAdapters();
  constexpr int kRounds = 200;
  constexpr int kEvents = 500;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = WriteTextFormat(c.Scrape());
        if (text.find("svfc_scrape_duration_seconds ") != std::string::npos) {
          ++answered;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      c.RefreshAdapters();
      c.RefreshRemotePorts();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kEvents; ++i) Fire(false, HBA_EVENT_PORT_ONLINE);
  });
  // All threads must have ended before the fake is read without its lock below.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), 2 * kRounds);
  const std::string text = WriteTextFormat(c.Scrape());
  // One thread fires 500 times and each event reaches the callback of "A-2" once. The 20 inventory
  // passes running meanwhile must neither register it again nor start its count afresh.
  EXPECT_TRUE(Has(text,
                  "svfc_port_events_total{adapter=\"A-2\",port=\"0\",port_wwn="
                  "\"2100000000000200\",event=\"port_online\"} " +
                      std::to_string(kEvents)))
      << text;
  EXPECT_EQ(fake_->openHandles, 0);
}

}  // namespace
}  // namespace hbainfo
