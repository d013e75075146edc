// events --watch [ADAPTER] [--duration SECONDS]: registers an adapter-port
// and a link-event callback on every adapter (or the one named) and prints
// each event as it arrives, until Ctrl-C, SIGTERM or the end of the
// duration; then removes its callbacks. docs/hbainfo.md, "events --watch".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "commands.h"
#include "hba_std.h"

namespace hbainfo {

// One event as the callbacks deliver it.
struct WatchedEvent {
  std::int64_t unixMillis = 0;  // when the callback ran
  std::optional<std::uint32_t> adapterIndex;
  std::string adapterName;  // or the WWN it was opened by
  bool link = false;        // a link callback (else adapter-port)
  HBA_UINT32 eventType = 0;
  HBA_WWN wwn{};                  // the port WWN, or the adapter WWN
  HBA_UINT32 fabricPortId = 0;    // adapter-port events
  std::uint8_t report[128] = {};  // link events: the report's first bytes
  HBA_UINT32 reportSize = 0;      // link events: as the callback gave it
};

// The event in words ("port online", "fabric change, fabric port
// 0x010400", "link incident: ...") and as one JSON object (a line of the
// --json output).
std::string WatchedEventText(const WatchedEvent& e);
Json WatchedEventJson(const WatchedEvent& e);

// Runs the watch; messages go to `err`, events to `out` (text or JSON
// lines, each flushed). `stopRequested` is asked about ten times a second.
// Returns an ExitCode: 0 when it ended as asked.
int RunWatch(const HBA_ENTRYPOINTSV2& table, const Request& request,
             const HostCheck& host, bool (*stopRequested)(), std::ostream& out,
             std::ostream& err);

}  // namespace hbainfo
