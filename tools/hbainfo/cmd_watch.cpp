#include "cmd_watch.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "command_support.h"
#include "text.h"

namespace hbainfo {

namespace {

using Clock = std::chrono::system_clock;

// Compared with byte 0 of a link report; a report that starts with another value is shown as "ELS"
// and that byte in hex.
constexpr std::uint8_t kRlirCommand = 0x79;
// The report's header as shown: the ELS command (byte 0), bytes 4 to 7,
// and the incident port's WWN (bytes 8 to 15).
constexpr std::size_t kRlirHeaderOffset = 4;
constexpr std::size_t kRlirHeaderSize = 4;
// Offset 8 plus 8 bytes of WWN makes 16, the shortest report that WatchedEventText takes apart.
constexpr std::size_t kRlirPortWwnOffset = 8;
constexpr std::size_t kWwnSize = 8;
// How often the watch looks for a stop request and the end of its
// duration.
constexpr auto kLookInterval = std::chrono::milliseconds(100);

struct CodeName {
  HBA_UINT32 code;
  const char* name;
  const char* words;
};
// The words of the event buffer's events (EventWords) where the callback
// tells the kind; an adapter-port event of unknown kind is one of those the
// buffer names and the callback does not.
constexpr CodeName kCallbackEvents[] = {
    {HBA_EVENT_PORT_UNKNOWN, "PORT_UNKNOWN",
     "port event of unknown kind: a loop initialisation (LIP), LIP reset, "
     "proprietary event or link incident (the callback does not say which)"},
    {HBA_EVENT_PORT_OFFLINE, "PORT_OFFLINE", "port offline (link down)"},
    {HBA_EVENT_PORT_ONLINE, "PORT_ONLINE", "port online (link up)"},
    {HBA_EVENT_PORT_NEW_TARGETS, "PORT_NEW_TARGETS", "new targets"},
    {HBA_EVENT_PORT_FABRIC, "PORT_FABRIC", "fabric change (RSCN)"},
    {HBA_EVENT_LINK_UNKNOWN, "LINK_UNKNOWN", "link event of unknown kind"},
    {HBA_EVENT_LINK_INCIDENT, "LINK_INCIDENT", "link incident"},
};

// Null for a code outside the table; Words and Name then build a text from the number, so an
// unlisted event is still printed.
const CodeName* Find(HBA_UINT32 code) {
  for (const CodeName& c : kCallbackEvents) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// `link` matters only for a code outside the table: 0x999 gives "port event 0x999" or "link event
// 0x999".
std::string Words(HBA_UINT32 code, bool link) {
  if (const CodeName* c = Find(code)) return c->words;
  return std::string(link ? "link" : "port") + " event " + Hex(code, 1);
}

std::string Name(HBA_UINT32 code) {
  if (const CodeName* c = Find(code)) return c->name;
  return "code " + Hex(code, 1);
}

// How much of the report is held in e.report: a size of 60 gives 60, a size of 200 gives 128, the
// room of the array. reportSize itself keeps the callback's number, so code that reads the bytes
// must go through here.
std::size_t ReportBytes(const WatchedEvent& e) {
  return e.reportSize < sizeof e.report ? e.reportSize : sizeof e.report;
}

// Reads 8 bytes without a length to check against; the caller makes sure they are there.
std::string WwnAt(const std::uint8_t* bytes) {
  std::uint8_t wwn[kWwnSize];
  std::memcpy(wwn, bytes, kWwnSize);
  return WwnText(wwn);
}

// "2024-03-12 07:05:09" in local time, or "2024-03-12T07:05:09.250Z".
std::string TimeText(std::int64_t unixMillis, bool utc) {
  // 1710227109250 splits into 1710227109 seconds and the remainder 250, which only the UTC form
  // prints, as ".250".
  const std::time_t seconds = static_cast<std::time_t>(unixMillis / 1000);
  // The result points to storage the C library may reuse at the next such call, so it is formatted
  // at once. It is null for a time that cannot be represented, which shows as "-".
  const std::tm* t = utc ? std::gmtime(&seconds) : std::localtime(&seconds);
  if (t == nullptr) return "-";
  char text[96];
  if (utc) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour,
                  t->tm_min, t->tm_sec, static_cast<int>(unixMillis % 1000));
  } else {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", t);
  }
  return text;
}

// Where the callbacks of the watch put their events; the main thread takes
// them out and prints them, so no output happens on the library's threads.
class Inbox {
 public:
  // Called on the library's threads. The inner block releases the mutex before the notify, so the
  // woken reader does not run straight into a held lock.
  void Put(WatchedEvent e) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_one();
  }
  // Waits up to `wait` for events and takes all of them.
  std::deque<WatchedEvent> Take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> hold(mu_);
    // The predicate covers wakeups without an event and events queued before the wait began. With
    // a wait of 0 this returns at once with whatever is there, and a timeout yields an empty
    // queue.
    cv_.wait_for(hold, wait, [this] { return !events_.empty(); });
    std::deque<WatchedEvent> taken;
    // The swap empties the shared queue under the lock, so the caller can print slowly without
    // holding up Put.
    taken.swap(events_);
    return taken;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WatchedEvent> events_;
};

