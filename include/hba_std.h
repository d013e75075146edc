/*
 * hba_std.h - the SNIA Common HBA API, version 2, as this library
 * implements it: basic types, status codes and other constants, the
 * records, the callback types and the two entry-point tables that a
 * common HBA API loader receives from HBA_RegisterLibrary and
 * HBA_RegisterLibraryV2.
 *
 * Every name below is the one the standard gives, so that code written
 * against the standard compiles against this header. The layouts are the
 * standard's, byte for byte, on 64-bit Windows and on 64-bit Linux; the
 * tests under tests/abi prove it (against the distribution's own header on
 * Linux, and against the sizes the loader relies on in both builds).
 *
 * The header is plain C (C99 or later) and C++; it declares nothing but
 * the standard. It deliberately does not use the file name of the
 * standard's own header, so both can sit on one include path.
 *
 * All functions use the platform's one C calling convention: on 64-bit
 * Windows there is only one, on Linux it is the System V one.
 */
#ifndef SVF_HBA_STD_H
#define SVF_HBA_STD_H

/* The declarations keep their aligned columns. */
/* clang-format off */

#include <time.h> /* struct tm, the build date of HBA_LIBRARYATTRIBUTES */

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Operating-system dependent declarations. This block is the only place
 * where the header looks at the target.
 *
 * 1. HBA_SetRNIDMgmtInfo (slot 18 of both tables). The Windows form of the
 *    entry point takes the 44-byte HBA_MGMTINFO by value; the loader of the
 *    distribution's HBA API on Linux calls it with a pointer to the record.
 *    The 64-bit Windows calling convention passes every argument larger
 *    than 8 bytes as a pointer to a copy the caller made, so a Windows
 *    loader that calls with a pointer and our by-value function meet in the
 *    same register. The System V convention on Linux copies such a record
 *    onto the stack instead, so there the slot must take the pointer.
 *    HBA_SETRNIDMGMTINFO_BY_VALUE tells code which form it implements.
 *
 * 2. HBA_REGISTRATION_EXPORT marks the two registration functions. On
 *    Windows the library's module definition file exports them (and the
 *    other exported names), so the mark is empty; on Linux the library is
 *    built with hidden visibility and the mark makes just these two
 *    symbols visible to the loader's dlsym().
 * --------------------------------------------------------------------- */
#if defined(_WIN32)
#define HBA_SETRNIDMGMTINFO_BY_VALUE 1
#define HBA_REGISTRATION_EXPORT
#define HBA_MGMTINFO_SLOT_ARG struct HBA_MgmtInfo
#else
#define HBA_SETRNIDMGMTINFO_BY_VALUE 0
#if defined(__GNUC__)
#define HBA_REGISTRATION_EXPORT __attribute__((visibility("default")))
#else
#define HBA_REGISTRATION_EXPORT
#endif
#define HBA_MGMTINFO_SLOT_ARG struct HBA_MgmtInfo *
#endif

/* ------------------------------------------------------------------------
 * Basic types. The same C types on both targets: int is 32 bits and
 * long long 64 bits under both the Windows (LLP64) and the Linux (LP64)
 * data models, which keeps the decorated names of C++ functions over
 * these types the same as those of the Windows compilers.
 * --------------------------------------------------------------------- */
typedef unsigned char      HBA_UINT8;
typedef char               HBA_INT8;
typedef unsigned short     HBA_UINT16;
typedef short              HBA_INT16;
typedef unsigned int       HBA_UINT32;
typedef int                HBA_INT32;
typedef long long          HBA_INT64;
typedef unsigned long long HBA_UINT64;
typedef void              *HBA_PVOID;
typedef HBA_UINT32         HBA_VOID32;   /* 32 opaque bits */
typedef HBA_INT8           HBA_BOOLEAN;

/* The revision of the API this header describes. */
#define HBA_LIBVERSION 2

/* An open adapter. 0 never names one. */
typedef HBA_UINT32 HBA_HANDLE;
#define HBA_HANDLE_INVALID 0

/* ------------------------------------------------------------------------
 * Status codes. Every entry point that reports success or failure returns
 * one of these.
 * --------------------------------------------------------------------- */
typedef HBA_UINT32 HBA_STATUS;

