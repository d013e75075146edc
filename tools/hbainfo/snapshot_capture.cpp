/*
 * Asks each adapter of an HBA entry-point table for its records and keeps every answer with its
 * status, so that a failing call becomes an Outcome instead of ending the run. CaptureMachine
 * resolves the adapters and hands them one by one to a Capturer, which opens the adapter, asks its
 * ports, remote ports and units, and closes it. Later steps feed on earlier ones: the discovered
 * ports give the targets, while REPORT LUNS and the mapping give the units. The Capturer announces
 * its calls with Plan before Make counts them. FailedCalls then walks the finished capture for
 * what failed.
 */
#include "snapshot_capture.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "command_support.h"
#include "fabric_text.h"
#include "text.h"

namespace hbainfo::snapshot {

namespace {

// Bounds on what the library reports, as the other commands keep them.
constexpr std::uint32_t kMaxPorts = 16;
constexpr std::uint32_t kMaxDiscoveredPorts = 4096;

// INQUIRY: the largest allocation length the library sends; the fields
// that say how much the unit sent.
constexpr HBA_UINT32 kInquiryRoom = 255;
// Both headers include the length field itself, so an answer's size is the header plus that field:
// 5 bytes plus byte 4 for standard data, 4 bytes plus the 16-bit value at offset 2 for a VPD page.
constexpr std::size_t kStandardHeader = 5;
constexpr std::size_t kStandardAdditionalLength = 4;
constexpr std::size_t kPageHeader = 4;
constexpr std::size_t kPageLength = 2;  // be16
constexpr HBA_UINT8 kEvpd = 1;
// Keep passes this size to SenseBytes whatever it was given, so each sense buffer that reaches it
// must have exactly this room.
constexpr HBA_UINT32 kSenseRoom = 96;

constexpr HBA_UINT32 kCapacitySize = 8;

// The link services' room (LS_ACC and the answer, or an 8-byte LS_RJT),
// and what the library copies of each answer.
constexpr HBA_UINT32 kElsRoom = 64;
constexpr std::size_t kRlsAnswer = 28;
constexpr std::size_t kRpsAnswer = 64;
constexpr std::size_t kRejectSize = 8;
// RNID: the general topology format, the room, and the LS_ACC word the
// library puts in front of the driver's answer.
constexpr HBA_UINT32 kTopologyFormat = 0xDF;
constexpr HBA_UINT32 kRnidRoom = 256;
constexpr std::size_t kLsAccWord = 4;

// The mapping walk's first room, in units, and how it grows (as luns).
constexpr std::uint32_t kFirstRoom = 64;
// Added to the number of units already known, so a few units that appear between two calls still
// fit.
constexpr std::uint32_t kRoomSlack = 16;
constexpr int kMaxWalks = 4;
// A reported count above this (1048576) ends the walk instead of sizing a buffer.
constexpr std::uint32_t kMaxUnits = 1u << 20;

// The calls of the capture: counted, reported, and stopped between two
// when asked.
class Calls {
 public:
  // Keeps references only: the options and the capture must outlive this object.
  Calls(const CaptureOptions& options, Capture& capture)
      : options_(options), capture_(capture) {}

  // The total grows as answers reveal more work, so progress can stand at 6 of 6 and then move on
  // to 7 of 20. Plan has to come before the matching Make, or the sink would see more calls made
  // than planned.
  void Plan(std::uint64_t n) { capture_.planned += n; }
  // Calls the planned call `what` is about to make.
  void Make(const std::string& what) {
    // Asked before the count goes up, so a call that is stopped here does not count as made.
    if (options_.stopped && options_.stopped()) throw Interrupted{};
    // Counted before the call itself runs: the sink gets the number of the call now under way.
    ++capture_.made;
    if (options_.progress) {
      options_.progress(capture_.made, capture_.planned, what);
    }
  }

