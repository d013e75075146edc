// The fabric and the remote nodes as the adapter's port sees them: the
// name server behind CT pass-through, and the link services (RPL, RLS,
// RPS, RLIR, RNID) answered by the switch, the remote ports and the
// adapter's own port.
#include <algorithm>

#include "host_impl.h"
#include "svf/driver_records.h"

namespace svfsim::detail {
namespace {

namespace drv = svf::drv;
namespace st = drv::status;

// --- CT_IU (FC-GS) ---
namespace ct = drv::ct_iu;
namespace ns = drv::name_server;

// Well-known addresses.
constexpr std::uint32_t kDomainControllerBase = drv::kDomainControllerBase;
constexpr std::uint32_t kFabricController = drv::kFabricController;
constexpr std::uint32_t kFabricPort = drv::kFabricPort;

Bytes CtHeader(const std::uint8_t* request, std::uint16_t code) {
  Bytes r(ct::kPreambleSize, 0);
  std::copy(request, request + ct::kComparedSize, r.begin());
  drv::PutBe16(r.data() + ct::kCommand, code);
  drv::PutBe16(r.data() + ct::kMaxResidual, 0);
  return r;
}

Bytes CtRejected(const std::uint8_t* request, std::uint8_t reason,
                 std::uint8_t explanation) {
  Bytes r = CtHeader(request, ct::kReject);
  r[ct::kReason] = reason;
  r[ct::kExplanation] = explanation;
  return r;
}

struct NsEntry {
  std::uint32_t portId;
  Wwn portWwn;
  Wwn nodeWwn;
  std::vector<std::uint8_t> fc4Types;
};

// The name server's view: the adapter's own port and every present
// remote port, by port identifier.
std::vector<NsEntry> NameServer(const Adapter& a) {
  std::vector<NsEntry> out;
  std::vector<std::uint8_t> own;
  if (a.fc4Active & drv::port::kFc4Fcp) own.push_back(0x08);
  if (a.fc4Active & drv::port::kFc4Ip) own.push_back(0x05);
  out.push_back({a.portId, a.portWwn, a.nodeWwn, own});
  for (const Target* t : PresentTargets(a))
    out.push_back({t->portId, t->portWwn, t->nodeWwn, t->fc4Types});
  std::stable_sort(
      out.begin(), out.end(),
      [](const NsEntry& x, const NsEntry& y) { return x.portId < y.portId; });
  return out;
}

// --- the nodes that answer link services ---

enum class NodeKind { kNone, kSelf, kFabric, kTarget };
struct Node {
  NodeKind kind = NodeKind::kNone;
  const Target* target = nullptr;
};

Node FindByWwn(const Adapter& a, const std::uint8_t* wwn, bool port,
               bool node) {
  auto eq = [&](const Wwn& w) { return std::equal(w.begin(), w.end(), wwn); };
  if ((port && eq(a.portWwn)) || (node && eq(a.nodeWwn)))
    return {NodeKind::kSelf, nullptr};
  if (a.fabric && ((port && eq(a.fabric->switchPortWwn)) ||
                   (node && eq(a.fabric->switchNodeWwn))))
    return {NodeKind::kFabric, nullptr};
  for (const Target* t : PresentTargets(a))
    if ((port && eq(t->portWwn)) || (node && eq(t->nodeWwn)))
      return {NodeKind::kTarget, t};
  return {};
}

Node FindByPortId(const Adapter& a, std::uint32_t id) {
  if (a.fabric && (id == (kDomainControllerBase | a.fabric->domain) ||
                   id == kFabricController || id == kFabricPort))
    return {NodeKind::kFabric, nullptr};
  if (id == 0) return {};
  if (id == a.portId) return {NodeKind::kSelf, nullptr};
  for (const Target* t : PresentTargets(a))
    if (t->portId == id) return {NodeKind::kTarget, t};
  return {};
}

const ElsPolicy& PolicyOf(const Adapter& a, const Node& n) {
  if (n.kind == NodeKind::kTarget) return n.target->els;
  if (n.kind == NodeKind::kFabric) return a.fabric->els;
  return a.els;
}

// The node's answer to RNID: format, the common data (port and node WWN)
// and, for the topology format, the specific data.
Bytes RnidAccept(const Adapter& a, const Node& n, std::uint8_t format) {
  namespace ans = drv::rnid_answer;
  namespace top = drv::rnid_topology;
  RnidInfo info;
  Wwn portWwn{}, nodeWwn{};
  switch (n.kind) {
    case NodeKind::kSelf:
      portWwn = a.portWwn;
      nodeWwn = a.nodeWwn;
      info.vendorId = a.rnid.vendorId;
      info.unitType = a.mgmt.unitType;
      info.attachedNodes = a.mgmt.attachedNodes;
      info.ipVersion = static_cast<std::uint8_t>(a.mgmt.ipVersion);
      info.udpPort = a.mgmt.udpPort;
      info.ipAddress = a.mgmt.ipAddress;
      info.topologyFlags = a.mgmt.topologyFlags;
      info.physicalPort = a.fabric ? a.fabric->adapterSwitchPort : 0;
      break;
    case NodeKind::kFabric:
      portWwn = a.fabric->switchPortWwn;
      nodeWwn = a.fabric->switchNodeWwn;
      info.vendorId = "SARVEL";
      info.unitType = 4;  // switch
      info.attachedNodes =
          static_cast<std::uint32_t>(PresentTargets(a).size() + 1);
      break;
    case NodeKind::kTarget:
      portWwn = n.target->portWwn;
      nodeWwn = n.target->nodeWwn;
      info = n.target->rnid;
      break;
    case NodeKind::kNone:
      break;
  }
  const bool topology = format == drv::rnid_request::kFormatTopology;
  Bytes r(topology ? ans::kTopologyAnswerSize : ans::kSpecific, 0);
  r[ans::kFormat] = topology ? format : drv::rnid_request::kFormatCommon;
  r[ans::kCommonLength] = ans::kCommonSize;
  r[ans::kSpecificLength] = topology ? top::kSize : 0;
  std::copy(portWwn.begin(), portWwn.end(), r.begin() + ans::kPortWwn);
  std::copy(nodeWwn.begin(), nodeWwn.end(), r.begin() + ans::kNodeWwn);
  if (topology) {
    std::uint8_t* s = r.data() + ans::kSpecific;
    std::copy(
        info.vendorId.begin(),
        info.vendorId.begin() +
            std::min<std::size_t>(info.vendorId.size(), top::kVendorIdSize),
        s + top::kVendorId);
    drv::PutBe32(s + top::kAssociatedType, info.unitType);
    drv::PutBe32(s + top::kPhysicalPort, info.physicalPort);
    drv::PutBe32(s + top::kAttachedNodes, info.attachedNodes);
    s[top::kNodeManagement] = info.nodeManagement;
    s[top::kIpVersion] = info.ipVersion;
    drv::PutBe16(s + top::kUdpPort, info.udpPort);
    std::copy(info.ipAddress.begin(), info.ipAddress.end(),
              s + top::kIpAddress);
    drv::PutBe16(s + top::kTopologyFlags, info.topologyFlags);
  }
  return r;
}

bool AnswersRnid(const Adapter& a, const Node& n) {
  if (PolicyOf(a, n).reject.count(drv::els::kRnid)) return false;
  return n.kind != NodeKind::kTarget || n.target->rnid.answers;
}

// --- ELS payloads (wire order) ---

namespace els = drv::els;
namespace rpl = drv::els_rpl;

Bytes LsAcc(std::size_t size) {
  Bytes p(size, 0);
  std::copy(els::kLsAccWord, els::kLsAccWord + els::kWordSize, p.begin());
  return p;
}

Bytes LsRjt(std::uint8_t reason, std::uint8_t explanation) {
  Bytes p(els::kRejectSize, 0);
  std::copy(els::kLsRjtWord, els::kLsRjtWord + els::kWordSize, p.begin());
  p[els::kRejectReason] = reason;
  p[els::kRejectExplanation] = explanation;
  return p;
}

const std::array<std::uint32_t, 6>* LinkErrors(const Adapter& a,
                                               const Node& n) {
  static const std::array<std::uint32_t, 6> kNone{};
  if (n.kind == NodeKind::kSelf) return &a.linkCounters;
  if (n.kind == NodeKind::kTarget) return &n.target->linkErrors;
  return &kNone;
}

// The link error status block: six be32 counters.
void PutLinkErrors(std::uint8_t* p,
                   const std::array<std::uint32_t, 6>& counters) {
  static_assert(std::tuple_size_v<std::array<std::uint32_t, 6>> ==
                els::kLesbCounters);
  for (std::size_t i = 0; i < counters.size(); ++i)
    drv::PutBe32(p + 4 * i, counters[i]);
}

// RLS accept: LS_ACC word, then the link error status block.
Bytes RlsAccept(const Adapter& a, const Node& n) {
  Bytes p = LsAcc(els::kRlsAcceptSize);
  PutLinkErrors(p.data() + drv::els_rls::kAcceptLesb, *LinkErrors(a, n));
  return p;
}

// RPS accept: LS_ACC word, 2 reserved bytes, be16 flags, be32 port status,
// the link error status block, then 28 zero bytes (no loop extension).
Bytes RpsAccept(const Adapter& a, const Node& n) {
  namespace rps = drv::els_rps;
  Bytes p = LsAcc(els::kRpsAcceptSize);
  drv::PutBe32(p.data() + rps::kAcceptPortStatus,
               n.kind == NodeKind::kTarget ? n.target->portStatus : 0);
  PutLinkErrors(p.data() + rps::kAcceptLesb, *LinkErrors(a, n));
  return p;
}

// RPL accept: LS_ACC word, be32 number of ports in the fabric's list, be32
// index of the first block, then 16-byte port blocks (be32 physical port
// number, a reserved byte and the 3-byte port identifier, the port WWN) from
// that index, as many as the room and the maximum size allow.
Bytes RplAccept(const Adapter& a, const std::uint8_t* payload,
                std::uint32_t room) {
  struct Block {
    std::uint32_t physical, portId;
    Wwn wwn;
  };
  std::vector<Block> list;
  list.push_back({a.fabric->adapterSwitchPort, a.portId, a.portWwn});
  for (const Target* t : PresentTargets(a))
    list.push_back({t->switchPort, t->portId, t->portWwn});
  std::stable_sort(
      list.begin(), list.end(),
      [](const Block& x, const Block& y) { return x.physical < y.physical; });
  const std::uint32_t maxSize = drv::GetBe16(payload + rpl::kMaxSize);
  const std::uint32_t first = drv::GetPortId(payload + rpl::kStartIndex);
  std::size_t fits = room >= rpl::kAcceptBlocks
                         ? (room - rpl::kAcceptBlocks) / rpl::kBlockSize
                         : 0;
  if (maxSize != 0) fits = std::min<std::size_t>(fits, maxSize);
  const std::size_t start = std::min<std::size_t>(first, list.size());
  const std::size_t count = std::min(fits, list.size() - start);
  Bytes p = LsAcc(rpl::kAcceptBlocks + rpl::kBlockSize * count);
  drv::PutBe32(p.data() + rpl::kAcceptListLength,
               static_cast<std::uint32_t>(list.size()));
  drv::PutBe32(p.data() + rpl::kAcceptFirstIndex, first);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* b = p.data() + rpl::kAcceptBlocks + rpl::kBlockSize * i;
    drv::PutBe32(b + rpl::kBlockPhysicalPort, list[start + i].physical);
    drv::PutPortId(b + rpl::kBlockPortId, list[start + i].portId);
    std::copy(list[start + i].wwn.begin(), list[start + i].wwn.end(),
              b + rpl::kBlockPortWwn);
  }
  return p;
}

// GPN_ID and GNN_ID: one name of the port with the request's identifier.
Bytes NameById(const Adapter& a, const std::uint8_t* q, bool nodeName) {
  const std::uint32_t id =
      drv::GetPortId(q + ct::kPayload + ns::kIdRequestPortId);
  for (const NsEntry& e : NameServer(a)) {
    if (e.portId != id) continue;
    const Wwn& name = nodeName ? e.nodeWwn : e.portWwn;
    Bytes r = CtHeader(q, ct::kAccept);
    r.insert(r.end(), name.begin(), name.end());
    return r;
  }
  return CtRejected(q, ns::kReasonUnableToPerform, ns::kExplainNoPortId);
}

// The node a link service request goes to: by WWN (flag 1) or by port
// identifier (flag 4). kNone for no flag or nobody there.
Node ElsNode(const Adapter& a, const Command& c) {
  namespace d = drv::els_destination;
  const std::uint8_t* q = c.request;
  const std::uint16_t flags = drv::GetU16(q + d::kFlags);
  if (flags & d::kFlagWwn) return FindByWwn(a, q + d::kWwn, true, true);
  if (flags & d::kFlagPortId)
    return FindByPortId(a, drv::GetPortId(q + d::kPortId));
  return {};
}

// The node an RNID request goes to; *bad for a WWN type the driver
// refuses.
Node RnidNode(const Adapter& a, const Command& c, bool* bad) {
  namespace q = drv::rnid_request;
  const std::uint8_t* req = c.request;
  const std::uint16_t type = drv::GetU16(req + q::kWwnType);
  static const std::uint8_t kZero[8] = {};
  *bad = false;
  Node node;
  if (type == q::kWwnTypeNode || type == q::kWwnTypePort) {
    node = FindByWwn(a, req + q::kWwn, type == q::kWwnTypePort,
                     type == q::kWwnTypeNode);
    // The adapter answers for itself under either of its names, whatever
    // type the request gives (the library sends its own node WWN as a port
    // WWN and its own port WWN as a node WWN).
    if (node.kind == NodeKind::kNone) {
      const Node self = FindByWwn(a, req + q::kWwn, true, true);
      if (self.kind == NodeKind::kSelf) node = self;
    }
  } else if (type != 0) {
    *bad = true;
  } else if (const std::uint32_t id = drv::GetPortId(req + q::kAddressPortId);
             id != 0) {
    // The frame goes to the address's port identifier: whoever is there
    // answers, whatever the address WWN says.
    node = FindByPortId(a, id);
  } else if (!std::equal(kZero, kZero + 8, req + q::kAddressWwn)) {
    node = FindByWwn(a, req + q::kAddressWwn, true, true);
  }
  return node;
}

// The target's captured answer to an RNID of this format, or null.
const Bytes* CapturedRnid(const Node& n, std::uint8_t format) {
  if (n.kind != NodeKind::kTarget || !n.target->rnidAnswer ||
      format != drv::rnid_request::kFormatTopology)
    return nullptr;
  return &*n.target->rnidAnswer;
}

}  // namespace

