/*
 * Joins the endpoint client to an endpoint in memory. Each whole request written to a Transport
 * goes to the endpoint held by SetEndpoint, and the answer's bytes wait in that Transport until
 * they are read. HostEndpoint builds such an endpoint over a simulated host, and a ChangedHost
 * given as its device face edits the control answers on their way back. The endpoint is shared by
 * the whole process and must be set before the first request, which otherwise gets no bytes.
 */
#include "harness.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "hostlink/transport.h"
#include "requests.h"  // sim/server: the simulator's request handling
#include "svf/driver_records.h"
#include "hostlink/hostlink_wire.h"
#include "svf/platform.h"

namespace fuzz {

namespace {

Endpoint& TheEndpoint() {
  static Endpoint endpoint;
  return endpoint;
}

constexpr std::uint32_t kIoctlScsiMiniport = 0x0004D008u;
constexpr std::uint32_t kMaskStatus = 1, kMaskDetail = 2, kMaskResponseLen = 4,
                        kMaskBytes = 8;

}  // namespace

void SetEndpoint(Endpoint endpoint) { TheEndpoint() = std::move(endpoint); }

Endpoint HostEndpoint(svfsim::DeviceFace* devices,
                      svfsim::ControlFace* control) {
  // The two pointers are kept, not owned: both faces must outlive the endpoint.
  return [devices, control](const std::uint8_t* body, std::size_t size) {
    svfsim::detail::RequestContext context;
    context.devices = devices;
    context.control = control;
    context.connection = 1;
    return svfsim::detail::HandleRequest(context, body, size);
  };
}

// --- ChangedHost ---

ChangedHost::ChangedHost(std::shared_ptr<svfsim::DeviceFace> model)
    : DeviceWrapper(std::move(model)) {}

svfsim::IoctlAnswer ChangedHost::DeviceIoctl(
    std::uint64_t connection, std::uint32_t device, std::uint32_t code,
    const std::vector<std::uint8_t>& in, std::uint32_t outLength) {
  namespace env = svf::drv::envelope;
  // Counted only while an input is fed, and still after its bytes are used up; Feed starts the
  // count again.
  if (input_ != nullptr) {
    if (controls_ >= kControlBudget) {
      svfsim::IoctlAnswer refused;
      refused.status = svf::plat::kErrGenFailure;
      return refused;
    }
    ++controls_;
  }
  svfsim::IoctlAnswer a =
      inner().DeviceIoctl(connection, device, code, in, outLength);
  // A failed answer takes no bytes, so the next mask goes to the next control that succeeds.
  if (input_ == nullptr || input_->empty() || a.status != 0) return a;
  const std::uint8_t mask = input_->U8();
  const bool driver = code == kIoctlScsiMiniport && a.out.size() >= env::kSize;
  std::uint8_t* b = a.out.data();
  if (mask & kMaskStatus) {
    // The word is taken even if this is no driver answer: the mask alone decides how many bytes
    // are used.
    const std::uint32_t v = input_->U32();
    if (driver) svf::drv::PutU32(b + env::kStatus, v);
  }
  if (mask & kMaskDetail) {
    const std::uint32_t v = input_->U32();
    if (driver) svf::drv::PutU32(b + env::kDetailStatus, v);
  }
  if (mask & kMaskResponseLen) {
    const std::uint32_t v = input_->U32();
    if (driver) svf::drv::PutU32(b + env::kResponseLen, v);
  }
  if (mask & kMaskBytes) {
    const std::uint32_t v = input_->U32();
    if (v < a.bytesReturned) {
      a.bytesReturned = v;
      a.out.resize(v);
    }
  }
  // driver was settled before the cut above, so the data area may now begin past the end; the loop
  // then lays nothing.
  const std::size_t from = driver ? env::kData : 0;
  const Bytes over = input_->Piece();
  for (std::size_t i = 0; i < over.size() && from + i < a.out.size(); ++i) {
    a.out[from + i] = over[i];
  }
  return a;
}

void PrivateNamespaceAndDirectory(const char* target) {
  namespace fs = std::filesystem;
  // The process id keeps targets running side by side apart.
  const std::string name = std::string("svffuzz-") + target + "-" +
                           std::to_string(static_cast<long>(getpid()));
  setenv("SVFHBA_NAMESPACE", name.c_str(), 1);
  const fs::path dir = fs::temp_directory_path() / name;
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  fs::current_path(dir, ignored);
}

}  // namespace fuzz

// --- the transport under the endpoint client: memory ---

namespace svf::hostlink {

struct Transport {
  fuzz::Bytes pending;  // request bytes not yet a whole message
  fuzz::Bytes replies;  // what the endpoint answered, not yet read
  std::size_t read = 0;
};

// The clock stands still, so slow runs do not change how an input plays out.
std::uint64_t TransportClockMs() { return 0; }

Transport* TransportConnect(Deadline) { return new (std::nothrow) Transport; }

TransportResult TransportWrite(Transport* t, const void* data,
                               std::size_t length, Deadline) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  t->pending.insert(t->pending.end(), p, p + length);
  while (t->pending.size() >= 4) {
    const std::uint32_t n = GetU32(t->pending.data());
    // With n = 8, 10 pending bytes wait for more, while 12 make a whole message. Subtracting 4
    // from the size, at least 4 here, avoids the wrap that 4 + n could have.
    if (t->pending.size() - 4 < n) break;
    const fuzz::Bytes reply =
        fuzz::TheEndpoint() ? fuzz::TheEndpoint()(t->pending.data() + 4, n)
                            : fuzz::Bytes{};
    t->replies.insert(t->replies.end(), reply.begin(), reply.end());
    t->pending.erase(t->pending.begin(), t->pending.begin() + 4 + n);
  }
  return TransportResult::kDone;
}

TransportResult TransportReadSome(Transport* t, void* data, std::size_t minimum,
                                  std::size_t maximum, Deadline,
                                  std::size_t* got) {
  *got = 0;
  const std::size_t left = t->replies.size() - t->read;
  // Waiting would not help, since only a write adds replies. Nothing is consumed: with 10 bytes
  // left, a minimum of 12 fails, while 4 to 8 gives 8 and leaves 2.
  if (left < minimum) return TransportResult::kFailed;
  const std::size_t n = left < maximum ? left : maximum;
  if (n != 0) std::memcpy(data, t->replies.data() + t->read, n);
  t->read += n;
  if (t->read == t->replies.size()) {
    t->replies.clear();
    t->read = 0;
  }
  *got = n;
  return TransportResult::kDone;
}

void TransportClose(Transport* t) { delete t; }

}  // namespace svf::hostlink
