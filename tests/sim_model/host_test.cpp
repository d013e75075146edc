// The host around the driver: registry values, device names, the
// operating system's devices, topology errors, the default topology, and
// calls from several threads.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support.h"

namespace simtest {
namespace {

// The numeric value of the predefined registry root HKEY_LOCAL_MACHINE. The topology's values
// answer under this root, and the same key asked under 0x80000001 is not found.
constexpr std::uint32_t kHklm = 0x80000002u;

// Walks a table of lookups. Type 1 is a string whose data includes the closing NUL, type 4 a
// four-byte little-endian number, so 0, 0x20, 0, 0 reads as 0x2000. Key and value names match in
// any letter case, but "Scsi Port 02" is not another spelling of port 2.
TEST(SimRegistry, ScsiPortValues) {
  Fixture f;
  struct Case {
    const char* key;
    const char* value;
    std::uint32_t status, type;
    Bytes data;
  } cases[] = {
      {"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2", "Driver", 0, 1,
       Bytes({'s', 'v', 'f', 'm', 'p', 'd', 0})},
      {"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2", "Interrupt", 0, 4,
       Hex({27, 0, 0, 0})},
      {"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2", "IOAddress", 0, 4,
       Hex({0, 0x20, 0, 0})},
      {"hardware\\devicemap\\scsi\\SCSI PORT 2", "DRIVER", 0, 1,
       Bytes({'s', 'v', 'f', 'm', 'p', 'd', 0})},
      {"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 4", "Interrupt", 0, 4,
       Hex({0, 0, 0, 0})},
      {"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 1", "Driver", 0, 1,
       Bytes({'k', 'p', 'x', 's', 'a', 's', 0})},
      {"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2", "DMAEnabled", 2, 0, {}},
      {"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 3", "Driver", 2, 0, {}},
      {"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 02", "Driver", 2, 0, {}},
      {"SOFTWARE\\SNIA\\HBA\\SVFCHB", "DebugFile", 0, 1,
       Bytes({'C', ':', '\\', 'h', 'b', 'a', '\\', 't', 'r', 'a', 'c', 'e', '.',
              'l', 'o', 'g', 0})},
      {"SOFTWARE\\SNIA\\HBA\\SVFCHB", "Other", 2, 0, {}},
  };
  for (const Case& c : cases) {
    svfsim::RegistryAnswer a = f.host->RegistryRead(kHklm, c.key, c.value);
    EXPECT_EQ(a.status, c.status) << c.key << " " << c.value;
    // A refused lookup is judged by its status alone, so the zero type and empty data in those
    // rows are placeholders and not expectations.
    if (c.status != 0) continue;
    EXPECT_EQ(a.type, c.type) << c.key << " " << c.value;
    EXPECT_EQ(a.data, c.data) << c.key << " " << c.value;
  }
  // A key that exists under the machine root must give 2, file not found, under another root.
  // Without this check a lookup that ignored the root would pass the whole table.
  EXPECT_EQ(
      f.host
          ->RegistryRead(0x80000001u, "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2",
                         "Driver")
          .status,
      2u);

  // The listing is checked apart from the lookups. Key and value are joined with a bar so that one
  // set entry stands for one pair, and the comparison here is case-sensitive, unlike a lookup.
  std::set<std::string> listed;
  for (const auto& v : f.host->RegistryValues())
    listed.insert(v.key + "|" + v.value);
  EXPECT_TRUE(listed.count("HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 5|Interrupt"));
  EXPECT_TRUE(listed.count("HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2|IOAddress"));
  EXPECT_TRUE(listed.count("SOFTWARE\\SNIA\\HBA\\SVFCHB|DebugFile"));
  // The three names above prove presence only; the total catches values that are listed but should
  // not be. Because a set drops repeats, this counts distinct pairs.
  EXPECT_EQ(listed.size(), 10u);
}

// Names must match in full apart from letter case: the prefix, the closing colon of a port and the
// plain decimal number all count. A port the registry knows can still have no device, as with
// scsi4.
TEST(SimDevices, NamesThatExistAndNamesThatDoNot) {
  Fixture f;
  const std::uint32_t rw = kGenericRead | kGenericWrite;
  for (const char* path : {"\\\\.\\scsi2:", "\\\\.\\SCSI5:", "\\\\.\\scsi1:",
                           "\\\\.\\PhysicalDrive0", "\\\\.\\physicaldrive5",
                           "\\\\.\\TAPE0", "\\\\.\\Changer3"})
    EXPECT_EQ(f.host->DeviceOpen(1, rw, path).status, 0u) << path;
  // Each of these must give 2, file not found, including near misses such as a missing colon, a
  // leading zero and the empty name.
  for (const char* path :
       {"\\\\.\\scsi4:", "\\\\.\\scsi3:", "\\\\.\\scsi2", "scsi2:",
        "\\\\.\\scsi02:", "\\\\.\\PhysicalDrive1", "\\\\.\\PhysicalDrive05",
        "\\\\.\\TAPE1", "\\\\.\\Changer0", "\\\\.\\Tape", "\\\\.\\pipe\\x", ""})
    EXPECT_EQ(f.host->DeviceOpen(1, rw, path).status, 2u) << path;
  // This disk exists but refuses to be opened, so the answer is 5, access denied, and not the 2 of
  // a missing name. Code that probes disks has to tell the two apart.
  EXPECT_EQ(f.host->DeviceOpen(1, kGenericRead, "\\\\.\\PhysicalDrive7").status,
            5u);
}

TEST(SimDevices, EveryOpenIsTalliedByNameUntilTheLogIsCleared) {
  // The exact tallies below hold only if nothing has been opened on this host before the loop
  // runs.
  Fixture f(kTopology, false);
  const std::uint32_t rw = kGenericRead | kGenericWrite;
  for (const char* path : {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive1",
                           "\\\\.\\PhysicalDrive0", "\\\\.\\scsi2:"})
    f.host->DeviceOpen(1, rw, path);
  // Four opens make three entries because the log keeps one per name, in the order the names were
  // first opened. The second open of PhysicalDrive0 raises its count to 2 and adds no entry.
  std::vector<svfsim::OpenTally> log = f.host->DeviceOpenLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "\\\\.\\PhysicalDrive0");
  EXPECT_EQ(log[0].opens, 2u);
  EXPECT_EQ(log[0].failed, 0u);
  EXPECT_EQ(log[1].path, "\\\\.\\PhysicalDrive1");
  EXPECT_EQ(log[1].opens, 1u);
  // A failed open counts in both figures, so opens is the number of attempts and successes are
  // opens minus failed.
  EXPECT_EQ(log[1].failed, 1u);  // no such disk
  EXPECT_EQ(log[2].opens, 1u);
  // One call empties the open tallies together with the envelope log. A test that clears the log
  // between steps loses both.
  f.host->ClearEnvelopeLog();
  EXPECT_TRUE(f.host->DeviceOpenLog().empty());
}

// The answer is the Windows SCSI_ADDRESS structure: a four-byte length of 8, then one byte each
// for port, path, target and LUN. Changer3 therefore reads 8, 0, 0, 0, 2, 0, 5, 3 as port 2, path
// 0, target 5, LUN 3.
TEST(SimDevices, ScsiAddressOfTheOperatingSystemsDevices) {
  Fixture f;
  struct Case {
    const char* path;
    std::uint32_t status;
    Bytes address;
  } cases[] = {
      {"\\\\.\\PhysicalDrive5", 0, Hex({8, 0, 0, 0, 2, 0, 3, 0})},
      {"\\\\.\\PhysicalDrive0", 0, Hex({8, 0, 0, 0, 1, 0, 0, 0})},
      {"\\\\.\\TAPE0", 0, Hex({8, 0, 0, 0, 2, 1, 0, 0})},
      {"\\\\.\\Changer3", 0, Hex({8, 0, 0, 0, 2, 0, 5, 3})},
      {"\\\\.\\PhysicalDrive6", 1, {}},  // opens, refuses the request
  };
  for (const Case& c : cases) {
    svfsim::OpenAnswer o = f.host->DeviceOpen(3, kGenericRead, c.path);
    // The open has to succeed even for the row that expects status 1, since the device handle is
    // needed to show that the request itself is what gets refused.
    ASSERT_EQ(o.status, 0u) << c.path;
    svfsim::IoctlAnswer a =
        f.host->DeviceIoctl(3, o.device, kIoctlGetAddress, {}, 8);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.out, c.address) << c.path;
    // For the refused request the expected address is empty, so this also demands a byte count of
    // 0.
    EXPECT_EQ(a.bytesReturned, c.address.size()) << c.path;
  }
  svfsim::OpenAnswer o =
      f.host->DeviceOpen(3, kGenericRead, "\\\\.\\PhysicalDrive5");
  // Seven bytes is one short of the structure. The request fails with 122, insufficient buffer,
  // instead of returning a truncated address.
  EXPECT_EQ(f.host->DeviceIoctl(3, o.device, kIoctlGetAddress, {}, 7).status,
            122u);
  // The miniport request belongs to the scsi port devices. A disk answers it with 1, invalid
  // function, although its handle is valid.
  EXPECT_EQ(f.host->DeviceIoctl(3, o.device, kIoctlMiniport, {}, 8).status, 1u);
  // Closing the connection closes its devices.
  f.host->CloseConnection(3);
  // The same request with the same handle and enough room would have worked before the close, so
  // 6, invalid handle, can come only from the connection having gone.
  EXPECT_EQ(f.host->DeviceIoctl(3, o.device, kIoctlGetAddress, {}, 8).status,
            6u);
}

