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
  EXPECT_EQ(f.host->DeviceOpen(1, kGenericRead | kGenericWrite, "\\\\.\\scsi2:")
                .status,
            0u);
  EXPECT_EQ(f.host->DeviceOpen(1, kGenericRead | kGenericWrite, "\\\\.\\scsi5:")
                .status,
            5u);
  EXPECT_EQ(f.host->DeviceOpen(1, kGenericRead | kGenericWrite, "\\\\.\\scsi5:")
                .status,
            0u);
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

svfsim::RequestFault AtRequest(std::uint32_t position, std::uint32_t kind,
                               std::uint32_t seed = 0) {
  svfsim::RequestFault f;
  f.position = position;
  f.kind = kind;
  f.seed = seed;
  return f;
}

TEST(SimRequestFaults, KthRequestFromNowOfAnyKindFails) {
  Fixture f;
  const std::uint64_t before = f.host->RequestCount();
  // Positions count registry reads, opens and controls alike, from the
  // moment the fault is armed.
  svfsim::RequestFault fault = AtRequest(3, svfsim::RequestFault::kFail);
  fault.error = 1117;
  f.host->AddRequestFault(fault);
  fault.position = 5;
  fault.error = 21;
  f.host->AddRequestFault(fault);
  EXPECT_EQ(
      f.host
          ->RegistryRead(0x80000002u, "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2",
                         "Driver")
          .status,
      0u);
  EXPECT_EQ(f.Send(kQuery, 1, {}, 696).status, 0u);
  EXPECT_EQ(f.host->DeviceOpen(1, kGenericRead | kGenericWrite, "\\\\.\\scsi5:")
                .status,
            1117u);
  EXPECT_EQ(
      f.host
          ->RegistryRead(0x80000002u, "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2",
                         "Driver")
          .status,
      0u);
  // A failed control does not run: the registration stays off.
  EXPECT_EQ(
      f.Send(kRegisterAen, 0, Hex({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), 0)
          .win32,
      21u);
  EXPECT_FALSE(f.host->EventsRegistered(0));
  EXPECT_EQ(f.Send(kQuery, 1, {}, 696).status, 0u);
  EXPECT_EQ(f.host->RequestCount(), before + 6);

  // Cleared with the other faults.
  f.host->AddRequestFault(AtRequest(1, svfsim::RequestFault::kFail));
  f.host->ClearFaults();
  EXPECT_EQ(f.Send(kQuery, 1, {}, 696).win32, 0u);
}

TEST(SimRequestFaults, GarbageShortAndNonsenseAnswers) {
  Fixture f;
  const Answer good = f.Send(kQuery, 1, {}, 696);

  // Garbage: the whole output replaced, the byte count kept; repeatable
  // from the seed and the request's count.
  f.host->AddRequestFault(AtRequest(1, svfsim::RequestFault::kGarbage, 7));
  const Answer g = f.Send(kQuery, 1, {}, 696);
  EXPECT_EQ(g.win32, 0u);
  EXPECT_EQ(g.bytesReturned, good.bytesReturned);
  EXPECT_NE(Slice(g.out, 0, 116), Slice(good.out, 0, 116));

  // Nonsense with success: Status 0, the rest of the answer random.
  f.host->AddRequestFault(AtRequest(1, svfsim::RequestFault::kGarbageData, 7));
  const Answer d = f.Send(kQuery, 1, {}, 696);
  EXPECT_EQ(d.status, 0u);
  EXPECT_EQ(Slice(d.out, 0, 44), Slice(good.out, 0, 44));
  EXPECT_NE(Slice(d.out, 116, 696), Slice(good.out, 116, 696));

  // Short: fewer bytes than an envelope.
  f.host->AddRequestFault(AtRequest(1, svfsim::RequestFault::kShort, 120));
  const Answer s = f.Send(kQuery, 1, {}, 696);
  EXPECT_EQ(s.win32, 0u);
  EXPECT_EQ(s.bytesReturned, 4u);
  EXPECT_EQ(s.out.size(), 4u);

  // A garbage open hands out a device that is open nowhere; a garbage
  // registry value is one, but not the real one.
  f.host->AddRequestFault(AtRequest(1, svfsim::RequestFault::kGarbage, 3));
  const svfsim::OpenAnswer o =
      f.host->DeviceOpen(1, kGenericRead | kGenericWrite, "\\\\.\\scsi2:");
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(
      Exchange(*f.host, o.device, Envelope(kQuery, 1, {}, 696), 812).win32, 6u);
  f.host->AddRequestFault(AtRequest(1, svfsim::RequestFault::kGarbage, 3));
  const svfsim::RegistryAnswer r = f.host->RegistryRead(
      0x80000002u, "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2", "Driver");
  EXPECT_EQ(r.status, 0u);
  EXPECT_NE(r.data, Hex({'s', 'v', 'f', 'm', 'p', 'd', 0}));
  EXPECT_LE(r.data.size(), 300u);
}

}  // namespace
}  // namespace simtest
