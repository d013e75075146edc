#include "calls.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "hbaapi/entry_points.h"
#include "svf/attr.h"
#include "svf/events.h"

namespace campaign {

namespace {

CallHooks gHooks{};

// The library call itself, between the hooks: nothing of the table's own
// work (building the outcome) runs between them.
template <typename F, typename... Args>
auto Watched(F f, Args... args) {
  if (gHooks.before != nullptr) gHooks.before();
  if constexpr (std::is_void_v<decltype(f(args...))>) {
    f(args...);
    if (gHooks.after != nullptr) gHooks.after();
  } else {
    const auto r = f(args...);
    if (gHooks.after != nullptr) gHooks.after();
    return static_cast<std::uint32_t>(r);
  }
}

// An output buffer filled with the mark.
template <typename T>
T Marked() {
  T value;
  std::memset(&value, kMark, sizeof value);
  return value;
}

template <typename T>
void Append(Bytes* out, const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out->insert(out->end(), p, p + sizeof value);
}

HBA_WWN Wwn(std::initializer_list<int> bytes) {
  HBA_WWN w{};
  int i = 0;
  for (int b : bytes) w.wwn[i++] = static_cast<HBA_UINT8>(b);
  return w;
}

// Of the default topology: adapter 1's node WWN, adapter 0's first target.
const HBA_WWN kAdapter1Node = Wwn({0x20, 0x00, 0x02, 0x53, 0x56, 0x41, 0x10, 0x02});
const HBA_WWN kTarget0Port = Wwn({0x50, 0x25, 0x35, 0x60, 0x00, 0x00, 0x10, 0x01});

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
  Append(&o.output, name);
  return o;
}

Outcome OpenAdapter(HBA_HANDLE) {
  char name[] = "Sarvel-svfmpd-2";
  return {Watched(HBAOpenAdapter, name), {}};
}

Outcome CloseAdapter(HBA_HANDLE h) {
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
  HBA_UINT32 count = 8;
  Outcome o{Watched(HBAGetEventBuffer, h, events, &count), {}};
  Append(&o.output, count);
  Append(&o.output, events);
  return o;
}

Outcome OpenAdapterByWWN(HBA_HANDLE) {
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

// Where a failed call may have written before anything could fail: the
// name's first byte, the event count, the handle. Everything else must keep
// the call's failure fill.
bool FailureFillOnly(const ApiCall& call, const Bytes& output, std::string* why) {
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == call.failureFill) continue;
    const bool nameStart = std::strcmp(call.name, "GetAdapterName") == 0 && i == 0;
    const bool eventCount =
        std::strcmp(call.name, "GetEventBuffer") == 0 && i < sizeof(HBA_UINT32);
    const bool noHandle = std::strcmp(call.name, "OpenAdapterByWWN") == 0;
    if (nameStart || eventCount || noHandle) continue;
    *why = "the caller's buffer was written at byte " + std::to_string(i) +
           " although the call failed";
    return false;
  }
  return true;
}

bool InSoftPart(const ApiCall& call, std::size_t i) {
  for (const Range& r : call.soft) {
    if (i >= r.offset && i < r.offset + r.size) return true;
  }
  return false;
}

constexpr Range kHardwareVersion{offsetof(HBA_ADAPTERATTRIBUTES, HardwareVersion),
                                 sizeof(HBA_ADAPTERATTRIBUTES{}.HardwareVersion)};
constexpr Range kDriverName{offsetof(HBA_ADAPTERATTRIBUTES, DriverName),
                            sizeof(HBA_ADAPTERATTRIBUTES{}.DriverName)};
constexpr Range kOsDeviceName{offsetof(HBA_PORTATTRIBUTES, OSDeviceName),
                              sizeof(HBA_PORTATTRIBUTES{}.OSDeviceName)};
constexpr Range kEverything{0, ~std::size_t{0}};

}  // namespace

void SetCallHooks(const CallHooks& hooks) { gHooks = hooks; }

void PrintTo(const Outcome& o, std::ostream* os) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *os << "result " << o.result << ", output";
  for (std::uint8_t b : o.output) *os << ' ' << kHex[b >> 4] << kHex[b & 15];
}

const std::vector<ApiCall>& Calls() {
  static const std::vector<ApiCall> calls = {
      {"GetVersion", ResultKind::kCount, false, GetVersion},
      {"LoadLibrary", ResultKind::kStatus, false, LoadLibrary},
      {"FreeLibrary", ResultKind::kStatus, false, FreeLibrary},
      {"GetNumberOfAdapters", ResultKind::kCount, false, GetNumberOfAdapters},
      {"GetAdapterName", ResultKind::kStatus, false, GetAdapterName},
      {"OpenAdapter", ResultKind::kHandle, false, OpenAdapter},
      {"CloseAdapter", ResultKind::kNone, true, CloseAdapter},
      // The hardware version and the driver name are passed over when
      // their requests fail; a port that cannot be found again (its
      // registry values cannot be read) gives 6 with the record partly
      // filled.
      {"GetAdapterAttributes", ResultKind::kStatus, true, GetAdapterAttributes,
       {kHardwareVersion, kDriverName}, kMark, HBA_STATUS_ERROR_ILLEGAL_INDEX},
      // The record is cleared before the driver is asked.
      {"GetAdapterPortAttributes", ResultKind::kStatus, true,
       GetAdapterPortAttributes, {}, 0},
      // An OS device that cannot be asked has no name.
      {"GetDiscoveredPortAttributes", ResultKind::kStatus, true,
       GetDiscoveredPortAttributes, {kOsDeviceName}},
      {"GetPortAttributesByWWN", ResultKind::kStatus, true,
       GetPortAttributesByWWN, {kOsDeviceName}},
      {"RefreshInformation", ResultKind::kNone, true, RefreshInformation},
      // A driver read that fails gives no events, and success.
      {"GetEventBuffer", ResultKind::kStatus, true, GetEventBuffer,
       {kEverything}},
      {"OpenAdapterByWWN", ResultKind::kStatus, false, OpenAdapterByWWN},
      {"RefreshAdapterConfiguration", ResultKind::kNone, false,
       RefreshAdapterConfiguration},
      {"GetVendorLibraryAttributes", ResultKind::kStatus, false,
       GetVendorLibraryAttributes},
  };
  return calls;
}

bool AcceptableFailure(const ApiCall& call, const Outcome& clean,
                       const Outcome& got, std::string* why) {
  if (got == clean) return true;
  switch (call.kind) {
    case ResultKind::kStatus:
      if (got.result == clean.result) {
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
      if (call.partlyFilled != 0 && got.result == call.partlyFilled) return true;
      return FailureFillOnly(call, got.output, why);
    case ResultKind::kHandle:
      if (got.result != 0) {
        *why = "a handle, but not the clean run's";
        return false;
      }
      return true;
    case ResultKind::kCount:
      if (got.result > clean.result) {
        *why = "more than the clean run's " + std::to_string(clean.result);
        return false;
      }
      return true;
    case ResultKind::kNone:
      return true;
  }
  return true;
}

}  // namespace campaign
