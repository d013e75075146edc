// The child process of the multi-process event tests (events_child.cpp):
// the test program runs it instead of its tests when started with
// kEventsChildArgument.
#pragma once

inline constexpr const char* kEventsChildArgument = "--events-child";

// Reads commands from standard input until its end; returns the exit code.
int RunEventsChild();
