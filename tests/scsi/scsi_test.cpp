// The SCSI pass-through record and the INQUIRY, REPORT LUNS and READ
// CAPACITY functions over the simulated host of sim/topologies/luns.json.
// Expected bytes are written out from the record layout and the topology:
// what the library sent is read back from the host's envelope log.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "support/core_fixture.h"
#include "support/env.h"
#include "svf/scsi.h"

namespace {

using coretest::Host;
using coretest::OpenSlot;
using Bytes = std::vector<std::uint8_t>;

// Registration has to happen before RUN_ALL_TESTS, and initialising this namespace-scope constant
// does it. The framework takes ownership of the environment, so nothing here may delete it.
const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new coretest::HostEnvironment("scsi"));

// The envelope and the ScsiPassRecord, as the tables lay them out.
constexpr std::size_t kEnvControlCode = 16;
// The two length fields count the record without the 116 bytes in front of it. With a 448-byte
// record both hold 448, while the device control itself is 564 bytes long.
constexpr std::size_t kEnvReqLen = 56;
constexpr std::size_t kEnvResponseLen = 60;
constexpr std::size_t kRecord = 116;  // the data area: the record
// Three 16-bit fields, low byte first, read with U16. Bytes 6 to 15 after them are expected to be
// zero.
constexpr std::size_t kRecBus = 0, kRecTarget = 2, kRecLun = 4;
// The CDB area runs from 18 up to the sense area at 96, which leaves 78 bytes. That is why the
// refusal test uses a CDB of 79.
constexpr std::size_t kRecDirection = 16, kRecCdbLength = 17, kRecCdb = 18;
// The sense area is 352 - 96 = 256 bytes, the most that can reach a caller's sense buffer. Data in
// either direction starts at 352, so a record without data is 352 bytes long.
constexpr std::size_t kRecSense = 96, kRecData = 352;
// These two codes sort the envelope log: the first marks a SCSI command, the second a read of the
// target list that precedes it when a port name has to be looked up.
constexpr std::uint32_t kPassThrough = 0xF0001009u;
constexpr std::uint32_t kGetData = 0xF0001007u;

// Buffers are preset to this value. It differs from the zeros of a cleared record and from the
// 0xA5 data sent out, so a byte that was never written can be told from a copied one.
constexpr unsigned char kFill = 0xEE;

// Bytes are stored in the order given and a shorter list leaves the rest zero. The list must not
// be longer than the wwn array, as the loop does not check.
HBA_WWN Wwn(std::initializer_list<HBA_UINT8> bytes) {
  HBA_WWN w{};
  std::size_t i = 0;
  for (HBA_UINT8 b : bytes) w.wwn[i++] = b;
  return w;
}

// The remote ports of adapter 0 of luns.json: an array (answers REPORT
// LUNS), a tape library, an old box (REPORT LUNS fails; LUNs 0 and 3), an
// enclosure (REPORT LUNS gives CHECK CONDITION) and an empty port (the
// same, no LUNs).
const HBA_WWN kArray = Wwn({0x50, 0x25, 0x35, 0x60, 0, 0x01, 0x10, 0x01});
// Found as target 1 of bus 0, which the LUN mapping test relies on.
const HBA_WWN kLibrary = Wwn({0x50, 0x25, 0x35, 0x60, 0, 0x01, 0x20, 0x01});
// Found as target 2. Its REPORT LUNS fails with status 1 instead of a check condition, and that
// difference is what makes HBAScsiReportLUNsV2 go on to probe.
const HBA_WWN kOldBox = Wwn({0x50, 0x25, 0x35, 0x60, 0, 0x01, 0x30, 0x01});
const HBA_WWN kEnclosure = Wwn({0x50, 0x25, 0x35, 0x60, 0, 0x01, 0x40, 0x01});
const HBA_WWN kEmpty = Wwn({0x50, 0x25, 0x35, 0x60, 0, 0x01, 0x50, 0x01});
// A port name that the topology does not hold, so the look-up reads the target list and then gives
// HBA_STATUS_ERROR_ARG.
const HBA_WWN kNobody = Wwn({0x50, 0x25, 0x35, 0x60, 0, 0x01, 0x99, 0x01});

// An FCP LUN from its bytes, byte 0 first in memory.
HBA_UINT64 FcLun(std::initializer_list<HBA_UINT8> bytes) {
  HBA_UINT8 b[8] = {};
  std::size_t i = 0;
  for (HBA_UINT8 x : bytes) b[i++] = x;
  HBA_UINT64 v = 0;
  // Copying memory instead of shifting keeps byte 0 at the lowest address whatever the byte order
  // of the machine. The numeric value of the result therefore differs between machines, but the
  // bytes the library sees do not.
  std::memcpy(&v, b, sizeof v);
  return v;
}

// Braces do not protect commas from the preprocessor but parentheses do, so a byte list can stand
// inside an EXPECT_EQ when it is wrapped in this call.
Bytes Of(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

// A range that runs past the end gives an empty vector, so a record that is too short fails the
// comparison instead of being read out of bounds.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
  if (from + n > b.size()) return {};
  return Bytes(b.begin() + from, b.begin() + from + n);
}

// A bare pointer carries no length, so here the caller must make sure that from + n bytes exist.
// Passing data() of a vector selects this overload and gives up the range check of the other.
Bytes Slice(const void* p, std::size_t from, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return Bytes(b + from, b + from + n);
}

// The range is half open, and an empty one is true. The tests lean on that: with no data out, the
// check from 352 to 352 passes without a special case.
bool All(const void* p, std::size_t from, std::size_t to, std::uint8_t v) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != v) return false;
  }
  return true;
}

// Low byte first: the bytes 0x01 0x02 give 1 + 2 * 256 = 513. The vector must hold at + 2 bytes.
std::uint16_t U16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// The fixed-format sense data of the topology: the array's LUN 7 (HARDWARE
// ERROR, INTERNAL TARGET FAILURE) and the default REPORT LUNS refusal
// (ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE).
const Bytes kLun7Sense = {0x70, 0, 0x04, 0,    0, 0, 0, 0x0A, 0,
                          0,    0, 0,    0x44, 0, 0, 0, 0,    0};
