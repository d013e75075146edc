// hbainfo's commands over a table of fake entry points: what the tool asks,
// what it reports (JSON and text), and its exit codes, independent of the
// state of the library.
#include "commands.h"
#include "cmd_watch.h"
#include "command_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace hbainfo {
namespace {

// What the fake library answers, and what it was asked.
struct Fake {
  // The position in this list is the adapter index. Open turns index i into handle i + 1 and
  // AdapterOf goes back, so the order here decides which WWN byte a test sees. A test that clears
  // the list gets a library with no adapters.
  std::vector<std::string> names = {"Sarvel-svfmpd-1", "Sarvel-svfmpd-2"};
  // The keys are the short names the fakes hand to Forced ("attributes", "by_wwn", "mapping"), not
  // the HBA_ function names; a key that no fake hands over has no effect. FCP statistics and the
  // link services have statuses of their own, fc4Status and elsStatus.
  std::map<std::string, HBA_STATUS> failing;  // call name -> status
  // Makes Open return 0 even for a listed name. Such an open is not counted in `opens`, so
  // comparing opens with closes still holds.
  bool openGivesNoHandle = false;
  // Only the number that PortAttributes reports. Discovered does not compare the index it is asked
  // for with this, so the tool's own loop is what keeps to it.
  std::uint32_t discovered = 2;
  // Copied out and not consumed: each handle, and each run within a test, gets the same events
  // again.
  std::vector<HBA_EVENTINFO> events;
  // Fills Model to its last byte with no NUL, so a reader that trusts the terminator runs on into
  // the next field.
  bool unterminatedModel = false;
  std::uint32_t discoveredFailsAt = ~0u;  // this index answers ILLEGAL_INDEX
  std::uint32_t ports = 1;                // NumberOfPorts of every adapter
  // The discovered port that HBA_GetPortAttributesByWWN finds, by adapter
  // index; the other adapters answer ILLEGAL_WWN.
  int byWwnAdapter = -1;

  // Successful opens only, by name or by WWN. That makes `opens == closes` the check that no
  // handle was left open, also after runs in which an open failed.
  int opens = 0;
  int closes = 0;
  // With the port in the thousands one number tells both: 3001 is discovered port 1 of port 3. An
  // ask is recorded before it can fail, and the list grows over the runs of a test until the test
  // clears it.
  std::vector<std::uint32_t> discoveredAsked;  // port * 1000 + index
  // The room the tool offered, taken before the fake overwrites the count with the number of
  // events delivered.
  HBA_UINT32 eventRoom = 0;
  // The last WWN given to OpenByWwn, ByWwn or Fc4Statistics. The three share this field, so a test
  // must know which of them ran last.
  HBA_WWN wwnAsked{};

  // Statistics, fabric services and link services.
  HBA_PORTTYPE portType = HBA_PORTTYPE_NPORT;
  // Returned by Fc4Statistics in place of an entry in `failing`, after the call has been recorded.
  HBA_STATUS fc4Status = HBA_STATUS_OK;
  // Filled by the statistics, CT and link service fakes alone; opens, attributes, mappings and
  // INQUIRYs leave no trace here. It is not cleared between runs, so a test that compares the
  // whole list does so after its first run.
  std::vector<std::string>
      calls;  // in order: "reset", "stats", "ct 0x0171", ...
  // 24-bit port identifiers in the order GID_FT lists them; the last one gets the end mark in the
  // answer.
  std::vector<std::uint32_t> fabricIds = {0x010200, 0x010400};
  bool rejectGidFt = false;
  // 0 rejects none of the identifiers listed above. GNN_ID for the same identifier is still
  // answered, so a test can have a port with a node name and no port name.
  std::uint32_t rejectGpnIdFor = 0;  // this identifier's GPN_ID is rejected
  // What GetMgmt hands out. SetMgmtAs writes here as well as to mgmtSet, so a read that follows a
  // set sees the new values.
  HBA_MGMTINFO mgmt{};
  HBA_MGMTINFO mgmtSet{};
  int mgmtSets = 0;
  // Copied as far as the caller's buffer and this vector both reach; the rest of the buffer keeps
  // what the caller had put there.
  std::vector<std::uint8_t> elsAnswer;  // what RLS, RPS, RPL and RNID copy
  // Returned after the copy, so a failing status can come together with a reject's bytes in the
  // buffer.
  HBA_STATUS elsStatus = HBA_STATUS_OK;
  // Set on its own, apart from the bytes copied: a test can copy 76 bytes and report 72, to see
  // that the decoder goes by the size and not by what lies in the buffer.
  HBA_UINT32 elsSize = 0;  // what they leave in *size; 0: as given
  HBA_WWN elsWwn{};        // the destination, object or agent asked
  HBA_UINT32 elsDomain = 0, elsIndex = 0, elsId = 0;
  // Starts at all ones so that an expected sum of 0 also proves that Rps ran.
  HBA_UINT32 rpsUnused = ~0u;  // RPS: its agent, domain and port number, summed
  // At most four bytes, taken before the answer is copied over the same buffer; this is where a
  // port identifier passed in the buffer can be seen.
  std::vector<std::uint8_t> elsInput;  // the first bytes of the buffer given

  // The mapping: `units` entries; the unit whose LUN byte 1 is
  // inquiryFailsAt does not answer INQUIRY.
  std::vector<HBA_FCPSCSIENTRYV2> units;
  // -1 matches no unit, as a LUN byte lies between 0 and 255; capacityFailsAt works the same way.
  int inquiryFailsAt = -1;
  // READ CAPACITY: the units asked (LUN byte 1), and the one that fails.
  std::vector<int> capacityAsked;
  int capacityFailsAt = -1;
  int inquiries = 0;
  // Slept once in each mapping call that is not forced to fail. A walk that has to ask a second
  // time for more room therefore takes twice as long.
  int mappingDelayMs = 0;
  int discoveredDelayMs = 0;  // per discovered port asked
  // NumberOfEntries as each call found it, failing calls included. The list runs on over several
  // runs, so its size also counts the walks.
  std::vector<HBA_UINT32> mappingRooms;

  // Event callbacks: registrations made and removed; each link
  // registration delivers one link incident at once, with this adapter
  // WWN.
  int registrations = 0;
  int removals = 0;
  HBA_WWN linkAdapterWwn{};
};
// The table holds plain function pointers with no context argument, so the fakes reach the running
// test's Fake through this global. SetUp points it at the fixture and TearDown clears it; a fake
// called outside that span would dereference null.
Fake* g = nullptr;

// The status a test has set for this short name, or OK when there is none. Callers write `if
// (HBA_STATUS s = Forced(...)) return s;`, which works because HBA_STATUS_OK is 0: only a failure
// enters the branch.
HBA_STATUS Forced(const char* call) {
  const auto it = g->failing.find(call);
  return it == g->failing.end() ? HBA_STATUS_OK : it->second;
}

// Handles are 1 + the adapter's index; 9 is the adapter opened by WWN.
constexpr HBA_HANDLE kByWwnHandle = 9;

// Undoes what Open did: handle 2 gives index 1, and the handle of an open by WWN gives index 1
// too. The result becomes the last byte of the node and port WWNs. A list of nine adapters would
// give the ninth the handle 9, which is taken here.
std::uint8_t AdapterOf(HBA_HANDLE h) {
  return static_cast<std::uint8_t>(h == kByWwnHandle ? 1 : h - 1);
}

HBA_UINT32 Count() { return static_cast<HBA_UINT32>(g->names.size()); }

// An index past the list makes at() throw instead of answering a status, so a tool that asks for
// more names than Count reported fails its test visibly.
HBA_STATUS Name(HBA_UINT32 i, char* name) {
  if (HBA_STATUS s = Forced("name")) return s;
  std::strcpy(name, g->names.at(i).c_str());
  return HBA_STATUS_OK;
}

// Looks the name up from the front, so of two equal names the first one's handle is given. A name
// not in the list gives 0, the same answer as openGivesNoHandle, and counts no open.
HBA_HANDLE Open(char* name) {
  if (g->openGivesNoHandle) return 0;
  for (std::size_t i = 0; i < g->names.size(); ++i) {
    if (g->names[i] == name) {
      ++g->opens;
      return static_cast<HBA_HANDLE>(i + 1);
    }
  }
  return 0;
}

// Any WWN opens the second adapter; a test that wants an unknown WWN forces "open_wwn". The WWN is
// recorded before the forced failure, the open is counted only after it.
HBA_STATUS OpenByWwn(HBA_HANDLE* h, HBA_WWN wwn) {
  g->wwnAsked = wwn;
  if (HBA_STATUS s = Forced("open_wwn")) return s;
  ++g->opens;
  *h = kByWwnHandle;
  return HBA_STATUS_OK;
}

// Counts without looking at the handle: the tests compare numbers of opens and closes, not which
// handle was closed.
void Close(HBA_HANDLE) { ++g->closes; }

HBA_STATUS Attributes(HBA_HANDLE h, HBA_ADAPTERATTRIBUTES* a) {
  if (HBA_STATUS s = Forced("attributes")) return s;
  std::strcpy(a->Manufacturer, "Sarvel Corporation");
  std::strcpy(a->SerialNumber, "A12345");
  // ModelDescription follows Model in the record. Filling Model without a NUL and putting "after"
  // behind it means that a reader that misses the field's end would report a model ending in
  // "after".
  if (g->unterminatedModel) {
    std::memset(a->Model, 'M', sizeof a->Model);
    std::strcpy(a->ModelDescription, "after");
  } else {
    std::strcpy(a->Model, "KV8A");
  }
  // The last byte is the adapter's index, so handle 2 reads 20:00:02:53:ae:00:00:01. Tests tell
  // the adapters apart by it.
  const HBA_WWN node = {{0x20, 0, 0x02, 0x53, 0xAE, 0, 0, AdapterOf(h)}};
  a->NodeWWN = node;
  std::strcpy(a->DriverVersion, "8.02.04");
  a->VendorSpecificID = 0x0102;
  a->NumberOfPorts = g->ports;
  std::strcpy(a->DriverName, "svfmpd.sys");
  return HBA_STATUS_OK;
}

// The port index is ignored: all ports of one adapter have the same WWN and attributes, which is
// why the rows of a two-port adapter differ only in their port number. NodeWWN and FabricName are
// not filled in.
HBA_STATUS PortAttributes(HBA_HANDLE h, HBA_UINT32, HBA_PORTATTRIBUTES* p) {
  if (HBA_STATUS s = Forced("port")) return s;
  const HBA_WWN port = {{0x21, 0, 0x02, 0x53, 0xAE, 0, 0, AdapterOf(h)}};
  p->PortWWN = port;
  p->PortFcId = 0x010200;
  p->PortType = g->portType;
  p->PortState = HBA_PORTSTATE_ONLINE;
  p->PortSupportedClassofService = 8;
  // These two bits come back in the report as IP (byte 0) and FCP (byte 1), and in the raw text as
  // 02 01. The active types are left alone, which the tests read as "none".
  p->PortSupportedFc4Types.bits[0] = 0x02;
  p->PortSupportedFc4Types.bits[1] = 0x01;
  // A bit mask: 11 is 1 + 2 + 8, the bits for 1, 2 and 4 Gbit/s. The bit of value 4 stands for 10
  // Gbit/s and is not set, so the report must list 1, 2, 4.
  p->PortSupportedSpeed = 11;
  p->PortSpeed = HBA_PORTSPEED_4GBIT;
  p->PortMaxFrameSize = 2048;
  p->NumberofDiscoveredPorts = g->discovered;
  std::strcpy(p->OSDeviceName, "\\\\.\\Scsi2:");
  return HBA_STATUS_OK;
}

// Records the ask, then sleeps, then may fail: a refused port is still in discoveredAsked and
// still costs its delay. An answered port gets its index as the last byte of its WWN and added to
// its FC ID, so index 1 is 50:06:00:00:00:00:00:01 with 0x010301. The node WWN is not filled in.
HBA_STATUS Discovered(HBA_HANDLE, HBA_UINT32 port, HBA_UINT32 i,
                      HBA_PORTATTRIBUTES* p) {
  g->discoveredAsked.push_back(port * 1000 + i);
  if (g->discoveredDelayMs != 0) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(g->discoveredDelayMs));
  }
  if (HBA_STATUS s = Forced("discovered")) return s;
  if (i == g->discoveredFailsAt) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  const HBA_WWN wwn = {
      {0x50, 0x06, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i)}};
  p->PortWWN = wwn;
  p->PortFcId = 0x010300 + i;
  p->PortType = HBA_PORTTYPE_UNKNOWN;
  p->PortState = HBA_PORTSTATE_UNKNOWN;
  return HBA_STATUS_OK;
}

// Echoes the WWN it was asked for as that of a found port, always with the FC ID 0x010400. Any WWN
// is therefore a discovered port unless a test sets byWwnAdapter or forces "by_wwn".
HBA_STATUS ByWwn(HBA_HANDLE h, HBA_WWN wwn, HBA_PORTATTRIBUTES* p) {
  g->wwnAsked = wwn;
  if (HBA_STATUS s = Forced("by_wwn")) return s;
  // At -1 every adapter finds the port. An index that no adapter has, such as 7, makes all of them
  // answer ILLEGAL_WWN.
  if (g->byWwnAdapter >= 0 && AdapterOf(h) != g->byWwnAdapter) {
    return HBA_STATUS_ERROR_ILLEGAL_WWN;
  }
  p->PortWWN = wwn;
  p->PortFcId = 0x010400;
  return HBA_STATUS_OK;
}

