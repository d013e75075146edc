// stats [ADAPTER] [--reset]: the port statistics (HBA_GetPortStatistics)
// and the FCP statistics (HBA_GetFC4Statistics for FC-4 type 8) of every
// own port, after HBA_ResetStatistics when asked. The summary shows the
// same for each port.
#include <cstring>
#include <ostream>

#include "command_support.h"

namespace hbainfo {

namespace {

constexpr HBA_UINT8 kFc4TypeFcp = 8;
// The standard's value of a counter the adapter does not report.
constexpr HBA_INT64 kNotReported = -1;

struct Counter {
  const char* key;    // JSON member
  const char* label;  // text
};

// In the order of HBA_PORTSTATISTICS.
constexpr Counter kPortCounters[] = {
    {"seconds_since_last_reset", "Seconds since last reset"},
    {"tx_frames", "Tx frames"},
    {"tx_words", "Tx words"},
    {"rx_frames", "Rx frames"},
    {"rx_words", "Rx words"},
    {"lip_count", "LIP count"},
    {"nos_count", "NOS count"},
    {"error_frames", "Error frames"},
    {"dumped_frames", "Dumped frames"},
    {"link_failure_count", "Link failures"},
    {"loss_of_sync_count", "Losses of sync"},
    {"loss_of_signal_count", "Losses of signal"},
    {"primitive_seq_protocol_err_count", "Primitive sequence errors"},
    {"invalid_tx_word_count", "Invalid transmission words"},
    {"invalid_crc_count", "Invalid CRCs"},
};

// In the order of HBA_FC4STATISTICS.
constexpr Counter kFcpCounters[] = {
    {"input_requests", "Input requests"},
    {"output_requests", "Output requests"},
    {"control_requests", "Control requests"},
    {"input_megabytes", "Input megabytes"},
    {"output_megabytes", "Output megabytes"},
};

// A counter, or null for one the adapter does not report.
Json CounterJson(HBA_INT64 v) {
  return v == kNotReported ? Json(nullptr) : Json(v);
}

template <std::size_t N>
Json CountersJson(const Counter (&names)[N], const HBA_INT64* values) {
  Json j;
  for (std::size_t i = 0; i < N; ++i) j[names[i].key] = CounterJson(values[i]);
  return j;
}

// Statuses that say the adapter has no FCP statistics, rather than that
// the call failed.
bool Unsupported(HBA_STATUS status) {
  return status == HBA_STATUS_ERROR_NOT_SUPPORTED ||
         status == HBA_STATUS_ERROR_INCOMPATIBLE ||
         status == HBA_STATUS_ERROR_UNSUPPORTED_FC4;
}

template <std::size_t N>
void PrintCounters(const Counter (&names)[N], const Json& values,
                   std::ostream& out) {
  Table t;
  for (const Counter& c : names) {
    const Json& v = values[c.key];
    t.Add({c.label, v.is_null() ? "n/a" : v.dump()});
  }
  t.Print(out, 6);
}

}  // namespace

void AddPortStatistics(const AdapterContext& adapter, const OwnPort& port,
                       Json& json) {
  const HBA_ENTRYPOINTSV2& t = adapter.table;
  const std::string subject =
      adapter.subject + ", port " + std::to_string(port.index);

  const char* call = "HBA_GetPortStatistics";
  HBA_PORTSTATISTICS s;
  std::memset(&s, 0, sizeof s);
  Check(Need(t.GetPortStatisticsHandler, call)(adapter.handle, port.index, &s),
        call, subject);
  static_assert(sizeof s == sizeof(HBA_INT64) * std::size(kPortCounters));
  HBA_INT64 values[std::size(kPortCounters)];
  std::memcpy(values, &s, sizeof values);
  json["statistics"] = CountersJson(kPortCounters, values);

  const char* fc4Call = "HBA_GetFC4Statistics";
  HBA_FC4STATISTICS f;
  std::memset(&f, 0, sizeof f);
  const HBA_STATUS status = Need(t.GetFC4StatisticsHandler, fc4Call)(
      adapter.handle, port.attributes.PortWWN, kFc4TypeFcp, &f);
  if (status != HBA_STATUS_OK) {
    if (!Unsupported(status)) throw CallFailure(status, fc4Call, subject);
    json["fcp_statistics"] = nullptr;
    Json why;
    why["status"] = status;
    why["status_name"] = StatusName(status);
    json["fcp_statistics_status"] = why;
    return;
  }
  static_assert(sizeof f == sizeof(HBA_INT64) * std::size(kFcpCounters));
  HBA_INT64 fcp[std::size(kFcpCounters)];
  std::memcpy(fcp, &f, sizeof fcp);
  json["fcp_statistics"] = CountersJson(kFcpCounters, fcp);
}

void PrintPortStatistics(const Json& port, std::ostream& out) {
  if (port.contains("reset")) out << "    Statistics reset\n";
  if (port.contains("statistics")) {
    out << "    Port statistics\n";
    PrintCounters(kPortCounters, port["statistics"], out);
  }
  if (!port.contains("fcp_statistics")) return;
  if (port["fcp_statistics"].is_null()) {
    const Json& why = port["fcp_statistics_status"];
    out << "    FCP statistics  not supported ("
        << StatusText(why["status"].get<std::uint32_t>()) << ")\n";
    return;
  }
  out << "    FCP statistics\n";
  PrintCounters(kFcpCounters, port["fcp_statistics"], out);
}

void GatherStats(const AdapterContext& adapter, Json& entry) {
  entry["ports"] = OwnPortsJson(adapter, [&](const OwnPort& p, Json& port) {
    if (adapter.request.resetStatistics) {
      // The standard's reset reports nothing; the counters read next show
      // what it did.
      Need(adapter.table.ResetStatisticsHandler, "HBA_ResetStatistics")(
          adapter.handle, p.index);
      port["reset"] = true;
    }
    AddPortStatistics(adapter, p, port);
  });
}

void PrintStats(const Json& entry, std::ostream& out) {
  if (!entry.contains("ports")) return;
  for (const Json& p : entry["ports"]) {
    out << "  Port " << Shown(p["index"]) << ": " << Shown(p["port_wwn"])
        << '\n';
    PrintPortStatistics(p, out);
  }
}

}  // namespace hbainfo
