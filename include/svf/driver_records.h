// The miniport driver's command set and records, as the library writes and
// reads them and as the simulated driver answers them.
//
// Every request travels in one envelope: the 28-byte SRB_IO_CONTROL header,
// the driver's 88-byte EXT_IOCTL block, then the data area (request payload
// in, answer payload out). Numbers in the envelope and in the driver's own
// records are little-endian; WWNs are 8 bytes in transmission order; port
// identifiers are 3 bytes, domain first. Records that carry Fibre Channel
// payloads (RNID management data, ELS and CT frames) keep wire order
// (big-endian) where their namespace says so.
//
// Each record is a namespace of byte offsets: kSize is its length, every
// other constant is the offset of one field (widths in the comments, or a
// k...Size constant beside the field). Get/Put helpers at the end read and
// write the numbers.
#pragma once

#include <cstddef>
#include <cstdint>

// The record tables keep their aligned columns of offsets and widths.
// clang-format off
namespace svf::drv {

// ---------------------------------------------------------------------------
// Commands (SRB_IO_CONTROL.ControlCode) and their sub-codes (EXT_IOCTL.SubCode)
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t DrvQuery = 0xF0001001u;            // node, port, discovered port, chip
inline constexpr std::uint32_t DrvRegisterAen = 0xF0001003u;      // switch event reporting on or off
inline constexpr std::uint32_t DrvGetAen = 0xF0001004u;           // read queued events
inline constexpr std::uint32_t DrvSendRnid = 0xF0001005u;         // send an RNID request
inline constexpr std::uint32_t DrvGetData = 0xF0001007u;          // statistics, target list, RNID data
inline constexpr std::uint32_t DrvSetData = 0xF0001008u;          // statistics reset, RNID data
inline constexpr std::uint32_t DrvScsiPassThrough = 0xF0001009u;  // one CDB to one logical unit
inline constexpr std::uint32_t DrvCtPassThrough = 0xF000100Au;    // one CT_IU to the fabric
inline constexpr std::uint32_t DrvGetHwInfo = 0xF000100Fu;        // hardware information record
inline constexpr std::uint32_t DrvElsPassThrough = 0xF0001040u;   // one link service request

// Sub-code of the commands that have none.
inline constexpr std::uint16_t kNoSubCode = 0;

// DrvQuery sub-codes.
inline constexpr std::uint16_t QueryAdapterNode = 1;     // node record, 696 bytes
inline constexpr std::uint16_t QueryAdapterPort = 2;     // port record, 56 bytes
inline constexpr std::uint16_t QueryDiscoveredPort = 3;  // 16-byte request, 60-byte record
inline constexpr std::uint16_t QueryChip = 8;            // chip record, 80 bytes

// DrvGetData / DrvSetData sub-codes.
inline constexpr std::uint16_t DataPortStatistics = 3;  // get: 112 bytes; set: reset counters
inline constexpr std::uint16_t DataFc4Statistics = 8;   // get: 112 bytes
inline constexpr std::uint16_t DataTargetList = 106;    // get: 4-byte request, 176136 bytes
inline constexpr std::uint16_t DataRnidMgmtInfo = 109;  // get: 256 bytes; set: 84-byte request

// DrvGetHwInfo sub-code.
inline constexpr std::uint16_t HwInfoRecord = 1;  // 256 bytes (512 for the extended chips)

// ---------------------------------------------------------------------------
// Driver statuses (EXT_IOCTL.Status). The transport maps them to HBA
// statuses: 0 success, 9 illegal index, 11 mailbox failure, 12 and 13 not
// supported, 15 SCSI status in DetailStatus, 16 answer longer than the room,
// 23 busy; every other value is a plain error. The remaining names are the
// failures this driver reports (all of them read as an error).
// ---------------------------------------------------------------------------
namespace status {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kError = 1;               // the command failed at its destination
inline constexpr std::uint32_t kInvalidParameter = 4;    // malformed EXT_IOCTL block or request
inline constexpr std::uint32_t kLinkDown = 5;            // the port is not online
inline constexpr std::uint32_t kDeviceNotFound = 6;      // no such remote port or service
inline constexpr std::uint32_t kInvalidIndex = 9;        // no such port or discovered port index
inline constexpr std::uint32_t kMailboxFailure = 11;     // the adapter's firmware did not answer
inline constexpr std::uint32_t kUnsupportedCommand = 12; // unknown ControlCode
inline constexpr std::uint32_t kUnsupportedSubCode = 13; // unknown SubCode of a known command
inline constexpr std::uint32_t kScsiStatus = 15;         // SCSI status byte in DetailStatus
inline constexpr std::uint32_t kBufferTooSmall = 16;     // answer longer than the room
inline constexpr std::uint32_t kBusy = 23;               // adapter busy, try again
}  // namespace status

// SCSI status bytes carried in DetailStatus with status::kScsiStatus.
namespace scsi_status {
inline constexpr std::uint32_t kGood = 0x00;
inline constexpr std::uint32_t kCheckCondition = 0x02;
inline constexpr std::uint32_t kBusy = 0x08;
}  // namespace scsi_status

// ---------------------------------------------------------------------------
// The envelope: SRB_IO_CONTROL header (offsets 0-27), EXT_IOCTL block
// (28-115), data area (116 on).
// ---------------------------------------------------------------------------
namespace envelope {
inline constexpr std::uint32_t kHeaderLength = 0;   // u32 SRB_IO_CONTROL.HeaderLength: 28
inline constexpr std::uint32_t kSignature = 4;      // 8 bytes: "LVRS" and four zero bytes
inline constexpr std::uint32_t kTimeout = 12;       // u32 seconds: 30
inline constexpr std::uint32_t kControlCode = 16;   // u32 the command (Drv...)
inline constexpr std::uint32_t kReturnCode = 20;    // u32 SRB_IO_CONTROL.ReturnCode: 0
inline constexpr std::uint32_t kLength = 24;        // u32 bytes after the header: room + 88
inline constexpr std::uint32_t kExtSignature = 28;  // 8 bytes: "LVRS" and four zero bytes
inline constexpr std::uint32_t kHeaderFormat = 36;  // u16: 1
inline constexpr std::uint32_t kVersion = 38;       // u16: 5
inline constexpr std::uint32_t kSubCode = 40;       // u16 the sub-code
inline constexpr std::uint32_t kInstance = 42;      // u16: 0
inline constexpr std::uint32_t kStatus = 44;        // u32 driver status (answer)
inline constexpr std::uint32_t kDetailStatus = 48;  // u32 SCSI status when Status is 15 (answer)
inline constexpr std::uint32_t kReserved1 = 52;     // u32 zero
inline constexpr std::uint32_t kReqLen = 56;        // u32 request payload length
inline constexpr std::uint32_t kResponseLen = 60;   // u32 in: answer room; out: valid answer bytes
inline constexpr std::uint32_t kReserved2 = 64;     // 52 bytes zero
inline constexpr std::uint32_t kData = 116;         // data area: request, then answer

inline constexpr std::uint32_t kSrbHeaderSize = 28;   // SRB_IO_CONTROL
inline constexpr std::uint32_t kExtIoctlSize = 88;    // EXT_IOCTL, offsets 28-115
inline constexpr std::uint32_t kSize = 116;           // both headers; the data area follows
inline constexpr std::uint32_t kSignatureSize = 8;    // both signatures
inline constexpr std::uint32_t kReserved2Size = 52;
// Both signatures: these four characters, then four zero bytes.
inline constexpr char kSignatureText[] = "LVRS";
inline constexpr std::uint32_t kSignatureTextSize = 4;
inline constexpr std::uint16_t kHeaderFormatValue = 1;
inline constexpr std::uint16_t kVersionValue = 5;
inline constexpr std::uint32_t kTimeoutSeconds = 30;
static_assert(kSrbHeaderSize + kExtIoctlSize == kSize);
static_assert(kReserved2 + kReserved2Size == kData);
}  // namespace envelope

// ---------------------------------------------------------------------------
// DrvQuery / QueryAdapterNode: the adapter node record (no request payload).
// Texts are NUL-terminated inside their 128-byte areas.
// ---------------------------------------------------------------------------
namespace node {
inline constexpr std::uint32_t kSize = 696;
inline constexpr std::uint32_t kNodeWwn = 0;            // 8 bytes node WWN
inline constexpr std::uint32_t kManufacturer = 8;       // 128 text; "maker-serial" when flag 0x10
inline constexpr std::uint32_t kModel = 136;            // 128 text
inline constexpr std::uint32_t kSerialNumber = 264;     // 4 bytes: 264 low five bits, 265, 266; 267 unused
inline constexpr std::uint32_t kDriverVersion = 268;    // 128 text "major.minor.build"
inline constexpr std::uint32_t kFirmwareVersion = 396;  // 128 text
inline constexpr std::uint32_t kOptionRomVersion = 524; // 128 text
inline constexpr std::uint32_t kPortCount = 652;        // u16 number of ports
inline constexpr std::uint32_t kVendorSpecificId = 654; // u16 vendor-specific identifier
inline constexpr std::uint32_t kReserved1 = 656;        // 8 bytes, not read
inline constexpr std::uint32_t kFlags = 664;            // u8 flags
inline constexpr std::uint32_t kReserved2 = 665;        // 31 bytes, not read
inline constexpr std::uint32_t kTextSize = 128;         // every text area
inline constexpr std::uint32_t kSerialNumberSize = 4;
inline constexpr std::uint8_t kFlagSerialInManufacturer = 0x10;  // manufacturer text carries the serial
static_assert(kReserved2 + 31 == kSize);
}  // namespace node

// DrvQuery / QueryChip: the chip record (no request payload).
namespace chip {
inline constexpr std::uint32_t kSize = 80;
inline constexpr std::uint32_t kVendorId = 0;  // u16 PCI vendor identifier (not read by the library)
inline constexpr std::uint32_t kDeviceId = 2;  // u16 the chip's device identifier
}  // namespace chip

// DrvGetHwInfo / HwInfoRecord: the hardware information record (no request
// payload). The extended chips answer with a 512-byte record.
namespace hwinfo {
inline constexpr std::uint32_t kSize = 256;
inline constexpr std::uint32_t kExtendedSize = 512;
inline constexpr std::uint32_t kHardwareVersion = 112;  // 16 characters, not necessarily NUL-ended
inline constexpr std::uint32_t kHardwareVersionSize = 16;
}  // namespace hwinfo

// DrvQuery / QueryAdapterPort: the adapter's own port (no request payload).
namespace port {
inline constexpr std::uint32_t kSize = 56;
inline constexpr std::uint32_t kPortWwn = 0;          // 8 bytes port WWN
inline constexpr std::uint32_t kPortId = 8;           // 3 bytes port identifier, domain first
inline constexpr std::uint32_t kReserved1 = 11;       // 3 bytes, not read
inline constexpr std::uint32_t kState = 14;           // u16 port state code (kState... below)
inline constexpr std::uint32_t kType = 16;            // u16 port type code (kType... below)
inline constexpr std::uint32_t kDiscoveredCount = 18; // u16 number of discovered ports
inline constexpr std::uint32_t kReserved2 = 20;       // 10 bytes, not read
inline constexpr std::uint32_t kSupportedFc4 = 30;    // u8 FC-4 bits: bit 0 FCP, bit 1 IP
inline constexpr std::uint32_t kActiveFc4 = 31;       // u8 FC-4 bits, as kSupportedFc4
inline constexpr std::uint32_t kReserved3 = 32;       // 8 bytes, not read
inline constexpr std::uint32_t kSupportedSpeed = 40;  // u8 supported speed code (2: 1-2G, 4: 1-4G)
inline constexpr std::uint32_t kCurrentSpeed = 41;    // u8 current speed code (1, 2, 4 Gbit/s)
inline constexpr std::uint32_t kReserved4 = 42;       // 14 bytes, not read
// Port state codes.
inline constexpr std::uint16_t kStateOnline = 0;
inline constexpr std::uint16_t kStateOffline = 1;
inline constexpr std::uint16_t kStateLinkDown = 2;
// Port type codes.
inline constexpr std::uint16_t kTypeUnknown = 0;
inline constexpr std::uint16_t kTypeNPort = 1;   // N_Port, or point-to-point below 0x10000
inline constexpr std::uint16_t kTypeLPort = 2;   // private loop
inline constexpr std::uint16_t kTypeNlPort = 3;  // public loop
inline constexpr std::uint16_t kTypeFPort = 4;   // read as kTypeNPort
// FC-4 bits of kSupportedFc4 / kActiveFc4.
inline constexpr std::uint8_t kFc4Fcp = 0x01;
inline constexpr std::uint8_t kFc4Ip = 0x02;
static_assert(kReserved4 + 14 == kSize);
}  // namespace port

// DrvQuery / QueryDiscoveredPort request (16 bytes).
namespace discovered_request {
inline constexpr std::uint32_t kSize = 16;
inline constexpr std::uint32_t kPortIndex = 0;       // u16 the adapter's port index (only 0 exists)
inline constexpr std::uint32_t kDiscoveredIndex = 2; // u16 index into the target list
inline constexpr std::uint32_t kReserved = 4;        // 12 bytes zero
}  // namespace discovered_request

// DrvQuery / QueryDiscoveredPort answer: one remote port (60 bytes).
namespace discovered {
inline constexpr std::uint32_t kSize = 60;
inline constexpr std::uint32_t kNodeWwn = 0;    // 8 bytes node WWN
inline constexpr std::uint32_t kPortWwn = 8;    // 8 bytes port WWN
inline constexpr std::uint32_t kPortId = 16;    // 3 bytes port identifier, domain first
inline constexpr std::uint32_t kReserved1 = 19; // 5 bytes, not read
inline constexpr std::uint32_t kBus = 24;       // u16 SCSI bus number the OS sees it under
inline constexpr std::uint32_t kTarget = 26;    // u16 SCSI target number
inline constexpr std::uint32_t kReserved2 = 28; // 2 bytes, not read
inline constexpr std::uint32_t kLoopId = 30;    // u16 loop identifier
inline constexpr std::uint32_t kReserved3 = 32; // 28 bytes, not read
static_assert(kReserved3 + 28 == kSize);
}  // namespace discovered

// DrvGetData / DataTargetList: request and answer.
namespace targets {
inline constexpr std::uint32_t kRequestSize = 4;     // u32 request value
inline constexpr std::uint32_t kRequestValue = 1;    // the one value the driver accepts
inline constexpr std::uint32_t kSize = 176136;       // header and 1024 entries
inline constexpr std::uint32_t kReserved = 0;        // u32, not read
inline constexpr std::uint32_t kCount = 4;           // u32 number of valid entries
inline constexpr std::uint32_t kEntries = 8;         // first entry
inline constexpr std::uint32_t kEntrySize = 172;
inline constexpr std::uint32_t kMaxEntries = 1024;
inline constexpr std::uint32_t EntryOffset(std::uint32_t i) { return kEntries + kEntrySize * i; }
static_assert(EntryOffset(kMaxEntries) == kSize);
}  // namespace targets

// One entry of the target list (offsets from the start of the entry). Its
// index is the discovered-port index of the same port.
namespace target {
inline constexpr std::uint32_t kNodeWwn = 0;    // 8 bytes node WWN
inline constexpr std::uint32_t kPortWwn = 8;    // 8 bytes port WWN
inline constexpr std::uint32_t kPortId = 16;    // 3 bytes port identifier, domain first
inline constexpr std::uint32_t kReserved1 = 19; // 1 byte, not read
inline constexpr std::uint32_t kBus = 20;       // u16 SCSI bus number
inline constexpr std::uint32_t kTarget = 22;    // u16 SCSI target number
inline constexpr std::uint32_t kReserved2 = 24; // 16 bytes, not read
inline constexpr std::uint32_t kLoopId = 40;    // u16 loop identifier
inline constexpr std::uint32_t kReserved3 = 42; // 130 bytes, not read
static_assert(kReserved3 + 130 == targets::kEntrySize);
}  // namespace target

// DrvGetData / DataPortStatistics (no request payload): six u32 link error
// counters in the order of the link error status block.
namespace port_stats {
inline constexpr std::uint32_t kSize = 112;
inline constexpr std::uint32_t kLinkFailures = 24;       // u32
inline constexpr std::uint32_t kLossOfSync = 28;         // u32
inline constexpr std::uint32_t kLossOfSignal = 32;       // u32
inline constexpr std::uint32_t kPrimitiveSeqErrors = 36; // u32
inline constexpr std::uint32_t kInvalidTxWords = 40;     // u32
inline constexpr std::uint32_t kInvalidCrcs = 44;        // u32
inline constexpr std::uint32_t kCounterCount = 6;        // consecutive from kLinkFailures
static_assert(kInvalidCrcs + 4 == kLinkFailures + 4 * kCounterCount);
static_assert(kLinkFailures + 4 * kCounterCount <= kSize);
}  // namespace port_stats

// DrvGetData / DataFc4Statistics (no request payload): five u64 FCP counters.
namespace fc4_stats {
inline constexpr std::uint32_t kSize = 112;
inline constexpr std::uint32_t kInputRequests = 48;   // u64
inline constexpr std::uint32_t kOutputRequests = 56;  // u64
inline constexpr std::uint32_t kControlRequests = 64; // u64
inline constexpr std::uint32_t kInputMegabytes = 72;  // u64
inline constexpr std::uint32_t kOutputMegabytes = 80; // u64
inline constexpr std::uint32_t kCounterCount = 5;     // consecutive from kInputRequests
static_assert(kOutputMegabytes + 8 == kInputRequests + 8 * kCounterCount);
static_assert(kInputRequests + 8 * kCounterCount <= kSize);
}  // namespace fc4_stats

// DrvGetData / DataRnidMgmtInfo answer (no request payload). Numbers are
// big-endian.
namespace rnid_mgmt {
inline constexpr std::uint32_t kSize = 256;
inline constexpr std::uint32_t kWwn = 0;             // 8 bytes WWN
inline constexpr std::uint32_t kReserved1 = 8;       // 8 bytes, not read
inline constexpr std::uint32_t kUnitType = 16;       // be32 unit type
inline constexpr std::uint32_t kPortId = 20;         // be32 port identifier
inline constexpr std::uint32_t kAttachedNodes = 24;  // be32 number of attached nodes
inline constexpr std::uint32_t kIpVersion = 28;      // be16 IP version
inline constexpr std::uint32_t kUdpPort = 30;        // be16 UDP port
inline constexpr std::uint32_t kIpAddress = 32;      // 16 bytes IP address
inline constexpr std::uint32_t kReserved2 = 48;      // 2 bytes, handed on as they stand
inline constexpr std::uint32_t kTopologyFlags = 50;  // be16 topology discovery flags
inline constexpr std::uint32_t kReserved3 = 52;      // 204 bytes, not read
inline constexpr std::uint32_t kIpAddressSize = 16;
static_assert(kReserved3 + 204 == kSize);
}  // namespace rnid_mgmt

// DrvSetData / DataRnidMgmtInfo request (84 bytes, no answer payload).
// Numbers are big-endian.
namespace rnid_mgmt_write {
inline constexpr std::uint32_t kSize = 84;
inline constexpr std::uint32_t kIpVersion = 0;  // be16 IP version
inline constexpr std::uint32_t kUdpPort = 2;    // be16 UDP port
inline constexpr std::uint32_t kIpAddress = 4;  // 16 bytes IP address
inline constexpr std::uint32_t kReserved = 20;  // 64 bytes zero
static_assert(kReserved + 64 == kSize);
}  // namespace rnid_mgmt_write

// DrvSendRnid request (80 bytes).
namespace rnid_request {
inline constexpr std::uint32_t kSize = 80;
inline constexpr std::uint32_t kWwn = 0;            // 8 bytes destination WWN, or zero
inline constexpr std::uint32_t kWwnType = 8;        // u16 kWwnTypeNode / kWwnTypePort, or 0
inline constexpr std::uint32_t kReserved1 = 10;     // 4 bytes zero
inline constexpr std::uint32_t kFormat = 14;        // u8 node identification data format
inline constexpr std::uint32_t kReserved2 = 15;     // 1 byte zero
inline constexpr std::uint32_t kAddressWwn = 16;    // 8 bytes address WWN, or zero
inline constexpr std::uint32_t kAddressPortId = 24; // 3 bytes address port identifier, domain first
inline constexpr std::uint32_t kReserved3 = 27;     // 53 bytes zero
inline constexpr std::uint16_t kWwnTypeNode = 1;
inline constexpr std::uint16_t kWwnTypePort = 2;
inline constexpr std::uint8_t kFormatCommon = 0x00;    // common identification data only
inline constexpr std::uint8_t kFormatTopology = 0xDF;  // general topology discovery format
static_assert(kReserved3 + 53 == kSize);
}  // namespace rnid_request

// DrvSendRnid answer: the RNID accept payload without its first word, in
// wire order.
namespace rnid_answer {
inline constexpr std::uint32_t kFormat = 0;          // u8 node identification data format
inline constexpr std::uint32_t kCommonLength = 1;    // u8 common identification data length (16)
inline constexpr std::uint32_t kReserved = 2;        // u8
inline constexpr std::uint32_t kSpecificLength = 3;  // u8 specific identification data length
inline constexpr std::uint32_t kPortWwn = 4;         // 8 bytes responding port's WWN
inline constexpr std::uint32_t kNodeWwn = 12;        // 8 bytes responding node's WWN
inline constexpr std::uint32_t kSpecific = 20;       // specific identification data
inline constexpr std::uint32_t kCommonSize = 16;     // the two WWNs
inline constexpr std::uint32_t kTopologyAnswerSize = 72;  // 0xDF answer: 20 + 52
}  // namespace rnid_answer

// The general topology discovery specific identification data (format
// 0xDF) at rnid_answer::kSpecific; offsets from its start. Wire order.
namespace rnid_topology {
inline constexpr std::uint32_t kSize = 52;
inline constexpr std::uint32_t kVendorId = 0;         // 16 bytes vendor-unique identifier
inline constexpr std::uint32_t kAssociatedType = 16;  // be32 unit type
inline constexpr std::uint32_t kPhysicalPort = 20;    // be32 physical port number
inline constexpr std::uint32_t kAttachedNodes = 24;   // be32 number of attached nodes
inline constexpr std::uint32_t kNodeManagement = 28;  // u8 node management
inline constexpr std::uint32_t kIpVersion = 29;       // u8 IP version
inline constexpr std::uint32_t kUdpPort = 30;         // be16 UDP/TCP port
inline constexpr std::uint32_t kIpAddress = 32;       // 16 bytes IP address
inline constexpr std::uint32_t kReserved = 48;        // 2 bytes
inline constexpr std::uint32_t kTopologyFlags = 50;   // be16 topology discovery flags
inline constexpr std::uint32_t kVendorIdSize = 16;
static_assert(rnid_answer::kSpecific + kSize == rnid_answer::kTopologyAnswerSize);
}  // namespace rnid_topology

// DrvRegisterAen request (8 bytes, no answer payload).
namespace register_aen {
inline constexpr std::uint32_t kSize = 8;
inline constexpr std::uint32_t kMask = 0;      // u32 kMaskAll: report events; kMaskNone: stop
inline constexpr std::uint32_t kReserved = 4;  // u32 zero
inline constexpr std::uint32_t kMaskAll = 0xFFFFFFFFu;
inline constexpr std::uint32_t kMaskNone = 0;
}  // namespace register_aen

// DrvGetAen answer (no request payload): n event records, then eight frame
// slots; ResponseLen is kBaseLength + 16 * n.
namespace get_aen {
inline constexpr std::uint32_t kRoom = 2560;          // the room the library gives
inline constexpr std::uint32_t kBaseLength = 2048;    // the eight frame slots
inline constexpr std::uint32_t kMaxRecords = 32;      // records per answer
inline constexpr std::uint32_t kRecordSize = 16;      // one aen_record
inline constexpr std::uint32_t kFrameSlots = 8;
inline constexpr std::uint32_t kFrameSlotSize = 256;
inline constexpr std::uint32_t kFrameHeaderSize = 24;  // frame header at the start of a slot
inline constexpr std::uint32_t kFramePayload = 24;     // link-incident payload, within a slot
inline constexpr std::uint32_t kPayloadSize = 128;
// Offset of frame slot k in an answer of n records.
inline constexpr std::uint32_t FrameSlotOffset(std::uint32_t n, std::uint32_t k) {
  return kRecordSize * n + kFrameSlotSize * k;
}
static_assert(kFrameSlots * kFrameSlotSize == kBaseLength);
static_assert(kBaseLength + kRecordSize * kMaxRecords == kRoom);
}  // namespace get_aen

// One driver event (16 bytes), as DrvGetAen hands it out.
namespace aen_record {
inline constexpr std::uint32_t kSize = 16;
inline constexpr std::uint32_t kCode = 0;        // u32 DrvEvent... code
inline constexpr std::uint32_t kParameter = 4;   // u32 RSCN affected port data
inline constexpr std::uint32_t kFrameIndex = 8;  // u8 frame slot (0-7) of an RLIR report
inline constexpr std::uint32_t kReserved = 9;    // 7 bytes, carried along
static_assert(kSize == get_aen::kRecordSize);
}  // namespace aen_record

// Driver event codes (aen_record::kCode).
inline constexpr std::uint32_t DrvEventLip = 0x8010;
inline constexpr std::uint32_t DrvEventLinkUp = 0x8011;
inline constexpr std::uint32_t DrvEventLinkDown = 0x8012;
inline constexpr std::uint32_t DrvEventLipReset = 0x8013;
inline constexpr std::uint32_t DrvEventProprietary = 0x8014;
inline constexpr std::uint32_t DrvEventRscn = 0x8015;
inline constexpr std::uint32_t DrvEventRlir = 0x8200;

// DrvScsiPassThrough: the same record goes out and comes back; the data
// area follows the 352-byte header.
namespace scsi_pass {
inline constexpr std::uint32_t kHeaderSize = 352;  // record without its data area
inline constexpr std::uint32_t kBus = 0;           // u16 SCSI bus number
inline constexpr std::uint32_t kTarget = 2;        // u16 SCSI target number
inline constexpr std::uint32_t kLun = 4;           // u16 logical unit number
inline constexpr std::uint32_t kReserved = 6;      // 10 bytes zero
inline constexpr std::uint32_t kDirection = 16;    // u8 kDirectionIn / kDirectionOut
inline constexpr std::uint32_t kCdbLength = 17;    // u8 CDB bytes used
inline constexpr std::uint32_t kCdb = 18;          // 78 bytes CDB, zero-filled
inline constexpr std::uint32_t kSenseData = 96;    // 256 bytes sense data (answer)
inline constexpr std::uint32_t kData = 352;        // data out, or data returned
inline constexpr std::uint32_t kCdbRoom = 78;
inline constexpr std::uint32_t kSenseSize = 256;
inline constexpr std::uint8_t kDirectionIn = 1;   // data from the unit, or none
inline constexpr std::uint8_t kDirectionOut = 2;  // data to the unit
static_assert(kCdb + kCdbRoom == kSenseData);
static_assert(kSenseData + kSenseSize == kData);
}  // namespace scsi_pass

// ---------------------------------------------------------------------------
// SCSI commands carried in the ScsiPassRecord (SPC): the CDBs the library
// builds and the data it reads back. SCSI numbers are big-endian.
// ---------------------------------------------------------------------------

// Operation codes (CDB byte 0).
namespace scsi_op {
inline constexpr std::uint8_t kInquiry = 0x12;
inline constexpr std::uint8_t kReadCapacity10 = 0x25;
inline constexpr std::uint8_t kReportLuns = 0xA0;
}  // namespace scsi_op

// INQUIRY CDB (6 bytes).
namespace inquiry_cdb {
inline constexpr std::uint32_t kSize = 6;
inline constexpr std::uint32_t kOpcode = 0;             // scsi_op::kInquiry
inline constexpr std::uint32_t kFlags = 1;              // u8 kFlagEvpd / kFlagCmdDt
inline constexpr std::uint32_t kPageCode = 2;           // u8 VPD page (EVPD) or command
inline constexpr std::uint32_t kAllocationLength = 4;   // u8 (byte 3, its high half, stays 0)
inline constexpr std::uint8_t kFlagEvpd = 0x01;         // a vital product data page
inline constexpr std::uint8_t kFlagCmdDt = 0x02;        // command support data
inline constexpr std::uint32_t kMaxAllocationLength = 255;
}  // namespace inquiry_cdb

// READ CAPACITY (10) CDB: the operation code and nine zero bytes (logical
// block address 0, no partial medium indicator).
namespace read_capacity_cdb {
inline constexpr std::uint32_t kSize = 10;
inline constexpr std::uint32_t kOpcode = 0;  // scsi_op::kReadCapacity10
}  // namespace read_capacity_cdb

// REPORT LUNS CDB (12 bytes).
namespace report_luns_cdb {
inline constexpr std::uint32_t kSize = 12;
inline constexpr std::uint32_t kOpcode = 0;            // scsi_op::kReportLuns
inline constexpr std::uint32_t kAllocationLength = 6;  // be32
}  // namespace report_luns_cdb

// The LUN list of REPORT LUNS (also built by the INQUIRY probe).
namespace lun_list {
inline constexpr std::uint32_t kLength = 0;     // be32 bytes of LUN entries (8 each)
inline constexpr std::uint32_t kReserved = 4;   // 4 bytes
inline constexpr std::uint32_t kEntries = 8;    // first 8-byte LUN entry
inline constexpr std::uint32_t kEntrySize = 8;
inline constexpr std::uint32_t EntryOffset(std::uint32_t k) { return kEntries + kEntrySize * k; }
}  // namespace lun_list

// An FCP LUN: 8 bytes in SCSI order, byte 0 first. The driver's LUN number
// is byte 1 + 256 * byte 2 when byte 1 is not 0, else 0.
namespace fcp_lun {
inline constexpr std::uint32_t kSize = 8;
inline constexpr std::uint32_t kLunLow = 1;   // u8
inline constexpr std::uint32_t kLunHigh = 2;  // u8
}  // namespace fcp_lun

// Standard INQUIRY data and the header of every VPD page: byte 0 holds the
// peripheral qualifier (bits 7-5) and the device type (bits 4-0).
namespace inquiry_data {
inline constexpr std::uint32_t kPeripheral = 0;   // u8
inline constexpr std::uint32_t kStandardSize = 36;
inline constexpr std::uint8_t kTypeMask = 0x1F;
inline constexpr std::uint32_t kQualifierShift = 5;
inline constexpr std::uint8_t kNoUnit = 0x7F;     // qualifier 3, type 0x1F: no unit there
// Peripheral device types.
inline constexpr std::uint8_t kTypeDisk = 0x00;     // direct access
inline constexpr std::uint8_t kTypeTape = 0x01;     // sequential access
inline constexpr std::uint8_t kTypeChanger = 0x08;  // medium changer
}  // namespace inquiry_data

// A VPD page: the 4-byte header, then the page's data.
namespace vpd_page {
inline constexpr std::uint32_t kPeripheral = 0;  // u8 as inquiry_data
inline constexpr std::uint32_t kPageCode = 1;    // u8
inline constexpr std::uint32_t kPageLength = 2;  // be16 bytes after the header
inline constexpr std::uint32_t kData = 4;
inline constexpr std::uint8_t kDeviceIdentification = 0x83;
}  // namespace vpd_page

// One designation descriptor of the device identification page (0x83).
namespace designator {
inline constexpr std::uint32_t kCodeSet = 0;     // u8 protocol identifier (7-4), code set (3-0)
inline constexpr std::uint32_t kTypeByte = 1;    // u8 PIV (7), association (5-4), type (3-0)
inline constexpr std::uint32_t kReserved = 2;    // u8
inline constexpr std::uint32_t kLength = 3;      // u8 designator bytes that follow
inline constexpr std::uint32_t kDesignator = 4;  // the designator
inline constexpr std::uint32_t kHeaderSize = 4;
inline constexpr std::uint8_t kTypeMask = 0x0F;
inline constexpr std::uint32_t kAssociationShift = 4;
inline constexpr std::uint8_t kAssociationMask = 0x03;
inline constexpr std::uint8_t kAssociationUnit = 0;  // the logical unit itself
inline constexpr std::uint8_t kTypeT10VendorId = 1;
inline constexpr std::uint8_t kTypeEui64 = 2;
inline constexpr std::uint8_t kTypeNaa = 3;
}  // namespace designator

// DrvElsPassThrough request: this block, then the ELS payload in wire order.
namespace els_destination {
inline constexpr std::uint32_t kSize = 32;
inline constexpr std::uint32_t kReserved1 = 0;  // 8 bytes zero
inline constexpr std::uint32_t kWwn = 8;        // 8 bytes destination port WWN
inline constexpr std::uint32_t kPortId = 16;    // 3 bytes destination port identifier, domain first
inline constexpr std::uint32_t kReserved2 = 19; // 1 byte zero
inline constexpr std::uint32_t kFlags = 20;     // u16 kFlag... bits
inline constexpr std::uint32_t kReserved3 = 22; // 10 bytes zero
inline constexpr std::uint32_t kPayload = 32;   // the ELS payload
inline constexpr std::uint16_t kFlagWwn = 0x0001;     // kWwn is valid
inline constexpr std::uint16_t kFlagPortId = 0x0004;  // kPortId is valid
static_assert(kReserved3 + 10 == kPayload && kPayload == kSize);
}  // namespace els_destination

// DrvElsPassThrough answer: 56 bytes of the driver, then the ELS response
// payload in wire order.
namespace els_response {
inline constexpr std::uint32_t kHeaderSize = 56;
inline constexpr std::uint32_t kDestination = 0;    // 32 bytes: the request's destination block
inline constexpr std::uint32_t kPayloadLength = 32; // u32 length of the ELS response payload
inline constexpr std::uint32_t kPayload = 56;       // ELS response payload
static_assert(kPayload == kHeaderSize);
}  // namespace els_response

// ELS payloads (wire order): command codes, the accept and reject words,
// and each request and answer the library and the simulated driver build.
namespace els {
inline constexpr std::uint8_t kLsRjt = 0x01;
inline constexpr std::uint8_t kLsAcc = 0x02;
inline constexpr std::uint8_t kRls = 0x0F;
inline constexpr std::uint8_t kRnid = 0x78;
inline constexpr std::uint8_t kRps = 0x56;
inline constexpr std::uint8_t kRpl = 0x57;
inline constexpr std::uint8_t kRlir = 0x79;
// The first word of an answer: LS_ACC or LS_RJT.
inline constexpr std::uint32_t kWordSize = 4;
inline constexpr std::uint8_t kLsAccWord[kWordSize] = {kLsAcc, 0, 0, 0};
inline constexpr std::uint8_t kLsRjtWord[kWordSize] = {kLsRjt, 0, 0, 0};
// LS_RJT payload.
inline constexpr std::uint32_t kRejectReason = 5;       // u8 reason code
inline constexpr std::uint32_t kRejectExplanation = 6;  // u8 reason explanation
inline constexpr std::uint32_t kRejectSize = 8;
inline constexpr std::uint8_t kReasonNotSupported = 0x0B;  // command not supported
// Accept payload sizes.
inline constexpr std::uint32_t kRlsAcceptSize = 28;  // LS_ACC word and link error status block
inline constexpr std::uint32_t kRpsAcceptSize = 64;  // LS_ACC of RPS
// The link error status block: six be32 counters in this order.
inline constexpr std::uint32_t kLesbSize = 24;
inline constexpr std::uint32_t kLesbCounters = 6;
}  // namespace els

// RPL (Read Port List): request and accept payloads.
namespace els_rpl {
inline constexpr std::uint32_t kCode = 0;        // u8 els::kRpl
inline constexpr std::uint32_t kMaxSize = 6;     // be16 most port blocks wanted, 0: no limit
inline constexpr std::uint32_t kStartIndex = 9;  // 3 bytes index of the first port block
inline constexpr std::uint32_t kPayloadSize = 12;
inline constexpr std::uint32_t kRequestSize = 44;  // ElsDestination and payload
// Accept: LS_ACC word, the list's length and first index, the blocks.
inline constexpr std::uint32_t kAcceptListLength = 4;  // be32 ports in the list
inline constexpr std::uint32_t kAcceptFirstIndex = 8;  // be32 index of the first block
inline constexpr std::uint32_t kAcceptBlocks = 12;     // port blocks
inline constexpr std::uint32_t kBlockSize = 16;
inline constexpr std::uint32_t kBlockPhysicalPort = 0;  // be32 physical port number
inline constexpr std::uint32_t kBlockPortId = 5;        // 3 bytes, after a reserved byte
inline constexpr std::uint32_t kBlockPortWwn = 8;       // 8 bytes port name
}  // namespace els_rpl

// RLS (Read Link Error Status Block): request and accept payloads.
namespace els_rls {
inline constexpr std::uint32_t kCode = 0;    // u8 els::kRls
inline constexpr std::uint32_t kPortId = 5;  // 3 bytes the port whose block is read
inline constexpr std::uint32_t kPayloadSize = 8;
inline constexpr std::uint32_t kRequestSize = 40;     // ElsDestination and payload
inline constexpr std::uint32_t kResponseSize = 84;    // driver's 56 and the accept
inline constexpr std::uint32_t kAcceptLesb = 4;       // the link error status block
}  // namespace els_rls

// RPS (Read Port Status): request and accept payloads.
namespace els_rps {
inline constexpr std::uint32_t kCode = 0;  // u8 els::kRps; the rest of the payload zero
inline constexpr std::uint32_t kPayloadSize = 12;
inline constexpr std::uint32_t kRequestSize = 44;    // ElsDestination and payload
inline constexpr std::uint32_t kResponseSize = 120;  // driver's 56 and the accept
inline constexpr std::uint32_t kAcceptFlags = 6;        // be16 flags
inline constexpr std::uint32_t kAcceptPortStatus = 8;   // be32 port status
inline constexpr std::uint32_t kAcceptLesb = 12;        // the link error status block
inline constexpr std::uint32_t kAcceptExtension = 36;   // 28 bytes L_Port extension
}  // namespace els_rps

// RLIR (Registered Link Incident Report), as HBA_SendRPL's second mode
// sends it: a 108-byte block twice, then the agent's WWN twice.
namespace els_rlir {
inline constexpr std::uint32_t kBlockSize = 108;
inline constexpr std::uint32_t kBlockCopies = 2;
inline constexpr std::uint32_t kCode = 0;     // u8 els::kRlir; bytes 1-3 zero
inline constexpr std::uint32_t kFormat = 4;   // 4 bytes kFormatBytes
inline constexpr std::uint32_t kWwns = 8;     // the agent WWN, kWwnRepeats times
inline constexpr std::uint32_t kWwnRepeats = 12;
inline constexpr std::uint32_t kBlockEnd = 104;  // 4 bytes zero
inline constexpr std::uint8_t kFormatBytes[4] = {0x11, 0x10, 0x04, 0x20};
inline constexpr std::uint32_t kTrailer = 216;   // the agent WWN, kTrailerWwns times
inline constexpr std::uint32_t kTrailerWwns = 2;
inline constexpr std::uint32_t kPayloadSize = 232;
inline constexpr std::uint32_t kRequestSize = 264;  // ElsDestination and payload
static_assert(kWwns + 8 * kWwnRepeats == kBlockEnd);
static_assert(kBlockSize * kBlockCopies == kTrailer);
static_assert(kTrailer + 8 * kTrailerWwns == kPayloadSize);
}  // namespace els_rlir

static_assert(els_rpl::kRequestSize == els_destination::kSize + els_rpl::kPayloadSize);
static_assert(els_rls::kRequestSize == els_destination::kSize + els_rls::kPayloadSize);
static_assert(els_rps::kRequestSize == els_destination::kSize + els_rps::kPayloadSize);
static_assert(els_rlir::kRequestSize == els_destination::kSize + els_rlir::kPayloadSize);
static_assert(els_rls::kResponseSize == els_response::kHeaderSize + els::kRlsAcceptSize);
static_assert(els_rps::kResponseSize == els_response::kHeaderSize + els::kRpsAcceptSize);
static_assert(els_rls::kAcceptLesb + els::kLesbSize == els::kRlsAcceptSize);
static_assert(els_rps::kAcceptExtension + 28 == els::kRpsAcceptSize);

// ---------------------------------------------------------------------------
// Fabric services: the CT_IU that DrvCtPassThrough carries, the ELS
// payloads behind an ElsDestination block, well-known addresses. All in
// wire order (big-endian).
// ---------------------------------------------------------------------------

// Port identifiers (3 bytes) and the fabric's well-known addresses.
inline constexpr std::uint32_t kPortIdSize = 3;
inline constexpr std::uint32_t kDomainControllerBase = 0xFFFC00;  // | domain
inline constexpr std::uint32_t kDirectoryServer = 0xFFFFFC;
inline constexpr std::uint32_t kFabricController = 0xFFFFFD;
inline constexpr std::uint32_t kFabricPort = 0xFFFFFE;

// The CT_IU preamble (FC-GS) at the start of every CT request and answer.
// The library compares the first kComparedSize bytes of an answer with the
// request's; it reads nothing else of either.
namespace ct_iu {
inline constexpr std::uint32_t kRevision = 0;      // u8 revision (0x01)
inline constexpr std::uint32_t kInId = 1;          // 3 bytes IN_ID
inline constexpr std::uint32_t kGsType = 4;        // u8 GS type
inline constexpr std::uint32_t kGsSubtype = 5;     // u8 GS subtype
inline constexpr std::uint32_t kOptions = 6;       // u8 options
inline constexpr std::uint32_t kReserved1 = 7;     // u8 zero
inline constexpr std::uint32_t kCommand = 8;       // be16 command or response code
inline constexpr std::uint32_t kMaxResidual = 10;  // be16 maximum / residual size, in words
inline constexpr std::uint32_t kReserved2 = 12;    // u8 zero
inline constexpr std::uint32_t kReason = 13;       // u8 reject reason code
inline constexpr std::uint32_t kExplanation = 14;  // u8 reject reason explanation
inline constexpr std::uint32_t kVendor = 15;       // u8 vendor unique
inline constexpr std::uint32_t kPayload = 16;      // the command's payload
inline constexpr std::uint32_t kPreambleSize = 16;
inline constexpr std::uint32_t kComparedSize = 8;  // revision to reserved byte
inline constexpr std::uint8_t kRevisionValue = 0x01;
inline constexpr std::uint8_t kGsTypeDirectory = 0xFC;
inline constexpr std::uint8_t kGsSubtypeNameServer = 0x02;
inline constexpr std::uint16_t kReject = 0x8001;  // response codes
inline constexpr std::uint16_t kAccept = 0x8002;
static_assert(kPayload == kPreambleSize);
}  // namespace ct_iu

// Name server commands (GS type 0xFC, subtype 0x02) and their payloads.
namespace name_server {
inline constexpr std::uint16_t kGidFt = 0x0171;  // port identifiers by FC-4 type
inline constexpr std::uint16_t kGpnId = 0x0112;  // port name by port identifier
inline constexpr std::uint16_t kGnnId = 0x0113;  // node name by port identifier
// GID_FT request payload (4 bytes after the preamble).
inline constexpr std::uint32_t kGidFtReserved = 0;   // u8 zero
inline constexpr std::uint32_t kGidFtDomain = 1;     // u8 domain scope, 0: all
inline constexpr std::uint32_t kGidFtArea = 2;       // u8 area scope, 0: all
inline constexpr std::uint32_t kGidFtType = 3;       // u8 FC-4 type
inline constexpr std::uint32_t kGidFtRequestSize = 4;
// GID_FT accept: entries of a control byte and a port identifier.
inline constexpr std::uint32_t kEntryControl = 0;  // u8 kLastEntry on the last
inline constexpr std::uint32_t kEntryPortId = 1;   // 3 bytes
inline constexpr std::uint32_t kEntrySize = 4;
inline constexpr std::uint8_t kLastEntry = 0x80;
// GPN_ID / GNN_ID request payload: a reserved byte and the identifier.
inline constexpr std::uint32_t kIdRequestPortId = 1;  // 3 bytes
inline constexpr std::uint32_t kIdRequestSize = 4;
// Their accept: one 8-byte name.
inline constexpr std::uint32_t kNameSize = 8;
// Reject reason codes and explanations this name server gives.
inline constexpr std::uint8_t kReasonUnableToPerform = 0x09;
inline constexpr std::uint8_t kReasonNotSupported = 0x0B;
inline constexpr std::uint8_t kExplainNone = 0x00;
inline constexpr std::uint8_t kExplainNoPortId = 0x01;    // port identifier not registered
inline constexpr std::uint8_t kExplainNoFc4Types = 0x07;  // FC-4 types not registered
}  // namespace name_server


// The operating system's SCSI_ADDRESS, answer of IOCTL_SCSI_GET_ADDRESS.
namespace scsi_address {
inline constexpr std::uint32_t kSize = 8;
inline constexpr std::uint32_t kLength = 0;      // u32 the record's size, 8
inline constexpr std::uint32_t kPortNumber = 4;  // u8 SCSI port number
inline constexpr std::uint32_t kPathId = 5;      // u8 bus
inline constexpr std::uint32_t kTargetId = 6;    // u8 target
inline constexpr std::uint32_t kLun = 7;         // u8 logical unit
}  // namespace scsi_address

// ---------------------------------------------------------------------------
// Byte-order helpers. p points at the field; nothing is aligned.
// ---------------------------------------------------------------------------

inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) |
         (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
  return std::uint64_t(GetU32(p)) | (std::uint64_t(GetU32(p + 4)) << 32);
}
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Big-endian (wire order) numbers.
inline std::uint16_t GetBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t GetBe32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
         (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
inline void PutBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A 3-byte port identifier (domain, area, AL_PA) as the number
// domain * 65536 + area * 256 + AL_PA, and back.
inline std::uint32_t GetPortId(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}
inline void PutPortId(std::uint8_t* p, std::uint32_t id) {
  p[0] = static_cast<std::uint8_t>(id >> 16);
  p[1] = static_cast<std::uint8_t>(id >> 8);
  p[2] = static_cast<std::uint8_t>(id);
}

}  // namespace svf::drv
// clang-format on
