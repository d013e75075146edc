// Process attach and detach across processes: the process slots of the
// event store, what a refused process keeps, the attach log.
//
// Every child is a separate process (attach_child) that loads the library
// or runs the core's attach directly. The test watches the shared store
// through its own view of both mappings, opened by name in the same
// namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/held_objects.h"
#include "support/unix_link.h"
#include "svf/platform.h"
#include "svf/process_state.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using svftest::ChildProcess;

const std::string kChildProgram = SVF_ATTACH_CHILD;
const std::string kLibrary = SVF_ATTACH_LIBRARY;

const std::string kLoaded = "loaded 0";
#ifdef _WIN32
// LoadLibrary fails when the entry routine refuses the process.
const std::string kRefusedPrefix = "refused ";
#else
// A shared library always loads; its registration then answers
// HBA_STATUS_ERROR (1).
const std::string kRefusedPrefix = "loaded 1";
#endif

unsigned long OwnPid() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

[[maybe_unused]] std::string Namespace() {
  return "svf-attach-" + std::to_string(OwnPid());
}

// Whether the child still holds a named object of the library. Windows:
// whether the open-device mutex exists at all (call it when every other
// process that held it is gone; the mappings are checked through the store
// view). POSIX: whether the child holds any file of the test's namespace
// (the back-end keeps every named object as a file "n-<name>" of the
// namespace's directory, locked while the object is held).
bool KeepsNamedObjects(const ChildProcess& child) {
#ifdef _WIN32
  (void)child;
  HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, svf::kOpenDeviceMutexName);
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
#else
  // In the host's store or the account's private directory alike.
  return !svftest::HeldObjectFiles("/proc/" + std::to_string(child.Pid()),
                                   "/" + Namespace() + "/n-")
              .empty();
#endif
}

// True when every byte of [data, data + size) is value.
bool AllBytes(const std::uint8_t* data, std::size_t size, std::uint8_t value) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != value) return false;
  }
  return true;
}

// The test's own view of both mappings of the store.
struct StoreView {
  svf::plat::Handle aenHandle = svf::plat::kInvalidHandle;
  svf::plat::Handle elsHandle = svf::plat::kInvalidHandle;
  std::uint8_t* aen = nullptr;
  std::uint8_t* els = nullptr;
  bool aenExisted = false;
  bool elsExisted = false;

  StoreView() {
    if (svf::plat::MappingCreate(svf::kAenMapName, svf::kAenMapSize, &aenHandle,
                                 &aenExisted) == svf::plat::kErrSuccess) {
      aen = static_cast<std::uint8_t*>(svf::plat::MappingMap(aenHandle));
    }
    if (svf::plat::MappingCreate(svf::kElsMapName, svf::kElsMapSize, &elsHandle,
                                 &elsExisted) == svf::plat::kErrSuccess) {
      els = static_cast<std::uint8_t*>(svf::plat::MappingMap(elsHandle));
    }
  }
  ~StoreView() {
    svf::plat::MappingUnmap(aen);
    svf::plat::MappingClose(aenHandle);
    svf::plat::MappingUnmap(els);
    svf::plat::MappingClose(elsHandle);
  }
  bool Mapped() const { return aen != nullptr && els != nullptr; }

  std::uint8_t* Slot(std::uint32_t p) const {
    return aen + svf::ProcessSlotOffset(p);
  }
  std::uint32_t InUse(std::uint32_t p) const {
    std::uint32_t word;
    std::memcpy(&word, Slot(p) + svf::kSlotInUseOffset, sizeof(word));
    return word;
  }
  std::vector<std::uint32_t> InUseWords() const {
    std::vector<std::uint32_t> words;
    for (std::uint32_t p = 0; p < svf::kProcessSlotCount; ++p) {
      words.push_back(InUse(p));
    }
    return words;
  }
  // Fills a slot after its in-use word.
  void FillSlotBody(std::uint32_t p, std::uint8_t value) const {
    std::memset(Slot(p) + 4, value, svf::kProcessEventSlotSize - 4);
  }
  std::uint64_t Identity(std::uint32_t p) const {
    std::uint64_t word;
    std::memcpy(&word, Slot(p) + svf::SlotIdentityOffset(p), sizeof(word));
    return word;
  }
  // Writes a slot's in-use word and identity record.
  void SetOwner(std::uint32_t p, std::uint32_t inUse,
                std::uint64_t identity) const {
    std::memcpy(Slot(p) + svf::SlotIdentityOffset(p), &identity,
                sizeof(identity));
    std::memcpy(Slot(p) + svf::kSlotInUseOffset, &inUse, sizeof(inUse));
  }
  // Whether every byte of the slot after its in-use word, but for its
  // identity record, is value.
  bool BodyIs(std::uint32_t p, std::uint8_t value) const {
    const std::size_t record = svf::SlotIdentityOffset(p);
    return AllBytes(Slot(p) + 4, record - 4, value) &&
           AllBytes(
               Slot(p) + record + svf::kSlotIdentitySize,
               svf::kProcessEventSlotSize - record - svf::kSlotIdentitySize,
               value);
  }
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AttachTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifndef _WIN32
    // Named objects of this program live apart from every other program's.
    setenv("SVFHBA_NAMESPACE", Namespace().c_str(), 1);
#endif
  }
  static void TearDownTestSuite() {
#ifndef _WIN32
    // Objects left by a child that failed half-way.
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::error_code ignored;
      fs::remove_all(fs::path(base) / ("svfhba-" + std::to_string(geteuid())) /
                         Namespace(),
                     ignored);
    }
