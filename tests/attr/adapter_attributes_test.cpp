// HBAGetAdapterAttributes over the simulated host: every field from the
// node, chip and hardware information records and the registry, the two
// forms of the manufacturer and serial number, driver texts that fill
// their areas without a terminator, the gates and the failures.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "support/core_fixture.h"
#include "support/env.h"
#include "svf/attr.h"
#include "svf/driver_records.h"

namespace {

using coretest::AdapterJson;
using coretest::BytesAre;
using coretest::Fields;
using coretest::Host;
using coretest::LoadTopology;
using coretest::OneAdapterTopology;
using coretest::OpenSlot;
using coretest::Quoted;
using coretest::Repeat;

const auto* const kEnvironment = testing::AddGlobalTestEnvironment(
    new coretest::HostEnvironment("attr-adapter"));

// Marks bytes that the call did not write. It differs from zero, so a cleared byte or a terminator
// cannot pass for an untouched one.
constexpr unsigned char kFill = 0xEE;

// A chip of the later generation, and one of the earlier.
const std::string kExtendedChip = Quoted("0x8420");
// Chips of this kind take the normal serial form, even when the flag for the combined form is set.
const std::string kPlainChip = Quoted("0x4120");

HBA_ADAPTERATTRIBUTES Filled() {
  HBA_ADAPTERATTRIBUTES a;
  std::memset(&a, kFill, sizeof a);
  return a;
}

// TearDown clears the faults before the fixture's members are destroyed, so the adapter is closed
// without an injected fault in its way.
class AdapterAttributes : public testing::Test {
 protected:
  void SetUp() override { Host().ClearFaults(); }
  void TearDown() override { Host().ClearFaults(); }

  // Loads a one-adapter host (SCSI port 2) and opens its adapter.
  void Load(const Fields& adapter) {
    // Closes the previous adapter while its host is still served. This order lets a test call Load
    // once per table row.
    slot_.reset();
    LoadTopology(OneAdapterTopology(AdapterJson(adapter)));
    slot_ = std::make_unique<OpenSlot>(0);
    ASSERT_TRUE(slot_->opened());
    // The open sends driver requests of its own. Clearing the log here makes a later count cover
    // only the call under test.
    Host().ClearEnvelopeLog();
  }

  HBA_STATUS Get(HBA_ADAPTERATTRIBUTES* a) {
    return HBAGetAdapterAttributes(slot_->handle(), a);
  }