// Hands over as many events as fit and leaves their number in *count. The status is OK even when
// some did not fit, so a count equal to the room is the caller's only hint that there may have
// been more.
HBA_STATUS Events(HBA_HANDLE, HBA_EVENTINFO* buffer, HBA_UINT32* count) {
  g->eventRoom = *count;
  if (HBA_STATUS s = Forced("events")) {
    *count = 0;
    return s;
  }
  const std::size_t n = std::min<std::size_t>(*count, g->events.size());
  for (std::size_t i = 0; i < n; ++i) buffer[i] = g->events[i];
  *count = static_cast<HBA_UINT32>(n);
  return HBA_STATUS_OK;
}

HBA_STATUS PortStatistics(HBA_HANDLE, HBA_UINT32, HBA_PORTSTATISTICS* s) {
  g->calls.push_back("stats");
  if (HBA_STATUS st = Forced("stats")) return st;
  // All bytes 0xFF make each signed 64-bit counter -1. The two counters set below are then the
  // only ones reported.
  std::memset(s, 0xFF, sizeof *s);  // every counter -1: not reported
  s->LinkFailureCount = 2;
  // The largest 32-bit value, which is a real count in this 64-bit field. Code that cut it to 32
  // signed bits would get -1 and show it as not reported.
  s->InvalidCRCCount = 4294967295LL;
  return HBA_STATUS_OK;
}

void ResetStatistics(HBA_HANDLE, HBA_UINT32) { g->calls.push_back("reset"); }

// Records the type asked, "fc4 8" for FCP, but does not check it. OutputMegabytes is -1 while the
// other counters hold values, so one record tests both the shown and the unreported case.
HBA_STATUS Fc4Statistics(HBA_HANDLE, HBA_WWN port, HBA_UINT8 type,
                         HBA_FC4STATISTICS* s) {
  g->calls.push_back("fc4 " + std::to_string(type));
  g->wwnAsked = port;
  if (g->fc4Status != HBA_STATUS_OK) return g->fc4Status;
  s->InputRequests = 18230;
  s->OutputRequests = 9120;
  s->ControlRequests = 42;
  s->InputMegabytes = 711;
  s->OutputMegabytes = -1;
  return HBA_STATUS_OK;
}

// A name server: GID_FT lists fabricIds, GPN_ID and GNN_ID name them
// 21:.. and 20:.. with the identifier's low byte last.
HBA_STATUS CtPassThru(HBA_HANDLE, HBA_WWN, void* req, HBA_UINT32 reqSize,
                      void* rsp, HBA_UINT32* rspSize) {
  const auto* q = static_cast<const std::uint8_t*>(req);
  auto* a = static_cast<std::uint8_t*>(rsp);
  // A request needs the 16-byte CT header and 4 bytes of parameter; 24 bytes of response hold the
  // header with either one 8-byte WWN or two 4-byte GID_FT entries.
  if (reqSize < 20 || *rspSize < 24) return HBA_STATUS_ERROR_ARG;
  // The command code stands in bytes 8 and 9 of the header, high byte first: 0x01 and 0x71 make
  // 0x0171, GID_FT.
  const unsigned command = q[8] << 8 | q[9];
  char name[16];
  std::snprintf(name, sizeof name, "ct 0x%04x", command);
  g->calls.push_back(name);
  // The answer starts as a copy of the request's header, and 0x8002, the accept code, then
  // replaces the command in bytes 8 and 9. A reject below changes only the second of these bytes,
  // to make 0x8001.
  std::memcpy(a, q, 16);
  a[8] = 0x80;
  a[9] = 0x02;
  // The 24-bit identifier behind the header: bytes 01 04 00 give 0x010400. For GID_FT these bytes
  // are not an identifier, and the value is not used.
  const std::uint32_t id = q[17] << 16 | q[18] << 8 | q[19];
  // A reject is an answer of the name server and no failure of the call, so the status stays OK
  // and the tool has to look at the header. Byte 13 is the reason, byte 14 the explanation: 0x07
  // for GID_FT and 0x01 for GPN_ID.
  if ((command == 0x0171 && g->rejectGidFt) ||
      (command == 0x0112 && id == g->rejectGpnIdFor)) {
    a[9] = 0x01;
    a[13] = 0x09;
    a[14] = command == 0x0171 ? 0x07 : 0x01;
    return HBA_STATUS_OK;
  }
  if (command == 0x0171) {
    // One 4-byte entry per port: a control byte, then the identifier with its high byte first. The
    // control byte's top bit marks the last entry, so the default list goes out as 00 01 02 00, 80
    // 01 04 00. Without the mark a reader could not tell where the list ends.
    for (std::size_t i = 0; i < g->fabricIds.size(); ++i) {
      std::uint8_t* e = a + 16 + 4 * i;
      e[0] = i + 1 == g->fabricIds.size() ? 0x80 : 0;
      e[1] = static_cast<std::uint8_t>(g->fabricIds[i] >> 16);
      e[2] = static_cast<std::uint8_t>(g->fabricIds[i] >> 8);
      e[3] = static_cast<std::uint8_t>(g->fabricIds[i]);
    }
    return HBA_STATUS_OK;
  }
  // A command that is neither GID_FT nor GPN_ID is answered as GNN_ID, with 0x20 in front. For the
  // identifier 0x010400 the last two bytes are 04 and 00, so the port name is
  // 21:00:00:00:00:00:04:00.
  const std::uint8_t wwn[8] = {
      command == 0x0112 ? std::uint8_t{0x21} : std::uint8_t{0x20},
      0,
      0,
      0,
      0,
      0,
      static_cast<std::uint8_t>(id >> 8),
      static_cast<std::uint8_t>(id)};
  std::memcpy(a + 16, wwn, 8);
  return HBA_STATUS_OK;
}

HBA_STATUS GetMgmt(HBA_HANDLE, HBA_MGMTINFO* m) {
  *m = g->mgmt;
  return HBA_STATUS_OK;
}

// Slot 18 in the form this target's table holds.
template <typename Arg>
HBA_STATUS SetMgmtAs(HBA_HANDLE, Arg info) {
  ++g->mgmtSets;
  // The argument is either the record itself or a pointer to it, depending on the slot's type. `if
  // constexpr` is needed because `*info` does not compile for the record and the plain assignment
  // does not compile for the pointer.
  if constexpr (std::is_pointer_v<Arg>) {
    g->mgmtSet = *info;
  } else {
    g->mgmtSet = info;
  }
  // Makes a set visible to the next GetMgmt, so a report that reads the data back after the change
  // shows the new values.
  g->mgmt = g->mgmtSet;
  return HBA_STATUS_OK;
}

// Copies elsAnswer into the buffer as the link services do.
HBA_STATUS ElsAnswer(void* buffer, HBA_UINT32* size) {
  // Shared by the four link service fakes, which first record their own arguments. The order here
  // matters: the caller's bytes are saved before the answer overwrites them, the copy is bounded
  // by the size given, and only then is *size replaced.
  const auto* b = static_cast<const std::uint8_t*>(buffer);
  g->elsInput.assign(b, b + std::min<HBA_UINT32>(*size, 4));
  std::memcpy(buffer, g->elsAnswer.data(),
              std::min<std::size_t>(*size, g->elsAnswer.size()));
  if (g->elsSize != 0) *size = g->elsSize;
  return g->elsStatus;
}

HBA_STATUS Rls(HBA_HANDLE, HBA_WWN, HBA_WWN dest, void* b, HBA_UINT32* s) {
  g->calls.push_back("rls");
  g->elsWwn = dest;
  return ElsAnswer(b, s);
}

HBA_STATUS Rps(HBA_HANDLE, HBA_WWN, HBA_WWN agent, HBA_UINT32 domain,
               HBA_WWN object, HBA_UINT32 port, void* b, HBA_UINT32* s) {
  g->calls.push_back("rps");
  g->elsWwn = object;
  // All three are expected to be zero when RPS goes to an object, so a single sum of 0 covers
  // them. Of the agent's WWN only the first byte takes part.
  g->rpsUnused = domain + port + agent.wwn[0];
  return ElsAnswer(b, s);
}

// Records the agent's WWN, the domain and the start index, which lets a test see whether the
// request was addressed by agent or by domain.
HBA_STATUS Rpl(HBA_HANDLE, HBA_WWN, HBA_WWN agent, HBA_UINT32 domain,
               HBA_UINT32 index, void* b, HBA_UINT32* s) {
  g->calls.push_back("rpl");
  g->elsWwn = agent;
  g->elsDomain = domain;
  g->elsIndex = index;
  return ElsAnswer(b, s);
}

HBA_STATUS RnidV2(HBA_HANDLE, HBA_WWN, HBA_WWN dest, HBA_UINT32 id,
                  HBA_UINT32 format, void* b, HBA_UINT32* s) {
  // The format is recorded in decimal: 0xDF appears as "rnid 223".
  g->calls.push_back("rnid " + std::to_string(format));
  g->elsWwn = dest;
  g->elsId = id;
  return ElsAnswer(b, s);
}

HBA_STATUS Mapping(HBA_HANDLE, HBA_WWN, HBA_FCPTARGETMAPPINGV2* m) {
  // Taken before anything else because the same field is overwritten below with the number of
  // units found.
  g->mappingRooms.push_back(m->NumberOfEntries);
  if (HBA_STATUS s = Forced("mapping")) return s;
  if (g->mappingDelayMs != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g->mappingDelayMs));
  }
  const HBA_UINT32 room = m->NumberOfEntries;
  // The entries lie at the end of the record, in a buffer the caller made larger than the
  // structure. Their address is computed from the start of the record with offsetof, as there may
  // be far more of them than the type declares.
  auto* entries = reinterpret_cast<HBA_FCPSCSIENTRYV2*>(
      reinterpret_cast<unsigned char*>(m) +
      offsetof(HBA_FCPTARGETMAPPINGV2, entry));
  const auto found = static_cast<HBA_UINT32>(g->units.size());
  for (HBA_UINT32 k = 0; k < std::min(room, found); ++k)
    entries[k] = g->units[k];
  // Reports all units found, also when only some were copied. With 100 units and room for 64, 64
  // entries are filled, the count says 100 and the status MORE_DATA; the caller takes its next
  // room from that count.
  m->NumberOfEntries = found;
  return found > room ? HBA_STATUS_ERROR_MORE_DATA : HBA_STATUS_OK;
}

// LUN byte 1 of 1 is a disk with qualifier 1, 2 a processor, others disks.
HBA_STATUS Inquiry(HBA_HANDLE, HBA_WWN, HBA_WWN, HBA_UINT64 fcLun, HBA_UINT8,
                   HBA_UINT8, void* buffer, HBA_UINT32* size, HBA_UINT8*, void*,
                   HBA_UINT32*) {
  // The LUN is taken apart by memcpy, the way Unit put it together, so byte 1 is the same byte on
  // any host byte order.
  std::uint8_t lun[8];
  std::memcpy(lun, &fcLun, sizeof lun);
  ++g->inquiries;
  if (lun[1] == g->inquiryFailsAt) return HBA_STATUS_ERROR;
  auto* data = static_cast<std::uint8_t*>(buffer);
  std::memset(data, 0, *size);
  // The top three bits are the peripheral qualifier and the lower five the device type: 0x20 is
  // qualifier 1 with type 0 (a disk that is not connected), 0x03 a processor and 0x00 a connected
  // disk.
  data[0] = lun[1] == 1 ? 0x20 : lun[1] == 2 ? 0x03 : 0x00;
  // The fixed-width, blank-padded texts of standard INQUIRY data: 8 bytes vendor, 16 product, 4
  // revision, 28 in all from byte 8. The tool has to trim the blanks to show "SARVEL" and
  // "SVD-ARRAY".
  std::memcpy(data + 8, "SARVEL  SVD-ARRAY       0100", 28);
  return HBA_STATUS_OK;
}

// READ CAPACITY (10) data: LUN byte 1 of 4 is larger than the command can
// say (last block 0xFFFFFFFF), the others have 41943040 blocks of 512
// bytes (20 GiB).
HBA_STATUS ReadCapacity(HBA_HANDLE, HBA_WWN, HBA_WWN, HBA_UINT64 fcLun,
                        void* buffer, HBA_UINT32* size, HBA_UINT8*, void*,
                        HBA_UINT32*) {
  std::uint8_t lun[8];
  std::memcpy(lun, &fcLun, sizeof lun);
  // Recorded before the failure below, so a unit that does not answer still counts as asked.
  g->capacityAsked.push_back(lun[1]);
  if (lun[1] == g->capacityFailsAt) return HBA_STATUS_SCSI_CHECK_CONDITION;
  if (*size < 8) return HBA_STATUS_ERROR_ARG;
  // Four bytes with the address of the last block, then four with the block size, high bytes
  // first. 0x027FFFFF is block 41943039, so there is one block more than that; 0x0200 is 512.
  // Forgetting the + 1 would give a wrong capacity.
  const std::uint8_t large[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x02, 0};
  const std::uint8_t disk[8] = {0x02, 0x7F, 0xFF, 0xFF, 0, 0, 0x02, 0};
  std::memcpy(buffer, lun[1] == 4 ? large : disk, 8);
  return HBA_STATUS_OK;
}

