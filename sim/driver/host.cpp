// The simulated host: its registry and its devices (the device face), and
// the control calls (the control face).
//
// Devices. "\\.\scsiN:" is the SCSI port device of port N when the topology
// has that port (and does not say "device": false); behind a port with an
// adapter sits the Sarvel miniport driver (miniport.cpp), behind any other
// port a miniport that knows none of the driver's requests.
// "\\.\PhysicalDriveN", "\\.\TAPEN" and "\\.\ChangerN" are the operating
// system's devices of the topology's "osDevices". Names are compared
// without regard to case, as Windows compares device names; anything else
// does not exist (ERROR_FILE_NOT_FOUND).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "host_impl.h"
#include "svf/driver_records.h"

namespace svfsim {
namespace detail {
namespace {

namespace drv = svf::drv;

// Win32 error codes the host's devices report.
constexpr std::uint32_t kErrInvalidFunction = 1;
constexpr std::uint32_t kErrFileNotFound = 2;
constexpr std::uint32_t kErrAccessDenied = 5;
constexpr std::uint32_t kErrInvalidHandle = 6;
constexpr std::uint32_t kErrNotEnoughMemory = 8;
constexpr std::uint32_t kErrInvalidParameter = 87;
constexpr std::uint32_t kErrInsufficientBuffer = 122;
constexpr std::uint32_t kErrRevisionMismatch = 1306;

constexpr std::uint32_t kHkeyLocalMachine = 0x80000002u;
constexpr std::uint32_t kGenericRead = 0x80000000u;
constexpr std::uint32_t kGenericWrite = 0x40000000u;
// Bits 14 and 15 of a Windows control code hold the access it demands. Both are set here (0xD008
// is 0xC000 plus 0x1008), which Control enforces, while the address request below has neither and
// so works on a handle opened with no access.
constexpr std::uint32_t kIoctlScsiMiniport = 0x0004D008u;
constexpr std::uint32_t kIoctlScsiGetAddress = 0x00041018u;

// The trailing blank belongs to the key: the port number follows directly, and RegistryRead takes
// the rest of the name from this length on.
constexpr const char* kScsiPortKey = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port ";
constexpr const char* kSniaKey = "SOFTWARE\\SNIA\\HBA\\SVFCHB";
constexpr const char* kDebugFileValue = "DebugFile";

// The sizes are compared first because std::equal with three iterators would otherwise read past
// the end of a shorter b. The casts are needed as tolower is undefined for negative char values.
bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool StartsNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() &&
         EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// A decimal number written as Windows writes it in names: digits only, no
// leading zero (except "0"), at most 9 digits.
bool ParseDecimal(const std::string& s, std::uint32_t* out) {
  // Nine digits reach at most 999999999, so the 32-bit sum below cannot overflow. Refusing "07"
  // leaves a number with a single spelling, and *out is written only when the whole text has
  // passed.
  if (s.empty() || s.size() > 9 || (s.size() > 1 && s[0] == '0')) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

// Registry text counts its terminating zero as data, so "abc" becomes four bytes.
Bytes TextValue(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// The 8-byte operating-system SCSI_ADDRESS of a device.
Bytes ScsiAddress(const OsDevice& d) {
  // The size goes in as the structure's own Length field, and the four address bytes follow at
  // their fixed offsets.
  Bytes b(drv::scsi_address::kSize);
  drv::PutU32(b.data() + drv::scsi_address::kLength, drv::scsi_address::kSize);
  b[drv::scsi_address::kPortNumber] = d.port;
  b[drv::scsi_address::kPathId] = d.path;
  b[drv::scsi_address::kTargetId] = d.target;
  b[drv::scsi_address::kLun] = d.lun;
  return b;
}

// The pseudo-random bytes of a garbage answer: splitmix64 from the fault's
// seed and the request's count, so that a run can be repeated exactly.
class Garbage {
 public:
  // The seed fills the upper half and the request count is mixed into the lower bits, so one seed
  // used at two different requests still gives two different streams.
  Garbage(std::uint32_t seed, std::uint64_t request)
      : state_((std::uint64_t{seed} << 32) ^ request ^ 0x9E3779B97F4A7C15ull) {}
  // Only the addition changes the state; the shifts and multiplications work on a copy. The n-th
  // value therefore depends on nothing but the starting state and n.
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. The test for zero avoids a division by zero and draws nothing from the
  // stream. With n up to 2^32 the result fits the cast.
  std::uint32_t Below(std::uint64_t n) {
    return n == 0 ? 0 : static_cast<std::uint32_t>(Next() % n);
  }
  // Draws one 64-bit value per byte and keeps its low byte, so the stream position after a fill
  // depends on n.
  void Fill(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      p[i] = static_cast<std::uint8_t>(Next());
  }

 private:
  std::uint64_t state_;
};

// The longest garbage registry value: longer than any reader's buffer.
constexpr std::uint32_t kGarbageValueRoom = 300;

}  // namespace

// The pointers lead into a.targets and hold only while that vector is not resized. Positions in
// the result shift with presence: if targets 0 and 2 are present and 1 is not, position 1 is
// target 2.
std::vector<const Target*> PresentTargets(const Adapter& a) {
  std::vector<const Target*> out;
  for (const Target& t : a.targets)
    if (t.present) out.push_back(&t);
  return out;
}

// A target that is not present is treated as if it had no address. If two present ones share an
// address, the first in the list answers.
Target* FindTargetByAddress(Adapter& a, std::uint16_t bus,
                            std::uint16_t target) {
  for (Target& t : a.targets)
    if (t.present && t.bus == bus && t.target == target) return &t;
  return nullptr;
}

namespace {

// The index in a.targets of the remote port a request reaches, or -1.
int TargetOfRequest(const Adapter& a, const Command& c) {
  const Target* t = nullptr;
  switch (c.controlCode) {
    case drv::DrvQuery: {
      namespace q = drv::discovered_request;
      // The payload must reach the end of the two-byte index before that field is read, and only
      // port index 0 leads to remote ports.
      if (c.subCode != drv::QueryDiscoveredPort ||
          c.reqLen < q::kDiscoveredIndex + 2 ||
          drv::GetU16(c.request + q::kPortIndex) != 0)
        break;
      const std::vector<const Target*> present = PresentTargets(a);
      // The index counts present targets only, so it is not yet an index in a.targets; the
      // subtraction at the end turns the pointer into one.
      const std::uint16_t i = drv::GetU16(c.request + q::kDiscoveredIndex);
      if (i < present.size()) t = present[i];
      break;
    }
    case drv::DrvScsiPassThrough: {
      namespace sp = drv::scsi_pass;
      if (c.reqLen < sp::kHeaderSize) break;
      const std::uint16_t bus = drv::GetU16(c.request + sp::kBus);
      const std::uint16_t target = drv::GetU16(c.request + sp::kTarget);
      for (const Target& x : a.targets)
        if (x.present && x.bus == bus && x.target == target) {
          t = &x;
          break;
        }
      break;
    }
    case drv::DrvElsPassThrough:
      t = ElsRequestTarget(a, c);
      break;
    case drv::DrvSendRnid:
      t = RnidRequestTarget(a, c);
      break;
  }
  // The subtraction is valid only for a pointer into a.targets itself, so the cases above must
  // yield the element in place and not the address of a copy.
  return t == nullptr ? -1 : static_cast<int>(t - a.targets.data());
}

}  // namespace

// A negative field does not narrow the fault, and the fields that are set must all agree. A fault
// that sets a SCSI field can never match an ELS or CT command, and the other way round.
bool FaultMatchesRequest(const Fault& f, const Adapter& a, const Command& c) {
  const bool scsiMatch = f.lun >= 0 || f.cdb >= 0 || f.page >= 0;
  const bool ctMatch = f.ct >= 0 || f.portId >= 0;
  // A fault without any narrowing matches even when the payload could not be read, so this test
  // has to come before the one for a null request.
  if (f.target < 0 && !scsiMatch && f.els < 0 && !ctMatch) return true;
  if (c.request == nullptr) return false;
  if (f.target >= 0 && TargetOfRequest(a, c) != f.target) return false;
  switch (c.controlCode) {
    case drv::DrvScsiPassThrough: {
      namespace sp = drv::scsi_pass;
      namespace iq = drv::inquiry_cdb;
      // The header size is checked here once, which covers the LUN and the CDB bytes read below.
      if (f.els >= 0 || ctMatch || c.reqLen < sp::kHeaderSize) return false;
      const std::uint8_t* cdb = c.request + sp::kCdb;
      if (f.lun >= 0 && drv::GetU16(c.request + sp::kLun) != f.lun)
        return false;
      if (f.cdb >= 0 && cdb[0] != f.cdb) return false;
      if (f.page >= 0) {
        if (cdb[0] != drv::scsi_op::kInquiry) return false;
        // The page code counts only when the EVPD bit is set. A CDB of 12 01 83 is compared as
        // page 0x83, while one with the bit clear is compared as kStandardInquiry whatever its
        // page byte holds.
        const std::int32_t page = (cdb[iq::kFlags] & iq::kFlagEvpd) != 0
                                      ? cdb[iq::kPageCode]
                                      : Fault::kStandardInquiry;
        if (page != f.page) return false;
      }
      return true;
    }
    case drv::DrvElsPassThrough: {
      namespace d = drv::els_destination;
      if (scsiMatch || ctMatch) return false;
      // Without an ELS code the matching target is enough. Otherwise the first payload byte is the
      // ELS command, and the length must go beyond kPayload for that byte to exist.
      return f.els < 0 ||
             (c.reqLen > d::kPayload && c.request[d::kPayload] == f.els);
    }
    case drv::DrvCtPassThrough: {
      namespace ct = drv::ct_iu;
      namespace ns = drv::name_server;
      if (scsiMatch || f.els >= 0) return false;
      // The length is tested before the command is read. CT fields are big-endian, unlike the
      // envelope's own fields, hence GetBe16.
      if (f.ct >= 0 && (c.reqLen < ct::kPreambleSize ||
                        drv::GetBe16(c.request + ct::kCommand) != f.ct))
        return false;
      // The port ID can be read only where a complete ID request follows the preamble; a shorter
      // request does not match a fault that names one.
      if (f.portId >= 0 && (c.reqLen < ct::kPayload + ns::kIdRequestSize ||
                            drv::GetPortId(c.request + ct::kPayload +
                                           ns::kIdRequestPortId) != f.portId))
        return false;
      return true;
    }
    default:
      // Only the remote port narrows the other commands.
      return !scsiMatch && f.els < 0 && !ctMatch;
  }
}

HostImpl::HostImpl(Topology topology) : topo_(std::move(topology)) {}

// --- registry ---

RegistryAnswer HostImpl::RegistryRead(std::uint32_t root,
                                      const std::string& key,
                                      const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  RegistryAnswer a;
  // Counting comes before any look at the key, so a read of a value that does not exist also moves
  // the request count on and can take a request fault.
  if (const std::optional<RequestFault> f = CountRequest()) {
    if (f->kind == RequestFault::kGarbage ||
        f->kind == RequestFault::kGarbageData) {
      Garbage g(f->seed, requests_);
      a.status = 0;
      // Below(12) gives 0 to 11, the range of the Windows registry types, and the size below runs
      // from 0 to 300 bytes. Type and size are drawn independently, so they need not suit each
      // other.
      a.type = g.Below(12);
      a.data.resize(g.Below(kGarbageValueRoom + 1));
      g.Fill(a.data.data(), a.data.size());
    } else {
      // All other kinds, the two short ones included, end here and report the fault's error code.
      a.status = f->error;
    }
    return a;
  }
  // Not found is the answer prepared in advance; the branches below replace it only when root, key
  // and value name have all matched.
  a.status = kErrFileNotFound;
  if (root != kHkeyLocalMachine) return a;
  if (StartsNoCase(key, kScsiPortKey)) {
    std::uint32_t n = 0;
    // The whole rest of the key must be a number. "Scsi Port 2" names port 2, while a subkey of
    // it, with more text behind the digit, is not found.
    if (!ParseDecimal(key.substr(std::string(kScsiPortKey).size()), &n))
      return a;
    for (const Port& p : topo_.ports) {
      if (p.number != n) continue;
      for (const detail::RegistryValue& v : p.values) {
        if (!EqualNoCase(v.name, value)) continue;
        a.status = 0;
        a.type = v.type;
        a.data = v.data;
        return a;
      }
    }
    return a;
  }
  // The value exists only if the topology sets debugFile; without it the read ends as not found,
  // like any unknown name.
  if (EqualNoCase(key, kSniaKey) && topo_.debugFile &&
      EqualNoCase(value, kDebugFileValue)) {
    a.status = 0;
    a.type = kRegSz;
    a.data = TextValue(*topo_.debugFile);
  }
  return a;
}

// Builds the key names from the same constants RegistryRead compares with. Listing them is a
// control call: it does not count as a request and meets no fault.
std::vector<Host::RegistryValue> HostImpl::RegistryValues() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Host::RegistryValue> out;
  for (const Port& p : topo_.ports)
    for (const detail::RegistryValue& v : p.values)
      out.push_back(
          {kScsiPortKey + std::to_string(p.number), v.name, v.type, v.data});
  if (topo_.debugFile)
    out.push_back(
        {kSniaKey, kDebugFileValue, kRegSz, TextValue(*topo_.debugFile)});
  return out;
}

// --- devices ---

OpenAnswer HostImpl::DeviceOpen(std::uint64_t connection, std::uint32_t access,
                                const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  OpenAnswer a = OpenDeviceLocked(connection, access, path);
  // The size of opens_ before the insertion is the position the new tally will get, so the push
  // below must happen exactly when the path was added. The two containers have to stay in step.
  auto [it, added] = openIndex_.try_emplace(path, opens_.size());
  if (added) opens_.push_back(OpenTally{path, 0, 0});
  OpenTally& tally = opens_[it->second];
  ++tally.opens;
  // A failed open counts in both numbers, so the successful ones are opens minus failed.
  if (a.status != 0) ++tally.failed;
  return a;
}

// The caller must hold mu_. DeviceOpen wraps this function so that its many early returns all
// reach the tally.
OpenAnswer HostImpl::OpenDeviceLocked(std::uint64_t connection,
                                      std::uint32_t access,
                                      const std::string& path) {
  OpenAnswer a;
  if (const std::optional<RequestFault> f = CountRequest()) {
    if (f->kind == RequestFault::kGarbage ||
        f->kind == RequestFault::kGarbageData) {
      // A number far above those handed out, open on no connection.
      a.status = 0;
      // Gives 0x80000000 to 0xFFFFFFFE. Nothing is entered in connections_, so a later control or
      // close on this number finds no device.
      a.device = 0x80000000u | Garbage(f->seed, requests_).Below(0x7FFFFFFFu);
    } else {
      a.status = f->error;
    }
    return a;
  }
  a.status = kErrFileNotFound;
  const std::string prefix = "\\\\.\\";
  if (!StartsNoCase(path, prefix)) return a;
  const std::string name = path.substr(prefix.size());
  std::optional<OpenDevice> dev;
  std::uint32_t n = 0;
  // "scsi12:" has seven characters, so two are taken from position 4 and give 12. The size must
  // exceed 5 because "scsi:" has no digit between the name and the colon.
  if (StartsNoCase(name, "scsi") && name.size() > 5 && name.back() == ':' &&
      ParseDecimal(name.substr(4, name.size() - 5), &n)) {
    for (std::size_t i = 0; i < topo_.ports.size(); ++i) {
      const Port& p = topo_.ports[i];
      if (p.number != n || !p.device) continue;
      if (p.adapter >= 0) {
        // Open faults belong to an adapter, so ports without one skip this. There is no input and
        // no device yet, and TakeFault looks only at openError when its open argument is true.
        if (std::optional<Fault> f = TakeFault(
                static_cast<std::uint32_t>(p.adapter), true, {}, nullptr)) {
          a.status = f->openError;
          return a;
        }
      }
      // The device keeps the port's index and the access asked for. The access is not judged here
      // but in Control, when a miniport request arrives.
      dev = OpenDevice{DeviceKind::kScsiPort, i, access, {}};
    }
  } else {
    struct Kind {
      const char* prefix;
      OsKind kind;
    };
    for (const Kind k :
         {Kind{"PhysicalDrive", OsKind::kDisk}, Kind{"TAPE", OsKind::kTape},
          Kind{"Changer", OsKind::kChanger}}) {
      const std::string pre = k.prefix;
      // After the prefix the rest must be all digits, so "TAPE0" matches and "TAPE0:" does not.
      if (!StartsNoCase(name, pre) ||
          !ParseDecimal(name.substr(pre.size()), &n))
        continue;
      for (std::size_t i = 0; i < topo_.osDevices.size(); ++i) {
        const OsDevice& d = topo_.osDevices[i];
        if (d.kind != k.kind || d.number != n) continue;
        if (d.openError != 0) {
          // The device exists but refuses to be opened, so its own error replaces the one for an
          // unknown name and no number is used up.
          a.status = d.openError;
          return a;
        }
        dev = OpenDevice{DeviceKind::kOs, i, access, {}};
      }
    }
  }
  if (!dev) return a;
  std::uint32_t number = nextDevice_++;
  // When the counter wraps after 0xFFFFFFFF it goes on with 1, so the wrap does not hand out 0.
  if (nextDevice_ == 0) nextDevice_ = 1;
  // Devices are filed under their connection: a number is good only on the connection that opened
  // it, and CloseConnection can drop them together.
  connections_[connection][number] = *dev;
  a.status = 0;
  a.device = number;
  return a;
}

// The caller must hold mu_. The pointer leads into the connection's map and is good only until
// that device is closed, which can happen whenever the lock is released.
const HostImpl::OpenDevice* HostImpl::FindDevice(std::uint64_t connection,
                                                 std::uint32_t device) const {
  auto c = connections_.find(connection);
  if (c == connections_.end()) return nullptr;
  auto d = c->second.find(device);
  return d == c->second.end() ? nullptr : &d->second;
}

std::uint32_t HostImpl::DeviceClose(std::uint64_t connection,
                                    std::uint32_t device) {
  std::lock_guard<std::mutex> lock(mu_);
  auto c = connections_.find(connection);
  // Erasing gives 0 for a number this connection does not hold, so a second close of the same
  // device reports an invalid handle.
  if (c == connections_.end() || c->second.erase(device) == 0)
    return kErrInvalidHandle;
  // The last close removes the connection's entry too, so finished connections do not pile up in
  // the map.
  if (c->second.empty()) connections_.erase(c);
  return 0;
}

// Drops whatever the connection still has open. An unknown connection is no error, so this may
// follow a connection that closed all its devices itself.
void HostImpl::CloseConnection(std::uint64_t connection) {
  std::lock_guard<std::mutex> lock(mu_);
  connections_.erase(connection);
}

IoctlAnswer HostImpl::DeviceIoctl(std::uint64_t connection,
                                  std::uint32_t device, std::uint32_t code,
                                  const std::vector<std::uint8_t>& in,
                                  std::uint32_t outLength) {
  // Buffers are sized from lengths the caller gives, so an allocation may fail. The exception
  // becomes an error code, and the lock is released while the stack unwinds.
  try {
    std::unique_lock<std::mutex> lock(mu_);
    const std::optional<RequestFault> f = CountRequest();
    // A failing request stops before Control, so it is not logged, takes no adapter fault and runs
    // no command. The other kinds let the control take full effect and spoil only its answer.
    if (f && (f->kind == RequestFault::kFail)) {
      IoctlAnswer a;
      a.status = f->error;
      return a;
    }
    // The lock is handed on by reference because Miniport gives it up during a delay and takes it
    // back before returning.
    IoctlAnswer a = Control(lock, connection, device, code, in, outLength);
    if (f) SpoilAnswer(*f, code, outLength, &a);
    return a;
  } catch (const std::bad_alloc&) {
    IoctlAnswer a;
    a.status = kErrNotEnoughMemory;
    return a;
  }
}

// Changes an answer already computed, according to the fault's kind. It runs under mu_, since its
// generator starts from requests_.
void HostImpl::SpoilAnswer(const RequestFault& f, std::uint32_t code,
                           std::uint32_t outLength, IoctlAnswer* a) {
  namespace env = drv::envelope;
  Garbage g(f.seed, requests_);
  if (f.kind == RequestFault::kShort || f.kind == RequestFault::kShortAnswer) {
    // kShort leaves less than an envelope: the remainder is at most kSize - 1. kShortAnswer keeps
    // the envelope and f.seed bytes behind it; the sum is 64-bit so that a large seed cannot wrap.
    const std::uint64_t cut = f.kind == RequestFault::kShort
                                  ? f.seed % env::kSize
                                  : std::uint64_t{env::kSize} + f.seed;
    const auto n =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(cut, outLength));
    a->status = 0;
    a->out.resize(std::min<std::size_t>(a->out.size(), n));
    a->bytesReturned = n;
    return;
  }
  // A control that failed answers all the same: its whole room.
  if (a->status != 0 || a->out.empty()) {
    a->status = 0;
    a->out.assign(outLength, 0);
    a->bytesReturned = outLength;
  }
  // Here the envelope must stay believable: only status, detail, length and data are replaced. An
  // answer too small for an envelope, or one to another control code, is overwritten completely
  // below.
  if (f.kind == RequestFault::kGarbageData && code == kIoctlScsiMiniport &&
      a->out.size() >= env::kSize) {
    std::uint8_t* b = a->out.data();
    drv::PutU32(b + env::kStatus, drv::status::kSuccess);
    drv::PutU32(b + env::kDetailStatus, g.Below(4));
    // Half of the time a length within the room the request gave.
    const std::uint32_t room = drv::GetU32(b + env::kResponseLen);
    // The addition is done in 64 bits because a length of 0xFFFFFFFF plus one would wrap to 0. The
    // other half of the time any 32-bit length may appear, also one beyond the buffer.
    drv::PutU32(b + env::kResponseLen,
                (g.Next() & 1) != 0 ? g.Below(std::uint64_t{room} + 1)
                                    : static_cast<std::uint32_t>(g.Next()));
    g.Fill(b + env::kData, a->out.size() - env::kData);
    return;
  }
  g.Fill(a->out.data(), a->out.size());
}

IoctlAnswer HostImpl::Control(std::unique_lock<std::mutex>& lock,
                              std::uint64_t connection, std::uint32_t device,
                              std::uint32_t code,
                              const std::vector<std::uint8_t>& in,
                              std::uint32_t outLength) {
  {
    IoctlAnswer a;
    const OpenDevice* dev = FindDevice(connection, device);
    if (!dev) {
      a.status = kErrInvalidHandle;
      return a;
    }
    if (dev->kind == DeviceKind::kOs) {
      const OsDevice& d = topo_.osDevices[dev->index];
      // An operating system device knows the address request only. The refusal is tested before
      // the size, so a device with refusesAddress reports an invalid function even for a buffer
      // that is too small.
      if (code != kIoctlScsiGetAddress || d.refusesAddress) {
        a.status = kErrInvalidFunction;
      } else if (outLength < drv::scsi_address::kSize) {
        a.status = kErrInsufficientBuffer;
      } else {
        a.out = ScsiAddress(d);
        a.bytesReturned = drv::scsi_address::kSize;
      }
      return a;
    }
    const Port& port = topo_.ports[dev->index];
    // Logging comes before the checks of code and access, so refused requests appear in the log
    // too. A port without an adapter has no number to log under.
    if (port.adapter >= 0)
      Log(static_cast<std::uint32_t>(port.adapter), code, in, outLength);
    if (code != kIoctlScsiMiniport) {
      a.status = kErrInvalidFunction;
      return a;
    }
    // IOCTL_SCSI_MINIPORT asks for read and write access.
    if ((dev->access & (kGenericRead | kGenericWrite)) !=
        (kGenericRead | kGenericWrite)) {
      a.status = kErrAccessDenied;
      return a;
    }
    // The adapter may be -1 here. Miniport refuses that itself, but only after the port driver's
    // header checks, so a bad header gives the same error on any port.
    return Miniport(lock, port.adapter, in, outLength, dev);
  }
}

void HostImpl::Log(std::uint32_t adapter, std::uint32_t code,
                   const std::vector<std::uint8_t>& in,
                   std::uint32_t outLength) {
  // The oldest record makes way, so the log never grows beyond kEnvelopeLogLimit and positions in
  // it move once it is full.
  if (log_.size() >= kEnvelopeLogLimit) log_.pop_front();
  EnvelopeRecord r;
  r.adapter = adapter;
  r.code = code;
  r.inLength = static_cast<std::uint32_t>(in.size());
  r.outLength = outLength;
  // Only the first kEnvelopeLogPrefix bytes are kept. inLength still holds the full size, which
  // shows a reader that the copy was cut.
  r.in.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(std::min(
                                           in.size(), kEnvelopeLogPrefix)));
  log_.push_back(std::move(r));
}

namespace {

// A driver request as the miniport will see it, read from a raw input: its
// codes and, when the envelope's ReqLen lies within the input, its request
// payload. Null request otherwise.
Command RequestOf(const std::vector<std::uint8_t>& in) {
  namespace env = drv::envelope;
  Command c;
  // The two codes are read as soon as the input covers them, so a fault on a code can match an
  // input that ends before the payload.
  if (in.size() >= env::kControlCode + 4)
    c.controlCode = drv::GetU32(in.data() + env::kControlCode);
  if (in.size() >= env::kSubCode + 2)
    c.subCode = drv::GetU16(in.data() + env::kSubCode);
  if (in.size() < env::kData) return c;
  const std::uint32_t reqLen = drv::GetU32(in.data() + env::kReqLen);
  // The subtraction cannot wrap, because inputs shorter than kData have already returned.
  // Comparing this way also avoids adding to a ReqLen that may be close to 2^32.
  if (reqLen > in.size() - env::kData) return c;
  // The request points into the input and is not a copy, so the Command must not outlive it.
  c.request = in.data() + env::kData;
  c.reqLen = reqLen;
  c.room = drv::GetU32(in.data() + env::kResponseLen);
  return c;
}

// Tells a fault meant for opens alone from one that also acts on controls. Without it such a fault
// would match a control, change nothing, and still use up one of its counted uses.
bool OnlyOpen(const Fault& f) {
  return f.openError != 0 && f.ioctlError == 0 && f.status < 0 &&
         f.detailStatus < 0 && f.responseLen < 0 && f.delayMs == 0 &&
         f.sense.empty();
}

// The topology's faults are numbered apart from those added later.
constexpr std::uint64_t kTopologyFaultBit = 1ull << 63;

}  // namespace

// Returns the first fault that applies: those added by control calls in the order they came, then
// the topology's own. The caller must hold mu_, as counts and skips change here.
std::optional<Fault> HostImpl::TakeFault(std::uint32_t adapter, bool open,
                                         const std::vector<std::uint8_t>& in,
                                         const OpenDevice* device) {
  namespace env = drv::envelope;
  const bool hasCode = in.size() >= env::kControlCode + 4;
  const bool hasSub = in.size() >= env::kSubCode + 2;
  const Command c = RequestOf(in);
  const std::int32_t sub = hasSub ? static_cast<std::int32_t>(c.subCode) : -1;
  Adapter& a = topo_.adapters[adapter];
  // Whether fault f (number id) applies to this request, counting it
  // towards its skip on the device.
  auto applies = [&](const Fault& f, std::uint64_t id) {
    // An open is judged by openError alone; codes, target, payload fields and skip have no
    // influence on it.
    if (open) return f.openError != 0;
    if (OnlyOpen(f)) return false;
    if (f.controlCode != 0 && (!hasCode || f.controlCode != c.controlCode))
      return false;
    if (f.subCode >= 0 && (!hasSub || f.subCode != sub)) return false;
    if (!FaultMatchesRequest(f, a, c)) return false;
    // This must stay the last test, so that only requests matching in all other respects are
    // counted. With skip 2 the counter reaches 1 and 2 and they pass; the third is hit. The count
    // is kept per open device, so a new open starts again.
    if (f.skip != 0 && device != nullptr && ++device->seen[id] <= f.skip)
      return false;
    return true;
  };
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // The adapter is compared first, so requests to one adapter do not advance the skip counts of
    // another's faults.
    if (it->second.adapter != adapter || !applies(it->second, it->first))
      continue;
    // The copy is taken before the erase, which invalidates the iterator. A count of 0 means no
    // limit; a count of 1 drops to 0 here and removes the fault after this use.
    Fault f = it->second;
    if (it->second.count != 0 && --it->second.count == 0) faults_.erase(it);
    return f;
  }
  // The topology's own faults last as long as the host.
  for (std::size_t i = 0; i < a.faults.size(); ++i) {
    // Bit 63, the adapter from bit 32 and the index in the low half make one key: fault 2 of
    // adapter 1 is 0x8000000100000002. It is the key under which device->seen counts.
    const std::uint64_t id = kTopologyFaultBit |
                             (std::uint64_t{adapter} << 32) |
                             static_cast<std::uint64_t>(i);
    if (applies(a.faults[i], id)) return a.faults[i];
  }
  return std::nullopt;
}

