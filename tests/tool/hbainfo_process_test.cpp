// The hbainfo program as a user runs it: its help, usage errors, exit codes
// and messages, its report over the simulated host of the default topology
// (--sim), and events --watch over svfsim driven by svfsim ctl. Expected values
// are those of sim/topologies/default.json read through the rules of the
// library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "endpoint/test_host.h"
#include "support/shell.h"
#include "svfsim/control.h"

namespace {

using Json = nlohmann::json;

using Result = svftest::ShellResult;
using svftest::ShellQuote;

// Runs hbainfo with `args`, the environment changed by `env` ("NAME=value";
// "NAME=" unsets), and no SVFHBA_LIBRARY unless `env` sets it; killed
// after limitSeconds when that is not 0.
Result RunTool(const std::vector<std::string>& args,
               const std::vector<std::string>& env = {},
               unsigned limitSeconds = 0) {
  char errPath[] = "/tmp/hbainfo-test-err-XXXXXX";
  const int fd = mkstemp(errPath);
  if (fd < 0) return {};
  close(fd);
  std::string cmd = "env -u SVFHBA_LIBRARY";
  // Under the address sanitizer, hbainfo's leak check at exit scans
  // without the threads' TLS: with the library loaded by dlopen, the
  // checker of this toolchain may take the library's block of dynamic TLS
  // for one with a header in front and read a range that is not memory
  // (its "Tracer caught signal 11"), depending only on where the loader
  // put the block. Nothing of the tool or the library lives in TLS but a
  // thread's number; the leak check itself stays on (its own suppression
  // of the TLS block, which it then sees unreferenced, is not printed).
  const char* lsan = std::getenv("LSAN_OPTIONS");
  cmd += " " +
         ShellQuote(std::string("LSAN_OPTIONS=") +
                    (lsan != nullptr && *lsan != '\0'
                         ? std::string(lsan) + ":use_tls=0:print_suppressions=0"
                         : std::string("use_tls=0:print_suppressions=0")));
  for (const std::string& e : env) {
    if (e.back() == '=') {
      cmd += " -u " + ShellQuote(e.substr(0, e.size() - 1));
    } else {
      cmd += " " + ShellQuote(e);
    }
  }
  if (limitSeconds != 0) {
    cmd += " timeout -s KILL " + std::to_string(limitSeconds);
  }
  cmd += " " + ShellQuote(HBAINFO_PATH);
  for (const std::string& a : args) cmd += " " + ShellQuote(a);
  return svftest::RunShell(cmd, errPath);
}

std::vector<std::string> WithLibrary(std::vector<std::string> args) {
  args.insert(args.begin(), {"--library", SVFCAPI2_PATH});
  return args;
}

// Whether a report carries no error. Every call these reports make is one
// the library serves: an adapter that does not open, or a call answered
// HBA_STATUS_ERROR_NOT_SUPPORTED (2), fails the test with the report's
// error.
testing::AssertionResult NoError(const Json& doc) {
  if (!doc.contains("error")) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the report failed: " << doc["error"];
}

TEST(HbainfoHelp, EveryCommandHasHelp) {
  for (const char* command :
       {"", "adapters", "list", "ports", "events", "stats", "fabric", "rnid",
        "rls", "rps", "rpl", "luns", "inquiry", "reportluns", "readcap"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    if (*command != '\0') args.push_back(command);
    args.push_back("--help");
    const Result r = RunTool(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("hbainfo ") + command), std::string::npos)
        << r.out;
  }
  // The top help names the exit codes; a command's help does not repeat
  // them.
  EXPECT_NE(RunTool({"--help"}).out.find("4 no such adapter"),
            std::string::npos);
  EXPECT_EQ(RunTool({"luns", "--help"}).out.find("Exit codes"),
            std::string::npos);
}

TEST(HbainfoUsage, BadCommandLinesExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"frobnicate"},
      {"ports", "--wwn", "21:00:zz:53:56:41:20:01"},
      {"--max-events", "0"},
      {"--sim", "/nonexistent/topology.json"},
      {"adapters", "--names", "Sarvel-svfmpd-1"},
      {"rls", "0", "50:25:35:60:00:00:10:01", "--id", "0x1000000"},
      {"rps"},  // no ADAPTER
      {"rpl", "0", "--agent", "20:02:02:53:56:ff:00:01", "--domain", "1"},
      {"rnid", "0", "--id", "0x010400"},            // --id without --to
      {"rnid", "--to", "50:25:35:60:00:00:10:01"},  // no ADAPTER
      {"rnid", "0", "--set", "udp-port=70000"},
      {"inquiry", "0"},
      {"inquiry", "0", "50:25:35:60:00:00:10:zz", "0"},
      {"inquiry", "0", "50:25:35:60:00:00:10:01", "16384"},
      {"inquiry", "0", "50:25:35:60:00:00:10:01", "0", "--page", "256"},
      {"inquiry", "0", "50:25:35:60:00:00:10:01", "0", "--page", "serial"},
      {"inquiry", "0", "50:25:35:60:00:00:10:01", "0", "-o", "/tmp/x.bin"},
      {"readcap", "0", "50:25:35:60:00:00:10:01"},
      {"reportluns", "0"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const Result r = RunTool(WithLibrary(args));
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    // In text as in JSON, the message is the tool's.
    EXPECT_EQ(r.err.rfind("hbainfo: ", 0), 0u) << r.err;
    // With --json (wherever it stands) the answer is one JSON document too.
    std::vector<std::string> json = args;
    json.push_back("--json");
    const Result j = RunTool(WithLibrary(json));
    EXPECT_EQ(j.code, 2) << j.out << j.err;
    ASSERT_TRUE(Json::accept(j.out)) << j.out;
    const Json doc = Json::parse(j.out);
    EXPECT_EQ(doc["adapters"], Json::array());
    EXPECT_EQ(doc["error"]["exit_code"], 2);
    EXPECT_FALSE(doc["error"]["message"].get<std::string>().empty());
    EXPECT_EQ(j.err,
              "hbainfo: " + doc["error"]["message"].get<std::string>() + "\n");
  }
  // CLI11's own messages, as a user reads them.
  EXPECT_EQ(RunTool(WithLibrary({"--max-events", "abc"})).err,
            "hbainfo: --max-events: \"abc\" is not a number from 1 to "
            "4096\n"
            "Run with --help for more information.\n");
  // A leading slash is a path, not a Windows-style option.
  const Result slash = RunTool(WithLibrary({"--sim", "/nonexistent/x.json"}));
  EXPECT_NE(slash.err.find("/nonexistent/x.json"), std::string::npos);
}