// Accepts the registration and does not call back, so the events a watch shows in these tests come
// from RegisterLink.
HBA_STATUS RegisterPort(void (*)(void*, HBA_WWN, HBA_UINT32, HBA_UINT32), void*,
                        HBA_HANDLE, HBA_WWN, HBA_CALLBACKHANDLE* h) {
  ++g->registrations;
  *h = reinterpret_cast<HBA_CALLBACKHANDLE>(&g->registrations);
  return HBA_STATUS_OK;
}

HBA_STATUS RegisterLink(void (*callback)(void*, HBA_WWN, HBA_UINT32, void*,
                                         HBA_UINT32),
                        void* data, void*, HBA_UINT32, HBA_HANDLE,
                        HBA_CALLBACKHANDLE* h) {
  // The handle is stored before the callback runs, and the callback runs inside the registration
  // on the caller's thread. A watch must therefore be ready to take an event before its register
  // call has returned. The address of `removals` serves only as a non-null handle that differs
  // from RegisterPort's.
  ++g->registrations;
  *h = reinterpret_cast<HBA_CALLBACKHANDLE>(&g->removals);
  std::uint8_t report[128] = {0x79};
  callback(data, g->linkAdapterWwn, HBA_EVENT_LINK_INCIDENT, report,
           sizeof report);
  return HBA_STATUS_OK;
}

// Counts without checking the handle; tests compare the number with `registrations` to see that
// nothing stays registered.
HBA_STATUS RemoveCallback(HBA_CALLBACKHANDLE) {
  ++g->removals;
  return HBA_STATUS_OK;
}

// The k-th unit of target 3. k appears in the device name, in the OS LUN and in byte 1 of the FCP
// LUN, and that last byte is what Inquiry and ReadCapacity choose their answers by. Unit(2) is
// thus PhysicalDrive2, LUN 0002000000000000, a processor.
HBA_FCPSCSIENTRYV2 Unit(std::uint8_t k) {
  HBA_FCPSCSIENTRYV2 e{};
  std::snprintf(e.ScsiId.OSDeviceName, sizeof e.ScsiId.OSDeviceName,
                "\\\\.\\PhysicalDrive%u", k);
  e.ScsiId.ScsiTargetNumber = 3;
  e.ScsiId.ScsiOSLun = k;
  e.FcpId.FcId = 0x010400;
  e.FcpId.PortWWN = {{0x50, 0x06, 0, 0, 0, 0, 0, 0x01}};
  const std::uint8_t lun[8] = {0, k, 0, 0, 0, 0, 0, 0};
  std::memcpy(&e.FcpId.FcpLun, lun, sizeof lun);
  // Only unit 0 has a LUID: a 4-byte header whose last byte, 8, is the length of the identifier
  // that follows. The other units keep zeros, which the report must show as null.
  if (k == 0) {
    const std::uint8_t luid[] = {0x01, 0x02, 0x00, 0x08, 1, 2,
                                 3,    4,    5,    6,    7, 8};
    std::memcpy(e.LUID.buffer, luid, sizeof luid);
  }
  return e;
}

// The page is stored for an RSCN alone, since the record's event data depends on the code; for
// other codes the argument is dropped.
HBA_EVENTINFO Event(HBA_UINT32 code, HBA_UINT32 page = 0) {
  HBA_EVENTINFO e{};
  e.EventCode = code;
  if (code == HBA_EVENT_RSCN) e.Event.RSCN_EventInfo.NPortPage = page;
  return e;
}

// Runs the tool's commands against a table filled with the fakes above. GoogleTest makes a new
// fixture object per test, so answers, counters and table start fresh for each test, but several
// runs inside one test share them. Tests reset the counters they want to compare per run.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = &fake_;
    table_.GetNumberOfAdaptersHandler = Count;
    table_.GetAdapterNameHandler = Name;
    table_.OpenAdapterHandler = Open;
    table_.OpenAdapterByWWNHandler = OpenByWwn;
    table_.CloseAdapterHandler = Close;
    table_.GetAdapterAttributesHandler = Attributes;
    table_.GetAdapterPortAttributesHandler = PortAttributes;
    table_.GetDiscoveredPortAttributesHandler = Discovered;
    table_.GetPortAttributesByWWNHandler = ByWwn;
    table_.GetEventBufferHandler = Events;
    table_.GetFcpTargetMappingV2Handler = Mapping;
    table_.ScsiInquiryV2Handler = Inquiry;
    table_.ScsiReadCapacityV2Handler = ReadCapacity;
    table_.GetPortStatisticsHandler = PortStatistics;
    table_.ResetStatisticsHandler = ResetStatistics;
    table_.GetFC4StatisticsHandler = Fc4Statistics;
    table_.SendCTPassThruV2Handler = CtPassThru;
    table_.GetRNIDMgmtInfoHandler = GetMgmt;
    // SetMgmtAs is a template: the type of this slot picks whether the record or the pointer form
    // is made, so the same line builds for both.
    table_.SetRNIDMgmtInfoHandler = SetMgmtAs;
    table_.SendRLSHandler = Rls;
    table_.SendRPSHandler = Rps;
    table_.SendRPLHandler = Rpl;
    table_.SendRNIDV2Handler = RnidV2;
    table_.RegisterForAdapterPortEventsHandler = RegisterPort;
    table_.RegisterForLinkEventsHandler = RegisterLink;
    table_.RemoveCallbackHandler = RemoveCallback;
    // The default for tests that say nothing about events: one without details and one with a page
    // to show. The vendor library slot is left null here, and the test that needs it fills it in.
    fake_.events = {Event(HBA_EVENT_LINK_UP), Event(HBA_EVENT_RSCN, 0x010400)};
  }
  void TearDown() override { g = nullptr; }

  // `hostReachable` and `hostAnswers` are the answers of the two host probes. The tool needs them
  // to tell an empty list or a failed call from a host that is gone or silent.
  int RunIt(Request r, bool hostReachable = true, bool hostAnswers = true) {
    HostCheck host{"/run/test/host.sock",
                   [hostReachable] { return hostReachable; },
                   [hostAnswers] { return hostAnswers; }};
    return RunWith(r, host);
  }
  // out_ and err_ are replaced on each run, so assertions see the latest run only. A test that
  // needs the output of two runs has to look at the first before starting the second.
  int RunWith(const Request& r, const HostCheck& host) {
    std::ostringstream out, err;
    const int code = hbainfo::Run(table_, r, host, out, err);
    out_ = out.str();
    err_ = err.str();
    return code;
  }
  // Runs with JSON output and checks the exit code and that the output parses. These checks are
  // EXPECTs because a function that returns a value cannot use ASSERT. The final parse has
  // exceptions off, so broken output gives a discarded value and a failed test instead of a throw.
  Json RunJson(Request r, int expectedCode) {
    r.json = true;
    EXPECT_EQ(RunIt(r), expectedCode) << err_;
    EXPECT_TRUE(Json::accept(out_)) << out_;
    return Json::parse(out_, nullptr, false);
  }

  Fake fake_;
  // Value-initialized, so a slot that SetUp does not fill is null, which the tool has to treat as
  // a call the library does not have.
  HBA_ENTRYPOINTSV2 table_{};
  std::string out_, err_;
};