// The port driver's and the miniport's checks of the envelope, the command,
// and the answer written back into the same buffer.
IoctlAnswer HostImpl::Miniport(std::unique_lock<std::mutex>& lock, int adapter,
                               const std::vector<std::uint8_t>& in,
                               std::uint32_t outLength,
                               const OpenDevice* device) {
  namespace env = drv::envelope;
  IoctlAnswer a;
  const std::uint32_t inLength = static_cast<std::uint32_t>(in.size());
  // The SCSI port driver: an SRB_IO_CONTROL header that covers the buffers.
  if (inLength < env::kSrbHeaderSize) {
    a.status = kErrInvalidParameter;
    return a;
  }
  const std::uint32_t headerLength =
      drv::GetU32(in.data() + env::kHeaderLength);
  const std::uint32_t length = drv::GetU32(in.data() + env::kLength);
  if (headerLength != env::kSrbHeaderSize) {
    a.status = kErrRevisionMismatch;
    return a;
  }
  // The sum is 64-bit because a Length near 0xFFFFFFFF would wrap and pass the next test. The
  // limit is the larger of the two lengths, since input and output share one system buffer.
  const std::uint64_t total = std::uint64_t(headerLength) + length;
  if (total > std::max(inLength, outLength)) {
    a.status = kErrInsufficientBuffer;
    return a;
  }
  // The miniport: its signature, and room for the EXT_IOCTL block.
  static const std::uint8_t kSig[env::kSignatureSize] = {'L', 'V', 'R', 'S',
                                                         0,   0,   0,   0};
  // The signature lies within the header, whose presence was checked above. The minimum for Length
  // is what keeps the subtraction for dataArea below from wrapping.
  if (adapter < 0 ||
      !std::equal(kSig, kSig + env::kSignatureSize,
                  in.begin() + env::kSignature) ||
      length < env::kExtIoctlSize) {
    a.status = kErrInvalidFunction;
    return a;
  }
  // Faults are looked up only after the header has passed, so a malformed request neither uses up
  // a count nor advances a skip.
  std::optional<Fault> fault =
      TakeFault(static_cast<std::uint32_t>(adapter), false, in, device);
  // This error comes before the delay and the command: a fault that has it ignores its other
  // fields.
  if (fault && fault->ioctlError != 0) {
    a.status = fault->ioctlError;
    return a;
  }
  if (fault && fault->delayMs != 0) {
    // Other requests run during the wait and may close this device, so device must not be used
    // after this point. The adapter reference is fetched only once the lock is held again.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    lock.lock();
  }
  Adapter& ad = topo_.adapters[static_cast<std::size_t>(adapter)];

  // The system buffer holds the input and, behind it, zeros up to the
  // larger of the two lengths.
  Bytes buf(std::max(inLength, outLength), 0);
  // The input may end before the EXT_IOCTL block if the output is longer. Reading through b still
  // stays in bounds, as header plus Length fits the larger size, and such fields read as zero.
  std::copy(in.begin(), in.end(), buf.begin());
  std::uint8_t* b = buf.data();
  const std::uint32_t dataArea = length - env::kExtIoctlSize;
  const std::uint32_t reqLen = drv::GetU32(b + env::kReqLen);
  const std::uint32_t room = drv::GetU32(b + env::kResponseLen);

  Reply r;
  bool run = true;
  // From here on errors travel inside the envelope while the Win32 status stays 0. ReqLen must fit
  // both Length and the input, and the room both Length and the output: with a data area of 100, a
  // ReqLen of 101 is refused.
  if (!std::equal(kSig, kSig + env::kSignatureSize, b + env::kExtSignature) ||
      drv::GetU16(b + env::kHeaderFormat) != env::kHeaderFormatValue ||
      drv::GetU16(b + env::kVersion) != env::kVersionValue ||
      reqLen > dataArea || std::uint64_t(env::kData) + reqLen > inLength ||
      room > dataArea || std::uint64_t(env::kData) + room > outLength) {
    r = Failure(drv::status::kInvalidParameter);
    run = false;
  }
  if (run && fault && fault->status >= 0) {
    const auto s = static_cast<std::uint32_t>(fault->status);
    // These three statuses tell of a command that was carried out, so it still runs and has its
    // effects. Any other status stands for a command that was turned down, so it must not change
    // the adapter.
    run = s == drv::status::kSuccess || s == drv::status::kScsiStatus ||
          s == drv::status::kBufferTooSmall;
    if (!run) r = Failure(s);
  }
  if (run) {
    Command c;
    c.controlCode = drv::GetU32(b + env::kControlCode);
    c.subCode = drv::GetU16(b + env::kSubCode);
    // Request and answer share the area at kData. The command reads from it while its answer
    // collects in r, and only afterwards is the request overwritten.
    c.request = b + env::kData;
    c.reqLen = reqLen;
    c.room = room;
    // A CHECK CONDITION of a fault answers in place of the unit.
    r = fault && !fault->sense.empty() &&
                c.controlCode == drv::DrvScsiPassThrough
            ? ScsiCheckCondition(c, fault->sense)
            : RunCommand(ad, c);
  }
  std::uint32_t status = r.status;
  // This length is fixed before the data is cut, so the caller learns the size it needs: 600 bytes
  // with room for 256 copy 256, report 600 and turn success into kBufferTooSmall. Other statuses
  // are kept.
  std::uint32_t responseLen =
      r.responseLen.value_or(static_cast<std::uint32_t>(r.data.size()));
  std::size_t n = r.data.size();
  if (n > room) {
    n = room;
    if (status == drv::status::kSuccess) status = drv::status::kBufferTooSmall;
  }
  if (n != 0) {
    std::copy(r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(n),
              b + env::kData);
  }
  // The fault's fields go in last and win over the results of the command and of the cut. Data
  // already copied stays, so a fault can report a length that does not agree with it.
  if (fault) {
    if (fault->status >= 0) status = static_cast<std::uint32_t>(fault->status);
    if (fault->detailStatus >= 0)
      r.detailStatus = static_cast<std::uint32_t>(fault->detailStatus);
    if (fault->responseLen >= 0)
      responseLen = static_cast<std::uint32_t>(fault->responseLen);
  }
  drv::PutU32(b + env::kStatus, status);
  drv::PutU32(b + env::kDetailStatus, r.detailStatus);
  drv::PutU32(b + env::kResponseLen, responseLen);

  // The answer covers header plus Length, cut to the caller's output size. The buffer is at least
  // outLength long, so the range copied below lies within it.
  a.bytesReturned =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(total, outLength));
  a.out.assign(buf.begin(), buf.begin() + a.bytesReturned);
  return a;
}

