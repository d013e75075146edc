// The library attached inside a test program, over a simulated host served
// by the same program (the default topology until a test loads another),
// with a ScriptedHost in front of its device face.
//
// One host and one attach serve the whole program (a global environment:
// testing::AddGlobalTestEnvironment(new svftest::Library)); each test loads
// the topology it needs with UseTopology, which first closes every handle
// still open. The program's named objects live in a namespace of their own
// (POSIX; the children it starts inherit it), and its current directory is
// a scratch directory (attach writes its log there). In the Windows build
// every process of the Wine prefix shares the named objects and the host
// writes the prefix's registry, so such programs run one at a time
// (SERIAL).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "env.h"
#include "hba_std.h"
#include "scripted_host.h"
#include "svfsim/server.h"
#include "topology.h"

namespace svftest {

class Library : public testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static Library*& Instance();

  // The host served now (its control face: faults, events, logs) and the
  // scripted device face in front of it.
  svfsim::Host& host();
  ScriptedHost& scripted();
  svfsim::Server& server();
  const std::string& endpoint() const;
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& namespaceName() const { return namespace_; }

  // Closes every handle of this process that is still open.
  static void CloseEveryHandle();

  // Serves a new topology (closing every open handle first).
  void UseTopology(const std::string& json);
  // Serves a new topology; handles stay open (their devices, the old
  // host's, are gone).
  void ServeTopology(const std::string& json);
  // Serves the default topology again.
  void UseDefaultTopology();
  // Restarts the host: the server stops (every connection ends, and with
  // it every device the library holds open there) and a new host of that
  // topology, knowing nothing of the old one (no adapter reports events),
  // serves the same endpoint. Handles stay open.
  void RestartHost(const std::string& json);

 private:
  std::unique_ptr<svfsim::InProcessHost> host_;
  std::shared_ptr<ScriptedHost> scripted_;
  std::filesystem::path dir_;
  std::filesystem::path previous_;
  std::string namespace_;
};

inline Library& TheLibrary() { return *Library::Instance(); }
inline svfsim::Host& Host() { return TheLibrary().host(); }
inline ScriptedHost& Scripted() { return TheLibrary().scripted(); }

// Adapter names as the library gives them ("" when there is none).
std::string AdapterName(HBA_UINT32 index);
// HBAOpenAdapter of that name.
HBA_HANDLE Open(const std::string& name);

}  // namespace svftest