TEST_F(CommandsTest, SummaryReportsEveryAdapterWithPortsAndEvents) {
  const Json doc = RunJson(Request{}, kExitOk);
  ASSERT_EQ(doc["adapters"].size(), 2u);
  const Json& a = doc["adapters"][1];
  EXPECT_EQ(a["index"], 1);
  EXPECT_EQ(a["name"], "Sarvel-svfmpd-2");
  EXPECT_EQ(a["attributes"]["manufacturer"], "Sarvel Corporation");
  EXPECT_EQ(a["attributes"]["node_wwn"], "20:00:02:53:ae:00:00:01");
  EXPECT_EQ(a["attributes"]["vendor_specific_id"], 0x0102);
  const Json& port = a["ports"][0];
  EXPECT_EQ(port["index"], 0);
  EXPECT_EQ(port["port_wwn"], "21:00:02:53:ae:00:00:01");
  EXPECT_EQ(port["port_fc_id"], 0x010200);
  EXPECT_EQ(port["port_type_name"], "N_Port");
  EXPECT_EQ(port["supported_speed_gbit"], Json::array({1, 2, 4}));
  EXPECT_EQ(port["speed_gbit"], Json::array({4}));
  // Six hex digits are the first three of the raw bytes: 02 and 01 as PortAttributes set them,
  // then an untouched 00.
  EXPECT_EQ(port["supported_fc4_types"].get<std::string>().substr(0, 6),
            "020100");
  EXPECT_EQ(port["supported_fc4_type_names"], Json::array({"IP", "FCP"}));
  EXPECT_EQ(port["active_fc4_type_names"], Json::array());
  EXPECT_EQ(port["speed_text"], "4 Gbit/s");
  // Discovered ports report no speed; the fake leaves it unknown.
  EXPECT_EQ(port["discovered_ports"][0]["speed_text"], "unknown");
  ASSERT_EQ(port["discovered_ports"].size(), 2u);
  EXPECT_EQ(port["discovered_ports"][1]["index"], 1);
  EXPECT_EQ(port["discovered_ports"][1]["port_wwn"], "50:06:00:00:00:00:00:01");
  // The fake gives every handle the same events.
  ASSERT_EQ(a["events"].size(), 2u);
  EXPECT_EQ(a["events"][0]["event"], "LINK_UP");
  EXPECT_EQ(a["events"][1]["event_code"], HBA_EVENT_RSCN);
  EXPECT_EQ(a["events"][1]["nport_page"], 0x010400);
  EXPECT_FALSE(doc.contains("error"));

  // Two discovered ports of port 0, asked once for each of the two adapters. The next lines add
  // that the default event room is 64 and that one open per adapter serves the whole summary.
  EXPECT_EQ(fake_.discoveredAsked, (std::vector<std::uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(fake_.eventRoom, 64u);
  EXPECT_EQ(fake_.opens, 2);
  EXPECT_EQ(fake_.closes, 2);
}

TEST_F(CommandsTest, TextIsAlignedAndShowsWwnsAndStatusFreeValues) {
  Request r;
  r.adapter = "Sarvel-svfmpd-1";
  ASSERT_EQ(RunIt(r), kExitOk) << err_;
  const char* expectedLines[] = {
      "\nAdapter 0: Sarvel-svfmpd-1\n",
      "\n  Manufacturer        Sarvel Corporation\n",
      "\n  Node WWN            20:00:02:53:ae:00:00:00\n",
      "\n  Node symbolic name  -\n",
      "\n  Vendor specific ID  0x0102\n",
      "\n  Port 0\n",
      "\n    Port FC ID            0x010200\n",
      "\n    Port type             N_Port (5)\n",
      "\n    Supported FC-4 types  IP, FCP (02 01)\n",
      "\n    Active FC-4 types     none\n",
      "\n    Supported speeds      1, 2, 4 Gbit/s\n",
      "\n    OS device name        \\\\.\\Scsi2:\n",
      "\n    #  Port WWN                 Node WWN                 FC ID     OS "
      "device name\n",
      "\n    1  50:06:00:00:00:00:00:01  00:00:00:00:00:00:00:00  0x010301  "
      "-\n",
      "\n    #  Event    Code  Detail\n",
      "\n    0  LINK_UP  0x2   link up\n",
      "\n    1  RSCN     0x5   fabric change (RSCN), N_Port page 0x010400\n",
  };
  // Each expected text starts and ends with a newline, so it has to match a whole line,
  // indentation and column padding included; a column that moves by one blank fails here.
  for (const char* line : expectedLines) {
    EXPECT_NE(out_.find(line), std::string::npos) << line << "\nin\n" << out_;
  }
  // One adapter named: no count line.
  EXPECT_EQ(out_.find("Adapters:"), std::string::npos);
}

TEST_F(CommandsTest, CommandsAskOnlyWhatTheyShow) {
  Request names;
  names.command = Command::kAdapters;
  names.namesOnly = true;
  Json doc = RunJson(names, kExitOk);
  EXPECT_EQ(doc["adapters"],
            Json::parse(R"([{"index":0,"name":"Sarvel-svfmpd-1"},
                                             {"index":1,"name":"Sarvel-svfmpd-2"}])"));
  // Names come from HBA_GetAdapterName by index, so listing them must not open an adapter.
  EXPECT_EQ(fake_.opens, 0);

  Request events;
  events.command = Command::kEvents;
  events.adapter = "1";
  events.maxEvents = 1;
  doc = RunJson(events, kExitOk);
  ASSERT_EQ(doc["adapters"].size(), 1u);
  EXPECT_EQ(doc["adapters"][0]["name"], "Sarvel-svfmpd-2");
  EXPECT_FALSE(doc["adapters"][0].contains("attributes"));
  EXPECT_FALSE(doc["adapters"][0].contains("ports"));
  EXPECT_EQ(doc["adapters"][0]["events"].size(), 1u);
  // The limit is passed on as the room in the library's buffer and not applied afterwards to a
  // longer list.
  EXPECT_EQ(fake_.eventRoom, 1u);

  Request ports;
  ports.command = Command::kPorts;
  ports.adapter = "Sarvel-svfmpd-1";
  ports.port = 3;
  // Port 3 exists only with at least four ports; with the default of one the request would be
  // refused before any discovered port is asked.
  fake_.ports = 4;
  fake_.discoveredAsked.clear();
  doc = RunJson(ports, kExitOk);
  EXPECT_FALSE(doc["adapters"][0].contains("attributes"));
  EXPECT_FALSE(doc["adapters"][0].contains("events"));
  EXPECT_EQ(doc["adapters"][0]["ports"][0]["index"], 3);
  EXPECT_EQ(fake_.discoveredAsked, (std::vector<std::uint32_t>{3000, 3001}));
}

TEST_F(CommandsTest, AdapterByWwnAndDiscoveredPortByWwn) {
  Request r;
  r.command = Command::kPorts;
  r.adapter = "20:00:02:53:ae:00:00:01";
  r.remoteWwn = "50:06:00:00:00:00:00:07";
  const Json doc = RunJson(r, kExitOk);
  const Json& a = doc["adapters"][0];
  EXPECT_EQ(a["opened_by_wwn"], "20:00:02:53:ae:00:00:01");
  // An adapter opened by WWN was not looked up in the list, so the report has no index for it and
  // gives the WWN it was opened by instead.
  EXPECT_TRUE(a["index"].is_null());
  const Json& list = a["ports"][0]["discovered_ports"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["port_wwn"], "50:06:00:00:00:00:00:07");
  // ByWwn wrote this last. The open by WWN had left a 1 in this byte before, so 7 shows that the
  // remote port's WWN was the one looked up.
  EXPECT_EQ(fake_.wwnAsked.wwn[7], 7);
  // One port named by WWN is fetched directly, without walking the list of discovered ports.
  EXPECT_TRUE(fake_.discoveredAsked.empty());
  EXPECT_EQ(fake_.closes, 1);
}

TEST_F(CommandsTest, FailuresGiveTheirExitCodeMessageAndJsonError) {
  // One failure as the user meets it. With no failingCall the adapter named is itself what goes
  // wrong and `status` is unused; a null jsonCall means that the JSON error carries neither call
  // nor status, because the library refused nothing.
  struct Case {
    const char* what;
    std::string adapter;
    const char* failingCall;
    HBA_STATUS status;
    int exitCode;
    const char* message;
    const char* jsonCall;  // null: no call
  };
  const Case cases[] = {
      {"unknown name", "Sarvel-nope-9", nullptr, 0, kExitNoAdapter,
       "no adapter named \"Sarvel-nope-9\"; the adapters are: "
       "Sarvel-svfmpd-1, Sarvel-svfmpd-2",
       nullptr},
      {"index past the list", "2", nullptr, 0, kExitNoAdapter,
       "no adapter with index 2 (the library lists 2)", nullptr},
      {"WWN of no adapter", "20:00:02:53:ae:00:00:09", "open_wwn",
       HBA_STATUS_ERROR_ILLEGAL_WWN, kExitNoAdapter,
       "no adapter has the WWN 20:00:02:53:ae:00:00:09 "
       "(HBA_OpenAdapterByWWN: HBA_STATUS_ERROR_ILLEGAL_WWN (5))",
       "HBA_OpenAdapterByWWN"},
      {"attributes not supported", "", "attributes",
       HBA_STATUS_ERROR_NOT_SUPPORTED, kExitCallFailed,
       "HBA_GetAdapterAttributes(Sarvel-svfmpd-1) failed: "
       "HBA_STATUS_ERROR_NOT_SUPPORTED (2)",
       "HBA_GetAdapterAttributes"},
      {"discovered port refused", "", "discovered",
       HBA_STATUS_ERROR_ILLEGAL_INDEX, kExitCallFailed,
       "HBA_GetDiscoveredPortAttributes(Sarvel-svfmpd-1, port 0, discovered "
       "port 0) failed: HBA_STATUS_ERROR_ILLEGAL_INDEX (6)",
       "HBA_GetDiscoveredPortAttributes"},
      {"event buffer with a platform code", "", "events", 1167, kExitCallFailed,
       "HBA_GetEventBuffer(Sarvel-svfmpd-1) failed: status 1167",
       "HBA_GetEventBuffer"},
      {"adapter names", "", "name", HBA_STATUS_ERROR, kExitCallFailed,
       "HBA_GetAdapterName(index 0) failed: HBA_STATUS_ERROR (1)",
       "HBA_GetAdapterName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.failing.clear();
    if (c.failingCall != nullptr) fake_.failing[c.failingCall] = c.status;
    // Set to zero per case, and then two runs follow, one in text and one in JSON. The comparison
    // of opens and closes further down covers both.
    fake_.opens = fake_.closes = 0;
    Request r;
    r.adapter = c.adapter;
    EXPECT_EQ(RunIt(r), c.exitCode);
    EXPECT_EQ(err_, std::string("hbainfo: ") + c.message + "\n");

    const Json doc = RunJson(r, c.exitCode);
    const Json& e = doc["error"];
    EXPECT_EQ(e["exit_code"], c.exitCode);
    EXPECT_EQ(e["message"], c.message);
    if (c.jsonCall != nullptr) {
      EXPECT_EQ(e["call"], c.jsonCall);
      EXPECT_EQ(e["status"], c.status);
    } else {
      EXPECT_TRUE(e["call"].is_null());
      EXPECT_TRUE(e["status"].is_null());
    }
    // A failure never leaves a handle open; an adapter that does not exist
    // is not in the report.
    EXPECT_EQ(fake_.opens, fake_.closes);
    if (c.exitCode == kExitNoAdapter) {
      EXPECT_EQ(doc["adapters"], Json::array());
    }
  }
}

// Adapter names are the host's texts: whatever they hold reaches the
// terminal with every byte that is not printable ASCII as '?', in the
// messages as in the report (an escape sequence that sets the window
// title, one that clears the screen, an 8-bit CSI); the JSON keeps the
// text, its control characters escaped.
TEST_F(CommandsTest, HostTextInAMessageReachesTheTerminalFiltered) {
  // Four bytes here are not printable ASCII: two ESC, one BEL and 0x9B. `shown` has exactly four
  // question marks in their places, one per byte, with the printable rest of each sequence kept.
  const std::string raw = "Sarvel-svf\x1b]0;owned\x07\x1b[2J\x9b-1";
  const std::string shown = "Sarvel-svf?]0;owned??[2J?-1";
  fake_.names = {raw};
  // Counts the bytes that must not reach a terminal. Newline is allowed as the line end and
  // carriage return because the progress line uses it to go back to its start.
  const auto controlBytes = [](const std::string& text) {
    return std::count_if(text.begin(), text.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u != '\n' && u != '\r' && (u < 0x20 || u > 0x7E);
    });
  };
  struct Case {
    const char* what;
    const char* failingCall;
    std::string adapter;
    std::string message;
  };
  const Case cases[] = {
      {"a failed call", "attributes", "",
       "HBA_GetAdapterAttributes(" + shown +
           ") failed: HBA_STATUS_ERROR_NOT_SUPPORTED (2)"},
      {"a name not in the list", nullptr, "nope",
       "no adapter named \"nope\"; the adapters are: " + shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.failing.clear();
    if (c.failingCall != nullptr)
      fake_.failing[c.failingCall] = HBA_STATUS_ERROR_NOT_SUPPORTED;
    Request r;
    r.adapter = c.adapter;
    EXPECT_NE(RunIt(r), kExitOk);
    EXPECT_EQ(err_, "hbainfo: " + c.message + "\n");
    EXPECT_EQ(controlBytes(out_), 0) << out_;
    const Json doc =
        RunJson(r, c.failingCall ? kExitCallFailed : kExitNoAdapter);
    // The comparison stops before the byte 0x9B: alone it is not valid UTF-8, so the JSON cannot
    // carry it as it stands.
    EXPECT_NE(doc["error"]["message"].get<std::string>().find(
                  "Sarvel-svf\x1b]0;owned\x07\x1b[2J"),
              std::string::npos);
    EXPECT_EQ(controlBytes(err_), 0) << err_;
  }
  // The progress line of the LUN walk names the adapter too.
  fake_.failing.clear();
  fake_.units = {Unit(0)};
  // Long enough for the progress line to be drawn while the mapping call runs; a call that returns
  // at once would leave nothing on the error stream to check.
  fake_.mappingDelayMs = 400;
  Request luns;
  luns.command = Command::kLuns;
  luns.adapter = "0";
  luns.progress = true;
  ASSERT_EQ(RunIt(luns), kExitOk);
  EXPECT_NE(err_.find("mapping the LUNs of " + shown), std::string::npos)
      << err_;
  EXPECT_EQ(controlBytes(err_), 0) << err_;
  EXPECT_EQ(controlBytes(out_), 0) << out_;
}

TEST_F(CommandsTest, WhatWasGatheredBeforeAFailureIsStillReported) {
  fake_.failing["port"] = HBA_STATUS_ERROR;
  const Json doc = RunJson(Request{}, kExitCallFailed);
  // Both adapters are named; the first has what was read before the port
  // query failed; the second was not reached.
  ASSERT_EQ(doc["adapters"].size(), 2u);
  EXPECT_EQ(doc["adapters"][0]["attributes"]["model"], "KV8A");
  // Names are gathered for the whole list before the first adapter is opened, which is why the
  // adapter not reached still has its index and name.
  EXPECT_EQ(doc["adapters"][1],
            Json::parse(R"({"index": 1, "name": "Sarvel-svfmpd-2"})"));
  EXPECT_EQ(doc["error"]["status_name"], "HBA_STATUS_ERROR");
}

TEST_F(CommandsTest, AListThatFailedHalfWayIsNotReportedAsShorter) {
  // Index 0 is answered and index 1 refused. A list with just the first port would look complete
  // to a reader, so the member is left out altogether while the port's own attributes stay.
  fake_.discoveredFailsAt = 1;
  const Json doc = RunJson(Request{}, kExitCallFailed);
  const Json& port = doc["adapters"][0]["ports"][0];
  EXPECT_EQ(port["port_wwn"], "21:00:02:53:ae:00:00:00");
  EXPECT_FALSE(port.contains("discovered_ports"));
  EXPECT_EQ(doc["error"]["call"], "HBA_GetDiscoveredPortAttributes");
}

TEST_F(CommandsTest, AnOpenWithoutAHandleIsAFailedCall) {
  fake_.openGivesNoHandle = true;
  EXPECT_EQ(RunIt(Request{}), kExitCallFailed);
  EXPECT_EQ(err_,
            "hbainfo: HBA_OpenAdapter(Sarvel-svfmpd-1) failed: it returned no "
            "handle\n");
}

TEST_F(CommandsTest, NoAdaptersIsAMissingHostOnlyWhenNoHostAnswers) {
  fake_.names.clear();
  // The empty list is the same in this run and the next one; only the reachability probe differs.
  // It decides between exit code 3 and a plain empty report.
  EXPECT_EQ(RunIt(Request{}, /*hostReachable=*/false), kExitNoHost);
  EXPECT_NE(err_.find("no adapter host at /run/test/host.sock"),
            std::string::npos);

  EXPECT_EQ(RunIt(Request{}, /*hostReachable=*/true), kExitOk);
  EXPECT_EQ(out_, "Adapters: 0\n");
  Request one;
  one.adapter = "Sarvel-svfmpd-1";
  // With a host that answers, naming an adapter turns the empty list into an error: the adapter
  // asked for does not exist.
  EXPECT_EQ(RunIt(one, true), kExitNoAdapter);
  EXPECT_EQ(err_,
            "hbainfo: no adapter named \"Sarvel-svfmpd-1\" (the library lists "
            "no adapters)\n");
}

// A host that takes connections and answers nothing: no adapters, or a
// failed call, is that host, exit code 3.
TEST_F(CommandsTest, AHostThatDoesNotAnswerIsExitThree) {
  Request r;
  r.json = true;
  fake_.openGivesNoHandle = true;
  // The host takes the connection but answers no request. The failed call stays visible, in
  // parentheses in the message and as "call" in the JSON, while the exit code becomes that of the
  // missing host.
  EXPECT_EQ(RunIt(r, /*hostReachable=*/true, /*hostAnswers=*/false),
            kExitNoHost);
  Json doc = Json::parse(out_);
  EXPECT_EQ(doc["error"]["exit_code"], kExitNoHost);
  EXPECT_EQ(doc["error"]["message"],
            "the adapter host does not answer: /run/test/host.sock takes "
            "connections but answers no request (HBA_OpenAdapter("
            "Sarvel-svfmpd-1) failed: it returned no handle)");
  EXPECT_EQ(doc["error"]["call"], "HBA_OpenAdapter");

  fake_.names.clear();
  EXPECT_EQ(RunIt(r, true, false), kExitNoHost);
  doc = Json::parse(out_);
  EXPECT_EQ(doc["error"]["message"],
            "the adapter host does not answer: /run/test/host.sock takes "
            "connections but answers no request; restart the host there, "
            "point SVFHBA_HOST at a running host, or run hbainfo --sim");
  EXPECT_EQ(doc["adapters"], Json::array());
  // A host that answers: no adapters is an empty list.
  r.json = false;
  EXPECT_EQ(RunIt(r, true, true), kExitOk);
  EXPECT_EQ(out_, "Adapters: 0\n");
}

TEST_F(CommandsTest, AnEmptySlotIsReportedAsNotSupported) {
  // A null slot must not be called. The tool reports it as if the library had answered
  // NOT_SUPPORTED, so a caller of the JSON needs no second case for it.
  table_.GetEventBufferHandler = nullptr;
  Request r;
  r.command = Command::kEvents;
  const Json doc = RunJson(r, kExitCallFailed);
  EXPECT_EQ(doc["error"]["call"], "HBA_GetEventBuffer");
  EXPECT_EQ(doc["error"]["status"], HBA_STATUS_ERROR_NOT_SUPPORTED);
}

TEST_F(CommandsTest, APortTheAdapterDoesNotHaveIsRefused) {
  // With two ports the valid indexes are 0 and 1. Port 2 is the first one refused, and port 1 at
  // the end of the test the last one accepted.
  fake_.ports = 2;
  Request r;
  r.command = Command::kPorts;
  r.adapter = "0";
  r.port = 2;
  const Json doc = RunJson(r, kExitNoAdapter);
  EXPECT_EQ(doc["error"]["message"],
            "the adapter Sarvel-svfmpd-1 has 2 ports (0 to 1); there is no "
            "port 2");
  EXPECT_EQ(doc["adapters"], Json::array());
  // The port number is checked against the adapter's attributes before any discovered port is
  // asked; the adapter was opened for that, so the handle must be closed again.
  EXPECT_TRUE(fake_.discoveredAsked.empty());
  EXPECT_EQ(fake_.opens, fake_.closes);
  r.port = 1;
  EXPECT_EQ(RunIt(r), kExitOk) << err_;
}

TEST_F(CommandsTest, ADiscoveredPortByWwnIsSearchedBehindEveryAdapter) {
  Request r;
  r.command = Command::kPorts;
  r.remoteWwn = "50:06:00:00:00:00:00:07";
  // Behind the second adapter only: the first answers ILLEGAL_WWN.
  fake_.byWwnAdapter = 1;
  Json doc = RunJson(r, kExitOk);
  ASSERT_EQ(doc["adapters"].size(), 1u);
  EXPECT_EQ(doc["adapters"][0]["name"], "Sarvel-svfmpd-2");
  EXPECT_EQ(doc["adapters"][0]["ports"][0]["discovered_ports"][0]["port_wwn"],
            "50:06:00:00:00:00:00:07");
  EXPECT_FALSE(doc.contains("error"));
  // The same search in text: the adapter that was searched in vain must not appear at all, not
  // even as a heading.
  ASSERT_EQ(RunIt(r), kExitOk);
  EXPECT_NE(out_.find("Adapter 1: Sarvel-svfmpd-2\n"), std::string::npos);
  EXPECT_EQ(out_.find("Sarvel-svfmpd-1"), std::string::npos) << out_;

  // Behind none: exit code 4, every adapter searched.
  fake_.byWwnAdapter = 7;
  doc = RunJson(r, kExitNoAdapter);
  EXPECT_EQ(doc["adapters"], Json::array());
  EXPECT_EQ(doc["error"]["message"],
            "no adapter has a discovered port with the WWN "
            "50:06:00:00:00:00:00:07 (searched Sarvel-svfmpd-1, "
            "Sarvel-svfmpd-2)");
  // The status kept in the error is the ILLEGAL_WWN the adapters answered. On its own it only
  // moves the search to the next adapter; it becomes an error when none is left.
  EXPECT_EQ(doc["error"]["status"], HBA_STATUS_ERROR_ILLEGAL_WWN);
  // Behind a named adapter that lacks it: exit code 4 as well.
  r.adapter = "0";
  doc = RunJson(r, kExitNoAdapter);
  // With the adapter named there is no search, so the error belongs to the single call made on it.
  EXPECT_EQ(doc["error"]["call"], "HBA_GetPortAttributesByWWN");
  // Another failure still stops the search.
  r.adapter.clear();
  fake_.failing["by_wwn"] = HBA_STATUS_ERROR;
  EXPECT_EQ(RunJson(r, kExitCallFailed)["error"]["status"], HBA_STATUS_ERROR);
  EXPECT_EQ(fake_.opens, fake_.closes);
}

TEST_F(CommandsTest, ACallThatFailsAfterTheHostWentAwayIsTheHostGone) {
  // The adapters were listed, and the host is gone when the open fails:
  // whatever the command, exit code 3 and the host named.
  fake_.openGivesNoHandle = true;
  // These commands differ in what they ask after the open but share the way to it, so the same
  // message is expected from each. Handles are refused for the whole test, the runs without a host
  // below included.
  for (Command command : {Command::kSummary, Command::kAdapters,
                          Command::kPorts, Command::kEvents}) {
    Request r;
    r.command = command;
    r.json = true;
    EXPECT_EQ(RunIt(r, /*hostReachable=*/false), kExitNoHost);
    const Json doc = Json::parse(out_);
    EXPECT_EQ(doc["error"]["exit_code"], kExitNoHost);
    EXPECT_EQ(doc["error"]["message"],
              "the adapter host at /run/test/host.sock went away during the "
              "command (HBA_OpenAdapter(Sarvel-svfmpd-1) failed: it returned "
              "no handle)");
    EXPECT_EQ(doc["error"]["call"], "HBA_OpenAdapter");
  }
  // Without an adapter host (the product library) a failed call stays one,
  // and no adapters is an empty list.
  EXPECT_EQ(RunWith(Request{}, HostCheck{}), kExitCallFailed);
  fake_.names.clear();
  EXPECT_EQ(RunWith(Request{}, HostCheck{}), kExitOk);
  EXPECT_EQ(out_, "Adapters: 0\n");
}

// Stands in the vendor library slot for one test. The build date is a struct tm, so years count
// from 1900 and months from 0: 114 and 2 mean March of the 114th year after 1900, and the report
// must add both offsets.
HBA_UINT32 LibraryAttributes(HBA_LIBRARYATTRIBUTES* a) {
  a->final = 1;
  std::strcpy(a->LibPath, "/usr/lib/libsvfcapi2.so.2");
  std::strcpy(a->VName, "Sarvel Corporation");
  std::strcpy(a->VVersion, "2.0.0.15");
  // Wednesday 2014-03-12 07:05:09.
  a->build_date.tm_year = 114;
  a->build_date.tm_mon = 2;
  a->build_date.tm_mday = 12;
  a->build_date.tm_hour = 7;
  a->build_date.tm_min = 5;
  a->build_date.tm_sec = 9;
  return 0;
}

TEST_F(CommandsTest, TheLoadedLibraryIsInTheJsonAndTheSummaryHeader) {
  table_.GetVendorLibraryAttributesHandler = LibraryAttributes;
  Request r;
  r.libraryPath = "/opt/x/libsvfcapi2.so.2";
  const Json doc = RunJson(r, kExitOk);
  // Two paths that differ on purpose: "path" is what the request says was loaded, "lib_path" what
  // the library's own record claims. The report keeps them apart.
  EXPECT_EQ(doc["library"], Json::parse(R"({
      "path": "/opt/x/libsvfcapi2.so.2",
      "lib_path": "/usr/lib/libsvfcapi2.so.2",
      "vendor": "Sarvel Corporation", "version": "2.0.0.15",
      "build_date": "2014-03-12T07:05:09Z"})"));
  ASSERT_EQ(RunIt(r), kExitOk);
  // rfind with position 0 can match only at the very start, so this checks a prefix: the library
  // line comes first and the adapter count directly behind it.
  EXPECT_EQ(
      out_.rfind("Library: /opt/x/libsvfcapi2.so.2 (Sarvel Corporation "
                 "2.0.0.15, built 2014-03-12 07:05:09 UTC)\nAdapters: 2\n",
                 0),
      0u)
      << out_;
  // No library slot: the path alone.
  table_.GetVendorLibraryAttributesHandler = nullptr;
  EXPECT_TRUE(RunJson(r, kExitOk)["library"]["vendor"].is_null());
}

TEST_F(CommandsTest, RecordTextsWithoutANulEndAtTheirField) {
  fake_.unterminatedModel = true;
  Request r;
  r.command = Command::kAdapters;
  r.adapter = "0";
  const Json doc = RunJson(r, kExitOk);
  // 256 is the size of the Model field. A reader that went on to the next NUL would return these
  // letters followed by "after".
  EXPECT_EQ(doc["adapters"][0]["attributes"]["model"], std::string(256, 'M'));
  EXPECT_EQ(doc["adapters"][0]["attributes"]["model_description"], "after");
}

// ---------------------------------------------------------------------------
// Statistics, the fabric's name server, RNID and the link services
// ---------------------------------------------------------------------------

TEST_F(CommandsTest, SummaryAddsEachPortsStatisticsAndNameServer) {
  const Json doc = RunJson(Request{}, kExitOk);
  const Json& port = doc["adapters"][0]["ports"][0];
  // The fake leaves this counter at -1, and a null keeps it apart from a real zero. The CRC count
  // two lines below is as large as 32 bits allow and must come through as a number.
  EXPECT_TRUE(port["statistics"]["tx_frames"].is_null());
  EXPECT_EQ(port["statistics"]["link_failure_count"], 2);
  EXPECT_EQ(port["statistics"]["invalid_crc_count"], 4294967295LL);
  EXPECT_EQ(port["fcp_statistics"]["input_requests"], 18230);
  EXPECT_TRUE(port["fcp_statistics"]["output_megabytes"].is_null());
  const Json& listed = port["fabric"]["ports"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["port_fc_id"], 0x010400);
  EXPECT_EQ(listed[1]["port_wwn"], "21:00:00:00:00:00:04:00");
  EXPECT_EQ(listed[1]["node_wwn"], "20:00:00:00:00:00:04:00");
  EXPECT_TRUE(port["fabric"]["reject"].is_null());
  // FCP statistics of the port's own WWN.
  EXPECT_EQ(fake_.wwnAsked.wwn[0], 0x21);

  ASSERT_EQ(RunIt(Request{}), kExitOk);
  for (const char* line : {
           "\n    Port statistics\n      Seconds since last reset    n/a\n",
           "\n      Link failures               2\n",
           "\n      Invalid CRCs                4294967295\n",
           "\n    FCP statistics\n      Input requests    18230\n",
           "\n      Output megabytes  n/a\n",
           "\n  Name server of port 0\n    Port ID   Port WWN                 "
           "Node WWN\n    0x010200  21:00:00:00:00:00:02:00  "
           "20:00:00:00:00:00:02:00\n",
       }) {
    EXPECT_NE(out_.find(line), std::string::npos) << line << "\nin\n" << out_;
  }
}

TEST_F(CommandsTest, PortsOffAFabricAreNotAskedForANameServer) {
  // An L_Port sits on a loop without a fabric, so there is no name server to ask. "fabric" is then
  // null, which differs from a fabric that lists no ports.
  fake_.portType = HBA_PORTTYPE_LPORT;
  Request r;
  r.command = Command::kFabric;
  r.adapter = "0";
  const Json doc = RunJson(r, kExitOk);
  EXPECT_TRUE(doc["adapters"][0]["ports"][0]["fabric"].is_null());
  EXPECT_EQ(std::count(fake_.calls.begin(), fake_.calls.end(), "ct 0x0171"), 0);
  ASSERT_EQ(RunIt(r), kExitOk);
  EXPECT_NE(out_.find("  Port 0: 21:00:02:53:ae:00:00:00\n    not attached to "
                      "a fabric (L_Port)\n"),
            std::string::npos)
      << out_;
}

TEST_F(CommandsTest, FabricAsksEveryListedPortsNamesAndNamesRejects) {
  Request r;
  r.command = Command::kFabric;
  r.adapter = "0";
  fake_.rejectGpnIdFor = 0x010400;
  Json doc = RunJson(r, kExitOk);
  // One GID_FT (0x0171) for the list, then GPN_ID (0x0112) and GNN_ID (0x0113) for each of the two
  // identifiers. The reject of the second GPN_ID does not keep its GNN_ID from being asked.
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"ct 0x0171", "ct 0x0112", "ct 0x0113",
                                      "ct 0x0112", "ct 0x0113"}));
  const Json& second = doc["adapters"][0]["ports"][0]["fabric"]["ports"][1];
  EXPECT_TRUE(second["port_wwn"].is_null());
  EXPECT_EQ(second["port_wwn_reject"]["reason_name"],
            "unable to perform command request");
  EXPECT_EQ(second["port_wwn_reject"]["explanation_name"],
            "port identifier not registered");
  EXPECT_EQ(second["node_wwn"], "20:00:00:00:00:00:04:00");

  // Now the list itself is rejected. That is still exit code 0, with an empty list and the reason
  // beside it, because the name server did answer.
  fake_.rejectGidFt = true;
  doc = RunJson(r, kExitOk);
  const Json& fabric = doc["adapters"][0]["ports"][0]["fabric"];
  EXPECT_EQ(fabric["ports"], Json::array());
  EXPECT_EQ(fabric["reject"]["reason"], 0x09);
  EXPECT_EQ(fabric["reject"]["explanation_name"], "FC-4 types not registered");
  ASSERT_EQ(RunIt(r), kExitOk);
  EXPECT_NE(out_.find("    the name server rejected GID_FT: unable to perform "
                      "command request (0x09), FC-4 types not registered "
                      "(0x07)\n"),
            std::string::npos)
      << out_;
}

