// The commands through a loader's table (--loader): an adapter the loader
// lists without a name is shown as unusable with why and the others are
// still served; the summary and `adapters` give each adapter its vendor
// library and the registered libraries beside them. The same table as one
// vendor library's keeps the old behaviour: a name that fails ends the
// command.
#include "command_support.h"
#include "cmd_snapshot.h"
#include "commands.h"
#include "svfsim/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

namespace hbainfo {
namespace {

// Three adapters; the second has no name.
HBA_UINT32 Count() { return 3; }
HBA_STATUS Name(HBA_UINT32 index, char* name) {
  if (index == 1) return HBA_STATUS_ERROR;
  std::strcpy(name, index == 0 ? "vendor-a-0" : "vendor-b-0");
  return HBA_STATUS_OK;
}
HBA_HANDLE OpenByName(char* name) {
  return std::strcmp(name, "vendor-a-0") == 0   ? 1
         : std::strcmp(name, "vendor-b-0") == 0 ? 2
                                                : 0;
}
void Close(HBA_HANDLE) {}
HBA_STATUS Attributes(HBA_HANDLE h, HBA_ADAPTERATTRIBUTES* a) {
  std::strcpy(a->Model, h == 1 ? "A-1" : "B-1");
  a->NumberOfPorts = 0;
  return HBA_STATUS_OK;
}

HBA_STATUS PortAttributes(HBA_HANDLE, HBA_UINT32, HBA_PORTATTRIBUTES*) {
  return HBA_STATUS_ERROR_ILLEGAL_INDEX;  // the adapters have no ports
}

HBA_ENTRYPOINTSV2 Table() {
  HBA_ENTRYPOINTSV2 t;
  std::memset(&t, 0, sizeof t);
  t.GetNumberOfAdaptersHandler = Count;
  t.GetAdapterNameHandler = Name;
  t.OpenAdapterHandler = OpenByName;
  t.CloseAdapterHandler = Close;
  t.GetAdapterAttributesHandler = Attributes;
  t.GetAdapterPortAttributesHandler = PortAttributes;
  return t;
}

Request ThroughLoader(Command command) {
  Request r;
  r.command = command;
  r.json = true;
  r.keepUnnamed = true;
  r.adapterLibrary = [](std::uint32_t index) {
    return Json{{"lib_path", index == 0 ? "/opt/a/liba.so" : "/opt/b/libb.so"},
                {"vendor", index == 0 ? "Vendor A" : "Vendor B"},
                {"version", "1.0"},
                {"build_date", nullptr},
                {"api_version", 2}};
  };
  r.registeredLibraries = [](Json& adapters) {
    // As RegisteredLibrariesJson names them, and it may add to each
    // adapter's library.
    adapters[0]["library"]["registered_as"] = "com.a";
    return Json::array({Json{{"name", "com.a"},
                             {"path", "/opt/a/liba.so"},
                             {"where", "line 1 of /etc/hba.conf"},
                             {"adapters", {0}},
                             {"skipped", nullptr},
                             {"problem", nullptr}},
                        Json{{"name", "com.gone"},
                             {"path", "/opt/gone.so"},
                             {"where", "line 2 of /etc/hba.conf"},
                             {"adapters", Json::array()},
                             {"skipped", nullptr},
                             {"problem", "no such file"}}});
  };
  return r;
}

TEST(LoaderCommands, AnUnnamedAdapterIsListedAsUnusableAndTheOthersServed) {
  const HBA_ENTRYPOINTSV2 t = Table();
  std::ostringstream out, err;
  const Request r = ThroughLoader(Command::kAdapters);
  ASSERT_EQ(hbainfo::Run(t, r, HostCheck{}, out, err), kExitOk) << err.str();
  const Json doc = Json::parse(out.str());
  const Json& a = doc["adapters"];
  ASSERT_EQ(a.size(), 3u) << doc.dump(2);
  EXPECT_EQ(a[0]["name"], "vendor-a-0");
  EXPECT_EQ(a[0]["attributes"]["model"], "A-1");
  EXPECT_EQ(a[0]["library"]["vendor"], "Vendor A");
  EXPECT_EQ(a[0]["library"]["api_version"], 2);
  EXPECT_EQ(a[0]["library"]["registered_as"], "com.a");
  EXPECT_EQ(a[1]["index"], 1);
  EXPECT_TRUE(a[1]["name"].is_null());
  EXPECT_FALSE(a[1].contains("attributes"));
  EXPECT_EQ(a[1]["library"]["vendor"], "Vendor B");
  EXPECT_NE(a[1]["unusable"].get<std::string>().find(
                "HBA_GetAdapterName(index 1) failed: HBA_STATUS_ERROR (1)"),
            std::string::npos)
      << a[1];
  EXPECT_EQ(a[2]["attributes"]["model"], "B-1");
  EXPECT_EQ(doc["libraries"][1]["problem"], "no such file");
  EXPECT_FALSE(doc.contains("error"));

  // The text form: the adapter's library, the unusable one, and the
  // registered library that gives none.
  Request text = r;
  text.json = false;
  std::ostringstream shown;
  ASSERT_EQ(hbainfo::Run(t, text, HostCheck{}, shown, err), kExitOk);
  const std::string s = shown.str();
  EXPECT_NE(s.find("Adapters: 3"), std::string::npos) << s;
  EXPECT_NE(s.find("  Library: /opt/a/liba.so (Vendor A 1.0, API version 2), "
                   "registered as com.a"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("Adapter 1: not usable: HBA_GetAdapterName(index 1)"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("Registered libraries"), std::string::npos) << s;
  EXPECT_NE(s.find("com.gone"), std::string::npos) << s;
  EXPECT_NE(s.find("no such file"), std::string::npos) << s;
}

TEST(LoaderCommands, TheUnusableAdapterNamedAloneIsNoSuchAdapter) {
  const HBA_ENTRYPOINTSV2 t = Table();
  std::ostringstream out, err;
  Request r = ThroughLoader(Command::kAdapters);
  r.adapter = "1";
  EXPECT_EQ(hbainfo::Run(t, r, HostCheck{}, out, err), kExitNoAdapter);
  EXPECT_NE(err.str().find("the adapter with index 1 cannot be used"),
            std::string::npos)
      << err.str();
  // By name the others are still found; its empty name matches nothing.
  r.adapter = "vendor-b-0";
  std::ostringstream out2;
  EXPECT_EQ(hbainfo::Run(t, r, HostCheck{}, out2, err), kExitOk) << err.str();
  r.adapter = "";
  r.command = Command::kStats;
  std::ostringstream out3;
  EXPECT_EQ(hbainfo::Run(t, r, HostCheck{}, out3, err), kExitOk) << err.str();
  const Json doc = Json::parse(out3.str());
  ASSERT_EQ(doc["adapters"].size(), 3u);
  EXPECT_TRUE(doc["adapters"][0].contains("ports"));
  EXPECT_TRUE(doc["adapters"][1].contains("unusable"));
  EXPECT_FALSE(doc.contains("libraries"));  // the listing's alone
}

TEST(LoaderCommands, OneVendorLibraryStillFailsOnANameItCannotGive) {
  const HBA_ENTRYPOINTSV2 t = Table();
  std::ostringstream out, err;
  Request r;
  r.command = Command::kAdapters;
  r.json = true;
  EXPECT_EQ(hbainfo::Run(t, r, HostCheck{}, out, err), kExitCallFailed);
  const Json doc = Json::parse(out.str());
  EXPECT_EQ(doc["error"]["call"], "HBA_GetAdapterName");
  EXPECT_FALSE(doc.contains("libraries"));
}

// A snapshot through a loader's table: every adapter the loader lists is
// captured with its vendor library; the one without a name is listed with
// why, its failed HBA_GetAdapterName among the failed calls, and as not
// replayed (the simulated host names every adapter); the file is still a
// topology the host serves.
TEST(LoaderCommands, SnapshotListsTheUnnamedAdapterAndCapturesTheOthers) {
  const HBA_ENTRYPOINTSV2 t = Table();
  snapshot::CaptureOptions options;
  options.adapterLibrary = ThroughLoader(Command::kAdapters).adapterLibrary;
  snapshot::Capture capture;
  const Json doc =
      SnapshotOf(t, HostCheck{}, options, false, "hbainfo test", &capture);
  const Json& h = doc["snapshot"];
  EXPECT_EQ(h["throughLoader"], true);
  // The count, three names, three libraries; per adapter its open,
  // attributes, port 0's three calls, RNID, mapping and close.
  EXPECT_EQ(h["calls"]["planned"], 1 + 3 + 3 + 2 * 8) << h["calls"];
  EXPECT_EQ(h["calls"]["made"], h["calls"]["planned"]);
  const Json& a = h["adapters"];
  ASSERT_EQ(a.size(), 3u) << h.dump(2);
  EXPECT_EQ(a[0]["name"], "vendor-a-0");
  EXPECT_EQ(a[0]["library"]["vendor"], "Vendor A");
  EXPECT_EQ(a[1]["index"], 1);
  EXPECT_TRUE(a[1]["name"].is_null());
  EXPECT_EQ(a[1]["library"]["vendor"], "Vendor B");
  EXPECT_NE(a[1]["unusable"].get<std::string>().find(
                "HBA_GetAdapterName(index 1) failed: HBA_STATUS_ERROR (1)"),
            std::string::npos)
      << a[1];
  EXPECT_EQ(a[2]["name"], "vendor-b-0");
  ASSERT_FALSE(h["failedCalls"].empty());
  EXPECT_EQ(h["failedCalls"][0], (Json{{"call", "HBA_GetAdapterName"},
                                       {"subject", "index 1"},
                                       {"status", 1},
                                       {"statusName", "HBA_STATUS_ERROR"}}));
  EXPECT_EQ(std::count(h["notReplayed"].begin(), h["notReplayed"].end(),
                       Json{{"subject", "index 1"},
                            {"what",
                             "an adapter the loader lists without a "
                             "name"}}),
            1)
      << h["notReplayed"];
  EXPECT_EQ(doc["ports"].size(), 2u);
  EXPECT_EQ(doc["ports"][0]["adapter"]["model"], "A-1");
  EXPECT_EQ(doc["ports"][1]["adapter"]["model"], "B-1");
  std::string why;
  EXPECT_NE(svfsim::Host::FromJson(doc.dump(), &why), nullptr) << why;
}

}  // namespace
}  // namespace hbainfo