// The user data of one adapter's callbacks.
struct Source {
  // Not owned: it points to the local inbox of RunWatch.
  Inbox* inbox;
  Target target;
};

// The part both kinds of event share. The time is taken here, in the callback, so a delay before
// printing does not change it.
WatchedEvent Begin(const Source& s, bool link, HBA_UINT32 type, HBA_WWN wwn) {
  WatchedEvent e;
  e.unixMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                     Clock::now().time_since_epoch())
                     .count();
  e.adapterIndex = s.target.index;
  e.adapterName = s.target.Label();
  e.link = link;
  e.eventType = type;
  e.wwn = wwn;
  return e;
}

void OnPortEvent(void* data, HBA_WWN wwn, HBA_UINT32 type,
                 HBA_UINT32 fabricPortId) {
  // `data` is the pointer Watch gave at registration, so the Source must stay at that address
  // while the callback is registered.
  const auto* s = static_cast<const Source*>(data);
  WatchedEvent e = Begin(*s, false, type, wwn);
  e.fabricPortId = fabricPortId;
  s->inbox->Put(std::move(e));
}

void OnLinkEvent(void* data, HBA_WWN wwn, HBA_UINT32 type, void* report,
                 HBA_UINT32 size) {
  const auto* s = static_cast<const Source*>(data);
  WatchedEvent e = Begin(*s, true, type, wwn);
  // Set before the copy, because ReportBytes reads it to limit the memcpy to the array. With a
  // null report the size is kept and the bytes stay zero.
  e.reportSize = size;
  if (report != nullptr) std::memcpy(e.report, report, ReportBytes(e));
  s->inbox->Put(std::move(e));
}

// One adapter being watched: its handle and its two registrations.
struct Watched {
  // Held by pointer so that its address stays the same if the Watched moves. It is declared before
  // the handle, and members are destroyed in reverse, so the adapter is closed before the Source
  // is freed.
  std::unique_ptr<Source> source;
  std::unique_ptr<OpenHandle> handle;
  // Null means not registered; RunWatch and Unwatch both go by that.
  HBA_CALLBACKHANDLE port = nullptr;
  HBA_CALLBACKHANDLE link = nullptr;
};

// Registers one kind of callback; a library or adapter that does not
// support it is told about and passed over, any other failure ends the
// watch.
bool Registered(HBA_STATUS status, const char* call, const std::string& subject,
                std::ostream& err) {
  if (status == HBA_STATUS_OK) return true;
  if (status == HBA_STATUS_ERROR_NOT_SUPPORTED) {
    PrintMessage(std::string(call) + "(" + subject +
                     ") is not supported: " + StatusText(status),
                 err);
    return false;
  }
  throw CallFailure(status, call, subject);
}

// Stores each thing in *w as soon as it exists, so when a later step throws, RunWatch can still
// remove the registration already made.
void Watch(const HBA_ENTRYPOINTSV2& t, const Target& target, Inbox* inbox,
           Watched* w, std::ostream& err) {
  w->source = std::make_unique<Source>(Source{inbox, target});
  w->handle = std::make_unique<OpenHandle>(t, Open(t, target));
  const std::string subject = target.Label();
  // The port WWN the callbacks give back: the adapter's first port.
  HBA_PORTATTRIBUTES own;
  std::memset(&own, 0, sizeof own);
  const char* portCall = "HBA_GetAdapterPortAttributes";
  Check(Need(t.GetAdapterPortAttributesHandler, portCall)(w->handle->get(), 0,
                                                          &own),
        portCall, subject + ", port 0");
  const char* registerPort = "HBA_RegisterForAdapterPortEvents";
  if (!Registered(Need(t.RegisterForAdapterPortEventsHandler, registerPort)(
                      OnPortEvent, w->source.get(), w->handle->get(),
                      own.PortWWN, &w->port),
                  registerPort, subject, err)) {
    // Whatever a refused call left in the out parameter is dropped, so that Unwatch does not hand
    // it back to the library.
    w->port = nullptr;
  }
  const char* registerLink = "HBA_RegisterForLinkEvents";
  if (!Registered(Need(t.RegisterForLinkEventsHandler, registerLink)(
                      OnLinkEvent, w->source.get(), nullptr, 0,
                      w->handle->get(), &w->link),
                  registerLink, subject, err)) {
    w->link = nullptr;
  }
}

