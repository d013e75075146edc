// list: one line per own port of every adapter (adapter, port, port and
// node WWN, state, speed, type, OS device name), the short overview an
// administrator looks at first.
#pragma once

#include <iosfwd>

#include "command_support.h"

namespace hbainfo {

// Fills entry["ports"] with each own port's index and attributes (the
// members of `adapters`' ports).
void GatherList(const AdapterContext& adapter, Json& entry);

// The one table of every adapter's ports in `adapters` (the document's
// list); an adapter that is not usable gets a line saying why.
void PrintList(const Json& adapters, std::ostream& out);

}  // namespace hbainfo
