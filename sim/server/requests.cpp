// Decoding, checking and answering of the endpoint's requests.
#include "requests.h"

#include <algorithm>
#include <new>
#include <utility>

#include "hostlink/hostlink.h"
#include "svfsim/control.h"

namespace svfsim::detail {

namespace {

using svf::hostlink::kMaxMessage;
using wire::Bytes;
using wire::PutU32;
using wire::Reader;

// Bytes of the fixed fields that follow the status in each op's reply;
// an error reply carries them as zeros, so a client parses every reply of
// an op the same way.
std::size_t FixedReplyFields(std::uint32_t op) {
  // Each size is a multiple of 4, since ErrorReply writes it as whole zero words. The constants
  // that end in "- 4" count the status too, which Reply has already written. An op whose reply
  // gains a fixed field needs its size changed here as well.
  switch (op) {
    case svf::hostlink::kOpRegistryRead:
      return svf::hostlink::kRegistryReplyHeader - 4;  // type, size
    case svf::hostlink::kOpDeviceOpen:
      return svf::hostlink::kOpenReplySize - 4;  // device
    case svf::hostlink::kOpDeviceIoctl:
      return svf::hostlink::kIoctlReplyHeader - 4;  // bytesReturned, n
    case svf::hostlink::kOpJoin:
      return svf::hostlink::kJoinReplySize - 4;  // token
    case kCtlHello:
      return 8;  // version, adapters
    case kCtlEventState:
      return 8;  // registered, pending
    case kCtlReadEnvelopeLog:
      return 8;  // total, count
    case kCtlLoadTopology:
      return 4;  // m
    case kCtlRequestCount:
      return 8;  // low, high
    case kCtlDescribeAdapter:
      return 8;  // scsiPort, n
    default:
      return 0;
  }
}

// A reply under construction: the length word is filled in by Finish.
class Reply {
 public:
  // The first word is a placeholder until Finish; the status is always the second word, which is
  // where the server's ReplyStatus looks for it.
  explicit Reply(std::uint32_t status) {
    bytes_.reserve(64);
    PutU32(bytes_, 0);
    PutU32(bytes_, status);
  }
  Bytes& bytes() { return bytes_; }
  // The length word does not count itself: a bare status reply is 8 bytes long and announces 4.
  // The buffer is moved out, so this is the last call on a Reply.
  Bytes Finish() {
    wire::PatchU32(bytes_, 0, static_cast<std::uint32_t>(bytes_.size() - 4));
    return std::move(bytes_);
  }

