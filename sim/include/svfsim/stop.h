// How a program that serves the endpoint learns that it should stop:
// SIGTERM or SIGINT on POSIX; Ctrl-C, Ctrl-Break or the console closing on
// Windows; or Request() from one of its own threads (the control op
// kCtlStop, through ServerOptions::onStopRequest).
//
// POSIX: Install blocks the signals in the calling thread, and so in every
// thread started after it; Wait takes them with sigwait. Windows: Install
// adds a console handler that wakes Wait and, for a closing console, holds
// the process until Done.
#pragma once

#include <string>

namespace svfsim::stop {

// Call once in main before any other thread starts. False with *error
// when the signals or the handler cannot be set up.
bool Install(std::string* error);
// From any thread: wakes Wait as a signal would.
void Request();
// Blocks until a stop is asked for; returns what asked ("SIGTERM",
// "SIGINT", "Ctrl-C", "control op", ...).
std::string Wait();
// The program has cleaned up (its Server stopped): a console handler
// waiting for that may let the process end.
void Done();

}  // namespace svfsim::stop
