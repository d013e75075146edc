// The endpoint client's reading of a host's replies: any bytes at all as
// the answer to a registry read, a device open, a device control or a
// device close, with the caller's buffers heap blocks of exactly the sizes
// given (a split control's two of them: the part up to the split, and the
// rest). A control that succeeds must not count more output than the
// bytes sent carried: the caller would read its buffer's old bytes as
// output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "harness.h"
#include "hostlink/client.h"
#include "hostlink/hostlink_wire.h"
#include "svf/platform.h"

namespace {

namespace hostlink = svf::hostlink;
using svf::hostlink::PutU32;

constexpr std::uint32_t kOpOpen = 2, kOpJoin = 5;
constexpr std::uint32_t kErrNotSupported = 50;
// A control's reply: the length word, status, byte count and n, then the
// output.
constexpr std::size_t kControlReplyHead = 16;

fuzz::Bytes gStream;  // the answer to the request that is fuzzed
bool gOpenIsFuzzed = false;
bool gAnswered = false;

fuzz::Bytes Answer(const std::uint8_t* body, std::size_t size) {
  if (size >= 4 && hostlink::GetU32(body) == kOpJoin) {
    // A new connection first asks for the token of its devices: a host
    // without op 5 answers 50, and the fuzzed bytes answer the request
    // that is fuzzed.
    fuzz::Bytes r(8);
    PutU32(r.data(), 4);
    PutU32(r.data() + 4, kErrNotSupported);
    return r;
  }
  const bool open = size >= 4 && hostlink::GetU32(body) == kOpOpen;
  if (open && !gOpenIsFuzzed) {
    // A good open, so that the control or close after it may be fuzzed.
    fuzz::Bytes r(12);
    PutU32(r.data(), 8);
    PutU32(r.data() + 4, 0);
    PutU32(r.data() + 8, 7);
    return r;
  }
  if (gAnswered) return {};
  gAnswered = true;
  return gStream;
}

// The output bytes the fuzzed reply of a control carried at most.
std::size_t Carried() {
  return gStream.size() > kControlReplyHead ? gStream.size() - kControlReplyHead
                                            : 0;
}

void CheckCount(std::uint32_t status, std::uint32_t returned) {
  if (status == svf::plat::kErrSuccess && returned > Carried()) {
    std::fprintf(stderr, "a control counted %u bytes of %zu carried\n",
                 static_cast<unsigned>(returned), Carried());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetEndpoint(Answer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t which = in.U8();
  const std::uint32_t room = in.U16();
  gStream = in.Rest();
  gAnswered = false;
  gOpenIsFuzzed = (which % 4) == 1;

  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[room + 1]);
  switch (which % 4) {
    case 0: {
      std::uint32_t type = 0, n = room;
      (void)hostlink::RegistryRead(svf::plat::kHkeyLocalMachine, "SOFTWARE\\K",
                                   "V", &type,
                                   room != 0 ? buffer.get() : nullptr, &n);
      break;
    }
    case 1: {
      svf::plat::Handle device = svf::plat::kInvalidHandle;
      (void)hostlink::DeviceOpen("\\\\.\\scsi2:", svf::plat::kGenericRead,
                                 &device);
      break;
    }
    case 2: {
      svf::plat::Handle device = svf::plat::kInvalidHandle;
      if (hostlink::DeviceOpen("\\\\.\\scsi2:", svf::plat::kGenericRead,
                               &device) == svf::plat::kErrSuccess) {
        const std::uint8_t input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::uint32_t returned = 0;
        if ((which & 0x80) != 0) {
          // Split in the middle: the client writes out only up to the
          // split, so out is a block of just that size, and the tail one
          // of the rest.
          const std::uint32_t split = room / 2;
          std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[split]);
          std::unique_ptr<std::uint8_t[]> tail(new std::uint8_t[room - split]);
          const std::uint32_t status = hostlink::DeviceControlSplit(
              device, svf::plat::kIoctlScsiMiniport, input, sizeof input,
              out.get(), room, split, tail.get(), &returned);
          CheckCount(status, returned);
        } else {
          const std::uint32_t status = hostlink::DeviceControl(
              device, svf::plat::kIoctlScsiMiniport, input, sizeof input,
              room != 0 ? buffer.get() : nullptr, room, &returned);
          CheckCount(status, returned);
        }
      }
      break;
    }
    default: {
      svf::plat::Handle device = svf::plat::kInvalidHandle;
      if (hostlink::DeviceOpen("\\\\.\\scsi2:", svf::plat::kGenericRead,
                               &device) == svf::plat::kErrSuccess) {
        hostlink::DeviceClose(device);
      }
      break;
    }
  }
  // Every input starts on a new connection.
  hostlink::Disconnect();
  return 0;
}
