// The library's own version text: given out in the vendor library
// attributes and printed by the target-mapping trace.
#pragma once

namespace svf {

inline constexpr const char* kLibraryVersionText = "2.0.0.15";

}  // namespace svf