 private:
  const CaptureOptions& options_;
  Capture& capture_;
};

bool OnFabric(HBA_PORTTYPE type) {
  return type == HBA_PORTTYPE_NPORT || type == HBA_PORTTYPE_NLPORT;
}

// Leaves `sense` as it is; callers fill that in themselves after a CHECK CONDITION.
void Set(Outcome& o, HBA_STATUS status) {
  o.made = true;
  o.status = status;
}

// The sense data of a CHECK CONDITION: as long as it says it is, or up
// to its last non-zero byte when it is of no known format.
Bytes SenseBytes(const std::uint8_t* sense, std::size_t room) {
  const Sense s = ParseSense(sense, room);
  // The length is clamped because it is derived from the sense data and may exceed the buffer. A
  // valid length of 18 keeps 18 of 96 bytes; in an unknown format whose last non-zero byte is at
  // offset 13, 14 bytes are kept.
  std::size_t n = s.valid ? std::min(s.length, room) : room;
  if (!s.valid) {
    while (n > 0 && sense[n - 1] == 0) --n;
  }
  // Sense data of zeros in an unknown format gives an empty result, which the topology takes as
  // "no sense" and replaces by the bare status.
  return Bytes(sense, sense + n);
}

// Helpers that name what a call is about, as messages do.
std::string PortSubject(const AdapterCapture& a, std::uint32_t port) {
  // The subject helpers serve both the progress text and FailedCalls, so a call is named alike in
  // both.
  return a.name + ", port " + std::to_string(port);
}
std::string TargetSubject(const AdapterCapture& a, const TargetCapture& t) {
  return a.name + ", " + WwnText(t.attrs.PortWWN.wwn);
}
std::string LunSubject(const AdapterCapture& a, const TargetCapture& t,
                       const LunCapture& l) {
  return TargetSubject(a, t) + ", LUN " + FcpLunText(l.lun);
}
std::string PageSubject(std::size_t page) {
  char text[32];
  std::snprintf(text, sizeof text, "INQUIRY page 0x%02x", kPages[page]);
  return text;
}
std::string CtSubject(const CtCapture& c) {
  // GID_FT asks for a whole list, so there is no single port identifier to show with it.
  if (c.command == name_server::kGidFt) return "GID_FT";
  return std::string(c.command == name_server::kGpnId ? "GPN_ID" : "GNN_ID") +
         " " + FcIdText(c.portId);
}

class Capturer {
 public:
  // One Capturer serves the adapters in turn, with a single handle open at a time.
  Capturer(const HBA_ENTRYPOINTSV2& table, const CaptureOptions& options,
           Capture& capture)
      : t_(table), options_(options), calls_(options, capture) {}

  void Adapter(AdapterCapture& a) {
    // The open is planned alone at first; the rest is added only once it has succeeded, which
    // keeps planned equal to made for an adapter that does not open.
    calls_.Plan(1 + (options_.adapterLibrary ? 1 : 0));
    if (options_.adapterLibrary) {
      calls_.Make(a.name + ": its vendor library");
      a.library = options_.adapterLibrary(a.index);
    }
    calls_.Make(a.name + ": HBA_OpenAdapter");
    // The handler takes a writable char pointer, so it gets a terminated copy of the name.
    std::vector<char> name(a.name.begin(), a.name.end());
    name.push_back('\0');
    const HBA_HANDLE h = t_.OpenAdapterHandler == nullptr
                             ? 0
                             : t_.OpenAdapterHandler(name.data());
    // The standard's open gives no status: a failed open is a handle of 0.
    Set(a.open, h == 0 ? HBA_STATUS_ERROR : HBA_STATUS_OK);
    if (h == 0) return;
    h_ = h;
    // The three are the adapter attributes, the RNID management record and the close; the fourth
    // is the mapping.
    calls_.Plan(3 + (options_.skip.luns ? 0 : 1));  // with the close
    Attributes(a);
    // At least one port is asked, even when the attributes failed or report none: 0 gives 1, 2
    // stays 2, and 40 is cut to 16. `a.ports` is therefore not empty below, and the mapping
    // planned above is really made.
    const std::uint32_t ports =
        a.attributes.ok() ? std::max<std::uint32_t>(
                                1, std::min(a.attrs.NumberOfPorts, kMaxPorts))
                          : 1;
    for (std::uint32_t p = 0; p < ports; ++p) Port(a, p);
    Management(a);
    if (!a.ports.empty()) {
      // Port 0's name is the local end of the remote calls. If its attributes failed, it has no
      // discovered ports, and only Mapping still uses the name.
      const HBA_WWN own = a.ports[0].attrs.PortWWN;
      for (TargetCapture& target : a.ports[0].discovered) {
        if (target.attributes.ok()) Target(a, own, target);
      }
      if (!options_.skip.luns) {
        // Must stand between the two target loops. It needs the units REPORT LUNS listed, and it
        // appends the ones found only by the walk. Appending during the loop below would
        // invalidate the unit reference in use there.
        Mapping(a, own);
        for (TargetCapture& target : a.ports[0].discovered) {
          for (LunCapture& lun : target.luns) Unit(a, own, target, lun);
        }
      }
    }
    calls_.Make(a.name + ": HBA_CloseAdapter");
    // The close gives no status to keep, so it cannot show up among the failed calls.
    if (t_.CloseAdapterHandler != nullptr) t_.CloseAdapterHandler(h_);
  }

