// The event store over arbitrary contents of its shared mapping: any words
// in the process slots (in-use words, heads, tails, sizes, adapter
// indexes) and the user counters, any process slot, adapter index and
// column number of the handles, and any driver event answer; then the
// store's operations in any order (draining a column, reading and
// distributing events, the event buffer, registration and its undoing).
// The two mappings are heap blocks of their exact sizes, so that a word
// used as an index outside them is a finding.
#include <cstdint>
#include <cstring>
#include <memory>

#include "harness.h"
#include "svf/adapter_table.h"
#include "svf/entry_points.h"
#include "svf/events.h"
#include "svf/platform.h"
#include "svf/process_state.h"

namespace {

constexpr HBA_HANDLE kHandles = 3;  // handles 1 to 3
constexpr std::uint32_t kGateDriver = 90104, kOldDriver = 70502;
constexpr std::uint32_t kWords = svf::kAenMapSize / 4;

// The model, and its device face as the fuzz input changes it.
const std::shared_ptr<svfsim::Host>& TheModel() {
  static const std::shared_ptr<svfsim::Host> model = svfsim::Host::Default();
  return model;
}
fuzz::ChangedHost& TheHost() {
  static fuzz::ChangedHost host(TheModel());
  return host;
}

std::uint8_t* gAen = nullptr;
std::uint8_t* gEls = nullptr;

void WriteWord(fuzz::Input& in) {
  const std::uint32_t at = in.U32() % kWords;
  const std::uint32_t value = in.U32();
  std::memcpy(gAen + 4 * std::size_t{at}, &value, 4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrivateNamespaceAndDirectory("events");
  fuzz::SetEndpoint(fuzz::HostEndpoint(&TheHost(), TheModel().get()));
  gAen = new std::uint8_t[svf::kAenMapSize];
  gEls = new std::uint8_t[svf::kElsMapSize];
  std::memset(gEls, 0, svf::kElsMapSize);
  svf::AenMap = gAen;
  svf::ElsMap = gEls;
  for (HBA_HANDLE h = 1; h <= kHandles; ++h) {
    svf::AdapterSlot& slot = svf::AdapterTable[h];
    if (svf::plat::DeviceOpen(
            "\\\\.\\scsi2:", svf::plat::kGenericRead | svf::plat::kGenericWrite,
            &slot.DeviceHandle) != svf::plat::kErrSuccess) {
      return 1;
    }
    char mutex[svf::kAenMutexNameRoom];
    svf::FormAenMutexName(0, mutex, sizeof mutex);
    if (svf::plat::MutexCreate(mutex, &svf::AenMutexTable[h]) !=
        svf::plat::kErrSuccess) {
      return 1;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzz::Input in(data, size);
  std::memset(gAen, 0, svf::kAenMapSize);
  svf::ProcessSlotIndex = in.U8() % svf::kProcessSlotCount;
  for (std::uint32_t a = 0; a < svf::kAenAdapterCount; ++a) {
    svf::LocalAenUsers[a].store(0);
  }
  for (HBA_HANDLE h = 1; h <= kHandles; ++h) {
    svf::AdapterSlot& slot = svf::AdapterTable[h];
    slot.AdapterIndex = in.U8();
    slot.HandleNumber = (in.U8() & 0x80) ? in.U8() : h;
    slot.DriverVersion = (in.U8() & 1) ? kOldDriver : kGateDriver;
  }
  for (std::uint32_t n = in.U8(); n != 0; --n) WriteWord(in);

  TheHost().Feed(&in);
  while (!in.empty()) {
    const std::uint8_t op = in.U8();
    const HBA_HANDLE h = 1 + (op >> 4) % kHandles;
    svf::AdapterSlot& slot = svf::AdapterTable[h];
    switch (op % 6) {
      case 0: {
        const std::uint32_t max = in.U8();
        std::unique_ptr<svf::EventCopy[]> out(new svf::EventCopy[max + 1]);
        (void)svf::ReadEventColumn(slot, out.get(), max);
        break;
      }
      case 1: {
        std::unique_ptr<svf::EventCopy[]> work(
            new svf::EventCopy[svf::kEventWorkCount]);
        const std::uint32_t count = in.U8();
        (void)svf::FetchAndDistributeAen(slot, work.get(), count,
                                         (op & 8) != 0);
        break;
      }
      case 2: {
        HBA_UINT32 capacity = in.U8();
        std::unique_ptr<HBA_EVENTINFO[]> buffer(
            new HBA_EVENTINFO[capacity + 1]);
        (void)HBAGetEventBuffer(h, buffer.get(), &capacity);
        break;
      }
      case 3:
        (void)svf::RegisterAenForHandle(h);
        break;
      case 4:
        (void)svf::UnregisterAenForHandle(h);
        break;
      default:
        WriteWord(in);  // another process writes while this one works
        break;
    }
  }
  TheHost().Feed(nullptr);
  // The host's logs of requests would otherwise grow with every input.
  TheModel()->ClearEnvelopeLog();
  // Registration remembers its handles between inputs; give them back.
  for (HBA_HANDLE h = 1; h <= kHandles; ++h) {
    svf::AdapterTable[h].DriverVersion = kGateDriver;
    svf::AdapterTable[h].AdapterIndex = 0;
    (void)svf::UnregisterAenForHandle(h);
  }
  return 0;
}