TEST_F(CommandsTest, StatsResetsFirstAndShowsUnsupportedFcpStatistics) {
  Request r;
  r.command = Command::kStats;
  r.adapter = "1";
  r.resetStatistics = true;
  // This status means that the port has no FCP statistics, so the command goes on and shows the
  // status in their place. The BUSY used further down is a real failure and ends it.
  fake_.fc4Status = HBA_STATUS_ERROR_INCOMPATIBLE;
  const Json doc = RunJson(r, kExitOk);
  // The order is the point: a reset after the counters were read would show the old values under
  // the words "Statistics reset".
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"reset", "stats", "fc4 8"}));
  const Json& port = doc["adapters"][0]["ports"][0];
  EXPECT_EQ(port["reset"], true);
  EXPECT_TRUE(port["fcp_statistics"].is_null());
  EXPECT_EQ(port["fcp_statistics_status"]["status_name"],
            "HBA_STATUS_ERROR_INCOMPATIBLE");
  EXPECT_FALSE(doc["adapters"][0].contains("attributes"));
  ASSERT_EQ(RunIt(r), kExitOk);
  EXPECT_NE(out_.find("  Port 0: 21:00:02:53:ae:00:00:01\n    Statistics "
                      "reset\n    Port statistics\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("    FCP statistics  not supported "
                      "(HBA_STATUS_ERROR_INCOMPATIBLE (15))\n"),
            std::string::npos)
      << out_;

  // Other failures of the FCP statistics fail the command.
  fake_.fc4Status = HBA_STATUS_ERROR_BUSY;
  r.resetStatistics = false;
  const Json failed = RunJson(r, kExitCallFailed);
  EXPECT_EQ(failed["error"]["call"], "HBA_GetFC4Statistics");
}