 private:
  // A slot that is empty answers as the standard's "not supported".
  template <typename Slot, typename... Args>
  HBA_STATUS Call(Slot slot, Args... args) {
    // Arguments are taken by value, so whatever the call is to fill in has to be passed as a
    // pointer.
    return slot == nullptr ? HBA_STATUS_ERROR_NOT_SUPPORTED : slot(args...);
  }

  void Attributes(AdapterCapture& a) {
    calls_.Make(a.name + ": HBA_GetAdapterAttributes");
    std::memset(&a.attrs, 0, sizeof a.attrs);
    Set(a.attributes, Call(t_.GetAdapterAttributesHandler, h_, &a.attrs));
  }

  void Port(AdapterCapture& a, std::uint32_t p) {
    a.ports.emplace_back();
    OwnPortCapture& port = a.ports.back();
    port.index = p;
    const std::string subject = PortSubject(a, p);
    calls_.Plan(1 + (options_.skip.stats ? 0 : 2));
    calls_.Make(subject + ": HBA_GetAdapterPortAttributes");
    // The topology compares the records of two ports with memcmp, so bytes no call fills in,
    // padding included, have to start out equal.
    std::memset(&port.attrs, 0, sizeof port.attrs);
    Set(port.attributes,
        Call(t_.GetAdapterPortAttributesHandler, h_, p, &port.attrs));
    if (!options_.skip.stats) {
      calls_.Make(subject + ": HBA_GetPortStatistics");
      std::memset(&port.stats, 0, sizeof port.stats);
      Set(port.statistics,
          Call(t_.GetPortStatisticsHandler, h_, p, &port.stats));
      calls_.Make(subject + ": HBA_GetFC4Statistics");
      std::memset(&port.fcp, 0, sizeof port.fcp);
      // The FCP counters are asked by port name, not by index, so the attributes call has to come
      // first.
      Set(port.fcpStatistics,
          Call(t_.GetFC4StatisticsHandler, h_, port.attrs.PortWWN,
               name_server::kFc4TypeFcp, &port.fcp));
    }
    // Without attributes neither the number of discovered ports nor the port type is known, so
    // nothing further is planned for this port.
    if (!port.attributes.ok()) return;
    const std::uint32_t n =
        std::min(port.attrs.NumberofDiscoveredPorts, kMaxDiscoveredPorts);
    calls_.Plan(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      port.discovered.emplace_back();
      // Taken anew in each round, because emplace_back may move the earlier elements.
      TargetCapture& d = port.discovered.back();
      d.index = i;
      calls_.Make(subject + ", discovered port " + std::to_string(i));
      std::memset(&d.attrs, 0, sizeof d.attrs);
      Set(d.attributes,
          Call(t_.GetDiscoveredPortAttributesHandler, h_, p, i, &d.attrs));
    }
    // Set before the skip test, so the topology still learns that the port is on a fabric when the
    // exchanges are left out.
    port.onFabric = OnFabric(port.attrs.PortType);
    if (options_.skip.fabric || !port.onFabric) return;
    calls_.Plan(1);
    // The reference points into `nameServer` and may dangle after the next Ct. What is needed of
    // the list is therefore copied into `ids` before the loop below adds more exchanges.
    const CtCapture& list = Ct(port, subject, name_server::kGidFt, 0,
                               GidFtRequest(), name_server::kListRoom);
    if (!list.answer.outcome.ok()) return;
    const Bytes& answer = list.answer.data;
    // A status of OK only says that the exchange took place; the name server can still have
    // rejected the request in the answer's preamble. The size is tested first because Be16 reads
    // inside that preamble.
    if (answer.size() < name_server::kPreambleSize ||
        Be16(answer.data() + name_server::kCommand) != name_server::kAccept)
      return;
    const std::vector<std::uint32_t> ids =
        GidFtListedIds(answer.data(), answer.size());
    // Two names are asked for each identifier, so 3 listed ports plan 6 calls.
    calls_.Plan(2 * ids.size());
    for (std::uint32_t id : ids) {
      for (std::uint16_t command : {name_server::kGpnId, name_server::kGnnId}) {
        Ct(port, subject, command, id, NameByIdRequest(command, id),
           name_server::kNameRoom);
      }
    }
  }

