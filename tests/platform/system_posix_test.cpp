// What only the POSIX back-end promises: the debugger-output sink that
// SVFHBA_DEBUG_OUTPUT names, the process identifier across a fork, the
// library directory of a program that links the back-end itself, and
// where the named objects live: a host's store of the right owner, group
// and mode, else the account's private directory, of the right owner and
// mode; names that another account took first in a directory anyone may
// write are passed by.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/env.h"
#include "support/scenario_child.h"
#include "svf/platform.h"
#ifndef SVF_NO_SIM_SERVER
#include "svfsim/host.h"
#include "svfsim/server.h"
#endif

namespace svf::plat {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SystemPosix, DebugOutputGoesToTheNamedSinkOrNowhere) {
  svftest::TempDir dir;
  const auto sink = dir.path() / "debug.txt";
  svftest::SetEnv("SVFHBA_DEBUG_OUTPUT", nullptr);
  EXPECT_FALSE(DebugOutputWanted());
  DebugOutput("lost\n");
  EXPECT_FALSE(std::filesystem::exists(sink));

  svftest::SetEnv("SVFHBA_DEBUG_OUTPUT", sink.string().c_str());
  EXPECT_TRUE(DebugOutputWanted());
  DebugOutput("SVFAPI2: one\n");
  DebugOutput("SVFAPI2: two");
  DebugOutput("\n");
  svftest::SetEnv("SVFHBA_DEBUG_OUTPUT", nullptr);
  EXPECT_EQ(ReadFile(sink), "SVFAPI2: one\nSVFAPI2: two\n");
}

// The identifiers are kept once read, and a fork's child reads its own.
TEST(SystemPosix, IdentifiersAreTheChildsOwnAfterFork) {
  ASSERT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(getpid()));
  ASSERT_EQ(CurrentThreadId(), static_cast<std::uint32_t>(gettid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool own =
        CurrentProcessId() == static_cast<std::uint32_t>(getpid()) &&
        CurrentThreadId() == static_cast<std::uint32_t>(gettid());
    _exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(getpid()));
  // Another thread has an identifier of its own.
  std::uint32_t other = 0;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, CurrentThreadId());
}

TEST(SystemPosix, LibraryDirectoryOfALinkedProgramIsItsOwn) {
  char buffer[4096];
  ASSERT_GT(LibraryDirectory(buffer, sizeof buffer), 0u);
  const auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(std::string(buffer), self.parent_path().string());
  EXPECT_EQ(PathSeparator(), '/');
  EXPECT_STREQ(LibraryFileName(), "libsvfcapi2.so.2");
}

