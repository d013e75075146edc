// The registration functions and the slots of both entry-point tables, with
// the library frame linked into the test program.
//
// The slot table below says, for every slot, what it must hold now. A slot
// whose function is not built yet is kPending: it must be set, and nothing
// more is asked of it. When its function lands, its row becomes kFunction
// with that function, so the test tightens as the library grows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/env.h"
#include "support/unix_link.h"
#include "svf/entry_points.h"
#include "svf/platform.h"
#include "svf/process_state.h"

// windows.h, which unix_link.h brings in, names its LoadLibraryA so; the
// suites here are named after the library's own calls.
#undef LoadLibrary

namespace {

namespace fs = std::filesystem;
using svftest::ReadFile;
using svftest::TempDir;
using svftest::WriteFile;

// Attaches the library once for the whole program, in a namespace of named
// objects of its own and with a scratch directory as the current directory
// (attach writes its log there).
class AttachedLibrary : public testing::Environment {
 public:
  void SetUp() override {
    namespaceName_ = svftest::UniqueName("svf-frame-reg");
    svftest::SetEnv("SVFHBA_NAMESPACE", namespaceName_.c_str());
    dir_ = new TempDir();
    previous_ = fs::current_path();
    fs::current_path(dir_->path());
    ASSERT_TRUE(svf::LibraryAttach());
  }
  void TearDown() override {
    svf::LibraryDetach();
    fs::current_path(previous_);
    delete dir_;
  }

 private:
  std::string namespaceName_;
  TempDir* dir_ = nullptr;
  fs::path previous_;
};

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new AttachedLibrary);

constexpr std::size_t kV1Slots = 24;
constexpr std::size_t kV2Slots = 54;
static_assert(sizeof(HBA_ENTRYPOINTS) == kV1Slots * sizeof(void*));
static_assert(sizeof(HBA_ENTRYPOINTSV2) == kV2Slots * sizeof(void*));

// The raw pointer value of slot k of a table.
template <typename Table>
std::uintptr_t SlotValue(const Table& t, std::size_t k) {
  std::uintptr_t v = 0;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&t) + k * sizeof v,
              sizeof v);
  return v;
}

template <typename F>
std::uintptr_t Address(F* f) {
  return reinterpret_cast<std::uintptr_t>(f);
}

// Calls a slot with every argument zero or null.
template <typename R, typename... A>
R CallZeroed(R (*f)(A...)) {
  return f(A{}...);
}

enum class Expect {
  kFunction,      // holds exactly `function`
  kNotSupported,  // answers HBA_STATUS_ERROR_NOT_SUPPORTED with null arguments
  kNull,          // holds null
  kPending,       // set; its function is not built yet
};

struct SlotRow {
  std::size_t slot;
  const char* name;
  Expect expect;
  std::uintptr_t function;  // kFunction
  // kNotSupported: calls the table's slot with every argument zeroed.
  HBA_STATUS (*call)(const HBA_ENTRYPOINTSV2&);
};

