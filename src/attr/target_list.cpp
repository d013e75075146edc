// The driver's target list and the loop identifier table.
#include <cstring>
#include <new>

#include "svf/attr.h"
#include "svf/driver_commands.h"
#include "svf/driver_records.h"

namespace svf {

namespace {

namespace targets = drv::targets;
namespace target = drv::target;

// The FC-AL loop identifier to AL_PA table: the 127 AL_PA values of neutral
// running disparity from 0xEF down, indexed by loop identifier.
constexpr std::uint8_t kLoopIdAlpa[kLoopIdCount] = {
    0xEF, 0xE8, 0xE4, 0xE2, 0xE1, 0xE0, 0xDC, 0xDA, 0xD9, 0xD6, 0xD5, 0xD4,
    0xD3, 0xD2, 0xD1, 0xCE, 0xCD, 0xCC, 0xCB, 0xCA, 0xC9, 0xC7, 0xC6, 0xC5,
    0xC3, 0xBC, 0xBA, 0xB9, 0xB6, 0xB5, 0xB4, 0xB3, 0xB2, 0xB1, 0xAE, 0xAD,
    0xAC, 0xAB, 0xAA, 0xA9, 0xA7, 0xA6, 0xA5, 0xA3, 0x9F, 0x9E, 0x9D, 0x9B,
    0x98, 0x97, 0x90, 0x8F, 0x88, 0x84, 0x82, 0x81, 0x80, 0x7C, 0x7A, 0x79,
    0x76, 0x75, 0x74, 0x73, 0x72, 0x71, 0x6E, 0x6D, 0x6C, 0x6B, 0x6A, 0x69,
    0x67, 0x66, 0x65, 0x63, 0x5C, 0x5A, 0x59, 0x56, 0x55, 0x54, 0x53, 0x52,
    0x51, 0x4E, 0x4D, 0x4C, 0x4B, 0x4A, 0x49, 0x47, 0x46, 0x45, 0x43, 0x3C,
    0x3A, 0x39, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31, 0x2E, 0x2D, 0x2C, 0x2B,
    0x2A, 0x29, 0x27, 0x26, 0x25, 0x23, 0x1F, 0x1E, 0x1D, 0x1B, 0x18, 0x17,
    0x10, 0x0F, 0x08, 0x04, 0x02, 0x01, 0x00,
};

}  // namespace

std::uint8_t LoopIdToAlpa(std::uint16_t loopId) {
  return loopId < kLoopIdCount ? kLoopIdAlpa[loopId] : 0;
}

TargetList::TargetList() = default;
TargetList::~TargetList() = default;

std::uint32_t TargetList::Read(AdapterSlot& slot) {
  valid_ = false;
  if (!area_) {
    area_.reset(new (std::nothrow) std::uint8_t[targets::kSize]);
    if (!area_) return HBA_STATUS_ERROR;
  }
  std::uint32_t returned = 0;
  // The answer lands in the area itself, not in the envelope's data area
  // first; a short one leaves zeros behind it, never stale bytes or what
  // the device wrote beyond the answer's count.
  const std::uint32_t status =
      cmd::GetTargetList(slot, area_.get(), targets::kSize, &returned);
  if (status != HBA_STATUS_OK) return status;
  if (returned < targets::kSize) {
    std::memset(area_.get() + returned, 0, targets::kSize - returned);
  }
  valid_ = true;
  return HBA_STATUS_OK;
}

std::uint32_t TargetList::count() const {
  if (!valid_) return 0;
  const std::uint32_t n = drv::GetU32(area_.get() + targets::kCount);
  return n < targets::kMaxEntries ? n : targets::kMaxEntries;
}

TargetEntry TargetList::Entry(std::uint32_t i) const {
  const std::uint8_t* e = area_.get() + targets::EntryOffset(i);
  TargetEntry t;
  std::memcpy(t.NodeWWN.wwn, e + target::kNodeWwn, sizeof t.NodeWWN.wwn);
  std::memcpy(t.PortWWN.wwn, e + target::kPortWwn, sizeof t.PortWWN.wwn);
  t.PortId = drv::GetPortId(e + target::kPortId);
  t.Bus = drv::GetU16(e + target::kBus);
  t.Target = drv::GetU16(e + target::kTarget);
  t.LoopId = drv::GetU16(e + target::kLoopId);
  return t;
}

int TargetList::FindPortWwn(const HBA_WWN& portWwn) const {
  const std::uint32_t n = count();
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* e = area_.get() + targets::EntryOffset(i);
    if (std::memcmp(e + target::kPortWwn, portWwn.wwn, sizeof portWwn.wwn) ==
        0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace svf