#define HBA_STATUS_OK                       0
#define HBA_STATUS_ERROR                    1  /* a failure of no other kind */
#define HBA_STATUS_ERROR_NOT_SUPPORTED      2
#define HBA_STATUS_ERROR_INVALID_HANDLE     3
#define HBA_STATUS_ERROR_ARG                4
#define HBA_STATUS_ERROR_ILLEGAL_WWN        5  /* no such name */
#define HBA_STATUS_ERROR_ILLEGAL_INDEX      6  /* no such index */
#define HBA_STATUS_ERROR_MORE_DATA          7  /* caller's buffer too small */
#define HBA_STATUS_ERROR_STALE_DATA         8
#define HBA_STATUS_SCSI_CHECK_CONDITION     9  /* sense data returned */
#define HBA_STATUS_ERROR_BUSY               10 /* worth retrying */
#define HBA_STATUS_ERROR_TRY_AGAIN          11 /* timed out, worth retrying */
#define HBA_STATUS_ERROR_UNAVAILABLE        12 /* adapter gone */
#define HBA_STATUS_ERROR_ELS_REJECT         13
#define HBA_STATUS_ERROR_INVALID_LUN        14
#define HBA_STATUS_ERROR_INCOMPATIBLE       15 /* library and driver disagree */
#define HBA_STATUS_ERROR_AMBIGUOUS_WWN      16
#define HBA_STATUS_ERROR_LOCAL_BUS          17 /* 17 to 26: persistent binding */
#define HBA_STATUS_ERROR_LOCAL_TARGET       18
#define HBA_STATUS_ERROR_LOCAL_LUN          19
#define HBA_STATUS_ERROR_LOCAL_SCSIID_BOUND 20
#define HBA_STATUS_ERROR_TARGET_FCID        21
#define HBA_STATUS_ERROR_TARGET_NODE_WWN    22
#define HBA_STATUS_ERROR_TARGET_PORT_WWN    23
#define HBA_STATUS_ERROR_TARGET_LUN         24
#define HBA_STATUS_ERROR_TARGET_LUID        25
#define HBA_STATUS_ERROR_NO_SUCH_BINDING    26
#define HBA_STATUS_ERROR_NOT_A_TARGET       27
#define HBA_STATUS_ERROR_UNSUPPORTED_FC4    28
#define HBA_STATUS_ERROR_INCAPABLE          29
#define HBA_STATUS_ERROR_TARGET_BUSY        30

/* ------------------------------------------------------------------------
 * Port type, state, speed and class of service.
 * --------------------------------------------------------------------- */
typedef HBA_UINT32 HBA_PORTTYPE;

#define HBA_PORTTYPE_UNKNOWN    1
#define HBA_PORTTYPE_OTHER      2
#define HBA_PORTTYPE_NOTPRESENT 3
#define HBA_PORTTYPE_NPORT      5  /* attached to a fabric */
#define HBA_PORTTYPE_NLPORT     6  /* public loop */
#define HBA_PORTTYPE_FLPORT     7
#define HBA_PORTTYPE_FPORT      8
#define HBA_PORTTYPE_LPORT      20 /* private loop */
#define HBA_PORTTYPE_PTP        21 /* point to point */

typedef HBA_UINT32 HBA_PORTSTATE;

#define HBA_PORTSTATE_UNKNOWN     1
#define HBA_PORTSTATE_ONLINE      2
#define HBA_PORTSTATE_OFFLINE     3
#define HBA_PORTSTATE_BYPASSED    4
#define HBA_PORTSTATE_DIAGNOSTICS 5
#define HBA_PORTSTATE_LINKDOWN    6
#define HBA_PORTSTATE_ERROR       7
#define HBA_PORTSTATE_LOOPBACK    8

/* Speeds are bits, so a set of supported speeds is their sum; 0 and
 * NOT_NEGOTIATED are values of their own. */
typedef HBA_UINT32 HBA_PORTSPEED;

#define HBA_PORTSPEED_UNKNOWN        0
#define HBA_PORTSPEED_1GBIT          1
#define HBA_PORTSPEED_2GBIT          2
#define HBA_PORTSPEED_10GBIT         4
#define HBA_PORTSPEED_NOT_NEGOTIATED 5
#define HBA_PORTSPEED_4GBIT          8 /* added by a later revision */

/* Class of service bits as the fabric's generic services encode them. */
typedef HBA_UINT32 HBA_COS;

/* ------------------------------------------------------------------------
 * Records. Field order and types are fixed by the standard.
 * --------------------------------------------------------------------- */

/* World wide name: 8 bytes in transmission order. */
typedef struct HBA_wwn {
    HBA_UINT8 wwn[8];
} HBA_WWN, *PHBA_WWN;

/* FC-4 types as a 256-bit set, in the generic services' byte order. */
typedef struct HBA_fc4types {
    HBA_UINT8 bits[32];
} HBA_FC4TYPES, *PHBA_FC4TYPES;

/* An IP address with its version (4 or 6, as in RNID data). */
typedef struct HBA_ipaddress {
    int ipversion;
    union {
        unsigned char ipv4address[4];
        unsigned char ipv6address[16];
    } ipaddress;
} HBA_IPADDRESS, *PHBA_IPADDRESS;

/* What HBA_GetAdapterAttributes reports; texts are NUL-terminated. */
typedef struct hba_AdapterAttributes {
    char       Manufacturer[64];
    char       SerialNumber[64];
    char       Model[256];
    char       ModelDescription[256];
    HBA_WWN    NodeWWN;
    char       NodeSymbolicName[256];
    char       HardwareVersion[256];
    char       DriverVersion[256];
    char       OptionROMVersion[256];
    char       FirmwareVersion[256];
    HBA_UINT32 VendorSpecificID;
    HBA_UINT32 NumberOfPorts;
    char       DriverName[256];
} HBA_ADAPTERATTRIBUTES, *PHBA_ADAPTERATTRIBUTES;

/* One port: an adapter's own or one discovered behind it. PortFcId is the
 * 24-bit port identifier as the number domain * 65536 + area * 256 +
 * AL_PA. */
