// The core tests' fixture (the attribute, device-name, statistics, CT,
// RNID, link-service, SCSI and mapping suites), over the test-support
// library's attached library and simulated host: adapters opened by name
// for the length of a scope, a test over one adapter, the default
// topology's names, and the driver requests the host received.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hba_std.h"
#include "svf/adapter_table.h"
#include "svf/entry_points.h"
#include "svf/platform.h"
#include "svf/process_state.h"
#include "support/env.h"
#include "support/library.h"
#include "support/topology.h"
#include "svfsim/host.h"
#include "svfsim/server.h"

namespace coretest {

// The library attached in the test program over the simulated host served
// in it: the test-support library's (svftest::Library), in a namespace of
// named objects of its own and with a scratch directory as the current
// directory. Every test loads the topology it needs.
class HostEnvironment : public svftest::Library {
 public:
  explicit HostEnvironment(std::string /*tag*/) {}
};

inline svfsim::Host& Host() { return svftest::Host(); }

// Serves a new host built from a topology text (null: the default one);
// handles stay open, but the old host's devices are gone.
inline void LoadTopology(const std::string* json) {
  svftest::TheLibrary().ServeTopology(
      json != nullptr ? *json : svfsim::Host::DefaultTopologyText());
}
inline void LoadTopology(const std::string& json) { LoadTopology(&json); }
inline void LoadDefaultTopology() { LoadTopology(nullptr); }

// Serves a topology file of sim/topologies.
inline void LoadTopologyFile(const std::string& name) {
  const std::string json = svftest::ReadSourceFile("sim/topologies/" + name);
  ASSERT_FALSE(json.empty())
      << "cannot read sim/topologies/" << name << " (SVF_SOURCE_DIR)";
  LoadTopology(json);
}

using svftest::AdapterJson;
using svftest::Fields;
using svftest::Object;
using svftest::OneAdapterTopology;
using svftest::Quoted;

// Adapter `index` opened by its name, closed again at the end of the
// scope. A driverVersion other than 0 replaces the number the open read
// from the driver, and a modelName the model name it printed from the
// chip, for the gates. (The open prints a chip's identifier in decimal
// digits, so no chip gives the model names "KV7A" and "KV8A" that some
// gates look for.)
class OpenSlot {
 public:
  explicit OpenSlot(std::uint32_t index, std::uint32_t driverVersion = 0,
                    const char* modelName = nullptr) {
    char name[256] = {};
    EXPECT_EQ(HBAGetAdapterName(index, name), HBA_STATUS_OK) << index;
    handle_ = HBAOpenAdapter(name);
    EXPECT_NE(handle_, 0u) << name;
    if (handle_ == 0) return;
    index_ = slot().AdapterIndex;
    if (driverVersion != 0) slot().DriverVersion = driverVersion;
    if (modelName != nullptr) {
      std::snprintf(slot().ModelName, sizeof slot().ModelName, "%s", modelName);
    }
  }
  ~OpenSlot() {
    if (handle_ == 0) return;
    // A test may have changed the entry; the close deregisters by it.
    slot().AdapterIndex = index_;
    HBACloseAdapter(handle_);
  }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;

  bool opened() const { return handle_ != 0; }
  HBA_HANDLE handle() const { return handle_; }
  svf::AdapterSlot& slot() const { return svf::AdapterTable[handle_]; }

 private:
  HBA_HANDLE handle_ = 0;
  std::uint32_t index_ = 0;
};

// A test over one adapter opened on a host it loads: the host's faults are
// cleared around every test, and its envelope log once the adapter is open.
class OneAdapterTest : public testing::Test {
 protected:
  void SetUp() override { Host().ClearFaults(); }
  void TearDown() override { Host().ClearFaults(); }

  // Serves the topology (null: the default one) and opens its adapter
  // `index`, with the driver version and model name replaced when given.
  void Load(const std::string* topology, std::uint32_t index = 0,
            std::uint32_t driverVersion = 0, const char* model = nullptr) {
    slot_.reset();
    LoadTopology(topology);
    slot_ = std::make_unique<OpenSlot>(index, driverVersion, model);
    ASSERT_TRUE(slot_->opened());
    Host().ClearEnvelopeLog();
  }
  void LoadDefault(std::uint32_t driverVersion = 0,
                   const char* model = nullptr) {
    Load(nullptr, 0, driverVersion, model);
  }
  HBA_HANDLE h() const { return slot_->handle(); }
  svf::AdapterSlot& slot() { return slot_->slot(); }

