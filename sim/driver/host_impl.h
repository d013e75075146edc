// The Host behind svfsim::Host, both of its faces: one lock around the
// whole model. The miniport driver (miniport.cpp), the logical units
// (scsi_unit.cpp) and the fabric (fabric.cpp) are plain functions over the
// model; host.cpp owns the devices, the registry, the faults and the
// envelope log.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model.h"
#include "svfsim/host.h"

namespace svfsim::detail {

// One driver request, decoded from a checked envelope.
struct Command {
  std::uint32_t controlCode = 0;
  std::uint16_t subCode = 0;
  const std::uint8_t* request = nullptr;  // ReqLen bytes
  std::uint32_t reqLen = 0;
  std::uint32_t room = 0;  // the answer room the request gave (ResponseLen)
};

// The driver's answer. data may be longer than the room: the envelope then
// carries the part that fits, Status 16 and ResponseLen = data.size().
struct Reply {
  std::uint32_t status = 0;
  std::uint32_t detailStatus = 0;
  Bytes data;
  std::optional<std::uint32_t> responseLen;  // in place of data.size()
};

inline Reply Failure(std::uint32_t status) {
  Reply r;
  r.status = status;
  return r;
}

// The remote ports the driver reports, in target-list order.
std::vector<const Target*> PresentTargets(const Adapter& a);
Target* FindTargetByAddress(Adapter& a, std::uint16_t bus,
                            std::uint16_t target);

// The driver's command set (miniport.cpp).
Reply RunCommand(Adapter& a, const Command& c);
// SCSI pass-through (scsi_unit.cpp).
Reply ScsiPassThrough(Adapter& a, const Command& c);
// The fabric and the remote nodes (fabric.cpp).
Reply CtPassThrough(Adapter& a, const Command& c);
Reply ElsPassThrough(Adapter& a, const Command& c);
Reply SendRnid(Adapter& a, const Command& c);
// The remote port a link service request (DrvElsPassThrough) or an RNID
// request (DrvSendRnid) goes to, or null (fabric.cpp).
const Target* ElsRequestTarget(const Adapter& a, const Command& c);
const Target* RnidRequestTarget(const Adapter& a, const Command& c);
// The answer of a SCSI command that gets CHECK CONDITION with `sense`
// (scsi_unit.cpp); Status 6 for a record too short to carry it.
Reply ScsiCheckCondition(const Command& c, const Bytes& sense);
// Whether a fault's narrower matches (target, LUN, CDB, page, link
// service, CT command, port identifier) all hold for the request; true for
// a fault that has none.
bool FaultMatchesRequest(const Fault& f, const Adapter& a, const Command& c);

class HostImpl final : public Host {
 public:
  explicit HostImpl(Topology topology);

  // --- the device face ---
  RegistryAnswer RegistryRead(std::uint32_t root, const std::string& key,
                              const std::string& value) override;
  OpenAnswer DeviceOpen(std::uint64_t connection, std::uint32_t access,
                        const std::string& path) override;
  IoctlAnswer DeviceIoctl(std::uint64_t connection, std::uint32_t device,
                          std::uint32_t code,
                          const std::vector<std::uint8_t>& in,
                          std::uint32_t outLength) override;
  std::uint32_t DeviceClose(std::uint64_t connection,
                            std::uint32_t device) override;
  void CloseConnection(std::uint64_t connection) override;

  // --- the control face ---
  bool InjectEvent(std::uint32_t adapter, std::uint32_t code,
                   std::uint32_t parameter,
                   const std::vector<std::uint8_t>& payload) override;
  bool SetPortState(std::uint32_t adapter, std::uint32_t state) override;
  bool SetTargetPresent(std::uint32_t adapter, std::uint32_t target,
                        bool present) override;
  bool BumpCounters(std::uint32_t adapter, std::uint64_t delta) override;
  void AddFault(const Fault& fault) override;
  void AddRequestFault(const RequestFault& fault) override;
  std::uint64_t RequestCount() const override;
  void ClearFaults() override;
  bool ClearAdapterFaults(std::uint32_t adapter) override;
  bool DescribeAdapter(std::uint32_t adapter,
                       AdapterLayout* layout) const override;
  std::vector<EnvelopeRecord> EnvelopeLog() const override;
  std::vector<EnvelopeRecord> EnvelopeLogPart(
      std::size_t first, std::size_t room, std::size_t overhead,
      std::size_t* total) const override;
  void ClearEnvelopeLog() override;
  std::vector<OpenTally> DeviceOpenLog() const override;
  std::vector<RegistryValue> RegistryValues() const override;

  std::uint32_t AdapterCount() const override;
  std::size_t PendingEvents(std::uint32_t adapter) const override;
  bool EventsRegistered(std::uint32_t adapter) const override;

 private:
  enum class DeviceKind { kScsiPort, kOs };
  struct OpenDevice {
    DeviceKind kind;
    std::size_t index;  // into topo_.ports or topo_.osDevices
    std::uint32_t access;
    // The matching requests each fault has seen on this device (for its
    // skip), by the fault's number.
    mutable std::map<std::uint64_t, std::uint32_t> seen;
  };

  OpenAnswer OpenDeviceLocked(std::uint64_t connection, std::uint32_t access,
                              const std::string& path);
  const OpenDevice* FindDevice(std::uint64_t connection,
                               std::uint32_t device) const;
  // The first fault that matches (those added first, then the
  // topology's); counts it and drops it when used up. `device` is the
  // device the request came on (null for an open).
  std::optional<Fault> TakeFault(std::uint32_t adapter, bool open,
                                 const std::vector<std::uint8_t>& in,
                                 const OpenDevice* device);
  // Counts one request; the request fault armed for it, if any. Called
  // with mu_ held.
  std::optional<RequestFault> CountRequest();
  // DeviceIoctl without the request count: the device's own answer.
  IoctlAnswer Control(std::unique_lock<std::mutex>& lock,
                      std::uint64_t connection, std::uint32_t device,
                      std::uint32_t code, const std::vector<std::uint8_t>& in,
                      std::uint32_t outLength);
  // Turns a control's answer into the garbage or short answer of f.
  void SpoilAnswer(const RequestFault& f, std::uint32_t code,
                   std::uint32_t outLength, IoctlAnswer* a);
  IoctlAnswer Miniport(std::unique_lock<std::mutex>& lock, int adapter,
                       const std::vector<std::uint8_t>& in,
                       std::uint32_t outLength, const OpenDevice* device);
  void Log(std::uint32_t adapter, std::uint32_t code,
           const std::vector<std::uint8_t>& in, std::uint32_t outLength);

  mutable std::mutex mu_;
  Topology topo_;
  std::map<std::uint64_t, std::map<std::uint32_t, OpenDevice>> connections_;
  std::uint32_t nextDevice_ = 1;
  // The faults added, each with its number (OpenDevice::seen).
  std::vector<std::pair<std::uint64_t, Fault>> faults_;
  std::uint64_t nextFault_ = 1;
  // Armed request faults, each with the count of the request it hits.
  std::vector<std::pair<std::uint64_t, RequestFault>> requestFaults_;
  std::uint64_t requests_ = 0;
  std::deque<EnvelopeRecord> log_;
  std::vector<OpenTally> opens_;
  std::map<std::string, std::size_t> openIndex_;  // path -> index in opens_
};

}  // namespace svfsim::detail
