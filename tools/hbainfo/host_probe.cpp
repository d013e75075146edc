/*
 * Talks to an adapter-host endpoint directly and sorts what happens into a HostProbe outcome with
 * a sentence for the user. ProbeHost connects, sends one fixed request and judges the reply in two
 * stages: first its framing (length word and byte count), then whether status and token agree.
 * ReadAll reports how a read stopped, which separates a host that hung up from one that stayed
 * silent. HostGoesAway uses connection attempts alone and sends nothing.
 */
#include "host_probe.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "os.h"
#include "hostlink/hostlink.h"
#include "hostlink/hostlink_wire.h"

namespace hbainfo {

namespace {

using Clock = std::chrono::steady_clock;

// An op 5 request: its length word, the op and the token's two words (0:
// ask for the token of this connection's devices).
constexpr std::size_t kRequestSize = 16;
// The length word does not count itself: 16 bytes sent less its own 4 leave 12, the op (4) and the
// token (8).
constexpr std::uint32_t kRequestBody = 12;
// Its reply: the length word, then status and the token (12 bytes), or a
// status alone (4 bytes) from a host without op 5.
constexpr std::size_t kLengthWord = 4;
constexpr std::uint32_t kFullReply = 12;
constexpr std::uint32_t kStatusOnly = 4;
constexpr std::size_t kStatusAt = 0, kTokenLowAt = 4, kTokenHighAt = 8;
// The most bytes of a garbled answer shown: what the reply room holds.
constexpr std::size_t kShownBytes = 16;
// Serves as the limit of one connection attempt and the pause between two in HostGoesAway, and as
// the time ProbeHost gives a garbled answer to show more bytes.
constexpr auto kGoneLook = std::chrono::milliseconds(100);

// Hex text of the first bytes, so 01 and ff give "01 ff". The buffer of 4 just fits a space, two
// digits and the terminating zero.
std::string Shown(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  char two[4];
  for (std::size_t i = 0; i < n && i < kShownBytes; ++i) {
    std::snprintf(two, sizeof two, "%s%02x", i == 0 ? "" : " ", bytes[i]);
    out += two;
  }
  return out;
}

// Reads exactly n bytes unless the host ends the connection or the
// deadline passes: the count read, and *ended or *late.
std::size_t ReadAll(os::HostConnection& c, std::uint8_t* bytes, std::size_t n,
                    os::Deadline deadline, bool* ended, bool* late) {
  std::size_t got = 0;
  while (got < n) {
    // A read may deliver fewer bytes than asked for, so the loop goes on from where the last one
    // stopped. A negative result counts as late, whatever caused it.
    const int r = c.Read(bytes + got, n - got, deadline);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      *ended = true;
      break;
    } else {
      *late = true;
      break;
    }
  }
  return got;
}

HostProbe Outcome(HostProbe::Outcome o, std::string what) {
  HostProbe p;
  p.outcome = o;
  p.what = std::move(what);
  return p;
}

}  // namespace

