// A tiny adapter host for the endpoint client's tests: a Unix-domain socket
// server on threads of the test process. Every request it receives is
// recorded and handed to the test's handler, which says what to do: reply
// normally, send raw bytes (short, oversized or garbled replies), or close
// the connection without a word (a host that vanishes mid-call), or keep
// the request without ever answering (a host that hangs).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace svf::test {

using Bytes = std::vector<std::uint8_t>;

// Little-endian builders for the test's own messages, written apart from
// the library's encoder.
inline void AppendU16(Bytes* b, std::uint16_t v) {
  b->push_back(static_cast<std::uint8_t>(v));
  b->push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void AppendU32(Bytes* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t ReadU32(const Bytes& b, std::size_t at) {
  if (at + 4 > b.size()) return 0xDEADBEEFu;
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint16_t ReadU16(const Bytes& b, std::size_t at) {
  if (at + 2 > b.size()) return 0xBEEF;
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

struct HostAction {
  enum Kind {
    kReply,   // send the length of `bytes`, then `bytes`
    kRaw,     // send `bytes` exactly as they are, then close the connection
    kVanish,  // close the connection without replying
    kStall,   // never reply; go on reading the connection
  };
  Kind kind = kReply;
  Bytes bytes;
};

class TestHost {
 public:
  // Receives each request's message body (the bytes after the length word,
  // beginning with the op). Called on the connection's thread; handlers
  // guard their own state.
  using Handler = std::function<HostAction(const Bytes& request)>;

  explicit TestHost(Handler handler) : handler_(std::move(handler)) {}
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;
  ~TestHost() { Stop(); }

  // Listens at socketPath (removing a stale socket file first).
  bool Start(const std::string& socketPath);
  // Stops listening, closes every connection and removes the socket file.
  void Stop();

  // Every request received so far, in order of arrival.
  std::vector<Bytes> Received() const {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }
  // The number of connections accepted so far.
  int Connections() const {
    std::lock_guard<std::mutex> hold(lock_);
    return accepted_;
  }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  std::string path_;
  int listener_ = -1;
  std::thread acceptor_;
  mutable std::mutex lock_;  // guards everything below
  bool stopping_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
  std::vector<Bytes> received_;
  int accepted_ = 0;
};

}  // namespace svf::test
