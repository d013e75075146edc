// The heap of the server's test program, counted: this program's operator
// new and delete (heap_count.cpp) keep the bytes allocated and not yet
// freed by every thread, and their peak, so that a test can bound what
// the server held meanwhile (the server runs on threads of this process).
#pragma once

#include <cstddef>

namespace simtest::heap {

// Bytes allocated with operator new and not yet deleted, now.
std::size_t Live();
// The most that were live at once since the last ResetPeak.
std::size_t Peak();
// Starts a new peak from what is live now.
void ResetPeak();

}  // namespace simtest::heap