// Byte 7 counts the bytes that follow it, so the whole is 8 + 10 = 18 bytes long. Anything a test
// finds after the 18th byte comes from the cleared sense area of the record.
const Bytes kInvalidOpcodeSense = {0x70, 0, 0x05, 0,    0, 0, 0, 0x0A, 0,
                                   0,    0, 0,    0x20, 0, 0, 0, 0,    0};

// Each test gets slot 0 freshly opened and a log that starts empty. The aliases further down give
// the groups their own suite names over this one fixture, so the topology is loaded once for each
// of those suites.
class ScsiTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { coretest::LoadTopologyFile("luns.json"); }

  // The order matters. Faults go first so that one left behind cannot disturb the opening, and the
  // log is cleared last so that requests made while opening do not count in a test's totals. If
  // the opening fails, the test body is skipped but TearDown still runs.
  void SetUp() override {
    Host().ClearFaults();
    slot_ = std::make_unique<OpenSlot>(0);
    ASSERT_TRUE(slot_->opened());
    Host().ClearEnvelopeLog();
  }
  // Faults are cleared before the slot goes, so closing meets a host without them. Tests that add
  // a fault and end without removing it depend on this.
  void TearDown() override {
    Host().ClearFaults();
    slot_.reset();
  }

  HBA_HANDLE h() const { return slot_->handle(); }
  svf::AdapterSlot& slot() { return slot_->slot(); }

  static std::vector<svfsim::EnvelopeRecord> Log() {
    return Host().EnvelopeLog();
  }
  static std::uint32_t CodeOf(const svfsim::EnvelopeRecord& r) {
    return coretest::GetU32(r.in, kEnvControlCode);
  }
  // The ScsiPassRecords sent, whole.
  static std::vector<Bytes> Records() {
    // Whatever follows the first 116 bytes is taken as the record, so size() of an entry is the
    // record size: an input of 468 bytes gives 352. The entries keep the order of sending, which
    // lets a test tell REPORT LUNS from the probes after it.
    std::vector<Bytes> out;
    for (const svfsim::EnvelopeRecord& r : Log()) {
      if (CodeOf(r) == kPassThrough) {
        out.emplace_back(r.in.begin() + kRecord, r.in.end());
      }
    }
    return out;
  }
  static std::size_t TargetListRequests() {
    std::size_t n = 0;
    for (const svfsim::EnvelopeRecord& r : Log()) n += CodeOf(r) == kGetData;
    return n;
  }

  // The lines of module scsi that one call wrote to the handle's trace file.
  template <typename Call>
  std::string ScsiTrace(Call call) {
    // The stream lives in this function while the slot outlives it. TraceFile must therefore be
    // null again before the return, or the slot would keep a pointer to a stream that is gone.
    svftest::CapturedStream trace;
    slot().TraceFile = trace.get();
    call();
    slot().TraceFile = nullptr;
    std::string lines;
    std::size_t at = 0;
    const std::string text = trace.Text();
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      // The end is set one past the newline so that each kept line still has its own. The npos
      // test covers a last line without a newline: npos + 1 wraps to 0, which would send the loop
      // back to the start for ever.
      end = end == std::string::npos ? text.size() : end + 1;
      if (text.compare(at, 5, "scsi(") == 0) lines += text.substr(at, end - at);
      at = end;
    }
    return lines;
  }

  std::unique_ptr<OpenSlot> slot_;
};

// ---------------------------------------------------------------------------
// The pass-through record
// ---------------------------------------------------------------------------

using PassThrough = ScsiTest;

