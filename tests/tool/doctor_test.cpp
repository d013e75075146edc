// hbainfo doctor's verdicts, from facts written by hand: one row per case
// of the registration, the loader, the adapter host, the attach log and
// the DebugFile setting, each with the verdict its check must give and a
// part of its message or advice.
#include "cmd_doctor.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace hbainfo {
namespace {

// The healthy registration, the installed path and the probe's lib_path all use this path. The row
// "no registration at all" spells it out again in its expected words, so a change here must be
// made there too.
constexpr const char* kOwnPath = "/usr/lib/x86_64-linux-gnu/libsvfcapi2.so.2";

// A probe as ProbeLibrary reports a library that works.
Json GoodProbe(const char* vendor = "Sarvel Corporation") {
  // Only the vendor varies: a row that registers some other library passes its vendor and keeps
  // the rest. The row "it loads" expects a sentence made from the exports, vendor, version and
  // adapter count given here.
  return Json{
      {"exists", true},
      {"file_kind", "ELF 64-bit x86-64"},
      {"right_architecture", true},
      {"loads", true},
      {"load_error", nullptr},
      {"exports", "HBA_RegisterLibraryV2"},
      {"register_status", 0},
      {"load_status", 0},
      {"api_version", 2},
      {"library",
       {{"lib_path", kOwnPath}, {"vendor", vendor}, {"version", "2.0.0.15"}}},
      {"adapters", 2},
      {"problem", nullptr}};
}

// duplicateOf is an index into the registrations, not a line number, and -1 means no earlier
// entry. sameName tells a repeated name from a library registered again under a different one.
// Nothing works these out here, so a row must set them to fit its own list.
Registered Entry(const char* name, const char* path, int line,
                 int duplicateOf = -1, bool sameName = false) {
  os::LibraryRegistration e;
  e.name = name;
  e.path = path;
  e.where = "line " + std::to_string(line) + " of /etc/hba.conf";
  return Registered{e, duplicateOf, sameName};
}

// A healthy Linux machine: the package's line, the loader, a host, a
// writable directory, no DebugFile.
DoctorFacts Healthy() {
  // registrations and probes run in parallel: probe i belongs to registration i. A row that
  // changes the length of one list must change the other with it.
  DoctorFacts f;
  f.place = "/etc/hba.conf";
  f.present = true;
  f.registrations = {Entry("SVFCHB", kOwnPath, 3)};
  f.probes = {GoodProbe()};
  f.ownName = "SVFCHB";
  f.ownFile = "libsvfcapi2.so.2";
  f.installedPath = kOwnPath;
  f.loader = Json{{"path", "/usr/lib/libHBAAPI.so.2"},
                  {"loads", true},
                  {"missing", Json::array()},
                  {"problem", nullptr}};
  f.hasHost = true;
  f.endpoint = "/run/svfhba/host.sock";
  f.hostAnswered = true;
  f.hostLimitMs = 5000;
  f.currentDirectory = "/home/alice";
  f.debugFile.answered = true;
  return f;
}

struct Case {
  const char* name;
  // Runs on a fresh copy of the healthy facts, so a row states only what differs and the order of
  // the rows does not matter.
  std::function<void(DoctorFacts&)> change;
  const char* check;  // the line looked at
  Verdict verdict;    // its verdict
  const char* words;  // a part of its message or advice
  // This is about the whole report, not just the line looked at. In this table it is true exactly
  // where the verdict is kFail; warnings leave the exit status at zero.
  bool fails;         // whether the command exits non-zero
};

// Matches on check and verdict together, so a line of the same check with another verdict is
// passed over. The pointer goes into the caller's vector and is valid only as long as that is;
// nullptr means no such line.
const DoctorLine* Line(const std::vector<DoctorLine>& lines,
                       const std::string& check, Verdict verdict) {
  for (const DoctorLine& l : lines) {
    if (l.check == check && l.verdict == verdict) return &l;
  }
  return nullptr;
}

// The text report, used to explain a failed expectation; the exit status is dropped here because
// the test checks it separately.
std::string Dump(const std::vector<DoctorLine>& lines) {
  std::ostringstream out;
  ReportDoctor(lines, false, out);
  return out.str();
}

TEST(Doctor, EachCaseGetsItsVerdict) {
  // The bad probes lead to different checks: exists false gives "file", right_architecture false
  // gives "architecture", and a file that passes both but has a problem gives "loads".
  const Json missing{{"exists", false},
                     {"right_architecture", nullptr},
                     {"problem", "no such file"},
                     {"library", nullptr}};
  const Json wrongArch{
      {"exists", true},
      {"right_architecture", false},
      {"library", nullptr},
      {"problem",
       "it is ELF 32-bit i386; this system's loader takes ELF 64-bit x86-64 "
       "libraries"}};
  const Json noExports{{"exists", true},
                       {"right_architecture", true},
                       {"library", nullptr},
                       {"problem",
                        "it exports neither HBA_RegisterLibraryV2 nor "
                        "HBA_RegisterLibrary: it is not an HBA API vendor "
                        "library"}};
  // Has the same flags as noExports, so only the problem text can carry the signal into the
  // message.
  const Json crashed{{"exists", true},
                     {"right_architecture", true},
                     {"library", nullptr},
                     {"problem",
                      "the probe process failed while calling its "
                      "HBA_LoadLibrary: it was ended by signal 11 (SIGSEGV)"}};
  // The lambdas with [&] refer to the probes above, so the table must not outlive them.
  const std::vector<Case> cases = {
      {"the package's registration", [](DoctorFacts&) {}, "registration",
       Verdict::kOk, "registered as SVFCHB (line 3 of /etc/hba.conf)", false},
      {"it loads", [](DoctorFacts&) {}, "loads", Verdict::kOk,
       "loads and registers (HBA_RegisterLibraryV2; Sarvel Corporation "
       "2.0.0.15; 2 adapters)",
       false},
      {"no registration at all",
       [](DoctorFacts& f) {
         f.registrations = {Entry("org.open-fcoe.libhbalinux",
                                  "/usr/lib/libhbalinux.so.2", 1)};
         // A null probe holds the place of a library without a probe result and keeps the lists
         // equally long. After this change only installedPath still holds the path that the advice
         // must show.
         f.probes = {nullptr};
       },
       "registration", Verdict::kFail,
       "SVFCHB<TAB>/usr/lib/x86_64-linux-gnu/libsvfcapi2.so.2", true},
      {"no hba.conf",
       [](DoctorFacts& f) {
         f.present = false;
         f.registrations.clear();
         f.probes.clear();
       },
       "registration", Verdict::kFail, "/etc/hba.conf does not exist", true},
      {"hba.conf unreadable",
       [](DoctorFacts& f) {
         // The healthy registrations and probes stay in place, which shows that a read error alone
         // is enough for the failure.
         f.readError = "cannot read /etc/hba.conf: denied";
       },
       "registration", Verdict::kFail, "make /etc/hba.conf readable", true},
      {"a missing file", [&](DoctorFacts& f) { f.probes = {missing}; }, "file",
       Verdict::kFail, "libsvfcapi2.so.2 does not exist", true},
      {"the wrong architecture",
       [&](DoctorFacts& f) { f.probes = {wrongArch}; }, "architecture",
       Verdict::kFail, "it is ELF 32-bit i386", true},
      {"no registration exports",
       [&](DoctorFacts& f) { f.probes = {noExports}; }, "loads", Verdict::kFail,
       "exports neither", true},
      {"a probe that crashed", [&](DoctorFacts& f) { f.probes = {crashed}; },
       "loads", Verdict::kFail, "signal 11", true},
      {"an entry without a path",
       [](DoctorFacts& f) {
         // Entry leaves the problem unset, so it is written afterwards; with no path there is no
         // file to probe.
         f.registrations = {Entry("SVFCHB", "", 3)};
         f.registrations[0].entry.problem = "it names no library file";
         f.probes = {nullptr};
       },
       "registration", Verdict::kFail, "names no file", true},
      {"words after the path",
       [](DoctorFacts& f) {
         // The same field as in the row before, but here the path is usable, so the result is a
         // warning under "entry" instead of a failed registration.
         f.registrations[0].entry.problem =
             "words after the path, which the loader ignores: # x";
       },
       "entry", Verdict::kWarn, "ignores: # x", false},
      {"registered under another name",
       [](DoctorFacts& f) {
         // The path is still this library's, so the registration counts and only the name draws a
         // warning.
         f.registrations = {Entry("com.sarvel.svfcapi2", kOwnPath, 2)};
       },
       "name", Verdict::kWarn, "register it as SVFCHB", false},
      {"another library under this library's name",
       [](DoctorFacts& f) {
         f.registrations = {Entry("SVFCHB", "/opt/other/libother.so", 1)};
         f.probes = {GoodProbe("Other Inc.")};
       },
       "name taken", Verdict::kFail, "/opt/other/libother.so (of Other Inc.)",
       true},
      {"a file of this name from another vendor",
       [](DoctorFacts& f) {
         // Both the registered name and the file name are this library's, but the probe's vendor
         // is not, and that must still fail.
         f.registrations = {Entry("SVFCHB", "/opt/x/libsvfcapi2.so.2", 1)};
         f.probes = {GoodProbe("Other Inc.")};
       },
       "name taken", Verdict::kFail, "give that library its own name", true},
      {"another library under the name, skipped",
       [](DoctorFacts& f) {
         // The same library as in the failing row above, but now it comes second under a name
         // already taken by entry 0, so it is only a warning.
         f.registrations.push_back(
             Entry("SVFCHB", "/opt/other/libother.so", 7, 0, true));
         f.probes.push_back(GoodProbe("Other Inc."));
       },
       "name taken", Verdict::kWarn, "the loader skips it", false},
      {"this library registered twice",
       [](DoctorFacts& f) {
         f.registrations.push_back(
             Entry("com.sarvel.x", kOwnPath, 5, 0, false));
         f.probes.push_back(GoodProbe());
       },
       "duplicate", Verdict::kWarn, "is registered before, at line 3", false},
      {"only a skipped registration",
       [](DoctorFacts& f) {
         // This library's own entry has a good probe but is marked as a duplicate of entry 0, so
         // no registration of it is left that counts.
         f.registrations = {Entry("SVFCHB", "/opt/other/libother.so", 1),
                            Entry("com.sarvel", kOwnPath, 2, 0, false)};
         f.probes = {GoodProbe("Other Inc."), GoodProbe()};
       },
       "registration", Verdict::kFail,
       "the loader takes no registration of this library", true},
      {"no loader",
       [](DoctorFacts& f) {
         f.loader = Json{{"path", "libHBAAPI.so.2"},
                         {"loads", false},
                         {"missing", Json::array()},
                         {"problem", "it does not load: not found"}};
       },
       "loader", Verdict::kWarn, "apt install libhbaapi2", false},
      {"a loader that is none",
       [](DoctorFacts& f) {
         // loads stays true here: a file that loads but has a problem must still give the warning.
         f.loader["problem"] =
             "it is not a common HBA API loader: it lacks HBA_LoadLibrary";
       },
       "loader", Verdict::kWarn, "lacks HBA_LoadLibrary", false},
      {"no adapter host",
       [](DoctorFacts& f) {
         // The failing host rows differ only in hostWhy, so the advice follows from its text: a
         // missing socket leads to starting the service, a denied permission to joining the group.
         f.hostAnswered = false;
         f.hostWhy = "cannot connect to /run/svfhba/host.sock: No such file";
       },
       "adapter host", Verdict::kFail, "systemctl start svfsim", true},
      {"a host that does not answer",
       [](DoctorFacts& f) {
         f.hostAnswered = false;
         // The expected words have parentheses that this text lacks, so repeating hostWhy is not
         // enough to pass; 5000 is the hostLimitMs of the healthy facts.
         f.hostWhy =
             "accepted but did not answer a registry read within 5000 "
             "ms";
       },
       "adapter host", Verdict::kFail, "(within 5000 ms)", true},
      {"a host this account may not use",
       [](DoctorFacts& f) {
         f.hostAnswered = false;
         f.hostWhy =
             "cannot connect to /run/svfhba/host.sock: Permission "
             "denied";
       },
       "adapter host", Verdict::kFail, "adduser $USER svfhba", true},
      {"the product build",
       [](DoctorFacts& f) {
         // An unanswered host fails in the rows above; with hasHost false the same flag must not
         // count.
         f.hasHost = false;
         f.hostAnswered = false;
       },
       "adapter host", Verdict::kOk, "talks to the driver", false},
      {"an attach log through a link",
       [](DoctorFacts& f) {
         f.attachLogProblem =
             "SVInitLog.txt is a symbolic link, which the "
             "library does not write through";
       },
       "attach log", Verdict::kWarn, "starts without its attach log", false},
      {"DebugFile with a dot",
       [](DoctorFacts& f) {
         f.debugFile.present = true;
         // The suffix goes in before the first dot: "/tmp/trace" + "_Idx..." + ".log".
         f.debugFile.value = "/tmp/trace.log";
       },
       "DebugFile", Verdict::kOk,
       "/tmp/trace_Idx<adapter>_Hdl<handle>_Pid<process>Tid<thread>.log",
       false},
      {"DebugFile without a dot",
       [](DoctorFacts& f) {
         f.debugFile.present = true;
         // Without a dot there is nowhere to insert the long suffix, and only the adapter number
         // is added at the end.
         f.debugFile.value = "/tmp/trace";
       },
       "DebugFile", Verdict::kOk, "/tmp/trace<adapter number>", false},
      {"DebugFile whose first dot is in a folder",
       [](DoctorFacts& f) {
         f.debugFile.present = true;
         // The first dot of the whole path counts, not that of the file name. It lies in "svf.d",
         // so the suffix splits the folder's name and the result points into a different folder.
         f.debugFile.value = "/var/log/svf.d/trace.log";
       },
       "DebugFile", Verdict::kWarn,
       "/var/log/svf_Idx<adapter>_Hdl<handle>_Pid<process>Tid<thread>.d/"
       "trace.log",
       false},
      {"DebugFile in a folder that is not there",
       [](DoctorFacts& f) {
         f.debugFile.present = true;
         // No fact says whether a folder exists, so this depends on the machine running the test:
         // /no/such/folder must be absent, and /tmp must be there for the rows above.
         f.debugFile.value = "/no/such/folder/trace";
       },
       "DebugFile", Verdict::kWarn, "/no/such/folder is not a folder", false},
      {"DebugFile of another type",
       [](DoctorFacts& f) {
         // answered stays true: the setting was read but its value is refused, unlike the next
         // row, where the read itself failed.
         f.debugFile.why =
             "the value is not of type REG_SZ (type 4): the "
             "library ignores it";
       },
       "DebugFile", Verdict::kWarn, "write it as a text (REG_SZ)", false},
      {"DebugFile unreadable without a host",
       [](DoctorFacts& f) {
         f.debugFile.answered = false;
         f.debugFile.why = "cannot connect";
       },
       "DebugFile", Verdict::kWarn, "cannot be read: cannot connect", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorFacts f = Healthy();
    c.change(f);
    const std::vector<DoctorLine> lines = Diagnose(f);
    const DoctorLine* line = Line(lines, c.check, c.verdict);
    // ASSERT ends the whole test, so later rows do not run after a missing line; without it the
    // next statement would use a null pointer.
    ASSERT_NE(line, nullptr) << Dump(lines);
    EXPECT_NE((line->message + " / " + line->advice).find(c.words),
              std::string::npos)
        << Dump(lines);
    // A warning or failure must also say what to do about it.
    if (c.verdict != Verdict::kOk) {
      EXPECT_FALSE(line->advice.empty()) << Dump(lines);
    }
    std::ostringstream out;
    // The status covers all lines, so a row with fails false also shows that its change made no
    // other check fail.
    EXPECT_EQ(ReportDoctor(lines, false, out), c.fails ? 1 : 0) << out.str();
  }
}

TEST(Doctor, TheHealthyMachineIsAllOkInTextAndJson) {
  const std::vector<DoctorLine> lines = Diagnose(Healthy());
  for (const DoctorLine& l : lines) {
    EXPECT_EQ(l.verdict, Verdict::kOk) << l.check << ": " << l.message;
  }
  std::ostringstream text;
  EXPECT_EQ(ReportDoctor(lines, false, text), 0);
  // The spaces after OK are part of the expected text, so a change of the column width shows up
  // here.
  EXPECT_NE(text.str().find("OK    registration: "), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("Nothing failed, 0 warnings"), std::string::npos)
      << text.str();
  std::ostringstream json;
  ReportDoctor(lines, true, json);
  const Json doc = Json::parse(json.str());
  EXPECT_EQ(doc["failed"], 0);
  ASSERT_EQ(doc["checks"].size(), lines.size());
  // Reading element 0 as "registration" also fixes that this check comes first.
  EXPECT_EQ(doc["checks"][0]["verdict"], "OK");
  EXPECT_EQ(doc["checks"][0]["check"], "registration");
  // An OK line's empty advice is written as null, not as an empty string.
  EXPECT_TRUE(doc["checks"][0]["advice"].is_null());
  // No adapters are passed in, yet the key must be there with an empty list.
  EXPECT_EQ(doc["adapters"], Json::array());
}

TEST(Doctor, OwnFileIsKnownByItsNameAndSonameVersions) {
  struct Row {
    const char* path;
    bool windows;
    bool own;
  };
  // After ".so" only the end of the name or a dot may follow: ".so.2.0.0.15" is accepted, ".sox"
  // is not. The Windows rows ignore case but allow nothing after ".dll".
  const Row rows[] = {
      {"/usr/lib/x86_64-linux-gnu/libsvfcapi2.so.2", false, true},
      {"/opt/x/libsvfcapi2.so", false, true},
      {"/opt/x/libsvfcapi2.so.2.0.0.15", false, true},
      {"/opt/x/libsvfcapi2.sox", false, false},
      {"/opt/x/libsvfcapi20.so.2", false, false},
      {"C:\\Windows\\System32\\svfcapi2.DLL", true, true},
      {"C:\\Windows\\System32\\SVFCAPI2.dll.bak", true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(IsOwnFile(r.path, r.windows ? "SVFCAPI2.dll" : "libsvfcapi2.so.2",
                        r.windows),
              r.own);
  }
}

}  // namespace
}  // namespace hbainfo