  // Appends one exchange to the port and returns it. The answer's bytes are kept only if the call
  // succeeded; the request stays in either case.
  const CtCapture& Ct(OwnPortCapture& port, const std::string& subject,
                      std::uint16_t command, std::uint32_t id, Bytes request,
                      std::size_t room) {
    port.nameServer.emplace_back();
    CtCapture& c = port.nameServer.back();
    c.command = command;
    c.portId = id;
    c.request = std::move(request);
    calls_.Make(subject + ": " + CtSubject(c));
    Bytes answer(room, 0);
    HBA_UINT32 size = static_cast<HBA_UINT32>(room);
    Set(c.answer.outcome,
        Call(t_.SendCTPassThruV2Handler, h_, port.attrs.PortWWN,
             static_cast<void*>(c.request.data()),
             static_cast<HBA_UINT32>(c.request.size()),
             static_cast<void*>(answer.data()), &size));
    if (c.answer.outcome.ok()) {
      // The length is worked out from the answer itself, not from the size the call hands back,
      // and drops the unused end of the room.
      answer.resize(NameServerAnswerLength(command, answer.data(), room));
      c.answer.data = std::move(answer);
    }
    return c;
  }

  void Management(AdapterCapture& a) {
    calls_.Make(a.name + ": HBA_GetRNIDMgmtInfo");
    std::memset(&a.mgmt, 0, sizeof a.mgmt);
    Set(a.management, Call(t_.GetRNIDMgmtInfoHandler, h_, &a.mgmt));
  }