#define FN(k, member, f) \
  SlotRow { k, #member, Expect::kFunction, Address(&f), nullptr }
#define NS(k, member)                                  \
  SlotRow {                                            \
    k, #member, Expect::kNotSupported, 0,              \
        [](const HBA_ENTRYPOINTSV2& t) -> HBA_STATUS { \
          return CallZeroed(t.member);                 \
        }                                              \
  }
#define NUL(k, member) \
  SlotRow { k, #member, Expect::kNull, 0, nullptr }
#define PEND(k, member) \
  SlotRow { k, #member, Expect::kPending, 0, nullptr }

const SlotRow kSlots[] = {
    FN(0, GetVersionHandler, HBAGetVersion),
    FN(1, LoadLibraryHandler, HBALoadLibrary),
    FN(2, FreeLibraryHandler, HBAFreeLibrary),
    FN(3, GetNumberOfAdaptersHandler, HBAGetNumberOfAdapters),
    FN(4, GetAdapterNameHandler, HBAGetAdapterName),
    FN(5, OpenAdapterHandler, HBAOpenAdapter),
    FN(6, CloseAdapterHandler, HBACloseAdapter),
    FN(7, GetAdapterAttributesHandler, HBAGetAdapterAttributes),
    FN(8, GetAdapterPortAttributesHandler, HBAGetAdapterPortAttributes),
    FN(9, GetPortStatisticsHandler, HBAGetPortStatistics),
    FN(10, GetDiscoveredPortAttributesHandler, HBAGetDiscoveredPortAttributes),
    FN(11, GetPortAttributesByWWNHandler, HBAGetPortAttributesByWWN),
    FN(12, SendCTPassThruHandler, HBASendCTPassThruV1),
    FN(13, RefreshInformationHandler, HBARefreshInformation),
    FN(14, ResetStatisticsHandler, HBAResetStatistics),
    FN(15, GetFcpTargetMappingHandler, HBAGetFcpTargetMapping),
    NS(16, GetFcpPersistentBindingHandler),
    FN(17, GetEventBufferHandler, HBAGetEventBuffer),
    FN(18, SetRNIDMgmtInfoHandler, HBASetRNIDMgmtInfo),
    FN(19, GetRNIDMgmtInfoHandler, HBAGetRNIDMgmtInfo),
    FN(20, SendRNIDHandler, HBASendRNID),
    FN(21, ScsiInquiryHandler, HBASendScsiInquiry),
    FN(22, ReportLUNsHandler, HBASendReportLUNs),
    FN(23, ReadCapacityHandler, HBASendReadCapacity),
    FN(24, OpenAdapterByWWNHandler, HBAOpenAdapterByWWN),
    FN(25, GetFcpTargetMappingV2Handler, HBAGetFcpTargetMappingV2),
    FN(26, SendCTPassThruV2Handler, HBASendCTPassThru),
    FN(27, RefreshAdapterConfigurationHandler, HBARefreshAdapterConfiguration),
    NUL(28, GetBindingCapabilityHandler),
    NS(29, GetBindingSupportHandler),
    NUL(30, SetBindingSupportHandler),
    NS(31, SetPersistentBindingV2Handler),
    NS(32, GetPersistentBindingV2Handler),
    NS(33, RemovePersistentBindingHandler),
    NS(34, RemoveAllPersistentBindingsHandler),
    FN(35, SendRNIDV2Handler, HBASendRNIDV2),
    FN(36, ScsiInquiryV2Handler, HBAScsiInquiryV2),
    FN(37, ScsiReportLUNsV2Handler, HBAScsiReportLUNsV2),
    FN(38, ScsiReadCapacityV2Handler, HBAScsiReadCapacityV2),
    FN(39, GetVendorLibraryAttributesHandler, HBAGetVendorLibraryAttributes),
    FN(40, RemoveCallbackHandler, HBARemoveCallback),
    FN(41, RegisterForAdapterAddEventsHandler, HBARegisterForAdapterAddEvents),
    FN(42, RegisterForAdapterEventsHandler, HBARegisterForAdapterEvents),
    FN(43, RegisterForAdapterPortEventsHandler,
       HBARegisterForAdapterPortEvents),
    FN(44, RegisterForAdapterPortStatEventsHandler,
       HBARegisterForAdapterPortStatEvents),
    FN(45, RegisterForTargetEventsHandler, HBARegisterForTargetEvents),
    FN(46, RegisterForLinkEventsHandler, HBARegisterForLinkEvents),
    FN(47, SendRPLHandler, HBASendRPL),
    FN(48, SendRPSHandler, HBASendRPS),
    NS(49, SendSRLHandler),
    NS(50, SendLIRRHandler),
    FN(51, GetFC4StatisticsHandler, HBAGetFC4Statistics),
    NS(52, GetFCPStatisticsHandler),
    FN(53, SendRLSHandler, HBASendRLS),
};
static_assert(sizeof kSlots / sizeof kSlots[0] == kV2Slots);

#undef FN
#undef NS
#undef NUL
#undef PEND

TEST(Registration, Version2FillsEverySlotAsTheSlotTableSays) {
  HBA_ENTRYPOINTSV2 table;
  std::memset(&table, 0xA5, sizeof table);
  ASSERT_EQ(HBA_RegisterLibraryV2(&table), HBA_STATUS_OK);
  for (std::size_t i = 0; i < kV2Slots; ++i) {
    const SlotRow& row = kSlots[i];
    ASSERT_EQ(row.slot, i);
    const std::uintptr_t v = SlotValue(table, i);
    SCOPED_TRACE(std::string("slot ") + std::to_string(i) + " " + row.name);
    EXPECT_NE(v, std::uintptr_t(0xA5A5A5A5A5A5A5A5u)) << "not written";
    switch (row.expect) {
      case Expect::kFunction:
        EXPECT_EQ(v, row.function);
        break;
      case Expect::kNotSupported:
        ASSERT_NE(v, 0u);
        EXPECT_EQ(row.call(table), HBA_STATUS_ERROR_NOT_SUPPORTED);
        break;
      case Expect::kNull:
        EXPECT_EQ(v, 0u);
        break;
      case Expect::kPending:
        EXPECT_NE(v, 0u);
        break;
    }
  }
}

TEST(Registration, Version1WritesOnlyTheFirst24Slots) {
  struct Guarded {
    HBA_ENTRYPOINTS table;
    unsigned char after[64];
  } guarded;
  std::memset(&guarded, 0xA5, sizeof guarded);
  ASSERT_EQ(HBA_RegisterLibrary(&guarded.table), HBA_STATUS_OK);
  for (unsigned char c : guarded.after) ASSERT_EQ(c, 0xA5);

  HBA_ENTRYPOINTSV2 v2;
  ASSERT_EQ(HBA_RegisterLibraryV2(&v2), HBA_STATUS_OK);
  for (std::size_t i = 0; i < kV1Slots; ++i) {
    EXPECT_EQ(SlotValue(guarded.table, i), SlotValue(v2, i)) << "slot " << i;
  }
}

TEST(Registration, FrameEntriesThroughTheTable) {
  HBA_ENTRYPOINTSV2 t;
  ASSERT_EQ(HBA_RegisterLibraryV2(&t), HBA_STATUS_OK);
  EXPECT_EQ(t.GetVersionHandler(), 2u);
  EXPECT_EQ(t.FreeLibraryHandler(), HBA_STATUS_OK);
  t.RefreshInformationHandler(1);
  t.RefreshAdapterConfigurationHandler();
}

TEST(Registration, WithoutAttachNothingIsWritten) {
  svf::LibraryDetach();
  HBA_ENTRYPOINTSV2 v2;
  std::memset(&v2, 0x5A, sizeof v2);
  HBA_ENTRYPOINTS v1;
  std::memset(&v1, 0x5A, sizeof v1);
  const HBA_STATUS r2 = HBA_RegisterLibraryV2(&v2);
  const HBA_STATUS r1 = HBA_RegisterLibrary(&v1);
  ASSERT_TRUE(svf::LibraryAttach());
  EXPECT_EQ(r2, HBA_STATUS_ERROR);
  EXPECT_EQ(r1, HBA_STATUS_ERROR);
  for (std::size_t i = 0; i < sizeof v2; ++i) {
    ASSERT_EQ(reinterpret_cast<unsigned char*>(&v2)[i], 0x5A);
  }
  for (std::size_t i = 0; i < sizeof v1; ++i) {
    ASSERT_EQ(reinterpret_cast<unsigned char*>(&v1)[i], 0x5A);
  }
}

// ---------------------------------------------------------------------------
// HBA_LoadLibrary: empties the ApiTrace files that exist, creates none.
// ---------------------------------------------------------------------------

TEST(LoadLibrary, EmptiesOnlyExistingTraceFilesOneTo64) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  WriteFile("ApiTrace1.txt", "first\n");
  WriteFile("ApiTrace3.txt", "some text\n");
  WriteFile("ApiTrace64.txt", "last\n");
  WriteFile("ApiTrace65.txt", "beyond\n");
  const HBA_STATUS result = HBALoadLibrary();
  const bool twoExists = fs::exists("ApiTrace2.txt");
  const std::string one = ReadFile("ApiTrace1.txt");
  const std::string three = ReadFile("ApiTrace3.txt");
  const std::string last = ReadFile("ApiTrace64.txt");
  const std::string beyond = ReadFile("ApiTrace65.txt");
  const bool threeExists = fs::exists("ApiTrace3.txt");
  fs::current_path(previous);

  EXPECT_EQ(result, HBA_STATUS_OK);
  EXPECT_TRUE(threeExists);
  EXPECT_EQ(one, "");
  EXPECT_EQ(three, "");
  EXPECT_EQ(last, "");
  EXPECT_FALSE(twoExists);
  EXPECT_EQ(beyond, "beyond\n");
}

// A trace-file name that is a link (made by someone who may write the
// directory) is skipped: the file it names keeps its text.
class LoadLibraryLinks : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    WriteFile("victim.txt", "keep me\n");
    WriteFile("ApiTrace3.txt", "plain\n");
  }
  void TearDown() override {
    fs::current_path(previous_);
    // The link first: under Wine, removing a directory that holds a Unix
    // link does not come back.
    std::error_code ignored;
    fs::remove(dir_.path() / "ApiTrace2.txt", ignored);
  }

  // Empties the trace files; the plain one must be emptied all the same.
  void Load() {
    EXPECT_EQ(HBALoadLibrary(), HBA_STATUS_OK);
    EXPECT_EQ(ReadFile("ApiTrace3.txt"), "");
  }

  TempDir dir_;
  fs::path previous_;
};

TEST_F(LoadLibraryLinks, HardLinkIsPassedOver) {
  fs::create_hard_link("victim.txt", "ApiTrace4.txt");
  Load();
  EXPECT_EQ(ReadFile("victim.txt"), "keep me\n");
}

// Under Wine the link is a Unix one, made with the system's ln: Wine makes
// none itself, and opens the file that such a link names.
TEST_F(LoadLibraryLinks, SymbolicLinkIsPassedOver) {
  std::string why;
  if (!svftest::MakeUnixLink("victim.txt", fs::current_path() / "ApiTrace2.txt",
                             &why)) {
    GTEST_SKIP() << "no symbolic link here: " << why;
  }
  Load();
  EXPECT_EQ(ReadFile("victim.txt"), "keep me\n");
  // The link is left as it was. (Wine shows a Unix link as the file it
  // names.)
  EXPECT_EQ(ReadFile("ApiTrace2.txt"), "keep me\n");
#ifndef _WIN32
  EXPECT_TRUE(fs::is_symlink("ApiTrace2.txt"));
#endif
}

}  // namespace
