// Compile-time proof of the layouts that loaders and the library's own
// record handling rely on, in every build (64-bit Windows and Linux). A
// failing assertion stops the build.
#include <cstddef>
#include <type_traits>

#include "hba_std.h"

// The basic types.
static_assert(std::is_same_v<HBA_UINT32, unsigned int>);
static_assert(std::is_same_v<HBA_HANDLE, unsigned int>);
static_assert(std::is_same_v<HBA_STATUS, unsigned int>);
static_assert(sizeof(HBA_UINT64) == 8 && sizeof(HBA_INT64) == 8);
static_assert(sizeof(HBA_CALLBACKHANDLE) == 8);

// Names and the records passed by value.
static_assert(sizeof(HBA_WWN) == 8);
static_assert(sizeof(HBA_PORTSTATISTICS) == 120);

// Target mapping: a 268-byte SCSI address, 304- and 560-byte entries, the
// first entry at offset 8, and 312 bytes for a version 1 record with one
// entry.
static_assert(sizeof(HBA_SCSIID) == 268);
static_assert(offsetof(HBA_FCPSCSIENTRY, FcpId) == 272);
static_assert(offsetof(HBA_FCPID, FcpLun) == 24);
static_assert(sizeof(HBA_FCPSCSIENTRY) == 304);
static_assert(sizeof(HBA_FCPSCSIENTRYV2) == 560);
static_assert(offsetof(HBA_FCPTARGETMAPPING, entry) == 8);
static_assert(offsetof(HBA_FCPTARGETMAPPINGV2, entry) == 8);
static_assert(sizeof(HBA_FCPTARGETMAPPING) == 312);

// Events: a 32-bit code and a 16-byte union, 20 bytes.
static_assert(offsetof(HBA_EVENTINFO, Event) == 4);
static_assert(offsetof(HBA_EVENTINFO, Event.RSCN_EventInfo.NPortPage) == 8);
static_assert(sizeof(HBA_EVENTINFO) == 20);

// RNID management information: 44 bytes.
static_assert(offsetof(HBA_MGMTINFO, wwn) == 0);
static_assert(offsetof(HBA_MGMTINFO, unittype) == 8);
static_assert(offsetof(HBA_MGMTINFO, PortId) == 12);
static_assert(offsetof(HBA_MGMTINFO, NumberOfAttachedNodes) == 16);
static_assert(offsetof(HBA_MGMTINFO, IPVersion) == 20);
static_assert(offsetof(HBA_MGMTINFO, UDPPort) == 22);
static_assert(offsetof(HBA_MGMTINFO, IPAddress) == 24);
static_assert(offsetof(HBA_MGMTINFO, reserved) == 40);
static_assert(offsetof(HBA_MGMTINFO, TopologyDiscoveryFlags) == 42);
static_assert(sizeof(HBA_MGMTINFO) == 44);

// Library attributes: the build date's fields are 32-bit integers; the
// Windows C library's struct tm has just the nine of them.
static_assert(sizeof(HBA_LIBRARYATTRIBUTES::build_date.tm_sec) == 4);
static_assert(sizeof(HBA_LIBRARYATTRIBUTES::build_date.tm_isdst) == 4);
static_assert(offsetof(HBA_LIBRARYATTRIBUTES, LibPath) == 1);
#if defined(_WIN32)
static_assert(offsetof(HBA_LIBRARYATTRIBUTES, build_date) == 772);
static_assert(sizeof(HBA_LIBRARYATTRIBUTES) == 808);
#endif

// Slot 18 takes the record by value on Windows, by pointer elsewhere.
#if defined(_WIN32)
static_assert(std::is_same_v<HBASetRNIDMgmtInfoFunc,
                             HBA_STATUS (*)(HBA_HANDLE, HBA_MGMTINFO)>);
#else
static_assert(std::is_same_v<HBASetRNIDMgmtInfoFunc,
                             HBA_STATUS (*)(HBA_HANDLE, HBA_MGMTINFO*)>);
#endif

// The tables: slot k at offset 8 * k, 24 and 54 slots.
#define SVF_ABI_SLOT1(k, m)                               \
  static_assert(offsetof(HBA_ENTRYPOINTS, m) == 8 * (k)); \
  static_assert(offsetof(HBA_ENTRYPOINTSV2, m) == 8 * (k));
#define SVF_ABI_SLOT2(k, m) \
  static_assert(offsetof(HBA_ENTRYPOINTSV2, m) == 8 * (k));
#include "abi_slots.inc"
static_assert(sizeof(HBA_ENTRYPOINTS) == 24 * 8);
static_assert(sizeof(HBA_ENTRYPOINTSV2) == 54 * 8);
