/*
 * Runs library entry points against fixed arguments and turns each run into an Outcome that can be
 * compared byte for byte. A runner marks its output buffers, makes the call through Watched, which
 * brackets the library function with the installed hooks, and only then copies the buffers into
 * the outcome. Calls() pairs the runners with what they need beforehand and with the parts of
 * their output that may differ or be written on a failure. AcceptableFailure reads those rules to
 * judge a disturbed run against a clean one. The hooks and the prepared callback are shared state,
 * so they must be set before a runner that relies on them is called.
 */
#include "calls.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "support/topology.h"
#include "svf/attr.h"
#include "svf/ct.h"
#include "svf/entry_points.h"
#include "svf/events.h"
#include "svf/mgt.h"
#include "svf/pbmap.h"
#include "svf/scsi.h"

namespace campaign {

namespace {

// The one hook pair that Watched uses, replaced as a whole by SetCallHooks. There is no locking,
// so it must not be changed while a call is running.
CallHooks gHooks{};

// The library call itself, between the hooks: nothing of the table's own
// work (building the outcome) runs between them.
template <typename F, typename... Args>
auto Watched(F f, Args... args) {
  // The arguments were evaluated before Watched was entered, so a buffer built or a lookup made in
  // an argument list falls outside the hooks. A null hook means that nobody is watching.
  if (gHooks.before != nullptr) gHooks.before();
  // A void result cannot be stored, so calls without a result take a branch of their own. The call
  // inside decltype is not evaluated: the library function runs once, not twice.
  if constexpr (std::is_void_v<decltype(f(args...))>) {
    f(args...);
    if (gHooks.after != nullptr) gHooks.after();
  } else {
    const auto r = f(args...);
    // The after hook comes before anything is done with the result, because the outcome's vector
    // allocates; inside the hooks, those allocations would be counted as the library's and made to
    // fail in its place.
    if (gHooks.after != nullptr) gHooks.after();
    return static_cast<std::uint32_t>(r);
  }
}

// An output buffer filled with the mark.
template <typename T>
T Marked() {
  T value;
  // Filling by memset rather than by member also covers padding, which Append later copies along
  // with the members. T must be a plain record for which this is valid.
  std::memset(&value, kMark, sizeof value);
  return value;
}

// Appends the object representation of value. Arrays bind by reference and keep their length, so a
// char[256] gives 256 bytes and not the size of a pointer; passing a pointer would record the
// address instead of the buffer.
template <typename T>
void Append(Bytes* out, const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out->insert(out->end(), p, p + sizeof value);
}

// Takes at most the eight bytes of a WWN, since the index is not checked against the array. A
// shorter list leaves the remaining bytes zero.
HBA_WWN Wwn(std::initializer_list<int> bytes) {
  HBA_WWN w{};
  int i = 0;
  for (int b : bytes) w.wwn[i++] = static_cast<HBA_UINT8>(b);
  return w;
}

// Of the default topology: adapter 1's node WWN, adapter 0's first target.
const HBA_WWN kAdapter1Node =
    Wwn({0x20, 0x00, 0x02, 0x53, 0x56, 0x41, 0x10, 0x02});
const HBA_WWN kTarget0Port =
    Wwn({0x50, 0x25, 0x35, 0x60, 0x00, 0x00, 0x10, 0x01});

// Runners share one signature so that the table can hold them as plain function pointers; those
// that need no open adapter leave the handle unnamed. Calls that fill no caller buffer give an
// empty output.
Outcome GetVersion(HBA_HANDLE) { return {Watched(HBAGetVersion), {}}; }
Outcome LoadLibrary(HBA_HANDLE) { return {Watched(HBALoadLibrary), {}}; }
Outcome FreeLibrary(HBA_HANDLE) { return {Watched(HBAFreeLibrary), {}}; }
Outcome GetNumberOfAdapters(HBA_HANDLE) {
  return {Watched(HBAGetNumberOfAdapters), {}};
}

Outcome GetAdapterName(HBA_HANDLE) {
  char name[256];
  std::memset(name, kMark, sizeof name);
  Outcome o{Watched(HBAGetAdapterName, 1, name), {}};
  // The whole array is kept, not just the string, so a write beyond the terminator shows up as a
  // lost mark.
  Append(&o.output, name);
  return o;
}

Outcome OpenAdapter(HBA_HANDLE) {
  // A local array is deduced as a plain char pointer when passed through Watched; a string literal
  // would be deduced as a pointer to const.
  char name[] = "Sarvel-svfmpd-2";
  return {Watched(HBAOpenAdapter, name), {}};
}

Outcome CloseAdapter(HBA_HANDLE h) {
  // With no result and no buffer to record, the outcome is the default one, so such a run compares
  // equal to its clean run. What the call did wrong has to show elsewhere, as in the residue the
  // tests compare.
  Watched(HBACloseAdapter, h);
  return {};
}

Outcome GetAdapterAttributes(HBA_HANDLE h) {
  auto a = Marked<HBA_ADAPTERATTRIBUTES>();
  Outcome o{Watched(HBAGetAdapterAttributes, h, &a), {}};
  Append(&o.output, a);
  return o;
}

Outcome GetAdapterPortAttributes(HBA_HANDLE h) {
  auto a = Marked<HBA_PORTATTRIBUTES>();
  Outcome o{Watched(HBAGetAdapterPortAttributes, h, 0, &a), {}};
  Append(&o.output, a);
  return o;
}

Outcome GetDiscoveredPortAttributes(HBA_HANDLE h) {
  auto a = Marked<HBA_PORTATTRIBUTES>();
  Outcome o{Watched(HBAGetDiscoveredPortAttributes, h, 0, 0, &a), {}};
  Append(&o.output, a);
  return o;
}

Outcome GetPortAttributesByWWN(HBA_HANDLE h) {
  auto a = Marked<HBA_PORTATTRIBUTES>();
  Outcome o{Watched(HBAGetPortAttributesByWWN, h, kTarget0Port, &a), {}};
  Append(&o.output, a);
  return o;
}

Outcome RefreshInformation(HBA_HANDLE h) {
  Watched(HBARefreshInformation, h);
  return {};
}

Outcome GetEventBuffer(HBA_HANDLE h) {
  HBA_EVENTINFO events[8];
  std::memset(events, kMark, sizeof events);
  // Room for the eight events on the way in; the value after the call is recorded first, so that
  // the table's kSizeWord range covers exactly this count.
  HBA_UINT32 count = 8;
  Outcome o{Watched(HBAGetEventBuffer, h, events, &count), {}};
  Append(&o.output, count);
  Append(&o.output, events);
  return o;
}

Outcome OpenAdapterByWWN(HBA_HANDLE) {
  // A starting value that tells an untouched handle from one set to 0. It is not made of kMark
  // bytes, so the failure fill check would refuse it even when nothing was written; the table
  // therefore lists the whole output as writable on failure.
  HBA_HANDLE h = 0x5A5A5A5Au;
  Outcome o{Watched(HBAOpenAdapterByWWN, &h, kAdapter1Node), {}};
  // The handle's value is the table's business; whether one came back is
  // the caller's.
  Append(&o.output, h == 0 ? 0u : h == 0x5A5A5A5Au ? 0x5A5A5A5Au : 1u);
  return o;
}

Outcome RefreshAdapterConfiguration(HBA_HANDLE) {
  Watched(HBARefreshAdapterConfiguration);
  return {};
}

Outcome GetVendorLibraryAttributes(HBA_HANDLE) {
  auto a = Marked<HBA_LIBRARYATTRIBUTES>();
  Outcome o{Watched(HBAGetVendorLibraryAttributes, &a), {}};
  Append(&o.output, a);
  return o;
}

// Of the default topology: adapter 0's own port, its first target and the
// switch port it is attached to.
const HBA_WWN kOwnPort = Wwn({0x21, 0x00, 0x02, 0x53, 0x56, 0x41, 0x20, 0x01});
const HBA_WWN kSwitchPort =
    Wwn({0x20, 0x02, 0x02, 0x53, 0x56, 0xFF, 0x00, 0x01});
constexpr HBA_UINT32 kTarget0Id = 0x010400;
constexpr HBA_UINT8 kFcpType = 8;
// GID_FT for FCP to the name server: the CT preamble (revision 1, GS type
// 0xFC, subtype 0x02, command 0x0171) and the FC-4 type.
constexpr std::uint8_t kGidFt[] = {0x01, 0x00, 0x00, 0x00, 0xFC, 0x02, 0x00,
                                   0x00, 0x01, 0x71, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
constexpr HBA_UINT32 kAnswerRoom = 256;

// A size word and an answer area, as the link services take them: the
// size first in the outcome, then the area.
struct Answer {
  HBA_UINT32 size = kAnswerRoom;
  std::uint8_t bytes[kAnswerRoom];
  Answer() { std::memset(bytes, kMark, sizeof bytes); }
  // Runs after its argument has been evaluated, so in a.With(Watched(...)) it sees the size and
  // bytes as the call left them. The output is the 4 size bytes followed by all 256 answer bytes,
  // whatever size the call reported.
  Outcome With(std::uint32_t result) const {
    Outcome o{result, {}};
    Append(&o.output, size);
    Append(&o.output, bytes);
    return o;
  }
};

Outcome GetPortStatistics(HBA_HANDLE h) {
  auto a = Marked<HBA_PORTSTATISTICS>();
  Outcome o{Watched(HBAGetPortStatistics, h, 0, &a), {}};
  Append(&o.output, a);
  return o;
}

Outcome ResetStatistics(HBA_HANDLE h) {
  Watched(HBAResetStatistics, h, 0);
  return {};
}

Outcome GetFC4Statistics(HBA_HANDLE h) {
  auto a = Marked<HBA_FC4STATISTICS>();
  Outcome o{Watched(HBAGetFC4Statistics, h, kOwnPort, kFcpType, &a), {}};
  Append(&o.output, a);
  return o;
}

Outcome SendCTPassThru(HBA_HANDLE h) {
  std::uint8_t request[sizeof kGidFt];
  // The request is copied for each run, so the call gets a writable buffer and the constant stays
  // the same for the runs after it.
  std::memcpy(request, kGidFt, sizeof request);
  Answer a;
  return a.With(Watched(HBASendCTPassThru, h, kOwnPort, request,
                        static_cast<HBA_UINT32>(sizeof request), a.bytes,
                        &a.size));
}

Outcome SendCTPassThruV1(HBA_HANDLE h) {
  std::uint8_t request[sizeof kGidFt];
  std::memcpy(request, kGidFt, sizeof request);
  Answer a;
  // The size goes in by value here, so the size word of this outcome is 256 in every run;
  // SendCTPassThru passes its address and records what the call wrote there.
  return a.With(Watched(HBASendCTPassThruV1, h, request,
                        static_cast<HBA_UINT32>(sizeof request), a.bytes,
                        a.size));
}

// The management information of the default topology's adapter 0, as it
// is: setting it changes nothing for the runs after.
HBA_MGMTINFO DefaultMgmtInfo() {
  HBA_MGMTINFO info{};
  info.IPVersion = 4;
  info.UDPPort = 8765;
  // An IPv4 address in its IPv6-mapped form: ten zero bytes, two bytes of 0xFF, then the four
  // address bytes. These values must agree with the topology, or SetRNIDMgmtInfo would alter what
  // later GetRNIDMgmtInfo runs read back.
  const std::uint8_t ip[16] = {0, 0, 0,    0,    0,    0,    0,    0,
                               0, 0, 0xFF, 0xFF, 0xC0, 0xA8, 0x0A, 0x14};
  std::memcpy(info.IPAddress, ip, sizeof ip);
  return info;
}

Outcome SetRNIDMgmtInfo(HBA_HANDLE h) {
  HBA_MGMTINFO info = DefaultMgmtInfo();
#if HBA_SETRNIDMGMTINFO_BY_VALUE
  // Watched deduces its parameter types from what it is given, so the record or its address must
  // be chosen here to match the declaration in use.
  return {Watched(HBASetRNIDMgmtInfo, h, info), {}};
#else
  return {Watched(HBASetRNIDMgmtInfo, h, &info), {}};
#endif
}

Outcome GetRNIDMgmtInfo(HBA_HANDLE h) {
  auto a = Marked<HBA_MGMTINFO>();
  Outcome o{Watched(HBAGetRNIDMgmtInfo, h, &a), {}};
  Append(&o.output, a);
  return o;
}

Outcome SendRNID(HBA_HANDLE h) {
  Answer a;
  return a.With(Watched(HBASendRNID, h, kTarget0Port, HBA_WWNTYPE{PORT_WWN},
                        a.bytes, &a.size));
}

Outcome SendRNIDV2(HBA_HANDLE h) {
  Answer a;
  return a.With(Watched(HBASendRNIDV2, h, kOwnPort, kTarget0Port, kTarget0Id,
                        HBA_UINT32{0xDF}, a.bytes, &a.size));
}

Outcome SendRPL(HBA_HANDLE h) {
  Answer a;
  return a.With(Watched(HBASendRPL, h, kOwnPort, kSwitchPort, HBA_UINT32{0},
                        HBA_UINT32{0}, a.bytes, &a.size));
}

Outcome SendRLS(HBA_HANDLE h) {
  Answer a;
  // The destination's port identifier is the buffer's first three bytes.
  a.bytes[0] = static_cast<std::uint8_t>(kTarget0Id >> 16);
  // For 0x010400 the three bytes are 0x01, 0x04 and 0x00, highest first; the casts drop the higher
  // bits. The same buffer then receives the answer, so these bytes are no longer marks even if the
  // call writes nothing.
  a.bytes[1] = static_cast<std::uint8_t>(kTarget0Id >> 8);
  a.bytes[2] = static_cast<std::uint8_t>(kTarget0Id);
  return a.With(
      Watched(HBASendRLS, h, kOwnPort, kTarget0Port, a.bytes, &a.size));
}

Outcome SendRPS(HBA_HANDLE h) {
  Answer a;
  return a.With(Watched(HBASendRPS, h, kOwnPort, HBA_WWN{}, HBA_UINT32{0},
                        kTarget0Port, HBA_UINT32{0}, a.bytes, &a.size));
}

// LUN 0 of the default topology's first target, as the FCP LUN's bytes.
constexpr HBA_UINT64 kLun0 = 0;
constexpr HBA_UINT32 kScsiRoom = 96;
constexpr HBA_UINT32 kSenseRoom = 32;

// A SCSI answer: the response area and its size, the sense area and its
// size, the status byte, in that order in the outcome.
struct ScsiAnswer {
  HBA_UINT32 size = kScsiRoom;
  std::uint8_t bytes[kScsiRoom];
  HBA_UINT32 senseSize = kSenseRoom;
  std::uint8_t sense[kSenseRoom];
  // Starts as the mark, so a status byte the call did not set can be told from a status of 0.
  HBA_UINT8 status = kMark;
  ScsiAnswer() {
    std::memset(bytes, kMark, sizeof bytes);
    std::memset(sense, kMark, sizeof sense);
  }
  // The order is fixed: byte ranges in the table and the positions named in failure messages count
  // from the start of this sequence. The areas are recorded in full, including what lies beyond
  // the reported sizes.
  Outcome With(std::uint32_t result) const {
    Outcome o{result, {}};
    Append(&o.output, size);
    Append(&o.output, bytes);
    Append(&o.output, senseSize);
    Append(&o.output, sense);
    Append(&o.output, status);
    return o;
  }
};

Outcome ScsiInquiryV2(HBA_HANDLE h) {
  ScsiAnswer a;
  return a.With(Watched(HBAScsiInquiryV2, h, HBA_WWN{}, kTarget0Port, kLun0,
                        HBA_UINT8{0}, HBA_UINT8{0}, a.bytes, &a.size, &a.status,
                        a.sense, &a.senseSize));
}

Outcome ScsiReportLUNsV2(HBA_HANDLE h) {
  ScsiAnswer a;
  return a.With(Watched(HBAScsiReportLUNsV2, h, HBA_WWN{}, kTarget0Port,
                        a.bytes, &a.size, &a.status, a.sense, &a.senseSize));
}

Outcome ScsiReadCapacityV2(HBA_HANDLE h) {
  ScsiAnswer a;
  return a.With(Watched(HBAScsiReadCapacityV2, h, HBA_WWN{}, kTarget0Port,
                        kLun0, a.bytes, &a.size, &a.status, a.sense,
                        &a.senseSize));
}

Outcome SendScsiInquiry(HBA_HANDLE h) {
  ScsiAnswer a;
  // Sizes are passed by value and no status byte is passed, so the outcome holds 96, 32 and the
  // mark for those fields in every run. The sizes are not mark bytes, which is one reason the
  // table must exempt them from the failure fill check.
  return a.With(Watched(HBASendScsiInquiry, h, kTarget0Port, kLun0,
                        HBA_UINT8{0}, HBA_UINT32{0}, a.bytes, a.size, a.sense,
                        a.senseSize));
}

Outcome SendReportLUNs(HBA_HANDLE h) {
  ScsiAnswer a;
  return a.With(Watched(HBASendReportLUNs, h, kTarget0Port, a.bytes, a.size,
                        a.sense, a.senseSize));
}

Outcome SendReadCapacity(HBA_HANDLE h) {
  ScsiAnswer a;
  return a.With(Watched(HBASendReadCapacity, h, kTarget0Port, kLun0, a.bytes,
                        a.size, a.sense, a.senseSize));
}

// Room for eight mapping entries, as the caller's record of that room.
constexpr HBA_UINT32 kMappingRoom = 8;

Outcome GetFcpTargetMapping(HBA_HANDLE h) {
  // The record type already holds one entry, so room for eight takes seven more behind it. The
  // type's own size would be too small for the count given to the call below.
  const std::size_t size = sizeof(HBA_FCPTARGETMAPPING) +
                           (kMappingRoom - 1) * sizeof(HBA_FCPSCSIENTRY);
  Bytes record(size, kMark);
  auto* mapping = reinterpret_cast<HBA_FCPTARGETMAPPING*>(record.data());
  // Set after the fill, since the call reads its room from the record itself; left as marks, the
  // count would claim far more entries than the buffer has.
  mapping->NumberOfEntries = kMappingRoom;
  Outcome o{Watched(HBAGetFcpTargetMapping, h, mapping), {}};
  // The whole allocation is kept, so entries the call did not fill still show their marks.
  o.output = record;
  return o;
}

Outcome GetFcpTargetMappingV2(HBA_HANDLE h) {
  const std::size_t size = sizeof(HBA_FCPTARGETMAPPINGV2) +
                           (kMappingRoom - 1) * sizeof(HBA_FCPSCSIENTRYV2);
  Bytes record(size, kMark);
  auto* mapping = reinterpret_cast<HBA_FCPTARGETMAPPINGV2*>(record.data());
  mapping->NumberOfEntries = kMappingRoom;
  Outcome o{Watched(HBAGetFcpTargetMappingV2, h, HBA_WWN{}, mapping), {}};
  o.output = record;
  return o;
}

// Does nothing, so an event delivered while the callback is registered cannot affect an outcome.
void QuietPortCallback(void*, HBA_WWN, HBA_UINT32, HBA_UINT32) {}
void QuietLinkCallback(void*, HBA_WWN, HBA_UINT32, void*, HBA_UINT32) {}

// A callback handle that no registration gives: whether the call wrote one.
void* const kUnwritten = const_cast<std::uint8_t*>(&kMark);

// Reduces the callback handle to one byte, as its value need not repeat between runs. An untouched
// handle gives the mark and so passes FailureFillOnly; a handle written by a failed registration
// gives 1 and is reported at byte 0.
std::uint8_t Written(HBA_CALLBACKHANDLE callback) {
  return callback == kUnwritten ? kMark : 1;
}

Outcome RegisterForAdapterPortEvents(HBA_HANDLE h) {
  HBA_CALLBACKHANDLE callback = kUnwritten;
  Outcome o{Watched(HBARegisterForAdapterPortEvents, &QuietPortCallback,
                    static_cast<void*>(nullptr), h, kOwnPort, &callback),
            {}};
  Append(&o.output, Written(callback));
  return o;
}

Outcome RegisterForLinkEvents(HBA_HANDLE h) {
  std::uint8_t report[128];
  HBA_CALLBACKHANDLE callback = kUnwritten;
  Outcome o{Watched(HBARegisterForLinkEvents, &QuietLinkCallback,
                    static_cast<void*>(nullptr), static_cast<void*>(report),
                    HBA_UINT32{sizeof report}, h, &callback),
            {}};
  Append(&o.output, Written(callback));
  return o;
}

Outcome RemoveCallback(HBA_HANDLE) {
  // The handle is read from the shared slot before the hooks run. The slot must hold a live
  // registration made for this run, since the call uses it up.
  return {Watched(HBARemoveCallback, PreparedCallback()), {}};
}

bool InRanges(const std::vector<Range>& ranges, std::size_t i) {
  for (const Range& r : ranges) {
    // Subtracting after the lower bound check cannot wrap, while offset + size could for a very
    // large range. For offset 0 and size 4, byte 3 is inside and byte 4 is not.
    if (i >= r.offset && i - r.offset < r.size) return true;
  }
  return false;
}

// A failed call leaves its failure fill everywhere but where it is defined
// to write.
bool FailureFillOnly(const ApiCall& call, const Bytes& output,
                     std::string* why) {
  // Compares against the call's own fill, not always the mark. For GetAdapterPortAttributes the
  // fill is 0, so a cleared record passes, while a record still holding 0xA5 is refused at byte 0.
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == call.failureFill || InRanges(call.writtenOnFailure, i)) {
      continue;
    }
    *why = "the caller's buffer was written at byte " + std::to_string(i) +
           " although the call failed";
    return false;
  }
  return true;
}

bool InSoftPart(const ApiCall& call, std::size_t i) {
  return InRanges(call.soft, i);
}

// Offsets within the record serve directly as offsets within the output, because the runner
// appends the record first and alone. Anything appended ahead of it would shift this range.
constexpr Range kHardwareVersion{
    offsetof(HBA_ADAPTERATTRIBUTES, HardwareVersion),
    sizeof(HBA_ADAPTERATTRIBUTES{}.HardwareVersion)};
constexpr Range kDriverName{offsetof(HBA_ADAPTERATTRIBUTES, DriverName),
                            sizeof(HBA_ADAPTERATTRIBUTES{}.DriverName)};
constexpr Range kOsDeviceName{offsetof(HBA_PORTATTRIBUTES, OSDeviceName),
                              sizeof(HBA_PORTATTRIBUTES{}.OSDeviceName)};
// Starts at 0 with the largest size there is, so it covers an output of any length and switches
// off the byte check it is used for.
constexpr Range kEverything{0, ~std::size_t{0}};
constexpr Range kSizeWord{0, sizeof(HBA_UINT32)};
constexpr Range kFirstByte{0, 1};

}  // namespace

