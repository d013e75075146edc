// HexDump, the writer of every buffer dump in the trace files: 16 rows of
// offset, hexadecimal bytes and characters for 256 bytes. The stream is
// /dev/null, fully buffered, so the figure is the formatting and the
// stream calls, with few system calls.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "heap_count.h"
#include "svf/trace.h"

namespace {

void BM_HexDump(benchmark::State& state) {
  const auto length = static_cast<std::uint32_t>(state.range(0));
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  static char streamBuffer[1 << 16];
  std::setvbuf(sink, streamBuffer, _IOFBF, sizeof streamBuffer);
  std::uint8_t buffer[svf::kHexDumpMax];
  for (std::uint32_t i = 0; i < sizeof buffer; ++i) {
    buffer[i] = static_cast<std::uint8_t>(i);  // printable and not
  }
  const svfbench::HeapMeter heap;
  for (auto _ : state) {
    svf::HexDump(sink, buffer, length);
  }
  heap.Report(state);
  std::fclose(sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          length);
}
BENCHMARK(BM_HexDump)->Arg(16)->Arg(svf::kHexDumpMax);

}  // namespace
