// The simulated adapter host: the model of a Windows host with Sarvel
// adapters (registry values of the SCSI ports, the miniport driver behind
// each SCSI port device, the fabric, the OS disk, tape and changer devices).
//
// `Host` is transport-free and has two faces: the endpoint server
// (sim/server) turns the adapter-host protocol's ops 1 to 4 into calls of
// its DeviceFace, and its own ops (100 and above) into calls of its
// ControlFace. Every method of the simulated host is safe to call from
// several threads at once (one internal lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace svfsim {

struct RegistryAnswer {
  std::uint32_t status = 2;  // Win32 code: 0, or 2 for a missing key/value
  std::uint32_t type = 0;    // REG_SZ 1, REG_DWORD 4, ...
  std::vector<std::uint8_t> data;  // a REG_SZ value ends with its NUL
};

struct OpenAnswer {
  std::uint32_t status = 2;  // Win32 code
  std::uint32_t device = 0;  // valid when status is 0
};

struct IoctlAnswer {
  std::uint32_t status = 0;         // Win32 code; 0 when the control succeeded
  std::uint32_t bytesReturned = 0;  // DeviceIoControl's returned-byte count
  std::vector<std::uint8_t> out;    // at most outLength bytes
};

// One envelope received by a SCSI port device, for the log that tests read.
struct EnvelopeRecord {
  std::uint32_t adapter = 0;    // adapter index in the topology
  std::uint32_t code = 0;       // ioctl code given to DeviceIoControl
  std::uint32_t inLength = 0;   // as given to DeviceIoControl
  std::uint32_t outLength = 0;  // as given to DeviceIoControl
  // The request's first bytes: all inLength of them, or the first
  // ControlFace::kEnvelopeLogPrefix of a longer request.
  std::vector<std::uint8_t> in;
};

// The device opens of one device name since the log was cleared (for the
// benchmarks, which count the opens of the OS device-name search).
struct OpenTally {
  std::string path;         // as the caller wrote it
  std::uint64_t opens = 0;  // every open asked for, also those that failed
  std::uint64_t failed = 0;
};

// A fault forced on one adapter for one driver command (ControlCode and
// sub-code). Fields left at their "none" values do not apply.
struct Fault {
  std::uint32_t adapter = 0;
  std::uint32_t controlCode = 0;   // 0: every command
  std::int32_t subCode = -1;       // -1: every sub-code
  std::int64_t status = -1;        // forced envelope Status
  std::int64_t detailStatus = -1;  // forced DetailStatus
  std::int64_t responseLen = -1;   // forced ResponseLen
  std::uint32_t ioctlError = 0;    // non-zero: DeviceIoControl fails with it
  std::uint32_t openError = 0;     // non-zero: opening the port device fails
  std::uint32_t delayMs = 0;       // answer only after this delay
  std::uint32_t count = 0;         // 0: until cleared; n: the next n requests

  // Narrower matches, for a fault on one remote port, logical unit or
  // service (a topology's "faults" give them; the control op 105 carries
  // the fields above alone). -1 (0 for skip, empty for sense): any.
  // target: the index in the adapter's targets of the remote port the
  // request reaches (a discovered-port query by its index, a SCSI command
  // by its bus and target, a link service or RNID by its destination).
  std::int32_t target = -1;
  std::int32_t lun = -1;     // a SCSI command's LUN number
  std::int32_t cdb = -1;     // a SCSI command's operation code (CDB byte 0)
  std::int32_t page = -1;    // INQUIRY: the VPD page; kStandardInquiry: none
  std::int32_t els = -1;     // a link service's command code
  std::int32_t ct = -1;      // a CT request's command code
  std::int64_t portId = -1;  // a CT request's port identifier (GPN_ID ...)
  // The first `skip` matching requests on each device opened are let
  // through (an adapter open reads the node and chip records first).
  std::uint32_t skip = 0;
  // A SCSI command answers CHECK CONDITION with this sense data, without
  // running.
  std::vector<std::uint8_t> sense;

  static constexpr std::int32_t kStandardInquiry = 0x100;
};

// A fault on one request counted over every request the host answers:
// registry reads, device opens and device controls, of any device and any
// adapter (closes are not counted). "Fail the k-th request from now" is a
// RequestFault with position k. Several may be armed at once; each counts
// from the moment it was added.
struct RequestFault {
  enum Kind : std::uint32_t {
    // The request fails with `error`; a device control does not run.
    kFail = 1,
    // Garbage: a registry value of random type, length and bytes; an open
    // that hands out a device number that is open nowhere; a device
    // control that runs and then answers random bytes in place of its
    // whole output (for a driver request, the envelope's Status included).
    kGarbage = 2,
    // A driver that reports success with nonsense: a device control that
    // runs and then answers Status 0 with a random DetailStatus, a random
    // ResponseLen and random bytes in the data area (other device
    // controls, registry reads and opens: as kGarbage).
    kGarbageData = 3,
    // A device control that runs and then reports fewer bytes than it
    // wrote: the byte count (and the output) is cut to seed % 116 bytes,
    // less than a driver envelope (other requests: as kFail).
    kShort = 4,
    // A device control that runs and then reports its envelope and only
    // the first seed bytes of the data area behind it (cut to its room):
    // an answer that the driver wrote back only in part (other requests:
    // as kFail).
    kShortAnswer = 5,
  };
  std::uint32_t position = 1;  // 1: the next request, k: the k-th from now
  std::uint32_t kind = kFail;
  std::uint32_t error = 31;  // kFail: the Win32 code (ERROR_GEN_FAILURE)
  std::uint32_t seed = 0;    // kGarbage, kGarbageData, kShort
};