typedef struct HBA_PortAttributes {
    HBA_WWN       NodeWWN;
    HBA_WWN       PortWWN;
    HBA_UINT32    PortFcId;
    HBA_PORTTYPE  PortType;
    HBA_PORTSTATE PortState;
    HBA_COS       PortSupportedClassofService;
    HBA_FC4TYPES  PortSupportedFc4Types;
    HBA_FC4TYPES  PortActiveFc4Types;
    char          PortSymbolicName[256];
    char          OSDeviceName[256];
    HBA_PORTSPEED PortSupportedSpeed;
    HBA_PORTSPEED PortSpeed;
    HBA_UINT32    PortMaxFrameSize;
    HBA_WWN       FabricName;
    HBA_UINT32    NumberofDiscoveredPorts;
} HBA_PORTATTRIBUTES, *PHBA_PORTATTRIBUTES;

/* Link counters of one port. The callback registration for statistics
 * events takes this record by value, hence the tag matters. */
typedef struct HBA_PortStatistics {
    HBA_INT64 SecondsSinceLastReset;
    HBA_INT64 TxFrames;
    HBA_INT64 TxWords;
    HBA_INT64 RxFrames;
    HBA_INT64 RxWords;
    HBA_INT64 LIPCount;
    HBA_INT64 NOSCount;
    HBA_INT64 ErrorFrames;
    HBA_INT64 DumpedFrames;
    HBA_INT64 LinkFailureCount;
    HBA_INT64 LossOfSyncCount;
    HBA_INT64 LossOfSignalCount;
    HBA_INT64 PrimitiveSeqProtocolErrCount;
    HBA_INT64 InvalidTxWordCount;
    HBA_INT64 InvalidCRCCount;
} HBA_PORTSTATISTICS, *PHBA_PORTSTATISTICS;

/* Traffic counters of one FC-4 protocol. */
typedef struct HBA_FC4Statistics {
    HBA_INT64 InputRequests;
    HBA_INT64 OutputRequests;
    HBA_INT64 ControlRequests;
    HBA_INT64 InputMegabytes;
    HBA_INT64 OutputMegabytes;
} HBA_FC4STATISTICS, *PHBA_FC4STATISTICS;

/* --- FCP to SCSI mapping ---------------------------------------------- */

/* How a version 1 persistent binding names its target. */
typedef enum HBA_fcpbindingtype { TO_D_ID, TO_WWN, TO_OTHER } HBA_FCPBINDINGTYPE;

/* A logical unit as the operating system addresses it (268 bytes). */
typedef struct HBA_ScsiId {
    char       OSDeviceName[256];
    HBA_UINT32 ScsiBusNumber;
    HBA_UINT32 ScsiTargetNumber;
    HBA_UINT32 ScsiOSLun;
} HBA_SCSIID, *PHBA_SCSIID;

/* The same unit as Fibre Channel addresses it. FcpLun holds the eight
 * FCP LUN bytes in SCSI order, byte 0 first in memory; its 8-byte
 * alignment puts 4 bytes of padding before it. */
typedef struct HBA_FcpId {
    HBA_UINT32 FcId;
    HBA_WWN    NodeWWN;
    HBA_WWN    PortWWN;
    HBA_UINT64 FcpLun;
} HBA_FCPID, *PHBA_FCPID;

/* Logical unit unique identifier (the device identification VPD data). */
typedef struct HBA_LUID {
    char buffer[256];
} HBA_LUID, *PHBA_LUID;

/* One mapped unit: 304 bytes (the FCP part starts at offset 272). */
typedef struct HBA_FcpScsiEntry {
    HBA_SCSIID ScsiId;
    HBA_FCPID  FcpId;
} HBA_FCPSCSIENTRY, *PHBA_FCPSCSIENTRY;

/* One mapped unit with its identifier: 560 bytes. */
typedef struct HBA_FcpScsiEntryV2 {
    HBA_SCSIID ScsiId;
    HBA_FCPID  FcpId;
    HBA_LUID   LUID;
} HBA_FCPSCSIENTRYV2, *PHBA_FCPSCSIENTRYV2;

/* The mapping records and the binding lists below are variable-length:
 * the caller allocates room for NumberOfEntries entries and the record is
 * declared with one. The entries start at offset 8. */
typedef struct HBA_FCPTargetMapping {
    HBA_UINT32       NumberOfEntries;
    HBA_FCPSCSIENTRY entry[1];
} HBA_FCPTARGETMAPPING, *PHBA_FCPTARGETMAPPING;

typedef struct HBA_FCPTargetMappingV2 {
    HBA_UINT32         NumberOfEntries;
    HBA_FCPSCSIENTRYV2 entry[1];
} HBA_FCPTARGETMAPPINGV2, *PHBA_FCPTARGETMAPPINGV2;

/* --- Persistent bindings ---------------------------------------------- */

/* Version 1 binding: FcpId's names count only when type is TO_WWN; its
 * FcpLun always counts. */
typedef struct HBA_FCPBindingEntry {
    HBA_FCPBINDINGTYPE type;
    HBA_SCSIID         ScsiId;
    HBA_FCPID          FcpId;
    HBA_UINT32         FcId;
} HBA_FCPBINDINGENTRY, *PHBA_FCPBINDINGENTRY;

typedef struct HBA_FCPBinding {
    HBA_UINT32          NumberOfEntries;
    HBA_FCPBINDINGENTRY entry[1];
} HBA_FCPBINDING, *PHBA_FCPBINDING;

