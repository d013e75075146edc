// hbainfo snapshot as a user runs it on Linux: the file written whole and
// the report, the document on the standard output, progress on a terminal
// alone, Ctrl-C in the middle of a capture, and files that are not a
// snapshot svfsim and hbainfo --sim can serve, refused with the file, the
// JSON path and the reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/env.h"
#include "support/shell.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using Result = svftest::ShellResult;
using svftest::ShellQuote;

// Runs the shell command line (killed after 60 s); its standard output
// and error apart.
Result Shell(const std::string& line, const svftest::TempDir& dir) {
  return svftest::RunShell("timeout -s KILL 60 " + line,
                           dir.File("stderr.txt"));
}

std::string Tool(const std::vector<std::string>& args) {
  std::string line =
      "env -u SVFHBA_LIBRARY -u SVFHBA_LOADER " + ShellQuote(HBAINFO_PATH);
  for (const std::string& a : args) line += " " + ShellQuote(a);
  return line;
}

std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SnapshotProgram : public ::testing::Test {
 protected:
  // The default topology with every REPORT LUNS held 400 ms, so that a
  // capture lasts (four of them: 1.6 s); written in the current directory.
  std::string SlowTopology() {
    std::string topology =
        svftest::ReadSourceFile("sim/topologies/default.json");
    const std::string marker = "\"targets\": [";
    const std::size_t at = topology.find(marker);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return "";
    topology.insert(at,
                    "\"faults\": [{\"command\": \"scsiPassThrough\", \"cdb\": "
                    "\"0xa0\", \"delayMs\": 400}],\n        ");
    std::string slow = work_.File("slow.json");
    svftest::WriteFile(slow, topology);
    return slow;
  }

  svftest::TempDir work_{"snapshot-run"};  // the current directory
  svftest::TempDir out_{"snapshot-out"};   // where files are written
  svftest::ScopedCurrentDir here_{work_.path()};
};

TEST_F(SnapshotProgram, WritesTheFileWholeAndSaysWhatItHolds) {
  const std::string file = out_.File("machine.json");
  Result r = Shell(Tool({"--sim", "snapshot", "-o", file}), work_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress: the error stream is no terminal
  const Json doc = Json::parse(svftest::ReadFile(file));
  const int calls = doc["snapshot"]["calls"]["made"];
  EXPECT_EQ(r.out, "Snapshot of 2 adapters written to " + file +
                       "\n  Calls: " + std::to_string(calls) +
                       ", 5 failed (listed in its header)\n");
  EXPECT_EQ(doc["format"], 1);
  EXPECT_EQ(Files(out_.path()), std::vector<std::string>{"machine.json"});

  // Again over the file: replaced, and the report in JSON.
  r = Shell(Tool({"--sim", "snapshot", "-o", file, "--json"}), work_);
  ASSERT_EQ(r.code, 0) << r.err;
  const Json report = Json::parse(r.out);
  EXPECT_EQ(report["snapshot"]["file"], file);
  EXPECT_EQ(report["snapshot"]["adapters"], 2);
  EXPECT_EQ(report["snapshot"]["calls"], calls);
  EXPECT_EQ(report["snapshot"]["failed_calls"], 5);
  EXPECT_EQ(report["adapters"][1]["name"], "Sarvel-svfmpd-2");
  EXPECT_EQ(Files(out_.path()), std::vector<std::string>{"machine.json"});

  // Without -o the document is the output; svfsim's schema takes it.
  r = Shell(Tool({"--sim", file, "snapshot"}), work_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["ports"], doc["ports"]);
  EXPECT_EQ(r.err, "");

  // A folder that is not there: nothing is written, and it says so.
  r = Shell(Tool({"--sim", "snapshot", "-o", out_.File("none/x.json")}), work_);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("hbainfo: cannot write the snapshot to " +
                       out_.File("none/x.json")),
            std::string::npos)
      << r.err;
}

