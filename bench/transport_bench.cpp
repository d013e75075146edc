// One driver request through the whole path: the envelope built by
// SRBWithHeaderDeviceIoControl, the device call of the POSIX back-end, the
// adapter-host endpoint (one Unix-socket exchange), the simulated driver's
// answer and the copy back. Bytes processed are the answer bytes copied to
// the caller; "allocs" and "heap_bytes" are the calling thread's heap use
// per request.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "bench_host.h"
#include "heap_count.h"
#include "svf/adapter_table.h"
#include "svf/driver_records.h"
#include "svf/platform.h"
#include "svf/trace.h"
#include "svf/transport.h"

namespace {

namespace drv = svf::drv;

// Sends `state.iterations()` requests of one command on adapter 0 and
// counts the answer bytes. intoArea: the answer is received into the
// answer area itself, as the target list's is.
void SendRequests(benchmark::State& state, std::uint32_t controlCode,
                  std::uint16_t subCode, const void* request,
                  std::uint32_t requestLength, std::uint32_t answerRoom,
                  bool intoArea = false) {
  std::unique_ptr<std::uint8_t[]> answer(new (std::nothrow)
                                             std::uint8_t[answerRoom]);
  if (!answer) {
    state.SkipWithError("no memory for the answer");
    return;
  }
  svf::AdapterSlot& slot = svfbench::Adapter0();
  std::int64_t bytes = 0;
  const svfbench::HeapMeter heap;
  for (auto _ : state) {
    std::uint32_t returned = 0;
    const auto send = intoArea ? svf::SRBWithHeaderDeviceIoControlIntoArea
                               : svf::SRBWithHeaderDeviceIoControl;
    const std::uint32_t status =
        send(slot, controlCode, subCode, request, requestLength, answer.get(),
             answerRoom, &returned, nullptr);
    if (status != HBA_STATUS_OK) {
      state.SkipWithError("driver request failed");
      break;
    }
    benchmark::DoNotOptimize(answer.get());
    bytes += returned;
  }
  heap.Report(state);
  state.SetBytesProcessed(bytes);
}

// DrvQuery / QueryAdapterNode: no request payload, a 696-byte answer.
void BM_DriverRequest_AdapterNode(benchmark::State& state) {
  SendRequests(state, drv::DrvQuery, drv::QueryAdapterNode, nullptr, 0,
               drv::node::kSize);
}
// Several threads on one handle: the process has one endpoint connection,
// and its exchanges take turns on it.
BENCHMARK(BM_DriverRequest_AdapterNode)->ThreadRange(1, 4)->UseRealTime();

// DrvGetData / DataTargetList: the largest answer, 176136 bytes (header and
// 1024 entries, whatever number of them is valid).
void BM_DriverRequest_TargetList(benchmark::State& state) {
  std::uint8_t request[drv::targets::kRequestSize];
  drv::PutU32(request, drv::targets::kRequestValue);
  SendRequests(state, drv::DrvGetData, drv::DataTargetList, request,
               sizeof request, drv::targets::kSize, /*intoArea=*/true);
}
BENCHMARK(BM_DriverRequest_TargetList)->UseRealTime();

// The small request with the handle's trace file open: what the
// "DebugFile" setting adds to every request, two trace lines and two
// envelope dumps. The file is a fresh regular file of the benchmark's own
// (the library writes no trace through a device or another's file),
// removed at the end.
void BM_DriverRequest_AdapterNodeTraced(benchmark::State& state) {
  const HBA_HANDLE h = svfbench::Adapter0Handle();
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("svf-bench-trace-" + std::to_string(getpid()) + ".txt"))
          .string();
  if (svf::OpenTraceFile(h, path.c_str()) != HBA_STATUS_OK) {
    state.SkipWithError("cannot open the trace file");
    return;
  }
  SendRequests(state, drv::DrvQuery, drv::QueryAdapterNode, nullptr, 0,
               drv::node::kSize);
  svf::OpenTraceFile(h, nullptr);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}
BENCHMARK(BM_DriverRequest_AdapterNodeTraced)->UseRealTime();

// One registry value read over the endpoint: the "Driver" value of adapter
// 0's port. The smallest exchange there is, the floor under every figure
// of this program; discovery makes one for every port and a second for
// each port whose driver qualifies.
void BM_RegistryRead(benchmark::State& state) {
  char key[svf::kScsiPortKeyRoom];
  svf::FormScsiPortKey(svfbench::kAdapter0Port, key, sizeof key);
  char driver[svf::kRegistryTextRoom] = {};
  const svfbench::HeapMeter heap;
  for (auto _ : state) {
    svf::ReadRegistryString(svf::plat::kHkeyLocalMachine, key,
                            svf::kScsiPortDriverValue, "", driver,
                            sizeof driver);
    benchmark::DoNotOptimize(driver);
  }
  heap.Report(state);
  if (driver[0] == '\0') state.SkipWithError("the value was not read");
}
BENCHMARK(BM_RegistryRead)->UseRealTime();

}  // namespace
