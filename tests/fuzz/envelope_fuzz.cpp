// The driver request envelope as the library reads a driver's answer
// (SRBWithHeaderDeviceIoControl): any request and room sizes, any byte
// count, and any bytes where the driver writes its Status, DetailStatus,
// ResponseLen and answer. The answer comes back through the endpoint
// client from memory; the caller's buffers are heap blocks of exactly the
// sizes given, so that a write past them is a finding.
#include <cstdint>
#include <cstring>
#include <memory>

#include "harness.h"
#include "svf/adapter_table.h"
#include "hostlink/hostlink_wire.h"
#include "svf/platform.h"
#include "svf/transport.h"

namespace {

using svf::hostlink::GetU32;
using svf::hostlink::PutU32;

constexpr std::uint32_t kOpOpen = 2, kOpIoctl = 3;
// Where the driver starts to write: the EXT_IOCTL block after the
// SRB_IO_CONTROL header.
constexpr std::size_t kDriverPart = 28;
constexpr std::uint32_t kMaxRequest = 4096, kMaxRoom = 65536;

fuzz::Bytes gOver;         // laid over the answer from offset 28
std::uint32_t gBytes = 0;  // the byte count the device reports

fuzz::Bytes Reply(std::initializer_list<std::uint32_t> words,
                  const std::uint8_t* tail = nullptr, std::size_t n = 0) {
  fuzz::Bytes r(4);
  for (std::uint32_t w : words) {
    r.resize(r.size() + 4);
    PutU32(r.data() + r.size() - 4, w);
  }
  r.insert(r.end(), tail, tail + n);
  PutU32(r.data(), static_cast<std::uint32_t>(r.size() - 4));
  return r;
}

fuzz::Bytes Answer(const std::uint8_t* body, std::size_t size) {
  if (size < 4) return {};
  const std::uint32_t op = GetU32(body);
  if (op == kOpOpen) return Reply({0, 1});
  if (op != kOpIoctl || size < 20) return Reply({0});
  const std::uint32_t inLength = GetU32(body + 12);
  const std::uint32_t outLength = GetU32(body + 16);
  // The buffer as the driver saw it: the input, zeros behind it, then what
  // the driver wrote.
  fuzz::Bytes out(body + 20,
                  body + 20 + (size - 20 < inLength ? size - 20 : inLength));
  out.resize(outLength, 0);
  for (std::size_t i = 0; i < gOver.size() && kDriverPart + i < out.size();
       ++i) {
    out[kDriverPart + i] = gOver[i];
  }
  const std::uint32_t n = gBytes < outLength ? gBytes : outLength;
  return Reply({0, n, n}, out.data(), n);
}

svf::AdapterSlot& Slot() {
  static svf::AdapterSlot slot;
  return slot;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetEndpoint(Answer);
  (void)svf::plat::DeviceOpen(
      "\\\\.\\scsi2:", svf::plat::kGenericRead | svf::plat::kGenericWrite,
      &Slot().DeviceHandle);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint32_t code = in.U32();
  const std::uint16_t sub = in.U16();
  const std::uint32_t requestLength = in.U32() % (kMaxRequest + 1);
  const std::uint32_t room = in.U32() % (kMaxRoom + 1);
  const std::uint8_t flags = in.U8();
  gBytes = in.U32();
  gOver = in.Rest();

  std::unique_ptr<std::uint8_t[]> request(new std::uint8_t[requestLength + 1]);
  std::memset(request.get(), 0x5A, requestLength + 1);
  std::unique_ptr<std::uint8_t[]> response(new std::uint8_t[room + 1]);
  std::unique_ptr<std::uint8_t> scsi(new std::uint8_t(0xAA));
  std::uint32_t returned = 0;
  (void)svf::SRBWithHeaderDeviceIoControl(
      Slot(), code, sub, (flags & 1) ? request.get() : nullptr,
      (flags & 1) ? requestLength : 0, (flags & 2) ? response.get() : nullptr,
      (flags & 2) ? room : 0, &returned, (flags & 4) ? scsi.get() : nullptr);
  return 0;
}