#endif
  }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            ("svf-attach-" + std::to_string(OwnPid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    children_.clear();  // each child ends before its directory goes
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A new child in a current directory of its own (named after n).
  ChildProcess& Child(const std::string& n) {
    const fs::path dir = root_ / n;
    fs::create_directories(dir);
    children_.push_back(std::make_unique<ChildProcess>());
    EXPECT_TRUE(children_.back()->Start(kChildProgram, {}, dir.string()))
        << "cannot start " << kChildProgram;
    return *children_.back();
  }
  fs::path Dir(const std::string& n) const { return root_ / n; }

  static std::string LoadCommand() {
    return "load " + svftest::NativePath(kLibrary);
  }

  fs::path root_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

const std::vector<std::uint32_t> kNoSlotInUse(svf::kProcessSlotCount, 0);

// The in-use word of a slot the child holds.
std::uint32_t Owner(const ChildProcess& child) {
  return svf::OwnerWord(static_cast<std::uint32_t>(child.Pid()));
}

TEST_F(AttachTest, SlotsGoLowestFirstAndOnlyTheClaimedSlotIsCleared) {
  ChildProcess& a = Child("a");
  ASSERT_EQ(a.Ask(LoadCommand()), kLoaded);

  StoreView store;
  ASSERT_TRUE(store.Mapped());
  // The first process created both mappings and holds slot 0.
  EXPECT_TRUE(store.aenExisted);
  EXPECT_TRUE(store.elsExisted);
  // The in-use word names the owner: its process identifier.
  EXPECT_EQ(store.InUseWords(),
            (std::vector<std::uint32_t>{Owner(a), 0, 0, 0, 0, 0, 0, 0}));

  // Marks in everything a second attach must leave alone, and in the free
  // slot it is about to claim.
  store.FillSlotBody(0, 0x5A);
  store.FillSlotBody(1, 0xA5);
  std::memset(store.aen + svf::kSharedAenUsersOffset, 0x3C,
              svf::kSharedAenUsersSize);
  std::memset(store.els, 0x77, svf::kElsMapSize);

  ChildProcess& b = Child("b");
  ASSERT_EQ(b.Ask(LoadCommand()), kLoaded);
  EXPECT_EQ(store.InUseWords(),
            (std::vector<std::uint32_t>{Owner(a), Owner(b), 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(store.BodyIs(1, 0)) << "the claimed slot is zeroed";
  // Beside it, the owner's identity: its identifier and start.
  std::uint64_t start = 0;
  ASSERT_TRUE(
      svf::plat::ProcessStartTime(static_cast<std::uint32_t>(b.Pid()), &start));
  EXPECT_EQ(store.Identity(1),
            svf::SlotIdentity(Owner(b), svf::StartStamp(start)));
  EXPECT_TRUE(AllBytes(store.Slot(0) + 4, svf::kProcessEventSlotSize - 4, 0x5A))
      << "the first process's slot is untouched";
  EXPECT_TRUE(AllBytes(store.aen + svf::kSharedAenUsersOffset,
                       svf::kSharedAenUsersSize, 0x3C))
      << "the shared counters are untouched";
  EXPECT_TRUE(AllBytes(store.els, svf::kElsMapSize, 0x77))
      << "the ElsMap, the claimed slot's region included, is untouched";

  // The first process leaves; the next one takes its slot again.
  EXPECT_EQ(a.Finish(), 0);
  EXPECT_EQ(store.InUseWords(),
            (std::vector<std::uint32_t>{0, Owner(b), 0, 0, 0, 0, 0, 0}));
  ChildProcess& c = Child("c");
  ASSERT_EQ(c.Ask(LoadCommand()), kLoaded);
  EXPECT_EQ(store.InUseWords(),
            (std::vector<std::uint32_t>{Owner(c), Owner(b), 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(store.BodyIs(0, 0));

  EXPECT_EQ(b.Finish(), 0);
  EXPECT_EQ(c.Finish(), 0);
  EXPECT_EQ(store.InUseWords(), kNoSlotInUse);
}

// A slot's in-use word may name a live process that is not its owner: the
// owner ended without freeing it, and the system gave its identifier to
// another process. The identity record beside the word tells them apart by
// the process's start. Here this test process is the live process, with a
// record of another start (taken over) and records that do not tell the
// owner apart (kept: the identifier alone is trusted).
TEST_F(AttachTest, ASlotWhoseOwnerIdentifierNowNamesAnotherProcessIsTakenOver) {
  StoreView store;
  ASSERT_TRUE(store.Mapped());
  const auto self = static_cast<std::uint32_t>(OwnPid());
  const std::uint32_t live = svf::OwnerWord(self);
  std::uint64_t start = 0;
  ASSERT_TRUE(svf::plat::ProcessStartTime(self, &start));
  const std::uint32_t stamp = svf::StartStamp(start);
  const std::uint32_t other = stamp == 7 ? 8 : 7;
  struct Case {
    const char* name;
    std::uint64_t identity;
    bool takenOver;
  };
  const Case cases[] = {
      {"another start", svf::SlotIdentity(live, other), true},
      {"its own start", svf::SlotIdentity(live, stamp), false},
      {"start not known", svf::SlotIdentity(live, 0), false},
      {"record of another identifier", svf::SlotIdentity(live + 1, other),
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    store.SetOwner(0, live, k.identity);
    ChildProcess& child = Child(k.name);
    ASSERT_EQ(child.Ask(LoadCommand()), kLoaded);
    if (k.takenOver) {
      EXPECT_EQ(store.InUse(0), Owner(child));
      EXPECT_EQ(store.InUse(1), 0u);
    } else {
      EXPECT_EQ(store.InUse(0), live);
      EXPECT_EQ(store.InUse(1), Owner(child));
    }
    EXPECT_EQ(child.Finish(), 0);
    store.SetOwner(0, 0, 0);
  }
  EXPECT_EQ(store.InUseWords(), kNoSlotInUse);
}

TEST_F(AttachTest, NinthProcessIsRefusedAndKeepsNoNamedObject) {
  // Eight processes attach at the same time; each must get a slot of its
  // own.
  std::vector<ChildProcess*> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(&Child("p" + std::to_string(i)));
  for (ChildProcess* p : eight) ASSERT_TRUE(p->Send(LoadCommand()));
  for (ChildProcess* p : eight) EXPECT_EQ(p->ReadLine(), kLoaded);
  {
    StoreView store;
    ASSERT_TRUE(store.Mapped());
    std::vector<std::uint32_t> owners;
    for (ChildProcess* p : eight) owners.push_back(Owner(*p));
    std::vector<std::uint32_t> words = store.InUseWords();
    std::sort(owners.begin(), owners.end());
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words, owners);
  }

  ChildProcess& ninth = Child("ninth");
  EXPECT_EQ(ninth.Ask(LoadCommand()).rfind(kRefusedPrefix, 0), 0u);
  // The core's own view of the refusal: no slot.
  ChildProcess& direct = Child("direct");
  EXPECT_EQ(direct.Ask("attach"), "attach 0 slot 8");
  EXPECT_FALSE(fs::exists(Dir("ninth") / "SVInitLog.txt"));
  EXPECT_FALSE(fs::exists(Dir("direct") / "SVInitLog.txt"));

  // With the eight gone, nothing holds the objects any more unless the
  // refused processes, still running, kept them.
  for (ChildProcess* p : eight) EXPECT_EQ(p->Finish(), 0);
  {
    StoreView store;
    ASSERT_TRUE(store.Mapped());
    EXPECT_FALSE(store.aenExisted);
    EXPECT_FALSE(store.elsExisted);
  }
  EXPECT_FALSE(KeepsNamedObjects(ninth));
  EXPECT_FALSE(KeepsNamedObjects(direct));
  EXPECT_EQ(ninth.Finish(), 0);
  EXPECT_EQ(direct.Finish(), 0);
}

// A mapping of the store's name (or the poller-owner table's) that exists
// already with a smaller size (another program's, or an older build's)
// fails the attach cleanly: the process loads without the library's use,
// and keeps no named object.
TEST_F(AttachTest, StoreMappingOfTheWrongSizeFailsAttachCleanly) {
  const struct {
    const char* name;
    std::uint32_t size;  // below the library's
  } mappings[] = {{svf::kAenMapName, 4096},
                  {svf::kElsMapName, 4096},
#ifndef _WIN32
                  // (A Windows section is mapped in whole pages: one of
                  // 64 bytes still holds the table's 512.)
                  {svf::kPollerOwnerMapName, 64}
#endif
  };
  for (const auto& [name, size] : mappings) {
    SCOPED_TRACE(name);
    svf::plat::Handle squatter = svf::plat::kInvalidHandle;
    bool existed = false;
    ASSERT_EQ(svf::plat::MappingCreate(name, size, &squatter, &existed),
              svf::plat::kErrSuccess);
    ChildProcess& child = Child(std::string("small-") + name);
    EXPECT_EQ(child.Ask(LoadCommand()).rfind(kRefusedPrefix, 0), 0u);
    EXPECT_FALSE(KeepsNamedObjects(child));
    EXPECT_EQ(child.Finish(), 0);
    svf::plat::MappingClose(squatter);
  }
}

TEST_F(AttachTest, DetachFreesTheSlotAndGivesTheStoreBack) {
  ChildProcess& d = Child("d");
  ASSERT_EQ(d.Ask("attach"), "attach 1 slot 0");
  {
    StoreView store;
    ASSERT_TRUE(store.Mapped());
    EXPECT_TRUE(store.aenExisted);
    EXPECT_EQ(store.InUse(0), Owner(d));
    ASSERT_EQ(d.Ask("detach"), "detached");
    EXPECT_EQ(store.InUseWords(), kNoSlotInUse);
  }
  // The process lives on; once the test's own view is gone nobody holds
  // the mappings.
  {
    StoreView store;
    ASSERT_TRUE(store.Mapped());
    EXPECT_FALSE(store.aenExisted);
    EXPECT_FALSE(store.elsExisted);
  }
  EXPECT_FALSE(KeepsNamedObjects(d));
  // And it may attach again.
  EXPECT_EQ(d.Ask("attach"), "attach 1 slot 0");
  EXPECT_EQ(d.Ask("detach"), "detached");
  EXPECT_EQ(d.Finish(), 0);
}

TEST_F(AttachTest, AttachLogHoldsOnlyTheLinesOfTheLatestAttach) {
  const std::string kSuccess = "hbaapi(0865): -------WMI initialize success \n";
  struct Case {
    const char* name;
    const char* before;  // null: no log yet
  };
  const Case cases[] = {
      {"missing", nullptr},
      {"existing",
       "hbaapi(0870): -------WMI initialize fail \n"
       "a line of an earlier attach, longer than the new log\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path log = Dir(k.name) / "SVInitLog.txt";
    fs::create_directories(Dir(k.name));
    if (k.before != nullptr) std::ofstream(log) << k.before;
    ChildProcess& child = Child(k.name);
    ASSERT_EQ(child.Ask(LoadCommand()), kLoaded);
    EXPECT_EQ(ReadFile(log), kSuccess);
    EXPECT_EQ(child.Finish(), 0);
  }
}

// A log name that is a link is skipped: attach goes on without log lines,
// and neither the file the link names nor a missing target is written.
TEST_F(AttachTest, AttachLogBehindALinkIsNotWritten) {
  struct Case {
    const char* name;
    bool symbolic;
    bool targetExists;
  };
  const Case cases[] = {
      {"symlink", true, true},
      {"dangling", true, false},
      {"hardlink", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::create_directories(Dir(k.name));
    const fs::path target = root_ / (std::string(k.name) + "-target.txt");
    const fs::path log = Dir(k.name) / "SVInitLog.txt";
    if (k.targetExists) std::ofstream(target) << "not the library's\n";
    std::error_code error;
    if (k.symbolic) {
      fs::create_symlink(target, log, error);
      if (error || !fs::is_symlink(log)) {
        // Wine says it made the link and did not.
        std::cout << "[ SKIPPED ] no symbolic links on this system\n";
        continue;
      }
    } else {
      fs::create_hard_link(target, log);
    }
    ChildProcess& child = Child(k.name);
    ASSERT_EQ(child.Ask(LoadCommand()), kLoaded);
    EXPECT_EQ(child.Finish(), 0);
    if (k.targetExists) {
      EXPECT_EQ(ReadFile(target), "not the library's\n");
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

#ifdef _WIN32
// Under Wine a Unix symbolic link is no reparse point, and opening it
// opens the file it names: the log is still not written through it, and a
// dangling one makes no file.
TEST_F(AttachTest, AttachLogBehindAUnixLinkIsNotWritten) {
  struct Case {
    const char* name;
    bool targetExists;
  };
  const Case cases[] = {{"unix-symlink", true}, {"unix-dangling", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::create_directories(Dir(k.name));
    const std::string targetName = std::string(k.name) + "-target.txt";
    const fs::path target = root_ / targetName;
    std::ofstream(target) << "not the library's\n";
    std::string why;
    if (!svftest::MakeUnixLink("../" + targetName,
                               Dir(k.name) / "SVInitLog.txt", &why)) {
      GTEST_SKIP() << "no Unix symbolic link here: " << why;
    }
    if (!k.targetExists) fs::remove(target);
    ChildProcess& child = Child(k.name);
    ASSERT_EQ(child.Ask(LoadCommand()), kLoaded);
    EXPECT_EQ(child.Finish(), 0);
    if (k.targetExists) {
      EXPECT_EQ(ReadFile(target), "not the library's\n");
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}
#else
// The log is the account's own: another account's file under the name is
// left as it is (root could write it), and a new one is made for the
// account alone, whatever the umask.
TEST_F(AttachTest, AttachLogIsTheAccountsOwn) {
  fs::create_directories(Dir("others"));
  const fs::path others = Dir("others") / "SVInitLog.txt";
  std::ofstream(others) << "another account's log\n";
  if (geteuid() == 0) {
    const uid_t uid = 300000 + static_cast<uid_t>(getpid() % 100000);
    ASSERT_EQ(chown(others.c_str(), uid, uid), 0);
    ASSERT_EQ(chmod(others.c_str(), 0666), 0);
    ChildProcess& child = Child("others");
    ASSERT_EQ(child.Ask(LoadCommand()), kLoaded);
    EXPECT_EQ(child.Finish(), 0);
    EXPECT_EQ(ReadFile(others), "another account's log\n");
  } else {
    std::cout << "[ SKIPPED ] another account's log: root only\n";
  }

  const mode_t previous = umask(0);
  ChildProcess& child = Child("new");
  umask(previous);
  ASSERT_EQ(child.Ask(LoadCommand()), kLoaded);
  EXPECT_EQ(child.Finish(), 0);
  struct stat st {};
  ASSERT_EQ(stat((Dir("new") / "SVInitLog.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
#endif

#ifdef _WIN32
// The poller-owner table is a named section with the owner check of every
// named object, not memory of the DLL that every process maps writable: a
// section of its name that another account made first (owned by Everyone,
// with a DACL that lets everybody write, so that it could claim every
// adapter in it) is refused, and the library does not load, as it does
// not with the store's mappings made so.
TEST_F(AttachTest, APollerOwnerTableThatAnotherAccountMadeIsRefused) {
  PSECURITY_DESCRIPTOR foreign = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "O:WDD:(A;;GA;;;WD)", SDDL_REVISION_1, &foreign, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, foreign, FALSE};
  HANDLE squatter =
      CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                         svf::kPollerOwnerMapSize, svf::kPollerOwnerMapName);
  LocalFree(foreign);
  ASSERT_NE(squatter, nullptr) << GetLastError();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR read = nullptr;
  const bool foreignOwner =
      GetSecurityInfo(squatter, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                      &owner, nullptr, nullptr, nullptr,
                      &read) == ERROR_SUCCESS &&
      owner != nullptr && IsWellKnownSid(owner, WinWorldSid);
  LocalFree(read);
  if (!foreignOwner) {
    CloseHandle(squatter);
    GTEST_SKIP() << "the system keeps no other owner than the creator";
  }
  ChildProcess& child = Child("foreign-table");
  EXPECT_EQ(child.Ask(LoadCommand()).rfind(kRefusedPrefix, 0), 0u);
  EXPECT_FALSE(KeepsNamedObjects(child));
  EXPECT_EQ(child.Finish(), 0);
  CloseHandle(squatter);
}

TEST_F(AttachTest, HostThatSetComSecurityFirstGetsTheFailureLines) {
  ChildProcess& host = Child("host");
  const std::string secured = host.Ask("presecure");
  if (secured == "presecure 0 0") {
    GTEST_SKIP() << "this system lets a process set its COM security twice";
  }
  ASSERT_EQ(secured.rfind("presecure 0 ", 0), 0u)
      << "the host's own call must succeed: " << secured;
  ASSERT_EQ(host.Ask(LoadCommand()), kLoaded);
  EXPECT_EQ(ReadFile(Dir("host") / "SVInitLog.txt"),
            "wmi(0501): Failed to set security level for all calls \n"
            " \n"
            "hbaapi(0870): -------WMI initialize fail \n");
  EXPECT_EQ(host.Finish(), 0);
}
#endif

}  // namespace