  void Target(AdapterCapture& a, const HBA_WWN& own, TargetCapture& d) {
    const std::string subject = TargetSubject(a, d);
    // RLS, RPS and RNID make the three; ReportLuns plans its own repeats.
    calls_.Plan((options_.skip.fabric ? 0 : 3) + (options_.skip.luns ? 0 : 1));
    if (!options_.skip.fabric) {
      // RLS: the port identifier goes in the buffer's first three bytes.
      Bytes answer(kElsRoom, 0);
      // The buffer carries the request in and the answer out. Identifier 0x010203 goes in as 01 02
      // 03.
      PutBe24(answer.data(), d.attrs.PortFcId);
      HBA_UINT32 size = kElsRoom;
      calls_.Make(subject + ": HBA_SendRLS");
      Set(d.rls.outcome, Call(t_.SendRLSHandler, h_, own, d.attrs.PortWWN,
                              static_cast<void*>(answer.data()), &size));
      ElsAnswer(d.rls, answer, size, kRlsAnswer);

      // Cleared between calls, so that no byte of the RLS answer can pass for part of the next
      // one.
      answer.assign(kElsRoom, 0);
      size = kElsRoom;
      calls_.Make(subject + ": HBA_SendRPS");
      // The agent's name and domain stay zero; the remote port is named as the object alone.
      Set(d.rps.outcome, Call(t_.SendRPSHandler, h_, own, HBA_WWN{},
                              HBA_UINT32{0}, d.attrs.PortWWN, HBA_UINT32{0},
                              static_cast<void*>(answer.data()), &size));
      ElsAnswer(d.rps, answer, size, kRpsAnswer);

      answer.assign(kRnidRoom, 0);
      size = kRnidRoom;
      calls_.Make(subject + ": HBA_SendRNIDV2");
      Set(d.rnid.outcome,
          Call(t_.SendRNIDV2Handler, h_, own, d.attrs.PortWWN, HBA_UINT32{0},
               kTopologyFormat, static_cast<void*>(answer.data()), &size));
      if (d.rnid.outcome.ok()) {
        // The size reported back is limited to the buffer before it is used as an end position. A
        // size of 76 keeps 72 bytes after the LS_ACC word; 4 or less leaves the data empty.
        const std::size_t n = std::min<std::size_t>(size, kRnidRoom);
        if (n > kLsAccWord) {
          d.rnid.data.assign(answer.begin() + kLsAccWord, answer.begin() + n);
        }
      }
    }
    if (!options_.skip.luns) ReportLuns(subject, own, d);
  }

  // What the library copied of a link service's answer: the LS_RJT of a
  // reject, else the answer's own size.
  static void ElsAnswer(Answer& into, const Bytes& answer, HBA_UINT32 size,
                        std::size_t accept) {
    // A reject too short to hold the LS_RJT keeps no data, and the topology then writes a fault
    // instead of an answer.
    if (into.outcome.status == HBA_STATUS_ERROR_ELS_REJECT &&
        size >= kRejectSize) {
      into.data.assign(answer.begin(), answer.begin() + kRejectSize);
    } else if (into.outcome.ok()) {
      into.data.assign(answer.begin(),
                       answer.begin() + std::min(accept, answer.size()));
    }
  }

  void ReportLuns(const std::string& subject, const HBA_WWN& own,
                  TargetCapture& d) {
    HBA_UINT32 room = kLunListRoom;
    Bytes data;
    std::uint32_t listLength = 0;
    for (int attempt = 1;; ++attempt) {
      // Only the first attempt was planned by the caller.
      if (attempt > 1) calls_.Plan(1);
      calls_.Make(subject + ": HBA_ScsiReportLUNsV2");
      data.assign(room, 0);
      std::uint8_t sense[kSenseRoom] = {};
      HBA_UINT32 size = room;
      HBA_UINT32 senseSize = kSenseRoom;
      HBA_UINT8 scsiStatus = 0;
      d.reportLuns.outcome = Outcome{};
      Set(d.reportLuns.outcome,
          Call(t_.ScsiReportLUNsV2Handler, h_, own, d.attrs.PortWWN,
               static_cast<void*>(data.data()), &size, &scsiStatus,
               static_cast<void*>(sense), &senseSize));
      if (d.reportLuns.outcome.status == HBA_STATUS_SCSI_CHECK_CONDITION) {
        d.reportLuns.outcome.sense = SenseBytes(sense, sizeof sense);
      }
      if (!d.reportLuns.outcome.ok()) return;
      // The buffer was zeroed, so an answer that left these bytes unwritten reads as an empty
      // list.
      listLength = Be32(data.data());
      const HBA_UINT32 next = NextLunListRoom(listLength, room, attempt);
      if (next == 0) break;
      room = next;
    }
    const std::size_t listed = LunsListed(listLength, room);
    // Cut to the header and the entries counted, so the kept bytes and `d.luns` describe the same
    // units. The length field inside the header stays as it was sent.
    data.resize(kLunListHeader + kLunEntry * listed);
    for (std::size_t k = 0; k < listed; ++k) {
      LunCapture l;
      std::memcpy(l.lun.data(), data.data() + kLunListHeader + kLunEntry * k,
                  l.lun.size());
      l.listed = true;
      d.luns.push_back(l);
    }
    d.reportLuns.data = std::move(data);
  }