// Each text has one mistake, and the message has to contain the given fragment. Matching a
// fragment leaves the wording free while still requiring that the faulty field or value is named.
TEST(SimTopology, ErrorsNameTheField) {
  struct Case {
    const char* json;
    const char* mentions;
  } cases[] = {
      {"{", "parse"},
      {R"({"ports": [{"number": 1, "drivr": "x"}]})", "drivr"},
      {R"({"ports": [{"number": 1, "adapter": {"nodeWwn": "20:00"}}]})",
       "nodeWwn"},
      {R"({"ports": [{"number": 1, "adapter": {"nodeWwn": "20:00:00:00:00:00:00:01"}}]})",
       "portWwn"},
      {R"({"ports": [{"number": 1}, {"number": 1}]})", "port 1 twice"},
      {R"({"ports": [{"number": 300}]})", "number"},
      {R"({"ports": [{"number": 1, "interrupt": -1}]})", "interrupt"},
      {R"({"ports": [{"number": 1, "adapter": {"nodeWwn": "20:00:00:00:00:00:00:01",
          "portWwn": "21:00:00:00:00:00:00:01", "targets": [{"nodeWwn": "50:00:00:00:00:00:00:01",
          "portWwn": "50:00:00:00:00:00:00:02", "reportLuns": "never"}]}}]})",
       "reportLuns"},
      {R"({"ports": [{"number": 1, "adapter": {"nodeWwn": "20:00:00:00:00:00:00:01",
          "portWwn": "21:00:00:00:00:00:00:01", "targets": [{"nodeWwn": "50:00:00:00:00:00:00:01",
          "portWwn": "50:00:00:00:00:00:00:02", "luns": [{"lun": 1}, {"lun": 1}]}]}}]})",
       "LUN 1 twice"},
      {R"({"ports": [{"number": 1, "adapter": {"nodeWwn": "20:00:00:00:00:00:00:01",
          "portWwn": "21:00:00:00:00:00:00:01", "events": [{"code": "bogus"}]}}]})",
       "bogus"},
      {R"({"osDevices": [{"kind": "disk", "number": 1}]})", "port"},
  };
  for (const Case& c : cases) {
    // Declared anew for each row so that a message left from an earlier row cannot satisfy this
    // one.
    std::string error;
    EXPECT_EQ(svfsim::Host::FromJson(c.json, &error), nullptr) << c.json;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
  }
  std::string error;
  EXPECT_EQ(svfsim::Host::FromFile("/nonexistent/topology.json", &error),
            nullptr);
  // The caller names the file; the reason does not repeat it.
  EXPECT_EQ(error, "cannot be read");
}

