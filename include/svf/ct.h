// CT pass-through (src/ct): a Common Transport request that the caller
// built (a name server or management server query) goes to the fabric
// through the driver, and the fabric's answer comes back into the caller's
// buffer. The library reads only the CT preamble of both.
#pragma once

#include "hba_std.h"

// The table functions (slot 12 of both entry-point tables, slot 26 of the
// version 2 table).
extern "C" {

// Sends requestSize bytes of request and lets the driver answer into
// *responseSize bytes of response; *responseSize is read, never written.
// portWWN is not examined. Statuses, in the order of the checks: 3; 2 for
// a KV7A chip or a driver older than 7.05.03; 4 for a null pointer or a
// request or room below the 8 bytes of the compared preamble (nothing is
// sent); 1 for a request or room above kMaxRequestRoom (svf/transport.h:
// nothing is obtained or sent); the driver request's own status; 1 when
// the answer's first 8 bytes differ from the request's; 0.
HBA_STATUS HBASendCTPassThru(HBA_HANDLE handle, HBA_WWN portWWN, void* request,
                             HBA_UINT32 requestSize, void* response,
                             HBA_UINT32* responseSize);

// The version 1 form: HBASendCTPassThru with a zero port WWN and a copy of
// responseSize.
HBA_STATUS HBASendCTPassThruV1(HBA_HANDLE handle, void* request,
                               HBA_UINT32 requestSize, void* response,
                               HBA_UINT32 responseSize);

}  // extern "C"
