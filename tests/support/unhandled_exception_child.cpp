// The check of unhandled_exception_win32.cpp: a Windows program that
// writes through a null pointer on its main thread ("main") or on another
// thread that main waits for ("thread"), and would return 0 otherwise.
#include <cstring>
#include <thread>

namespace {
int* volatile Nowhere = nullptr;
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "thread") == 0) {
    std::thread writer([] { *Nowhere = 1; });
    writer.join();
  } else {
    *Nowhere = 1;
  }
  return 0;
}
