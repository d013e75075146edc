// Every driver record as the library parses it: the API calls of an
// adapter run over the simulated host of the default topology, with each
// driver answer (and each OS device's address answer) taken from the model
// and then changed by the input (fuzz::ChangedHost): its Status,
// DetailStatus, ResponseLen and byte count, and bytes laid over the answer
// itself. The caller's records are heap blocks of their exact sizes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "harness.h"
#include "hbaapi/entry_points.h"
#include "svf/adapter_table.h"
#include "svf/attr.h"
#include "svf/events.h"
#include "svf/hostlink_wire.h"
#include "svf/platform.h"
#include <cstdlib>
#include <string>

namespace {

fuzz::ChangedHost& TheHost() {
  static fuzz::ChangedHost host(svfsim::Host::Default());
  return host;
}

template <typename T>
std::unique_ptr<T> Record() {
  auto r = std::make_unique<T>();
  std::memset(r.get(), 0xA5, sizeof(T));
  return r;
}

}  // namespace

// The OS device search opens up to 1024 disk names and 64 of each other
// kind; names beyond the topology's few devices are answered "not found"
// here at once, without the host, so that a search costs little.
constexpr std::size_t kOpenPath = 10;   // op, access, u16 length, path
constexpr int kHighestDevice = 15;
constexpr std::uint32_t kOpOpen = 2;

bool BeyondTheDevices(const std::uint8_t* body, std::size_t size) {
  if (size <= kOpenPath || svf::hostlink::GetU32(body) != kOpOpen) return false;
  const std::string path(reinterpret_cast<const char*>(body + kOpenPath),
                         size - kOpenPath);
  for (const char* prefix : {"\\\\.\\PhysicalDrive", "\\\\.\\TAPE", "\\\\.\\Changer"}) {
    const std::size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) == 0) return std::atoi(path.c_str() + n) > kHighestDevice;
  }
  return false;
}

fuzz::Bytes NotFound() {
  fuzz::Bytes r(12, 0);
  svf::hostlink::PutU32(r.data(), 8);
  svf::hostlink::PutU32(r.data() + 4, svf::plat::kErrFileNotFound);
  return r;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrivateNamespaceAndDirectory("driver");
  fuzz::SetEndpoint([host = fuzz::HostEndpoint(&TheHost())](
                        const std::uint8_t* body, std::size_t size) {
    return BeyondTheDevices(body, size) ? NotFound() : host(body, size);
  });
  if (!svf::LibraryAttach()) return 1;
  // A handle kept open for the whole run (opened without event
  // registration) keeps the adapter's named event mutex alive, so that the
  // open and close of every input need not make and remove it again.
  HBA_HANDLE keeper = 0;
  return svf::OpenAdapterByIndex(0, &keeper) == HBA_STATUS_OK ? 0 : 1;
}

// Which calls run after the open: one bit each, so that an input pays only
// for the calls it exercises (the target list's answer is 176 KiB).
enum Calls : std::uint8_t {
  kAdapterAttributes = 1,
  kPortAttributes = 2,
  kDiscoveredPort = 4,
  kPortByWwn = 8,
  kEventBuffer = 16,
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t calls = in.U8();
  const std::uint8_t which = in.U8();
  const std::uint8_t capacity = in.U8();
  TheHost().Feed(&in);

  char name[] = "Sarvel-svfmpd-1";
  const HBA_HANDLE h = HBAOpenAdapter(name);
  if (h != 0) {
    auto adapter = Record<HBA_ADAPTERATTRIBUTES>();
    auto port = Record<HBA_PORTATTRIBUTES>();
    if (calls & kAdapterAttributes) {
      (void)HBAGetAdapterAttributes(h, adapter.get());
    }
    if (calls & kPortAttributes) {
      (void)HBAGetAdapterPortAttributes(h, which & 1, port.get());
    }
    if (calls & kDiscoveredPort) {
      (void)HBAGetDiscoveredPortAttributes(h, 0, (which >> 1) & 3, port.get());
    }
    if (calls & kPortByWwn) {
      // The first target of the default topology, or a WWN near it.
      HBA_WWN wwn{{0x50, 0x25, 0x35, 0x60, 0x00, 0x00, 0x10, 0x01}};
      wwn.wwn[7] ^= static_cast<HBA_UINT8>(which >> 3);
      (void)HBAGetPortAttributesByWWN(h, wwn, port.get());
    }
    if (calls & kEventBuffer) {
      std::unique_ptr<HBA_EVENTINFO[]> events(new HBA_EVENTINFO[capacity + 1]);
      HBA_UINT32 count = capacity;
      (void)HBAGetEventBuffer(h, events.get(), &count);
    }
    HBACloseAdapter(h);
  }
  TheHost().Feed(nullptr);
  return 0;
}
