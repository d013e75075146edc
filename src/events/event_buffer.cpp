// The event buffer of a handle: the events other readers stored in the
// handle's column, then fresh ones from the driver, as HBA_EVENTINFO
// entries.
#include <cstdint>

#include "svf/adapter_table.h"
#include "svf/driver_records.h"
#include "svf/entry_points.h"
#include "svf/events.h"
#include "svf/trace.h"

namespace svf {

namespace {

// The HBA event code of a driver event code; false for the codes that are
// not reported (link incidents, which only link callbacks see, and codes
// this library does not know).
bool ReportedCode(std::uint32_t driverCode, HBA_UINT32* eventCode) {
  switch (driverCode) {
    case drv::DrvEventLip:
      *eventCode = HBA_EVENT_LIP_OCCURRED;
      return true;
    case drv::DrvEventLinkUp:
      *eventCode = HBA_EVENT_LINK_UP;
      return true;
    case drv::DrvEventLinkDown:
      *eventCode = HBA_EVENT_LINK_DOWN;
      return true;
    case drv::DrvEventLipReset:
      *eventCode = HBA_EVENT_LIP_RESET_OCCURRED;
      return true;
    case drv::DrvEventProprietary:
      *eventCode = HBA_EVENT_PROPRIETARY;
      return true;
    case drv::DrvEventRscn:
      *eventCode = HBA_EVENT_RSCN;
      return true;
    default:
      return false;
  }
}

}  // namespace

void TranslateToEventInfo(HBA_EVENTINFO* eventBuffer,
                          HBA_UINT32* eventBufferCount, const EventCopy* copies,
                          std::uint32_t m) {
  // No room means no array: the caller may pass none with a count of 0.
  if (eventBuffer == nullptr) return;
  for (std::uint32_t i = 0; i < m; ++i) {
    const std::uint8_t* record = copies[i].Record;
    const std::uint32_t code = drv::GetU32(record + drv::aen_record::kCode);
    HBA_UINT32 eventCode = 0;
    if (!ReportedCode(code, &eventCode)) continue;
    HBA_EVENTINFO& entry = eventBuffer[*eventBufferCount];
    entry.EventCode = eventCode;
    if (code == drv::DrvEventRscn) {
      entry.Event.RSCN_EventInfo.NPortPage =
          drv::GetU32(record + drv::aen_record::kParameter);
    }
    ++*eventBufferCount;
  }
}

}  // namespace svf

using namespace svf;

HBA_STATUS HBAGetEventBuffer(HBA_HANDLE handle, HBA_EVENTINFO* EventBuffer,
                             HBA_UINT32* EventBufferCount) {
  const HBA_UINT32 capacity =
      EventBufferCount != nullptr ? *EventBufferCount : 0;
  if (EventBufferCount != nullptr) *EventBufferCount = 0;
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  AdapterSlot& slot = AdapterTable[handle];
  if (slot.DriverVersion < kAenDriverVersionGate) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  // An empty array (capacity 0) may be absent; the count never may.
  if (EventBufferCount == nullptr ||
      (EventBuffer == nullptr && capacity != 0)) {
    return HBA_STATUS_ERROR_ARG;
  }

  const AdapterEventLock lock(slot, AenMutexTable[handle], kAenMutexWaitMs);
  // Only an ordinary acquisition goes on; an abandoned mutex is released
  // again by the lock when the call returns.
  if (lock.result() != plat::WaitResult::kAcquired) return HBA_STATUS_ERROR;

  // Every copy into the work array is capped at its length, whatever room
  // the caller has.
  EventCopy work[kEventWorkCount];
  const std::uint32_t k1 = ReadEventColumn(
      slot, work, capacity < kEventWorkCount ? capacity : kEventWorkCount);
  if (k1 != 0) TranslateToEventInfo(EventBuffer, EventBufferCount, work, k1);
  if (capacity > k1) {
    // A restarted host reports again before its events are read.
    RenewAenReporting(handle);
    const std::uint32_t room = capacity - k1;
    const std::uint32_t n = FetchAndDistributeAen(slot, work, room, false);
    DebugTrace("HBAGetEventBuffer: number of events occurred %d\n",
               static_cast<int>(n));
    if (n != 0) {
      TranslateToEventInfo(EventBuffer, EventBufferCount, work,
                           n < room ? n : room);
    }
  }
  return HBA_STATUS_OK;
}
