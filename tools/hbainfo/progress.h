// One line on the error stream while a long call or a long list runs: a
// spinner, what is being done, what is known of its size, and the time
// it has taken so far. Work that ends within kFirstShow shows nothing;
// the line is erased when the work ends. Without a stream (not a
// terminal, or JSON) nothing is shown and no thread starts.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "text.h"

namespace hbainfo {

class Progress {
 public:
  // `what` names the work and its subject, shown as every message shows
  // it.
  Progress(std::ostream* out, const std::string& what)
      : out_(out), what_(Printable(what)), start_(Clock::now()) {
    if (out_ == nullptr) return;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      out_ = nullptr;  // no thread, no line
    }
  }
  ~Progress() {
    if (out_ == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    if (width_ != 0) {
      *out_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
    }
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // What is known of the work from now on (", 3 of 9 units"), shown
  // behind `what`.
  void Detail(const std::string& detail) {
    if (out_ == nullptr) return;
    std::lock_guard<std::mutex> lock(mu_);
    detail_ = Printable(detail);
  }
  // ": done of total noun".
  void Count(std::size_t done, std::size_t total, const char* noun) {
    if (out_ == nullptr) return;
    Detail(": " + std::to_string(done) + " of " + std::to_string(total) + " " +
           noun);
  }

 private:
  using Clock = std::chrono::steady_clock;
  // The spinner's frames and pace.
  static constexpr char kSpinner[] = {'|', '/', '-', '\\'};
  static constexpr auto kTick = std::chrono::milliseconds(120);
  static constexpr auto kFirstShow = std::chrono::milliseconds(250);

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, kFirstShow, [this] { return stop_; })) return;
    for (std::size_t frame = 0; !stop_; ++frame) {
      char elapsed[32];
      std::snprintf(
          elapsed, sizeof elapsed, " (%.1f s)",
          std::chrono::duration<double>(Clock::now() - start_).count());
      std::string line = std::string(1, kSpinner[frame % sizeof kSpinner]) +
                         " " + what_ + detail_ + elapsed;
      const std::size_t width = line.size();
      if (line.size() < width_) line += std::string(width_ - line.size(), ' ');
      width_ = std::max(width_, width);
      *out_ << '\r' << line << std::flush;
      cv_.wait_for(lock, kTick, [this] { return stop_; });
    }
  }

  std::ostream* out_;
  std::string what_;
  Clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::string detail_;
  std::size_t width_ = 0;
  std::thread thread_;
};

}  // namespace hbainfo