  void Mapping(AdapterCapture& a, const HBA_WWN& own) {
    std::uint32_t units = 0;
    for (const TargetCapture& d : a.ports[0].discovered) {
      units += static_cast<std::uint32_t>(d.luns.size());
    }
    // 10 known units give the minimum of 64, 100 give 116.
    std::uint32_t room = std::max(kFirstRoom, units + kRoomSlack);
    std::vector<unsigned char> bytes;
    std::uint32_t found = 0;
    HBA_STATUS status = HBA_STATUS_OK;
    for (int walk = 1;; ++walk) {
      if (walk > 1) calls_.Plan(1);
      calls_.Make(a.name + ": HBA_GetFcpTargetMappingV2");
      // Sized from the offset of the entry array, because the structure ends in a variable number
      // of entries and its own size would not fit the count.
      bytes.assign(offsetof(HBA_FCPTARGETMAPPINGV2, entry) +
                       sizeof(HBA_FCPSCSIENTRYV2) * room,
                   0);
      auto* m = reinterpret_cast<HBA_FCPTARGETMAPPINGV2*>(bytes.data());
      // Goes in as the room and comes back as the number of entries found.
      m->NumberOfEntries = room;
      status = Call(t_.GetFcpTargetMappingV2Handler, h_, own, m);
      found = m->NumberOfEntries;
      // Another walk makes sense only if the count found exceeds the room; otherwise the same
      // question would be repeated. With room 64 and 100 found, the next walk has room for 116.
      if (status != HBA_STATUS_ERROR_MORE_DATA || walk == kMaxWalks ||
          found <= room || found > kMaxUnits) {
        break;
      }
      room = found + kRoomSlack;
    }
    Set(a.mapping, status);
    if (status != HBA_STATUS_OK && status != HBA_STATUS_ERROR_MORE_DATA) return;
    // After the last walk the count may still exceed the room, and only the entries within the
    // buffer exist.
    const std::uint32_t n = std::min(found, room);
    const auto* entries = reinterpret_cast<const HBA_FCPSCSIENTRYV2*>(
        bytes.data() + offsetof(HBA_FCPTARGETMAPPINGV2, entry));
    a.entries.assign(entries, entries + n);
    // Units the walk found that REPORT LUNS did not list (the library's
    // probe of a target whose REPORT LUNS failed) are asked too.
    for (const HBA_FCPSCSIENTRYV2& e : a.entries) {
      for (TargetCapture& d : a.ports[0].discovered) {
        if (!d.attributes.ok() ||
            std::memcmp(d.attrs.PortWWN.wwn, e.FcpId.PortWWN.wwn, 8) != 0)
          continue;
        FcpLun lun;
        std::memcpy(lun.data(), &e.FcpId.FcpLun, lun.size());
        // Also sees units added a moment ago, so a unit the mapping lists twice is appended once.
        const bool known =
            std::any_of(d.luns.begin(), d.luns.end(),
                        [&](const LunCapture& l) { return l.lun == lun; });
        if (!known) {
          LunCapture l;
          l.lun = lun;
          d.luns.push_back(l);
        }
        break;
      }
    }
  }