// Driver event codes (the driver's event record Code).
enum EventCode : std::uint32_t {
  kEventLip = 0x8010,
  kEventLinkUp = 0x8011,
  kEventLinkDown = 0x8012,
  kEventLipReset = 0x8013,
  kEventProprietary = 0x8014,
  kEventRscn = 0x8015,
  kEventRlir = 0x8200,
};

// The device face of a host: what the library reaches through the endpoint
// (ops 1 to 4), and the end of a connection. The endpoint server sends
// those requests here and nothing else.
class DeviceFace {
 public:
  virtual ~DeviceFace() = default;

  virtual RegistryAnswer RegistryRead(std::uint32_t root,
                                      const std::string& key,
                                      const std::string& value) = 0;
  // `connection` groups devices: CloseConnection closes all of its devices.
  virtual OpenAnswer DeviceOpen(std::uint64_t connection, std::uint32_t access,
                                const std::string& path) = 0;
  virtual IoctlAnswer DeviceIoctl(std::uint64_t connection,
                                  std::uint32_t device, std::uint32_t code,
                                  const std::vector<std::uint8_t>& in,
                                  std::uint32_t outLength) = 0;
  virtual std::uint32_t DeviceClose(std::uint64_t connection,
                                    std::uint32_t device) = 0;
  virtual void CloseConnection(std::uint64_t connection) = 0;
};

// A device face in front of another one: every call goes on to the inner
// face unchanged, so that a wrapper (a test's scripted answers, a fuzz
// target's changed ones) overrides only the calls it changes and reaches
// the inner face through inner(). Served in front of a host (Server), it
// sees the device requests alone; the control ops go to the host itself.
// The wrapper guards its own state; the calls it does not override are as
// safe from several threads as the inner face's.
class DeviceWrapper : public DeviceFace {
 public:
  // `inner` must not be null.
  explicit DeviceWrapper(std::shared_ptr<DeviceFace> inner)
      : inner_(std::move(inner)) {}

  RegistryAnswer RegistryRead(std::uint32_t root, const std::string& key,
                              const std::string& value) override {
    return inner_->RegistryRead(root, key, value);
  }
  OpenAnswer DeviceOpen(std::uint64_t connection, std::uint32_t access,
                        const std::string& path) override {
    return inner_->DeviceOpen(connection, access, path);
  }
  IoctlAnswer DeviceIoctl(std::uint64_t connection, std::uint32_t device,
                          std::uint32_t code,
                          const std::vector<std::uint8_t>& in,
                          std::uint32_t outLength) override {
    return inner_->DeviceIoctl(connection, device, code, in, outLength);
  }
  std::uint32_t DeviceClose(std::uint64_t connection,
                            std::uint32_t device) override {
    return inner_->DeviceClose(connection, device);
  }
  void CloseConnection(std::uint64_t connection) override {
    inner_->CloseConnection(connection);
  }

 protected:
  DeviceFace& inner() const { return *inner_; }

 private:
  std::shared_ptr<DeviceFace> inner_;
};

// The control face of a host, for tests and tools: faults, events, the
// live topology, the logs and the layout (the endpoint server's control
// ops, 100 and above, come here).
class ControlFace {
 public:
  virtual ~ControlFace() = default;