// A topology with one target whose "luns" are the text given.
std::string WithLuns(const std::string& luns) {
  // The argument is the inside of the array, without brackets, so several units are passed
  // separated by commas and the first becomes luns[0] in error paths. Everything around it is
  // valid, which leaves the units as the sole possible cause of a refusal.
  return R"({"ports": [{"number": 2, "adapter": {"nodeWwn": "20:00:00:00:00:00:00:01",
      "portWwn": "21:00:00:00:00:00:00:01", "targets": [{"nodeWwn": "50:00:00:00:00:00:00:01",
      "portWwn": "50:00:00:00:00:00:00:02", "luns": [)" +
         luns + "]}]}}]}";
}

// Two logical units of a target that REPORT LUNS would list under one FCP
// LUN, and a key given twice in one object (which a JSON reader would
// otherwise quietly take as its last value), are refused with the path.
TEST(Topology, AmbiguousLunsAndRepeatedKeysAreRefused) {
  const std::string luns = "topology.ports[0].adapter.targets[0].luns";
  // The whole message is compared here, path and index included, so a change of wording in the
  // topology reader has to be repeated in this table.
  struct Case {
    std::string json;
    std::string error;
  };
  // LUNs from 256 to 16383 take the flat form, 0x4000 plus the number in the first two bytes. LUN
  // 300 is 0x012C and becomes 41 2c, which is why it collides with the explicit fcpLun of LUN 7.
  // LUN 256 becomes 41 00, the same two bytes as the plain number 16640 (0x4100). The flat form
  // has 14 bits for the number, hence the limit of 16383.
  const Case cases[] = {
      {WithLuns(R"({"lun": 256}, {"lun": 16640})"),
       luns + "[1].lun: 16640 is above 16383, the last LUN of the flat "
              "FCP LUN space: give its fcpLun"},
      {WithLuns(R"({"lun": 16384})"),
       luns + "[0].lun: 16384 is above 16383, the last LUN of the flat "
              "FCP LUN space: give its fcpLun"},
      {WithLuns(
           R"({"lun": 1, "fcpLun": "00 02 00 00 00 00 00 00"}, {"lun": 2})"),
       luns + ": FCP LUN 00 02 00 00 00 00 00 00 twice (LUNs 1 and 2)"},
      {WithLuns(
           R"({"lun": 300}, {"lun": 7, "fcpLun": "41 2c 00 00 00 00 00 00"})"),
       luns + ": FCP LUN 41 2c 00 00 00 00 00 00 twice (LUNs 300 and 7)"},
      {R"({"ports": [{"number": 2, "number": 3}]})",
       "topology.ports[0]: the field \"number\" is given twice"},
      {R"({"ports": [], "osDevices": [], "ports": []})",
       "topology: the field \"ports\" is given twice"},
      {WithLuns(R"({"lun": 0}, {"lun": 1, "type": "disk", "type": "tape"})"),
       luns + "[1]: the field \"type\" is given twice"},
      {R"({"ports": [{"number": 1, "values": [{"name": "A", "value": "x"},
          {"name": "B", "hex": "00", "hex": "01"}]}]})",
       "topology.ports[0].values[1]: the field \"hex\" is given twice"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(svfsim::Host::FromJson(c.json, &error), nullptr) << c.json;
    EXPECT_EQ(error, c.error) << c.json;
  }
  // The last flat LUN, a larger one with an FCP LUN of its own, and the
  // same key in two objects are all fine.
  for (const std::string& fine :
       {WithLuns(R"({"lun": 16383}, {"lun": 255})"),
        WithLuns(R"({"lun": 40000, "fcpLun": "00 00 9c 40 00 00 00 00"})"),
        WithLuns(
            R"({"lun": 0, "type": "disk"}, {"lun": 1, "type": "disk"})")}) {
    // Filled only when a text is refused, and printed then to show which rule wrongly applied.
    std::string error;
    EXPECT_NE(svfsim::Host::FromJson(fine, &error), nullptr) << error;
  }
}