/* What a version 2 binding binds to (bits). */
typedef HBA_UINT32 HBA_BIND_TYPE;

#define HBA_BIND_TO_D_ID 0x0001
#define HBA_BIND_TO_WWPN 0x0002
#define HBA_BIND_TO_WWNN 0x0004
#define HBA_BIND_TO_LUID 0x0008
#define HBA_BIND_TARGETS 0x0800

/* What a port can bind, and which of that is switched on (bits). */
typedef HBA_UINT32 HBA_BIND_CAPABILITY;

#define HBA_CAN_BIND_TO_D_ID    0x0001
#define HBA_CAN_BIND_TO_WWPN    0x0002
#define HBA_CAN_BIND_TO_WWNN    0x0004
#define HBA_CAN_BIND_TO_LUID    0x0008
#define HBA_CAN_BIND_ANY_LUNS   0x0400
#define HBA_CAN_BIND_TARGETS    0x0800
#define HBA_CAN_BIND_AUTOMAP    0x1000
#define HBA_CAN_BIND_CONFIGURED 0x2000

typedef HBA_UINT32 HBA_BIND_STATUS;

#define HBA_BIND_STATUS_DISABLED 0x00
#define HBA_BIND_STATUS_ENABLED  0x01

typedef HBA_UINT32 HBA_BIND_EFFECTIVE;

#define HBA_BIND_EFFECTIVE_AT_REBOOT 0x00
#define HBA_BIND_EFFECTIVE_IMMEDIATE 0x01

typedef struct HBA_FCPBindingEntry2 {
    HBA_BIND_TYPE type;
    HBA_SCSIID    ScsiId;
    HBA_FCPID     FcpId;
    HBA_LUID      LUID;
    HBA_STATUS    status;
} HBA_FCPBINDINGENTRY2, *PHBA_FCPBINDINGENTRY2;

typedef struct HBA_FcpBinding2 {
    HBA_UINT32           NumberOfEntries;
    HBA_FCPBINDINGENTRY2 entry[1];
} HBA_FCPBINDING2, *PHBA_FCPBINDING2;

/* --- Fabric management ------------------------------------------------ */

/* Which of a node's names an RNID request names. */
typedef enum HBA_wwntype { NODE_WWN, PORT_WWN } HBA_WWNTYPE;

/* The node's RNID management information (44 bytes). */
typedef struct HBA_MgmtInfo {
    HBA_WWN    wwn;
    HBA_UINT32 unittype;
    HBA_UINT32 PortId;
    HBA_UINT32 NumberOfAttachedNodes;
    HBA_UINT16 IPVersion;
    HBA_UINT16 UDPPort;
    HBA_UINT8  IPAddress[16];
    HBA_UINT16 reserved;
    HBA_UINT16 TopologyDiscoveryFlags;
} HBA_MGMTINFO, *PHBA_MGMTINFO;

/* ------------------------------------------------------------------------
 * Events.
 * --------------------------------------------------------------------- */

/* Codes of the events HBA_GetEventBuffer returns. */
#define HBA_EVENT_LIP_OCCURRED       1
#define HBA_EVENT_LINK_UP            2
#define HBA_EVENT_LINK_DOWN          3
#define HBA_EVENT_LIP_RESET_OCCURRED 4
#define HBA_EVENT_RSCN               5
#define HBA_EVENT_PROPRIETARY        0xFFFF

/* Codes the callbacks receive, grouped by what the callback watches. */
#define HBA_EVENT_ADAPTER_UNKNOWN     0x100
#define HBA_EVENT_ADAPTER_ADD         0x101
#define HBA_EVENT_ADAPTER_REMOVE      0x102
#define HBA_EVENT_ADAPTER_CHANGE      0x103

#define HBA_EVENT_PORT_UNKNOWN        0x200
#define HBA_EVENT_PORT_OFFLINE        0x201
#define HBA_EVENT_PORT_ONLINE         0x202
#define HBA_EVENT_PORT_NEW_TARGETS    0x203
#define HBA_EVENT_PORT_FABRIC         0x204

#define HBA_EVENT_PORT_STAT_THRESHOLD 0x301
#define HBA_EVENT_PORT_STAT_GROWTH    0x302

#define HBA_EVENT_TARGET_UNKNOWN      0x400
#define HBA_EVENT_TARGET_OFFLINE      0x401
#define HBA_EVENT_TARGET_ONLINE       0x402
#define HBA_EVENT_TARGET_REMOVED      0x403

#define HBA_EVENT_LINK_UNKNOWN        0x500
#define HBA_EVENT_LINK_INCIDENT       0x501

/* The 16 bytes after the code of an event, by kind. */
typedef struct HBA_Link_EventInfo {
    HBA_UINT32 PortFcId;   /* port that saw the event */
    HBA_UINT32 Reserved[3];
} HBA_LINK_EVENTINFO, *PHBA_LINK_EVENTINFO;

typedef struct HBA_RSCN_EventInfo {
    HBA_UINT32 PortFcId;   /* port that saw the event */
    HBA_UINT32 NPortPage;  /* the affected N_Port page of the RSCN */
    HBA_UINT32 Reserved[2];
} HBA_RSCN_EVENTINFO, *PHBA_RSCN_EVENTINFO;