const Target* ElsRequestTarget(const Adapter& a, const Command& c) {
  if (c.reqLen < drv::els_destination::kPayload + 1) return nullptr;
  const Node n = ElsNode(a, c);
  return n.kind == NodeKind::kTarget ? n.target : nullptr;
}

const Target* RnidRequestTarget(const Adapter& a, const Command& c) {
  if (c.reqLen < drv::rnid_request::kSize) return nullptr;
  bool bad = false;
  const Node n = RnidNode(a, c, &bad);
  return n.kind == NodeKind::kTarget ? n.target : nullptr;
}

Reply CtPassThrough(Adapter& a, const Command& c) {
  if (c.reqLen < ct::kPreambleSize) return Failure(st::kInvalidParameter);
  if (!a.fabric)
    return Failure(st::kDeviceNotFound);  // no name server on a loop
  const std::uint8_t* q = c.request;
  const std::uint16_t command = drv::GetBe16(q + ct::kCommand);
  const bool idRequest = c.reqLen >= ct::kPayload + ns::kIdRequestSize;
  Reply r;
  // A captured exchange answers as it did, the request's preamble over its
  // first bytes.
  for (const CtAnswer& e : a.ctAnswers) {
    if (e.request.size() != c.reqLen ||
        !std::equal(e.request.begin() + ct::kComparedSize, e.request.end(),
                    q + ct::kComparedSize))
      continue;
    r.data = e.answer;
    std::copy(q, q + ct::kComparedSize, r.data.begin());
    return r;
  }
  if (q[ct::kGsType] != ct::kGsTypeDirectory ||
      q[ct::kGsSubtype] != ct::kGsSubtypeNameServer) {
    r.data = CtRejected(q, ns::kReasonNotSupported, ns::kExplainNone);
  } else if (command == ns::kGidFt &&
             c.reqLen >= ct::kPayload + ns::kGidFtRequestSize) {
    const std::uint8_t* p = q + ct::kPayload;
    const std::uint8_t domain = p[ns::kGidFtDomain], area = p[ns::kGidFtArea];
    const std::uint8_t type = p[ns::kGidFtType];
    Bytes ids;
    for (const NsEntry& e : NameServer(a)) {
      if (std::find(e.fc4Types.begin(), e.fc4Types.end(), type) ==
          e.fc4Types.end())
        continue;
      if (domain != 0 && (e.portId >> 16) != domain) continue;
      if (domain != 0 && area != 0 && ((e.portId >> 8) & 0xFF) != area)
        continue;
      ids.insert(ids.end(), ns::kEntrySize, 0);
      drv::PutPortId(
          ids.data() + ids.size() - ns::kEntrySize + ns::kEntryPortId,
          e.portId);
    }
    if (ids.empty()) {
      r.data =
          CtRejected(q, ns::kReasonUnableToPerform, ns::kExplainNoFc4Types);
    } else {
      ids[ids.size() - ns::kEntrySize + ns::kEntryControl] = ns::kLastEntry;
      r.data = CtHeader(q, ct::kAccept);
      r.data.insert(r.data.end(), ids.begin(), ids.end());
    }
  } else if (command == ns::kGpnId && idRequest) {
    r.data = NameById(a, q, false);
  } else if (command == ns::kGnnId && idRequest) {
    r.data = NameById(a, q, true);
  } else {
    r.data = CtRejected(q, ns::kReasonNotSupported, ns::kExplainNone);
  }
  return r;
}

