// The test allocator: replaces the program's operator new and delete (link
// the library svftest_alloc into the one program that uses it) so that a
// test can count the allocations a call makes on the calling thread and
// make the k-th of them fail: operator new throws std::bad_alloc, the
// nothrow forms return null; on POSIX an anonymous private mmap (whole
// pages the library obtains for a large buffer) counts too and fails with
// ENOMEM. Allocations of other threads (the simulated host's, for one)
// are never counted or failed. It also follows the bytes the calling
// thread holds, so that a test can tell how much memory a call needed at
// its peak.
#pragma once

#include <cstddef>
#include <cstdint>

namespace svftest::alloc {

// Counts the calling thread's allocations from now on; the failAt-th of
// them (1: the next one) fails. failAt 0: none fails, they are only
// counted.
void Arm(std::uint64_t failAt);
// Stops counting on the calling thread. Returns the allocations counted
// since Arm.
std::uint64_t Disarm();
// Whether the allocation chosen by the last Arm was reached and failed.
bool Failed();
// The most bytes that the calling thread's allocations since the last Arm
// held at one time, less what it released meanwhile, until Disarm: blocks
// of operator new at the size the C library gave them and, on POSIX,
// anonymous private mappings (released by munmap). Memory that another
// thread releases still counts; the win64 build does not see the whole
// pages of VirtualAlloc.
std::uint64_t PeakBytes();

// A caller's buffer of `size` bytes outside the heap, all zero and given
// memory only where it is written (POSIX: an anonymous mapping; Win32:
// VirtualAlloc): room that a call is told of and that costs nothing
// unless the call writes it. Made before Arm, it is not counted.
class SpareRoom {
 public:
  explicit SpareRoom(std::size_t size);
  ~SpareRoom();
  SpareRoom(const SpareRoom&) = delete;
  SpareRoom& operator=(const SpareRoom&) = delete;
  std::uint8_t* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_;
};

// Arms for one scope.
class Armed {
 public:
  explicit Armed(std::uint64_t failAt) { Arm(failAt); }
  ~Armed() { (void)Disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

}  // namespace svftest::alloc