// --- control ---

bool HostImpl::InjectEvent(std::uint32_t adapter, std::uint32_t code,
                           std::uint32_t parameter,
                           const std::vector<std::uint8_t>& payload) {
  std::lock_guard<std::mutex> lock(mu_);
  // The size limit has to be tested before the copy into e.payload below, which has no bound of
  // its own.
  if (adapter >= topo_.adapters.size() || payload.size() > 128) return false;
  Adapter& a = topo_.adapters[adapter];
  // Without a registration the event is refused, not kept for later.
  if (!a.registered) return false;
  Event e;
  e.code = code;
  e.parameter = parameter;
  std::copy(payload.begin(), payload.end(), e.payload.begin());
  // A full queue loses its oldest event and takes the new one, and the call still reports success.
  if (a.queue.size() >= a.queueDepth) a.queue.pop_front();
  a.queue.push_back(e);
  return true;
}

bool HostImpl::SetPortState(std::uint32_t adapter, std::uint32_t state) {
  std::lock_guard<std::mutex> lock(mu_);
  // The state is stored in 16 bits. A larger value is refused, as the cast would otherwise cut
  // 0x10001 down to 1.
  if (adapter >= topo_.adapters.size() || state > 0xFFFF) return false;
  topo_.adapters[adapter].state = static_cast<std::uint16_t>(state);
  return true;
}