// The statuses are ignored, as the watch is ending either way. Clearing both handles makes a
// second call do nothing.
void Unwatch(const HBA_ENTRYPOINTSV2& t, Watched& w) {
  if (t.RemoveCallbackHandler == nullptr) return;
  if (w.port != nullptr) (void)t.RemoveCallbackHandler(w.port);
  if (w.link != nullptr) (void)t.RemoveCallbackHandler(w.link);
  w.port = nullptr;
  w.link = nullptr;
}

void Print(const WatchedEvent& e, bool json, std::ostream& out) {
  if (json) {
    out << DumpJson(WatchedEventJson(e), -1) << '\n';
  } else {
    out << TimeText(e.unixMillis, false) << "  " << Printable(e.adapterName)
        << "  " << WatchedEventText(e) << '\n';
  }
  out.flush();
}

}  // namespace

std::string WatchedEventText(const WatchedEvent& e) {
  std::string text = Words(e.eventType, e.link);
  if (!e.link) {
    if (e.eventType == HBA_EVENT_PORT_FABRIC) {
      text += ", fabric port " + FcIdText(e.fabricPortId);
    }
    return text;
  }
  const std::size_t n = ReportBytes(e);
  // Too short to hold the port WWN: a 12-byte report becomes "link incident, a report of 12
  // bytes", and the bytes below are not read.
  if (n < kRlirPortWwnOffset + kWwnSize) {
    return text + ", a report of " + std::to_string(e.reportSize) + " bytes";
  }
  const std::uint8_t command = e.report[0];
  text += command == kRlirCommand ? ": RLIR" : ": ELS " + Hex(command, 2);
  text += ", header ";
  // One byte per call, to get a space between the four of them.
  for (std::size_t i = 0; i < kRlirHeaderSize; ++i) {
    if (i != 0) text += ' ';
    text += HexBytes(&e.report[kRlirHeaderOffset + i], 1);
  }
  return text + ", incident port " + WwnAt(e.report + kRlirPortWwnOffset);
}

Json WatchedEventJson(const WatchedEvent& e) {
  Json j;
  j["time"] = TimeText(e.unixMillis, true);
  Json adapter;
  // Null when the adapter was opened by WWN, as such a target has no place in the library's list.
  adapter["index"] = e.adapterIndex ? Json(*e.adapterIndex) : Json(nullptr);
  adapter["name"] = e.adapterName;
  j["adapter"] = adapter;
  j["callback"] = e.link ? "link" : "port";
  j["event_type"] = e.eventType;
  j["event"] = Name(e.eventType);
  j["text"] = WatchedEventText(e);
  if (!e.link) {
    j["port_wwn"] = WwnText(e.wwn.wwn);
    j["fabric_port_id"] = e.fabricPortId;
    return j;
  }
  j["adapter_wwn"] = WwnText(e.wwn.wwn);
  // The full size beside at most 128 bytes of content: a size of 200 tells the reader that the
  // report was cut.
  j["report_size"] = e.reportSize;
  j["report"] = HexBytes(e.report, ReportBytes(e));
  return j;
}

namespace {

// Registers the callbacks on every target; the adapters watched, by label.
std::string WatchAll(const HBA_ENTRYPOINTSV2& table, const Request& request,
                     const HostCheck& host, Inbox* inbox,
                     std::vector<Watched>* watched, std::ostream& err) {
  std::vector<std::string> names;
  const std::vector<Target> targets =
      ResolveTargets(table, request, host, &names);
  // A host without adapters is answered as every command answers it: an
  // empty list, not a failure.
  if (targets.empty()) return "";
  watched->resize(targets.size());
  std::string labels;
  bool any = false;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Watch(table, targets[i], inbox, &(*watched)[i], err);
    if ((*watched)[i].port != nullptr || (*watched)[i].link != nullptr) {
      any = true;
      labels += (labels.empty() ? "" : ", ") + targets[i].Label();
    }
  }
  if (!any) {
    throw Failure{kExitCallFailed,
                  "no adapter takes event callbacks: " +
                      StatusText(HBA_STATUS_ERROR_NOT_SUPPORTED),
                  "HBA_RegisterForLinkEvents", HBA_STATUS_ERROR_NOT_SUPPORTED};
  }
  return labels;
}

std::string NowUtc() {
  return TimeText(std::chrono::duration_cast<std::chrono::milliseconds>(
                      Clock::now().time_since_epoch())
                      .count(),
                  true);
}

