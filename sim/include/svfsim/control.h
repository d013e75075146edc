// The simulator's control ops (100 and above on the adapter-host endpoint,
// docs/simulator.md "Control ops") and a small client for tests and tools.
// The library never sends these ops.
//
// Framing is the endpoint's: a request is u32 length (of what follows),
// u32 op, the op's fields; a reply is u32 length, u32 status (a Win32
// code), the op's fields. All integers little-endian. Status 0 is success,
// 87 a malformed request or one the host refused (no such adapter or
// target, a payload too long), 50 (ERROR_NOT_SUPPORTED) an unknown op or
// one this server cannot carry out. Only the host's own account and root
// may send these ops: anyone else gets 5 (ERROR_ACCESS_DENIED). A
// connection beyond the server's cap gets 71 (ERROR_REQ_NOT_ACCEP) for
// every op.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "svfsim/host.h"

namespace svfsim {

inline constexpr std::uint32_t kControlVersion = 1;
inline constexpr std::uint32_t kRlirPayloadSize = 128;

enum ControlOp : std::uint32_t {
  // -> u32 status, u32 version (kControlVersion), u32 adapters (the
  // number of adapters of the host)
  kCtlHello = 100,
  // u32 adapter, u32 code (EventCode), u32 parameter, u32 n, payload[n]
  // (n <= kRlirPayloadSize) -> u32 status
  kCtlInjectEvent = 101,
  // u32 adapter, u32 state (the port record's state code) -> u32 status
  kCtlSetPortState = 102,
  // u32 adapter, u32 target (index in the adapter's remote ports),
  // u32 present (0 or 1) -> u32 status
  kCtlSetTargetPresent = 103,
  // u32 adapter, u64 delta -> u32 status
  kCtlBumpCounters = 104,
  // u32 adapter, u32 controlCode, i32 subCode, i64 status,
  // i64 detailStatus, i64 responseLen, u32 ioctlError, u32 openError,
  // u32 delayMs, u32 count (the fields of Fault, in order) -> u32 status
  kCtlAddFault = 105,
  // [u32 adapter] -> u32 status. Without a field every fault and request
  // fault is cleared; with one, only the faults of that adapter.
  kCtlClearFaults = 106,
  // u32 first -> u32 status, u32 total, u32 count, then count records from
  // index `first`: u32 adapter, u32 code, u32 inLength, u32 outLength,
  // u32 n, in[n]. Status 234 (ERROR_MORE_DATA) when the records from
  // `first` on did not all fit one reply: ask again from first + count.
  kCtlReadEnvelopeLog = 107,
  // -> u32 status
  kCtlClearEnvelopeLog = 108,
  // u32 n, topology JSON[n] -> u32 status (0, or 13 ERROR_INVALID_DATA),
  // u32 m, message[m] (why the topology was refused; empty on success)
  kCtlLoadTopology = 109,
  // -> u32 status: 0, after which the program serving the endpoint stops
  // as on SIGTERM (ServerOptions::onStopRequest); 50 when the server was
  // not given a way to stop its program (a host inside a test).
  kCtlStop = 110,
  // u32 adapter -> u32 status, u32 registered (1 while DrvRegisterAen has
  // event reporting on), u32 pending (events waiting in the driver's queue)
  kCtlEventState = 111,
  // u32 position, u32 kind, u32 error, u32 seed (the fields of
  // RequestFault, in order) -> u32 status
  kCtlAddRequestFault = 112,
  // -> u32 status, u32 low, u32 high (the host's RequestCount)
  kCtlRequestCount = 113,
  // u32 adapter -> u32 status, u32 scsiPort, u32 n, then n targets (in the
  // topology's order): 8-byte port WWN, u32 present
  // (ControlFace::DescribeAdapter)
  kCtlDescribeAdapter = 114,
};

inline constexpr std::uint32_t kCtlStatusSuccess = 0;
inline constexpr std::uint32_t kCtlStatusAccessDenied = 5;
inline constexpr std::uint32_t kCtlStatusInvalidData = 13;
inline constexpr std::uint32_t kCtlStatusGenFailure = 31;
inline constexpr std::uint32_t kCtlStatusNotSupported = 50;
inline constexpr std::uint32_t kCtlStatusNoMoreConnections = 71;
inline constexpr std::uint32_t kCtlStatusInvalidParameter = 87;
inline constexpr std::uint32_t kCtlStatusMoreData = 234;
// Reported by the client itself: no connection, or the host went away or
// answered something that does not parse.
inline constexpr std::uint32_t kCtlStatusNotConnected = 1167;

// One connection to a served endpoint, for one thread at a time. Every
// call returns the reply's status, or kCtlStatusNotConnected.
class ControlClient {
 public:
  ControlClient();
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Connects to an endpoint (empty: SVFHBA_HOST, else the default). False
  // with *error when nobody serves it.
  bool Connect(const std::string& endpoint, std::string* error = nullptr);
  void Close();
  bool connected() const;

  std::uint32_t Hello(std::uint32_t* version = nullptr,
                      std::uint32_t* adapters = nullptr);
  std::uint32_t InjectEvent(std::uint32_t adapter, std::uint32_t code,
                            std::uint32_t parameter = 0,
                            const std::vector<std::uint8_t>& payload = {});
  std::uint32_t SetPortState(std::uint32_t adapter, std::uint32_t state);
  std::uint32_t SetTargetPresent(std::uint32_t adapter, std::uint32_t target,
                                 bool present);
  std::uint32_t BumpCounters(std::uint32_t adapter, std::uint64_t delta);
  std::uint32_t AddFault(const Fault& fault);
  std::uint32_t AddRequestFault(const RequestFault& fault);
  std::uint32_t RequestCount(std::uint64_t* count);
  std::uint32_t ClearFaults();
  // Only the faults of that adapter.
  std::uint32_t ClearFaults(std::uint32_t adapter);
  std::uint32_t DescribeAdapter(std::uint32_t adapter,
                                ControlFace::AdapterLayout* layout);
  // The whole log, asking as often as it takes.
  std::uint32_t ReadEnvelopeLog(std::vector<EnvelopeRecord>* log);
  std::uint32_t ClearEnvelopeLog();
  std::uint32_t LoadTopology(const std::string& json,
                             std::string* message = nullptr);
  std::uint32_t RequestStop();
  std::uint32_t EventState(std::uint32_t adapter, bool* registered,
                           std::uint32_t* pending);

  // Any op: sends `fields` after the op, returns the status and the
  // reply's bytes after it in *rest.
  std::uint32_t Call(std::uint32_t op, const std::vector<std::uint8_t>& fields,
                     std::vector<std::uint8_t>* rest = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace svfsim