TEST(HbainfoHelp, TheHelpFitsATerminal) {
  const Result r = RunTool({"--help"});
  ASSERT_EQ(r.code, 0);
  // The position of the first newline is the length of the first line. Output without a newline
  // fails too, as npos is far greater than 80.
  EXPECT_LE(r.out.find('\n'), 80u) << r.out;
  EXPECT_NE(r.out.find("--max-events N"), std::string::npos) << r.out;
  // No command's options show CLI11's own type names.
  for (const char* command : {"", "adapters", "ports", "events", "stats",
                              "fabric", "rnid", "rls", "rps", "rpl"}) {
    std::vector<std::string> args;
    if (*command != '\0') args.push_back(command);
    args.push_back("--help");
    const Result h = RunTool(args);
    EXPECT_EQ(h.out.find("UINT"), std::string::npos) << h.out;
    EXPECT_EQ(h.out.find("TEXT"), std::string::npos) << h.out;
  }
}

TEST(HbainfoVersion, NamesTheToolAndTheLibraryItLoads) {
  const Result text = RunTool(WithLibrary({"--version"}));
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.rfind(
                "hbainfo 2.0.0.15\nLibrary: " + std::string(SVFCAPI2_PATH) +
                    " (Sarvel Corporation 2.0.0.15, built ",
                0),
            0u)
      << text.out;
  const Result json = RunTool(WithLibrary({"--version", "--json"}));
  ASSERT_TRUE(Json::accept(json.out)) << json.out;
  const Json doc = Json::parse(json.out);
  EXPECT_EQ(doc["hbainfo"]["version"], "2.0.0.15");
  EXPECT_EQ(doc["library"]["path"], SVFCAPI2_PATH);
  EXPECT_EQ(doc["library"]["version"], "2.0.0.15");
  EXPECT_EQ(doc["library"]["vendor"], "Sarvel Corporation");
  EXPECT_TRUE(doc["library"]["build_date"].is_string());
  // No library: its own version, then why, exit code 3.
  const Result none =
      RunTool({"--library", "/nonexistent/lib.so", "--version"});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(none.out, "hbainfo 2.0.0.15\n");
}

TEST(HbainfoUsage, AMalformedTopologyIsAUsageError) {
  char path[] = "/tmp/hbainfo-test-topology-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "{\"ports\": [", 11), 11);
  close(fd);
  Result r = RunTool(WithLibrary({"--sim", path}));
  EXPECT_EQ(r.code, 2);
  // The file, where and why; not the JSON library's names.
  EXPECT_EQ(r.err.rfind(std::string("hbainfo: bad topology ") + path +
                            ": topology.ports[0]: the text ends before the "
                            "JSON does (line 1, column 12): is the file cut "
                            "short?",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("syntax error while"), std::string::npos) << r.err;
  // A field that is missing: its path in the document.
  std::FILE* f = std::fopen(path, "w");
  ASSERT_NE(f, nullptr);
  std::fputs("{\"ports\": [{\"bogus\": 1}]}", f);
  std::fclose(f);
  r = RunTool(WithLibrary({"--sim", path}));
  std::remove(path);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find(": topology.ports[0].number: required\n"),
            std::string::npos)
      << r.err;
}

TEST(HbainfoHost, NoHostIsExitThreeWithTheEndpointNamed) {
  const std::string endpoint = "/tmp/hbainfo-test-no-host-here.sock";
  // Without --sim the library looks for a host at the endpoint in SVFHBA_HOST, and nothing listens
  // on this path.
  const Result text = RunTool(WithLibrary({}), {"SVFHBA_HOST=" + endpoint});
  EXPECT_EQ(text.code, 3);
  // In text form standard output stays empty on this failure; with --json, below, it carries the
  // error document instead.
  EXPECT_EQ(text.out, "");
  EXPECT_NE(text.err.find("no adapter host at " + endpoint), std::string::npos)
      << text.err;

  const Result json =
      RunTool(WithLibrary({"--json"}), {"SVFHBA_HOST=" + endpoint});
  EXPECT_EQ(json.code, 3);
  ASSERT_TRUE(Json::accept(json.out)) << json.out;
  const Json doc = Json::parse(json.out);
  EXPECT_EQ(doc["error"]["exit_code"], 3);
  EXPECT_EQ(doc["adapters"], Json::array());
}

// A host that takes connections and never answers, on a thread of this
// test: it counts the connections and reads what they send.
class SilentHost {
 public:
  explicit SilentHost(const std::string& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address),
             sizeof address) != 0 ||
        listen(listener_, 16) != 0) {
      close(listener_);
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentHost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : connections_) close(fd);
    if (listener_ >= 0) close(listener_);
    unlink(path_.c_str());
  }
  bool ok() const { return listener_ >= 0; }
  int connections() const { return accepted_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          connections_.push_back(fd);
          ++accepted_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        char scrap[256];
        if ((fds[i].revents & POLLIN) != 0) {
          (void)recv(fds[i].fd, scrap, sizeof scrap, MSG_DONTWAIT);
        }
      }
    }
  }

  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> connections_;  // the serving thread's alone
  std::thread thread_;
};

// Against a host that takes connections and never answers, the tool says
// so (exit code 3) after the library's first exchange has run out of time
// and one probe of its own; the library's adapter scan makes one
// connection, not one per registry read (each of which cost 5 s).
TEST(HbainfoHost, AHostThatDoesNotAnswerIsExitThree) {
  const std::string endpoint =
      "/tmp/hbainfo-test-silent-" + std::to_string(getpid()) + ".sock";
  SilentHost host(endpoint);
  ASSERT_TRUE(host.ok());
  // Bounded, so that a tool that waits for ever fails here.
  const Result r = RunTool(WithLibrary({}), {"SVFHBA_HOST=" + endpoint}, 60);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the adapter host does not answer: " + endpoint),
            std::string::npos)
      << r.err;
  // The library's one connection, the tool's test that the endpoint is
  // reachable and its probe.
  EXPECT_LE(host.connections(), 3);
}

