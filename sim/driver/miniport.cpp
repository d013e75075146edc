// The Sarvel miniport driver's command set over the model: the adapter's
// records, its statistics and RNID management data, and its event queue.
// Every answer is the whole record; the envelope code cuts it to the room.
#include <algorithm>
#include <cstring>

#include "host_impl.h"
#include "svf/driver_records.h"

namespace svfsim::detail {
namespace {

namespace drv = svf::drv;
namespace st = drv::status;

// A text into its fixed area: as many characters as fit, then NUL when
// there is room for it (a text as long as its area has none).
void PutText(Bytes& r, std::uint32_t offset, const std::string& s,
             std::uint32_t size) {
  // The NUL and the padding are the zero fill of the record, not written here, so the area must
  // still be zero when the text goes in.
  std::memcpy(r.data() + offset, s.data(),
              std::min<std::size_t>(s.size(), size));
}

void PutWwn(Bytes& r, std::uint32_t offset, const Wwn& w) {
  std::copy(w.begin(), w.end(), r.begin() + offset);
}

// The status stays 0 and responseLen stays unset, so the length reported is that of the whole
// record, even when the room holds less.
Reply Answer(Bytes data) {
  Reply r;
  r.data = std::move(data);
  return r;
}

Bytes NodeRecord(const Adapter& a) {
  namespace n = drv::node;
  Bytes r(n::kSize, 0);
  PutWwn(r, n::kNodeWwn, a.nodeWwn);
  PutText(r, n::kManufacturer, a.manufacturer, n::kTextSize);
  PutText(r, n::kModel, a.model, n::kTextSize);
  // The serial number is four raw bytes, not text, so it is copied whole with no cut and no NUL.
  std::copy(a.serial.begin(), a.serial.end(), r.begin() + n::kSerialNumber);
  PutText(r, n::kDriverVersion, a.driverVersion, n::kTextSize);
  PutText(r, n::kFirmwareVersion, a.firmwareVersion, n::kTextSize);
  PutText(r, n::kOptionRomVersion, a.optionRomVersion, n::kTextSize);
  drv::PutU16(r.data() + n::kPortCount, a.portCount);
  drv::PutU16(r.data() + n::kVendorSpecificId, a.vendorSpecificId);
  r[n::kFlags] = a.flags;
  return r;
}

Bytes ChipRecord(const Adapter& a) {
  Bytes r(drv::chip::kSize, 0);
  drv::PutU16(r.data() + drv::chip::kVendorId, a.chipVendorId);
  drv::PutU16(r.data() + drv::chip::kDeviceId, a.chipDeviceId);
  return r;
}

Bytes HwInfoRecord(const Adapter& a) {
  namespace h = drv::hwinfo;
  // The flag changes only the length of the record: the version text sits at the same offset in
  // both forms, and the bytes after it stay zero.
  Bytes r(a.extendedHwInfo ? h::kExtendedSize : h::kSize, 0);
  PutText(r, h::kHardwareVersion, a.hardwareVersion, h::kHardwareVersionSize);
  return r;
}

Bytes PortRecord(const Adapter& a) {
  namespace p = drv::port;
  Bytes r(p::kSize, 0);
  PutWwn(r, p::kPortWwn, a.portWwn);
  drv::PutPortId(r.data() + p::kPortId, a.portId);
  drv::PutU16(r.data() + p::kState, a.state);
  drv::PutU16(r.data() + p::kType, a.type);
  // The count comes from the same list that DiscoveredPort indexes, so a caller can walk from 0 to
  // count - 1. The cap keeps a large list from wrapping in 16 bits: 65536 ports would otherwise
  // read as 0.
  drv::PutU16(r.data() + p::kDiscoveredCount,
              static_cast<std::uint16_t>(
                  std::min<std::size_t>(PresentTargets(a).size(), 0xFFFF)));
  r[p::kSupportedFc4] = a.fc4Supported;
  r[p::kActiveFc4] = a.fc4Active;
  r[p::kSupportedSpeed] = a.supportedSpeed;
  r[p::kCurrentSpeed] = a.currentSpeed;
  return r;
}

Reply DiscoveredPort(const Adapter& a, const Command& c) {
  namespace q = drv::discovered_request;
  namespace d = drv::discovered;
  // The request must reach the end of the two-byte index. This has to be tested before the reads,
  // which do no length check here.
  if (c.reqLen < q::kDiscoveredIndex + 2) return Failure(st::kInvalidParameter);
  const std::uint16_t portIndex = drv::GetU16(c.request + q::kPortIndex);
  const std::uint16_t index = drv::GetU16(c.request + q::kDiscoveredIndex);
  const std::vector<const Target*> present = PresentTargets(a);
  // The adapter answers for port 0 only. The index is a position in the present list, not in
  // a.targets: with three ports listed, 0 to 2 answer and 3 fails. A position may name another
  // port once the list changes.
  if (portIndex != 0 || index >= present.size())
    return Failure(st::kInvalidIndex);
  const Target& t = *present[index];
  Bytes r(d::kSize, 0);
  PutWwn(r, d::kNodeWwn, t.nodeWwn);
  PutWwn(r, d::kPortWwn, t.portWwn);
  drv::PutPortId(r.data() + d::kPortId, t.portId);
  drv::PutU16(r.data() + d::kBus, t.bus);
  drv::PutU16(r.data() + d::kTarget, t.target);
  drv::PutU16(r.data() + d::kLoopId, t.loopId);
  return Answer(std::move(r));
}

Reply TargetList(const Adapter& a, const Command& c) {
  namespace l = drv::targets;
  namespace e = drv::target;
  // The length is tested first, so a request too short for the leading word is refused before that
  // word is read.
  if (c.reqLen < l::kRequestSize || drv::GetU32(c.request) != l::kRequestValue)
    return Failure(st::kInvalidParameter);
  const std::vector<const Target*> present = PresentTargets(a);
  // Ports past the last entry are left out without an error, and the count is that of the entries
  // written. The record keeps its full size whatever the count, with unused entries zero.
  const std::uint32_t count = static_cast<std::uint32_t>(
      std::min<std::size_t>(present.size(), l::kMaxEntries));
  Bytes r(l::kSize, 0);
  drv::PutU32(r.data() + l::kCount, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const Target& t = *present[i];
    const std::uint32_t o = l::EntryOffset(i);
    PutWwn(r, o + e::kNodeWwn, t.nodeWwn);
    PutWwn(r, o + e::kPortWwn, t.portWwn);
    drv::PutPortId(r.data() + o + e::kPortId, t.portId);
    drv::PutU16(r.data() + o + e::kBus, t.bus);
    drv::PutU16(r.data() + o + e::kTarget, t.target);
    drv::PutU16(r.data() + o + e::kLoopId, t.loopId);
  }
  return Answer(std::move(r));
}

Bytes PortStatistics(const Adapter& a) {
  Bytes r(drv::port_stats::kSize, 0);
  // Counters lie back to back, four bytes each, in the order of linkCounters: counter 2 goes 8
  // bytes past the first. The array holds six, so kCounterCount must not exceed that.
  for (std::uint32_t i = 0; i < drv::port_stats::kCounterCount; ++i)
    drv::PutU32(r.data() + drv::port_stats::kLinkFailures + 4 * i,
                a.linkCounters[i]);
  return r;
}

Bytes Fc4Statistics(const Adapter& a) {
  Bytes r(drv::fc4_stats::kSize, 0);
  // Same layout as the link counters but with 64-bit values, so the step is 8 bytes; fc4Counters
  // holds five.
  for (std::uint32_t i = 0; i < drv::fc4_stats::kCounterCount; ++i)
    drv::PutU64(r.data() + drv::fc4_stats::kInputRequests + 8 * i,
                a.fc4Counters[i]);
  return r;
}

Bytes MgmtRecord(const Adapter& a) {
  namespace m = drv::rnid_mgmt;
  const MgmtInfo& g = a.mgmt;
  Bytes r(m::kSize, 0);
  PutWwn(r, m::kWwn, g.wwn);
  // The numbers of this record are big-endian, set with the PutBe helpers, unlike those of the
  // other records. The port identifier takes a full 32-bit word here rather than the PutPortId
  // form.
  drv::PutBe32(r.data() + m::kUnitType, g.unitType);
  drv::PutBe32(r.data() + m::kPortId, g.portId);
  drv::PutBe32(r.data() + m::kAttachedNodes, g.attachedNodes);
  drv::PutBe16(r.data() + m::kIpVersion, g.ipVersion);
  drv::PutBe16(r.data() + m::kUdpPort, g.udpPort);
  std::copy(g.ipAddress.begin(), g.ipAddress.end(), r.begin() + m::kIpAddress);
  std::copy(g.reserved.begin(), g.reserved.end(), r.begin() + m::kReserved2);
  drv::PutBe16(r.data() + m::kTopologyFlags, g.topologyFlags);
  return r;
}

Reply SetMgmt(Adapter& a, const Command& c) {
  namespace w = drv::rnid_mgmt_write;
  // A short request is refused before anything is stored, so the old values stay complete.
  if (c.reqLen < w::kSize) return Failure(st::kInvalidParameter);
  // Only the IP version, the UDP port and the address can be written. The other fields of a.mgmt
  // keep their values, and MgmtRecord shows the new ones on the next read.
  a.mgmt.ipVersion = drv::GetBe16(c.request + w::kIpVersion);
  a.mgmt.udpPort = drv::GetBe16(c.request + w::kUdpPort);
  std::copy(c.request + w::kIpAddress,
            c.request + w::kIpAddress + drv::rnid_mgmt::kIpAddressSize,
            a.mgmt.ipAddress.begin());
  return Reply{};
}

Reply RegisterAen(Adapter& a, const Command& c) {
  if (c.reqLen < drv::register_aen::kSize)
    return Failure(st::kInvalidParameter);
  const std::uint32_t mask = drv::GetU32(c.request + drv::register_aen::kMask);
  // The mask is not kept: every value but kMaskNone registers the adapter in the same way.
  // Registering again leaves the queued events alone.
  if (mask != drv::register_aen::kMaskNone) {
    a.registered = true;
  } else if (a.registered) {
    // Reporting stops: what was queued is dropped with it.
    a.registered = false;
    a.queue.clear();
  }
  return Reply{};
}

// The frame that carried an RLIR report: an extended link service request
// from the fabric controller to the adapter's port.
void PutRlirFrame(std::uint8_t* slot, const Adapter& a, const Event& e,
                  std::uint32_t k) {
  // The slot arrives zeroed, and the header bytes not set here, such as the sequence fields and
  // the rest of F_CTL, rely on that.
  slot[0] = 0x22;                      // R_CTL: extended link service request
  drv::PutPortId(slot + 1, a.portId);  // D_ID
  drv::PutPortId(slot + 5, 0xFFFFFD);  // S_ID: fabric controller
  slot[8] = 0x01;                      // TYPE: extended link services
  slot[9] = 0x29;  // F_CTL: first and last sequence, sequence initiative
  // The exchange number follows the slot, so slot 3 gives 0x1003, and the same numbers come back
  // in the next read.
  drv::PutBe16(slot + 16, static_cast<std::uint16_t>(0x1000 + k));  // OX_ID
  // 0xFFFF is the Fibre Channel value for a responder exchange that is not assigned yet.
  drv::PutBe16(slot + 18, 0xFFFF);                                  // RX_ID
  std::copy(e.payload.begin(), e.payload.end(),
            slot + drv::get_aen::kFramePayload);
}

Reply GetAen(Adapter& a, const Command& c) {
  namespace g = drv::get_aen;
  namespace rec = drv::aen_record;
  if (c.room < g::kBaseLength) {
    // No room for the frame area: nothing is handed out.
    Reply r = Failure(st::kBufferTooSmall);
    // Tells the caller what room to come back with: three queued events give kBaseLength plus
    // three records. It ignores the limit on frame slots, so it can be more than the next read
    // fills.
    r.responseLen =
        g::kBaseLength +
        rec::kSize * static_cast<std::uint32_t>(
                         std::min<std::size_t>(a.queue.size(), g::kMaxRecords));
    return r;
  }
  // The check above keeps this unsigned subtraction from wrapping. Room left over for part of a
  // record is rounded down, and a room of exactly kBaseLength gives a successful answer with no
  // records.
  const std::uint32_t most =
      std::min(g::kMaxRecords, (c.room - g::kBaseLength) / rec::kSize);
  // Events in queue order, at most one RLIR per frame slot: the read stops
  // before the ninth report.
  std::uint32_t n = 0, frames = 0;
  while (n < most && n < a.queue.size()) {
    if (a.queue[n].code == drv::DrvEventRlir) {
      // Stopping, rather than skipping the report, keeps the order: events behind it wait for the
      // next read even if they need no frame.
      if (frames == g::kFrameSlots) break;
      ++frames;
    }
    ++n;
  }
  // The frame area is there in full even when no event uses it. With n at most `most`, the answer
  // never exceeds the room, so no event is cut off and then lost by the erase below.
  Bytes r(g::kBaseLength + rec::kSize * n, 0);
  std::uint32_t slot = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const Event& e = a.queue[i];
    std::uint8_t* p = r.data() + rec::kSize * i;
    drv::PutU32(p + rec::kCode, e.code);
    drv::PutU32(p + rec::kParameter, e.parameter);
    if (e.code == drv::DrvEventRlir) {
      // Other events leave this byte 0, which is also the first slot, so a reader must look at the
      // event code before using it.
      p[rec::kFrameIndex] = static_cast<std::uint8_t>(slot);
      // Slot offsets depend on n, which is why the events are counted in a pass of their own
      // before any frame is placed.
      PutRlirFrame(r.data() + g::FrameSlotOffset(n, slot), a, e, slot);
      ++slot;
    }
  }
  // Reading consumes the events. This must come after the loop, which refers to them in the queue.
  a.queue.erase(a.queue.begin(), a.queue.begin() + n);
  return Answer(std::move(r));
}

bool Online(const Adapter& a) { return a.state == drv::port::kStateOnline; }

}  // namespace

