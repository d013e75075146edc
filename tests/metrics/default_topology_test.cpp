// The exposition of the default topology through the library itself, over
// the simulated host served inside the test program, byte for byte against
// default_topology.prom: a document written from the topology's values
// (sim/topologies/default.json) by the library's rules, not by running the
// exporter. Only the scrape's duration and the library's file name, which
// differ by run and by system, are put in its place.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "cmd_metrics.h"
#include "env.h"
#include "library.h"
#include "metrics_collector.h"

namespace hbainfo {
namespace {

const auto* const kLibrary =
    testing::AddGlobalTestEnvironment(new svftest::Library);

// The file name in the LibPath that HBA_GetVendorLibraryAttributes reports.
#ifdef _WIN32
constexpr const char* kLibraryFile = "svfcapi2.dll";
#else
constexpr const char* kLibraryFile = "libsvfcapi2.so.2";
#endif

std::string Expected() {
  const char* root = std::getenv("SVF_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") +
                   "/tests/metrics/default_topology.prom");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  for (std::size_t at; (at = s.find("@LIBRARY@")) != std::string::npos;) {
    s.replace(at, 9, kLibraryFile);
  }
  return s;
}

// The duration's value, checked for its form and put aside.
std::string WithoutDuration(std::string text) {
  static const std::regex duration(
      "\nsvfc_scrape_duration_seconds [0-9]+\\.[0-9]{6}\n$");
  EXPECT_TRUE(std::regex_search(text, duration)) << text;
  return std::regex_replace(text, duration,
                            "\nsvfc_scrape_duration_seconds @SECONDS@\n");
}

class DefaultTopology : public testing::Test {
 protected:
  void SetUp() override {
    svftest::TheLibrary().UseDefaultTopology();
    ASSERT_EQ(HBA_RegisterLibraryV2(&table_), HBA_STATUS_OK);
  }
  HBA_ENTRYPOINTSV2 table_{};
};

TEST_F(DefaultTopology, OneRunWritesTheDocumentOfTheTopology) {
  const std::string expected = Expected();
  ASSERT_NE(expected.find("svfc_port_info"), std::string::npos)
      << "default_topology.prom not found";
  std::ostringstream out;
  std::ostringstream err;
  MetricsOptions once;
  ASSERT_EQ(RunMetrics(VendorLibrarySource(table_, HostCheck{}), once, nullptr,
                       out, err),
            0)
      << err.str();
  EXPECT_EQ(WithoutDuration(out.str()), expected);
  EXPECT_EQ(err.str(), "");
}

TEST_F(DefaultTopology, TheTextfileModeWritesTheSameDocumentIntoItsFile) {
  svftest::TempDir dir("svf-metrics-textfile");
  MetricsOptions o;
  o.textfile = true;
  o.textfileDir = dir.path().string();
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(RunMetrics(VendorLibrarySource(table_, HostCheck{}), o, nullptr,
                       out, err),
            0)
      << err.str();
  EXPECT_EQ(out.str(), "");
  std::ifstream in(dir.path() / kMetricsTextFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(WithoutDuration(text.str()), Expected());
  // A folder that cannot be written: the failure named, exit code 1.
  o.textfileDir = (dir.path() / "missing").string();
  EXPECT_EQ(RunMetrics(VendorLibrarySource(table_, HostCheck{}), o, nullptr,
                       out, err),
            1);
  EXPECT_NE(err.str().find("missing"), std::string::npos) << err.str();
}

// Asked ten times a second; says stop once the output holds three
// documents.
std::ostringstream* gOut = nullptr;
bool ThreeWritten() {
  const std::string s = gOut->str();
  std::size_t n = 0;
  for (std::size_t at = 0;
       (at = s.find("# HELP svfc_adapter_info", at)) != std::string::npos;
       ++at) {
    ++n;
  }
  return n >= 3;
}

TEST_F(DefaultTopology, TheIntervalModeWritesAgainUntilStopped) {
  MetricsOptions o;
  o.interval = std::chrono::milliseconds(100);
  o.inventoryInterval = std::chrono::milliseconds(100);
  std::ostringstream out;
  std::ostringstream err;
  gOut = &out;
  ASSERT_EQ(RunMetrics(VendorLibrarySource(table_, HostCheck{}), o,
                       ThreeWritten, out, err),
            0)
      << err.str();
  gOut = nullptr;
  // Whole documents, a blank line after each, each with the events.
  const std::string s = out.str();
  const std::string end = "\nsvfc_scrape_duration_seconds ";
  std::size_t documents = 0;
  for (std::size_t at = 0; (at = s.find(end, at)) != std::string::npos;) {
    at = s.find('\n', at + 1);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(s.compare(at, 2, "\n\n"), 0) << s.substr(at - 40, 60);
    ++documents;
  }
  EXPECT_GE(documents, 3u);
  EXPECT_NE(s.find("svfc_port_events_total{"), std::string::npos);
  EXPECT_EQ(err.str(), "");
}

TEST_F(DefaultTopology, LaterScrapesOfTheLongRunningModesAddTheEvents) {
  MetricsCollector c(VendorLibrarySource(table_, HostCheck{}), true, nullptr);
  c.RefreshAdapters();
  c.RefreshRemotePorts();
  (void)c.Scrape();
  const std::string text = WithoutDuration(WriteTextFormat(c.Scrape()));
  // The same document with the event counters (none delivered yet: the
  // library polls every 20 seconds) before the remote ports.
  std::string expected = Expected();
  const std::string events =
      "# HELP svfc_port_events_total Events the adapter's callbacks "
      "delivered since the exporter started, by kind.\n"
      "# TYPE svfc_port_events_total counter\n";
  std::string samples;
  for (const char* a : {"Sarvel-svfmpd-1\",port=\"0\",port_wwn=\""
                        "2100025356412001",
                        "Sarvel-svfmpd-2\",port=\"0\",port_wwn=\""
                        "2100025356411002"}) {
    for (const char* kind :
         {"port_unknown", "port_offline", "port_online", "port_new_targets",
          "port_fabric", "link_unknown", "link_incident", "other"}) {
      samples += std::string("svfc_port_events_total{adapter=\"") + a +
                 "\",event=\"" + kind + "\"} 0\n";
    }
  }
  expected.insert(expected.find("# HELP svfc_rport_up"), events + samples);
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace hbainfo
