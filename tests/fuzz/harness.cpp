#include "harness.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "hostlink/transport.h"
#include "requests.h"  // sim/server: the simulator's request handling
#include "svf/driver_records.h"
#include "svf/hostlink_wire.h"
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

Endpoint HostEndpoint(svfsim::Host* host) {
  return [host](const std::uint8_t* body, std::size_t size) {
    svfsim::detail::RequestContext context;
    context.host = host;
    context.connection = 1;
    return svfsim::detail::HandleRequest(context, body, size);
  };
}

// --- ChangedHost ---

ChangedHost::ChangedHost(std::unique_ptr<svfsim::Host> model)
    : model_(std::move(model)) {}

svfsim::IoctlAnswer ChangedHost::DeviceIoctl(
    std::uint64_t connection, std::uint32_t device, std::uint32_t code,
    const std::vector<std::uint8_t>& in, std::uint32_t outLength) {
  namespace env = svf::drv::envelope;
  if (input_ != nullptr) {
    if (controls_ >= kControlBudget) {
      svfsim::IoctlAnswer refused;
      refused.status = svf::plat::kErrGenFailure;
      return refused;
    }
    ++controls_;
  }
  svfsim::IoctlAnswer a =
      model_->DeviceIoctl(connection, device, code, in, outLength);
  if (input_ == nullptr || input_->empty() || a.status != 0) return a;
  const std::uint8_t mask = input_->U8();
  const bool driver = code == kIoctlScsiMiniport && a.out.size() >= env::kSize;
  std::uint8_t* b = a.out.data();
  if (mask & kMaskStatus) {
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
  const std::size_t from = driver ? env::kData : 0;
  const Bytes over = input_->Piece();
  for (std::size_t i = 0; i < over.size() && from + i < a.out.size(); ++i) {
    a.out[from + i] = over[i];
  }
  return a;
}

svfsim::RegistryAnswer ChangedHost::RegistryRead(std::uint32_t root,
                                                 const std::string& key,
                                                 const std::string& value) {
  return model_->RegistryRead(root, key, value);
}
svfsim::OpenAnswer ChangedHost::DeviceOpen(std::uint64_t connection,
                                           std::uint32_t access,
                                           const std::string& path) {
  return model_->DeviceOpen(connection, access, path);
}
std::uint32_t ChangedHost::DeviceClose(std::uint64_t connection,
                                       std::uint32_t device) {
  return model_->DeviceClose(connection, device);
}
void ChangedHost::CloseConnection(std::uint64_t connection) {
  model_->CloseConnection(connection);
}
bool ChangedHost::InjectEvent(std::uint32_t adapter, std::uint32_t code,
                              std::uint32_t parameter,
                              const std::vector<std::uint8_t>& payload) {
  return model_->InjectEvent(adapter, code, parameter, payload);
}
bool ChangedHost::SetPortState(std::uint32_t adapter, std::uint32_t state) {
  return model_->SetPortState(adapter, state);
}
bool ChangedHost::SetTargetPresent(std::uint32_t adapter, std::uint32_t target,
                                   bool present) {
  return model_->SetTargetPresent(adapter, target, present);
}
bool ChangedHost::BumpCounters(std::uint32_t adapter, std::uint64_t delta) {
  return model_->BumpCounters(adapter, delta);
}
void ChangedHost::AddFault(const svfsim::Fault& fault) {
  model_->AddFault(fault);
}
void ChangedHost::AddRequestFault(const svfsim::RequestFault& fault) {
  model_->AddRequestFault(fault);
}
std::uint64_t ChangedHost::RequestCount() const {
  return model_->RequestCount();
}
void ChangedHost::ClearFaults() { model_->ClearFaults(); }
bool ChangedHost::ClearAdapterFaults(std::uint32_t adapter) {
  return model_->ClearAdapterFaults(adapter);
}
bool ChangedHost::DescribeAdapter(std::uint32_t adapter,
                                  AdapterLayout* layout) const {
  return model_->DescribeAdapter(adapter, layout);
}
std::vector<svfsim::OpenTally> ChangedHost::DeviceOpenLog() const {
  return model_->DeviceOpenLog();
}
std::vector<svfsim::EnvelopeRecord> ChangedHost::EnvelopeLog() const {
  return model_->EnvelopeLog();
}
void ChangedHost::ClearEnvelopeLog() { model_->ClearEnvelopeLog(); }
std::vector<svfsim::Host::RegistryValue> ChangedHost::RegistryValues() const {
  return model_->RegistryValues();
}
std::uint32_t ChangedHost::AdapterCount() const {
  return model_->AdapterCount();
}
std::size_t ChangedHost::PendingEvents(std::uint32_t adapter) const {
  return model_->PendingEvents(adapter);
}
bool ChangedHost::EventsRegistered(std::uint32_t adapter) const {
  return model_->EventsRegistered(adapter);
}

void PrivateNamespaceAndDirectory(const char* target) {
  namespace fs = std::filesystem;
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

std::uint64_t TransportClockMs() { return 0; }

Transport* TransportConnect(Deadline) { return new (std::nothrow) Transport; }

TransportResult TransportWrite(Transport* t, const void* data,
                               std::size_t length, Deadline) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  t->pending.insert(t->pending.end(), p, p + length);
  while (t->pending.size() >= 4) {
    const std::uint32_t n = GetU32(t->pending.data());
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
