/*
 * Sets up one simulated host and one library attach for the whole test program, and swaps the
 * host's model as tests ask. SetUp builds a model, wraps it in a ScriptedHost, serves both in
 * process and then attaches; TearDown undoes this in reverse. The loading methods all pass through
 * ServeTopology, which keeps scripted_ the wrapper that is being served.
 */
#include "library.h"

#include <system_error>

#include "env.h"
#include "svf/adapter_table.h"
#include "svf/entry_points.h"
#include "svf/platform.h"
#include "svf/process_state.h"

namespace svftest {

void Library::SetUp() {
  namespace_ = UniqueName("svf-lib");
  SetEnv(kNamespaceEnv, namespace_.c_str());
  dir_ = fs::temp_directory_path() / namespace_;
  fs::create_directories(dir_);
  previous_ = fs::current_path();
  fs::current_path(dir_);

  std::shared_ptr<svfsim::Host> model = svfsim::Host::Default();
  scripted_ = std::make_shared<ScriptedHost>(model);
  host_ = std::make_unique<svfsim::InProcessHost>(model, scripted_, "lib");
  ASSERT_TRUE(host_->ok()) << host_->error();
  ASSERT_TRUE(svf::LibraryAttach());
  Instance() = this;
}

void Library::TearDown() {
  CloseEveryHandle();
  svf::LibraryDetach();
  host_.reset();
  scripted_.reset();
  // The scratch directory is left before it is removed, since Windows does not delete a process's
  // current directory. The error_code overload keeps a failed removal from throwing.
  fs::current_path(previous_);
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  Instance() = nullptr;
}

Library*& Library::Instance() {
  static Library* library = nullptr;
  return library;
}

svfsim::Host& Library::host() { return host_->host(); }
ScriptedHost& Library::scripted() { return *scripted_; }
svfsim::Server& Library::server() { return host_->server(); }
const std::string& Library::endpoint() const { return host_->endpoint(); }

void Library::CloseEveryHandle() {
  // Handles run from 1 to kMaxHandle inclusive; results are ignored because most of these may not
  // be open.
  for (HBA_HANDLE h = 1; h <= svf::kMaxHandle; ++h) HBACloseAdapter(h);
}

void Library::UseTopology(const std::string& json) {
  CloseEveryHandle();
  ServeTopology(json);
}

void Library::ServeTopology(const std::string& json) {
  std::string error;
  std::shared_ptr<svfsim::Host> model = svfsim::Host::FromJson(json, &error);
  ASSERT_NE(model, nullptr) << error << "\n" << json;
  auto scripted = std::make_shared<ScriptedHost>(model);
  ASSERT_TRUE(server().ReplaceHost(model, scripted, &error)) << error;
  // Reached only once the server has taken the new host: a failed assertion above returns with the
  // old wrapper still in place.
  scripted_ = std::move(scripted);
}

void Library::UseDefaultTopology() {
  UseTopology(svfsim::Host::DefaultTopologyText());
}

void Library::RestartHost(const std::string& json) {
  server().Stop();
  ServeTopology(json);
  std::string error;
  ASSERT_TRUE(server().Start(&error)) << error;
}

std::string AdapterName(HBA_UINT32 index) {
  char name[256] = {};
  if (HBAGetAdapterName(index, name) != HBA_STATUS_OK) return std::string();
  return name;
}

HBA_HANDLE Open(const std::string& name) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  return HBAOpenAdapter(text.data());
}

}  // namespace svftest
