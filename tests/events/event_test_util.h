// Helpers of the event tests: the test's own reading of the shared store
// at the offsets of its layout (written out here, not taken from the
// library: the layout is a cross-process format), events put into the
// simulated driver, scripted driver answers, and the event buffer as a
// list.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hba_std.h"
#include "support/library.h"
#include "svf/events.h"
#include "svf/process_state.h"

namespace evtest {

using svftest::Bytes;
using svftest::GetLe32;
using svftest::PutLe32;

// ---------------------------------------------------------------------------
// The layout, by hand
// ---------------------------------------------------------------------------

constexpr std::size_t kSlotSize = 34324;
constexpr std::size_t kHeads = 33284;
constexpr std::size_t kSizes = 33544;
constexpr std::size_t kTails = 33804;
constexpr std::size_t kAdapters = 34064;
constexpr std::size_t kSharedUsers = 274592;
constexpr std::size_t kElsRegion = 274564;

// Driver event codes and HBA event codes, as the tables give them.
constexpr std::uint32_t kLip = 0x8010;
constexpr std::uint32_t kLinkUp = 0x8011;
constexpr std::uint32_t kLinkDown = 0x8012;
constexpr std::uint32_t kLipReset = 0x8013;
constexpr std::uint32_t kProprietary = 0x8014;
constexpr std::uint32_t kRscn = 0x8015;
constexpr std::uint32_t kRlir = 0x8200;

// Column c of process slot p of a view of the AenMap (and of the ElsMap).
struct RawColumn {
  std::uint8_t* aen;
  std::uint8_t* els;
  std::uint32_t p;
  std::uint32_t c;

  std::uint32_t* Word(std::size_t base) const {
    return reinterpret_cast<std::uint32_t*>(aen + kSlotSize * p + base + 4 * c);
  }
  std::uint32_t& head() const { return *Word(kHeads); }
  std::uint32_t& size() const { return *Word(kSizes); }
  std::uint32_t& tail() const { return *Word(kTails); }
  std::uint32_t& adapter() const { return *Word(kAdapters); }
  std::uint8_t* Entry(std::uint32_t i) const {
    return aen + kSlotSize * p + 4 + 16 * (32 * std::size_t{c} + i);
  }
  // The 132-byte ElsMap record of entry i: a reserved word, the payload.
  std::uint8_t* ElsRecord(std::uint32_t i) const {
    return els + kElsRegion * p + 4 + 132 * (32 * std::size_t{c} + i);
  }
};

// Column h of this process.
inline RawColumn Own(HBA_HANDLE h) {
  return RawColumn{svf::AenMap, svf::ElsMap, svf::ProcessSlotIndex, h};
}
inline std::uint32_t& SharedUsers(std::uint32_t adapter) {
  return *reinterpret_cast<std::uint32_t*>(svf::AenMap + kSharedUsers +
                                           4 * adapter);
}

// ---------------------------------------------------------------------------
// Driver events
// ---------------------------------------------------------------------------

// Queues state change notifications with parameters first..last on the
// simulated adapter, oldest first.
inline void InjectNumbered(std::uint32_t adapter, std::uint32_t first,
                           std::uint32_t last) {
  for (std::uint32_t v = first; v <= last; ++v) {
    ASSERT_TRUE(svftest::Host().InjectEvent(adapter, kRscn, v, {}));
  }
}

// One 16-byte driver record.
inline Bytes Record(std::uint32_t code, std::uint32_t parameter = 0,
                    std::uint8_t frameIndex = 0,
                    const Bytes& carried = Bytes(7, 0)) {
  Bytes r(16, 0);
  PutLe32(r.data(), code);
  PutLe32(r.data() + 4, parameter);
  r[8] = frameIndex;
  std::copy(carried.begin(), carried.end(), r.begin() + 9);
  return r;
}

// A DrvGetAen answer: the records, then the eight 256-byte frame slots;
// frames[k] (when given) is the 128-byte payload at offset 24 of slot k.
inline Bytes GetAenAnswer(const std::vector<Bytes>& records,
                          const std::vector<Bytes>& frames = {}) {
  Bytes a;
  for (const Bytes& r : records) a.insert(a.end(), r.begin(), r.end());
  const std::size_t frameArea = a.size();
  a.resize(frameArea + 2048, 0);
  for (std::size_t k = 0; k < frames.size() && k < 8; ++k) {
    std::copy(
        frames[k].begin(), frames[k].end(),
        a.begin() + static_cast<std::ptrdiff_t>(frameArea + 256 * k + 24));
  }
  return a;
}

// 128 bytes: seed, seed + 1, ...
inline Bytes Pattern(std::uint8_t seed) {
  Bytes p(128);
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = static_cast<std::uint8_t>(seed + i);
  }
  return p;
}

// ---------------------------------------------------------------------------
// The event buffer
// ---------------------------------------------------------------------------

struct Buffer {
  HBA_STATUS status = 0xFFFF;
  std::vector<HBA_EVENTINFO> events;
  // The parameters of the state change notifications returned (NPortPage),
  // in order; 0 for every other event.
  std::vector<std::uint32_t> Pages() const {
    std::vector<std::uint32_t> v;
    for (const HBA_EVENTINFO& e : events) {
      v.push_back(
          e.EventCode == HBA_EVENT_RSCN ? e.Event.RSCN_EventInfo.NPortPage : 0);
    }
    return v;
  }
  std::vector<HBA_UINT32> Codes() const {
    std::vector<HBA_UINT32> v;
    for (const HBA_EVENTINFO& e : events) v.push_back(e.EventCode);
    return v;
  }
};

inline Buffer GetEvents(HBA_HANDLE h, HBA_UINT32 capacity) {
  Buffer b;
  std::vector<HBA_EVENTINFO> room(capacity + 1);
  HBA_UINT32 count = capacity;
  b.status = HBAGetEventBuffer(h, room.data(), &count);
  EXPECT_LE(count, capacity);
  room.resize(count <= capacity ? count : capacity);
  b.events = room;
  return b;
}

// first, first + 1, ..., last.
inline std::vector<std::uint32_t> Numbers(std::uint32_t first,
                                          std::uint32_t last) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = first; i <= last; ++i) v.push_back(i);
  return v;
}

}  // namespace evtest