bool HostImpl::SetTargetPresent(std::uint32_t adapter, std::uint32_t target,
                                bool present) {
  std::lock_guard<std::mutex> lock(mu_);
  if (adapter >= topo_.adapters.size() ||
      target >= topo_.adapters[adapter].targets.size())
    return false;
  // Only the flag changes and the entry stays, so the target numbers used by control calls and
  // faults remain valid. The discovered indexes of later targets do shift.
  topo_.adapters[adapter].targets[target].present = present;
  return true;
}

bool HostImpl::BumpCounters(std::uint32_t adapter, std::uint64_t delta) {
  std::lock_guard<std::mutex> lock(mu_);
  if (adapter >= topo_.adapters.size()) return false;
  Adapter& a = topo_.adapters[adapter];
  // The link counters are 32 bits wide and wrap: 0xFFFFFFFF plus 2 gives 1, and only the low half
  // of delta matters to them. The FC-4 counters below take the full 64 bits.
  for (std::uint32_t& c : a.linkCounters)
    c = static_cast<std::uint32_t>(c + delta);
  for (std::uint64_t& c : a.fc4Counters) c += delta;
  return true;
}

void HostImpl::AddFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  // The number identifies the fault in the skip counts of open devices. ClearFaults does not set
  // it back, so a later fault does not inherit the count of a removed one.
  faults_.emplace_back(nextFault_++, fault);
}