Reply ElsPassThrough(Adapter& a, const Command& c) {
  namespace d = drv::els_destination;
  namespace e = drv::els_response;
  if (c.reqLen < d::kPayload + 1) return Failure(st::kInvalidParameter);
  const std::uint8_t* q = c.request;
  if ((drv::GetU16(q + d::kFlags) & (d::kFlagWwn | d::kFlagPortId)) == 0)
    return Failure(st::kInvalidParameter);
  const Node node = ElsNode(a, c);
  if (node.kind == NodeKind::kNone) return Failure(st::kDeviceNotFound);

  const std::uint8_t* payload = q + d::kPayload;
  const std::uint32_t length = c.reqLen - d::kPayload;
  const std::uint8_t code = payload[0];
  const std::uint32_t payloadRoom =
      c.room > e::kHeaderSize ? c.room - e::kHeaderSize : 0;
  const ElsPolicy& policy = PolicyOf(a, node);
  Bytes p;
  const Bytes* rnid = code == drv::els::kRnid && length >= 2
                          ? CapturedRnid(node, payload[1])
                          : nullptr;
  if (node.kind == NodeKind::kTarget &&
      node.target->elsAnswers.count(code) != 0) {
    p = node.target->elsAnswers.at(code);
  } else if (rnid != nullptr) {
    p = LsAcc(els::kWordSize);
    p.insert(p.end(), rnid->begin(), rnid->end());
  } else if (policy.reject.count(code)) {
    p = LsRjt(policy.reason, policy.explanation);
  } else if (code == drv::els::kRpl && length >= 12) {
    p = node.kind == NodeKind::kFabric ? RplAccept(a, payload, payloadRoom)
                                       : LsRjt(els::kReasonNotSupported, 0);
  } else if (code == drv::els::kRls && length >= 8) {
    p = RlsAccept(a, node);
  } else if (code == drv::els::kRps && length >= 12) {
    p = RpsAccept(a, node);
  } else if (code == drv::els::kRlir) {
    p = LsAcc(4);
  } else if (code == drv::els::kRnid && length >= 2) {
    if (AnswersRnid(a, node)) {
      Bytes acc = RnidAccept(a, node, payload[1]);
      p = LsAcc(4);
      p.insert(p.end(), acc.begin(), acc.end());
    } else {
      p = LsRjt(els::kReasonNotSupported, 0);
    }
  } else {
    p = LsRjt(els::kReasonNotSupported, 0);
  }
  Reply r;
  r.data.assign(e::kHeaderSize, 0);
  std::copy(q, q + d::kSize, r.data.begin() + e::kDestination);
  drv::PutU32(r.data.data() + e::kPayloadLength,
              static_cast<std::uint32_t>(p.size()));
  r.data.insert(r.data.end(), p.begin(), p.end());
  return r;
}

Reply SendRnid(Adapter& a, const Command& c) {
  namespace q = drv::rnid_request;
  if (c.reqLen < q::kSize) return Failure(st::kInvalidParameter);
  const std::uint8_t* req = c.request;
  bool bad = false;
  const Node node = RnidNode(a, c, &bad);
  if (bad) return Failure(st::kInvalidParameter);
  if (node.kind == NodeKind::kNone) return Failure(st::kDeviceNotFound);
  const Bytes* captured = CapturedRnid(node, req[q::kFormat]);
  if (captured == nullptr && !AnswersRnid(a, node))
    return Failure(st::kError);  // the node answered LS_RJT
  Reply r;
  r.data =
      captured != nullptr ? *captured : RnidAccept(a, node, req[q::kFormat]);
  // The answer goes into the caller's buffer: what does not fit is left
  // out, and the request still succeeds.
  if (r.data.size() > c.room) r.data.resize(c.room);
  return r;
}

}  // namespace svfsim::detail