// A host that takes the connection and closes it, or answers with bytes
// of another protocol: the library lists no adapter, and the tool says
// that the host does not work and what it did (exit code 3), never
// "Adapters: 0".
TEST(HbainfoHost, AHostThatDoesNotSpeakTheProtocolIsExitThree) {
  struct Case {
    const char* name;
    svf::test::HostAction action;
    const char* words;
  };
  const svf::test::Bytes http = {'H', 'T', 'T', 'P', '/',  '1',  '.',  '1',
                                 ' ', '4', '0', '0', '\r', '\n', '\r', '\n'};
  const Case cases[] = {
      {"close",
       {svf::test::HostAction::kVanish, {}},
       "took the connection and closed it without an answer"},
      {"http",
       {svf::test::HostAction::kRaw, http},
       "answered with bytes that are no adapter-host reply (48 54 54 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svf::test::TestHost host(
        [&c](const svf::test::Bytes&) { return c.action; });
    const std::string endpoint = "/tmp/hbainfo-test-" + std::string(c.name) +
                                 "-" + std::to_string(getpid()) + ".sock";
    ASSERT_TRUE(host.Start(endpoint));
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"adapters"};
      if (json) args.push_back("--json");
      const Result r =
          RunTool(WithLibrary(args), {"SVFHBA_HOST=" + endpoint}, 60);
      EXPECT_EQ(r.code, 3) << r.out << r.err;
      EXPECT_NE(r.err.find("hbainfo: the adapter host does not work: " +
                           endpoint + " " + c.words),
                std::string::npos)
          << r.err;
      if (json) {
        ASSERT_TRUE(Json::accept(r.out)) << r.out;
        EXPECT_EQ(Json::parse(r.out)["error"]["exit_code"], 3);
      } else {
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

// An account outside the host's group: the library cannot use the host's
// store and does not register; the tool says what was denied and what to
// do. As root, with the tool run under another uid.
TEST(HbainfoHost, AnAccountOutsideTheHostsGroupIsToldWhatToDo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no setpriv";
  }
  // The host's directory belongs to a group the other account is not in.
  char dir[] = "/tmp/hbainfo-group-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  constexpr gid_t kHostGroup = 4242;
  constexpr uid_t kOther = 4321;
  ASSERT_EQ(chown(dir, 0, kHostGroup), 0);
  ASSERT_EQ(chmod(dir, 0750), 0);
  const std::string socket = std::string(dir) + "/host.sock";
  const pid_t host = fork();
  if (host == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(SVFSIM_PATH, "svfsim", "--topology", DEFAULT_TOPOLOGY, "--socket",
          socket.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  svfsim::ControlClient control;
  for (int i = 0; i < 3000 && !control.Connect(socket); ++i) usleep(10000);
  // The tool and the library as the other account may read them.
  const std::string run = "setpriv --reuid=" + std::to_string(kOther) +
                          " --regid=" + std::to_string(kOther) +
                          " --clear-groups";
  const std::string cmd = "cd /tmp && SVFHBA_HOST=" + ShellQuote(socket) + " " +
                          run + " " + ShellQuote(HBAINFO_PATH) + " --library " +
                          ShellQuote(SVFCAPI2_PATH) + " adapters 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << out;
  }
  if (!control.connected() || control.RequestStop() != 0) kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  rmdir(dir);
  EXPECT_NE(out.find("may not use the adapter host at " + socket +
                     ": Permission denied; the host serves the members of "
                     "the group"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("usermod -aG"), std::string::npos) << out;
}

TEST(HbainfoHost, ALibraryThatCannotBeLoadedIsExitThree) {
  // Both forms must explain the failure on the error stream; the JSON form repeats the exit code
  // in its document.
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"--library", "/nonexistent/libsvfcapi2.so",
                                     "--sim"};
    if (json) args.push_back("--json");
    const Result r = RunTool(args);
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("cannot load /nonexistent/libsvfcapi2.so"),
              std::string::npos)
        << r.err;
    if (json) {
      ASSERT_TRUE(Json::accept(r.out)) << r.out;
      EXPECT_EQ(Json::parse(r.out)["error"]["exit_code"], 3);
    }
  }
}

// A report that cannot be written (a full disk: /dev/full) is a failure
// with its reason on standard error, in every form, as for any program.
TEST(HbainfoOutput, AReportThatCannotBeWrittenIsAFailure) {
  for (const char* args :
       {"--sim --json", "--sim", "--sim adapters --names", "--version",
        "--help", "--sim --json rls 0 00:00:00:00:00:00:00:00 --id 1"}) {
    SCOPED_TRACE(args);
    char errPath[] = "/tmp/hbainfo-test-full-XXXXXX";
    const int fd = mkstemp(errPath);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string cmd = "cd /tmp && env -u SVFHBA_LIBRARY " +
                            ShellQuote(HBAINFO_PATH) + " --library " +
                            ShellQuote(SVFCAPI2_PATH) + " " + args +
                            " >/dev/full 2>" + ShellQuote(errPath);
    const int status = std::system(cmd.c_str());
    std::ifstream errFile(errPath);
    std::stringstream err;
    err << errFile.rdbuf();
    std::remove(errPath);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << err.str();
    EXPECT_NE(err.str().find("hbainfo: cannot write to standard output: No "
                             "space left on device"),
              std::string::npos)
        << err.str();
  }
}

TEST(HbainfoSim, ListsTheDefaultTopologysAdapters) {
  // Built in, and from the file it was built from.
  for (const std::vector<std::string>& sim :
       {std::vector<std::string>{"--sim"},
        std::vector<std::string>{"--sim=" + std::string(DEFAULT_TOPOLOGY)}}) {
    std::vector<std::string> args = {"adapters", "--names", "--json"};
    args.insert(args.end(), sim.begin(), sim.end());
    const Result r = RunTool(WithLibrary(args));
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(Json::accept(r.out)) << r.out;
    EXPECT_EQ(Json::parse(r.out)["adapters"], Json::parse(R"([
                {"index": 0, "name": "Sarvel-svfmpd-1"},
                {"index": 1, "name": "Sarvel-svfmpd-2"}])"));
  }
}

TEST(HbainfoSim, ABadAdapterNameIsExitFourAndNamesTheAdapters) {
  // These commands take an adapter operand and must refuse an unknown one with the same message,
  // which lists the names that would have worked.
  for (const char* command : {"adapters", "ports", "events"}) {
    SCOPED_TRACE(command);
    const Result r =
        RunTool(WithLibrary({command, "Sarvel-svfmpd-3", "--sim"}));
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err,
              "hbainfo: no adapter named \"Sarvel-svfmpd-3\"; the adapters "
              "are: Sarvel-svfmpd-1, Sarvel-svfmpd-2\n");
  }
  // An operand can also be an index. With two adapters the indexes are 0 and 1, so 2 is the first
  // one out of range.
  EXPECT_EQ(RunTool(WithLibrary({"events", "2", "--sim"})).code, 4);
}

