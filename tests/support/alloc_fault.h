// The test allocator: replaces the program's operator new and delete (link
// the library svftest_alloc into the one program that uses it) so that a
// test can count the allocations a call makes on the calling thread and
// make the k-th of them fail: operator new throws std::bad_alloc, the
// nothrow forms return null; on POSIX an anonymous private mmap (whole
// pages the library obtains for a large buffer) counts too and fails with
// ENOMEM. Allocations of other threads (the simulated host's, for one)
// are never counted or failed.
#pragma once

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

// Arms for one scope.
class Armed {
 public:
  explicit Armed(std::uint64_t failAt) { Arm(failAt); }
  ~Armed() { (void)Disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

}  // namespace svftest::alloc
