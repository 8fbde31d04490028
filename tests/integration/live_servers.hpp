// Helpers for tests against the real servers: witness command lines, output
// matching, counting the process's threads and descriptors, a microsocks
// SOCKS5 proxy, and extra ngIRCd instances (own directory, own free loopback
// ports) for tests that need a server configured differently from the
// fixture's (a server password, a bad certificate). Everything is bounded in
// time; every process started here is waited for and, for servers, stopped
// by its PID file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "subprocess.hpp"

namespace irc_test {

using namespace std::chrono_literals;

inline const std::string kCertDir = IRC_TEST_CERT_DIR;
inline const std::string kWitnessBin = IRC_WITNESS_BIN;
inline const std::string kServersDir = IRC_TEST_SERVERS_DIR;

inline std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Unique per test process, so reruns and parallel tests do not collide.
inline std::string unique(const std::string& base) { return base + std::to_string(getpid() % 100000); }

inline std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<std::string> witness_argv(std::vector<std::string> args) {
  args.insert(args.begin(), kWitnessBin);
  return args;
}

// The witness's connection options for a TLS port trusting the test CA.
inline std::vector<std::string> witness_tls(int port) {
  return {"--server", loopback(port), "--tls", "--ca", kCertDir + "/ca.pem"};
}
inline std::vector<std::string> witness_plain(int port) { return {"--server", loopback(port)}; }

// Output split at '\n' (a final line without '\n' still counts).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline std::string regex_quote(const std::string& s) {
  static const std::string special = R"(\^$.|?*+()[]{}/)";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The date-and-time header of the library's log lines: "2006/01/02 15:04:05 ".
inline const std::string kDated = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

inline bool full_match(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// True when one whole line of `text` matches `pattern`.
inline bool any_line_matches(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  for (const auto& line : lines_of(text))
    if (std::regex_match(line, re)) return true;
  return false;
}

// Entries of a /proc directory (threads in /proc/self/task, descriptors in /proc/self/fd).
inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}
inline std::size_t thread_count() { return count_entries("/proc/self/task"); }
// The descriptor of the directory listing itself is open in every count alike.
inline std::size_t fd_count() { return count_entries("/proc/self/fd"); }

// The thread count once it equals `expected`, or the last one seen after
// `timeout`: a joined thread may stay listed for a moment after its exit.
inline std::size_t thread_count_settled(std::size_t expected, std::chrono::milliseconds timeout = 2s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t n = thread_count();
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    n = thread_count();
  }
  return n;
}

// Two distinct ports that nothing listens on, on 127.0.0.1 and (where it
// exists) ::1, picked by the kernel from its ephemeral range so they never
// collide with the fixed fixture ports of any build directory.
inline std::pair<int, int> free_port_pair() {
  auto grab = [](int& fd) -> int {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return -1;
    return ntohs(a.sin_port);
  };
  auto free_on_v6 = [](int port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EADDRNOTAVAIL;
    close(fd);
    return ok;
  };
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd1 = -1, fd2 = -1;
    int p1 = grab(fd1), p2 = grab(fd2);  // both held open: distinct
    if (fd1 >= 0) close(fd1);
    if (fd2 >= 0) close(fd2);
    if (p1 > 0 && p2 > 0 && free_on_v6(p1) && free_on_v6(p2)) return {p1, p2};
  }
  throw std::runtime_error("no free loopback ports");
}

