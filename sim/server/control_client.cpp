// The control client (svfsim/control.h): encodes the control ops and reads
// their replies over one stream.
#include "svfsim/control.h"

#include <algorithm>
#include <new>

#include "stream.h"
#include "hostlink/hostlink.h"
#include "wire.h"

namespace svfsim {

using wire::Bytes;
using wire::PutU32;

// Holds the one stream that all ops share. A null stream is the disconnected state: Connect fills
// it, Close empties it, and Call empties it whenever the exchange breaks off, so that connected()
// turns false without a separate flag to keep in step.
struct ControlClient::Impl {
  std::unique_ptr<detail::Stream> stream;
};

ControlClient::ControlClient() : impl_(std::make_unique<Impl>()) {}
ControlClient::~ControlClient() = default;

// An empty endpoint selects the default name. On a client that is already connected, the old
// stream is kept until the new attempt returns and is then replaced by its result, so a failed
// attempt leaves the client disconnected.
bool ControlClient::Connect(const std::string& endpoint, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  try {
    impl_->stream = detail::Connect(
        endpoint.empty() ? detail::DefaultEndpointName() : endpoint, error);
  } catch (...) {
    impl_->stream.reset();
    *error = "out of memory";
  }
  return impl_->stream != nullptr;
}

void ControlClient::Close() { impl_->stream.reset(); }

bool ControlClient::connected() const { return impl_->stream != nullptr; }

// Every op goes through here as one write and one reply, in lock step. Failures of the stream, of
// the framing or of memory all come back as kCtlStatusNotConnected; otherwise the result is the
// status word the host sent. The bytes after that word go to rest whatever the status is, which
// LoadTopology needs for its message.
std::uint32_t ControlClient::Call(std::uint32_t op, const Bytes& fields,
                                  Bytes* rest) {
  if (rest != nullptr) rest->clear();
  if (impl_->stream == nullptr) return kCtlStatusNotConnected;
  try {
    // The 4 bytes set aside are the op, which counts towards the message length. Refusing here,
    // before anything is written, keeps the connection usable; the server drops a connection that
    // announces a longer message.
    if (fields.size() > svf::hostlink::kMaxMessage - 4) {
      return kCtlStatusInvalidParameter;
    }
    Bytes request;
    request.reserve(8 + fields.size());
    // The length word counts the op and the fields but not itself: one 4-byte field gives a length
    // of 8 and 12 bytes on the stream.
    PutU32(request, static_cast<std::uint32_t>(4 + fields.size()));
    PutU32(request, op);
    wire::PutBytes(request, fields.data(), fields.size());
    std::uint8_t word[4];
    if (!impl_->stream->WriteAll(request.data(), request.size()) ||
        !impl_->stream->ReadAll(word, sizeof word, nullptr)) {
      // After a partial exchange the position in the stream is unknown. Were it left open, the
      // next call could take leftover bytes for its own reply.
      Close();
      return kCtlStatusNotConnected;
    }
    const std::uint32_t length = wire::GetU32(word);
    // A reply holds at least its 4-byte status, and the upper bound is tested before the length is
    // used to allocate memory.
    if (length < 4 || length > svf::hostlink::kMaxMessage) {
      Close();
      return kCtlStatusNotConnected;
    }
    Bytes reply(length);
    if (!impl_->stream->ReadAll(reply.data(), length, nullptr)) {
      Close();
      return kCtlStatusNotConnected;
    }
    if (rest != nullptr) rest->assign(reply.begin() + 4, reply.end());
    return wire::GetU32(reply.data());
  } catch (...) {
    Close();  // a reply half read cannot be resumed
    return kCtlStatusNotConnected;
  }
}

std::uint32_t ControlClient::Hello(std::uint32_t* version,
                                   std::uint32_t* adapters) {
  Bytes rest;
  const std::uint32_t status = Call(kCtlHello, {}, &rest);
  if (status != kCtlStatusSuccess) return status;
  // Two 32-bit words are expected. Another size leaves the caller's outputs untouched and the
  // stream open, since the reply itself was read to its end.
  if (rest.size() != 8) return kCtlStatusNotConnected;
  if (version != nullptr) *version = wire::GetU32(rest.data());
  if (adapters != nullptr) *adapters = wire::GetU32(rest.data() + 4);
  return status;
}

std::uint32_t ControlClient::EventState(std::uint32_t adapter, bool* registered,
                                        std::uint32_t* pending) {
  Bytes f, rest;
  PutU32(f, adapter);
  const std::uint32_t status = Call(kCtlEventState, f, &rest);
  if (status != kCtlStatusSuccess) return status;
  if (rest.size() != 8) return kCtlStatusNotConnected;
  if (registered != nullptr) *registered = wire::GetU32(rest.data()) != 0;
  if (pending != nullptr) *pending = wire::GetU32(rest.data() + 4);
  return status;
}

std::uint32_t ControlClient::InjectEvent(std::uint32_t adapter,
                                         std::uint32_t code,
                                         std::uint32_t parameter,
                                         const Bytes& payload) {
  Bytes f;
  PutU32(f, adapter);
  PutU32(f, code);
  PutU32(f, parameter);
  // The payload's length goes ahead of its bytes: a payload of 5 bytes makes 16 + 5 = 21 bytes of
  // fields.
  PutU32(f, static_cast<std::uint32_t>(payload.size()));
  wire::PutBytes(f, payload.data(), payload.size());
  return Call(kCtlInjectEvent, f);
}

std::uint32_t ControlClient::SetPortState(std::uint32_t adapter,
                                          std::uint32_t state) {
  Bytes f;
  PutU32(f, adapter);
  PutU32(f, state);
  return Call(kCtlSetPortState, f);
}

std::uint32_t ControlClient::SetTargetPresent(std::uint32_t adapter,
                                              std::uint32_t target,
                                              bool present) {
  Bytes f;
  PutU32(f, adapter);
  PutU32(f, target);
  PutU32(f, present ? 1 : 0);
  return Call(kCtlSetTargetPresent, f);
}

std::uint32_t ControlClient::BumpCounters(std::uint32_t adapter,
                                          std::uint64_t delta) {
  Bytes f;
  PutU32(f, adapter);
  wire::PutU64(f, delta);
  return Call(kCtlBumpCounters, f);
}

// The order and widths of these writes are the wire layout: three 32-bit words, three 64-bit
// values, then four 32-bit words, 52 bytes in all. Changing either needs the same change in
// whatever decodes the op.
std::uint32_t ControlClient::AddFault(const Fault& fault) {
  Bytes f;
  PutU32(f, fault.adapter);
  PutU32(f, fault.controlCode);
  PutU32(f, static_cast<std::uint32_t>(fault.subCode));
  wire::PutU64(f, static_cast<std::uint64_t>(fault.status));
  wire::PutU64(f, static_cast<std::uint64_t>(fault.detailStatus));
  wire::PutU64(f, static_cast<std::uint64_t>(fault.responseLen));
  PutU32(f, fault.ioctlError);
  PutU32(f, fault.openError);
  PutU32(f, fault.delayMs);
  PutU32(f, fault.count);
  return Call(kCtlAddFault, f);
}

std::uint32_t ControlClient::AddRequestFault(const RequestFault& fault) {
  Bytes f;
  PutU32(f, fault.position);
  PutU32(f, fault.kind);
  PutU32(f, fault.error);
  PutU32(f, fault.seed);
  return Call(kCtlAddRequestFault, f);
}

std::uint32_t ControlClient::RequestCount(std::uint64_t* count) {
  Bytes rest;
  const std::uint32_t status = Call(kCtlRequestCount, {}, &rest);
  wire::Reader r(rest.data(), rest.size());
  std::uint64_t v = 0;
  if (status == kCtlStatusSuccess && r.U64(&v) && r.done() &&
      count != nullptr) {
    *count = v;
  }
  return status;
}

std::uint32_t ControlClient::ClearFaults() { return Call(kCtlClearFaults, {}); }

// Sends the same op as the overload without arguments; only the adapter word, and so a body of 8
// bytes instead of 4, tells the two requests apart.
std::uint32_t ControlClient::ClearFaults(std::uint32_t adapter) {
  Bytes f;
  PutU32(f, adapter);
  return Call(kCtlClearFaults, f);
}

std::uint32_t ControlClient::DescribeAdapter(
    std::uint32_t adapter, ControlFace::AdapterLayout* layout) {
  try {
    Bytes f, rest;
    PutU32(f, adapter);
    const std::uint32_t status = Call(kCtlDescribeAdapter, f, &rest);
    if (status != kCtlStatusSuccess) return status;
    wire::Reader r(rest.data(), rest.size());
    ControlFace::AdapterLayout got;
    std::uint32_t n = 0;
    r.U32(&got.scsiPort);
    r.U32(&n);
    // The count comes from the reply, so the loop also ends at the first failed read and cannot
    // run on past the bytes received.
    for (std::uint32_t i = 0; r.ok() && i < n; ++i) {
      ControlFace::AdapterLayout::TargetLayout t;
      Bytes wwn;
      std::uint32_t present = 0;
      r.Take(sizeof t.portWwn, &wwn);
      r.U32(&present);
      // Must stay ahead of the copy, which relies on wwn holding exactly the bytes asked for.
      if (!r.ok()) break;
      std::copy(wwn.begin(), wwn.end(), t.portWwn);
      t.present = present != 0;
      got.targets.push_back(t);
    }
    // The layout is handed over only after this test, so the caller never sees a partly read one.
    if (!r.done()) return kCtlStatusNotConnected;
    if (layout != nullptr) *layout = std::move(got);
    return status;
  } catch (...) {
    return kCtlStatusNotConnected;
  }
}

// Fetches the log in pages. log must not be null, and on a status other than success it may still
// hold records from the pages read so far.
std::uint32_t ControlClient::ReadEnvelopeLog(std::vector<EnvelopeRecord>* log) {
  log->clear();
  try {
    for (;;) {
      Bytes f, rest;
      // The number of records already held is the index to go on from: after a first page of 3
      // records, the next request carries 3.
      PutU32(f, static_cast<std::uint32_t>(log->size()));
      const std::uint32_t status = Call(kCtlReadEnvelopeLog, f, &rest);
      if (status != kCtlStatusSuccess && status != kCtlStatusMoreData) {
        return status;
      }
      wire::Reader r(rest.data(), rest.size());
      std::uint32_t total = 0, count = 0;
      r.U32(&total);
      r.U32(&count);
      for (std::uint32_t i = 0; r.ok() && i < count; ++i) {
        EnvelopeRecord e;
        std::uint32_t n = 0;
        r.U32(&e.adapter);
        r.U32(&e.code);
        r.U32(&e.inLength);
        r.U32(&e.outLength);
        r.U32(&n);
        r.Take(n, &e.in);
        log->push_back(std::move(e));
      }
      if (!r.done()) return kCtlStatusNotConnected;
      if (status == kCtlStatusSuccess) return status;
      // An empty page would leave the index unchanged, and the same request would repeat without
      // end.
      if (count == 0) return kCtlStatusMoreData;  // no progress: give up
    }
  } catch (...) {
    return kCtlStatusNotConnected;
  }
}

std::uint32_t ControlClient::ClearEnvelopeLog() {
  return Call(kCtlClearEnvelopeLog, {});
}

std::uint32_t ControlClient::LoadTopology(const std::string& json,
                                          std::string* message) {
  if (message != nullptr) message->clear();
  Bytes f, rest;
  try {
    PutU32(f, static_cast<std::uint32_t>(json.size()));
    wire::PutBytes(f, json.data(), json.size());
  } catch (...) {
    return kCtlStatusNotConnected;
  }
  const std::uint32_t status = Call(kCtlLoadTopology, f, &rest);
  wire::Reader r(rest.data(), rest.size());
  std::uint32_t m = 0;
  std::string text;
  // Read for failures as well as success. When no reply came, rest is empty, the first read fails
  // and message stays empty.
  if (r.U32(&m) && r.Text(m, &text) && message != nullptr) *message = text;
  return status;
}

// The server runs its stop callback after the reply has gone out, so success means the request was
// taken, not that serving has ended.
std::uint32_t ControlClient::RequestStop() { return Call(kCtlStop, {}); }

}  // namespace svfsim