Reply RunCommand(Adapter& a, const Command& c) {
  // The first switch settles the commands that have sub-codes and refuses unknown ones. The rest
  // break out to shared checks, so an unknown command is reported ahead of a bad sub-code, and
  // that ahead of a link that is down.
  switch (c.controlCode) {
    case drv::DrvQuery:
      switch (c.subCode) {
        case drv::QueryAdapterNode:
          return Answer(NodeRecord(a));
        case drv::QueryAdapterPort:
          return Answer(PortRecord(a));
        case drv::QueryDiscoveredPort:
          return DiscoveredPort(a, c);
        case drv::QueryChip:
          return Answer(ChipRecord(a));
      }
      return Failure(st::kUnsupportedSubCode);
    case drv::DrvGetData:
      switch (c.subCode) {
        case drv::DataPortStatistics:
          return Answer(PortStatistics(a));
        case drv::DataFc4Statistics:
          return Answer(Fc4Statistics(a));
        case drv::DataTargetList:
          return TargetList(a, c);
        case drv::DataRnidMgmtInfo:
          return Answer(MgmtRecord(a));
      }
      return Failure(st::kUnsupportedSubCode);
    case drv::DrvSetData:
      switch (c.subCode) {
        case drv::DataPortStatistics:
          // One sub-code resets both sets of statistics. DataFc4Statistics is not accepted for a
          // set and ends as an unsupported sub-code.
          a.linkCounters.fill(0);
          a.fc4Counters.fill(0);
          return Reply{};
        case drv::DataRnidMgmtInfo:
          return SetMgmt(a, c);
      }
      return Failure(st::kUnsupportedSubCode);
    case drv::DrvGetHwInfo:
      // The drv:: constant is the sub-code; the unqualified name below is the function that builds
      // the record.
      if (c.subCode != drv::HwInfoRecord)
        return Failure(st::kUnsupportedSubCode);
      return Answer(HwInfoRecord(a));
    case drv::DrvRegisterAen:
    case drv::DrvGetAen:
    case drv::DrvSendRnid:
    case drv::DrvScsiPassThrough:
    case drv::DrvCtPassThrough:
    case drv::DrvElsPassThrough:
      break;
    default:
      return Failure(st::kUnsupportedCommand);
  }
  if (c.subCode != drv::kNoSubCode) return Failure(st::kUnsupportedSubCode);
  switch (c.controlCode) {
    // Events are handled ahead of the link check, so a caller can still register and read them
    // while the port is offline.
    case drv::DrvRegisterAen:
      return RegisterAen(a, c);
    case drv::DrvGetAen:
      return GetAen(a, c);
  }
  if (!Online(a)) return Failure(st::kLinkDown);
  switch (c.controlCode) {
    case drv::DrvSendRnid:
      return SendRnid(a, c);
    case drv::DrvScsiPassThrough:
      return ScsiPassThrough(a, c);
    case drv::DrvCtPassThrough:
      return CtPassThrough(a, c);
    // Only DrvElsPassThrough can get here. A command added to the break list above needs its own
    // case, or it would run as a link service request.
    default:
      return ElsPassThrough(a, c);
  }
}

}  // namespace svfsim::detail