  // Closes its adapter when it is reset or when the fixture is destroyed, which is after the body
  // of the test has ended.
  std::unique_ptr<OpenSlot> slot_;
};

TEST_F(AdapterAttributes, DefaultTopologyFillsEveryField) {
  coretest::LoadDefaultTopology();
  // Adapter 0 is SCSI port 2, adapter 1 SCSI port 5.
  OpenSlot first(0);
  OpenSlot second(1);
  HBA_ADAPTERATTRIBUTES a = Filled();
  ASSERT_EQ(HBAGetAdapterAttributes(first.handle(), &a), HBA_STATUS_OK);
  EXPECT_STREQ(a.Manufacturer, "Sarvel Corporation");
  EXPECT_STREQ(a.SerialNumber, "A83235");  // serial bytes 01 23 45
  EXPECT_STREQ(a.Model, "SV4120");
  EXPECT_STREQ(a.ModelDescription, "Sarvel SV4120 Fibre Channel Adapter");
  const HBA_UINT8 wwn[8] = {0x20, 0x00, 0x02, 0x53, 0x56, 0x41, 0x20, 0x01};
  EXPECT_EQ(std::memcmp(a.NodeWWN.wwn, wwn, 8), 0);
  EXPECT_STREQ(a.NodeSymbolicName, "");
  EXPECT_STREQ(a.HardwareVersion, "SV4120-A2");
  EXPECT_STREQ(a.DriverVersion, "9.1.4");
  EXPECT_STREQ(a.OptionROMVersion, "1.45");
  EXPECT_STREQ(a.FirmwareVersion, "4.02.17");
  EXPECT_EQ(a.VendorSpecificID, 0x0101u);
  EXPECT_EQ(a.NumberOfPorts, 1u);
  EXPECT_STREQ(a.DriverName, "svfmpd.sys");
  // The record is not cleared first: behind the copied 128-byte areas the
  // caller's bytes stay.
  EXPECT_EQ(static_cast<unsigned char>(a.Model[129]), kFill);
  EXPECT_EQ(static_cast<unsigned char>(a.DriverVersion[129]), kFill);
  EXPECT_EQ(static_cast<unsigned char>(a.OptionROMVersion[255]), kFill);

  HBA_ADAPTERATTRIBUTES b = Filled();
  ASSERT_EQ(HBAGetAdapterAttributes(second.handle(), &b), HBA_STATUS_OK);
  EXPECT_STREQ(b.Model, "SV4110");
  EXPECT_STREQ(b.SerialNumber, "A12345");  // serial bytes 00 39 30
  EXPECT_STREQ(b.DriverName, "svfmpd.sys");
}

// ---------------------------------------------------------------------------
// Handle, gate and argument checks come before any driver request
// ---------------------------------------------------------------------------

TEST_F(AdapterAttributes, HandleIsTestedFirst) {
  Load({});
  HBA_ADAPTERATTRIBUTES a = Filled();
  for (HBA_HANDLE h :
       {0u, 65u, 1000u, coretest::OtherHandle(slot_->handle())}) {
    EXPECT_EQ(HBAGetAdapterAttributes(h, &a), HBA_STATUS_ERROR_INVALID_HANDLE)
        << h;
    EXPECT_EQ(HBAGetAdapterAttributes(h, nullptr),
              HBA_STATUS_ERROR_INVALID_HANDLE)
        << h;
  }
  EXPECT_TRUE(BytesAre(a, 0, sizeof a, kFill));
  EXPECT_EQ(coretest::RequestCount(), 0u);
}

TEST_F(AdapterAttributes, DriverOlderThan70503IsNotSupported) {
  Load({{"driverVersion", Quoted("7.5.2")}});
  ASSERT_EQ(slot_->slot().DriverVersion, 70502u);
  HBA_ADAPTERATTRIBUTES a = Filled();
  EXPECT_EQ(Get(&a), HBA_STATUS_ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(BytesAre(a, 0, sizeof a, kFill));
  // The gate comes before the argument check.
  EXPECT_EQ(Get(nullptr), HBA_STATUS_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(coretest::RequestCount(), 0u);

  Load({{"driverVersion", Quoted("7.05.03")}});
  EXPECT_EQ(Get(&a), HBA_STATUS_OK);
  EXPECT_STREQ(a.DriverVersion, "7.05.03");
}

TEST_F(AdapterAttributes, NullRecordIsAnArgumentError) {
  Load({});
  EXPECT_EQ(Get(nullptr), HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(coretest::RequestCount(), 0u);
}

// ---------------------------------------------------------------------------
// Manufacturer and serial number
// ---------------------------------------------------------------------------

struct SerialCase {
  const char* bytes;  // node record offsets 264-267
  const char* serial;
};

TEST_F(AdapterAttributes, NormalFormBuildsTheSerialFromItsBits) {
  // The low five bits of byte 264 are the top of the number, byte 266 the middle and byte 265 the
  // bottom. 01 23 45 gives 0x014523 = 83235. The hundred-thousands select a letter from A and the
  // remainder follows as five digits: FF FF FF gives 0x1FFFFF = 2097151, so letter 20 is U and the
  // rest is 97151.
  const SerialCase cases[] = {
      {"01 23 45 00", "A83235"},
      {"00 39 30 00", "A12345"},
      {"FF FF FF 00", "U97151"},
      {"E1 23 45 77", "A83235"},  // only five bits of byte 264; 267 unread
      {"00 00 00 00", "A00000"},
  };
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    Load({{"serialNumber", Quoted(c.bytes)}});
    HBA_ADAPTERATTRIBUTES a = Filled();
    ASSERT_EQ(Get(&a), HBA_STATUS_OK);
    EXPECT_STREQ(a.SerialNumber, c.serial);
    EXPECT_STREQ(a.Manufacturer, "Sarvel Corporation");
  }
}

// One manufacturer text from the node record and the two fields it must be split into.
struct CombinedCase {
  const char* text;
  const char* manufacturer;
  const char* serial;
};

TEST_F(AdapterAttributes, CombinedFormSplitsTheManufacturerText) {
  // The first dash after the maker's name divides the text, and later dashes stay in the serial,
  // as in FC12345-7. Without a dash the serial is empty. A leading dash is passed over for the
  // manufacturer, so -x-y gives x, while the serial is x-y. A text of dashes alone leaves both
  // fields empty.
  const CombinedCase cases[] = {
      {"abc-def", "abc", "def"},
      {"abc", "abc", ""},
      {"-x-y", "x", "x-y"},
      {"", "", ""},
      {"---", "", ""},
      {"Sarvel Corporation-FC12345-7", "Sarvel Corporation", "FC12345-7"},
  };
  for (const CombinedCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The serial bytes would read A83235 in the normal form. Since no row expects that, a fallback
    // to the bytes would show.
    Load({{"manufacturer", Quoted(c.text)},
          {"chipDeviceId", kExtendedChip},
          {"flags", "16"},
          {"serialNumber", Quoted("01 23 45 00")}});
    HBA_ADAPTERATTRIBUTES a = Filled();
    ASSERT_EQ(Get(&a), HBA_STATUS_OK);
    EXPECT_STREQ(a.Manufacturer, c.manufacturer);
    EXPECT_STREQ(a.SerialNumber, c.serial);
  }
}

TEST_F(AdapterAttributes, CombinedFormNeedsBothTheChipAndTheFlag) {
  // One combination of chip and flags that must keep the normal form.
  struct Case {
    std::string chip;
    const char* flags;
  };
  // Flag without a later chip, a later chip without the flag, and the
  // flag among other bits that do not count.
  for (const Case& c : {Case{kPlainChip, "16"}, Case{kExtendedChip, "239"}}) {
    SCOPED_TRACE(c.chip + " flags " + c.flags);
    Load({{"manufacturer", Quoted("abc-def")},
          {"chipDeviceId", c.chip},
          {"flags", c.flags},
          {"serialNumber", Quoted("00 39 30 00")}});
    HBA_ADAPTERATTRIBUTES a = Filled();
    ASSERT_EQ(Get(&a), HBA_STATUS_OK);
    // The dash stays in the text, because the normal form copies the manufacturer without
    // splitting it.
    EXPECT_STREQ(a.Manufacturer, "abc-def");
    EXPECT_STREQ(a.SerialNumber, "A12345");
  }
  // Walks the library's own table, so a chip added there is covered here without a change to the
  // test.
  for (std::uint16_t chip : svf::ExtendedRecordChips) {
    char id[16];
    // The topology takes the identifier as quoted JSON text. Four hex digits, the prefix, two
    // quotes and the terminator need 9 of the 16 bytes.
    std::snprintf(id, sizeof id, "\"0x%04x\"", chip);
    SCOPED_TRACE(id);
    Load({{"manufacturer", Quoted("abc-def")},
          {"chipDeviceId", id},
          {"flags", "16"}});
    HBA_ADAPTERATTRIBUTES a = Filled();
    ASSERT_EQ(Get(&a), HBA_STATUS_OK);
    EXPECT_STREQ(a.Manufacturer, "abc");
  }
}

// ---------------------------------------------------------------------------
// Driver texts that fill their whole area: read only inside it, ended in
// the caller's field
// ---------------------------------------------------------------------------

TEST_F(AdapterAttributes, TextsWithoutTerminatorStayInsideTheirAreas) {
  // Each text fills its 128-byte area; the next area starts with another
  // letter, so a read past the end shows. The driver version still starts
  // with its number, which the open reads.
  const std::string m = Repeat('M', 128), o = Repeat('O', 128),
                    d = "9.1.4" + Repeat('D', 123), f = Repeat('F', 128),
                    r = Repeat('R', 128);
  // The hardware version is 16 characters long, a shorter text than the 128-byte ones beside it.
  Load({{"manufacturer", Quoted(m)},
        {"model", Quoted(o)},
        {"driverVersion", Quoted(d)},
        {"firmwareVersion", Quoted(f)},
        {"optionRomVersion", Quoted(r)},
        {"hardwareVersion", Quoted("0123456789ABCDEF")}});
  HBA_ADAPTERATTRIBUTES a = Filled();
  ASSERT_EQ(Get(&a), HBA_STATUS_OK);
  // The manufacturer is cut to 63 characters plus a terminator, while the other texts must arrive
  // with all 128.
  EXPECT_EQ(std::string(a.Manufacturer), Repeat('M', 63));
  EXPECT_EQ(std::string(a.Model), o);
  EXPECT_EQ(std::string(a.DriverVersion), d);
  EXPECT_EQ(std::string(a.FirmwareVersion), f);
  EXPECT_EQ(std::string(a.OptionROMVersion), r);
  EXPECT_EQ(std::string(a.HardwareVersion), "0123456789ABCDEF");
  // The description is built from the full model text: 7 + 128 + 22 = 157 characters, with no cut.
  EXPECT_EQ(std::string(a.ModelDescription),
            "Sarvel " + o + " Fibre Channel Adapter");
  // Behind each terminator the caller's bytes stay.
  EXPECT_EQ(static_cast<unsigned char>(a.FirmwareVersion[129]), kFill);
  // The 16 characters take indexes 0 to 15 and the terminator index 16, so index 17 is the first
  // byte that must be untouched.
  EXPECT_EQ(static_cast<unsigned char>(a.HardwareVersion[17]), kFill);
}

TEST_F(AdapterAttributes, CombinedFormOfAFullAreaIsCutToTheFields) {
  const std::string maker = Repeat('a', 70), serial = Repeat('s', 57);
  // 70 + 1 + 57 = 128 characters fill the area exactly. The model is all X, so a read that runs on
  // into the next area would add X to the serial.
  Load({{"manufacturer", Quoted(maker + "-" + serial)},  // 128, no NUL
        {"chipDeviceId", kExtendedChip},
        {"flags", "16"},
        {"model", Quoted(Repeat('X', 128))}});
  HBA_ADAPTERATTRIBUTES a = Filled();
  ASSERT_EQ(Get(&a), HBA_STATUS_OK);
  // The cut of the manufacturer must not move the split: the serial still starts behind the dash
  // at index 70, not behind the 63 characters that were kept.
  EXPECT_EQ(std::string(a.Manufacturer), Repeat('a', 63));
  EXPECT_EQ(std::string(a.SerialNumber), serial);
}

// ---------------------------------------------------------------------------
// Hardware version
// ---------------------------------------------------------------------------

TEST_F(AdapterAttributes, LaterChipsAskForTheLongRecordAndReportNoVersion) {
  Load({{"chipDeviceId", kExtendedChip},
        {"extendedHwInfo", "true"},
        {"hardwareVersion", Quoted("SV8420-A1")}});
  HBA_ADAPTERATTRIBUTES a = Filled();
  ASSERT_EQ(Get(&a), HBA_STATUS_OK);
  EXPECT_STREQ(a.HardwareVersion, "");
  bool asked = false;
  for (const svfsim::EnvelopeRecord& r : Host().EnvelopeLog()) {
    if (coretest::GetU32(r.in, svf::drv::envelope::kControlCode) ==
        svf::drv::DrvGetHwInfo) {
      EXPECT_EQ(coretest::GetU32(r.in, svf::drv::envelope::kResponseLen), 512u);
      asked = true;
    }
  }
  EXPECT_TRUE(asked);
}

TEST_F(AdapterAttributes, FailedHardwareRequestGivesAnEmptyVersionOnly) {
  Load({{"hardwareVersion", Quoted("SV4120-A2")}});
  svfsim::Fault f =
      coretest::CommandFault(svf::drv::DrvGetHwInfo, svf::drv::HwInfoRecord);
  f.status = svf::drv::status::kMailboxFailure;
  Host().AddFault(f);
  HBA_ADAPTERATTRIBUTES a = Filled();
  ASSERT_EQ(Get(&a), HBA_STATUS_OK);
  EXPECT_STREQ(a.HardwareVersion, "");
  EXPECT_STREQ(a.Model, "SV4120");
  EXPECT_STREQ(a.DriverName, "svfmpd.sys");
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(AdapterAttributes, FailedNodeRequestHandsItsStatusOn) {
  struct Case {
    std::int64_t status;
    std::uint32_t ioctlError;
    HBA_STATUS result;
  };
  for (const Case& c :
       {Case{svf::drv::status::kBusy, 0, HBA_STATUS_ERROR_BUSY},
        Case{svf::drv::status::kInvalidIndex, 0,
             HBA_STATUS_ERROR_ILLEGAL_INDEX},
        Case{-1, svf::plat::kErrGenFailure, svf::plat::kErrGenFailure}}) {
    Load({});
    svfsim::Fault f =
        coretest::CommandFault(svf::drv::DrvQuery, svf::drv::QueryAdapterNode);
    f.status = c.status;
    f.ioctlError = c.ioctlError;
    f.count = 1;
    Host().AddFault(f);
    HBA_ADAPTERATTRIBUTES a = Filled();
    EXPECT_EQ(Get(&a), c.result);
    EXPECT_TRUE(BytesAre(a, 0, sizeof a, kFill));
  }
}

TEST_F(AdapterAttributes, FailedChipRequestIsAnErrorWithItsTraceLine) {
  Load({});
  svfsim::Fault f =
      coretest::CommandFault(svf::drv::DrvQuery, svf::drv::QueryChip);
  f.status = svf::drv::status::kBusy;
  Host().AddFault(f);
  svftest::CapturedStream trace;
  slot_->slot().TraceFile = trace.get();
  HBA_ADAPTERATTRIBUTES a = Filled();
  const HBA_STATUS result = Get(&a);
  slot_->slot().TraceFile = nullptr;
  EXPECT_EQ(result, HBA_STATUS_ERROR);
  EXPECT_TRUE(BytesAre(a, 0, sizeof a, kFill));
  const std::string text = trace.Text();
  const std::string line = "attr(0156): \n Unable to get Device Chip Property";
  ASSERT_GE(text.size(), line.size());
  EXPECT_EQ(text.substr(text.size() - line.size()), line);
}

TEST_F(AdapterAttributes, AdapterIndexWithoutAPortIsAnIllegalIndex) {
  Load({{"model", Quoted("SV4120")}});
  // The one adapter of the host is index 0.
  slot_->slot().AdapterIndex = 1;
  HBA_ADAPTERATTRIBUTES a = Filled();
  EXPECT_EQ(Get(&a), HBA_STATUS_ERROR_ILLEGAL_INDEX);
  // Written up to the hardware version; the rest is the caller's.
  EXPECT_STREQ(a.Model, "SV4120");
  EXPECT_STREQ(a.HardwareVersion, "A1");
  // The fields are not filled in the order of the structure: the description lies before the node
  // name and the hardware version but is still untouched. The checks therefore step over NodeWWN,
  // which is not part of the untouched ranges.
  EXPECT_TRUE(BytesAre(a, offsetof(HBA_ADAPTERATTRIBUTES, ModelDescription),
                       offsetof(HBA_ADAPTERATTRIBUTES, NodeWWN), kFill));
  EXPECT_TRUE(BytesAre(a, offsetof(HBA_ADAPTERATTRIBUTES, NodeSymbolicName),
                       offsetof(HBA_ADAPTERATTRIBUTES, HardwareVersion),
                       kFill));
  EXPECT_TRUE(BytesAre(a, offsetof(HBA_ADAPTERATTRIBUTES, DriverName), sizeof a,
                       kFill));
}

}  // namespace
