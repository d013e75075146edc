// Helpers of the server's tests: a raw client that speaks the endpoint's
// wire format as bytes written out by the test, byte strings built from
// literal pieces, and the child-mode table of the test program.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "stream.h"  // sim/server: the server's own streams, used as a pipe

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// A piece of a message: literal bytes or the bytes of a text.
struct Piece {
  Piece(std::initializer_list<std::uint8_t> b) : bytes(b) {}
  Piece(const char* text)
      : bytes(text, text + std::char_traits<char>::length(text)) {}
  Bytes bytes;
};

inline Bytes Msg(std::initializer_list<Piece> pieces) {
  Bytes out;
  for (const Piece& p : pieces)
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

// One connection to an endpoint, carrying whatever bytes the test gives.
class RawClient {
 public:
  bool Connect(const std::string& endpoint) {
    std::string error;
    stream_ = svfsim::detail::Connect(endpoint, &error);
    error_ = error;
    return stream_ != nullptr;
  }
  const std::string& error() const { return error_; }
  void Close() { stream_.reset(); }

  bool Send(const Bytes& b) {
    return stream_ && stream_->WriteAll(b.data(), b.size());
  }

  // One reply, its length word included; false when the connection ended,
  // the reply is absurd or the deadline (a guard, not a measure) passed.
  bool Receive(Bytes* reply, svfsim::detail::Deadline deadline =
                                 svfsim::detail::kNoDeadline) {
    reply->assign(4, 0);
    if (!stream_ || !stream_->ReadAll(reply->data(), 4, nullptr, deadline)) {
      return false;
    }
    const std::uint32_t n = static_cast<std::uint32_t>((*reply)[0]) |
                            (static_cast<std::uint32_t>((*reply)[1]) << 8) |
                            (static_cast<std::uint32_t>((*reply)[2]) << 16) |
                            (static_cast<std::uint32_t>((*reply)[3]) << 24);
    if (n > (16u << 20)) return false;
    reply->resize(4 + n);
    return n == 0 || stream_->ReadAll(reply->data() + 4, n, nullptr, deadline);
  }

  // Sends a request and returns its reply; empty when the connection ended.
  Bytes Exchange(const Bytes& request) {
    Bytes reply;
    if (!Send(request) || !Receive(&reply)) return {};
    return reply;
  }

  // True when the host has ended the connection: the next read finds the
  // end of the stream.
  bool Ended() {
    std::uint8_t b;
    return !stream_ || !stream_->ReadAll(&b, 1, nullptr);
  }
  // The same, waiting for the end at most `failsafe` (a guard against a
  // host that never ends it, not a measurement): false when a byte came
  // or the time ran out first.
  bool EndedWithin(std::chrono::milliseconds failsafe) {
    if (!stream_) return true;
    std::uint8_t b;
    bool ended = false;
    return stream_->ReadSome(&b, 1, svfsim::detail::Clock::now() + failsafe,
                             &ended) == 0 &&
           ended;
  }

 private:
  std::unique_ptr<svfsim::detail::Stream> stream_;
  std::string error_;
};

// Child modes: "<program> --simtest-child NAME ARGS..." runs the child
// registered as NAME; its return value is the exit code.
using ChildMain = int (*)(const std::vector<std::string>& args);
bool RegisterChild(const char* name, ChildMain run);
#define SIMTEST_CHILD(name)                                         \
  static int SimChild_##name(const std::vector<std::string>& args); \
  static const bool SimChildRegistered_##name =                     \
      ::simtest::RegisterChild(#name, SimChild_##name);             \
  static int SimChild_##name(const std::vector<std::string>& args)

// A path the Windows program can open: under Wine, a POSIX path given by
// the build (/work/...) is reached through drive Z:.
std::string NativePath(const std::string& path);

}  // namespace simtest