// A misspelling causes two faults at once, an unknown field and a missing required one, and a
// single message must carry both. When nothing is misspelt, as in the second row, the shorter form
// is expected, with the field's name as part of the path.
TEST(Topology, AMisspeltRequiredFieldIsNamedBesideTheMissingOne) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ports": [{"numbr": 2, "driver": "svfmpd"}]})",
       "topology.ports[0]: unknown field \"numbr\", and the required field "
       "\"number\" is missing"},
      {R"({"ports": [{"driver": "svfmpd"}]})",
       "topology.ports[0].number: required"},
      {R"({"osDevices": [{"knd": "disk", "number": 1}]})",
       "topology.osDevices[0]: unknown field \"knd\", and the required field "
       "\"kind\" is missing"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(svfsim::Host::FromJson(c.json, &error), nullptr) << c.json;
    EXPECT_EQ(error, c.error);
  }
}

// Gives an empty string when the variable is unset and also when the file cannot be opened, so a
// caller has to treat empty as failure. Binary mode keeps line endings as they are, which the
// byte-for-byte comparison below depends on.
std::string ReadSourceFile(const std::string& relative) {
  const char* root = std::getenv("SVF_SOURCE_DIR");
  if (!root) return {};
  std::ifstream in(std::string(root) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SimDefaultTopology, IsTheFileAndHasWhatTheDemoNeeds) {
  const std::string file = ReadSourceFile("sim/topologies/default.json");
  ASSERT_FALSE(file.empty()) << "SVF_SOURCE_DIR not set or file unreadable";
  // The text held by the library must equal the file exactly, even in white space. Changing either
  // one alone fails here.
  EXPECT_EQ(svfsim::Host::DefaultTopologyText(), file);
  std::string error;
  const char* sourceDir = std::getenv("SVF_SOURCE_DIR");
  // A std::string must not be built from a null pointer, so the variable is checked before it is
  // used for the path.
  ASSERT_NE(sourceDir, nullptr);
  ASSERT_NE(
      svfsim::Host::FromFile(
          std::string(sourceDir) + "/sim/topologies/default.json", &error),
      nullptr)
      << error;

  std::unique_ptr<svfsim::Host> host = svfsim::Host::Default();
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->AdapterCount(), 2u);
  // Reads from the default host and not from the fixture made further down, although both come
  // from the same text.
  auto value = [&](int port, const char* name) {
    return host->RegistryRead(
        kHklm, "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port " + std::to_string(port),
        name);
  };
  for (int port : {2, 5}) {
    EXPECT_EQ(value(port, "Driver").data,
              Bytes({'s', 'v', 'f', 'm', 'p', 'd', 0}));
    // Port 4 below carries the same driver name with interrupt 0, and the host still counts two
    // adapters. The name alone does not make a port an adapter, so the interrupt is checked with
    // it.
    EXPECT_NE(GetLe(value(port, "Interrupt").data, 0, 4), 0u);
  }
  EXPECT_NE(Slice(value(3, "Driver").data, 0, 3), Bytes({'s', 'v', 'f'}));
  EXPECT_EQ(value(4, "Driver").data, Bytes({'s', 'v', 'f', 'm', 'p', 'd', 0}));
  EXPECT_EQ(GetLe(value(4, "Interrupt").data, 0, 4), 0u);
  EXPECT_EQ(
      host->RegistryRead(kHklm, "SOFTWARE\\SNIA\\HBA\\SVFCHB", "DebugFile")
          .status,
      2u);

  // A second host from the same text, because Send works through the fixture's own host and opened
  // ports.
  Fixture f(svfsim::Host::DefaultTopologyText().c_str());
  // Names from both adapters go into one set, so a name used twice makes the final size too small.
  std::set<Bytes> wwns;
  std::uint32_t targets[2] = {};
  for (int adapter = 0; adapter < 2; ++adapter) {
    const std::uint32_t dev = adapter == 0 ? f.port2 : f.port5;
    Answer node = f.Send(kQuery, 1, {}, 696, dev);
    // Builds the string up to the first NUL, so it relies on the version at offset 268 being
    // terminated inside the record.
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(node.data.data() + 268)),
        "9.1.4");
    wwns.insert(Slice(node.data, 0, 8));
    wwns.insert(Slice(f.Send(kQuery, 2, {}, 56, dev).data, 0, 8));
    // The room is 8 bytes of header plus 1024 entries of 172 bytes, 176136 in all. The number of
    // entries in use is at offset 4.
    Answer list = f.Send(kGetData, 106, Hex({1, 0, 0, 0}), 176136, dev);
    targets[adapter] = static_cast<std::uint32_t>(GetLe(list.data, 4, 4));
    for (std::uint32_t i = 0; i < targets[adapter]; ++i) {
      // Takes the port name, which follows the eight-byte node name in an entry. For the second
      // entry that is 8 + 172 + 8 = 188.
      wwns.insert(Slice(list.data, 8 + 172 * i + 8, 8));
      if (adapter == 1) {
        EXPECT_EQ(Slice(list.data, 8 + 172 * i + 16, 3), Hex({0, 0, 0}));
        EXPECT_NE(GetLe(list.data, 8 + 172 * i + 40, 2), 0u);
      }
    }
    // Nothing has been injected here, so these events have to come from the topology itself.
    EXPECT_GT(f.host->PendingEvents(static_cast<std::uint32_t>(adapter)), 0u);
  }
  EXPECT_EQ(targets[0], 4u);
  EXPECT_EQ(targets[1], 2u);
  // Four names from the adapters, node and port for each, and six from their targets, 4 and 2. Any
  // name shared between them would give fewer than 10.
  EXPECT_EQ(wwns.size(), 4u + 6u);
  // Adapter 0's port is on a fabric, adapter 1's on a loop.
  EXPECT_EQ(GetLe(f.Send(kQuery, 2, {}, 56, f.port2).data, 16, 2), 1u);
  EXPECT_EQ(GetLe(f.Send(kQuery, 2, {}, 56, f.port5).data, 16, 2), 2u);
}