typedef struct HBA_Pty_EventInfo {
    HBA_UINT32 PtyData[4];
} HBA_PTY_EVENTINFO, *PHBA_PTY_EVENTINFO;

/* One event: its code and a 16-byte union (20 bytes in all). */
typedef struct HBA_EventInfo {
    HBA_UINT32 EventCode;
    union {
        HBA_LINK_EVENTINFO Link_EventInfo;
        HBA_RSCN_EVENTINFO RSCN_EventInfo;
        HBA_PTY_EVENTINFO  Pty_EventInfo;
    } Event;
} HBA_EVENTINFO, *PHBA_EVENTINFO;

/* Names a callback registration; handed out by the registration entry
 * points and given back to HBA_RemoveCallback. */
typedef void *HBA_CALLBACKHANDLE;

/* The four shapes of callback. None returns anything. Their first argument
 * is the user data pointer given at registration. */

/* Adapter add, adapter and port statistics events: the port's name and
 * the event code. */
typedef void (*HBA_ADAPTEREVENTCALLBACK)(void *data, HBA_WWN PortWWN,
                                         HBA_UINT32 eventType);
/* Port events: also the fabric port identifier the event concerns. */
typedef void (*HBA_PORTEVENTCALLBACK)(void *data, HBA_WWN PortWWN,
                                      HBA_UINT32 eventType,
                                      HBA_UINT32 fabricPortID);
/* Target events: the local port and the discovered port. */
typedef void (*HBA_TARGETEVENTCALLBACK)(void *data, HBA_WWN hbaPortWWN,
                                        HBA_WWN discoveredPortWWN,
                                        HBA_UINT32 eventType);
/* Link events: the buffer given at registration, filled with the RLIR
 * payload, and the number of bytes in it. */
typedef void (*HBA_LINKEVENTCALLBACK)(void *data, HBA_WWN adapterWWN,
                                      HBA_UINT32 eventType,
                                      void *pRLIRBuffer,
                                      HBA_UINT32 RLIRBufferSize);

/* ------------------------------------------------------------------------
 * The vendor library's own attributes. build_date is the C library's
 * broken-down time (nine int fields on Windows; glibc adds two more).
 * --------------------------------------------------------------------- */
typedef struct HBA_LibraryAttributes {
    HBA_BOOLEAN final;
    char        LibPath[256];
    char        VName[256];
    char        VVersion[256];
    struct tm   build_date;
} HBA_LIBRARYATTRIBUTES, *PHBA_LIBRARYATTRIBUTES;

/* ------------------------------------------------------------------------
 * Entry-point types, one per slot, in slot order. The number in front of
 * each is its slot; slots 0 to 23 are shared by both tables.
 * --------------------------------------------------------------------- */

/* Slots 0 to 23. */
/*  0 */ typedef HBA_UINT32 (*HBAGetVersionFunc)(void);
/*  1 */ typedef HBA_STATUS (*HBALoadLibraryFunc)(void);
/*  2 */ typedef HBA_STATUS (*HBAFreeLibraryFunc)(void);
/*  3 */ typedef HBA_UINT32 (*HBAGetNumberOfAdaptersFunc)(void);
/*  4 */ typedef HBA_STATUS (*HBAGetAdapterNameFunc)(HBA_UINT32 adapterindex,
                                                     char *adaptername);
/*  5 */ typedef HBA_HANDLE (*HBAOpenAdapterFunc)(char *adaptername);
/*  6 */ typedef void (*HBACloseAdapterFunc)(HBA_HANDLE handle);
/*  7 */ typedef HBA_STATUS (*HBAGetAdapterAttributesFunc)(
             HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES *hbaattributes);
/*  8 */ typedef HBA_STATUS (*HBAGetAdapterPortAttributesFunc)(
             HBA_HANDLE handle, HBA_UINT32 portindex,
             HBA_PORTATTRIBUTES *portattributes);
/*  9 */ typedef HBA_STATUS (*HBAGetPortStatisticsFunc)(
             HBA_HANDLE handle, HBA_UINT32 portindex,
             HBA_PORTSTATISTICS *portstatistics);
/* 10 */ typedef HBA_STATUS (*HBAGetDiscoveredPortAttributesFunc)(
             HBA_HANDLE handle, HBA_UINT32 portindex,
             HBA_UINT32 discoveredportindex,
             HBA_PORTATTRIBUTES *portattributes);
/* 11 */ typedef HBA_STATUS (*HBAGetPortAttributesByWWNFunc)(
             HBA_HANDLE handle, HBA_WWN PortWWN,
             HBA_PORTATTRIBUTES *portattributes);
/* 12 */ typedef HBA_STATUS (*HBASendCTPassThruFunc)(
             HBA_HANDLE handle, void *pReqBuffer, HBA_UINT32 ReqBufferSize,
             void *pRspBuffer, HBA_UINT32 RspBufferSize);
/* 13 */ typedef void (*HBARefreshInformationFunc)(HBA_HANDLE handle);
/* 14 */ typedef void (*HBAResetStatisticsFunc)(HBA_HANDLE handle,
                                                HBA_UINT32 portindex);
/* 15 */ typedef HBA_STATUS (*HBAGetFcpTargetMappingFunc)(
             HBA_HANDLE handle, HBA_FCPTARGETMAPPING *pmapping);
