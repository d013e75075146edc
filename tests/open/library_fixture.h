// The library attached inside a test program, over a simulated host served
// by the same program, for the tests of opening adapters and of the event
// store.
//
// One host and one attach serve the whole program (a global environment);
// each test loads the topology it needs with UseTopology, which first
// closes every handle still open. In the POSIX build the program's named
// objects live in a namespace of their own (SVFHBA_NAMESPACE), which the
// children it starts inherit; in the Windows build every process of the
// Wine prefix shares them, so the programs run one at a time (SERIAL).
//
// The host is a ScriptedHost: it passes every request to a model host
// built from the topology, except that the answers of the driver's event
// read (DrvGetAen) can be scripted byte for byte, so that tests can hand
// the library answers that no well-behaved driver gives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "hba_std.h"
#include "hbaapi/entry_points.h"
#include "svf/adapter_table.h"
#include "svf/platform.h"
#include "svf/process_state.h"
#include "svfsim/host.h"
#include "svfsim/server.h"

namespace svftest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// ---------------------------------------------------------------------------
// The scripted host
// ---------------------------------------------------------------------------

// Envelope offsets and codes the host needs, written out here rather than
// taken from the library: the SRB_IO_CONTROL ControlCode, the EXT_IOCTL
// Status and ResponseLen, and the data area.
inline constexpr std::size_t kEnvControlCode = 16;
inline constexpr std::size_t kEnvStatus = 44;
inline constexpr std::size_t kEnvResponseLen = 60;
inline constexpr std::size_t kEnvData = 116;
inline constexpr std::uint32_t kGetAenCommand = 0xF0001004u;
inline constexpr std::uint32_t kMiniportIoctl = 0x0004D008u;

class ScriptedHost : public svfsim::Host {
 public:
  explicit ScriptedHost(std::unique_ptr<svfsim::Host> inner)
      : inner_(std::move(inner)) {}

  // The next DrvGetAen answer of any adapter: these data bytes (at most the
  // room the library gives) and this ResponseLen, with Status 0.
  void ScriptGetAen(Bytes data, std::uint32_t responseLen) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.push_back({std::move(data), responseLen});
  }
  std::size_t ScriptLeft() const {
    std::lock_guard<std::mutex> lock(mu_);
    return script_.size();
  }
  // The DrvGetAen requests seen so far.
  std::uint32_t GetAenRequests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return getAenRequests_;
  }

  svfsim::RegistryAnswer RegistryRead(std::uint32_t root,
                                      const std::string& key,
                                      const std::string& value) override {
    return inner_->RegistryRead(root, key, value);
  }
  svfsim::OpenAnswer DeviceOpen(std::uint64_t connection,
                                std::uint32_t access,
                                const std::string& path) override {
    return inner_->DeviceOpen(connection, access, path);
  }
  svfsim::IoctlAnswer DeviceIoctl(std::uint64_t connection,
                                  std::uint32_t device, std::uint32_t code,
                                  const std::vector<std::uint8_t>& in,
                                  std::uint32_t outLength) override {
    svfsim::IoctlAnswer a =
        inner_->DeviceIoctl(connection, device, code, in, outLength);
    if (code != kMiniportIoctl || in.size() < kEnvData ||
        GetLe32(in.data() + kEnvControlCode) != kGetAenCommand) {
      return a;
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++getAenRequests_;
    if (a.status != 0 || script_.empty() || a.out.size() < kEnvData) return a;
    const Scripted s = std::move(script_.front());
    script_.pop_front();
    std::fill(a.out.begin() + kEnvData, a.out.end(), 0);
    const std::size_t n = std::min(s.data.size(), a.out.size() - kEnvData);
    std::copy(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(n),
              a.out.begin() + kEnvData);
    PutLe32(a.out.data() + kEnvStatus, 0);
    PutLe32(a.out.data() + kEnvResponseLen, s.responseLen);
    return a;
  }
  std::uint32_t DeviceClose(std::uint64_t connection,
                            std::uint32_t device) override {
    return inner_->DeviceClose(connection, device);
  }
  void CloseConnection(std::uint64_t connection) override {
    inner_->CloseConnection(connection);
  }
  bool InjectEvent(std::uint32_t adapter, std::uint32_t code,
                   std::uint32_t parameter,
                   const std::vector<std::uint8_t>& payload) override {
    return inner_->InjectEvent(adapter, code, parameter, payload);
  }
  bool SetPortState(std::uint32_t adapter, std::uint32_t state) override {
    return inner_->SetPortState(adapter, state);
  }
  bool SetTargetPresent(std::uint32_t adapter, std::uint32_t target,
                        bool present) override {
    return inner_->SetTargetPresent(adapter, target, present);
  }
  bool BumpCounters(std::uint32_t adapter, std::uint64_t delta) override {
    return inner_->BumpCounters(adapter, delta);
  }
  void AddFault(const svfsim::Fault& fault) override {
    inner_->AddFault(fault);
  }
  void AddRequestFault(const svfsim::RequestFault& fault) override {
    inner_->AddRequestFault(fault);
  }
  std::uint64_t RequestCount() const override { return inner_->RequestCount(); }
  void ClearFaults() override { inner_->ClearFaults(); }
  std::vector<svfsim::EnvelopeRecord> EnvelopeLog() const override {
    return inner_->EnvelopeLog();
  }
  void ClearEnvelopeLog() override { inner_->ClearEnvelopeLog(); }
  std::vector<svfsim::OpenTally> DeviceOpenLog() const override {
    return inner_->DeviceOpenLog();
  }
  std::vector<RegistryValue> RegistryValues() const override {
    return inner_->RegistryValues();
  }
  std::uint32_t AdapterCount() const override { return inner_->AdapterCount(); }
  std::size_t PendingEvents(std::uint32_t adapter) const override {
    return inner_->PendingEvents(adapter);
  }
  bool EventsRegistered(std::uint32_t adapter) const override {
    return inner_->EventsRegistered(adapter);
  }

 private:
  struct Scripted {
    Bytes data;
    std::uint32_t responseLen;
  };
  std::unique_ptr<svfsim::Host> inner_;
  mutable std::mutex mu_;
  std::deque<Scripted> script_;
  std::uint32_t getAenRequests_ = 0;
};