// True once something accepts TCP connections on 127.0.0.1:port (polled
// every 10 ms), false after `timeout`.
inline bool accepts_on(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Debian's microsocks SOCKS5 proxy on a free loopback port, with RFC 1929
// user name and password when given. It has no destination filter, so tests
// only ever send it loopback targets. Killed by the destructor (our child).
class Microsocks {
 public:
  static constexpr const char* kPath = "/usr/bin/microsocks";
  static bool installed() { return access(kPath, X_OK) == 0; }

  explicit Microsocks(std::string user = "", std::string password = "")
      : user_(std::move(user)), password_(std::move(password)) {
    // A port taken between picking and binding: one more try elsewhere.
    for (int attempt = 0; attempt < 2 && !ready_; ++attempt) {
      port_ = free_port_pair().first;
      std::vector<std::string> argv{kPath, "-i", "127.0.0.1", "-p", std::to_string(port_)};
      if (!user_.empty()) argv.insert(argv.end(), {"-u", user_, "-P", password_});
      proc_ = std::make_unique<Subprocess>(argv);
      ready_ = accepts_on(port_, 5s);
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // "SCHEME://[USERINFO@]127.0.0.1:PORT"; `userinfo` is put in as given (percent-encoded).
  std::string url(const std::string& scheme, const std::string& userinfo = "") const {
    return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + loopback(port_);
  }

 private:
  std::string user_, password_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Subprocess> proc_;
};

// A plain-text server on a free loopback port that greets each client at
// once with an IRC line, as many IRC servers do, and keeps every byte each
// client sends: the proof that a TLS client never speaks IRC in clear to it.
// Serves until destroyed; at most 16 clients and 64 KiB from each.
class PlainTextGreeter {
 public:
  PlainTextGreeter() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("PlainTextGreeter: cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainTextGreeter() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  PlainTextGreeter(const PlainTextGreeter&) = delete;
  PlainTextGreeter& operator=(const PlainTextGreeter&) = delete;

  int port() const { return port_; }
  // What each client sent, in the order they connected.
  std::vector<std::string> received() const {
    std::lock_guard lk(m_);
    return received_;
  }

 private:
  void serve() {
    static const std::string greeting = ":irc.test.local NOTICE * :*** Looking up your hostname...\r\n";
    struct Client {
      int fd;
      std::size_t index;
    };
    std::vector<Client> clients;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) && clients.size() < 16) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          (void)!send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
          std::lock_guard lk(m_);
          clients.push_back({fd, received_.size()});
          received_.emplace_back();
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto& c = clients[i - 1];
        char buf[4096];
        ssize_t n = read(c.fd, buf, sizeof buf);
        std::lock_guard lk(m_);
        if (n > 0 && received_[c.index].size() < 65536) received_[c.index].append(buf, static_cast<std::size_t>(n));
        if (n <= 0) {
          close(c.fd);
          c.fd = -1;
        }
      }
      std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    }
    for (const auto& c : clients) close(c.fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A channel witness: joins, writes its ready file, prints what it receives.
class Witness {
 public:
  explicit Witness(const std::vector<std::string>& args)
      : ready_(tmp_.file("ready")),
        proc_(std::make_unique<Subprocess>(witness_argv(concat(args, {"--ready-file", ready_})))) {}
  bool wait_ready(std::chrono::milliseconds timeout = 15s) { return wait_for_file(ready_, timeout); }
  Subprocess::Result wait(std::chrono::milliseconds timeout = 20s) { return proc_->wait(timeout); }

 private:
  TempDir tmp_;
  std::string ready_;
  std::unique_ptr<Subprocess> proc_;
};

// A second ngIRCd (tests/servers/ngircd.sh) in a private directory on free
// ports; stopped (by its PID file) and removed by the destructor. Start-up
// runs in the background from the constructor, so several can start at once;
// wait_ready() waits for it.
class NgircdInstance {
 public:
  struct Config {
    std::string cert = "server";  // CERT_BASENAME of make-certs.sh
    std::string password;         // server password; none when empty
    bool no_penalty = false;      // MaxPenaltyTime = 0
  };

  explicit NgircdInstance(Config config) : config_(std::move(config)) {
    // ngIRCd drops to user nobody after start-up: the directory must stay reachable.
    chmod(dir_.path().c_str(), 0755);
    launch();
  }
  ~NgircdInstance() {
    if (starter_) starter_->wait(30s);
    Subprocess stop({kServersDir + "/ngircd.sh", "stop", dir_.path().string()});
    stop.wait(15s);
  }
  NgircdInstance(const NgircdInstance&) = delete;
  NgircdInstance& operator=(const NgircdInstance&) = delete;

  // True once both ports accept; one retry on other ports when a port was
  // taken between picking and binding.
  bool wait_ready(std::chrono::milliseconds timeout = 20s) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = starter_->wait(timeout);
      starter_.reset();
      if (r.exit_code == 0) return true;
      error_ = r.err;
      if (r.err.find("already in use") == std::string::npos) return false;
      launch();
    }
    return false;
  }

  int plain_port() const { return plain_; }
  int tls_port() const { return tls_; }
  const std::string& error() const { return error_; }
  std::string log() const { return read_file(dir_.file("ngircd.log")); }

 private:
  void launch() {
    std::tie(plain_, tls_) = free_port_pair();
    starter_ = std::make_unique<Subprocess>(
        std::vector<std::string>{kServersDir + "/ngircd.sh", "start", dir_.path().string(),
                                 std::to_string(plain_), std::to_string(tls_), config_.cert},
        std::vector<std::string>{"IRC_TEST_CERT_DIR=" + kCertDir,
                                 "IRC_TEST_SERVER_PASSWORD=" + config_.password,
                                 std::string("IRC_TEST_NO_PENALTY=") + (config_.no_penalty ? "1" : "0")});
  }

  Config config_;
  TempDir dir_;
  int plain_ = 0, tls_ = 0;
  std::unique_ptr<Subprocess> starter_;
  std::string error_;
};

}  // namespace irc_test