void HostImpl::AddRequestFault(const RequestFault& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  // The position is relative to now and stored as an absolute number: after 10 requests, position
  // 3 means request 13. Position 0 is treated as 1, the next request.
  requestFaults_.emplace_back(
      requests_ + std::max<std::uint32_t>(fault.position, 1), fault);
}

std::uint64_t HostImpl::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Counts registry reads, opens and controls; closes are not counted. The caller must already hold
// mu_, which a std::mutex does not let it take twice.
std::optional<RequestFault> HostImpl::CountRequest() {
  ++requests_;
  for (auto it = requestFaults_.begin(); it != requestFaults_.end(); ++it) {
    // The count was raised first, so it is the current request's own number. If two faults name
    // the same request, the one added first is taken.
    if (it->first != requests_) continue;
    const RequestFault f = it->second;
    requestFaults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void HostImpl::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only faults added by control calls go. Those of the topology stay in their adapters and keep
  // applying.
  faults_.clear();
  requestFaults_.clear();
}

bool HostImpl::ClearAdapterFaults(std::uint32_t adapter) {
  std::lock_guard<std::mutex> lock(mu_);
  // Request faults are left alone, since they belong to no adapter. An adapter number without any
  // faults, even an unknown one, also gives true.
  faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                               [adapter](const auto& f) {
                                 return f.second.adapter == adapter;
                               }),
                faults_.end());
  return true;
}