  std::unique_ptr<OpenSlot> slot_;
};

// The names of sim/topologies/default.json's adapter 0, its switch and its
// remote ports T0 (a disk array at 01 04 00) and T3 (a changer that
// refuses RPS and RNID), and a WWN that nobody has.
namespace defaults {
inline constexpr HBA_WWN kOwnNode = {
    {0x20, 0x00, 0x02, 0x53, 0x56, 0x41, 0x20, 0x01}};
inline constexpr HBA_WWN kOwnPort = {
    {0x21, 0x00, 0x02, 0x53, 0x56, 0x41, 0x20, 0x01}};
inline constexpr HBA_WWN kSwitchPort = {
    {0x20, 0x02, 0x02, 0x53, 0x56, 0xff, 0x00, 0x01}};
inline constexpr HBA_WWN kT0Node = {
    {0x50, 0x25, 0x35, 0x60, 0x00, 0x00, 0x10, 0x00}};
inline constexpr HBA_WWN kT0Port = {
    {0x50, 0x25, 0x35, 0x60, 0x00, 0x00, 0x10, 0x01}};
inline constexpr std::uint32_t kT0Id = 0x010400;
inline constexpr HBA_WWN kT3Port = {
    {0x50, 0x25, 0x35, 0x60, 0x00, 0x00, 0x40, 0x01}};
inline constexpr HBA_WWN kNowhere = {{0x5F, 0, 0, 0, 0, 0, 0, 0x99}};
}  // namespace defaults

using Bytes = std::vector<std::uint8_t>;

inline Bytes WwnBytes(const HBA_WWN& w) { return Bytes(w.wwn, w.wwn + 8); }

// n bytes of b from `from`.
inline Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

// A handle value that is not open while only the given one is.
inline HBA_HANDLE OtherHandle(HBA_HANDLE open) { return open == 1 ? 2 : 1; }

// A fault on the one adapter for one command and sub-code.
inline svfsim::Fault CommandFault(std::uint32_t controlCode,
                                  std::int32_t subCode) {
  svfsim::Fault f;
  f.adapter = 0;
  f.controlCode = controlCode;
  f.subCode = subCode;
  return f;
}

// The requests the host's adapters received since the log was cleared.
inline std::size_t RequestCount() { return Host().EnvelopeLog().size(); }

inline std::uint32_t GetU32(const std::vector<std::uint8_t>& b,
                            std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
         static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// One driver request as the host received it, decoded from its envelope
// (offsets of the SRB_IO_CONTROL header and the EXT_IOCTL block).
struct SentRequest {
  std::uint32_t controlCode = 0;
  std::uint32_t subCode = 0;
  std::uint32_t inLength = 0;         // given to DeviceIoControl
  std::uint32_t outLength = 0;        // given to DeviceIoControl
  std::uint32_t responseRoom = 0;     // EXT_IOCTL ResponseLen
  std::vector<std::uint8_t> payload;  // ReqLen bytes from offset 116
};

// The requests since the log was cleared, oldest first.
inline std::vector<SentRequest> SentRequests() {
  constexpr std::size_t kControlCode = 16, kSubCode = 40, kReqLen = 56,
                        kResponseLen = 60, kData = 116;
  std::vector<SentRequest> out;
  for (const svfsim::EnvelopeRecord& r : Host().EnvelopeLog()) {
    SentRequest s;
    s.inLength = r.inLength;
    s.outLength = r.outLength;
    if (r.in.size() >= kData) {
      s.controlCode = GetU32(r.in, kControlCode);
      s.subCode = r.in[kSubCode] | r.in[kSubCode + 1] << 8;
      s.responseRoom = GetU32(r.in, kResponseLen);
      const std::size_t n = GetU32(r.in, kReqLen);
      if (kData + n <= r.in.size()) {
        s.payload.assign(r.in.begin() + kData, r.in.begin() + kData + n);
      }
    }
    out.push_back(s);
  }
  return out;
}

// Whether every byte of [from, to) of an object is `value`.
template <typename T>
bool BytesAre(const T& object, std::size_t from, std::size_t to,
              unsigned char value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&object);
  for (std::size_t i = from; i < to; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

inline std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

}  // namespace coretest