// Progress goes to a terminal's error stream, never with --json.
TEST_F(SnapshotProgram, ShowsProgressOnATerminalAlone) {
  const std::string file = out_.File("machine.json");
  // A capture slow enough for the line to be drawn more than once.
  const std::string slow = SlowTopology();
  ASSERT_FALSE(slow.empty());
  // script(1) gives the program a terminal; what it shows lands in the
  // typescript.
  for (bool json : {false, true}) {
    const std::string typescript = out_.File("typescript");
    std::string inner = Tool({"--sim", slow, "snapshot", "-o", file});
    if (json) inner += " --json";
    const Result r = Shell("script -qfec " + ShellQuote(inner) + " " +
                               ShellQuote(typescript) + " >/dev/null",
                           work_);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string shown = svftest::ReadFile(typescript);
    const bool progress =
        shown.find("\rsnapshot: ") != std::string::npos &&
        shown.find(" calls  Sarvel-svfmpd-") != std::string::npos;
    EXPECT_EQ(progress, !json) << shown;
    fs::remove(typescript);
  }
}

// Ctrl-C in the middle of a capture: exit code 130, the reason, and no
// file, whole or half, nor any file of its own left in the folder.
TEST_F(SnapshotProgram, CtrlCDuringTheCaptureLeavesNoFile) {
  const std::string slow = SlowTopology();
  ASSERT_FALSE(slow.empty());
  const std::string file = out_.File("machine.json");
  const std::string err = work_.File("err.txt");

  std::vector<std::string> args = {HBAINFO_PATH, "--sim", slow,
                                   "snapshot",   "-o",    file};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(
      posix_spawn(&pid, HBAINFO_PATH, &actions, nullptr, argv.data(), environ),
      0);
  posix_spawn_file_actions_destroy(&actions);
  // Well into the capture: the open and the first calls take a few
  // milliseconds, the four held REPORT LUNS 1.6 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(svftest::ReadFile(err),
            "hbainfo: snapshot interrupted: nothing written\n");
  EXPECT_TRUE(Files(out_.path()).empty());
}

// A file that is not a snapshot (or topology) this build can serve is
// refused whole, never served in part: svfsim exits 3 with "bad
// topology", hbainfo --sim exits 2; both name the file, the JSON path and
// the reason.
TEST_F(SnapshotProgram, FilesThatCannotBeServedAreRefused) {
  const std::string good = out_.File("good.json");
  ASSERT_EQ(Shell(Tool({"--sim", "snapshot", "-o", good}), work_).code, 0);
  const std::string text = svftest::ReadFile(good);
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string content;
    std::string why;
  };
  const std::size_t cut = text.find("\"targets\"");
  const Case cases[] = {
      {"truncated.json", text.substr(0, cut + 40),
       "topology.ports[0].adapter.targets[0]: the text ends before the JSON "
       "does (line "},
      {"binary.json", std::string("\x1f\x8b\x08\x00\x00", 5),
       "topology: not JSON (line 1, column 1): invalid literal; last read: "},
      {"newer.json", with("\"format\": 1", "\"format\": 7"),
       "topology.format: format 7 is newer than this svfsim reads (format 1)"},
      {"range.json", with("\"interrupt\": 1", "\"interrupt\": 4294967296"),
       "topology.ports[0].interrupt: number above 4294967295"},
      {"bytes.json",
       with("\"serialNumber\": \"01 23 45 00\"",
            "\"serialNumber\": \"01 23 45 00 00\""),
       "topology.ports[0].adapter.serialNumber: at most 4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = out_.File(c.name);
    svftest::WriteFile(bad, c.content);
    const Result sim =
        Shell(ShellQuote(SVFSIM_PATH) + " --topology " + ShellQuote(bad) +
                  " --socket " + ShellQuote(work_.File("s.sock")),
              work_);
    EXPECT_EQ(sim.code, 3);
    EXPECT_EQ(sim.out, "");  // never "serving"
    EXPECT_EQ(sim.err.find("svfsim: bad topology " + bad + ": " + c.why), 0u)
        << sim.err;
    const Result tool = Shell(Tool({"--sim", bad, "adapters"}), work_);
    EXPECT_EQ(tool.code, 2);
    EXPECT_EQ(tool.out, "");
    EXPECT_EQ(tool.err.find("hbainfo: bad topology " + bad + ": " + c.why), 0u)
        << tool.err;
  }
}

}  // namespace