bool HostImpl::DescribeAdapter(std::uint32_t adapter,
                               AdapterLayout* layout) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (adapter >= topo_.adapters.size() || layout == nullptr) return false;
  const Adapter& a = topo_.adapters[adapter];
  layout->scsiPort = a.scsiPort;
  // Clearing first lets a caller use the same layout again without collecting old entries.
  layout->targets.clear();
  for (const Target& t : a.targets) {
    AdapterLayout::TargetLayout one;
    std::copy(t.portWwn.begin(), t.portWwn.end(), one.portWwn);
    // Targets that are not present are listed too, so a position in the list is the number
    // SetTargetPresent expects.
    one.present = t.present;
    layout->targets.push_back(one);
  }
  return true;
}

std::vector<EnvelopeRecord> HostImpl::EnvelopeLog() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {log_.begin(), log_.end()};
}

namespace {

// Appends log[first...] to *out as EnvelopeLogPart describes.
template <typename Log>
void TakeLogPart(const Log& log, std::size_t first, std::size_t room,
                 std::size_t overhead, std::vector<EnvelopeRecord>* out) {
  for (std::size_t i = first; i < log.size(); ++i) {
    const EnvelopeRecord& e = log[i];
    const std::size_t need = overhead + e.in.size();
    // A record that does not fit ends the part, except the first, which is cut instead. With room
    // 100, overhead 20 and records of 50 bytes, the first needs 70 and leaves 30, so the second
    // waits. A reader going on from first plus the number received thus always advances.
    if (room < need && !out->empty()) break;
    // The test keeps the subtraction from wrapping when the overhead alone fills the room; the
    // record is then returned without bytes, and inLength still tells its size.
    const std::size_t n =
        std::min(e.in.size(), room > overhead ? room - overhead : 0);
    EnvelopeRecord r;
    r.adapter = e.adapter;
    r.code = e.code;
    r.inLength = e.inLength;
    r.outLength = e.outLength;
    r.in.assign(e.in.begin(), e.in.begin() + static_cast<std::ptrdiff_t>(n));
    out->push_back(std::move(r));
    // A cut first record uses up the room exactly or exceeds it, so the subtraction is held at 0.
    // An unsigned wrap would let the rest of the log through.
    room -= std::min(room, overhead + n);
  }
}

}  // namespace

