// Faults forced per adapter and command.
#include "support.h"

namespace simtest {
namespace {

svfsim::Fault On(std::uint32_t adapter, std::uint32_t code, std::int32_t sub) {
  svfsim::Fault f;
  f.adapter = adapter;
  f.controlCode = code;
  f.subCode = sub;
  return f;
}

TEST(SimFaults, ForcedStatusAnswersWithoutRunningTheCommand) {
  Fixture f;
  svfsim::Fault fault = On(0, kQuery, 1);
  fault.status = 11;
  f.host->AddFault(fault);
  for (int i = 0; i < 2; ++i) {  // count 0: until cleared
    Answer a = f.Send(kQuery, 1, {}, 696);
    EXPECT_EQ(a.win32, 0u);
    EXPECT_EQ(a.status, 11u);
    EXPECT_EQ(a.responseLen, 0u);
    EXPECT_EQ(Slice(a.out, 116, 696), Bytes(696, 0));
  }
  // Other sub-codes, other adapters are not touched.
  EXPECT_EQ(f.Send(kQuery, 2, {}, 56).status, 0u);
  EXPECT_EQ(f.Send(kQuery, 1, {}, 696, f.port5).status, 0u);
  f.host->ClearFaults();
  EXPECT_EQ(f.Send(kQuery, 1, {}, 696).status, 0u);

  // A command whose side effects must not happen: the events stay queued.
  f.Send(kRegisterAen, 0, Hex({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), 0);
  f.host->InjectEvent(0, 0x8011, 0, {});
  fault = On(0, kGetAen, -1);
  fault.status = 23;
  fault.count = 1;
  f.host->AddFault(fault);
  EXPECT_EQ(f.Send(kGetAen, 0, {}, 2560).status, 23u);
  EXPECT_EQ(f.host->PendingEvents(0), 1u);
  EXPECT_EQ(f.Send(kGetAen, 0, {}, 2560).responseLen, 2048u + 16u);
}

TEST(SimFaults, ForcedFieldsOverTheCommandsOwnAnswer) {
  Fixture f;
  svfsim::Fault fault = On(0, kQuery, 1);
  fault.status = 16;
  fault.responseLen = 1000;
  fault.count = 1;
  f.host->AddFault(fault);
  Answer a = f.Send(kQuery, 1, {}, 696);
  EXPECT_EQ(a.status, 16u);
  EXPECT_EQ(a.responseLen, 1000u);
  EXPECT_EQ(Slice(a.out, 116, 6), Hex({0x20, 0, 0, 0x11, 0x22, 0x33}));

  fault = On(0, 0, -1);  // every command
  fault.responseLen = 20;
  fault.count = 1;
  f.host->AddFault(fault);
  a = f.Send(kQuery, 2, {}, 56);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 20u);

  // SCSI status 15 with a status byte of the test's choosing.
  fault = On(0, kScsiPass, 0);
  fault.status = 15;
  fault.detailStatus = 8;
  fault.count = 1;
  f.host->AddFault(fault);
  Bytes rec(352 + 36, 0);
  PutBytes(rec, 0, {0, 0, 3, 0, 0, 0});
  rec[16] = 1;
  rec[17] = 6;
  PutBytes(rec, 18, {0x12, 0, 0, 0, 36, 0});
  a = f.Send(kScsiPass, 0, rec, static_cast<std::uint32_t>(rec.size()));
  EXPECT_EQ(a.status, 15u);
  EXPECT_EQ(a.detail, 8u);
  EXPECT_EQ(a.responseLen, 388u);
}

TEST(SimFaults, DeviceIoControlAndOpenFailures) {
  Fixture f;
  svfsim::Fault fault = On(0, 0, -1);
  fault.ioctlError = 31;
  fault.count = 2;
  f.host->AddFault(fault);
  EXPECT_EQ(f.Send(kQuery, 1, {}, 696).win32, 31u);
  EXPECT_EQ(f.Send(kGetData, 3, {}, 112).win32, 31u);
  EXPECT_EQ(f.Send(kQuery, 1, {}, 696).win32, 0u);

  svfsim::Fault open;
  open.adapter = 1;
  open.openError = 5;
  open.count = 1;
  f.host->AddFault(open);
  // The open fault leaves requests alone and fails the next open of port 5.
  EXPECT_EQ(f.Send(kQuery, 1, {}, 696, f.port5).status, 0u);
  EXPECT_EQ(f.host->DeviceOpen(1, kGenericRead | kGenericWrite, "\\\\.\\scsi2:").status, 0u);
  EXPECT_EQ(f.host->DeviceOpen(1, kGenericRead | kGenericWrite, "\\\\.\\scsi5:").status, 5u);
  EXPECT_EQ(f.host->DeviceOpen(1, kGenericRead | kGenericWrite, "\\\\.\\scsi5:").status, 0u);
}

TEST(SimFaults, DelayedAnswerIsTheSame) {
  Fixture f;
  svfsim::Fault fault = On(0, kQuery, 8);
  fault.delayMs = 5;
  f.host->AddFault(fault);
  Answer a = f.Send(kQuery, 8, {}, 80);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(Slice(a.data, 2, 2), Hex({0x20, 0x41}));
}

}  // namespace
}  // namespace simtest