TEST_F(PassThrough, RecordSizeDirectionAndCdbPlacement) {
  struct Case {
    const char* what;
    Bytes cdb;
    std::uint32_t dataOut;
    std::uint32_t responseSize;
    std::uint32_t recordSize;
    std::uint8_t direction;
  };
  // Data out and response share the area at 352, so the record grows by the larger of the two and
  // not by their sum: 16 out and 96 back give 352 + 96 = 448. The direction is 2 as soon as there
  // is data out, even when a response is wanted too, and 1 otherwise.
  const Case cases[] = {
      {"no data either way", Of({0x12, 0, 0, 0, 0x24, 0}), 0, 0, 352, 1},
      {"512 bytes out, no response", Of({0, 0, 0, 0, 0, 0}), 512, 0, 864, 2},
      {"16 bytes out, 96 back", Of({0x12, 0, 0, 0, 0x24, 0}), 16, 96, 448, 2},
      {"10-byte CDB, 8 back", Of({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0, 8, 360,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host().ClearEnvelopeLog();
    Bytes out(c.dataOut, 0xA5);
    std::uint8_t response[128];
    std::memset(response, kFill, sizeof response);
    const std::uint32_t size = c.responseSize;
    const svf::ScsiUnitAddress address{0, 0, 1};
    ASSERT_EQ(
        svf::FCSendScsiPassThruV2(h(), address, c.cdb.data(),
                                  static_cast<std::uint32_t>(c.cdb.size()),
                                  out.empty() ? nullptr : out.data(), c.dataOut,
                                  response, &size, nullptr, nullptr, nullptr),
        HBA_STATUS_OK);
    EXPECT_EQ(size, c.responseSize);

    const auto log = Log();
    // The unit address is passed in directly, so no target list is read and the pass-through is
    // the single request.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(CodeOf(log[0]), kPassThrough);
    // Input and output have the same length because the answer comes back in the layout of the
    // request.
    EXPECT_EQ(log[0].inLength, 116u + c.recordSize);
    EXPECT_EQ(log[0].outLength, 116u + c.recordSize);
    EXPECT_EQ(coretest::GetU32(log[0].in, kEnvReqLen), c.recordSize);
    EXPECT_EQ(coretest::GetU32(log[0].in, kEnvResponseLen), c.recordSize);
    const Bytes r(log[0].in.begin() + kRecord, log[0].in.end());
    ASSERT_EQ(r.size(), c.recordSize);
    EXPECT_EQ(U16(r, kRecBus), 0);
    EXPECT_EQ(U16(r, kRecTarget), 0);
    EXPECT_EQ(U16(r, kRecLun), 1);
    EXPECT_TRUE(All(r.data(), 6, 16, 0));
    EXPECT_EQ(r[kRecDirection], c.direction);
    EXPECT_EQ(r[kRecCdbLength], c.cdb.size());
    EXPECT_EQ(Slice(r, kRecCdb, c.cdb.size()), c.cdb);
    EXPECT_TRUE(All(r.data(), kRecCdb + c.cdb.size(), kRecSense, 0));
    EXPECT_TRUE(All(r.data(), kRecSense, kRecData, 0));
    EXPECT_TRUE(All(r.data(), kRecData, kRecData + c.dataOut, 0xA5));
    EXPECT_TRUE(All(r.data(), kRecData + c.dataOut, r.size(), 0));

    // Exactly the size asked for is copied: what the unit sent, then the
    // record's own bytes (zero).
    EXPECT_TRUE(All(response, c.responseSize, sizeof response, kFill));
    // The allocation length in this CDB is 0x24, so the unit sends 36 bytes although 96 were asked
    // for. Byte 4 of the answer agrees: 0x1F = 31 bytes follow the first five. The other 60 bytes
    // are the record's zeros.
    if (c.responseSize == 96) {
      // The standard INQUIRY data of the array's LUN 1 (36 bytes).
      EXPECT_EQ(Slice(response, 0, 8),
                Of({0x00, 0x00, 0x05, 0x12, 0x1F, 0, 0, 0x02}));
      // Vendor, product and revision are fixed-width fields of 8, 16 and 4 characters, padded with
      // spaces and without a terminator, hence the explicit length of 28.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(response) + 8, 28),
                "SARVEL  SVD-ARRAY       0100");
      EXPECT_TRUE(All(response, 36, 96, 0));
    }
    if (c.responseSize == 8) {
      // 83886080 blocks of 512 bytes: last block 0x04FFFFFF.
      EXPECT_EQ(Slice(response, 0, 8),
                Of({0x04, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
    }
  }
}

TEST_F(PassThrough, SenseDataOnlyAfterAFailureAndAtMost256Bytes) {
  const Bytes cdb = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const svf::ScsiUnitAddress lun7{0, 0, 7};  // answers CHECK CONDITION
  const svf::ScsiUnitAddress lun0{0, 0, 0};
  struct Case {
    const char* what;
    svf::ScsiUnitAddress address;
    bool senseGiven;
    std::uint32_t senseSize;
    std::uint32_t status;
    std::size_t copied;  // sense bytes written
  };
  // After a failure the smaller of the caller's size and 256 is copied. With 300 bytes of room
  // that is 18 bytes of sense and 238 zeros, and the last 44 bytes keep the fill. A missing buffer
  // counts as nothing to copy, whatever size is given with it.
  const Case cases[] = {
      {"check condition, 300-byte buffer", lun7, true, 300, 9, 256},
      {"check condition, 10-byte buffer", lun7, true, 10, 9, 10},
      {"check condition, size 0", lun7, true, 0, 9, 0},
      {"check condition, no buffer", lun7, false, 300, 9, 0},
      {"success", lun0, true, 300, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint8_t response[8];
    std::memset(response, kFill, sizeof response);
    std::uint8_t sense[300];
    std::memset(sense, kFill, sizeof sense);
    std::uint8_t scsiStatus = kFill;
    const std::uint32_t size = sizeof response;
    const std::uint32_t senseSize = c.senseSize;
    EXPECT_EQ(svf::FCSendScsiPassThruV2(
                  h(), c.address, cdb.data(), 10, nullptr, 0, response, &size,
                  &scsiStatus, c.senseGiven ? sense : nullptr, &senseSize),
              c.status);
    EXPECT_EQ(senseSize, c.senseSize);
    // Status 9 is the check condition of the HBA API, while 2 is the status byte of SCSI itself. A
    // failed command must leave the response buffer alone, so a caller cannot take old record
    // bytes for an answer.
    if (c.status != 0) {
      EXPECT_EQ(scsiStatus, 2);
      EXPECT_TRUE(All(response, 0, sizeof response, kFill));
    }
    if (c.copied != 0) {
      const std::size_t n = c.copied < 18 ? c.copied : 18;
      EXPECT_EQ(Slice(sense, 0, n), Slice(kLun7Sense.data(), 0, n));
      EXPECT_TRUE(All(sense, n, c.copied, 0));
    }
    EXPECT_TRUE(All(sense, c.copied, sizeof sense, kFill));
  }
}

TEST_F(PassThrough, RefusedWithoutADriverRequest) {
  const Bytes cdb(79, 0x12);
  std::uint8_t response[16];
  std::memset(response, kFill, sizeof response);
  std::uint8_t sense[16];
  std::memset(sense, kFill, sizeof sense);
  const std::uint32_t senseSize = sizeof sense;
  const svf::ScsiUnitAddress a{0, 0, 0};
  const std::uint32_t small = sizeof response;
  const std::uint32_t huge = 0xFFFFFFFFu - 400;  // 352 + n beyond 32 bits
  // 116 + 352 + n one beyond the largest device control (16 MiB - 64 KiB).
  const std::uint32_t over = 16u * 1024 * 1024 - 64 * 1024 - 116 - 352 + 1;
  // For the last case, over is 16711680 - 468 + 1 = 16711213. With the 468 bytes of envelope and
  // record header this makes 16711681, one more than the largest device control.
  struct Case {
    const char* what;
    std::uint32_t cdbLength;
    std::uint32_t dataOut;
    const std::uint32_t* size;
    std::uint32_t status;
  };
  // Two kinds of refusal are kept apart: arguments that make no sense give HBA_STATUS_ERROR_ARG,
  // sizes that no request can carry give HBA_STATUS_ERROR.
  const Case cases[] = {
      {"a CDB of 79 bytes", 79, 0, &small, HBA_STATUS_ERROR_ARG},
      {"no CDB bytes", 0, 0, &small, HBA_STATUS_ERROR_ARG},
      {"no response size", 6, 0, nullptr, HBA_STATUS_ERROR_ARG},
      {"data out beyond 32 bits", 6, 0xFFFFFFFFu, &small, HBA_STATUS_ERROR},
      {"response beyond 32 bits", 6, 0, &huge, HBA_STATUS_ERROR},
      {"data out beyond a device control", 6, over, &small, HBA_STATUS_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The data-out pointer is null even where a length is given, so these sizes have to be refused
    // before any data is read through it.
    EXPECT_EQ(svf::FCSendScsiPassThruV2(h(), a, cdb.data(), c.cdbLength,
                                        nullptr, c.dataOut, response, c.size,
                                        nullptr, sense, &senseSize),
              c.status);
  }
  // A response of that size, in room that must stay untouched.
  const svftest::alloc::SpareRoom room(over);
  ASSERT_TRUE(room);
  EXPECT_EQ(
      svf::FCSendScsiPassThruV2(h(), a, cdb.data(), 6, nullptr, 0, room.get(),
                                &over, nullptr, sense, &senseSize),
      HBA_STATUS_ERROR);
  EXPECT_TRUE(All(room.get(), 0, 4096, 0));
  // The log is not cleared between the cases, so this one check covers the table and the large
  // response together.
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(All(response, 0, sizeof response, kFill));
  EXPECT_TRUE(All(sense, 0, sizeof sense, kFill));
}

TEST_F(PassThrough, TraceLinesOfEachExchange) {
  HBA_UINT8 data[36];
  HBA_UINT32 size = sizeof data;
  // The trace is compared to the character, numbers in parentheses included. A success leaves an
  // entry line and a return line; a failure of the exchange adds the line about the device control
  // between them.
  EXPECT_EQ(ScsiTrace([&] {
              EXPECT_EQ(
                  HBAScsiInquiryV2(h(), HBA_WWN{}, kArray, FcLun({0, 1}), 0, 0,
                                   data, &size, nullptr, nullptr, nullptr),
                  HBA_STATUS_OK);
            }),
            "scsi(0687): HBAScsiInquiryV2 (Port Name 50 25 35 60 00 01 10 "
            "01)\n"
            "scsi(0184): FCSendScsiPassThruV2(): returned 0x0\n");
  HBA_UINT8 capacity[8];
  HBA_UINT32 capacitySize = sizeof capacity;
  EXPECT_EQ(
      ScsiTrace([&] {
        // LUN 7 supplies the failure. The entry line that READ CAPACITY writes carries the name
        // HBASendReportLUNs, and the comparison expects precisely that text.
        EXPECT_EQ(HBAScsiReadCapacityV2(h(), HBA_WWN{}, kArray, FcLun({0, 7}),
                                        capacity, &capacitySize, nullptr,
                                        nullptr, nullptr),
                  HBA_STATUS_SCSI_CHECK_CONDITION);
      }),
      "scsi(1146): HBASendReportLUNs (Port Name 50 25 35 60 00 01 10 "
      "01)\n"
      "scsi(0160): FCSendScsiPassThruV2(): SRBWithHeaderDeviceIoControl() "
      "failed with status 0x9\n"
      "scsi(0184): FCSendScsiPassThruV2(): returned 0x9\n");

  // REPORT LUNS that fails, then the eight probes; the probe alone.
  HBA_UINT8 list[64];
  HBA_UINT32 listSize = sizeof list;
  std::string probes;
  // All eight probes return 0x0, yet only LUNs 0 and 3 end up in this target's list. The status of
  // the pass-through alone therefore does not say whether a LUN is there.
  for (int i = 0; i < 8; ++i) {
    probes += "scsi(0184): FCSendScsiPassThruV2(): returned 0x0\n";
  }
  EXPECT_EQ(
      ScsiTrace([&] {
        HBAScsiReportLUNsV2(h(), HBA_WWN{}, kOldBox, list, &listSize, nullptr,
                            nullptr, nullptr);
      }),
      "scsi(0965): HBASendReportLUNs (Port Name 50 25 35 60 00 01 30 "
      "01)\n"
      "scsi(0160): FCSendScsiPassThruV2(): SRBWithHeaderDeviceIoControl() "
      "failed with status 0x1\n"
      "scsi(0184): FCSendScsiPassThruV2(): returned 0x1\n" +
          probes);
  EXPECT_EQ(ScsiTrace([&] {
              // The probe called directly has its own entry line and no failed REPORT LUNS before
              // it. The eight probe lines are the same ones, which shows that both ways lead
              // through the same exchanges.
              HBAScsiReportLUNsV2Internal(h(), HBA_WWN{}, kOldBox, list,
                                          &listSize, nullptr, nullptr, nullptr);
            }),
            "scsi(0803): HBASendReportLUNs (Port Name 50 25 35 60 00 01 30 "
            "01)\n" +
                probes);

  // A transport that fails hands the platform's code on.
  svfsim::Fault f = coretest::CommandFault(kPassThrough, -1);
  // The trace shows this number in hexadecimal: 1117 = 0x45d. The fault is tied to the
  // pass-through code, so the target list is still read and the port is found before the command
  // fails.
  f.ioctlError = 1117;
  Host().AddFault(f);
  EXPECT_EQ(
      ScsiTrace([&] {
        EXPECT_EQ(HBAScsiInquiryV2(h(), HBA_WWN{}, kArray, FcLun({0, 1}), 0, 0,
                                   data, &size, nullptr, nullptr, nullptr),
                  1117u);
      }),
      "scsi(0687): HBAScsiInquiryV2 (Port Name 50 25 35 60 00 01 10 "
      "01)\n"
      "scsi(0160): FCSendScsiPassThruV2(): SRBWithHeaderDeviceIoControl() "
      "failed with status 0x45d\n"
      "scsi(0184): FCSendScsiPassThruV2(): returned 0x45d\n");
}

// ---------------------------------------------------------------------------
// The table functions: checks and the port look-up
// ---------------------------------------------------------------------------

using ScsiChecks = ScsiTest;

// Every function with the same arguments; size null when sizeOf is null.
struct Call {
  const char* name;
  bool hasSizePointer;  // version 2 and internal forms
  using Run = HBA_STATUS (*)(HBA_HANDLE, const HBA_WWN&, void*, HBA_UINT32*,
                             void*, HBA_UINT32*);
  Run run;
};

// The lambdas capture nothing, so they convert to plain function pointers and seven functions with
// different parameters can run through the same loops. The LUN, the INQUIRY bytes and the first
// port name are fixed at zero, and the SCSI status is not asked for where a function offers it.
const Call kCalls[] = {
    {"HBAScsiInquiryV2", true,
     [](HBA_HANDLE h, const HBA_WWN& w, void* b, HBA_UINT32* s, void* sb,
        HBA_UINT32* ss) {
       return HBAScsiInquiryV2(h, HBA_WWN{}, w, 0, 0, 0, b, s, nullptr, sb, ss);
     }},
    {"HBAScsiReportLUNsV2", true,
     [](HBA_HANDLE h, const HBA_WWN& w, void* b, HBA_UINT32* s, void* sb,
        HBA_UINT32* ss) {
       return HBAScsiReportLUNsV2(h, HBA_WWN{}, w, b, s, nullptr, sb, ss);
     }},
    {"HBAScsiReadCapacityV2", true,
     [](HBA_HANDLE h, const HBA_WWN& w, void* b, HBA_UINT32* s, void* sb,
        HBA_UINT32* ss) {
       return HBAScsiReadCapacityV2(h, HBA_WWN{}, w, 0, b, s, nullptr, sb, ss);
     }},
    {"HBAScsiReportLUNsV2Internal", true,
     [](HBA_HANDLE h, const HBA_WWN& w, void* b, HBA_UINT32* s, void* sb,
        HBA_UINT32* ss) {
       return HBAScsiReportLUNsV2Internal(h, HBA_WWN{}, w, b, s, nullptr, sb,
                                          ss);
     }},
    {"HBASendScsiInquiry", false,
     [](HBA_HANDLE h, const HBA_WWN& w, void* b, HBA_UINT32* s, void* sb,
        HBA_UINT32* ss) {
       // The version 1 forms take their sizes by value, so a null pointer becomes a size of 0
       // here. These functions therefore have no such thing as a missing size.
       return HBASendScsiInquiry(h, w, 0, 0, 0, b, s ? *s : 0, sb,
                                 ss ? *ss : 0);
     }},
    {"HBASendReportLUNs", false,
     [](HBA_HANDLE h, const HBA_WWN& w, void* b, HBA_UINT32* s, void* sb,
        HBA_UINT32* ss) {
       return HBASendReportLUNs(h, w, b, s ? *s : 0, sb, ss ? *ss : 0);
     }},
    {"HBASendReadCapacity", false,
     [](HBA_HANDLE h, const HBA_WWN& w, void* b, HBA_UINT32* s, void* sb,
        HBA_UINT32* ss) {
       return HBASendReadCapacity(h, w, 0, b, s ? *s : 0, sb, ss ? *ss : 0);
     }},
};

TEST_F(ScsiChecks, HandleThenBuffersBeforeAnyRequest) {
  std::uint8_t buffer[16];
  std::uint8_t sense[16];
  HBA_UINT32 size = sizeof buffer;
  HBA_UINT32 senseSize = sizeof sense;
  for (const Call& c : kCalls) {
    SCOPED_TRACE(c.name);
    // The second call below also has a null buffer with a size of 16, which would be an argument
    // error on its own. Getting the handle error instead fixes the order of the two checks.
    for (HBA_HANDLE bad : {0u, 65u, coretest::OtherHandle(h())}) {
      EXPECT_EQ(c.run(bad, kArray, buffer, &size, sense, &senseSize),
                HBA_STATUS_ERROR_INVALID_HANDLE);
      // The handle comes before the arguments.
      EXPECT_EQ(c.run(bad, kArray, nullptr, &size, nullptr, nullptr),
                HBA_STATUS_ERROR_INVALID_HANDLE);
    }
    // A buffer of a size that is not 0 must be there.
    EXPECT_EQ(c.run(h(), kArray, nullptr, &size, sense, &senseSize),
              HBA_STATUS_ERROR_ARG);
    // For the other forms a null size pointer turns into 0, which is a valid request and would be
    // sent. That would break both the expected status and the empty log after the loop.
    if (c.hasSizePointer) {
      EXPECT_EQ(c.run(h(), kArray, buffer, nullptr, sense, &senseSize),
                HBA_STATUS_ERROR_ARG);
      EXPECT_EQ(c.run(h(), kArray, buffer, &size, sense, nullptr),
                HBA_STATUS_ERROR_ARG);
    }
  }
  // Not even a target list was read, so the checks come before the port look-up as well as before
  // the command.
  EXPECT_TRUE(Log().empty());

  // A size of 0 without a buffer is a request like any other.
  HBA_UINT32 zero = 0;
  EXPECT_EQ(HBAScsiInquiryV2(h(), HBA_WWN{}, kArray, 0, 0, 0, nullptr, &zero,
                             nullptr, nullptr, nullptr),
            HBA_STATUS_OK);
  EXPECT_EQ(zero, 0u);
  const std::vector<Bytes> sent = Records();
  // Reading the target list for the look-up is a request too, but Records leaves it out and one
  // entry remains. The allocation length in byte 4 of its CDB is 0.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Slice(sent[0], kRecCdb, 6), Of({0x12, 0, 0, 0, 0, 0}));
}

// A response size whose record the platform cannot carry (352 + n and the
// envelope beyond 16 MiB less 64 KiB) is refused before anything is
// obtained or asked: before, a room of 512 MiB cost a zeroed record and an
// envelope of as much again, and the endpoint's refusal (87) came back as
// the status. The INQUIRY probe alone sizes only areas of its own.
TEST_F(ScsiChecks, AResponseRoomTooLargeForTheRecordIsRefusedFirst) {
  constexpr std::uint32_t k64MiB = 64u << 20;
  const svftest::alloc::SpareRoom room(k64MiB);
  ASSERT_TRUE(room);
  std::uint8_t sense[16];
  std::memset(sense, kFill, sizeof sense);
  HBA_UINT32 senseSize = sizeof sense;
  for (const Call& c : kCalls) {
    if (std::strcmp(c.name, "HBAScsiReportLUNsV2Internal") == 0) continue;
    // The second size is far larger than the room behind the pointer, so the refusal has to come
    // from the number alone, before the buffer is touched.
    for (const HBA_UINT32 size : {k64MiB, 0xFFFFFFFFu}) {
      SCOPED_TRACE(testing::Message() << c.name << ", room " << size);
      HBA_UINT32 given = size;
      // Arm and Disarm enclose the call and nothing else. The trace message is built before and
      // the assertions run after, so their own allocations stay out of the measured peak.
      svftest::alloc::Arm(0);
      const HBA_STATUS status =
          c.run(h(), kArray, room.get(), &given, sense, &senseSize);
      svftest::alloc::Disarm();
      EXPECT_EQ(status, HBA_STATUS_ERROR);
      // A record for 64 MiB would exceed this limit of 1 MiB many times over, so staying below it
      // shows that no such record was obtained.
      EXPECT_LT(svftest::alloc::PeakBytes(), 1u << 20);
      EXPECT_EQ(given, size);
    }
  }
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(All(sense, 0, sizeof sense, kFill));
  EXPECT_TRUE(All(room.get(), 0, 4096, 0));
}

TEST_F(ScsiChecks, UnknownPortAndFailingTargetList) {
  std::uint8_t buffer[16];
  std::memset(buffer, kFill, sizeof buffer);
  HBA_UINT32 size = sizeof buffer;
  for (const Call& c : kCalls) {
    SCOPED_TRACE(c.name);
    Host().ClearEnvelopeLog();
    EXPECT_EQ(c.run(h(), kNobody, buffer, &size, nullptr, nullptr),
              HBA_STATUS_ERROR_ARG);
    // The target list was read; no SCSI command was sent.
    EXPECT_EQ(TargetListRequests(), 1u);
    EXPECT_EQ(Log().size(), 1u);

    // The first half left a target list request in the log. Clearing it starts the second half
    // from nothing.
    Host().ClearEnvelopeLog();
    svfsim::Fault f = coretest::CommandFault(kGetData, 106);
    f.status = 23;  // busy
    Host().AddFault(f);
    EXPECT_EQ(c.run(h(), kArray, buffer, &size, nullptr, nullptr),
              HBA_STATUS_ERROR_BUSY);
    // The fault must go within the round. If it stayed, the next function would get the busy
    // status for the unknown port instead of the argument error expected there.
    Host().ClearFaults();
    EXPECT_TRUE(Records().empty());
  }
  EXPECT_TRUE(All(buffer, 0, sizeof buffer, kFill));
}

// ---------------------------------------------------------------------------
// INQUIRY
// ---------------------------------------------------------------------------

using Inquiry = ScsiTest;

TEST_F(Inquiry, CdbFromTheCdbBytesAndTheSize) {
  struct Case {
    const char* what;
    bool version1;
    HBA_UINT8 byte1;
    HBA_UINT32 page;
    HBA_UINT32 size;
    Bytes cdb;
  };
  // The allocation length is a single byte, so 300 is sent as 0xFF. The page is kept for a byte 1
  // of 1 or 2; with 0 or 3 both bytes are sent as zero. In version 1 the page is a wider number
  // and 0x100 is cut down to 0x00, with the EVPD bit still set.
  const Case cases[] = {
      {"EVPD page 0x80, 300 bytes", false, 1, 0x80, 300,
       Of({0x12, 0x01, 0x80, 0, 0xFF, 0})},
      {"byte 1 of 3 is a standard INQUIRY", false, 3, 0x83, 36,
       Of({0x12, 0, 0, 0, 0x24, 0})},
      {"byte 1 of 0 ignores the page", false, 0, 0x83, 36,
       Of({0x12, 0, 0, 0, 0x24, 0})},
      {"CmdDt", false, 2, 0x05, 20, Of({0x12, 0x02, 0x05, 0, 0x14, 0})},
      {"version 1: the page's low 8 bits", true, 1, 0x100, 255,
       Of({0x12, 0x01, 0x00, 0, 0xFF, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host().ClearEnvelopeLog();
    std::vector<std::uint8_t> buffer(c.size, kFill);
    HBA_UINT32 size = c.size;
    const HBA_STATUS status =
        c.version1
            ? HBASendScsiInquiry(h(), kArray, FcLun({0, 0}), c.byte1, c.page,
                                 buffer.data(), c.size, nullptr, 0)
            : HBAScsiInquiryV2(h(), HBA_WWN{}, kArray, FcLun({0, 0}), c.byte1,
                               static_cast<HBA_UINT8>(c.page), buffer.data(),
                               &size, nullptr, nullptr, nullptr);
    EXPECT_EQ(size, c.size);
    const std::vector<Bytes> sent = Records();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][kRecCdbLength], 6);
    EXPECT_EQ(Slice(sent[0], kRecCdb, 6), c.cdb);
    // The limit of 255 applies to the CDB alone. The record keeps room for the full size, so the
    // first case sends 352 + 300 = 652 bytes.
    EXPECT_EQ(sent[0].size(), 352u + c.size);
    if (c.page == 0x80) {
      // The unit serial number page, then zeros to the 300th byte.
      ASSERT_EQ(status, HBA_STATUS_OK);
      // The page starts with a zero byte, so the string needs its explicit length of 4 or it would
      // end up empty. The fourth byte, 0x0c, announces the 12 characters of the serial number, 16
      // bytes in total.
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 16),
                std::string("\x00\x80\x00\x0c", 4) + "SV0110010000");
      EXPECT_TRUE(All(buffer.data(), 16, 300, 0));
    }
  }
}

TEST_F(Inquiry, FcpLunGivesTheDriversLunAndTheTargetItsAddress) {
  struct Case {
    HBA_UINT64 fcLun;
    std::uint16_t lun;
  };
  // Byte 1 is the low half and byte 2 the high half: 0x01 0x02 gives 1 + 512 = 513. A byte 1 of 0
  // yields LUN 0 at once, so 0x00 0x01 does not become 256. Bytes 3 to 7 have no influence, as the
  // row of 0x09 shows.
  const Case cases[] = {
      {FcLun({0x00, 0x05}), 5},
      {FcLun({0x40, 0x05}), 5},        // byte 0 is not used
      {FcLun({0x00, 0x00, 0x01}), 0},  // byte 1 is 0: byte 2 is not used
      {FcLun({0x00, 0x01, 0x02}), 513},
      {FcLun({0x00, 0x07, 0x00, 0x09, 0x09, 0x09, 0x09, 0x09}), 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(svf::OsLunFromFcpLun(c.fcLun), c.lun);
    Host().ClearEnvelopeLog();
    HBA_UINT8 data[36];
    HBA_UINT32 size = sizeof data;
    // The status is not looked at, since the address in the record that was sent is what counts
    // here.
    HBAScsiInquiryV2(h(), HBA_WWN{}, kLibrary, c.fcLun, 0, 0, data, &size,
                     nullptr, nullptr, nullptr);
    const std::vector<Bytes> sent = Records();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(U16(sent[0], kRecBus), 0);
    EXPECT_EQ(U16(sent[0], kRecTarget), 1);  // the tape library
    EXPECT_EQ(U16(sent[0], kRecLun), c.lun);
  }
}

// ---------------------------------------------------------------------------
// REPORT LUNS and the INQUIRY probe
// ---------------------------------------------------------------------------

using ReportLuns = ScsiTest;

TEST_F(ReportLuns, TheTargetsListWithTheAllocationLength) {
  // The size is 8 bytes of header and 2048 entries of 8 bytes. As 0x4008 it needs more than one
  // byte, which shows the order of the length field in the CDB: high byte first, in bytes 6 to 9.
  std::vector<std::uint8_t> buffer(16392, kFill);
  HBA_UINT32 size = 16392;
  ASSERT_EQ(HBAScsiReportLUNsV2(h(), HBA_WWN{}, kArray, buffer.data(), &size,
                                nullptr, nullptr, nullptr),
            HBA_STATUS_OK);
  const std::vector<Bytes> sent = Records();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(U16(sent[0], kRecLun), 0);
  EXPECT_EQ(sent[0][kRecCdbLength], 12);
  EXPECT_EQ(Slice(sent[0], kRecCdb, 12),
            Of({0xA0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x40, 0x08, 0, 0}));
  // LUNs 0 to 10 of the array, 8 bytes each.
  EXPECT_EQ(Slice(buffer.data(), 0, 8), Of({0, 0, 0, 0x58, 0, 0, 0, 0}));
  // The header announces 0x58 = 88 bytes, which is 11 entries. The list therefore ends at 8 + 88 =
  // 96, and the copy fills the rest of the buffer with the record's zeros.
  for (std::uint8_t k = 0; k <= 10; ++k) {
    EXPECT_EQ(Slice(buffer.data(), 8 + 8 * k, 8), Of({0, k, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_TRUE(All(buffer.data(), 96, buffer.size(), 0));
}

TEST_F(ReportLuns, CheckConditionGivesItsSenseAndNoProbe) {
  std::uint8_t buffer[64];
  std::memset(buffer, kFill, sizeof buffer);
  std::uint8_t sense[32];
  std::memset(sense, kFill, sizeof sense);
  HBA_UINT32 size = sizeof buffer;
  HBA_UINT32 senseSize = sizeof sense;
  HBA_UINT8 scsiStatus = 0;
  EXPECT_EQ(HBAScsiReportLUNsV2(h(), HBA_WWN{}, kEnclosure, buffer, &size,
                                &scsiStatus, sense, &senseSize),
            HBA_STATUS_SCSI_CHECK_CONDITION);
  EXPECT_EQ(scsiStatus, 2);
  EXPECT_EQ(Slice(sense, 0, 18), kInvalidOpcodeSense);
  EXPECT_TRUE(All(sense, 18, 32, 0));
  EXPECT_TRUE(All(buffer, 0, sizeof buffer, kFill));
  // One record means that no INQUIRY followed. A check condition is an answer from the target and
  // is handed to the caller with its sense data; the probe is for other failures.
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(ReportLuns, AFailingTargetIsProbedWithInquiry) {
  struct Case {
    HBA_UINT32 size;
    HBA_STATUS status;
    Bytes head;        // the length field
    std::size_t ends;  // bytes written end here
  };
  // LUNs 0 and 3 answer the probe; the 16-byte buffer holds one entry.
  for (const Case& c :
       {Case{64, HBA_STATUS_OK, Of({0, 0, 0, 0x10}), 24},
        Case{16, HBA_STATUS_ERROR_MORE_DATA, Of({0, 0, 0, 0x08}), 16}}) {
    SCOPED_TRACE(c.size);
    Host().ClearEnvelopeLog();
    std::uint8_t buffer[64];
    std::memset(buffer, kFill, sizeof buffer);
    HBA_UINT32 size = c.size;
    EXPECT_EQ(HBAScsiReportLUNsV2(h(), HBA_WWN{}, kOldBox, buffer, &size,
                                  nullptr, nullptr, nullptr),
              c.status);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(Slice(buffer, 0, 4), c.head);
    EXPECT_TRUE(All(buffer, 4, 8, kFill));  // not written
    EXPECT_EQ(Slice(buffer, 8, 8), Of({0, 0, 0, 0, 0, 0, 0, 0}));
    if (c.ends == 24) {
      EXPECT_EQ(Slice(buffer, 16, 8), Of({0, 3, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_TRUE(All(buffer, c.ends, sizeof buffer, kFill));

    // REPORT LUNS, then INQUIRY to LUNs 0 to 7 with the caller's room as
    // allocation length, each a 608-byte record.
    const std::vector<Bytes> sent = Records();
    // One REPORT LUNS and eight probes in both cases: the probing goes on to LUN 7 even after the
    // 16-byte buffer is full.
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[0][kRecCdb], 0xA0);
    for (std::uint16_t lun = 0; lun < 8; ++lun) {
      const Bytes& r = sent[1 + lun];
      // The probe receives into an area of its own of 256 bytes, 352 + 256 = 608, whatever room
      // the caller has. The caller's 64 or 16 shows up in the CDB alone.
      EXPECT_EQ(r.size(), 608u);
      EXPECT_EQ(U16(r, kRecTarget), 2);
      EXPECT_EQ(U16(r, kRecLun), lun);
      EXPECT_EQ(Slice(r, kRecCdb, 6),
                Of({0x12, 0, 0, 0, static_cast<std::uint8_t>(c.size), 0}));
    }
  }
}

TEST_F(ReportLuns, NoProbedLunGivesTheReportLunsStatus) {
  // Every pass-through of the adapter fails: REPORT LUNS and the probes.
  svfsim::Fault f = coretest::CommandFault(kPassThrough, -1);
  // REPORT LUNS fails without a check condition, so the probes follow and fail as well. With no
  // LUN found, the status of the first command is what the caller gets, and the buffer stays as it
  // was.
  f.status = 1;
  Host().AddFault(f);
  std::uint8_t buffer[64];
  std::memset(buffer, kFill, sizeof buffer);
  HBA_UINT32 size = sizeof buffer;
  EXPECT_EQ(HBAScsiReportLUNsV2(h(), HBA_WWN{}, kArray, buffer, &size, nullptr,
                                nullptr, nullptr),
            HBA_STATUS_ERROR);
  EXPECT_EQ(Records().size(), 9u);
  EXPECT_TRUE(All(buffer, 0, sizeof buffer, kFill));
}

TEST_F(ReportLuns, TheProbeAloneLeavesAnEmptyTargetsBufferAsItWas) {
  std::uint8_t buffer[64];
  std::uint8_t sense[40];
  HBA_UINT32 size = sizeof buffer;
  HBA_UINT32 senseSize = sizeof sense;

  // No LUN answers: success, buffer and sense as they were.
  std::memset(buffer, kFill, sizeof buffer);
  std::memset(sense, kFill, sizeof sense);
  // Success here does not mean that a list was written. An empty target can be recognised by the
  // untouched buffer alone, so a caller has to preset it to tell the two apart.
  EXPECT_EQ(HBAScsiReportLUNsV2Internal(h(), HBA_WWN{}, kEmpty, buffer, &size,
                                        nullptr, sense, &senseSize),
            HBA_STATUS_OK);
  EXPECT_TRUE(All(buffer, 0, sizeof buffer, kFill));
  EXPECT_TRUE(All(sense, 0, sizeof sense, kFill));
  // Eight probes and no REPORT LUNS.
  std::vector<Bytes> sent = Records();
  ASSERT_EQ(sent.size(), 8u);
  for (const Bytes& r : sent) EXPECT_EQ(r[kRecCdb], 0x12);

  // LUNs found: the list, and the whole sense buffer cleared.
  Host().ClearEnvelopeLog();
  // Buffer and sense still hold the fill from before the first call, so what has changed
  // afterwards was written by this one.
  EXPECT_EQ(HBAScsiReportLUNsV2Internal(h(), HBA_WWN{}, kOldBox, buffer, &size,
                                        nullptr, sense, &senseSize),
            HBA_STATUS_OK);
  EXPECT_EQ(Slice(buffer, 0, 4), Of({0, 0, 0, 0x10}));
  EXPECT_EQ(Slice(buffer, 16, 8), Of({0, 3, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(All(sense, 0, sizeof sense, 0));
  EXPECT_EQ(senseSize, sizeof sense);
  EXPECT_EQ(Records().size(), 8u);
}

// ---------------------------------------------------------------------------
// READ CAPACITY
// ---------------------------------------------------------------------------

using ReadCapacity = ScsiTest;

TEST_F(ReadCapacity, TenByteCdbAndTheAnswerAsSent) {
  struct Case {
    HBA_UINT32 size;
    Bytes head;
  };
  // 41943040 blocks of 512 bytes: last block 0x027FFFFF. A larger buffer
  // gets its whole size copied, zeros after the 8 bytes.
  for (const Case& c :
       {Case{8, Of({0x02, 0x7F, 0xFF, 0xFF, 0, 0, 0x02, 0})},
        Case{16, Of({0x02, 0x7F, 0xFF, 0xFF, 0, 0, 0x02, 0})}}) {
    Host().ClearEnvelopeLog();
    std::uint8_t buffer[32];
    std::memset(buffer, kFill, sizeof buffer);
    HBA_UINT32 size = c.size;
    // This CDB has no allocation length, so the same ten bytes are sent for both sizes. The size
    // given decides only how much of the record is copied back.
    ASSERT_EQ(HBASendReadCapacity(h(), kArray, FcLun({0, 0}), buffer, c.size,
                                  nullptr, 0),
              HBA_STATUS_OK);
    const std::vector<Bytes> sent = Records();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][kRecCdbLength], 10);
    EXPECT_EQ(Slice(sent[0], kRecCdb, 10),
              Of({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Slice(buffer, 0, 8), c.head);
    EXPECT_TRUE(All(buffer, 8, c.size, 0));
    EXPECT_TRUE(All(buffer, c.size, sizeof buffer, kFill));
    EXPECT_EQ(size, c.size);
  }
}

}  // namespace