std::vector<EnvelopeRecord> HostImpl::EnvelopeLogPart(
    std::size_t first, std::size_t room, std::size_t overhead,
    std::size_t* total) const {
  std::vector<EnvelopeRecord> out;
  std::lock_guard<std::mutex> lock(mu_);
  *total = log_.size();
  // Copies just the wanted part while the lock is held. A first at or beyond the end gives an
  // empty result, and *total tells the caller that it has reached the end.
  TakeLogPart(log_, first, room, overhead, &out);
  return out;
}

void HostImpl::ClearEnvelopeLog() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
  // The index holds positions in opens_, so the two must be emptied together; a position left
  // behind would lead DeviceOpen outside the vector.
  opens_.clear();
  openIndex_.clear();
}

std::vector<OpenTally> HostImpl::DeviceOpenLog() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opens_;
}

std::uint32_t HostImpl::AdapterCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::uint32_t>(topo_.adapters.size());
}

std::size_t HostImpl::PendingEvents(std::uint32_t adapter) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown adapter gives 0, the same as an empty queue.
  return adapter < topo_.adapters.size() ? topo_.adapters[adapter].queue.size()
                                         : 0;
}

bool HostImpl::EventsRegistered(std::uint32_t adapter) const {
  std::lock_guard<std::mutex> lock(mu_);
  return adapter < topo_.adapters.size() && topo_.adapters[adapter].registered;
}

}  // namespace detail

