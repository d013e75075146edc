// Every API call of the library, as the fault-injection and
// allocation-failure tables run it: what it needs before it runs and how it
// is called with every output buffer filled with a mark first, so that a
// run's outcome (its result and the bytes of the caller's buffers) can be
// compared with a clean run's.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "hba_std.h"

namespace campaign {

using Bytes = std::vector<std::uint8_t>;

// The byte the caller's buffers hold before a call.
inline constexpr std::uint8_t kMark = 0xA5;

struct Outcome {
  std::uint32_t result = 0;  // status, handle or count (0 for no result)
  Bytes output;              // the caller's buffers after the call
  bool operator==(const Outcome&) const = default;
};
// For test failure messages: the result and the output in hexadecimal.
void PrintTo(const Outcome& o, std::ostream* os);

enum class ResultKind {
  kStatus,  // an HBA status (or a platform code handed on)
  kHandle,  // an HBA_HANDLE, 0 for failure
  kCount,   // a count
  kNone,    // no result
};

// A byte range of a call's output.
struct Range {
  std::size_t offset;
  std::size_t size;
};

inline constexpr std::uint8_t kNeedsNothing = 0;
inline constexpr std::uint8_t kNeedsHandle = 1;
inline constexpr std::uint8_t kNeedsCallback = 2;

// The callback registered for a call that needs one.
HBA_CALLBACKHANDLE& PreparedCallback();
// Registers the adapter-port callback that the calls use (it does
// nothing).
HBA_STATUS RegisterQuietCallback(HBA_HANDLE handle, HBA_CALLBACKHANDLE* out);

struct ApiCall {
  const char* name;
  ResultKind kind;
  // The call takes an open handle: adapter 0 opened by name before it
  // runs, with three events queued on its driver (kNeedsHandle); and, for
  // the removal of a callback, a callback registered through that handle
  // (kNeedsCallback), whose callback handle the run finds in
  // PreparedCallback().
  std::uint8_t needs;
  Outcome (*run)(HBA_HANDLE handle);
  // Parts of the output that a success may give otherwise than the clean
  // run, because the call is defined to pass over the failure of the
  // request behind them (an empty hardware version or OS device name, a
  // driver name of ".sys", fewer events).
  std::vector<Range> soft = {};
  // What a failure leaves in the caller's buffers: the mark (untouched),
  // or zeros (a record the call clears before it asks the driver).
  std::uint8_t failureFill = kMark;
  // Parts of the output that the call writes before anything can fail, or
  // is defined to write on a failure (an emptied name, a zero count, the
  // size of what was copied, a rejection's bytes).
  std::vector<Range> writtenOnFailure = {};
  // A status with which the call is defined to leave its record partly
  // filled (0: none).
  std::uint32_t partlyFilled = 0;
};

// Called right before and right after the library function itself (not
// around the table's own work of marking buffers and keeping the outcome),
// so that a table can watch exactly what the library does: the
// allocation table arms its allocator there.
struct CallHooks {
  void (*before)() = nullptr;
  void (*after)() = nullptr;
};
void SetCallHooks(const CallHooks& hooks);

// The topology the tables run over: the default topology's two adapters,
// with adapter 0's fabric holding one target of two disks that the
// operating system shows (so that a LUN's device search ends at once), and
// no events queued at start.
const char* CampaignTopology();

// The calls of every landed part, in the order of the entry-point table.
const std::vector<ApiCall>& Calls();

// Whether an outcome is one the call may give when an allocation inside it
// failed: its clean outcome (or one that differs only in its soft parts),
// or a failure (a status other than 0, handle 0, a count no larger than
// the clean one) with the caller's buffers holding only their failure fill
// or what the call is defined to write before anything can fail (an
// emptied name, a zero count). *why says what is wrong otherwise.
bool AcceptableFailure(const ApiCall& call, const Outcome& clean,
                       const Outcome& got, std::string* why);

}  // namespace campaign