TEST_F(CommandsTest, RnidShowsSetsAndAsks) {
  fake_.mgmt.unittype = 10;
  fake_.mgmt.IPVersion = 4;
  fake_.mgmt.UDPPort = 8765;
  fake_.mgmt.PortId = 0x010200;
  // An IPv4 address in its IPv4-mapped IPv6 form, ten zero bytes, ff ff, then the four address
  // bytes 192, 168, 10, 20. With IPVersion 4 the report must show only those last four.
  const std::uint8_t mapped[16] = {0, 0, 0,    0,    0,   0,   0,  0,
                                   0, 0, 0xff, 0xff, 192, 168, 10, 20};
  std::memcpy(fake_.mgmt.IPAddress, mapped, 16);
  Request r;
  r.command = Command::kRnid;
  r.adapter = "0";
  Json doc = RunJson(r, kExitOk);
  const Json& m = doc["adapters"][0]["rnid_management"];
  EXPECT_EQ(m["unit_type_name"], "host");
  EXPECT_EQ(m["ip_address"], "192.168.10.20");
  EXPECT_EQ(m["udp_port"], 8765);
  EXPECT_EQ(fake_.mgmtSets, 0);

  // --set changes the fields named and sends the rest as read.
  ASSERT_EQ(ParseRnidChanges({"ip-address=fe80::1", "udp-port=9"}, &r.rnidSet),
            "");
  doc = RunJson(r, kExitOk);
  EXPECT_EQ(fake_.mgmtSets, 1);
  EXPECT_EQ(fake_.mgmtSet.UDPPort, 9);
  // The version was 4 and was not named in the changes: an address in IPv6 form moves it to 6 by
  // itself. The unit type and the port identifier keep the values read before.
  EXPECT_EQ(fake_.mgmtSet.IPVersion, 6);
  EXPECT_EQ(fake_.mgmtSet.unittype, 10u);
  EXPECT_EQ(fake_.mgmtSet.PortId, 0x010200u);
  EXPECT_EQ(doc["adapters"][0]["rnid_management"]["ip_address"], "fe80::1");
  EXPECT_EQ(doc["adapters"][0]["rnid_management_set"], true);

  // --to: the answer decoded as far as the size reported.
  Request to;
  to.command = Command::kRnid;
  to.adapter = "0";
  to.remoteWwn = "50:25:35:60:00:00:10:01";
  to.remotePortId = 0x010400;
  // Laid out as an RNID accept: 4 bytes of command code, 4 of header, 16 of common data with the
  // two WWNs, and 52 of topology data, 76 in all. The header's bytes 5 and 7 carry the lengths 16
  // and 52, and the topology part starts at 24.
  std::vector<std::uint8_t> answer(76, 0);
  answer[0] = 0x02;
  answer[4] = 0xDF;
  answer[5] = 16;
  answer[7] = 52;
  const std::uint8_t port[8] = {0x50, 0x25, 0x35, 0x60, 0, 0, 0x10, 0x01};
  std::memcpy(answer.data() + 8, port, 8);
  std::memcpy(answer.data() + 24, "ARRAYCO", 7);
  answer[43] = 9;     // associated type: storage device
  answer[74] = 0x12;  // topology flags: past the 72 bytes reported
  fake_.elsAnswer = answer;
  // Four bytes less than were copied. The flags at byte 74 are in the buffer but outside the
  // answer, so the report must leave them out and not show a value the library did not vouch for.
  fake_.elsSize = 72;
  doc = RunJson(to, kExitOk);
  EXPECT_EQ(fake_.calls.back(), "rnid 223");
  EXPECT_EQ(fake_.elsId, 0x010400u);
  EXPECT_EQ(fake_.elsWwn.wwn[7], 0x01);
  const Json& a = doc["adapters"][0]["rnid"];
  EXPECT_EQ(a["size"], 72);
  EXPECT_EQ(a["format"], 0xDF);
  EXPECT_EQ(a["port_wwn"], "50:25:35:60:00:00:10:01");
  EXPECT_EQ(a["topology"]["vendor_unique"], "ARRAYCO");
  EXPECT_EQ(a["topology"]["associated_type_name"], "storage device");
  EXPECT_FALSE(a["topology"].contains("topology_discovery_flags"));
}

TEST_F(CommandsTest, RlsAndRpsDecodeTheAcceptAndNameTheReject) {
  // One answer read in two layouts. RLS has its six 4-byte counters from byte 4, so byte 27 ends
  // the sixth, invalid CRCs. RPS has the port status in bytes 8 to 11 and its counters from byte
  // 12, so byte 31 ends the fifth, invalid transmission words.
  std::vector<std::uint8_t> accept(64, 0);
  accept[0] = 0x02;
  accept[7] = 3;   // RLS: link failures
  accept[11] = 9;  // RPS: port status
  accept[27] = 5;  // RLS: invalid CRCs
  accept[31] = 6;  // RPS: invalid transmission words
  fake_.elsAnswer = accept;
  Request rls;
  rls.command = Command::kRls;
  rls.adapter = "0";
  rls.remoteWwn = "50:25:35:60:00:00:10:01";
  rls.remotePortId = 0x010400;
  Json doc = RunJson(rls, kExitOk);
  // The identifier goes in the buffer's first three bytes.
  EXPECT_EQ(fake_.elsInput, (std::vector<std::uint8_t>{0x01, 0x04, 0x00, 0}));
  const Json& lesb = doc["adapters"][0]["rls"]["link_error_status"];
  EXPECT_EQ(lesb["link_failure_count"], 3);
  EXPECT_EQ(lesb["invalid_crc_count"], 5);

  // Copied from the RLS request and then freed of the port identifier, which this run goes
  // without. The destination WWN stays the same.
  Request rps = rls;
  rps.command = Command::kRps;
  rps.remotePortId.reset();
  doc = RunJson(rps, kExitOk);
  EXPECT_EQ(fake_.rpsUnused, 0u);
  EXPECT_EQ(doc["adapters"][0]["rps"]["port_status"], 9);
  EXPECT_EQ(
      doc["adapters"][0]["rps"]["link_error_status"]["invalid_tx_word_count"],
      6);

  // An LS_RJT: code 0x01, the reason in byte 5 and the explanation in byte 6. The status is a
  // failure this time, yet the bytes arrive with it, so the report can hold the decoded reject and
  // the error at once.
  fake_.elsAnswer = {0x01, 0, 0, 0, 0, 0x09, 0x2A, 0};
  fake_.elsStatus = HBA_STATUS_ERROR_ELS_REJECT;
  fake_.elsSize = 8;
  for (const Request& r : {rls, rps}) {
    const char* call =
        r.command == Command::kRls ? "HBA_SendRLS" : "HBA_SendRPS";
    SCOPED_TRACE(call);
    doc = RunJson(r, kExitCallFailed);
    const char* member = r.command == Command::kRls ? "rls" : "rps";
    EXPECT_EQ(doc["adapters"][0][member]["reject"]["reason_name"],
              "unable to perform command request");
    EXPECT_EQ(doc["adapters"][0][member]["reject"]["explanation_name"],
              "unable to supply requested data");
    EXPECT_EQ(doc["error"]["status"], HBA_STATUS_ERROR_ELS_REJECT);
    EXPECT_EQ(RunIt(r), kExitCallFailed);
    EXPECT_EQ(err_, std::string("hbainfo: ") + call +
                        "(Sarvel-svfmpd-1, 50:25:35:60:00:00:10:01) failed: "
                        "HBA_STATUS_ERROR_ELS_REJECT (13): LS_RJT unable to "
                        "perform command request (0x09), unable to supply "
                        "requested data (0x2a)\n");
    EXPECT_NE(out_.find("    LS_RJT: unable to perform command request "
                        "(0x09), unable to supply requested data (0x2a)\n"),
              std::string::npos)
        << out_;
  }
}

// rls, rps and rnid --to a WWN the adapter does not list: the lookup and
// the message of inquiry (exit code 4), and nothing is sent.
TEST_F(CommandsTest, RemotePortCommandsToAnUnknownWwnAreAMissingPort) {
  fake_.byWwnAdapter = 7;  // no adapter lists it
  for (Command command : {Command::kRls, Command::kRps, Command::kRnid}) {
    Request r;
    r.command = command;
    r.adapter = "0";
    r.remoteWwn = "50:25:35:60:00:00:99:01";
    // Cleared per command so that the check for an empty list shows that this command sent
    // nothing: the lookup by WWN fails before any link service is used.
    fake_.calls.clear();
    const Json doc = RunJson(r, kExitNoAdapter);
    EXPECT_EQ(doc["error"]["message"],
              "no port discovered by Sarvel-svfmpd-1 has the WWN "
              "50:25:35:60:00:00:99:01 (HBA_GetPortAttributesByWWN: "
              "HBA_STATUS_ERROR_ILLEGAL_WWN (5))");
    EXPECT_EQ(doc["adapters"], Json::array());
    EXPECT_TRUE(fake_.calls.empty()) << fake_.calls.front();
  }
  // rnid --to a discovered port's node WWN, or with a port identifier of
  // its own, is the library's to send.
  Request node;
  node.command = Command::kRnid;
  node.adapter = "0";
  node.remoteWwn = "00:00:00:00:00:00:00:00";  // the fake's discovered nodes
  fake_.elsAnswer.assign(64, 0);
  EXPECT_EQ(RunIt(node), kExitOk) << err_;
  node.remoteWwn = "50:25:35:60:00:00:99:01";
  // ByWwn still refuses this WWN. An identifier given by the user makes the lookup's answer
  // dispensable, and the request goes out with exactly that identifier.
  node.remotePortId = 0x010900;
  EXPECT_EQ(RunIt(node), kExitOk) << err_;
  EXPECT_EQ(fake_.elsId, 0x010900u);
}

// rls takes the discovered port's FC ID when --id is not given, and says
// so when the --id given is not the port's.
TEST_F(CommandsTest, RlsGoesToTheDiscoveredPortsIdOrWarnsOfAnother) {
  fake_.elsAnswer.assign(64, 0);
  fake_.elsAnswer[0] = 0x02;
  Request r;
  r.command = Command::kRls;
  r.adapter = "0";
  r.remoteWwn = "50:25:35:60:00:00:10:01";
  Json doc = RunJson(r, kExitOk);
  // The identifier 0x010400 comes from ByWwn's answer here, as the request gave none. It is split
  // into 01 04 00, and the fourth byte stays 0.
  EXPECT_EQ(fake_.elsInput, (std::vector<std::uint8_t>{0x01, 0x04, 0x00, 0}));
  EXPECT_EQ(doc["adapters"][0]["rls"]["destination_id"], 0x010400);
  EXPECT_EQ(err_, "");
  // A different identifier given by the user wins over the discovered one. The tool sends to it as
  // asked, and reports the discovered value in the JSON and in the warning.
  r.remotePortId = 0x010500;
  doc = RunJson(r, kExitOk);
  EXPECT_EQ(fake_.elsInput, (std::vector<std::uint8_t>{0x01, 0x05, 0x00, 0}));
  EXPECT_EQ(doc["adapters"][0]["rls"]["discovered_fc_id"], 0x010400);
  EXPECT_EQ(err_,
            "hbainfo: warning: the port 50:25:35:60:00:00:10:01 discovered "
            "by Sarvel-svfmpd-1 has the FC ID 0x010400, not 0x010500 "
            "(--id); RLS goes to 0x010500 as asked\n");
}