HostProbe ProbeHost(const std::string& endpoint, std::uint32_t waitMs) {
  using O = HostProbe::Outcome;
  // One point in time shared by the connection, the request and the reply, so that the steps draw
  // on one allowance of waitMs rather than having one apiece.
  const os::Deadline deadline =
      Clock::now() + std::chrono::milliseconds(waitMs);
  const std::string wait = std::to_string(waitMs) + " ms";
  os::ConnectFailure failure = os::ConnectFailure::kNone;
  std::string why;
  const auto c = os::ConnectHost(endpoint, deadline, &failure, &why);
  if (c == nullptr) {
    switch (failure) {
      case os::ConnectFailure::kAbsent:
        return Outcome(O::kAbsent, "nothing of that name: " + why);
      case os::ConnectFailure::kRefused:
        return Outcome(O::kAbsent, "nothing listens there: " + why);
      case os::ConnectFailure::kDenied: {
        HostProbe p = Outcome(O::kDenied, why);
        p.group = os::EndpointGroup(endpoint);
        return p;
      }
      case os::ConnectFailure::kBusy:
        return Outcome(O::kSilent,
                       "takes no connection within " + wait + " (busy)");
      // Failures without a case of their own end here, so a null connection cannot reach the
      // request below.
      default:
        return Outcome(O::kGarbled, "cannot be connected to: " + why);
    }
  }
  std::uint8_t request[kRequestSize];
  svf::hostlink::PutU32(request, kRequestBody);
  svf::hostlink::PutU32(request + 4, svf::hostlink::kOpJoin);
  svf::hostlink::PutU32(request + 8, 0);
  svf::hostlink::PutU32(request + 12, 0);
  if (!c->Write(request, sizeof request, deadline)) {
    return Outcome(O::kClosed,
                   "took the connection and ended it before the request "
                   "could be sent");
  }
  std::uint8_t reply[kLengthWord + kFullReply] = {};
  bool ended = false, late = false;
  std::size_t got = ReadAll(*c, reply, kLengthWord, deadline, &ended, &late);
  if (got == 0) {
    return ended ? Outcome(O::kClosed,
                           "took the connection and closed it without an "
                           "answer")
                 : Outcome(O::kSilent,
                           "takes connections but answers no request "
                           "within " +
                               wait);
  }
  // A length word cut short counts as length 0, which matches neither valid length. One to three
  // bytes thus end as kGarbled, with those bytes shown.
  const std::uint32_t length =
      got == kLengthWord ? svf::hostlink::GetU32(reply) : 0;
  // The length comes from the other side, so the body is read only when it is one of the two known
  // values. The larger, 12, exactly fills the 16 bytes of reply after the length word.
  if (got == kLengthWord && (length == kFullReply || length == kStatusOnly)) {
    got += ReadAll(*c, reply + kLengthWord, length, deadline, &ended, &late);
  }
  const std::uint8_t* body = reply + kLengthWord;
  // For length 4 a whole reply is 8 bytes, for length 12 it is 16. Ten bytes of the latter are a
  // reply broken off.
  const bool whole = got == kLengthWord + length &&
                     (length == kFullReply || length == kStatusOnly);
  if (whole) {
    const std::uint32_t status = svf::hostlink::GetU32(body + kStatusAt);
    // One non-zero half is enough for a token. A 4-byte reply has no token fields, so with status
    // 50 it passes as a refusal, while with status 0 it falls through to kGarbled.
    const bool token = length == kFullReply &&
                       (svf::hostlink::GetU32(body + kTokenLowAt) != 0 ||
                        svf::hostlink::GetU32(body + kTokenHighAt) != 0);
    // Success carries a token; a refusal carries none (or no fields).
    if ((status == 0 && token) || (status != 0 && !token)) return HostProbe{};
  }
  // The length word was right but the body stopped early. Running out of time means a silent host,
  // the end of the connection a closing one.
  if (!whole && (length == kFullReply || length == kStatusOnly)) {
    if (late) {
      return Outcome(O::kSilent, "answered " + std::to_string(got) +
                                     " bytes of a reply and then nothing "
                                     "within " +
                                     wait);
    }
    return Outcome(O::kClosed,
                   "closed the connection in the middle of its "
                   "answer (" +
                       Shown(reply, got) + ")");
  }
  // Whatever else came: a little more of it shows what speaks there.
  if (got == kLengthWord && !whole) {
    // Asks for at most the 12 bytes left in reply, whatever length was announced, and under a
    // short deadline of its own.
    got += ReadAll(*c, reply + kLengthWord, kFullReply,
                   Clock::now() + kGoneLook, &ended, &late);
  }
  return Outcome(O::kGarbled,
                 "answered with bytes that are no adapter-host reply (" +
                     Shown(reply, got) + ")");
}

// Only an absent or refusing endpoint counts as gone. A connection that succeeds, a busy endpoint
// or a denied one means that something is still there, and the wait goes on.
bool HostGoesAway(const std::string& endpoint, std::uint32_t waitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    os::ConnectFailure failure = os::ConnectFailure::kNone;
    std::string why;
    const auto c =
        os::ConnectHost(endpoint, Clock::now() + kGoneLook, &failure, &why);
    if (c == nullptr && (failure == os::ConnectFailure::kAbsent ||
                         failure == os::ConnectFailure::kRefused)) {
      return true;
    }
    // Gives up once another pause would pass the end. With waitMs 250 and instant connections it
    // looks at about 0, 100 and 200 ms, then returns false since 300 is past 250. Even waitMs 0
    // gets one look.
    if (Clock::now() + kGoneLook > end) return false;
    std::this_thread::sleep_for(kGoneLook);
  }
}

}  // namespace hbainfo
