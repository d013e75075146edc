/*
 * Opens adapters through the library's entry-point table and turns a missing slot, a bad status or
 * a zero handle into a thrown Failure. Open chooses the call by whether target.wwn is set and
 * takes its slot through Need, so a handle it returns is never zero.
 */
#include "support.h"

#include <vector>

#include "text.h"

namespace hbainfo {

Failure CallFailure(const char* call, const std::string& subject,
                    const std::string& why,
                    std::optional<std::uint32_t> status) {
  return Failure{kExitCallFailed,
                 std::string(call) + "(" + subject + ") failed: " + why, call,
                 status};
}

void ThrowMissingSlot(const char* call) {
  throw Failure{kExitCallFailed,
                std::string("the library has no ") + call + ": " +
                    StatusText(HBA_STATUS_ERROR_NOT_SUPPORTED),
                call, HBA_STATUS_ERROR_NOT_SUPPORTED};
}

void Check(HBA_STATUS status, const char* call, const std::string& subject) {
  if (status == HBA_STATUS_OK) return;
  throw CallFailure(call, subject, StatusText(status), status);
}

std::string Target::Label() const { return wwn ? WwnText(wwn->wwn) : name; }

HBA_HANDLE Open(const HBA_ENTRYPOINTSV2& t, const Target& target) {
  if (target.wwn) {
    const char* call = "HBA_OpenAdapterByWWN";
    HBA_HANDLE handle = 0;
    const HBA_STATUS status =
        Need(t.OpenAdapterByWWNHandler, call)(&handle, *target.wwn);
    // Must come before Check, which would throw this same status with kExitCallFailed instead of
    // kExitNoAdapter.
    if (status == HBA_STATUS_ERROR_ILLEGAL_WWN) {
      throw Failure{kExitNoAdapter,
                    "no adapter has the WWN " + target.Label() + " (" +
                        call + ": " + StatusText(status) + ")",
                    call, status};
    }
    Check(status, call, target.Label());
    // An OK status with a zero handle still counts as a failure; no status is attached, since the
    // one received reports success.
    if (handle == 0) {
      throw CallFailure(call, target.Label(), "it returned no handle",
                        std::nullopt);
    }
    return handle;
  }
  const char* call = "HBA_OpenAdapter";
  // The call gets a writable, NUL-terminated copy, so the const target is never handed out for
  // modification.
  std::vector<char> name(target.name.begin(), target.name.end());
  name.push_back('\0');
  const HBA_HANDLE handle = Need(t.OpenAdapterHandler, call)(name.data());
  // This call returns no status, so a zero handle is the only sign of failure.
  if (handle == 0) {
    throw CallFailure(call, target.name, "it returned no handle",
                      std::nullopt);
  }
  return handle;
}

}  // namespace hbainfo