// The base of the account's private directories, as the back-end picks it.
std::filesystem::path PrivateBase() {
  return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

// An environment variable set (or, with null, removed) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* v = std::getenv(name);
    if (v != nullptr) previous_ = v, had_ = true;
    svftest::SetEnv(name, value);
  }
  ~ScopedEnv() { svftest::SetEnv(name_, had_ ? previous_.c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string previous_;
  bool had_ = false;
};

// SVFHBA_HOST pointed, for one scope, at a socket path in a fresh directory
// where no host runs and no store is; and no runtime directory, so that
// the account's private directory is the one of the fixed name.
class NoHostHere {
 public:
  NoHostHere() : host_("SVFHBA_HOST", socket().c_str()) {}
  std::string socket() const { return (dir_.path() / "host.sock").string(); }
  std::string store() const { return socket() + ".store"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  svftest::TempDir dir_;
  ScopedEnv host_;
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", nullptr};
};

// Removes a path that a test made outside its temporary directories when
// the test ends, however it ends.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  std::filesystem::path path_;
};

// Makes path afresh a directory of that mode, owner and group; or, given
// `target`, makes target such a directory and path a link to it.
bool MakeDirectory(const std::filesystem::path& path, mode_t mode, uid_t owner,
                   gid_t group, const std::filesystem::path& target) {
  std::filesystem::remove_all(path);
  const auto& made = target.empty() ? path : target;
  if (!target.empty()) std::filesystem::remove_all(target);
  std::filesystem::create_directory(made);
  if (chown(made.c_str(), owner, group) != 0 ||
      chmod(made.c_str(), mode) != 0) {
    return false;
  }
  if (!target.empty()) std::filesystem::create_directory_symlink(target, path);
  return true;
}

TEST(SystemPosix, WithoutAStoreNamedObjectsAreTheOwnersOnlyAndTheirFilesStay) {
  NoHostHere noHost;
  svftest::IsolatedNamespace ns;  // a plain name: stored as it is
  Handle m = kInvalidHandle;
  ASSERT_EQ(MutexCreate("Owner_only-1", &m), kErrSuccess);
  const auto user = PrivateBase() / ("svfhba-" + std::to_string(geteuid()));
  const auto dir = user / ns.name();
  struct stat st {};
  ASSERT_EQ(stat(user.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((dir / "n-Owner_only-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Closing makes and removes nothing: the file waits for the next open,
  // which finds the mutex free, as a new one.
  MutexClose(m);
  ASSERT_TRUE(std::filesystem::exists(dir / "n-Owner_only-1"));
  ASSERT_EQ(MutexCreate("Owner_only-1", &m), kErrSuccess);
  EXPECT_EQ(MutexWait(m, 0), WaitResult::kAcquired);
  EXPECT_TRUE(MutexRelease(m));
  MutexClose(m);
  std::filesystem::remove_all(dir);
}

// A name whose last handle this process closed, and whose file was then
// removed (a sweep of files nobody holds) and made anew by another process,
// is that process's object when it is made here again.
TEST(SystemPosix, ANameWhoseFileWasRemovedMeanwhileOpensTheNewObject) {
  NoHostHere noHost;
  svftest::IsolatedNamespace ns;
  const auto dir =
      PrivateBase() / ("svfhba-" + std::to_string(geteuid())) / ns.name();
  Handle m = kInvalidHandle;
  ASSERT_EQ(MutexCreate("Swept", &m), kErrSuccess);
  MutexClose(m);
  ASSERT_TRUE(std::filesystem::remove(dir / "n-Swept"));

  Handle ready = kInvalidHandle;
  ASSERT_EQ(EventCreate("Swept-ready", &ready), kErrSuccess);
  svftest::Child child;
  ASSERT_TRUE(
      child.Spawn("HoldAndHang", {"Swept", "Swept-map", "Swept-ready"}));
  ASSERT_EQ(EventWait(ready, 30000), WaitResult::kAcquired)
      << "child exit code " << child.Wait(0);
  ASSERT_EQ(MutexCreate("Swept", &m), kErrSuccess);
  EXPECT_EQ(MutexWait(m, 0), WaitResult::kTimedOut) << "the child owns it";
  child.Kill();
  EXPECT_EQ(MutexWait(m, 30000), WaitResult::kAbandoned);
  EXPECT_TRUE(MutexRelease(m));
  MutexClose(m);
  EventClose(ready);
  std::filesystem::remove_all(dir);
}

// The account's private directory must be its own and shut to others
// before anything is made in it; the account here is a child that takes a
// user id of no real account (ids apart from other test processes').
// args: uid, then environment settings of the account's processes:
// "NAME=value", or "NAME" to remove it. Exit code 0 when a mutex could be
// made and another process of the account (same environment) finds it
// busy while this one owns it, 5 when refused, 6 when that other process
// found another mutex.
SVF_CHILD_SCENARIO(MutexAsAccount) {
  const uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
  if (setgid(uid) != 0 || setuid(uid) != 0) return 20;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::size_t eq = args[i].find('=');
    if (eq == std::string::npos) {
      svftest::SetEnv(args[i].c_str(), nullptr);
    } else {
      svftest::SetEnv(args[i].substr(0, eq).c_str(), args[i].c_str() + eq + 1);
    }
  }
  Handle m = kInvalidHandle;
  const std::uint32_t e = MutexCreate("private-check", &m);
  if (e != kErrSuccess) return e == kErrAccessDenied ? 5 : 21;
  int code = 22;
  if (MutexWait(m, 0) == WaitResult::kAcquired) {
    svftest::Child other;
    code = other.Spawn("MutexIsBusy") && other.Wait(30000) == 0 ? 0 : 6;
    MutexRelease(m);
  }
  MutexClose(m);
  return code;
}

// 0 when the mutex of MutexAsAccount is owned by another process.
SVF_CHILD_SCENARIO(MutexIsBusy) {
  Handle m = kInvalidHandle;
  if (MutexCreate("private-check", &m) != kErrSuccess) return 1;
  const WaitResult r = MutexWait(m, 0);
  if (r == WaitResult::kAcquired) MutexRelease(m);
  MutexClose(m);
  return r == WaitResult::kTimedOut ? 0 : 2;
}

// Another account takes a name first. args: uid, path, mode (octal).
// Makes path a directory of that account and mode; exit code 0 when made.
SVF_CHILD_SCENARIO(DirectoryAsAccount) {
  const uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
  if (setgid(uid) != 0 || setuid(uid) != 0) return 20;
  const mode_t mode = static_cast<mode_t>(std::stoul(args.at(2), nullptr, 8));
  if (mkdir(args.at(1).c_str(), 0700) != 0) return 1;
  return chmod(args.at(1).c_str(), mode) == 0 ? 0 : 2;
}

// With no home of its own to fall back on (HOME=/), every wrong one is
// refused; what a home changes is below.
TEST(SystemPosix, APrivateDirectoryOfTheWrongOwnerOrModeIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "runs a child as another account: root only";
  NoHostHere noHost;
  svftest::IsolatedNamespace ns;
  const uid_t uid = 300000 + static_cast<uid_t>(getpid() % 100000);
  const auto user = PrivateBase() / ("svfhba-" + std::to_string(uid));
  const auto elsewhere = noHost.dir() / "elsewhere";
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    bool link;
    int exitCode;
  };
  const Case cases[] = {
      {"its own, 0700", 0700, uid, false, 0},
      {"its own, open to the group and others", 0755, uid, false, 5},
      {"its own, writable by the group", 0770, uid, false, 5},
      {"another account's, 0700", 0700, uid + 1, false, 5},
      {"a link to its own, 0700", 0700, uid, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(MakeDirectory(user, c.mode, c.owner, c.owner,
                              c.link ? elsewhere : std::filesystem::path()));
    svftest::Child child;
    ASSERT_TRUE(child.Spawn(
        "MutexAsAccount", {std::to_string(uid), "HOME=/", "XDG_RUNTIME_DIR"}));
    EXPECT_EQ(child.Wait(30000), c.exitCode);
    struct stat st {};
    ASSERT_EQ(lstat(user.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.link ? 0777u : c.mode) << "left as it was";
  }
  std::filesystem::remove_all(user);
}

// A host's store (beside its socket, platform/posix/object_store.h): used
// when it is the host's (mode 2770, the group of the socket's directory,
// owned by root or that directory's owner), refused otherwise; a namespace
// in it is of the store's group, mode 2770, and its objects 0660.
TEST(SystemPosix, ObjectsLiveInTheHostsStoreWhenItIsRightAndNowhereOtherwise) {
  if (geteuid() != 0)
    GTEST_SKIP() << "gives directories to other ids: root only";
  NoHostHere host;
  svftest::IsolatedNamespace ns;
  const gid_t group = 300000 + static_cast<gid_t>(getpid() % 100000);
  ASSERT_EQ(chown(host.dir().c_str(), 0, group), 0);
  ASSERT_EQ(chmod(host.dir().c_str(), 0750), 0);
  const std::filesystem::path store = host.store();
  const auto other = host.dir() / "other";
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool link;
    bool used;
  };
  const Case cases[] = {
      {"root's, of the group, 2770", 02770, 0, group, false, true},
      {"without the setgid bit", 0770, 0, group, false, false},
      {"open to others", 02777, 0, group, false, false},
      {"of another group", 02770, 0, group + 1, false, false},
      {"of another account", 02770, group, group, false, false},
      {"a link to a right one", 02770, 0, group, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(MakeDirectory(store, c.mode, c.owner, c.group,
                              c.link ? other : std::filesystem::path()));
    const auto made = c.link ? other : store;
    const auto sink = host.dir() / "debug.txt";
    std::filesystem::remove(sink);
    svftest::SetEnv("SVFHBA_DEBUG_OUTPUT", sink.string().c_str());
    Handle m = kInvalidHandle;
    const std::uint32_t e = MutexCreate("in-store", &m);
    svftest::SetEnv("SVFHBA_DEBUG_OUTPUT", nullptr);
    EXPECT_EQ(e, c.used ? kErrSuccess : kErrAccessDenied);
    EXPECT_EQ(m == kInvalidHandle, !c.used);
    if (e != kErrSuccess) {
      EXPECT_FALSE(std::filesystem::exists(made / ns.name())) << "made nothing";
      // Someone looking for why the library would not load is told.
      const std::string told = ReadFile(sink);
      EXPECT_NE(
          told.find("named objects refused: " + store.string() + ": owner "),
          std::string::npos)
          << told;
      continue;
    }
    EXPECT_FALSE(std::filesystem::exists(sink));
    struct stat st {};
    ASSERT_EQ(stat((store / ns.name()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_EQ(st.st_gid, group);
    ASSERT_EQ(stat((store / ns.name() / "n-in-store").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, group);
    MutexClose(m);

    // A namespace directory that others may enter is not used either.
    ASSERT_EQ(chmod((store / ns.name()).c_str(), 02775), 0);
    EXPECT_EQ(MutexCreate("in-store", &m), kErrAccessDenied);
    EXPECT_EQ(m, kInvalidHandle);
  }
}

// The private directory where no host has made a store: the account's
// runtime directory when it is the account's own and shut to others, else
// the fixed name in /dev/shm, else, once another account has taken that
// name first (a child of another uid squats it), the account's home. Two
// processes of the account with the same environment share one mutex
// wherever it lives; nothing is made in the squatter's directory; the
// debugger output says what was passed by.
TEST(SystemPosix, ANameAnotherAccountTookFirstIsPassedByForAPrivateOne) {
  if (geteuid() != 0)
    GTEST_SKIP() << "runs children as other accounts: root only";
  NoHostHere noHost;
  svftest::IsolatedNamespace ns;
  const uid_t uid = 300000 + static_cast<uid_t>(getpid() % 100000);
  const uid_t squatter = uid + 1;
  const auto fixed = PrivateBase() / ("svfhba-" + std::to_string(uid));
  const RemovedAtEnd removeFixed(fixed);
  enum class Where { kNowhere, kRuntime, kFixed, kHome };
  enum class Runtime { kUnset, kOwn, kOpen, kOthers };
  struct Case {
    const char* what;
    bool squatted;
    Runtime runtime;
    bool home;  // a home of the account's own, else HOME=/
    int exitCode;
    Where where;
  };
  const Case cases[] = {
      {"nothing taken: the fixed name", false, Runtime::kUnset, true, 0,
       Where::kFixed},
      {"the fixed name taken: the home", true, Runtime::kUnset, true, 0,
       Where::kHome},
      {"the fixed name taken, no home of its own: refused", true,
       Runtime::kUnset, false, 5, Where::kNowhere},
      {"a runtime directory of its own: there, taken or not", true,
       Runtime::kOwn, false, 0, Where::kRuntime},
      {"a runtime directory open to others: passed by", true, Runtime::kOpen,
       true, 0, Where::kHome},
      {"another account's runtime directory: passed by", false,
       Runtime::kOthers, true, 0, Where::kFixed},
  };
  svftest::TempDir work;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = work.path() / std::to_string(n++);
    const auto home = dir / "home";
    const auto runtime = dir / "run";
    const auto sink = dir / "debug.txt";
    ASSERT_TRUE(MakeDirectory(dir, 0700, uid, uid, {}));
    ASSERT_TRUE(MakeDirectory(home, 0700, uid, uid, {}));
    if (c.runtime != Runtime::kUnset) {
      const uid_t owner = c.runtime == Runtime::kOthers ? squatter : uid;
      ASSERT_TRUE(MakeDirectory(runtime,
                                c.runtime == Runtime::kOpen ? 0755 : 0700,
                                owner, owner, {}));
    }
    std::filesystem::remove_all(fixed);
    if (c.squatted) {
      svftest::Child squat;
      ASSERT_TRUE(squat.Spawn("DirectoryAsAccount", {std::to_string(squatter),
                                                     fixed.string(), "700"}));
      ASSERT_EQ(squat.Wait(30000), 0);
    }
    svftest::Child child;
    ASSERT_TRUE(child.Spawn(
        "MutexAsAccount",
        {std::to_string(uid), "HOME=" + (c.home ? home.string() : "/"),
         c.runtime == Runtime::kUnset ? "XDG_RUNTIME_DIR"
                                      : "XDG_RUNTIME_DIR=" + runtime.string(),
         "SVFHBA_DEBUG_OUTPUT=" + sink.string()}));
    EXPECT_EQ(child.Wait(60000), c.exitCode);

    // Where it went: that directory is the account's, 0700.
    const std::filesystem::path expected =
        c.where == Where::kRuntime ? runtime / "svfhba"
        : c.where == Where::kFixed ? fixed
        : c.where == Where::kHome  ? home / ".svfhba"
                                   : std::filesystem::path();
    for (const auto& place : {runtime / "svfhba", home / ".svfhba"}) {
      if (place != expected) {
        EXPECT_FALSE(std::filesystem::exists(place)) << place;
      }
    }
    struct stat st {};
    if (!expected.empty()) {
      ASSERT_EQ(lstat(expected.c_str(), &st), 0) << expected;
      EXPECT_EQ(st.st_uid, uid);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    const std::string told = ReadFile(sink);
    if (c.squatted) {
      // The squatter's directory is as it made it, with nothing in it.
      ASSERT_EQ(lstat(fixed.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, squatter);
      EXPECT_TRUE(std::filesystem::is_empty(fixed));
      if (c.where != Where::kRuntime) {
        EXPECT_NE(told.find("named objects: " + fixed.string() + ": owner " +
                            std::to_string(squatter)),
                  std::string::npos)
            << told;
      }
    } else if (c.where == Where::kFixed) {
      ASSERT_EQ(lstat(fixed.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, uid);
    }
    if (c.where == Where::kHome) {
      EXPECT_NE(told.find("named objects: kept in " + expected.string()),
                std::string::npos)
          << told;
    }
    if (c.exitCode == 5) {
      EXPECT_NE(told.find("named objects refused: "), std::string::npos)
          << told;
    }
  }
}

#ifndef SVF_NO_SIM_SERVER
// Beside a socket in a directory that anyone may write, another account
// may make the store's name first (a child of another uid does): the host
// serves all the same, without a store, and the library of root and of
// another account load all the same, in their private directories;
// nothing is made in the squatter's store, and the host leaves it be.
TEST(SystemPosix, AStoreTakenFirstBesideASocketAnyoneMayReachIsPassedBy) {
  if (geteuid() != 0)
    GTEST_SKIP() << "runs children as other accounts: root only";
  NoHostHere host;
  svftest::IsolatedNamespace ns;
  ASSERT_EQ(chmod(host.dir().c_str(), 01777), 0);
  const uid_t uid = 300000 + static_cast<uid_t>(getpid() % 100000);
  const uid_t squatter = uid + 1;
  const std::filesystem::path store = host.store();
  const RemovedAtEnd removePrivate(PrivateBase() /
                                   ("svfhba-" + std::to_string(uid)));
  {
    svftest::Child squat;
    ASSERT_TRUE(squat.Spawn("DirectoryAsAccount", {std::to_string(squatter),
                                                   store.string(), "2770"}));
    ASSERT_EQ(squat.Wait(30000), 0);
  }
  svfsim::ServerOptions options;
  options.endpoint = host.socket();
  svfsim::Server server(svfsim::Host::Default(), options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  const auto sink = host.dir() / "debug.txt";
  Handle m = kInvalidHandle;
  {
    ScopedEnv debug("SVFHBA_DEBUG_OUTPUT", sink.string().c_str());
    EXPECT_EQ(MutexCreate("beside-a-taken-store", &m), kErrSuccess);
  }
  MutexClose(m);
  EXPECT_NE(ReadFile(sink).find("named objects: " + store.string() +
                                ": owner " + std::to_string(squatter)),
            std::string::npos)
      << ReadFile(sink);
  svftest::Child child;
  ASSERT_TRUE(child.Spawn("MutexAsAccount",
                          {std::to_string(uid), "HOME=/", "XDG_RUNTIME_DIR"}));
  EXPECT_EQ(child.Wait(60000), 0);
  EXPECT_TRUE(std::filesystem::is_empty(store));
  server.Stop();
  struct stat st {};
  ASSERT_EQ(lstat(store.c_str(), &st), 0) << "the host left it be";
  EXPECT_EQ(st.st_uid, squatter);
}
#endif

}  // namespace
}  // namespace svf::plat