TEST_F(CommandsTest, RplAsksTheAgentOrTheDomainAndListsTheBlocks) {
  // Three ports in the list, from index 1: two blocks.
  std::vector<std::uint8_t> accept(12 + 16 * 2, 0);
  // The accept's head is 12 bytes, with the list's full length (3) ending at byte 7 and the index
  // of its first block (1) at byte 11. The 16-byte blocks follow at 12 and 28, each with the
  // physical port in its first four bytes and the port identifier in bytes 5 to 7.
  accept[0] = 0x02;
  accept[7] = 3;
  accept[11] = 1;
  accept[12 + 3] = 5;  // physical port 5
  accept[12 + 5] = 0x01;
  accept[12 + 6] = 0x04;
  accept[28 + 3] = 7;
  fake_.elsAnswer = accept;
  Request r;
  r.command = Command::kRpl;
  r.adapter = "0";
  r.startIndex = 1;
  Json doc = RunJson(r, kExitOk);
  // No agent: the own port's domain (0x010200), the index given.
  EXPECT_EQ(fake_.elsDomain, 1u);
  EXPECT_EQ(fake_.elsIndex, 1u);
  EXPECT_EQ(fake_.elsWwn.wwn[0], 0);
  // The buffer given does not start with the RLIR code.
  EXPECT_EQ(fake_.elsInput[0], 0);
  const Json& rpl = doc["adapters"][0]["rpl"];
  EXPECT_EQ(rpl["list_length"], 3);
  ASSERT_EQ(rpl["ports"].size(), 2u);
  // Block 0 of this answer is entry 1 of the whole list, so the reported index counts from the
  // list's start and not from the block's place in the answer.
  EXPECT_EQ(rpl["ports"][0]["index"], 1);
  EXPECT_EQ(rpl["ports"][0]["physical_port"], 5);
  EXPECT_EQ(rpl["ports"][0]["port_fc_id"], 0x010400);
  EXPECT_EQ(rpl["ports"][1]["physical_port"], 7);

  // With an agent named the request is addressed by WWN and the domain plays no part, hence null
  // in the report. Clearing the agent below lets the given domain 7 replace the one derived from
  // the port.
  r.agentWwn = "20:02:02:53:56:ff:00:01";
  doc = RunJson(r, kExitOk);
  EXPECT_EQ(fake_.elsWwn.wwn[0], 0x20);
  EXPECT_TRUE(doc["adapters"][0]["rpl"]["domain"].is_null());
  r.agentWwn.clear();
  r.domain = 7;
  RunJson(r, kExitOk);
  EXPECT_EQ(fake_.elsDomain, 7u);
}

TEST_F(CommandsTest, LunsAsksAgainWithTheRoomTheWalkFound) {
  // More than the 64 entries of the first ask, so the first call ends in MORE_DATA with the count
  // 100. The second room is that count plus 16, 116.
  for (std::uint8_t k = 0; k < 100; ++k) fake_.units.push_back(Unit(k));
  fake_.inquiryFailsAt = 3;
  Request r;
  r.command = Command::kLuns;
  r.adapter = "Sarvel-svfmpd-1";
  const Json doc = RunJson(r, kExitOk);
  // 64 first, then what was found and a little more.
  EXPECT_EQ(fake_.mappingRooms, (std::vector<HBA_UINT32>{64, 116}));
  const Json& luns = doc["adapters"][0]["luns"];
  ASSERT_EQ(luns.size(), 100u);
  EXPECT_EQ(luns[0], Json::parse(R"({
      "os_device_name": "\\\\.\\PhysicalDrive0", "scsi_bus": 0,
      "scsi_target": 3, "scsi_os_lun": 0, "fc_id": 66560,
      "node_wwn": "00:00:00:00:00:00:00:00",
      "port_wwn": "50:06:00:00:00:00:00:01",
      "fcp_lun": "0000000000000000", "luid": "010200080102030405060708",
      "device_type": 0, "device_type_name": "disk", "qualifier": 0,
      "vendor": "SARVEL", "product": "SVD-ARRAY", "revision": "0100",
      "blocks": 41943040, "block_size": 512, "capacity_bytes": 21474836480,
      "capacity": "20.0 GiB", "exceeds_read_capacity_10": false})"));
  EXPECT_EQ(luns[1]["qualifier"], 1);
  EXPECT_TRUE(luns[1]["luid"].is_null());
  EXPECT_EQ(luns[2]["device_type_name"], "processor");
  // The unit that did not answer INQUIRY stays in the list with its addresses from the mapping;
  // its device data is null and the status says why. One silent unit must not end the walk.
  EXPECT_TRUE(luns[3]["device_type"].is_null());
  EXPECT_EQ(luns[3]["inquiry_status"], HBA_STATUS_ERROR);

  fake_.mappingRooms.clear();
  EXPECT_EQ(RunIt(r), kExitOk);
  EXPECT_NE(out_.find("\n  LUNs\n    OS device name       B/T/L   FC ID     "
                      "Port WWN                 FCP LUN           Type        "
                      "          Vendor  Product    Capacity\n"),
            std::string::npos)
      << out_;
  for (const char* row :
       {"\n    \\\\.\\PhysicalDrive1   0/3/1   0x010400  "
        "50:06:00:00:00:00:00:01  0001000000000000  disk (not connected)  "
        "SARVEL  SVD-ARRAY  -\n",
        "\n    \\\\.\\PhysicalDrive3   0/3/3   0x010400  "
        "50:06:00:00:00:00:00:01  0003000000000000  -                     "
        "-       -          -\n"}) {
    EXPECT_NE(out_.find(row), std::string::npos) << row << out_;
  }
}

// Each connected unit with blocks gets one READ CAPACITY; the table shows
// its vendor, product and capacity, and "at least" for a unit that READ
// CAPACITY (10) cannot measure. --no-probe sends nothing to the units.
TEST_F(CommandsTest, TheLunTableHasVendorProductAndCapacityUnlessNotProbed) {
  // 0 a disk, 1 not connected, 2 a processor, 4 too large, 5 not ready.
  fake_.units = {Unit(0), Unit(1), Unit(2), Unit(4), Unit(5)};
  fake_.capacityFailsAt = 5;
  Request r;
  r.command = Command::kLuns;
  r.adapter = "0";
  Json doc = RunJson(r, kExitOk);
  // Unit 1 is not connected and unit 2 is no block device, so neither is asked for a capacity.
  // Unit 5 is asked and fails, which leaves it without one.
  EXPECT_EQ(fake_.capacityAsked, (std::vector<int>{0, 4, 5}));
  const Json& luns = doc["adapters"][0]["luns"];
  ASSERT_EQ(luns.size(), 5u);
  EXPECT_EQ(luns[0]["capacity_bytes"], 21474836480ull);
  EXPECT_EQ(luns[0]["capacity"], "20.0 GiB");
  // These are places in the list and not LUNs: place 3 holds Unit(4) and place 4 holds Unit(5),
  // since there is no Unit(3) here.
  for (int k : {1, 2, 4}) EXPECT_TRUE(luns[k]["capacity"].is_null()) << k;
  EXPECT_FALSE(luns[1].contains("read_capacity_status"));
  EXPECT_EQ(luns[4]["read_capacity_status"], HBA_STATUS_SCSI_CHECK_CONDITION);
  // The last block 0xFFFFFFFF plus one, computed in 64 bits; in 32 bits it would wrap to 0. Times
  // 512 bytes that is 2 TiB, and because the value is the command's limit, the text says "at
  // least".
  EXPECT_EQ(luns[3]["blocks"], 4294967296ull);
  EXPECT_EQ(luns[3]["exceeds_read_capacity_10"], true);
  EXPECT_EQ(luns[3]["capacity"],
            "at least 2 TiB (the library's READ CAPACITY (10) cannot say "
            "more)");

  fake_.capacityAsked.clear();
  ASSERT_EQ(RunIt(r), kExitOk);
  for (const char* end :
       {"0000000000000000  disk                  SARVEL  SVD-ARRAY  20.0 GiB\n",
        "0002000000000000  processor             SARVEL  SVD-ARRAY  -\n",
        "0004000000000000  disk                  SARVEL  SVD-ARRAY  at least 2 "
        "TiB\n",
        "0005000000000000  disk                  SARVEL  SVD-ARRAY  -\n"}) {
    EXPECT_NE(out_.find(end), std::string::npos) << end << out_;
  }

  r.noProbe = true;
  // The two runs above have already sent commands to the units, so both records are reset before
  // the run that must send none.
  fake_.inquiries = 0;
  fake_.capacityAsked.clear();
  doc = RunJson(r, kExitOk);
  EXPECT_EQ(fake_.inquiries, 0);
  EXPECT_TRUE(fake_.capacityAsked.empty());
  // Two runs with probing and this one without. Five units fit into the first room of 64, so no
  // walk had to ask twice.
  EXPECT_EQ(fake_.mappingRooms.size(), 3u);  // one walk per run
  const Json& bare = doc["adapters"][0]["luns"][0];
  for (const char* member : {"device_type", "vendor", "product", "capacity"}) {
    EXPECT_TRUE(bare[member].is_null()) << member;
  }
  EXPECT_EQ(bare["port_wwn"], "50:06:00:00:00:00:00:01");
  ASSERT_EQ(RunIt(r), kExitOk);
  EXPECT_NE(out_.find("  0000000000000000  -     -       -        -\n"),
            std::string::npos)
      << out_;
}

// list: one line per own port, every adapter in one table; the summary's
// header points to it.
TEST_F(CommandsTest, ListIsOneLinePerPortOfEveryAdapter) {
  fake_.ports = 2;
  Request r;
  r.command = Command::kList;
  const Json doc = RunJson(r, kExitOk);
  ASSERT_EQ(doc["adapters"].size(), 2u);
  const Json& port = doc["adapters"][1]["ports"][1];
  EXPECT_EQ(port["index"], 1);
  // Port 1 has the same WWN as port 0 because the fake gives one WWN per adapter; the final 01
  // shows that this row belongs to the second adapter.
  EXPECT_EQ(port["port_wwn"], "21:00:02:53:ae:00:00:01");
  EXPECT_EQ(port["port_state_name"], "online");
  EXPECT_EQ(port["speed_text"], "4 Gbit/s");
  EXPECT_FALSE(doc["adapters"][1].contains("attributes"));
  // The list shows own ports only, so it must not spend calls on the ports discovered behind them.
  EXPECT_TRUE(fake_.discoveredAsked.empty());

  ASSERT_EQ(RunIt(r), kExitOk) << err_;
  EXPECT_EQ(
      out_,
      "Adapter          Port  Port WWN                 Node WWN         "
      "        State   Speed     Type    OS device name\n"
      "Sarvel-svfmpd-1  0     21:00:02:53:ae:00:00:00  "
      "00:00:00:00:00:00:00:00  online  4 Gbit/s  N_Port  \\\\.\\Scsi2:\n"
      "Sarvel-svfmpd-1  1     21:00:02:53:ae:00:00:00  "
      "00:00:00:00:00:00:00:00  online  4 Gbit/s  N_Port  \\\\.\\Scsi2:\n"
      "Sarvel-svfmpd-2  0     21:00:02:53:ae:00:00:01  "
      "00:00:00:00:00:00:00:00  online  4 Gbit/s  N_Port  \\\\.\\Scsi2:\n"
      "Sarvel-svfmpd-2  1     21:00:02:53:ae:00:00:01  "
      "00:00:00:00:00:00:00:00  online  4 Gbit/s  N_Port  \\\\.\\Scsi2:\n");

  ASSERT_EQ(RunIt(Request{}), kExitOk) << err_;
  EXPECT_EQ(out_.rfind("Adapters: 2\nOne line per port: hbainfo list\n", 0), 0u)
      << out_;
}

// What the library leaves unknown or zero is "not reported": false in the
// port's "reported", with the raw value kept beside it.
TEST(PortAttributesJson, SaysWhichValuesTheLibraryReported) {
  // A record in which all fields that can be "not reported" have a value. One byte that is not
  // zero is enough for the fabric name to count.
  HBA_PORTATTRIBUTES known{};
  known.PortType = HBA_PORTTYPE_NPORT;
  known.PortState = HBA_PORTSTATE_ONLINE;
  known.PortSupportedClassofService = 8;
  known.PortSupportedSpeed = HBA_PORTSPEED_4GBIT;
  known.PortSpeed = HBA_PORTSPEED_2GBIT;
  known.PortMaxFrameSize = 2048;
  known.FabricName.wwn[0] = 0x10;
  const Json all = PortAttributesJson(known)["reported"];
  for (const auto& [field, reported] : all.items()) {
    EXPECT_TRUE(reported.get<bool>()) << field;
  }
  // Guards the loop above, which would pass on an empty object too. A new field in "reported"
  // changes this number and needs its own case below.
  EXPECT_EQ(all.size(), 7u);

  // `unset` puts one field of the known record into its unknown state. "speed" appears twice
  // because two raw values, UNKNOWN and all ones, both mean that no speed was reported.
  struct Case {
    const char* field;
    void (*unset)(HBA_PORTATTRIBUTES&);
  };
  const Case cases[] = {
      {"port_type",
       [](HBA_PORTATTRIBUTES& p) { p.PortType = HBA_PORTTYPE_UNKNOWN; }},
      {"port_state",
       [](HBA_PORTATTRIBUTES& p) { p.PortState = HBA_PORTSTATE_UNKNOWN; }},
      {"supported_classes_of_service",
       [](HBA_PORTATTRIBUTES& p) { p.PortSupportedClassofService = 0; }},
      {"supported_speed",
       [](HBA_PORTATTRIBUTES& p) { p.PortSupportedSpeed = 0xFFFFFFFFu; }},
      {"speed",
       [](HBA_PORTATTRIBUTES& p) { p.PortSpeed = HBA_PORTSPEED_UNKNOWN; }},
      {"speed", [](HBA_PORTATTRIBUTES& p) { p.PortSpeed = 0xFFFFFFFFu; }},
      {"max_frame_size", [](HBA_PORTATTRIBUTES& p) { p.PortMaxFrameSize = 0; }},
      {"fabric_name", [](HBA_PORTATTRIBUTES& p) { p.FabricName = HBA_WWN{}; }},
  };
  for (const Case& c : cases) {
    HBA_PORTATTRIBUTES p = known;
    c.unset(p);
    const Json j = PortAttributesJson(p);
    for (const auto& [field, reported] : j["reported"].items()) {
      // Exactly the field that was unset may be false. This catches a field judged by the wrong
      // value as well as one not judged at all.
      EXPECT_EQ(reported.get<bool>(), field != c.field)
          << c.field << " " << field;
    }
    // The text shows the words; the other fields keep theirs.
    EXPECT_EQ(ReportedOr(j, c.field, "x"), "not reported") << c.field;
    // A field that is still reported gives the fallback text passed in. "port_type" serves for
    // this unless it is the one unset, and then "speed" does.
    EXPECT_EQ(
        ReportedOr(j,
                   c.field == std::string("port_type") ? "speed" : "port_type",
                   "x"),
        "x");
  }
}