  // Queues one event on an adapter (kept only while the adapter is
  // registered for events). `parameter` is the RSCN Parameter; `payload`
  // the 128-byte RLIR report (shorter is zero-padded).
  virtual bool InjectEvent(std::uint32_t adapter, std::uint32_t code,
                           std::uint32_t parameter,
                           const std::vector<std::uint8_t>& payload) = 0;
  // Live topology changes.
  virtual bool SetPortState(std::uint32_t adapter, std::uint32_t state) = 0;
  virtual bool SetTargetPresent(std::uint32_t adapter, std::uint32_t target,
                                bool present) = 0;
  // Adds delta to every link and FC4 counter of the adapter.
  virtual bool BumpCounters(std::uint32_t adapter, std::uint64_t delta) = 0;
  virtual void AddFault(const Fault& fault) = 0;
  // Arms a request fault; ClearFaults disarms those too.
  virtual void AddRequestFault(const RequestFault& fault) = 0;
  // The requests counted so far (what RequestFault positions count).
  virtual std::uint64_t RequestCount() const = 0;
  virtual void ClearFaults() = 0;
  // Removes the faults (not the request faults) of one adapter. False when
  // the host cannot (the default).
  virtual bool ClearAdapterFaults(std::uint32_t /*adapter*/) { return false; }
  // What a control tool needs to name an adapter's things as its user
  // does: the SCSI port number of the adapter and the port WWN of each of
  // its targets, in the topology's order (the order SetTargetPresent
  // counts), with whether it is present. False for no such adapter, or
  // when the host cannot tell (the default).
  struct AdapterLayout {
    std::uint32_t scsiPort = 0;
    struct TargetLayout {
      std::uint8_t portWwn[8] = {};
      bool present = false;
    };
    std::vector<TargetLayout> targets;
  };
  virtual bool DescribeAdapter(std::uint32_t /*adapter*/,
                               AdapterLayout* /*layout*/) const {
    return false;
  }
  virtual std::vector<EnvelopeRecord> EnvelopeLog() const = 0;
  // A piece of the envelope log, for a reader that takes it in pieces: the
  // records from index `first` on, oldest first, while their input bytes
  // and `overhead` bytes for each fit in `room` (the first of them always
  // comes, its input cut to fit). *total is the number of records in the
  // log. Only what is handed out is copied; the default implementation
  // takes the whole EnvelopeLog and cuts it.
  virtual std::vector<EnvelopeRecord> EnvelopeLogPart(std::size_t first,
                                                      std::size_t room,
                                                      std::size_t overhead,
                                                      std::size_t* total) const;
  virtual void ClearEnvelopeLog() = 0;
  // The device opens asked for since the envelope log was last cleared
  // (ClearEnvelopeLog clears both), one tally per device name in the order
  // the names were first asked for. Unlike the envelope log it is not
  // bounded. A host that keeps no such log gives an empty list.
  virtual std::vector<OpenTally> DeviceOpenLog() const { return {}; }
  // The registry values the host presents (for writing them into a real
  // registry under Windows): each is key path, value name, type, data.
  struct RegistryValue {
    std::string key, value;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  virtual std::vector<RegistryValue> RegistryValues() const = 0;

  // What the control calls above return, in detail:
  // - InjectEvent: true when the event was queued; false for an adapter
  //   that does not exist or is not registered for events (the event is
  //   then dropped, as the driver drops it). A full queue loses its oldest
  //   event. Codes outside EventCode are queued as given.
  // - SetPortState: state is the port record's state code (0 online, 1
  //   offline, 2 link down; others are reported as given). Fabric, SCSI,
  //   CT and link service commands fail while the port is not online.
  // - SetTargetPresent: target is the index in the adapter's "targets" of
  //   the topology (not the discovered-port index, which counts only the
  //   present ones). No event is queued by these changes.
  // - Fault: openError applies to opening the adapter's SCSI port device;
  //   the other fields to its IOCTL_SCSI_MINIPORT requests. A forced
  //   Status of 0, 15 or 16 lets the command run and then overrides the
  //   envelope's fields; any other forced Status answers without running
  //   the command. The first matching fault applies.
  // - EnvelopeLog: the newest kEnvelopeLogLimit requests, oldest first,
  //   each with its first kEnvelopeLogPrefix bytes of input (a driver
  //   request's envelope, its request and then some; the rest of a long
  //   input is only counted, in inLength). So the log holds at most 8 MiB
  //   of input, whatever the clients send.
  static constexpr std::size_t kEnvelopeLogLimit = 2048;
  static constexpr std::size_t kEnvelopeLogPrefix = 4096;

  // Number of adapters (host adapter indexes 0 to n-1 follow the SCSI port
  // order, as the library numbers its adapters).
  virtual std::uint32_t AdapterCount() const = 0;
  // Events waiting in the adapter's driver queue (0 for no such adapter).
  virtual std::size_t PendingEvents(std::uint32_t adapter) const = 0;
  // Whether DrvRegisterAen has switched event reporting on.
  virtual bool EventsRegistered(std::uint32_t adapter) const = 0;
};

// A whole host: both faces of one model. The simulated host is one; the
// endpoint server serves one, with its own device face or a DeviceWrapper
// in front of it.
class Host : public DeviceFace, public ControlFace {
 public:
  // Builds a host from a topology (JSON text, see docs/simulator.md).
  // Returns null and sets *error on a malformed topology.
  static std::unique_ptr<Host> FromJson(const std::string& json,
                                        std::string* error);
  // FromFile's *error does not repeat the path: callers name the file.
  static std::unique_ptr<Host> FromFile(const std::string& path,
                                        std::string* error);
  // The default topology, sim/topologies/default.json, built in.
  static std::unique_ptr<Host> Default();
  // The JSON text of the built-in default topology.
  static std::string DefaultTopologyText();
};

}  // namespace svfsim