// The adapter's name is made from the host's driver text: escape sequences
// in it (set the window title, clear the screen) reach neither the
// messages nor the report as control bytes.
TEST(HbainfoSim, EscapeSequencesInTheDriverTextNeverReachTheTerminal) {
  char path[] = "/tmp/hbainfo-test-topology-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string topology = R"({"ports": [{"number": 2, "interrupt": 9,
      "driver": "svf\u001b]0;owned\u0007\u001b[2J\u009b",
      "adapter": {"nodeWwn": "20:00:00:00:00:00:00:01",
                  "portWwn": "21:00:00:00:00:00:00:01"}}]})";
  ASSERT_EQ(write(fd, topology.data(), topology.size()),
            static_cast<ssize_t>(topology.size()));
  close(fd);
  // U+009B is two bytes of UTF-8, each shown as '?'.
  const std::string shown =
      "Sarvel-svf?]0;owned??[2J?"
      "?-1";
  const std::string sim = std::string("--sim=") + path;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"adapters", "nope", sim},
       4,
       "hbainfo: no adapter named \"nope\"; the adapters are: " + shown + "\n"},
      {{"ports", "0", "--port", "3", sim},
       4,
       "hbainfo: the adapter " + shown +
           " has 1 port (0); there is no port 3\n"},
  };
  const auto controlBytes = [](const std::string& text) {
    return std::count_if(text.begin(), text.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u != '\n' && (u < 0x20 || u > 0x7E);
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Result r = RunTool(WithLibrary(c.args));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(controlBytes(r.err), 0) << r.err;
    EXPECT_EQ(controlBytes(r.out), 0) << r.out;
  }
  std::remove(path);
}

TEST(HbainfoSim, ReportsBothAdaptersWithPortsDiscoveredPortsAndEvents) {
  const Result r = RunTool(WithLibrary({"--sim", "--json"}));
  ASSERT_TRUE(Json::accept(r.out)) << r.out << r.err;
  const Json doc = Json::parse(r.out);
  ASSERT_TRUE(NoError(doc));
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(doc["adapters"].size(), 2u);

  struct Expected {
    const char* name;
    const char* nodeWwn;
    const char* portWwn;
    const char* model;
    const char* serial;  // from the node record's serial bytes
    const char* firmware;
    unsigned vendorId;
    unsigned fcId;
    unsigned portType;
    unsigned speed;
    unsigned supportedSpeed;
    const char* osDevice;
    std::vector<const char*> discoveredWwns;
    std::vector<unsigned> discoveredFcIds;
    std::vector<unsigned> events;
  };
  const Expected expected[] = {
      {"Sarvel-svfmpd-1",
       "20:00:02:53:56:41:20:01",
       "21:00:02:53:56:41:20:01",
       "SV4120",
       "A83235",
       "4.02.17",
       0x0101,
       0x010200,
       5,
       8,
       11,
       "\\\\.\\Scsi2:",
       {"50:25:35:60:00:00:10:01", "50:25:35:60:00:00:20:01",
        "50:25:35:60:00:00:30:01", "50:25:35:60:00:00:40:01"},
       {0x010400, 0x010500, 0x010600, 0x010700},
       // link up, the RSCN; the RLIR record is not reported
       {2, 5}},
      {"Sarvel-svfmpd-2",
       "20:00:02:53:56:41:10:02",
       "21:00:02:53:56:41:10:02",
       "SV4110",
       "A12345",
       "4.00.26",
       0x0100,
       0x000001,
       20,
       2,
       3,
       "\\\\.\\Scsi5:",
       {"50:25:35:60:00:00:50:01", "50:25:35:60:00:00:60:01"},
       // loop identifiers 1 and 2 on a private loop
       {0xE8, 0xE4},
       {2, 1}},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const Expected& x = expected[i];
    SCOPED_TRACE(x.name);
    const Json& a = doc["adapters"][i];
    EXPECT_EQ(a["name"], x.name);
    const Json& at = a["attributes"];
    EXPECT_EQ(at["manufacturer"], "Sarvel Corporation");
    EXPECT_EQ(at["model"], x.model);
    EXPECT_EQ(at["model_description"],
              std::string("Sarvel ") + x.model + " Fibre Channel Adapter");
    EXPECT_EQ(at["serial_number"], x.serial);
    EXPECT_EQ(at["node_wwn"], x.nodeWwn);
    EXPECT_EQ(at["driver_version"], "9.1.4");
    EXPECT_EQ(at["firmware_version"], x.firmware);
    EXPECT_EQ(at["vendor_specific_id"], x.vendorId);
    EXPECT_EQ(at["number_of_ports"], 1);
    EXPECT_EQ(at["driver_name"], "svfmpd.sys");

    ASSERT_EQ(a["ports"].size(), 1u);
    const Json& p = a["ports"][0];
    EXPECT_EQ(p["node_wwn"], x.nodeWwn);
    EXPECT_EQ(p["port_wwn"], x.portWwn);
    EXPECT_EQ(p["port_fc_id"], x.fcId);
    EXPECT_EQ(p["port_type"], x.portType);
    EXPECT_EQ(p["port_state"], 2);  // online
    EXPECT_EQ(p["speed"], x.speed);
    EXPECT_EQ(p["supported_speed"], x.supportedSpeed);
    EXPECT_EQ(p["supported_classes_of_service"], 8);
    EXPECT_EQ(p["max_frame_size"], 2048);
    EXPECT_EQ(p["os_device_name"], x.osDevice);
    EXPECT_EQ(p["number_of_discovered_ports"], x.discoveredWwns.size());

    const Json& d = p["discovered_ports"];
    ASSERT_EQ(d.size(), x.discoveredWwns.size());
    for (std::size_t k = 0; k < d.size(); ++k) {
      EXPECT_EQ(d[k]["index"], k);
      EXPECT_EQ(d[k]["port_wwn"], x.discoveredWwns[k]);
      EXPECT_EQ(d[k]["port_fc_id"], x.discoveredFcIds[k]);
    }

    std::vector<unsigned> codes;
    for (const Json& e : a["events"]) codes.push_back(e["event_code"]);
    EXPECT_EQ(codes, x.events);
  }
  const Json& rscn = doc["adapters"][0]["events"][1];
  EXPECT_EQ(rscn["nport_page"], 0x00010400);
}

TEST(HbainfoSim, TextReportFindsTheLibraryBesideItself) {
  // No --library: bin/hbainfo finds lib/libsvfcapi2.so of its build tree.
  const Result text = RunTool({"--sim"});
  const Result json = RunTool({"--sim", "--json"});
  ASSERT_TRUE(Json::accept(json.out)) << json.out;
  EXPECT_EQ(text.code, json.code) << text.err;
  EXPECT_EQ(text.out.rfind("Library: ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\nAdapters: 2\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nAdapter 0: Sarvel-svfmpd-1\n"), std::string::npos);
  EXPECT_NE(text.out.find("\nAdapter 1: Sarvel-svfmpd-2\n"), std::string::npos);
  ASSERT_TRUE(NoError(Json::parse(json.out)));
  ASSERT_EQ(text.code, 0) << text.err;
  for (const char* line : {
           "\n  Node WWN            20:00:02:53:56:41:20:01\n",
           "\n    Port type             N_Port (5)\n",
           "\n    Speed                 4 Gbit/s\n",
           "\n    3  50:25:35:60:00:00:40:01  50:25:35:60:00:00:40:00  "
           "0x010700",
           "\n    1  RSCN     0x5   fabric change (RSCN), N_Port page "
           "0x010400\n",
           "\n    Port type             L_Port (20)\n",
       }) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line;
  }
}

