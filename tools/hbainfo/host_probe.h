// hbainfo's own look at the adapter-host endpoint, by the documented
// protocol (docs/adapter-host-protocol.md) and not through the library:
// whether a host serves it and answers as a host does, and if not, what it
// did instead, in words. It tells "no adapters" from a host that does not
// work, and a failed call from a host that went away.
#pragma once

#include <cstdint>
#include <string>

namespace hbainfo {

struct HostProbe {
  enum class Outcome {
    kAnswers,  // it answered op 5 as every host does
    kAbsent,   // nothing serves the endpoint
    kDenied,   // this account may not use it
    kClosed,   // it took the connection and ended it without an answer
    kGarbled,  // it answered with bytes that are no adapter-host reply
    kSilent,   // it took the connection (or the request) and said nothing
  };
  Outcome outcome = Outcome::kAnswers;
  std::string what;   // what it did, in words ("" for kAnswers)
  std::string group;  // kDenied: the group that may use it, when known
};

// One connection, one op 5 request (the token of its devices, which every
// host answers, if only with status 50) and its reply, within waitMs.
// Blocks that long at most.
HostProbe ProbeHost(const std::string& endpoint, std::uint32_t waitMs);

// Whether the endpoint stops being served within waitMs (a host that is
// stopping: it has ended the connections, and its socket or pipe goes
// soon), looked at every 100 ms. Blocks that long at most.
bool HostGoesAway(const std::string& endpoint, std::uint32_t waitMs);

}  // namespace hbainfo