TEST_F(CommandsTest, TheSummaryLeavesOutAMappingTheLibraryDoesNotHave) {
  fake_.units = {Unit(0)};
  // The library can lack the mapping in two ways, with a null slot or with a NOT_SUPPORTED answer,
  // and both must look the same. The summary goes on without "luns", while the command that asks
  // for nothing else fails.
  for (bool emptySlot : {true, false}) {
    SCOPED_TRACE(emptySlot ? "empty slot" : "not supported");
    fake_.failing.clear();
    table_.GetFcpTargetMappingV2Handler = emptySlot ? nullptr : Mapping;
    if (!emptySlot) fake_.failing["mapping"] = HBA_STATUS_ERROR_NOT_SUPPORTED;
    const Json doc = RunJson(Request{}, kExitOk);
    EXPECT_FALSE(doc["adapters"][0].contains("luns"));
    EXPECT_TRUE(doc["adapters"][0].contains("events"));
    Request luns;
    luns.command = Command::kLuns;
    EXPECT_EQ(RunIt(luns), kExitCallFailed);
    EXPECT_NE(err_.find("HBA_GetFcpTargetMappingV2"), std::string::npos);
  }
  // Any other failure stops the summary as every failing call does.
  table_.GetFcpTargetMappingV2Handler = Mapping;
  fake_.failing["mapping"] = HBA_STATUS_ERROR_BUSY;
  EXPECT_EQ(RunIt(Request{}), kExitCallFailed);
}

TEST_F(CommandsTest, ProgressGoesToTheErrorStreamOnlyWhenAsked) {
  fake_.units = {Unit(0), Unit(1)};
  fake_.mappingDelayMs = 400;
  Request r;
  r.command = Command::kLuns;
  r.adapter = "0";
  ASSERT_EQ(RunIt(r), kExitOk);
  EXPECT_EQ(err_, "");
  r.progress = true;
  ASSERT_EQ(RunIt(r), kExitOk);
  // During the one long call: the targets it maps and the time so far.
  const std::string line =
      "\r| mapping the LUNs of Sarvel-svfmpd-1, 2 discovered ports as targets "
      "(0.";
  // The error stream has to begin with this line. The text stops inside the elapsed time, at
  // "(0.", as the tenths depend on the machine; the pattern below checks the form of the number.
  EXPECT_EQ(err_.rfind(line, 0), 0u) << err_;
  EXPECT_TRUE(std::regex_search(err_, std::regex(R"( \([0-9]+\.[0-9] s\))")))
      << err_;
  // The line is erased again: blanks over all of it, back to its start.
  ASSERT_EQ(err_.back(), '\r');
  // Finds the carriage return before the final one; what lies between the two is the last thing
  // drawn. The `- 2` steps over the final one, and the substring's length leaves out both of them.
  const std::size_t blanks = err_.rfind('\r', err_.size() - 2);
  ASSERT_NE(blanks, std::string::npos);
  const std::string erased = err_.substr(blanks + 1, err_.size() - blanks - 2);
  EXPECT_EQ(erased, std::string(erased.size(), ' '));
  // The first drawing runs from after the leading carriage return to the next one. The blanks must
  // be at least that long, or the end of the text would stay on the terminal.
  EXPECT_GE(erased.size(), err_.find('\r', 1) - 1);
  // The report itself is not touched by it.
  EXPECT_EQ(out_.rfind("\nAdapter 0: Sarvel-svfmpd-1\n  LUNs\n", 0), 0u);

  // Work that ends at once shows nothing.
  fake_.mappingDelayMs = 0;
  // Checks the other side of the delay: the line must not flash up for work that is over at once.
  ASSERT_EQ(RunIt(r), kExitOk);
  EXPECT_EQ(err_, "");
}

TEST_F(CommandsTest, AListOfManyDiscoveredPortsShowsHowFarItIs) {
  fake_.discovered = 6;
  // Six ports at 100 ms each, so the walk lasts long enough for the line to appear midway. The
  // first count drawn may be any from 2 to 5, as timing varies between machines.
  fake_.discoveredDelayMs = 100;
  Request r;
  r.command = Command::kPorts;
  r.adapter = "0";
  ASSERT_EQ(RunIt(r), kExitOk);
  EXPECT_EQ(err_, "");
  r.progress = true;
  ASSERT_EQ(RunIt(r), kExitOk);
  EXPECT_TRUE(std::regex_search(
      err_, std::regex("\r\\| listing the discovered ports of "
                       "Sarvel-svfmpd-1, port 0: [2-5] of 6 ports \\(")))
      << err_;
  EXPECT_EQ(err_.back(), '\r');
  EXPECT_EQ(out_.find('\r'), std::string::npos);
}

TEST_F(CommandsTest, AFullEventBufferSaysEventsMayHaveBeenDropped) {
  fake_.events = {Event(HBA_EVENT_LINK_UP), Event(HBA_EVENT_LINK_DOWN),
                  Event(HBA_EVENT_LIP_OCCURRED)};
  Request r;
  r.command = Command::kEvents;
  r.adapter = "0";
  // Three events are waiting and the room is one. The library does not say that some were left, so
  // a buffer filled to its room is reported as possibly incomplete.
  r.maxEvents = 1;
  Json doc = RunJson(r, kExitOk);
  EXPECT_EQ(doc["adapters"][0]["events"].size(), 1u);
  EXPECT_EQ(doc["adapters"][0]["events_buffer_full"], true);
  ASSERT_EQ(RunIt(r), kExitOk);
  EXPECT_NE(out_.find("    buffer full: further events may have been "
                      "dropped (room 1, --max-events)\n"),
            std::string::npos)
      << out_;
  // Room for four and only three delivered: one place stayed empty, so nothing was left out and
  // the note must be gone.
  r.maxEvents = 4;
  EXPECT_EQ(RunJson(r, kExitOk)["adapters"][0]["events_buffer_full"], false);
  ASSERT_EQ(RunIt(r), kExitOk);
  EXPECT_EQ(out_.find("buffer full"), std::string::npos) << out_;
  EXPECT_NE(out_.find("    2  LIP_OCCURRED  0x1   loop initialisation (LIP)"),
            std::string::npos)
      << out_;
}

// Every command answers a host without adapters the same way: the empty
// list, exit code 0; the watch too.
TEST_F(CommandsTest, NoAdaptersIsOneAnswerForEveryCommand) {
  fake_.names.clear();
  for (Command command :
       {Command::kSummary, Command::kList, Command::kLuns, Command::kStats,
        Command::kEvents, Command::kFabric}) {
    Request r;
    r.command = command;
    EXPECT_EQ(RunIt(r), kExitOk) << err_;
    EXPECT_EQ(out_, "Adapters: 0\n");
  }
  // The watch has an entry point of its own and does not go through RunIt, so it gets its own
  // streams. It must end at once here and keep its explanation on the error stream, so that the
  // output equals that of the other commands.
  Request w;
  w.watch = true;
  w.watchSeconds = 1;
  std::ostringstream out, err;
  EXPECT_EQ(RunWatch(table_, w, HostCheck{}, nullptr, out, err), kExitOk);
  EXPECT_EQ(out.str(), "Adapters: 0\n");
  EXPECT_EQ(err.str(),
            "hbainfo: the library lists no adapters: nothing to watch\n");
  w.json = true;
  std::ostringstream jsonOut, jsonErr;
  EXPECT_EQ(RunWatch(table_, w, HostCheck{}, nullptr, jsonOut, jsonErr),
            kExitOk);
  EXPECT_EQ(jsonOut.str(), "{\"adapters\":[]}\n");
}

// The watch looks at the host: lost and back are said (a line of their own
// in JSON), the callbacks are registered again on the host that is back,
// and a host that never comes back is exit code 3. The adapter WWN of a
// link event is what the callback gave.
TEST_F(CommandsTest, TheWatchSaysWhenTheHostIsLostAndBack) {
  fake_.names = {"Sarvel-svfmpd-1"};
  fake_.linkAdapterWwn = {{1, 2, 3, 4, 5, 6, 7, 8}};
  // Both courses start alike: the host is lost after the watch has registered. The counters are
  // set to zero per course because each compares its own registrations.
  for (bool comesBack : {true, false}) {
    SCOPED_TRACE(comesBack);
    fake_.registrations = 0;
    fake_.removals = 0;
    // Counts the probe's calls; the script of the host's absence depends on this number and not on
    // the clock. With a look every 100 ms the whole script fits into the one second watched.
    int looks = 0;
    HostCheck host;
    host.endpoint = "/run/test/host.sock";
    host.watchLook = std::chrono::milliseconds(100);
    // Answers, then is gone for three looks, then (maybe) answers again.
    host.probe = [&looks, comesBack] {
      ++looks;
      // Look 1 finds the host and looks 2 to 4 do not. From look 5 on it is there again if it
      // comes back, otherwise it stays away until the watch ends.
      const bool gone = looks >= 2 && (looks <= 4 || !comesBack);
      return gone ? HostProbe{HostProbe::Outcome::kAbsent, "", ""}
                  : HostProbe{};
    };
    Request w;
    w.watch = true;
    w.json = true;
    w.watchSeconds = 1;
    std::ostringstream out, err;
    const int code = RunWatch(table_, w, host, nullptr, out, err);
    std::vector<Json> lines;
    std::istringstream text(out.str());
    // In JSON the watch writes one complete document per line, so each line is parsed alone and
    // must be valid by itself.
    for (std::string line; std::getline(text, line);) {
      ASSERT_TRUE(Json::accept(line)) << line;
      lines.push_back(Json::parse(line));
    }
    ASSERT_FALSE(lines.empty());
    // The fake delivers its link incident inside the registration, so this line comes before
    // anything the probe can cause. That fixes the order of all lines checked below.
    EXPECT_EQ(lines[0]["callback"], "link");
    EXPECT_EQ(lines[0]["adapter_wwn"], "01:02:03:04:05:06:07:08");
    ASSERT_GE(lines.size(), 2u) << out.str();
    EXPECT_EQ(lines[1]["host"], "lost");
    EXPECT_EQ(lines[1]["message"],
              "lost the adapter host: no adapter host at "
              "/run/test/host.sock; the watch goes on and registers again "
              "when it is back");
    if (comesBack) {
      EXPECT_EQ(code, kExitOk) << err.str();
      ASSERT_GE(lines.size(), 4u) << out.str();
      EXPECT_EQ(lines[2]["host"], "back");
      // Registered again: the new host's link incident.
      EXPECT_EQ(lines[3]["callback"], "link");
      // Two registrations per host, one for port events and one for link events. They are made
      // again after the return, as those of the lost host are of no more use.
      EXPECT_EQ(fake_.registrations, 4);
      EXPECT_NE(err.str().find("hbainfo: the adapter host at "
                               "/run/test/host.sock is back; watching "
                               "Sarvel-svfmpd-1 again\n"),
                std::string::npos)
          << err.str();
    } else {
      EXPECT_EQ(code, kExitNoHost);
      EXPECT_EQ(fake_.registrations, 2);
      EXPECT_EQ(lines.back()["error"]["exit_code"], kExitNoHost);
      EXPECT_EQ(lines.back()["error"]["message"],
                "the adapter host did not come back before the watch ended: "
                "no adapter host at /run/test/host.sock");
    }
    // Removals match registrations in both courses, also for those made on a host that went away
    // meanwhile.
    EXPECT_EQ(fake_.removals, fake_.registrations);
  }
}

// Host texts with C1 controls (U+009B is an 8-bit CSI) are escaped in
// the JSON as the controls below U+0020 are; other characters stay.
TEST(DumpJson, EscapesC1ControlsAsTheOthers) {
  Json doc;
  // The text is in two literals because a hex escape takes in all hex digits that follow: written
  // together, "\x9b2J" would make the 2 part of the escape. The bytes c2 a0 are U+00A0, the first
  // character above the C1 range, and must stay as they are.
  doc["name"] =
      "a\xc2\x9b"
      "2J\x1b[0m\xc2\xa0\xc3\xa9";
  // An indent of -1 gives the compact form on one line, which can be compared byte for byte. The
  // checks below use an indent of 2 and show that the escapes read back as the same text.
  EXPECT_EQ(DumpJson(doc, -1),
            "{\"name\":\"a\\u009b2J\\u001b[0m\xc2\xa0\xc3\xa9\"}");
  EXPECT_TRUE(Json::accept(DumpJson(doc, 2)));
  EXPECT_EQ(Json::parse(DumpJson(doc, 2))["name"], doc["name"]);
}

}  // namespace
}  // namespace hbainfo