// --- construction ---

std::unique_ptr<Host> Host::FromJson(const std::string& json,
                                     std::string* error) {
  // Exceptions from parsing or building end here as error text and a null result, so callers need
  // to test only the pointer. The error argument itself may be null.
  try {
    detail::Topology t;
    if (!detail::ParseTopology(json, &t, error)) return nullptr;
    return std::make_unique<detail::HostImpl>(std::move(t));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
}

std::unique_ptr<Host> Host::FromFile(const std::string& path,
                                     std::string* error) {
  // Binary mode hands the bytes to the parser unchanged, without line-end translation on Windows.
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = "cannot be read";
    return nullptr;
  }
  std::ostringstream text;
  // An empty file sets the fail bit of text, but str() still gives an empty string, so the parser
  // decides about it.
  text << f.rdbuf();
  return FromJson(text.str(), error);
}

std::unique_ptr<Host> Host::Default() {
  // No error text is asked for, so a failure shows only as a null pointer.
  return FromJson(detail::DefaultTopologyText(), nullptr);
}

std::vector<EnvelopeRecord> ControlFace::EnvelopeLogPart(
    std::size_t first, std::size_t room, std::size_t overhead,
    std::size_t* total) const {
  // Works on the full copy that EnvelopeLog returns, so the total and the part come from the same
  // moment. HostImpl::EnvelopeLogPart gets the same result without copying the whole log.
  const std::vector<EnvelopeRecord> log = EnvelopeLog();
  std::vector<EnvelopeRecord> out;
  *total = log.size();
  detail::TakeLogPart(log, first, room, overhead, &out);
  return out;
}

std::string Host::DefaultTopologyText() {
  return detail::DefaultTopologyText();
}

}  // namespace svfsim