  void Unit(AdapterCapture& a, const HBA_WWN& own, const TargetCapture& d,
            LunCapture& l) {
    const std::string subject = LunSubject(a, d, l);
    HBA_UINT64 fcLun = 0;
    // The LUN travels as eight bytes in their stored order; no byte swapping takes place here or
    // in Mapping.
    std::memcpy(&fcLun, l.lun.data(), sizeof fcLun);
    // With three pages this plans 5 calls for each unit. They are made even when the first INQUIRY
    // fails.
    calls_.Plan(2 + kPages.size());
    Inquiry(subject + ": standard INQUIRY", own, d, fcLun, false, 0, l.inquiry);
    for (std::size_t i = 0; i < kPages.size(); ++i) {
      Inquiry(subject + ": " + PageSubject(i), own, d, fcLun, true, kPages[i],
              l.pages[i]);
    }
    calls_.Make(subject + ": READ CAPACITY");
    std::uint8_t data[kCapacitySize] = {};
    std::uint8_t sense[kSenseRoom] = {};
    HBA_UINT32 size = kCapacitySize;
    HBA_UINT32 senseSize = kSenseRoom;
    HBA_UINT8 scsiStatus = 0;
    Set(l.capacity.outcome,
        Call(t_.ScsiReadCapacityV2Handler, h_, own, d.attrs.PortWWN, fcLun,
             static_cast<void*>(data), &size, &scsiStatus,
             static_cast<void*>(sense), &senseSize));
    Keep(l.capacity, data, sizeof data, sense);
  }

  void Inquiry(const std::string& what, const HBA_WWN& own,
               const TargetCapture& d, HBA_UINT64 fcLun, bool vpd,
               std::uint8_t page, Answer& into) {
    calls_.Make(what);
    std::uint8_t data[kInquiryRoom] = {};
    std::uint8_t sense[kSenseRoom] = {};
    HBA_UINT32 size = kInquiryRoom;
    HBA_UINT32 senseSize = kSenseRoom;
    HBA_UINT8 scsiStatus = 0;
    Set(into.outcome,
        Call(t_.ScsiInquiryV2Handler, h_, own, d.attrs.PortWWN, fcLun,
             vpd ? kEvpd : HBA_UINT8{0}, page, static_cast<void*>(data), &size,
             &scsiStatus, static_cast<void*>(sense), &senseSize));
    // The bytes the unit says it sent, at most what was asked for.
    const std::size_t length =
        vpd ? kPageHeader + Be16(data + kPageLength)
            : kStandardHeader + data[kStandardAdditionalLength];
    // Additional length 91 gives 5 + 91 = 96 bytes and page length 16 gives 4 + 16 = 20. A claim
    // of 260 is cut to the 255 bytes of the buffer.
    Keep(into, data, std::min<std::size_t>(length, kInquiryRoom), sense);
  }

  static void Keep(Answer& into, const std::uint8_t* data, std::size_t n,
                   const std::uint8_t* sense) {
    if (into.outcome.ok()) {
      into.data.assign(data, data + n);
    } else if (into.outcome.status == HBA_STATUS_SCSI_CHECK_CONDITION) {
      into.outcome.sense = SenseBytes(sense, kSenseRoom);
    }
  }

