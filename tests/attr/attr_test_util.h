// Helpers of the attribute and device-name tests: one simulated host per
// test program, topologies built from a few fields, and adapter table
// entries opened on a SCSI port device as the open of a handle leaves them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hba_std.h"
#include "svf/adapter_table.h"
#include "svf/platform.h"
#include "svfsim/host.h"
#include "svfsim/server.h"

namespace attrtest {

// The host served inside the test program; every test loads the topology
// it needs (connections stay, the old host's devices are gone).
inline svfsim::InProcessHost*& HostSlot() {
  static svfsim::InProcessHost* host = nullptr;
  return host;
}

class HostEnvironment : public testing::Environment {
 public:
  explicit HostEnvironment(std::string tag) : tag_(std::move(tag)) {}
  void SetUp() override {
    host_ = std::make_unique<svfsim::InProcessHost>(nullptr, tag_);
    ASSERT_TRUE(host_->ok()) << host_->error();
    HostSlot() = host_.get();
  }
  void TearDown() override {
    HostSlot() = nullptr;
    host_.reset();
  }

 private:
  std::string tag_;
  std::unique_ptr<svfsim::InProcessHost> host_;
};

inline svfsim::Host& Host() { return HostSlot()->host(); }

// Serves a new host built from a topology text (null: the default one).
inline void LoadTopology(const std::string* json) {
  ASSERT_NE(HostSlot(), nullptr);
  std::string error;
  std::shared_ptr<svfsim::Host> host =
      json != nullptr ? std::shared_ptr<svfsim::Host>(
                            svfsim::Host::FromJson(*json, &error))
                      : std::shared_ptr<svfsim::Host>(svfsim::Host::Default());
  ASSERT_NE(host, nullptr) << error;
  ASSERT_TRUE(HostSlot()->server().ReplaceHost(host, &error)) << error;
}
inline void LoadTopology(const std::string& json) { LoadTopology(&json); }
inline void LoadDefaultTopology() { LoadTopology(nullptr); }

// A JSON object from fields (name -> JSON text of the value): the defaults
// with the overrides put over them. A value of "" drops the field.
using Fields = std::map<std::string, std::string>;

inline std::string Object(Fields fields, const Fields& overrides) {
  for (const auto& [k, v] : overrides) fields[k] = v;
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    if (v.empty()) continue;
    if (out.size() > 1) out += ", ";
    out += "\"" + k + "\": " + v;
  }
  return out + "}";
}

inline std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// An adapter with a fabric port and no targets unless given.
inline std::string AdapterJson(const Fields& overrides) {
  return Object({{"nodeWwn", Quoted("20:00:00:e0:8b:00:00:01")},
                 {"portWwn", Quoted("21:00:00:e0:8b:00:00:01")},
                 {"model", Quoted("SV4120")},
                 {"chipDeviceId", Quoted("0x4120")}},
                overrides);
}

// A host whose SCSI port `port` holds that adapter, with OS devices.
inline std::string OneAdapterTopology(const std::string& adapter,
                                      std::uint32_t port = 2,
                                      const std::string& osDevices = "[]") {
  return "{\"ports\": [{\"number\": " + std::to_string(port) +
         ", \"driver\": \"svfmpd\", \"interrupt\": 9, \"adapter\": " +
         adapter + "}], \"osDevices\": " + osDevices + "}";
}

// An adapter table entry open on "\\.\scsi<port>:", as an open of adapter
// `index` leaves it, freed again at the end of the scope.
class OpenSlot {
 public:
  OpenSlot(HBA_HANDLE handle, std::uint32_t port, std::uint32_t index,
           std::uint32_t driverVersion = 90104)
      : handle_(handle) {
    svf::AdapterSlot& s = slot();
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\scsi%u:", port);
    svf::plat::Handle device = svf::plat::kInvalidHandle;
    opened_ = svf::plat::DeviceOpen(path,
                                    svf::plat::kGenericRead |
                                        svf::plat::kGenericWrite,
                                    &device) == svf::plat::kErrSuccess;
    EXPECT_TRUE(opened_) << path;
    std::snprintf(s.ModelName, sizeof s.ModelName, "4120");
    std::snprintf(s.PortDeviceName, sizeof s.PortDeviceName,
                  "\\Device\\ScsiPort%u", port);
    s.DriverVersion = driverVersion;
    s.AdapterIndex = index;
    s.HandleNumber = handle;
    s.TraceFile = nullptr;
    svf::StoreDeviceHandle(s, device);
  }
  ~OpenSlot() {
    svf::AdapterSlot& s = slot();
    const svf::plat::Handle device = svf::LoadDeviceHandle(s);
    svf::StoreDeviceHandle(s, svf::plat::kInvalidHandle);
    svf::plat::DeviceClose(device);
    s = svf::AdapterSlot{};
  }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;

  bool opened() const { return opened_; }
  HBA_HANDLE handle() const { return handle_; }
  svf::AdapterSlot& slot() const { return svf::AdapterTable[handle_]; }

 private:
  HBA_HANDLE handle_;
  bool opened_ = false;
};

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

}  // namespace attrtest