// Statistics, the fabric and the link services of the default topology,
// each command as a user runs it.
TEST(HbainfoSim, StatisticsFabricAndLinkServices) {
  auto run = [](std::vector<std::string> args) {
    args.push_back("--sim");
    args.push_back("--json");
    return RunTool(WithLibrary(args));
  };
  Result r = run({"stats", "0"});
  ASSERT_TRUE(Json::accept(r.out)) << r.out << r.err;
  Json doc = Json::parse(r.out);
  ASSERT_TRUE(NoError(doc));
  ASSERT_EQ(r.code, 0) << r.err;
  const Json& stats = doc["adapters"][0]["ports"][0];
  EXPECT_TRUE(stats["statistics"]["tx_frames"].is_null());
  EXPECT_EQ(stats["statistics"]["invalid_tx_word_count"], 17);
  EXPECT_EQ(stats["fcp_statistics"]["output_megabytes"], 356);

  r = run({"stats", "0", "--reset"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["adapters"][0]["ports"][0]["statistics"]
                              ["invalid_tx_word_count"],
            0);

  r = run({"fabric"});
  ASSERT_EQ(r.code, 0) << r.err;
  doc = Json::parse(r.out);
  const Json& listed = doc["adapters"][0]["ports"][0]["fabric"]["ports"];
  ASSERT_EQ(listed.size(), 5u);  // the adapter's own port and four targets
  EXPECT_EQ(listed[4]["port_fc_id"], 0x010700);
  EXPECT_EQ(listed[4]["port_wwn"], "50:25:35:60:00:00:40:01");
  EXPECT_EQ(listed[4]["node_wwn"], "50:25:35:60:00:00:40:00");
  EXPECT_TRUE(doc["adapters"][1]["ports"][0]["fabric"].is_null());  // a loop

  r = run({"rls", "0", "50:25:35:60:00:00:10:01", "--id", "0x010400"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json lesb =
      Json::parse(r.out)["adapters"][0]["rls"]["link_error_status"];
  EXPECT_EQ(lesb["loss_of_signal_count"], 1);
  EXPECT_EQ(lesb["invalid_tx_word_count"], 5);

  // The changer refuses RPS.
  r = run({"rps", "0", "50:25:35:60:00:00:40:01"});
  EXPECT_EQ(r.code, 1);
  doc = Json::parse(r.out);
  EXPECT_EQ(doc["adapters"][0]["rps"]["reject"]["reason_name"],
            "command not supported");
  EXPECT_NE(r.err.find("LS_RJT command not supported (0x0b)"),
            std::string::npos)
      << r.err;

  r = run({"rpl", "0", "--index", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json rpl = Json::parse(r.out)["adapters"][0]["rpl"];
  EXPECT_EQ(rpl["domain"], 1);
  EXPECT_EQ(rpl["list_length"], 5);
  ASSERT_EQ(rpl["ports"].size(), 4u);
  EXPECT_EQ(rpl["ports"][0]["port_wwn"], "50:25:35:60:00:00:10:01");

  r = run({"rnid", "0", "--to", "50:25:35:60:00:00:10:01"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json rnid = Json::parse(r.out)["adapters"][0]["rnid"];
  EXPECT_EQ(rnid["size"], 72);
  EXPECT_EQ(rnid["node_wwn"], "50:25:35:60:00:00:10:00");
  EXPECT_EQ(rnid["topology"]["associated_type_name"], "storage device");

  r = run(
      {"rnid", "0", "--set", "ip-address=10.1.2.3", "--set", "udp-port=9000"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json mgmt = Json::parse(r.out)["adapters"][0]["rnid_management"];
  EXPECT_EQ(mgmt["ip_address"], "10.1.2.3");
  EXPECT_EQ(mgmt["udp_port"], 9000);
}

TEST(HbainfoSim, TheSummaryHasStatisticsAndTheNameServer) {
  const Result json = RunTool(WithLibrary({"--sim", "--json"}));
  ASSERT_TRUE(Json::accept(json.out)) << json.out << json.err;
  const Json doc = Json::parse(json.out);
  ASSERT_TRUE(NoError(doc));
  ASSERT_EQ(json.code, 0) << json.err;
  const Json& port = doc["adapters"][0]["ports"][0];
  EXPECT_EQ(port["statistics"]["link_failure_count"], 2);
  EXPECT_EQ(port["fcp_statistics"]["input_requests"], 18230);
  EXPECT_EQ(port["fabric"]["ports"].size(), 5u);

  const Result text = RunTool(WithLibrary({"--sim"}));
  ASSERT_EQ(text.code, 0) << text.err;
  for (const char* line : {
           "\n      Link failures               2\n",
           "\n  Name server of port 0\n",
           "\n    0x010400  50:25:35:60:00:00:10:01  50:25:35:60:00:00:10:00\n",
           "\n    not attached to a fabric (L_Port)\n",
       }) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line;
  }
}

// The units of sim/topologies/default.json, in walk order: adapter 0's
// disk array (LUNs 0-3), the older box whose LUNs the INQUIRY probe finds
// (LUN 2 has no OS device), the tape and the changer; adapter 1's two loop
// targets.
struct ExpectedUnit {
  // Empty for a unit the operating system has no device for; the text table shows "-" in its
  // place.
  const char* name;
  unsigned target, lun;
  unsigned fcId;
  const char* portWwn;
  const char* type;
};
const std::vector<ExpectedUnit> kDefaultUnits[2] = {
    {{"\\\\.\\PhysicalDrive1", 0, 0, 0x010400, "50:25:35:60:00:00:10:01",
      "disk"},
     {"\\\\.\\PhysicalDrive2", 0, 1, 0x010400, "50:25:35:60:00:00:10:01",
      "disk"},
     {"\\\\.\\PhysicalDrive3", 0, 2, 0x010400, "50:25:35:60:00:00:10:01",
      "disk"},
     {"\\\\.\\PhysicalDrive4", 0, 3, 0x010400, "50:25:35:60:00:00:10:01",
      "disk"},
     {"\\\\.\\PhysicalDrive5", 1, 0, 0x010500, "50:25:35:60:00:00:20:01",
      "disk"},
     {"\\\\.\\PhysicalDrive6", 1, 1, 0x010500, "50:25:35:60:00:00:20:01",
      "disk"},
     {"", 1, 2, 0x010500, "50:25:35:60:00:00:20:01", "disk"},
     {"\\\\.\\TAPE0", 2, 0, 0x010600, "50:25:35:60:00:00:30:01", "tape"},
     {"\\\\.\\Changer0", 3, 0, 0x010700, "50:25:35:60:00:00:40:01", "changer"}},
    {{"\\\\.\\PhysicalDrive7", 0, 0, 0xE8, "50:25:35:60:00:00:50:01", "disk"},
     {"\\\\.\\PhysicalDrive8", 0, 1, 0xE8, "50:25:35:60:00:00:50:01", "disk"},
     {"\\\\.\\PhysicalDrive9", 1, 0, 0xE4, "50:25:35:60:00:00:60:01", "disk"}},
};

// Shared by the luns command and the summary, whose tables must be equal. An assertion that fails
// in here ends only this function, and the calling test carries on with its own checks.
void ExpectDefaultUnits(const Json& adapters) {
  ASSERT_EQ(adapters.size(), 2u);
  for (std::size_t a = 0; a < 2; ++a) {
    const Json& luns = adapters[a]["luns"];
    ASSERT_EQ(luns.size(), kDefaultUnits[a].size()) << a;
    for (std::size_t k = 0; k < luns.size(); ++k) {
      const ExpectedUnit& x = kDefaultUnits[a][k];
      // Names the unit in a failure message: "0/6" is the seventh unit of the first adapter.
      SCOPED_TRACE(std::to_string(a) + "/" + std::to_string(k));
      EXPECT_EQ(luns[k]["os_device_name"], x.name);
      EXPECT_EQ(luns[k]["scsi_bus"], 0);
      EXPECT_EQ(luns[k]["scsi_target"], x.target);
      EXPECT_EQ(luns[k]["scsi_os_lun"], x.lun);
      EXPECT_EQ(luns[k]["fc_id"], x.fcId);
      EXPECT_EQ(luns[k]["port_wwn"], x.portWwn);
      // The eight LUN bytes as sixteen hexadecimal digits: a zero byte, the LUN in the second byte
      // and six zero bytes. LUN 3 gives digits 3 / 16 = 0 and 3 % 16 = 3, so "0003000000000000".
      // This works for LUNs below 256.
      EXPECT_EQ(luns[k]["fcp_lun"],
                "00" + std::string(1, "0123456789abcdef"[x.lun / 16]) +
                    std::string(1, "0123456789abcdef"[x.lun % 16]) +
                    "000000000000");
      EXPECT_EQ(luns[k]["device_type_name"], x.type);
      EXPECT_EQ(luns[k]["qualifier"], 0);
      // Only the presence of an identifier is checked, not its value.
      EXPECT_TRUE(luns[k]["luid"].is_string());
    }
  }
}

TEST(HbainfoSim, LunsListsEveryUnitWithItsOsDeviceName) {
  const Result json = RunTool(WithLibrary({"luns", "--sim", "--json"}));
  ASSERT_TRUE(Json::accept(json.out)) << json.out << json.err;
  const Json doc = Json::parse(json.out);
  ASSERT_TRUE(NoError(doc));
  ASSERT_EQ(json.code, 0) << json.err;
  ExpectDefaultUnits(doc["adapters"]);
  EXPECT_EQ(json.err, "");

  // The text table; the progress line stays away when the error stream is
  // not a terminal.
  const Result text = RunTool(WithLibrary({"luns", "--sim"}));
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  for (const char* line : {
           "\n  LUNs\n    OS device name      B/T/L  FC ID     Port WWN    "
           "             FCP LUN           Type     Vendor   Product      "
           "Capacity\n",
           // Not ready: READ CAPACITY gets CHECK CONDITION.
           "\n    \\\\.\\PhysicalDrive4  0/0/3  0x010400  "
           "50:25:35:60:00:00:10:01  0003000000000000  disk     SARVEL   "
           "SVD-ARRAY    -\n",
           "\n    -                   0/1/2  0x010500  "
           "50:25:35:60:00:00:20:01  0002000000000000  disk     OLDSTOR  "
           "JBOD-200     2.0 GiB\n",
           "\n    \\\\.\\Changer0        0/3/0  0x010700  "
           "50:25:35:60:00:00:40:01  0000000000000000  changer  SARVEL   "
           "SVC-LIBRARY  -\n",
           "\n    \\\\.\\PhysicalDrive9  0/1/0  0x0000e4  "
           "50:25:35:60:00:00:60:01  0000000000000000  disk  SARVEL  "
           "SVD-LOOP  8.0 GiB\n",
       }) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
  }
}

TEST(HbainfoSim, TheSummaryCarriesEachAdaptersLunTable) {
  const Result r = RunTool(WithLibrary({"--sim", "--json"}));
  ASSERT_TRUE(Json::accept(r.out)) << r.out << r.err;
  const Json doc = Json::parse(r.out);
  ASSERT_TRUE(NoError(doc));
  ASSERT_EQ(r.code, 0) << r.err;
  ExpectDefaultUnits(doc["adapters"]);
  EXPECT_EQ(r.err, "");
}

TEST(HbainfoSim, InquiryDecodesTheStandardDataAndThePages) {
  const std::vector<std::string> unit = {"inquiry", "Sarvel-svfmpd-1",
                                         "50:25:35:60:00:00:10:01", "1"};
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = unit;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--sim");
    return RunTool(WithLibrary(args));
  };
  Result r = run({"--json"});
  ASSERT_TRUE(Json::accept(r.out)) << r.out << r.err;
  Json doc = Json::parse(r.out);
  ASSERT_TRUE(NoError(doc));
  ASSERT_EQ(r.code, 0) << r.err;
  const Json& standard = doc["adapters"][0]["inquiry"];
  EXPECT_EQ(standard["fcp_lun"], "0001000000000000");
  EXPECT_EQ(standard["peripheral_device_type"], 0);
  EXPECT_EQ(standard["peripheral_qualifier"], 0);
  EXPECT_EQ(standard["vendor"], "SARVEL");
  EXPECT_EQ(standard["product"], "SVD-ARRAY");
  EXPECT_EQ(standard["revision"], "0100");
  EXPECT_EQ(standard["length"], 36);

  r = run({"--page", "0x80", "--json"});
  doc = Json::parse(r.out);
  EXPECT_EQ(doc["adapters"][0]["inquiry"]["serial_number"], "SV0010010001");
  // The usual short names and four-digit hex name the same pages.
  r = run({"--page", "sn", "--json"});
  doc = Json::parse(r.out);
  EXPECT_EQ(doc["adapters"][0]["inquiry"]["serial_number"], "SV0010010001");
  r = run({"--page", "0x0080"});
  EXPECT_NE(r.out.find(", page 0x80, unit serial number (sn)\n"),
            std::string::npos)
      << r.out;
  r = run({"--page", "0", "--json"});
  doc = Json::parse(r.out);
  EXPECT_EQ(doc["adapters"][0]["inquiry"]["supported_pages"],
            Json::parse("[0, 128, 131]"));
  r = run({"--page", "0x83", "--json"});
  doc = Json::parse(r.out);
  const Json& ids = doc["adapters"][0]["inquiry"]["designators"];
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0]["association"], "logical unit");
  EXPECT_EQ(ids[0]["type"], "NAA");
  EXPECT_EQ(ids[0]["value"], "60253560356000001001000000000001");
  EXPECT_EQ(ids[1]["association"], "target port");
  EXPECT_EQ(ids[1]["value"], "5025356000001001");

  r = run({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n    Device type  disk (0x00)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n    Product      SVD-ARRAY\n"), std::string::npos);
  r = run({"--raw"});
  EXPECT_NE(r.out.find("\n    0000  00 00 05 12 1f 00 00 02 53 41 52 56 45 4c "
                       "20 20  ........SARVEL  \n"),
            std::string::npos)
      << r.out;
  // --raw -o FILE: the bytes themselves, as the JSON's "data" has them.
  char dir[] = "/tmp/hbainfo-raw-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/page83.bin";
  r = run({"--page", "di", "--raw", "-o", file, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  doc = Json::parse(r.out);
  const Json& page = doc["adapters"][0]["inquiry"];
  EXPECT_EQ(page["raw_file"], file);
  std::FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string bytes;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    bytes += hex;
  }
  std::fclose(f);
  EXPECT_EQ(bytes, page["data"].get<std::string>());
  EXPECT_EQ(bytes.substr(0, 8), "00830020");  // page 0x83, 32 bytes after
  r = run({"--page", "di", "--raw", "-o", file});
  EXPECT_NE(r.out.find("\n    36 bytes written to " + file + "\n"),
            std::string::npos)
      << r.out;
  // A file that cannot be written fails the command.
  r = run({"--raw", "-o", std::string(dir) + "/no/such/dir/x.bin"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.err.find("cannot write the INQUIRY data to "), std::string::npos)
      << r.err;
  std::remove(file.c_str());
  rmdir(dir);
}

TEST(HbainfoSim, ListShowsEveryPortOnALine) {
  const Result r = RunTool(WithLibrary({"list", "--sim"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Adapter          Port  Port WWN                 "
                        "Node WWN                 State   Speed     Type    "
                        "OS device name\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\nSarvel-svfmpd-2  0     21:00:02:53:56:41:10:02  "
                       "20:00:02:53:56:41:10:02  online  2 Gbit/s  L_Port  "
                       "\\\\.\\Scsi5:\n"),
            std::string::npos)
      << r.out;
}

TEST(HbainfoSim, ReportLunsReadCapacityAndACheckConditionInWords) {
  Result r = RunTool(WithLibrary(
      {"reportluns", "0", "50:25:35:60:00:00:20:01", "--sim", "--json"}));
  ASSERT_TRUE(Json::accept(r.out)) << r.out << r.err;
  Json doc = Json::parse(r.out);
  ASSERT_TRUE(NoError(doc));
  // The older box does not answer REPORT LUNS: its list is the probe's.
  const Json& list = doc["adapters"][0]["report_luns"];
  EXPECT_EQ(list["list_length"], 24);
  ASSERT_EQ(list["luns"].size(), 3u);
  EXPECT_EQ(list["luns"][2]["fcp_lun"], "0002000000000000");
  EXPECT_EQ(list["luns"][2]["lun"], 2);

  r = RunTool(WithLibrary(
      {"readcap", "0", "50:25:35:60:00:00:10:01", "2", "--sim", "--json"}));
  doc = Json::parse(r.out);
  const Json& cap = doc["adapters"][0]["read_capacity"];
  EXPECT_EQ(cap["blocks"], 20971520);
  EXPECT_EQ(cap["block_size"], 4096);
  EXPECT_EQ(cap["capacity_bytes"], 85899345920ull);
  EXPECT_EQ(cap["capacity"], "80.0 GiB");
  r = RunTool(
      WithLibrary({"readcap", "0", "50:25:35:60:00:00:10:01", "2", "--sim"}));
  EXPECT_NE(r.out.find("\n    Capacity    85899345920 bytes (80.0 GiB)\n"),
            std::string::npos)
      << r.out;

  // LUN 3 is becoming ready.
  r = RunTool(
      WithLibrary({"readcap", "0", "50:25:35:60:00:00:10:01", "3", "--sim"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "hbainfo: HBA_ScsiReadCapacityV2(Sarvel-svfmpd-1, "
            "50:25:35:60:00:00:10:01, LUN 0003000000000000) failed: "
            "HBA_STATUS_SCSI_CHECK_CONDITION (9): NOT READY, LOGICAL UNIT IS "
            "IN PROCESS OF BECOMING READY (sense key 0x2, ASC 0x04, ASCQ "
            "0x01)\n");
  r = RunTool(WithLibrary(
      {"readcap", "0", "50:25:35:60:00:00:10:01", "3", "--sim", "--json"}));
  EXPECT_EQ(r.code, 1);
  doc = Json::parse(r.out);
  const Json& sense = doc["error"]["sense"];
  EXPECT_EQ(sense["sense_key_name"], "NOT READY");
  EXPECT_EQ(sense["asc"], 4);
  EXPECT_EQ(sense["ascq"], 1);
  EXPECT_EQ(sense["bytes"], "700002000000000a00000000040100000000");

  // A port the adapter does not list is a missing port.
  r = RunTool(
      WithLibrary({"reportluns", "0", "50:25:35:60:00:00:99:01", "--sim"}));
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err,
            "hbainfo: no port discovered by Sarvel-svfmpd-1 has the WWN "
            "50:25:35:60:00:00:99:01 (HBA_ScsiReportLUNsV2: "
            "HBA_STATUS_ERROR_ARG (4))\n");
}

}  // namespace

// --- events --watch ---

namespace watch {

// Runs a program to its end, its output thrown away; its exit code.
int RunQuietly(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const std::string& a : argv)
    cmd += (cmd.empty() ? "" : " ") + ShellQuote(a);
  cmd += " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// svfsim serving the default topology on a socket of its own, for one
// test; stopped at the end.
class Simulator {
 public:
  Simulator()
      : socket_("/tmp/hbainfo-watch-" + std::to_string(getpid()) + ".sock") {
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(SVFSIM_PATH, "svfsim", "--topology", DEFAULT_TOPOLOGY, "--socket",
            socket_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // A loaded machine may take a while to start it.
    for (int i = 0; i < 3000 && !control_.Connect(socket_); ++i) usleep(10000);
  }
  ~Simulator() {
    // A host that cannot be asked to stop (never reached) is killed, so
    // that a failed test does not wait for it for ever.
    if (!control_.connected() || control_.RequestStop() != 0) {
      if (pid_ > 0) kill(pid_, SIGKILL);
    }
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  bool ok() { return control_.connected(); }
  const std::string& socket() const { return socket_; }
  // Ends the host as a signal does (it is waited for at the end).
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Waits until the library has switched adapter a's reporting on.
  bool WaitRegistered(std::uint32_t a) {
    for (int i = 0; i < 3000; ++i) {
      bool registered = false;
      std::uint32_t pending = 0;
      if (control_.EventState(a, &registered, &pending) == 0 && registered) {
        return true;
      }
      usleep(10000);
    }
    return false;
  }
  // "svfsim ctl --socket SOCKET args...".
  int Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {SVFSIM_PATH, "ctl", "--socket", socket_});
    return RunQuietly(args);
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
  svfsim::ControlClient control_;
};

}  // namespace watch

// A host stopped normally (SIGTERM) while it holds a request of the tool
// is the same as one killed: "went away", exit code 3.
TEST(HbainfoHost, AHostStoppedDuringACallWentAwayWhateverTheSignal) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    watch::Simulator sim;
    ASSERT_TRUE(sim.ok());
    // Every driver command of adapter 0 answers after 3 s: the open of
    // the adapter is under way when the host is stopped.
    ASSERT_EQ(sim.Ctl({"fault", "2", "all", "--delay", "3000"}), 0);
    Result r;
    std::thread tool([&] {
      r = RunTool(WithLibrary({"adapters", "0"}),
                  {"SVFHBA_HOST=" + sim.socket()}, 60);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    sim.Signal(sig);
    tool.join();
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("hbainfo: the adapter host at " + sim.socket() +
                         " went away during the command ("),
              std::string::npos)
        << r.err;
  }
}

TEST(HbainfoWatch, BadCommandLinesAndNoHost) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"events", "--duration", "5"},
        std::vector<std::string>{"events", "--watch", "--duration", "0"},
        std::vector<std::string>{"adapters", "--watch"}}) {
    SCOPED_TRACE(args.back());
    // In turn a duration without --watch, a duration of zero, and --watch on a command that cannot
    // watch.
    EXPECT_EQ(RunTool(WithLibrary(args)).code, 2);
  }
  const Result r =
      RunTool(WithLibrary({"--json", "events", "--watch", "--duration", "1"}),
              {"SVFHBA_HOST=/tmp/hbainfo-test-no-host-here.sock"});
  EXPECT_EQ(r.code, 3) << r.err;
  // A watch that cannot start answers with a single error document, not with event lines.
  ASSERT_TRUE(Json::accept(r.out)) << r.out;
  EXPECT_EQ(Json::parse(r.out)["error"]["exit_code"], 3);
}

// A host killed and started again under the watch: lost and back are said
// (in JSON as lines of their own), and the watch registers on the new host
// (which sees the library switch the adapter's reporting on again).
TEST(HbainfoWatch, SaysWhenTheHostIsLostAndRegistersAgainWhenItIsBack) {
  auto sim = std::make_unique<watch::Simulator>();
  ASSERT_TRUE(sim->ok());
  const std::string socket = sim->socket();
  Result json, text;
  std::thread watchers[] = {
      std::thread([&] {
        json = RunTool(
            WithLibrary({"--json", "events", "--watch", "--duration", "14"}),
            {"SVFHBA_HOST=" + socket});
      }),
      std::thread([&] {
        text = RunTool(WithLibrary({"events", "--watch", "--duration", "14"}),
                       {"SVFHBA_HOST=" + socket});
      })};
  const bool registered = sim->WaitRegistered(0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  sim->Signal(SIGKILL);
  sim.reset();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  sim = std::make_unique<watch::Simulator>();
  const bool again = sim->ok() && sim->WaitRegistered(0);
  for (std::thread& t : watchers) t.join();
  ASSERT_TRUE(registered);
  EXPECT_TRUE(again) << "the watch did not register on the new host";
  for (const Result* r : {&json, &text}) {
    EXPECT_EQ(r->code, 0) << r->err;
    EXPECT_NE(r->err.find("hbainfo: lost the adapter host: no adapter host "
                          "at " +
                          socket),
              std::string::npos)
        << r->err;
    EXPECT_NE(r->err.find("hbainfo: the adapter host at " + socket +
                          " is back; watching Sarvel-svfmpd-1, "
                          "Sarvel-svfmpd-2 again"),
              std::string::npos)
        << r->err;
  }
  std::vector<std::string> states;
  std::istringstream lines(json.out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(Json::accept(line)) << line;
    const Json e = Json::parse(line);
    if (e.contains("host")) states.push_back(e["host"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"lost", "back"})) << json.out;
}

// The one run that waits for the library's real poll (twenty seconds).
TEST(HbainfoWatch, ShowsTheQueuedEventsAndAPortStateChangeMadeMeanwhile) {
  watch::Simulator sim;
  ASSERT_TRUE(sim.ok());
  Result r;
  std::thread watcher([&] {
    r = RunTool(
        WithLibrary({"--json", "events", "--watch", "--duration", "24"}),
        {"SVFHBA_HOST=" + sim.socket()});
  });
  // The watcher is joined whatever happens, before any assertion returns.
  const bool registered = sim.WaitRegistered(0);
  if (registered) {
    EXPECT_EQ(sim.Ctl({"port-state", "2", "offline"}), 0);
  }
  watcher.join();
  ASSERT_TRUE(registered) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("hbainfo: watching Sarvel-svfmpd-1, Sarvel-svfmpd-2"),
            std::string::npos)
      << r.err;

  // Each line one event: (adapter, event, detail).
  std::vector<std::string> seen;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(Json::accept(line)) << line;
    const Json e = Json::parse(line);
    std::string detail;
    if (e["event"] == "PORT_FABRIC")
      detail = std::to_string(e["fabric_port_id"].get<unsigned>());
    if (e["callback"] == "link")
      detail = e["report"].get<std::string>().substr(0, 32);
    seen.push_back(e["adapter"]["name"].get<std::string>() + " " +
                   e["event"].get<std::string>() +
                   (detail.empty() ? "" : " " + detail));
  }
  // The default topology's queued events (adapter 0: link up, an RSCN, an
  // RLIR; adapter 1: link up, LIP), then the port going offline.
  const std::vector<std::string> expected = {
      "Sarvel-svfmpd-1 PORT_ONLINE",
      "Sarvel-svfmpd-1 PORT_FABRIC 66560",
      "Sarvel-svfmpd-1 PORT_UNKNOWN",
      "Sarvel-svfmpd-1 LINK_INCIDENT 79000000111004205025356000001001",
      "Sarvel-svfmpd-1 PORT_OFFLINE",
      "Sarvel-svfmpd-2 PORT_ONLINE",
      "Sarvel-svfmpd-2 PORT_UNKNOWN",
  };
  std::vector<std::string> sorted = seen;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) {
                     return a.substr(0, 15) < b.substr(0, 15);
                   });
  EXPECT_EQ(sorted, expected) << r.out;
}
