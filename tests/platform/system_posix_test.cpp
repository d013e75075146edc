// What only the POSIX back-end promises: the debugger-output sink that
// SVFHBA_DEBUG_OUTPUT names, the process identifier across a fork, the
// library directory of a program that links the back-end itself, and
// where the named objects live: a host's store of the right owner, group
// and mode, else the account's private directory, of the right owner and
// mode.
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

// SVFHBA_HOST pointed, for one scope, at a socket path in a fresh directory
// where no host runs and no store is.
class NoHostHere {
 public:
  NoHostHere() {
    const char* v = std::getenv("SVFHBA_HOST");
    if (v != nullptr) previous_ = v, had_ = true;
    svftest::SetEnv("SVFHBA_HOST", socket().c_str());
  }
  ~NoHostHere() {
    svftest::SetEnv("SVFHBA_HOST", had_ ? previous_.c_str() : nullptr);
  }
  std::string socket() const { return (dir_.path() / "host.sock").string(); }
  std::string store() const { return socket() + ".store"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  svftest::TempDir dir_;
  std::string previous_;
  bool had_ = false;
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
// args: uid. Exit code 0 when a mutex could be made, 5 when refused.
SVF_CHILD_SCENARIO(MutexAsAccount) {
  const uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
  if (setgid(uid) != 0 || setuid(uid) != 0) return 20;
  Handle m = kInvalidHandle;
  const std::uint32_t e = MutexCreate("private-check", &m);
  if (e == kErrSuccess) MutexClose(m);
  return e == kErrSuccess ? 0 : e == kErrAccessDenied ? 5 : 21;
}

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
    ASSERT_TRUE(child.Spawn("MutexAsAccount", {std::to_string(uid)}));
    EXPECT_EQ(child.Wait(30000), c.exitCode);
    struct stat st {};
    ASSERT_EQ(lstat(user.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.link ? 0777u : c.mode) << "left as it was";
  }
  std::filesystem::remove_all(user);
}

// A host's store (beside its socket, include/svf/object_store.h): used when
// it is the host's (mode 2770, the group of the socket's directory, owned
// by root or that directory's owner), refused otherwise; a namespace in it
// is of the store's group, mode 2770, and its objects 0660.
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

}  // namespace
}  // namespace svf::plat