// Four threads inject, read and count on one adapter at the same time. Which thread reads which
// event is left open; only the totals after the join are fixed.
TEST(SimThreads, RequestsFromSeveralThreadsAtOnce) {
  Fixture f;
  f.Send(kRegisterAen, 0, Hex({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), 0);
  constexpr int kThreads = 4, kRounds = 100;
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is never resized, so no lock is needed.
  // The sums are taken after the join.
  std::vector<std::size_t> read(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it while threads are starting. The rest
    // is captured by reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      // A connection of its own for each thread, so that closing it at the end cannot take away a
      // device another thread is still using.
      const std::uint64_t connection = 100 + static_cast<std::uint64_t>(t);
      svfsim::OpenAnswer o = f.host->DeviceOpen(
          connection, kGenericRead | kGenericWrite, "\\\\.\\scsi2:");
      for (int i = 0; i < kRounds; ++i) {
        f.host->InjectEvent(0, 0x8015, static_cast<std::uint32_t>(i), {});
        f.host->BumpCounters(0, 1);
        Answer a = Exchange(*f.host, o.device, Envelope(kGetAen, 0, {}, 2560),
                            116 + 2560, connection);
        // The answer has a 2048-byte part followed by 16 bytes per event, so a length of 2080
        // means two events. A failed answer adds nothing, and its events must then still be
        // pending for the total to come out.
        if (a.win32 == 0 && a.status == 0)
          read[t] += (a.responseLen - 2048) / 16;
        // The large answer is not examined. It is there to have another command running among the
        // event reads and counter changes.
        Exchange(*f.host, o.device,
                 Envelope(kGetData, 106, Hex({1, 0, 0, 0}), 176136),
                 116 + 176136, connection);
      }
      f.host->CloseConnection(connection);
    });
  }
  for (std::thread& t : threads) t.join();
  // Events still queued plus events read must equal the 400 injected. A lost event makes the sum
  // smaller, and one delivered twice makes it larger.
  std::size_t total = f.host->PendingEvents(0);
  for (std::size_t n : read) total += n;
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kRounds));
  // The counter starts at 1 in this topology and each of the 400 rounds adds 1, so 401 shows that
  // no increment was lost between threads.
  EXPECT_EQ(GetLe(f.Send(kGetData, 3, {}, 112).data, 24, 4),
            1u + kThreads * kRounds);
}

}  // namespace
}  // namespace simtest