/* 16 */ typedef HBA_STATUS (*HBAGetFcpPersistentBindingFunc)(
             HBA_HANDLE handle, HBA_FCPBINDING *binding);
/* 17 */ typedef HBA_STATUS (*HBAGetEventBufferFunc)(
             HBA_HANDLE handle, HBA_EVENTINFO *EventBuffer,
             HBA_UINT32 *EventBufferCount);
/* 18: by value on Windows, by pointer on Linux (see the top of the file) */
         typedef HBA_STATUS (*HBASetRNIDMgmtInfoFunc)(
             HBA_HANDLE handle, HBA_MGMTINFO_SLOT_ARG info);
/* 19 */ typedef HBA_STATUS (*HBAGetRNIDMgmtInfoFunc)(HBA_HANDLE handle,
                                                      HBA_MGMTINFO *pInfo);
/* 20 */ typedef HBA_STATUS (*HBASendRNIDFunc)(
             HBA_HANDLE handle, HBA_WWN wwn, HBA_WWNTYPE wwntype,
             void *pRspBuffer, HBA_UINT32 *pRspBufferSize);
/* 21 */ typedef HBA_STATUS (*HBASendScsiInquiryFunc)(
             HBA_HANDLE handle, HBA_WWN PortWWN, HBA_UINT64 fcLUN,
             HBA_UINT8 EVPD, HBA_UINT32 PageCode, void *pRspBuffer,
             HBA_UINT32 RspBufferSize, void *pSenseBuffer,
             HBA_UINT32 SenseBufferSize);
/* 22 */ typedef HBA_STATUS (*HBASendReportLUNsFunc)(
             HBA_HANDLE handle, HBA_WWN portWWN, void *pRspBuffer,
             HBA_UINT32 RspBufferSize, void *pSenseBuffer,
             HBA_UINT32 SenseBufferSize);
/* 23 */ typedef HBA_STATUS (*HBASendReadCapacityFunc)(
             HBA_HANDLE handle, HBA_WWN portWWN, HBA_UINT64 fcLUN,
             void *pRspBuffer, HBA_UINT32 RspBufferSize, void *pSenseBuffer,
             HBA_UINT32 SenseBufferSize);

/* Slots 24 to 53, version 2 only. */
/* 24 */ typedef HBA_STATUS (*HBAOpenAdapterByWWNFunc)(HBA_HANDLE *handle,
                                                       HBA_WWN wwn);
/* 25 */ typedef HBA_STATUS (*HBAGetFcpTargetMappingV2Func)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN,
             HBA_FCPTARGETMAPPINGV2 *pmapping);
/* 26 */ typedef HBA_STATUS (*HBASendCTPassThruV2Func)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN, void *pReqBuffer,
             HBA_UINT32 ReqBufferSize, void *pRspBuffer,
             HBA_UINT32 *pRspBufferSize);
/* 27 */ typedef void (*HBARefreshAdapterConfigurationFunc)(void);
/* 28 */ typedef HBA_STATUS (*HBAGetBindingCapabilityFunc)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN,
             HBA_BIND_CAPABILITY *pcapability);
/* 29 */ typedef HBA_STATUS (*HBAGetBindingSupportFunc)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN,
             HBA_BIND_CAPABILITY *pcapability);
/* 30 */ typedef HBA_STATUS (*HBASetBindingSupportFunc)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN,
             HBA_BIND_CAPABILITY capability);
/* 31 */ typedef HBA_STATUS (*HBASetPersistentBindingV2Func)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN,
             const HBA_FCPBINDING2 *pbinding);
/* 32 */ typedef HBA_STATUS (*HBAGetPersistentBindingV2Func)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN, HBA_FCPBINDING2 *binding);
/* 33 */ typedef HBA_STATUS (*HBARemovePersistentBindingFunc)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN,
             const HBA_FCPBINDING2 *pbinding);
/* 34 */ typedef HBA_STATUS (*HBARemoveAllPersistentBindingsFunc)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN);
/* 35 */ typedef HBA_STATUS (*HBASendRNIDV2Func)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN, HBA_WWN destWWN,
             HBA_UINT32 destFCID, HBA_UINT32 NodeIdDataFormat,
             void *pRspBuffer, HBA_UINT32 *pRspBufferSize);
/* 36 */ typedef HBA_STATUS (*HBAScsiInquiryV2Func)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN,
             HBA_WWN discoveredPortWWN, HBA_UINT64 fcLUN,
             HBA_UINT8 CDB_Byte1, HBA_UINT8 CDB_Byte2, void *pRspBuffer,
             HBA_UINT32 *pRspBufferSize, HBA_UINT8 *pScsiStatus,
             void *pSenseBuffer, HBA_UINT32 *pSenseBufferSize);
/* 37 */ typedef HBA_STATUS (*HBAScsiReportLUNsV2Func)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN,
             HBA_WWN discoveredPortWWN, void *pRespBuffer,
             HBA_UINT32 *pRespBufferSize, HBA_UINT8 *pScsiStatus,
             void *pSenseBuffer, HBA_UINT32 *pSenseBufferSize);