void SetCallHooks(const CallHooks& hooks) { gHooks = hooks; }

// The names, WWNs, port identifier and management data used by the runners describe this topology,
// so they have to be changed together with it.
const char* CampaignTopology() { return svftest::CompactTopology(); }

HBA_CALLBACKHANDLE& PreparedCallback() {
  static HBA_CALLBACKHANDLE callback = nullptr;
  return callback;
}

// Calls the library directly and not through Watched, so preparing a callback does not trigger the
// hooks or count as part of the call under test.
HBA_STATUS RegisterQuietCallback(HBA_HANDLE handle, HBA_CALLBACKHANDLE* out) {
  return HBARegisterForAdapterPortEvents(&QuietPortCallback, nullptr, handle,
                                         kOwnPort, out);
}

void PrintTo(const Outcome& o, std::ostream* os) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *os << "result " << o.result << ", output";
  // Each byte prints as two digits, high half first: 0xA5 becomes A5.
  for (std::uint8_t b : o.output) *os << ' ' << kHex[b >> 4] << kHex[b & 15];
}

const std::vector<ApiCall>& Calls() {
  // Built on first use and kept, so the returned reference stays valid. Fields after the runner
  // are positional: soft ranges, failure fill, ranges written on failure, partly filled status; an
  // entry spells out earlier defaults to reach a later one. Names become test names, so they must
  // be unique and made of letters, digits or underscores. A name need not match its runner:
  // SendCTPassThru runs SendCTPassThruV1, and SendCTPassThruV2 runs SendCTPassThru.
  static const std::vector<ApiCall> calls = {
      {"GetVersion", ResultKind::kCount, kNeedsNothing, GetVersion},
      {"LoadLibrary", ResultKind::kStatus, kNeedsNothing, LoadLibrary},
      {"FreeLibrary", ResultKind::kStatus, kNeedsNothing, FreeLibrary},
      {"GetNumberOfAdapters", ResultKind::kCount, kNeedsNothing,
       GetNumberOfAdapters},
      {"GetAdapterName",
       ResultKind::kStatus,
       kNeedsNothing,
       GetAdapterName,
       {},
       kMark,
       {kFirstByte}},
      {"OpenAdapter", ResultKind::kHandle, kNeedsNothing, OpenAdapter},
      {"CloseAdapter", ResultKind::kNone, kNeedsHandle, CloseAdapter},
      // The hardware version and the driver name are passed over when
      // their requests fail; a port that cannot be found again (its
      // registry values cannot be read) gives 6 with the record partly
      // filled.
      {"GetAdapterAttributes",
       ResultKind::kStatus,
       kNeedsHandle,
       GetAdapterAttributes,
       {kHardwareVersion, kDriverName},
       kMark,
       {},
       HBA_STATUS_ERROR_ILLEGAL_INDEX},
      // The record is cleared before the driver is asked.
      {"GetAdapterPortAttributes",
       ResultKind::kStatus,
       kNeedsHandle,
       GetAdapterPortAttributes,
       {},
       0},
      // An OS device that cannot be asked has no name.
      {"GetPortStatistics", ResultKind::kStatus, kNeedsHandle,
       GetPortStatistics},
      {"GetDiscoveredPortAttributes",
       ResultKind::kStatus,
       kNeedsHandle,
       GetDiscoveredPortAttributes,
       {kOsDeviceName}},
      {"GetPortAttributesByWWN",
       ResultKind::kStatus,
       kNeedsHandle,
       GetPortAttributesByWWN,
       {kOsDeviceName}},
      // The size word of an answer is written on every outcome; an
      // answer's bytes may be written on a failure that carries them (an
      // LS_RJT, a CT reject, an RNID answer from elsewhere).
      {"SendCTPassThru",
       ResultKind::kStatus,
       kNeedsHandle,
       SendCTPassThruV1,
       {},
       kMark,
       {kEverything}},
      {"RefreshInformation", ResultKind::kNone, kNeedsHandle,
       RefreshInformation},
      // The mapping's record is filled as far as the walk got, and its
      // count is written, whatever the outcome; a target or LUN that does
      // not answer is passed over.
      {"GetFcpTargetMapping",
       ResultKind::kStatus,
       kNeedsHandle,
       GetFcpTargetMapping,
       {kEverything},
       kMark,
       {kEverything}},
      {"ResetStatistics", ResultKind::kNone, kNeedsHandle, ResetStatistics},
      // A driver read that fails gives no events, and success.
      {"GetEventBuffer",
       ResultKind::kStatus,
       kNeedsHandle,
       GetEventBuffer,
       {kEverything},
       kMark,
       {kSizeWord}},
      {"SetRNIDMgmtInfo", ResultKind::kStatus, kNeedsHandle, SetRNIDMgmtInfo},
      {"GetRNIDMgmtInfo", ResultKind::kStatus, kNeedsHandle, GetRNIDMgmtInfo},
      // A SCSI command's sizes, status byte and sense data are answers of
      // a failure too.
      {"SendScsiInquiry",
       ResultKind::kStatus,
       kNeedsHandle,
       SendScsiInquiry,
       {},
       kMark,
       {kEverything}},
      // A target whose REPORT LUNS is not answered has its LUNs probed
      // with INQUIRY: a list all the same.
      {"SendReportLUNs",
       ResultKind::kStatus,
       kNeedsHandle,
       SendReportLUNs,
       {kEverything},
       kMark,
       {kEverything}},
      {"SendReadCapacity",
       ResultKind::kStatus,
       kNeedsHandle,
       SendReadCapacity,
       {},
       kMark,
       {kEverything}},
      {"SendRNID",
       ResultKind::kStatus,
       kNeedsHandle,
       SendRNID,
       {},
       kMark,
       {kEverything}},
      {"OpenAdapterByWWN",
       ResultKind::kStatus,
       kNeedsNothing,
       OpenAdapterByWWN,
       {},
       kMark,
       {kEverything}},
      {"SendCTPassThruV2",
       ResultKind::kStatus,
       kNeedsHandle,
       SendCTPassThru,
       {},
       kMark,
       {kEverything}},
      {"SendRNIDV2",
       ResultKind::kStatus,
       kNeedsHandle,
       SendRNIDV2,
       {},
       kMark,
       {kEverything}},
      {"GetFcpTargetMappingV2",
       ResultKind::kStatus,
       kNeedsHandle,
       GetFcpTargetMappingV2,
       {kEverything},
       kMark,
       {kEverything}},
      {"ScsiInquiryV2",
       ResultKind::kStatus,
       kNeedsHandle,
       ScsiInquiryV2,
       {},
       kMark,
       {kEverything}},
      {"ScsiReportLUNsV2",
       ResultKind::kStatus,
       kNeedsHandle,
       ScsiReportLUNsV2,
       {kEverything},
       kMark,
       {kEverything}},
      {"ScsiReadCapacityV2",
       ResultKind::kStatus,
       kNeedsHandle,
       ScsiReadCapacityV2,
       {},
       kMark,
       {kEverything}},
      {"RefreshAdapterConfiguration", ResultKind::kNone, kNeedsNothing,
       RefreshAdapterConfiguration},
      {"GetVendorLibraryAttributes", ResultKind::kStatus, kNeedsNothing,
       GetVendorLibraryAttributes},
      {"RemoveCallback", ResultKind::kStatus, kNeedsHandle | kNeedsCallback,
       RemoveCallback},
      {"RegisterForAdapterPortEvents", ResultKind::kStatus, kNeedsHandle,
       RegisterForAdapterPortEvents},
      {"RegisterForLinkEvents", ResultKind::kStatus, kNeedsHandle,
       RegisterForLinkEvents},
      {"SendRPL",
       ResultKind::kStatus,
       kNeedsHandle,
       SendRPL,
       {},
       kMark,
       {kEverything}},
      {"SendRPS",
       ResultKind::kStatus,
       kNeedsHandle,
       SendRPS,
       {},
       kMark,
       {kEverything}},
      {"GetFC4Statistics", ResultKind::kStatus, kNeedsHandle, GetFC4Statistics},
      {"SendRLS",
       ResultKind::kStatus,
       kNeedsHandle,
       SendRLS,
       {},
       kMark,
       {kEverything}},
  };
  return calls;
}