  const HBA_ENTRYPOINTSV2& t_;
  const CaptureOptions& options_;
  Calls calls_;
  // Holds a usable handle only between the open and the close in Adapter; the other methods rely
  // on it.
  HBA_HANDLE h_ = 0;
};

}  // namespace

std::uint32_t LibraryLunNumber(const FcpLun& lun) {
  // Bytes 1 and 2 of 5 and 1 give 5 + 256 = 261. With byte 1 at 0 the result is 0 whatever byte 2
  // holds, so different LUNs can share a number.
  return lun[1] != 0 ? lun[1] + 256u * lun[2] : 0;
}

Capture CaptureMachine(const HBA_ENTRYPOINTSV2& table, const HostCheck& host,
                       const CaptureOptions& options) {
  Capture capture;
  if (!options.libraryPath.empty()) {
    // This call is counted by hand, since the Capturer with its progress and stop checks does not
    // exist yet.
    capture.planned = capture.made = 1;
    capture.library = LibraryJson(table, options.libraryPath);
  }
  Request request;
  request.keepUnnamed = static_cast<bool>(options.adapterLibrary);
  std::vector<std::string> names;
  std::vector<Target> unusable;
  const std::vector<Target> targets =
      ResolveTargets(table, request, host, &names, &unusable);
  // The count and one name per adapter, made before the plan could know.
  capture.planned += 1 + names.size();
  capture.made += 1 + names.size();
  for (const Target& target : unusable) {
    UnnamedAdapter u;
    u.index = target.index.value_or(0);
    u.why = target.unusable;
    u.name.made = true;
    u.name.status = target.nameStatus;
    if (options.adapterLibrary) {
      ++capture.planned;
      ++capture.made;
      u.library = options.adapterLibrary(u.index);
    }
    capture.unnamed.push_back(std::move(u));
  }
  // Made after the counts above, so its first progress report already includes those calls.
  Capturer capturer(table, options, capture);
  for (const Target& target : targets) {
    capture.adapters.emplace_back();
    // Stays valid while this adapter is captured; the next emplace_back may move it.
    AdapterCapture& a = capture.adapters.back();
    a.index = target.index.value_or(0);
    a.name = target.name;
    capturer.Adapter(a);
  }
  return capture;
}

// Each record points at an Outcome inside `capture`, so the capture must outlive the result and
// its vectors must not change meanwhile.
std::vector<CallRecord> FailedCalls(const Capture& capture) {
  std::vector<CallRecord> out;
  const auto note = [&](const char* call, const std::string& subject,
                        const Outcome& o) {
    // A call that was skipped is not a failure, hence the test of `made`.
    if (o.made && o.status != HBA_STATUS_OK) {
      out.push_back(CallRecord{call, subject, &o});
    }
  };
  for (const UnnamedAdapter& u : capture.unnamed) {
    note("HBA_GetAdapterName", "index " + std::to_string(u.index), u.name);
  }
  for (const AdapterCapture& a : capture.adapters) {
    note("HBA_OpenAdapter", a.name, a.open);
    note("HBA_GetAdapterAttributes", a.name, a.attributes);
    for (const OwnPortCapture& p : a.ports) {
      const std::string subject = PortSubject(a, p.index);
      note("HBA_GetAdapterPortAttributes", subject, p.attributes);
      note("HBA_GetPortStatistics", subject, p.statistics);
      note("HBA_GetFC4Statistics", subject, p.fcpStatistics);
      for (const TargetCapture& d : p.discovered) {
        note("HBA_GetDiscoveredPortAttributes",
             subject + ", discovered port " + std::to_string(d.index),
             d.attributes);
      }
      for (const CtCapture& c : p.nameServer) {
        note("HBA_SendCTPassThruV2", subject + ", " + CtSubject(c),
             c.answer.outcome);
      }
    }
    note("HBA_GetRNIDMgmtInfo", a.name, a.management);
    if (a.ports.empty()) continue;
    for (const TargetCapture& d : a.ports[0].discovered) {
      const std::string subject = TargetSubject(a, d);
      note("HBA_SendRLS", subject, d.rls.outcome);
      note("HBA_SendRPS", subject, d.rps.outcome);
      note("HBA_SendRNIDV2", subject, d.rnid.outcome);
      note("HBA_ScsiReportLUNsV2", subject, d.reportLuns.outcome);
    }
    note("HBA_GetFcpTargetMappingV2", a.name, a.mapping);
    // A second pass over the same targets, because the units are asked only after the mapping; one
    // pass would break the order of the calls.
    for (const TargetCapture& d : a.ports[0].discovered) {
      for (const LunCapture& l : d.luns) {
        const std::string subject = LunSubject(a, d, l);
        note("HBA_ScsiInquiryV2", subject + ", standard INQUIRY",
             l.inquiry.outcome);
        for (std::size_t i = 0; i < kPages.size(); ++i) {
          note("HBA_ScsiInquiryV2", subject + ", " + PageSubject(i),
               l.pages[i].outcome);
        }
        note("HBA_ScsiReadCapacityV2", subject, l.capacity.outcome);
      }
    }
  }
  return out;
}

}  // namespace hbainfo::snapshot
