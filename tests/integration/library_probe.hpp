// Helpers for driving the irc library directly against real servers: a
// logger that keeps every line, a one-shot flag set from callbacks, and
// Loop() on a thread of its own with a bounded join.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "irc/connection.hpp"
#include "irc/logger.hpp"

namespace irc_test {

// Keeps every log line of a connection (one entry per Print call).
class RecordingLogger final : public irc::Logger {
 public:
  void Print(std::string_view text) override {
    std::string line(text);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard lk(m_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  // What the client wrote, in order: the lines logged as "--> LINE" with Debug on.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind("--> ", 0) == 0) out.push_back(l.substr(4));
    return out;
  }
  // Writes the lines to `path`, for a person to read after the run.
  void save(const std::string& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// Set once (from any thread), waited for with a bound.
class Flag {
 public:
  void set() {
    std::lock_guard lk(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lk(m_);
    return set_;
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return set_; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Runs c.Loop() on its own thread. wait() joins it once Loop has returned;
// the destructor gives it 30 s more and aborts the test process rather than
// hang when Loop never returns.
class LoopThread {
 public:
  explicit LoopThread(irc::Connection& c)
      : thread_([this, &c] {
          c.Loop();
          done_.set();
        }) {}
  ~LoopThread() {
    if (!thread_.joinable()) return;
    if (!done_.wait(std::chrono::seconds(30))) {
      std::fprintf(stderr, "irc::Connection::Loop did not return; aborting\n");
      std::abort();
    }
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  bool wait(std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) return true;
    if (!done_.wait(timeout)) return false;
    thread_.join();
    return true;
  }

 private:
  Flag done_;
  std::thread thread_;
};

}  // namespace irc_test
