// What the fuzz targets share: the endpoint client fed from memory (a
// transport of this harness in place of the socket), a simulated host
// answering through the simulator's own request handling, whose driver
// answers a fuzz input can change, and a reader of the input's bytes.
//
// Every target is a libFuzzer target (LLVMFuzzerTestOneInput) built twice:
// with clang and -fsanitize=fuzzer for fuzzing (preset fuzz, scripts/fuzz),
// and with the ordinary compilers and replay_main.cpp, which runs each
// file of the target's committed corpus once, as an ordinary test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "svfsim/host.h"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// The bytes of one input, taken from the front; past the end every read
// gives zeros (or nothing).
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}
  std::uint8_t U8() { return used_ < size_ ? data_[used_++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t lo = U8();
    return static_cast<std::uint16_t>(lo | (U8() << 8));
  }
  std::uint32_t U32() {
    const std::uint32_t lo = U16();
    return lo | (static_cast<std::uint32_t>(U16()) << 16);
  }
  // Up to n bytes (fewer at the end).
  Bytes Take(std::size_t n) {
    if (n > size_ - used_) n = size_ - used_;
    Bytes b(data_ + used_, data_ + used_ + n);
    used_ += n;
    return b;
  }
  // A piece: u16 length, then that many bytes.
  Bytes Piece() { return Take(U16()); }
  Bytes Rest() { return Take(size_ - used_); }
  bool empty() const { return used_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// What answers the endpoint client: given a request body (after its length
// word), the bytes the host sends back, length word included. A target may
// send anything at all. An answer shorter than the client expects ends the
// connection as a vanished host would.
using Endpoint =
    std::function<Bytes(const std::uint8_t* body, std::size_t size)>;
void SetEndpoint(Endpoint endpoint);

// The endpoint of a simulated host: every request goes through the
// simulator's own decoding and answering, on one connection per process of
// the client; the device requests to `devices` (the host's own device face
// or one in front of it), the control ops to `control`.
Endpoint HostEndpoint(svfsim::DeviceFace* devices,
                      svfsim::ControlFace* control);

// A device face in front of a model's, whose driver answers a fuzz input
// can change (the model's control face is served as it is). Each
// IOCTL_SCSI_MINIPORT or IOCTL_SCSI_GET_ADDRESS answer of the model is
// taken as it is and then changed by the next piece of the input given to
// Feed: u8 mask, then the fields the mask names (bit 0: u32 Status, bit 1:
// u32 DetailStatus, bit 2: u32 ResponseLen, bit 3: u32 byte count, cut to
// what the model wrote), then bytes laid over the answer's data area (for
// a driver request) or over its output (any other control). Once the input
// is used up the model's answers go out unchanged. Registry reads and
// opens are the model's.
//
// An input is answered at most kControlBudget controls by the model; the
// ones after fail at once (ERROR_GEN_FAILURE) without it. Every answer an
// input can change still reaches the library, but a changed answer that
// makes the library work through a long list (a LUN list of 2048 entries,
// each with its INQUIRY and its target list) costs one failed exchange per
// entry past the budget instead of the model's whole work, which kept the
// target to a few hundred inputs a second.
class ChangedHost : public svfsim::DeviceWrapper {
 public:
  static constexpr std::uint32_t kControlBudget = 64;

  explicit ChangedHost(std::shared_ptr<svfsim::DeviceFace> model);
  void Feed(Input* input) {
    input_ = input;
    controls_ = 0;
  }

  svfsim::IoctlAnswer DeviceIoctl(std::uint64_t connection,
                                  std::uint32_t device, std::uint32_t code,
                                  const std::vector<std::uint8_t>& in,
                                  std::uint32_t outLength) override;

 private:
  Input* input_ = nullptr;
  std::uint32_t controls_ = 0;  // answered by the model for this input
};

// Once per process: the library's named objects in a namespace of their
// own and the current directory a scratch directory (attach writes its
// log there).
void PrivateNamespaceAndDirectory(const char* target);

}  // namespace fuzz
