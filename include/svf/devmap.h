// The operating system's device name of a SCSI address (src/hbaapi).
//
// The library keeps no table of device names: a search opens every name of
// the wanted kind in turn ("\\.\PhysicalDrive0" ...), asks the device for
// its SCSI address (IOCTL_SCSI_GET_ADDRESS) and compares it with the
// adapter's SCSI port number and the unit's bus, target and LUN. Nothing is
// cached; each call repeats the whole search and has at most one device
// open at a time, closed before the next name is tried.
//
// Results go into the caller's buffer, so calls on several threads at once
// never see each other's names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hba_std.h"

namespace svf {

enum class OsDeviceKind {
  kDisk,     // "\\.\PhysicalDrive%d", numbers 0-1023
  kTape,     // "\\.\TAPE%d", numbers 0-63
  kChanger,  // "\\.\Changer%d", numbers 0-63
};

// Room for a device name, the size of the standard's OSDeviceName fields.
inline constexpr std::size_t kOsDeviceNameRoom = 256;

// The SCSI port number in a PortDeviceName ("\Device\ScsiPort3" gives 3):
// the decimal number that starts at its first digit. A name without a digit
// gives kNoScsiPort, which matches no device; a number too large for any
// SCSI port is kept above 255 so that it matches none either.
inline constexpr int kNoScsiPort = -1;
int ScsiPortNumberOf(const char* portDeviceName);

// Searches devices of one kind for the address (port of portDeviceName,
// bus, target, lun) and writes the first matching name into out (room
// bytes, cut to fit with its terminator), or the empty text when none
// matches. A bus, target or LUN above 255 never matches. handle serves only
// to find the trace file of its AdapterTable entry; the search writes its
// trace lines (module hbaapi) there when it has one. Returns whether a
// device matched. Never fails otherwise; blocks on every device it opens.
bool MapDevice(OsDeviceKind kind, const char* portDeviceName, std::uint16_t bus,
               std::uint16_t target, std::uint16_t lun, HBA_HANDLE handle,
               char* out, std::size_t room);

// The same search over the disks, then the tapes (never the changers),
// without trace lines.
bool FindOsDeviceName(const char* portDeviceName, std::uint16_t bus,
                      std::uint16_t target, std::uint16_t lun, char* out,
                      std::size_t room);

}  // namespace svf