 private:
  Bytes bytes_;
};

// Hello, for example, has 8 bytes of fixed fields, so its refusal is the status and two zero
// words: 16 bytes in all, with a length word of 12.
Bytes ErrorReply(std::uint32_t op, std::uint32_t status) {
  Reply r(status);
  for (std::size_t i = 0; i < FixedReplyFields(op) / 4; ++i)
    PutU32(r.bytes(), 0);
  return r.Finish();
}

Bytes StatusReply(std::uint32_t status) { return Reply(status).Finish(); }

// A false from the control face gives the same status 87 as a malformed request, so the client
// cannot tell the two apart.
Bytes BoolReply(bool ok) {
  return StatusReply(ok ? kStatusSuccess : kStatusInvalidParameter);
}

// --- ops 1 to 4: the device face ---

Bytes RegistryRead(const RequestContext& c, Reader& r) {
  std::uint32_t root = 0;
  std::uint16_t n = 0, m = 0;
  std::string key, value;
  // The reads go unchecked one by one; the done() test after them stands for all, so no field may
  // be used before it. Each length must be read just ahead of its text.
  r.U32(&root);
  r.U16(&n);
  r.Text(n, &key);
  r.U16(&m);
  r.Text(m, &value);
  if (!r.done()) {
    return ErrorReply(svf::hostlink::kOpRegistryRead, kStatusInvalidParameter);
  }
  RegistryAnswer a = c.devices->RegistryRead(root, key, value);
  // The comma puts both resets under the if: whatever the device face left in a failed answer, the
  // reply has type 0 and size 0, the same form as ErrorReply's.
  if (a.status != kStatusSuccess) a.data.clear(), a.type = 0;
  // The header constant includes the status but not the length word, which kMaxMessage does not
  // cover either. A value too large for one reply is refused whole, never cut.
  if (a.data.size() > kMaxMessage - svf::hostlink::kRegistryReplyHeader) {
    return ErrorReply(svf::hostlink::kOpRegistryRead, kStatusInternalError);
  }
  // The whole value: the client applies its reader's buffer size.
  Reply out(a.status);
  PutU32(out.bytes(), a.type);
  PutU32(out.bytes(), static_cast<std::uint32_t>(a.data.size()));
  wire::PutBytes(out.bytes(), a.data.data(), a.data.size());
  return out.Finish();
}

// The device is opened for c.connection, which the server sets to the number of the connection's
// group, so that joined connections reach each other's devices. A failed open reports device 0
// whatever the face returned.
Bytes DeviceOpen(const RequestContext& c, Reader& r) {
  std::uint32_t access = 0;
  std::uint16_t n = 0;
  std::string path;
  r.U32(&access);
  r.U16(&n);
  r.Text(n, &path);
  if (!r.done()) {
    return ErrorReply(svf::hostlink::kOpDeviceOpen, kStatusInvalidParameter);
  }
  const OpenAnswer a = c.devices->DeviceOpen(c.connection, access, path);
  Reply out(a.status);
  PutU32(out.bytes(), a.status == kStatusSuccess ? a.device : 0);
  return out.Finish();
}

Bytes DeviceIoctl(const RequestContext& c, Reader& r) {
  std::uint32_t device = 0, code = 0, inLength = 0, outLength = 0;
  r.U32(&device);
  r.U32(&code);
  r.U32(&inLength);
  r.U32(&outLength);
  // The output must fit a reply; the input is what remains, exactly.
  if (!r.ok() || r.remaining() != inLength ||
      outLength > kMaxMessage - svf::hostlink::kIoctlReplyHeader) {
    return ErrorReply(svf::hostlink::kOpDeviceIoctl, kStatusInvalidParameter);
  }
  Bytes in;
  // This needs no check of its own, as the test above found exactly inLength bytes left. With
  // inLength 100 the whole body is 120 bytes: the op, four words and the input.
  r.Take(inLength, &in);
  IoctlAnswer a =
      c.devices->DeviceIoctl(c.connection, device, code, in, outLength);
  // A failed control hands nothing back: the client reports the status
  // alone.
  if (a.status != kStatusSuccess) a.out.clear(), a.bytesReturned = 0;
  // The client asked for at most outLength bytes, so a longer answer is cut. With outLength 16 and
  // an answer of 20 bytes that also reports 20 returned, both words of the reply say 16.
  if (a.out.size() > outLength) a.out.resize(outLength);
  Reply out(a.status);
  PutU32(out.bytes(), std::min(a.bytesReturned, outLength));
  PutU32(out.bytes(), static_cast<std::uint32_t>(a.out.size()));
  wire::PutBytes(out.bytes(), a.out.data(), a.out.size());
  return out.Finish();
}

Bytes DeviceClose(const RequestContext& c, Reader& r) {
  std::uint32_t device = 0;
  r.U32(&device);
  if (!r.done()) return StatusReply(kStatusInvalidParameter);
  return StatusReply(c.devices->DeviceClose(c.connection, device));
}

// Dispatch has checked that c.join is set; calling an empty std::function would throw. The token
// travels as two words, low half first, and is zero unless the join succeeded.
Bytes Join(const RequestContext& c, Reader& r) {
  std::uint64_t token = 0;
  r.U64(&token);
  if (!r.done())
    return ErrorReply(svf::hostlink::kOpJoin, kStatusInvalidParameter);
  std::uint64_t group = 0;
  const std::uint32_t status = c.join(token, &group);
  Reply out(status);
  if (status != kStatusSuccess) group = 0;
  PutU32(out.bytes(), static_cast<std::uint32_t>(group));
  PutU32(out.bytes(), static_cast<std::uint32_t>(group >> 32));
  return out.Finish();
}

// --- control ops: the control face ---

Bytes Hello(const RequestContext& c, Reader& r) {
  if (!r.done()) return ErrorReply(kCtlHello, kStatusInvalidParameter);
  Reply out(kStatusSuccess);
  PutU32(out.bytes(), kControlVersion);
  PutU32(out.bytes(), c.control->AdapterCount());
  return out.Finish();
}

Bytes EventState(const RequestContext& c, Reader& r) {
  std::uint32_t adapter = 0;
  r.U32(&adapter);
  if (!r.done()) return ErrorReply(kCtlEventState, kStatusInvalidParameter);
  // Adapters count from 0, so with two of them 0 and 1 pass. The check comes before the control
  // face is asked about the adapter.
  if (adapter >= c.control->AdapterCount()) {
    return ErrorReply(kCtlEventState, kStatusInvalidParameter);
  }
  const std::size_t pending = c.control->PendingEvents(adapter);
  Reply out(kStatusSuccess);
  PutU32(out.bytes(), c.control->EventsRegistered(adapter) ? 1 : 0);
  // The count is capped rather than truncated: where size_t has 64 bits, 0x100000000 pending
  // events would otherwise be reported as 0.
  PutU32(out.bytes(), static_cast<std::uint32_t>(
                          std::min<std::size_t>(pending, 0xFFFFFFFFu)));
  return out.Finish();
}

Bytes InjectEvent(const RequestContext& c, Reader& r) {
  std::uint32_t adapter = 0, code = 0, parameter = 0, n = 0;
  Bytes payload;
  r.U32(&adapter);
  r.U32(&code);
  r.U32(&parameter);
  r.U32(&n);
  // The order matters: n is held against the payload limit before Take copies anything, and done()
  // comes last to refuse bytes left behind the payload. Whether the adapter exists is for the
  // control face to say.
  if (!r.ok() || n > kRlirPayloadSize || !r.Take(n, &payload) || !r.done()) {
    return StatusReply(kStatusInvalidParameter);
  }
  return BoolReply(c.control->InjectEvent(adapter, code, parameter, payload));
}

Bytes SetPortState(const RequestContext& c, Reader& r) {
  std::uint32_t adapter = 0, state = 0;
  r.U32(&adapter);
  r.U32(&state);
  if (!r.done()) return StatusReply(kStatusInvalidParameter);
  return BoolReply(c.control->SetPortState(adapter, state));
}

Bytes SetTargetPresent(const RequestContext& c, Reader& r) {
  std::uint32_t adapter = 0, target = 0, present = 0;
  r.U32(&adapter);
  r.U32(&target);
  r.U32(&present);
  // Only 0 and 1 are accepted, so that no other number is silently taken for "absent" by the
  // comparison below.
  if (!r.done() || present > 1) return StatusReply(kStatusInvalidParameter);
  return BoolReply(c.control->SetTargetPresent(adapter, target, present == 1));
}

Bytes BumpCounters(const RequestContext& c, Reader& r) {
  std::uint32_t adapter = 0;
  std::uint64_t delta = 0;
  r.U32(&adapter);
  r.U64(&delta);
  if (!r.done()) return StatusReply(kStatusInvalidParameter);
  return BoolReply(c.control->BumpCounters(adapter, delta));
}

Bytes AddFault(const RequestContext& c, Reader& r) {
  // The fields are read in the order in which the client sends them, with mixed widths (the three
  // I64 among 32-bit ones), so neither the order nor a type can change on one side alone.
  Fault f;
  r.U32(&f.adapter);
  r.U32(&f.controlCode);
  r.I32(&f.subCode);
  r.I64(&f.status);
  r.I64(&f.detailStatus);
  r.I64(&f.responseLen);
  r.U32(&f.ioctlError);
  r.U32(&f.openError);
  r.U32(&f.delayMs);
  r.U32(&f.count);
  if (!r.done()) return StatusReply(kStatusInvalidParameter);
  c.control->AddFault(f);
  return StatusReply(kStatusSuccess);
}

Bytes AddRequestFault(const RequestContext& c, Reader& r) {
  RequestFault f;
  r.U32(&f.position);
  r.U32(&f.kind);
  r.U32(&f.error);
  r.U32(&f.seed);
  // The kind is tested as a range, which holds only while kFail is the lowest and kShortAnswer the
  // highest; a kind added outside them would be refused here.
  if (!r.done() || f.position == 0 || f.kind < RequestFault::kFail ||
      f.kind > RequestFault::kShortAnswer) {
    return StatusReply(kStatusInvalidParameter);
  }
  c.control->AddRequestFault(f);
  return StatusReply(kStatusSuccess);
}

Bytes RequestCount(const RequestContext& c, Reader& r) {
  if (!r.done()) return ErrorReply(kCtlRequestCount, kStatusInvalidParameter);
  Reply out(kStatusSuccess);
  wire::PutU64(out.bytes(), c.control->RequestCount());
  return out.Finish();
}

Bytes ClearFaults(const RequestContext& c, Reader& r) {
  // Two forms share this op: with nothing after the op the faults of the whole host are cleared,
  // with one adapter number only that adapter's. The empty form must be tested before anything is
  // read.
  if (r.done()) {
    c.control->ClearFaults();
    return StatusReply(kStatusSuccess);
  }
  std::uint32_t adapter = 0;
  r.U32(&adapter);
  if (!r.done() || adapter >= c.control->AdapterCount()) {
    return StatusReply(kStatusInvalidParameter);
  }
  // The adapter number is known to be in range by now, so a false is answered as "not supported"
  // and not as a bad parameter.
  return StatusReply(c.control->ClearAdapterFaults(adapter)
                         ? kStatusSuccess
                         : kStatusNotSupported);
}

Bytes DescribeAdapter(const RequestContext& c, Reader& r) {
  std::uint32_t adapter = 0;
  r.U32(&adapter);
  if (!r.done() || adapter >= c.control->AdapterCount()) {
    return ErrorReply(kCtlDescribeAdapter, kStatusInvalidParameter);
  }
  ControlFace::AdapterLayout layout;
  if (!c.control->DescribeAdapter(adapter, &layout)) {
    return ErrorReply(kCtlDescribeAdapter, kStatusNotSupported);
  }
  Reply out(kStatusSuccess);
  PutU32(out.bytes(), layout.scsiPort);
  PutU32(out.bytes(), static_cast<std::uint32_t>(layout.targets.size()));
  // The records follow each other with no length of their own; the client steps through them by
  // the count. sizeof gives the name's full size only while portWwn is an array, not a pointer.
  for (const ControlFace::AdapterLayout::TargetLayout& t : layout.targets) {
    wire::PutBytes(out.bytes(), t.portWwn, sizeof t.portWwn);
    PutU32(out.bytes(), t.present ? 1 : 0);
  }
  return out.Finish();
}

// Log records from `first` on, as many as one reply holds; the first of
// them always goes in, its bytes cut to fit if need be. Only those are
// copied out of the host.
Bytes ReadEnvelopeLog(const RequestContext& c, Reader& r) {
  constexpr std::size_t kReplyFixed = 4 + 4 + 4;  // status, total, count
  // This must match the five words written for each record in the loop below, as the host uses it
  // to work out how many records fit. A record with 100 input bytes takes 120.
  constexpr std::size_t kRecordFixed = 5 * 4;     // adapter .. n
  std::uint32_t first = 0;
  r.U32(&first);
  if (!r.done())
    return ErrorReply(kCtlReadEnvelopeLog, kStatusInvalidParameter);
  std::size_t total = 0;
  const std::vector<EnvelopeRecord> part = c.control->EnvelopeLogPart(
      first, kMaxMessage - kReplyFixed, kRecordFixed, &total);
  // With 20 records in the log, a request from 10 that gets 5 is answered "more data", and the
  // client goes on from 15; if that brings the last 5, the status is 0. A `first` past the end
  // also gives 0. Widening `first` keeps the sum from wrapping at 32 bits where size_t is larger.
  Reply out(std::size_t{first} + part.size() >= total ? kStatusSuccess
                                                      : kStatusMoreData);
  PutU32(out.bytes(), static_cast<std::uint32_t>(total));
  PutU32(out.bytes(), static_cast<std::uint32_t>(part.size()));
  for (const EnvelopeRecord& e : part) {
    PutU32(out.bytes(), e.adapter);
    PutU32(out.bytes(), e.code);
    PutU32(out.bytes(), e.inLength);
    PutU32(out.bytes(), e.outLength);
    // This is the number of bytes that follow, which can be less than inLength when the record was
    // cut to fit.
    PutU32(out.bytes(), static_cast<std::uint32_t>(e.in.size()));
    wire::PutBytes(out.bytes(), e.in.data(), e.in.size());
  }
  return out.Finish();
}

Bytes ClearEnvelopeLog(const RequestContext& c, Reader& r) {
  if (!r.done()) return StatusReply(kStatusInvalidParameter);
  c.control->ClearEnvelopeLog();
  return StatusReply(kStatusSuccess);
}

Bytes LoadTopology(const RequestContext& c, Reader& r) {
  std::uint32_t n = 0;
  std::string json;
  r.U32(&n);
  if (!r.ok() || !r.Text(n, &json) || !r.done()) {
    return ErrorReply(kCtlLoadTopology, kStatusInvalidParameter);
  }
  std::string message;
  std::uint32_t status = kStatusSuccess;
  // The new host is built completely before the server is touched, so a topology that does not
  // parse leaves the served host and its open devices as they were.
  std::unique_ptr<Host> next = Host::FromJson(json, &message);
  if (next == nullptr) {
    status = kStatusInvalidData;
    if (message.empty()) message = "the topology was refused";
  } else if (!c.replaceHost) {
    status = kStatusNotSupported;
    message = "this server cannot change its host";
  } else if (!c.replaceHost(std::shared_ptr<Host>(std::move(next)), &message)) {
    status = kStatusGenFailure;
  } else {
    // A success carries no text, even if parsing or replacing left some in the message.
    message.clear();
  }
  // After a replacement c.devices and c.control still point to the old host, which the server
  // keeps alive until this request is answered. Unlike most refusals, a failure here has text
  // behind its fixed field.
  Reply out(status);
  PutU32(out.bytes(), static_cast<std::uint32_t>(message.size()));
  wire::PutBytes(out.bytes(), message.data(), message.size());
  return out.Finish();
}

Bytes Stop(const RequestContext& c, Reader& r) {
  if (!r.done()) return StatusReply(kStatusInvalidParameter);
  if (!c.canStop) return StatusReply(kStatusNotSupported);
  // Setting the flag is all that may be done here: the reply is not yet written, and Server::Stop
  // joins the very thread this runs on.
  c.stopRequested = true;
  return StatusReply(kStatusSuccess);
}

// The op has already been read, so each handler's reader starts at its first field. A new op needs
// a case here and, if its reply has fixed fields, one in FixedReplyFields.
Bytes Dispatch(const RequestContext& c, std::uint32_t op, Reader& r) {
  switch (op) {
    case svf::hostlink::kOpRegistryRead:
      return RegistryRead(c, r);
    case svf::hostlink::kOpDeviceOpen:
      return DeviceOpen(c, r);
    case svf::hostlink::kOpDeviceIoctl:
      return DeviceIoctl(c, r);
    case svf::hostlink::kOpDeviceClose:
      return DeviceClose(c, r);
    case svf::hostlink::kOpJoin:
      // The bare status, without the token's zeros, is the same answer an unknown op gets below.
      if (!c.join) return StatusReply(kStatusNotSupported);
      return Join(c, r);
    case kCtlHello:
      return Hello(c, r);
    case kCtlInjectEvent:
      return InjectEvent(c, r);
    case kCtlSetPortState:
      return SetPortState(c, r);
    case kCtlSetTargetPresent:
      return SetTargetPresent(c, r);
    case kCtlBumpCounters:
      return BumpCounters(c, r);
    case kCtlAddFault:
      return AddFault(c, r);
    case kCtlClearFaults:
      return ClearFaults(c, r);
    case kCtlReadEnvelopeLog:
      return ReadEnvelopeLog(c, r);
    case kCtlClearEnvelopeLog:
      return ClearEnvelopeLog(c, r);
    case kCtlLoadTopology:
      return LoadTopology(c, r);
    case kCtlStop:
      return Stop(c, r);
    case kCtlEventState:
      return EventState(c, r);
    case kCtlAddRequestFault:
      return AddRequestFault(c, r);
    case kCtlRequestCount:
      return RequestCount(c, r);
    case kCtlDescribeAdapter:
      return DescribeAdapter(c, r);
    default:
      return StatusReply(kStatusNotSupported);
  }
}

}  // namespace

Bytes HandleRequest(const RequestContext& context, const std::uint8_t* body,
                    std::size_t size) {
  Reader r(body, size);
  std::uint32_t op = 0;
  if (!r.U32(&op)) return UnframedReply();
  // An exception that left this function would make the server drop the connection; caught here,
  // it costs the client only this one request.
  try {
    // Permission is settled before any field is decoded, so a client without it gets status 5 even
    // for a malformed or unknown control op. mayControl is asked for these ops only; an empty one
    // must be tested first, as calling it would throw.
    if (op >= svf::hostlink::kFirstHostOp &&
        !(context.mayControl && context.mayControl())) {
      return ErrorReply(op, kStatusAccessDenied);
    }
    return Dispatch(context, op, r);
  } catch (const std::bad_alloc&) {
    return ErrorReply(op, kStatusNotEnoughMemory);
  } catch (...) {
    return ErrorReply(op, kStatusInternalError);
  }
}

// Lets the server refuse requests on a connection beyond its cap, where the body is dropped and
// only the op is kept. An op of 0, from a body too short to hold one, gives a bare status.
Bytes RefusalReply(std::uint32_t op, std::uint32_t status) {
  return ErrorReply(op, status);
}

Bytes UnframedReply() {
  Bytes b;
  PutU32(b, 4);
  PutU32(b, kStatusInvalidParameter);
  return b;
}

}  // namespace svfsim::detail
