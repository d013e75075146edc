// What every hbainfo command shares: the failure that ends a command, the
// checks of a library call's slot and status, the adapter a command works
// on and its open handle. A command's source file throws Failure for
// anything that stops it; Run (commands.cpp) turns every Failure, whatever
// command threw it, into the exit code, the message on standard error and
// the JSON "error" member, and tells a host that went away during the
// command from a call that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hba_std.h"

namespace hbainfo {

// Exit codes (docs/hbainfo.md, "Exit codes"): a stable interface.
enum ExitCode : int {
  kExitOk = 0,
  kExitCallFailed = 1,  // a library call failed; the message names its status
  kExitUsage = 2,       // the command line is wrong
  kExitNoHost = 3,      // no adapter host (or it went away), or no library
  kExitNoAdapter = 4,   // the named adapter, port or discovered port is not there
};

// A failure that ends a command.
struct Failure {
  int exitCode;
  std::string message;
  std::string call;                     // the library call, or empty
  std::optional<std::uint32_t> status;  // its status, when it gave one
};

// A failed call: "CALL(SUBJECT) failed: WHY".
Failure CallFailure(const char* call, const std::string& subject,
                    const std::string& why,
                    std::optional<std::uint32_t> status);

// The slot, or a Failure (HBA_STATUS_ERROR_NOT_SUPPORTED) when the library
// left it empty.
[[noreturn]] void ThrowMissingSlot(const char* call);
template <typename Slot>
Slot Need(Slot slot, const char* call) {
  if (slot == nullptr) ThrowMissingSlot(call);
  return slot;
}

// Nothing when `status` is HBA_STATUS_OK, else a Failure of exit code 1
// naming the call, its subject and the status.
void Check(HBA_STATUS status, const char* call, const std::string& subject);

// What a command runs on: an adapter of the library's list, or whatever
// adapter the library opens for a WWN.
struct Target {
  std::optional<std::uint32_t> index;
  std::string name;
  std::optional<HBA_WWN> wwn;

  // The adapter's name, or the WWN it was opened by.
  std::string Label() const;
};

// Opens the target (HBA_OpenAdapter by name, HBA_OpenAdapterByWWN by WWN);
// a Failure when it cannot (exit code 4 for a WWN no adapter has).
HBA_HANDLE Open(const HBA_ENTRYPOINTSV2& table, const Target& target);

// An open handle, closed when the command is done with it.
class OpenHandle {
 public:
  OpenHandle(const HBA_ENTRYPOINTSV2& table, const Target& target)
      : table_(table), handle_(Open(table, target)) {}
  ~OpenHandle() {
    if (table_.CloseAdapterHandler != nullptr) {
      table_.CloseAdapterHandler(handle_);
    }
  }
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  HBA_HANDLE get() const { return handle_; }

 private:
  const HBA_ENTRYPOINTSV2& table_;
  HBA_HANDLE handle_;
};

}  // namespace hbainfo