// A line of the watch about the host: on the error stream and, in JSON,
// as one object among the events ({"time", "host": "lost" or "back",
// "endpoint", "message"}).
void HostLine(const char* state, const std::string& message,
              const HostCheck& host, bool json, std::ostream& out,
              std::ostream& err) {
  PrintMessage(message, err);
  err.flush();
  if (!json) return;
  Json j;
  j["time"] = NowUtc();
  j["host"] = state;
  j["endpoint"] = host.endpoint;
  j["message"] = message;
  out << DumpJson(j, -1) << '\n';
  out.flush();
}

}  // namespace

int RunWatch(const HBA_ENTRYPOINTSV2& table, const Request& request,
             const HostCheck& host, bool (*stopRequested)(), std::ostream& out,
             std::ostream& err) {
  Inbox inbox;
  std::vector<Watched> watched;
  int code = kExitOk;
  // While the host is lost: what is wrong with it (the message).
  std::optional<std::string> lost;
  try {
    const std::string labels =
        WatchAll(table, request, host, &inbox, &watched, err);
    if (labels.empty()) {
      // The answer of every command to a host without adapters.
      if (request.json) {
        out << DumpJson(Json{{"adapters", Json::array()}}, -1) << '\n';
      } else {
        out << "Adapters: 0\n";
      }
      PrintMessage("the library lists no adapters: nothing to watch", err);
      return kExitOk;
    }
    PrintMessage(
        "watching " + labels +
            "; events arrive with the library's next poll (up to "
            "20 s); " +
            (request.watchSeconds
                 ? "ends after " + std::to_string(*request.watchSeconds) + " s"
                 : std::string("Ctrl-C ends")),
        err);
    err.flush();

    const auto start = std::chrono::steady_clock::now();
    const auto deadline =
        start + std::chrono::seconds(request.watchSeconds.value_or(0));
    auto nextLook = start + host.watchLook;
    for (;;) {
      for (const WatchedEvent& e : inbox.Take(kLookInterval)) {
        Print(e, request.json, out);
      }
      if (stopRequested != nullptr && stopRequested()) break;
      const auto now = std::chrono::steady_clock::now();
      if (request.watchSeconds && now >= deadline) break;
      if (!host.probe || now < nextLook) continue;
      nextLook = now + host.watchLook;
      const HostProbe p = host.probe();
      if (p.outcome != HostProbe::Outcome::kAnswers) {
        if (!lost) {
          lost = HostProblemText(host, p, false);
          HostLine("lost",
                   "lost the adapter host: " + *lost +
                       "; the watch goes on and registers again when it is "
                       "back",
                   host, request.json, out, err);
        }
        continue;
      }
      if (!lost) continue;
      // Back: the old handles and callbacks belong to the host that went;
      // the new host is watched afresh.
      for (Watched& w : watched) Unwatch(table, w);
      watched.clear();
      try {
        const std::string again =
            WatchAll(table, request, host, &inbox, &watched, err);
        if (again.empty()) {
          throw Failure{kExitNoHost,
                        "the adapter host at " + host.endpoint +
                            " answers but lists no adapters yet",
                        "", std::nullopt};
        }
        lost.reset();
        HostLine("back",
                 "the adapter host at " + host.endpoint +
                     " is back; watching " + again + " again",
                 host, request.json, out, err);
      } catch (const Failure& f) {
        // Not whole yet (its adapters not there, a call failing): tried
        // again at the next look.
        for (Watched& w : watched) Unwatch(table, w);
        watched.clear();
        lost = f.message;
      }
    }
    if (lost) {
      throw Failure{kExitNoHost,
                    "the adapter host did not come back before the watch "
                    "ended: " +
                        *lost,
                    "", std::nullopt};
    }
  } catch (const Failure& caught) {
    const Failure f = WithHostCheck(caught, host);
    code = f.exitCode;
    if (lost && request.json) {
      // Among the lines of the watch: the error as one line too.
      PrintMessage(f.message, err);
      Json doc;
      doc["adapters"] = Json::array();
      doc["error"] = {{"exit_code", f.exitCode},
                      {"message", f.message},
                      {"call", nullptr},
                      {"status", nullptr},
                      {"status_name", nullptr}};
      out << DumpJson(doc, -1) << '\n';
    } else {
      ReportFailure(f, request.json, out, err);
    }
  }
  for (Watched& w : watched) Unwatch(table, w);
  // What arrived before the removals.
  for (const WatchedEvent& e : inbox.Take(std::chrono::milliseconds(0))) {
    Print(e, request.json, out);
  }
  return code;
}

}  // namespace hbainfo