bool AcceptableFailure(const ApiCall& call, const Outcome& clean,
                       const Outcome& got, std::string* why) {
  // Covers the case where the disturbance had no visible effect. Past this point the result or
  // some output byte differs; why is written only when the answer is false.
  if (got == clean) return true;
  switch (call.kind) {
    case ResultKind::kStatus:
      if (got.result == clean.result) {
        // The same status must come with the same answer, except in soft ranges: an emptied driver
        // name in GetAdapterAttributes is accepted, another changed byte is not. Both outputs come
        // from the same runner and so have the same length, which lets one index serve both.
        for (std::size_t i = 0; i < got.output.size(); ++i) {
          if (got.output[i] != clean.output[i] && !InSoftPart(call, i)) {
            *why = "the clean run's status, but not its answer at byte " +
                   std::to_string(i);
            return false;
          }
        }
        return true;
      }
      if (got.result == HBA_STATUS_OK) {
        *why = "success where the clean run failed";
        return false;
      }
      // This status excuses the whole record from the fill check. The test against 0 keeps calls
      // that declare no such status out of this branch.
      if (call.partlyFilled != 0 && got.result == call.partlyFilled)
        return true;
      return FailureFillOnly(call, got.output, why);
    case ResultKind::kHandle:
      // An equal handle was accepted at the top, so a nonzero one here is a different number.
      // Handles are compared by value, unlike in OpenAdapterByWWN, so the clean handle must repeat
      // from run to run.
      if (got.result != 0) {
        *why = "a handle, but not the clean run's";
        return false;
      }
      return true;
    case ResultKind::kCount:
      // A smaller count is accepted, down to 0: against a clean count of 2, results 0 and 1 pass
      // and 3 does not.
      if (got.result > clean.result) {
        *why = "more than the clean run's " + std::to_string(clean.result);
        return false;
      }
      return true;
    case ResultKind::kNone:
      // There is no result to judge, and the runners of this kind return a default outcome, which
      // already matched the clean one above.
      return true;
  }
  return true;
}

}  // namespace campaign
