// The simulated host's reading of requests (it serves a socket that any
// local process can reach): any sequence of request bodies on one
// connection, given to the simulator's own request handling over the
// default topology's host, ops 1 to 4 and every control op. The device
// number of a device control is mapped onto one of the devices opened for
// the input (the host hands out numbers that an input cannot know), so
// that the driver model's reading of every command is reached.
#include <cstdint>
#include <memory>

#include "harness.h"
#include "requests.h"
#include "hostlink/hostlink_wire.h"

namespace {

using svf::hostlink::GetU32;
using svf::hostlink::PutU32;

constexpr std::uint32_t kOpIoctl = 3, kOpClose = 4;
constexpr std::uint32_t kAccess = 0xC0000000u;  // read and write
const char* const kDevices[] = {
    "\\\\.\\scsi2:", "\\\\.\\scsi5:", "\\\\.\\PhysicalDrive1", "\\\\.\\TAPE0"};

svfsim::Host& TheHost() {
  static std::unique_ptr<svfsim::Host> host = svfsim::Host::Default();
  return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static std::uint64_t connection = 0;
  ++connection;
  svfsim::detail::RequestContext context;
  context.devices = &TheHost();
  context.control = &TheHost();
  context.connection = connection;
  // As from the host's own account: every control op is reached.
  context.mayControl = [] { return true; };
  std::uint32_t devices[std::size(kDevices)] = {};
  for (std::size_t i = 0; i < std::size(kDevices); ++i) {
    devices[i] = TheHost().DeviceOpen(connection, kAccess, kDevices[i]).device;
  }

  fuzz::Input in(data, size);
  while (!in.empty()) {
    fuzz::Bytes body = in.Piece();
    if (body.size() >= 8) {
      const std::uint32_t op = GetU32(body.data());
      if (op == kOpIoctl || op == kOpClose) {
        PutU32(body.data() + 4,
               devices[GetU32(body.data() + 4) % std::size(kDevices)]);
      }
    }
    (void)svfsim::detail::HandleRequest(context, body.data(), body.size());
  }
  TheHost().CloseConnection(connection);
  TheHost().ClearFaults();
  TheHost().ClearEnvelopeLog();
  return 0;
}