/* 38 */ typedef HBA_STATUS (*HBAScsiReadCapacityV2Func)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN,
             HBA_WWN discoveredPortWWN, HBA_UINT64 fcLUN, void *pRspBuffer,
             HBA_UINT32 *pRspBufferSize, HBA_UINT8 *pScsiStatus,
             void *pSenseBuffer, HBA_UINT32 *pSenseBufferSize);
/* 39 */ typedef HBA_UINT32 (*HBAGetVendorLibraryAttributesFunc)(
             HBA_LIBRARYATTRIBUTES *attributes);
/* 40 */ typedef HBA_STATUS (*HBARemoveCallbackFunc)(
             HBA_CALLBACKHANDLE callbackHandle);
/* 41 */ typedef HBA_STATUS (*HBARegisterForAdapterAddEventsFunc)(
             HBA_ADAPTEREVENTCALLBACK callback, void *userData,
             HBA_CALLBACKHANDLE *callbackHandle);
/* 42 */ typedef HBA_STATUS (*HBARegisterForAdapterEventsFunc)(
             HBA_ADAPTEREVENTCALLBACK callback, void *userData,
             HBA_HANDLE handle, HBA_CALLBACKHANDLE *callbackHandle);
/* 43 */ typedef HBA_STATUS (*HBARegisterForAdapterPortEventsFunc)(
             HBA_PORTEVENTCALLBACK callback, void *userData,
             HBA_HANDLE handle, HBA_WWN PortWWN,
             HBA_CALLBACKHANDLE *callbackHandle);
/* 44 */ typedef HBA_STATUS (*HBARegisterForAdapterPortStatEventsFunc)(
             HBA_ADAPTEREVENTCALLBACK callback, void *userData,
             HBA_HANDLE handle, HBA_WWN PortWWN, HBA_PORTSTATISTICS stats,
             HBA_UINT32 statType, HBA_CALLBACKHANDLE *callbackHandle);
/* 45 */ typedef HBA_STATUS (*HBARegisterForTargetEventsFunc)(
             HBA_TARGETEVENTCALLBACK callback, void *userData,
             HBA_HANDLE handle, HBA_WWN hbaPortWWN,
             HBA_WWN discoveredPortWWN, HBA_CALLBACKHANDLE *callbackHandle,
             HBA_UINT32 allTargets);
/* 46 */ typedef HBA_STATUS (*HBARegisterForLinkEventsFunc)(
             HBA_LINKEVENTCALLBACK callback, void *userData,
             void *pRLIRBuffer, HBA_UINT32 RLIRBufferSize,
             HBA_HANDLE handle, HBA_CALLBACKHANDLE *callbackHandle);
/* 47 */ typedef HBA_STATUS (*HBASendRPLFunc)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN, HBA_WWN agent_wwn,
             HBA_UINT32 agent_domain, HBA_UINT32 portindex, void *pRspBuffer,
             HBA_UINT32 *pRspBufferSize);
/* 48 */ typedef HBA_STATUS (*HBASendRPSFunc)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN, HBA_WWN agent_wwn,
             HBA_UINT32 agent_domain, HBA_WWN object_wwn,
             HBA_UINT32 object_port_number, void *pRspBuffer,
             HBA_UINT32 *pRspBufferSize);
/* 49 */ typedef HBA_STATUS (*HBASendSRLFunc)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN, HBA_WWN wwn,
             HBA_UINT32 domain, void *pRspBuffer, HBA_UINT32 *pRspBufferSize);
/* 50 */ typedef HBA_STATUS (*HBASendLIRRFunc)(
             HBA_HANDLE handle, HBA_WWN sourceWWN, HBA_WWN destWWN,
             HBA_UINT8 function, HBA_UINT8 type, void *pRspBuffer,
             HBA_UINT32 *pRspBufferSize);
/* 51 */ typedef HBA_STATUS (*HBAGetFC4StatisticsFunc)(
             HBA_HANDLE handle, HBA_WWN portWWN, HBA_UINT8 FC4type,
             HBA_FC4STATISTICS *pstatistics);
/* 52 */ typedef HBA_STATUS (*HBAGetFCPStatisticsFunc)(
             HBA_HANDLE handle, const HBA_SCSIID *lunit,
             HBA_FC4STATISTICS *pstatistics);
/* 53 */ typedef HBA_STATUS (*HBASendRLSFunc)(
             HBA_HANDLE handle, HBA_WWN hbaPortWWN, HBA_WWN destWWN,
             void *pRspBuffer, HBA_UINT32 *pRspBufferSize);

/* ------------------------------------------------------------------------
 * The entry-point tables. Every member is one 8-byte pointer, so slot k
 * lies at offset 8 * k. The caller owns the table; the registration
 * function fills it.
 * --------------------------------------------------------------------- */