// ---------------------------------------------------------------------------
// Topologies
// ---------------------------------------------------------------------------

// One SCSI port with an adapter of the library's driver ("svfmpd"), in the
// topology format of the simulated host. `extra` adds adapter fields
// (",\"driverVersion\": \"7.05.02\"").
inline std::string AdapterPort(int port, const std::string& nodeWwn,
                               const std::string& portWwn,
                               const std::string& extra = "",
                               const std::string& driver = "svfmpd") {
  return "{\"number\": " + std::to_string(port) + ", \"driver\": \"" +
         driver + "\", \"interrupt\": " + std::to_string(20 + port) +
         ", \"adapter\": {\"nodeWwn\": \"" + nodeWwn +
         "\", \"portWwn\": \"" + portWwn + "\"" + extra + "}}";
}

// A topology of these ports; debugFile (when not empty) is the host's
// "DebugFile" setting.
inline std::string Topology(const std::vector<std::string>& ports,
                            const std::string& debugFile = "") {
  std::string t = "{";
  if (!debugFile.empty()) {
    std::string escaped;
    for (char c : debugFile) {
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    t += "\"debugFile\": \"" + escaped + "\", ";
  }
  t += "\"ports\": [";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i != 0) t += ", ";
    t += ports[i];
  }
  return t + "]}";
}

// Two adapters, indexes 0 and 1 on SCSI ports 2 and 5.
inline std::string TwoAdapters() {
  return Topology({AdapterPort(2, "20:00:00:00:00:00:00:01",
                               "21:00:00:00:00:00:00:01"),
                   AdapterPort(5, "20:00:00:00:00:00:00:02",
                               "21:00:00:00:00:00:00:02")});
}

// ---------------------------------------------------------------------------
// The attached library
// ---------------------------------------------------------------------------

class Library : public testing::Environment {
 public:
  void SetUp() override {
    static unsigned counter = 0;
    const std::string tag = "svf-open-" +
                            std::to_string(svf::plat::CurrentProcessId()) +
                            "-" + std::to_string(counter++);
    SetEnv("SVFHBA_NAMESPACE", tag.c_str());
    dir_ = fs::temp_directory_path() / tag;
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);

    auto host = std::make_unique<ScriptedHost>(svfsim::Host::Default());
    host_ = std::make_unique<svfsim::InProcessHost>(std::move(host), "open");
    ASSERT_TRUE(host_->ok()) << host_->error();
    ASSERT_TRUE(svf::LibraryAttach());
    Instance() = this;
  }
  void TearDown() override {
    CloseEveryHandle();
    svf::LibraryDetach();
    host_.reset();
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    Instance() = nullptr;
  }

  static Library*& Instance() {
    static Library* library = nullptr;
    return library;
  }

  ScriptedHost& host() { return static_cast<ScriptedHost&>(host_->host()); }
  svfsim::Server& server() { return host_->server(); }
  const std::string& endpoint() const { return host_->endpoint(); }
  const fs::path& dir() const { return dir_; }

  // Closes every handle of this process that is still open.
  static void CloseEveryHandle() {
    for (HBA_HANDLE h = 1; h <= svf::kMaxHandle; ++h) HBACloseAdapter(h);
  }

  // Serves a new topology (closing every open handle first).
  void UseTopology(const std::string& json) {
    CloseEveryHandle();
    ServeTopology(json);
  }
  void ServeTopology(const std::string& json) {
    std::string error;
    std::unique_ptr<svfsim::Host> model = svfsim::Host::FromJson(json, &error);
    ASSERT_NE(model, nullptr) << error << "\n" << json;
    ASSERT_TRUE(server().ReplaceHost(
        std::make_shared<ScriptedHost>(std::move(model)), &error))
        << error;
  }
  // As svftest::Library::RestartHost of tests/support/library.h.
  void RestartHost(const std::string& json) {
    server().Stop();
    ServeTopology(json);
    std::string error;
    ASSERT_TRUE(server().Start(&error)) << error;
  }

 private:
  std::unique_ptr<svfsim::InProcessHost> host_;
  fs::path dir_;
  fs::path previous_;
};

inline Library& TheLibrary() { return *Library::Instance(); }
inline ScriptedHost& Host() { return TheLibrary().host(); }

// Adapter names as the library gives them.
inline std::string AdapterName(HBA_UINT32 index) {
  char name[256] = {};
  if (HBAGetAdapterName(index, name) != HBA_STATUS_OK) return std::string();
  return name;
}
inline HBA_HANDLE Open(const std::string& name) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  return HBAOpenAdapter(text.data());
}

}  // namespace svftest