/* Declares slots 0 to 23; both tables start with them. */
#define HBA_STD_V1_SLOTS_                                              \
    HBAGetVersionFunc                  GetVersionHandler;                  \
    HBALoadLibraryFunc                 LoadLibraryHandler;                 \
    HBAFreeLibraryFunc                 FreeLibraryHandler;                 \
    HBAGetNumberOfAdaptersFunc         GetNumberOfAdaptersHandler;         \
    HBAGetAdapterNameFunc              GetAdapterNameHandler;              \
    HBAOpenAdapterFunc                 OpenAdapterHandler;                 \
    HBACloseAdapterFunc                CloseAdapterHandler;                \
    HBAGetAdapterAttributesFunc        GetAdapterAttributesHandler;        \
    HBAGetAdapterPortAttributesFunc    GetAdapterPortAttributesHandler;    \
    HBAGetPortStatisticsFunc           GetPortStatisticsHandler;           \
    HBAGetDiscoveredPortAttributesFunc GetDiscoveredPortAttributesHandler; \
    HBAGetPortAttributesByWWNFunc      GetPortAttributesByWWNHandler;      \
    HBASendCTPassThruFunc              SendCTPassThruHandler;              \
    HBARefreshInformationFunc          RefreshInformationHandler;          \
    HBAResetStatisticsFunc             ResetStatisticsHandler;             \
    HBAGetFcpTargetMappingFunc         GetFcpTargetMappingHandler;         \
    HBAGetFcpPersistentBindingFunc     GetFcpPersistentBindingHandler;     \
    HBAGetEventBufferFunc              GetEventBufferHandler;              \
    HBASetRNIDMgmtInfoFunc             SetRNIDMgmtInfoHandler;             \
    HBAGetRNIDMgmtInfoFunc             GetRNIDMgmtInfoHandler;             \
    HBASendRNIDFunc                    SendRNIDHandler;                    \
    HBASendScsiInquiryFunc             ScsiInquiryHandler;                 \
    HBASendReportLUNsFunc              ReportLUNsHandler;                  \
    HBASendReadCapacityFunc            ReadCapacityHandler;

/* Version 1: 24 slots, 192 bytes. */
typedef struct HBA_EntryPoints {
    HBA_STD_V1_SLOTS_
} HBA_ENTRYPOINTS, *PHBA_ENTRYPOINTS;

/* Version 2: 54 slots, 432 bytes. */
typedef struct HBA_EntryPointsV2 {
    HBA_STD_V1_SLOTS_
    HBAOpenAdapterByWWNFunc                 OpenAdapterByWWNHandler;
    HBAGetFcpTargetMappingV2Func            GetFcpTargetMappingV2Handler;
    HBASendCTPassThruV2Func                 SendCTPassThruV2Handler;
    HBARefreshAdapterConfigurationFunc      RefreshAdapterConfigurationHandler;
    HBAGetBindingCapabilityFunc             GetBindingCapabilityHandler;
    HBAGetBindingSupportFunc                GetBindingSupportHandler;
    HBASetBindingSupportFunc                SetBindingSupportHandler;
    HBASetPersistentBindingV2Func           SetPersistentBindingV2Handler;
    HBAGetPersistentBindingV2Func           GetPersistentBindingV2Handler;
    HBARemovePersistentBindingFunc          RemovePersistentBindingHandler;
    HBARemoveAllPersistentBindingsFunc      RemoveAllPersistentBindingsHandler;
    HBASendRNIDV2Func                       SendRNIDV2Handler;
    HBAScsiInquiryV2Func                    ScsiInquiryV2Handler;
    HBAScsiReportLUNsV2Func                 ScsiReportLUNsV2Handler;
    HBAScsiReadCapacityV2Func               ScsiReadCapacityV2Handler;
    HBAGetVendorLibraryAttributesFunc       GetVendorLibraryAttributesHandler;
    HBARemoveCallbackFunc                   RemoveCallbackHandler;
    HBARegisterForAdapterAddEventsFunc      RegisterForAdapterAddEventsHandler;
    HBARegisterForAdapterEventsFunc         RegisterForAdapterEventsHandler;
    HBARegisterForAdapterPortEventsFunc     RegisterForAdapterPortEventsHandler;
    HBARegisterForAdapterPortStatEventsFunc RegisterForAdapterPortStatEventsHandler;
    HBARegisterForTargetEventsFunc          RegisterForTargetEventsHandler;
    HBARegisterForLinkEventsFunc            RegisterForLinkEventsHandler;
    HBASendRPLFunc                          SendRPLHandler;
    HBASendRPSFunc                          SendRPSHandler;
    HBASendSRLFunc                          SendSRLHandler;
    HBASendLIRRFunc                         SendLIRRHandler;
    HBAGetFC4StatisticsFunc                 GetFC4StatisticsHandler;
    HBAGetFCPStatisticsFunc                 GetFCPStatisticsHandler;
    HBASendRLSFunc                          SendRLSHandler;
} HBA_ENTRYPOINTSV2, *PHBA_ENTRYPOINTSV2;

#undef HBA_STD_V1_SLOTS_

/* ------------------------------------------------------------------------
 * Registration. A loader finds these two by name and calls one of them
 * with a table it owns; the library writes its entry points into it.
 * --------------------------------------------------------------------- */
typedef HBA_STATUS (*HBARegisterLibraryFunc)(HBA_ENTRYPOINTS *functionTable);
typedef HBA_STATUS (*HBARegisterLibraryV2Func)(
    HBA_ENTRYPOINTSV2 *functionTable);

HBA_REGISTRATION_EXPORT HBA_STATUS
HBA_RegisterLibrary(HBA_ENTRYPOINTS *functionTable);
HBA_REGISTRATION_EXPORT HBA_STATUS
HBA_RegisterLibraryV2(HBA_ENTRYPOINTSV2 *functionTable);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* clang-format on */
#endif /* SVF_HBA_STD_H */
