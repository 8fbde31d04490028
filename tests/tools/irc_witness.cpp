// irc_witness: an independent IRC client for tests, written with plain POSIX
// sockets and OpenSSL only. It shares no code with the irc library on
// purpose: it is the witness of what the library (and the notifier) put on
// the wire.
//
//   irc_witness --server HOST:PORT [--tls [--ca FILE] [--insecure]
//               [--cert FILE --key FILE]] --nick N [--user U] [--pass PASSWORD]
//               [--channel '#c'] [--count K] [--timeout SECS] [--ready-file PATH]
//               [--raw] [--send TEXT]... [--cmd LINE]... [--caps 'a b']
//               [--sasl-plain USER:PASS | --sasl-external]
//               [--oper NAME:PASS --kill NICK [--kill-on join|online|connect]
//               [--kill-count N] [--lock-until-kill]] [--verbose]
//
// It connects (loopback addresses only), registers, optionally negotiates
// capabilities and SASL, sends the --cmd lines once the MOTD has ended, joins
// the channel, writes the ready file once the channel's 366 has arrived, sends
// the --send texts to the channel, and prints every PRIVMSG/NOTICE received
// in the channel on standard output, one per line: the message text byte for
// byte, or with --raw the whole line as received (tags included, without CR
// LF). With --lock-until-kill the witness makes the channel invite-only
// (+i) before it is ready, so the killed nick cannot join and post before
// the kill, and lifts +i (-i) right after the last kill: a deterministic
// set-up for reconnection tests. With --kill-on connect the operator takes
// the server's connect notices (user mode +c, ngIRCd) and kills the nick the
// moment its registration is announced: right after its welcome, without
// polling. Without --channel it counts and prints
// PRIVMSG/NOTICE sent by users to its own nick (e.g. NickServ's answers).
// Diagnostics go to standard error.
//
// Exit status: 0 after K messages (and the requested kills), 1 at the
// timeout, 2 bad usage, 3 connection, TLS or SASL failure or the server
// closing the link, 4 refused by the server (nick, join, oper).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Process exit codes, returned by run or passed to die. kRefused covers the server rejecting the
// nick, the server password, OPER, the join or the connect-notice mode. kConnFail covers
// resolution, socket, TLS, SASL, a failed write and a closed link.
enum Exit : int { kOk = 0, kTimeout = 1, kUsage = 2, kConnFail = 3, kRefused = 4 };

// Settings filled once by parse_args and afterwards only read by Conn and Witness. parse_args also
// splits --server into host and port, defaults user to nick, resolves count, and sets kill_count
// to 0 when no --kill was given.
struct Options {
  std::string host, port;
  bool tls = false;
  bool insecure = false;
  std::string ca, cert, key;
  std::string nick, user, pass;
  std::string channel;
  long count = -1;  // -1: default (1 with a channel and no --send, else 0)
  // Seconds, accepted in (0, 3600] by parse_args. run turns it into the single deadline_ that
  // bounds the connect, the TLS handshake, every write and every read.
  double timeout = 30;
  std::string ready_file;
  bool raw = false;
  bool verbose = false;
  // sends and cmds keep their command-line order and are sent in that order. caps holds the
  // whitespace-split words of every --caps given.
  std::vector<std::string> sends, cmds, caps;
  std::string sasl_mech;  // "", "PLAIN" or "EXTERNAL"
  std::string sasl_user, sasl_pass;
  std::string oper_name, oper_pass;
  std::string kill_nick;
  // Accepted values are "join", "online" and "connect". The kill is triggered by the target's
  // JOIN, by a polled ISON answer, or by the server's connect notice, respectively.
  std::string kill_on = "join";
  // Number of KILLs needed before finishing. It is forced to 0 without --kill, so finished() never
  // waits on kills then.
  long kill_count = 1;
  bool lock = false;  // channel invite-only (+i) until the kills are done
};

// Flushes stdout first, so messages already printed reach the reader before the diagnostic. It
// then exits with code, and callers rely on it never returning.
[[noreturn]] void die(int code, const std::string& msg) {
  std::fflush(stdout);
  std::fprintf(stderr, "irc_witness: %s\n", msg.c_str());
  std::exit(code);
}

// Diagnostics go to stderr so stdout carries only the received messages.
void note(const std::string& msg) { std::fprintf(stderr, "irc_witness: %s\n", msg.c_str()); }

// Drains OpenSSL's error queue into one "; "-separated string. Callers run ERR_clear_error before
// each SSL call, so the text describes the call that just failed.
std::string ssl_errors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// RFC 1459 case folding, a superset of "ascii" for the names tests use.
std::string fold(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '[') c = '{';
    else if (c == ']') c = '}';
    else if (c == '\\') c = '|';
    else if (c == '~') c = '^';
  }
  return r;
}
// Used for every comparison of a nick or channel against names that come from the server.
bool same_name(std::string_view a, std::string_view b) { return fold(a) == fold(b); }

std::string base64(std::string_view in) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL. For 10 input bytes:
  // 4*((10+2)/3)+1 = 17 slots, it returns 16, and the resize drops the NUL. No line breaks are
  // inserted, as AUTHENTICATE needs.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---------------------------------------------------------------- messages

struct Message {
  // raw is the line as received (CR LF already stripped) and feeds --raw output and error texts.
  // nick is the prefix up to the first '!' or '@'; a prefix with neither, such as a server name,
  // stays whole.
  std::string raw, tags, prefix, nick, command;
  std::vector<std::string> params;
  // Returns a shared empty string for a missing index, so handlers can read any position without
  // checking the count.
  const std::string& param(size_t i) const {
    static const std::string empty;
    return i < params.size() ? params[i] : empty;
  }
};

// Splits a line into optional @tags (kept unparsed), optional :prefix, command and params. A param
// starting with ':' takes the rest of the line. For example, ":a!b@c PRIVMSG #t :hi there" gives
// nick "a", command "PRIVMSG" and params {"#t", "hi there"}.
Message parse(const std::string& line) {
  Message m;
  m.raw = line;
  size_t i = 0, n = line.size();
  auto skip_spaces = [&] {
    while (i < n && line[i] == ' ') ++i;
  };
  auto word = [&] {
    size_t s = i;
    while (i < n && line[i] != ' ') ++i;
    return line.substr(s, i - s);
  };
  if (i < n && line[i] == '@') {
    ++i;
    m.tags = word();
  }
  skip_spaces();
  if (i < n && line[i] == ':') {
    ++i;
    m.prefix = word();
    // find_first_of returns npos when there is no '!' or '@', and substr then keeps the whole
    // prefix.
    m.nick = m.prefix.substr(0, m.prefix.find_first_of("!@"));
  }
  skip_spaces();
  m.command = word();
  // Upper-casing lets handle match commands the server sends in lower case; numerics are
  // unaffected.
  for (char& c : m.command) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (true) {
    skip_spaces();
    if (i >= n) break;
    // The trailing parameter keeps everything after the colon, spaces included, and may be empty.
    if (line[i] == ':') {
      m.params.push_back(line.substr(i + 1));
      break;
    }
    m.params.push_back(word());
  }
  return m;
}

// ---------------------------------------------------------------- transport

bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // For ::ffff:a.b.c.d, byte 12 holds the first octet of the embedded IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// start_tls uses this to choose certificate IP checking over host-name checking and SNI.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Milliseconds left until t, clamped to [0, 60000] for poll's int. A passed deadline gives 0,
// which makes poll return at once. Longer waits return after 60 s, and callers loop and recompute.
int ms_until(Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(d, 0, 60'000));
}

// One non-blocking TCP connection, optionally under TLS, with buffered line input. connect_to must
// run first; send_line and read_line then share fd_ and ssl_. buf_ keeps bytes received beyond the
// last line returned.
class Conn {
 public:
  enum class Read { Line, Timeout, Closed };

  // The SSL object is freed before the context it was made from, and the socket is closed last.
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  // Resolves host with a numeric port only (AI_NUMERICSERV) and tries each loopback address in
  // order until one connects. It then runs the TLS handshake if --tls was given. Every failure
  // exits with kConnFail.
  void connect_to(const Options& o, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res); rc != 0)
      die(kConnFail, "cannot resolve " + o.host + ": " + gai_strerror(rc));
    std::string last_error = "no loopback address for " + o.host;
    // The loop stops as soon as fd_ holds a connected socket.
    for (addrinfo* ai = res; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
      if (!is_loopback(ai->ai_addr)) {
        note("skipping non-loopback address of " + o.host);
        continue;
      }
      // The socket is non-blocking from the start so connect can be bounded by the deadline
      // through poll.
      int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last_error = std::string("socket: ") + std::strerror(errno);
        continue;
      }
      int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      // A pending connect reports completion by becoming writable, and SO_ERROR holds the result.
      // Copying it to errno makes the strerror text below name the real cause; a poll timeout is
      // reported as ETIMEDOUT.
      if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = poll(&p, 1, ms_until(deadline));
        if (rc == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          rc = err == 0 ? 0 : -1;
          errno = err;
        } else {
          rc = -1;
          errno = ETIMEDOUT;
        }
      }
      if (rc == 0) {
        fd_ = fd;
      } else {
        // Only the most recent failure is kept. If every address was skipped as non-loopback, the
        // initial "no loopback address" text remains.
        last_error = "connect to " + o.host + ":" + o.port + ": " + std::strerror(errno);
        close(fd);
      }
    }
    freeaddrinfo(res);
    if (fd_ < 0) die(kConnFail, last_error);
    if (o.tls) start_tls(o, deadline);
  }

  // Appends CR LF and writes until every byte is gone, polling between partial writes. It returns
  // false on a hard error or once the deadline has passed; send turns that into an exit.
  bool send_line(const std::string& line, Clock::time_point deadline) {
    std::string data = line + "\r\n";
    size_t off = 0;
    while (off < data.size()) {
      if (Clock::now() >= deadline) return false;
      if (ssl_) {
        ERR_clear_error();
        int n = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
        if (n > 0) {
          off += static_cast<size_t>(n);
          continue;
        }
        int err = SSL_get_error(ssl_, n);
        // A TLS write may first need to read, so the wait direction follows SSL_get_error rather
        // than always POLLOUT.
        if (err == SSL_ERROR_WANT_WRITE) wait_fd(POLLOUT, deadline);
        else if (err == SSL_ERROR_WANT_READ) wait_fd(POLLIN, deadline);
        else return false;
      } else {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE here. main ignores SIGPIPE for the
        // TLS path, where OpenSSL does the writing.
        ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
          off += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) wait_fd(POLLOUT, deadline);
        else return false;
      }
    }
    return true;
  }

  // Next line without CR LF; Timeout once `until` has passed.
  Read read_line(std::string& out, Clock::time_point until) {
    // A complete line already in buf_ is served first, so several lines from one read come out one
    // per call without touching the socket. Lines ending in a bare LF are accepted too.
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return Read::Line;
      }
      // If 64 KiB arrive without a newline, the witness gives up rather than grow the buffer
      // without bound.
      if (buf_.size() > 65536) die(kConnFail, "line longer than 64 KiB from the server");
      char tmp[4096];
      if (ssl_) {
        ERR_clear_error();
        int n = SSL_read(ssl_, tmp, sizeof tmp);
        if (n > 0) {
          buf_.append(tmp, static_cast<size_t>(n));
          continue;
        }
        int err = SSL_get_error(ssl_, n);
        // ZERO_RETURN means the peer closed the TLS session; with SSL_OP_IGNORE_UNEXPECTED_EOF
        // this also covers a TCP close without close_notify.
        if (err == SSL_ERROR_ZERO_RETURN) return Read::Closed;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          if (Clock::now() >= until) return Read::Timeout;
          wait_fd(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until);
          continue;
        }
        // A syscall error with errno 0 is reported as an ordinary close with no error text.
        if (err == SSL_ERROR_SYSCALL && errno == 0) return Read::Closed;
        // The reason is saved so run can append it to its "server closed the connection" message.
        last_error_ = err == SSL_ERROR_SYSCALL ? std::strerror(errno) : ssl_errors();
        return Read::Closed;
      }
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return Read::Closed;
      // Timeout is returned only when no complete line is buffered and the socket has nothing to
      // read, so lines already received are still delivered after the deadline passes.
      if (errno == EAGAIN || errno == EINTR) {
        if (Clock::now() >= until) return Read::Timeout;
        wait_fd(POLLIN, until);
        continue;
      }
      last_error_ = std::strerror(errno);
      return Read::Closed;
    }
  }

  const std::string& last_error() const { return last_error_; }

 private:
  // The poll result is ignored. Callers retry the operation and recheck the deadline, so a timeout
  // or error surfaces there.
  void wait_fd(short events, Clock::time_point until) {
    pollfd p{fd_, events, 0};
    poll(&p, 1, ms_until(until));
  }

  // Builds a client context that requires TLS 1.2 or later and loads either --ca or the system
  // trust store. It verifies the peer unless --insecure is set and presents the client certificate
  // when one is given. The handshake then runs within the deadline.
  void start_tls(const Options& o, Clock::time_point deadline) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) die(kConnFail, "SSL_CTX_new: " + ssl_errors());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!o.ca.empty()) {
      // An unreadable --ca file is treated as bad usage (exit 2), not as a connection failure.
      if (SSL_CTX_load_verify_locations(ctx_, o.ca.c_str(), nullptr) != 1)
        die(kUsage, "cannot load CA file " + o.ca + ": " + ssl_errors());
    } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
      die(kConnFail, "cannot load the default trust store: " + ssl_errors());
    }
    SSL_CTX_set_verify(ctx_, o.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    if (!o.cert.empty()) {
      if (SSL_CTX_use_certificate_chain_file(ctx_, o.cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, o.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(ctx_) != 1)
        die(kUsage, "cannot load client certificate/key: " + ssl_errors());
    }
    // SSL_new takes the context's settings at creation, so all context setup must come before this
    // line.
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) die(kConnFail, "SSL_new: " + ssl_errors());
    // SNI cannot carry an IP address, so an IP literal is matched against the certificate's IP
    // entries. A host name is both sent as SNI and checked against the certificate's names.
    if (is_ip_literal(o.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), o.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, o.host.c_str());
      SSL_set1_host(ssl_, o.host.c_str());
    }
    while (true) {
      ERR_clear_error();
      int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      int err = SSL_get_error(ssl_, rc);
      // The handshake is retried while it only waits for I/O and the deadline has not passed.
      if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && Clock::now() < deadline) {
        wait_fd(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        continue;
      }
      std::string why = err == SSL_ERROR_SYSCALL ? std::string("connection closed during handshake")
                                                 : ssl_errors();
      long vr = SSL_get_verify_result(ssl_);
      // The verification result is appended, so an untrusted or mismatched server certificate
      // shows its reason next to the handshake error.
      if (vr != X509_V_OK) why += std::string(" (verify: ") + X509_verify_cert_error_string(vr) + ")";
      // Once the deadline has passed, the timeout replaces every other reason.
      if (Clock::now() >= deadline) why = "TLS handshake timed out";
      die(kConnFail, "TLS handshake failed: " + why);
    }
    if (o.verbose)
      note(std::string("TLS ") + SSL_get_version(ssl_) + " " + SSL_get_cipher_name(ssl_));
  }

  // -1 until connect_to has a connected socket; the destructor closes it only when set.
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Bytes received but not yet returned as lines, capped near 64 KiB by read_line.
  std::string buf_;
  std::string last_error_;
};

// ---------------------------------------------------------------- CLI

[[noreturn]] void usage(const char* why) {
  // Prints the reason and the synopsis to stderr, then exits with kUsage.
  std::fprintf(stderr,
               "irc_witness: %s\n"
               "usage: irc_witness --server HOST:PORT [--tls [--ca FILE] [--insecure] "
               "[--cert FILE --key FILE]]\n"
               "         --nick N [--user U] [--pass PASSWORD] [--channel '#c'] [--count K]\n"
               "         [--timeout SECS] [--ready-file PATH] [--raw] [--verbose]\n"
               "         [--send TEXT]... [--cmd LINE]... [--caps 'cap1 cap2']\n"
               "         [--sasl-plain USER:PASS | --sasl-external]\n"
               "         [--oper NAME:PASS --kill NICK [--kill-on join|online|connect] [--kill-count N]\n"
               "          [--lock-until-kill]]\n",
               why);
  std::exit(kUsage);
}

// Accepts only a complete, non-negative decimal number. Empty input, trailing characters, overflow
// (ERANGE) or a negative value goes to usage: "12" gives 12, "12x" exits 2.
long to_long(const std::string& s, const char* what) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < 0) usage(what);
  return v;
}

// Splits at the first colon, so the secret may itself contain colons: "op:a:b" gives ("op",
// "a:b"). A missing colon or an empty name goes to usage, while an empty secret is accepted.
std::pair<std::string, std::string> split_colon(const std::string& s, const char* what) {
  auto c = s.find(':');
  if (c == std::string::npos || c == 0) usage(what);
  return {s.substr(0, c), s.substr(c + 1)};
}

// Reads argv left to right. A repeated single-value option replaces the earlier value, while
// --send, --cmd and --caps accumulate. The combinations are validated after the loop.
Options parse_args(int argc, char** argv) {
  Options o;
  std::string server;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument as this option's value; at the end of argv it exits with usage.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--server") server = value();
    else if (a == "--tls") o.tls = true;
    else if (a == "--insecure") o.insecure = true;
    else if (a == "--ca") o.ca = value();
    else if (a == "--cert") o.cert = value();
    else if (a == "--key") o.key = value();
    else if (a == "--nick") o.nick = value();
    else if (a == "--user") o.user = value();
    else if (a == "--pass") o.pass = value();
    else if (a == "--channel") o.channel = value();
    else if (a == "--count") o.count = to_long(value(), "bad --count");
    else if (a == "--timeout") {
      std::string v = value();
      char* end = nullptr;
      o.timeout = std::strtod(v.c_str(), &end);
      // !(timeout > 0) also rejects NaN, zero and negatives, and values above an hour are refused.
      if (end == v.c_str() || *end != '\0' || !(o.timeout > 0) || o.timeout > 3600) usage("bad --timeout");
    } else if (a == "--ready-file") o.ready_file = value();
    else if (a == "--raw") o.raw = true;
    else if (a == "--verbose") o.verbose = true;
    else if (a == "--send") o.sends.push_back(value());
    else if (a == "--cmd") o.cmds.push_back(value());
    else if (a == "--caps") {
      std::istringstream in(value());
      for (std::string c; in >> c;) o.caps.push_back(c);
    } else if (a == "--sasl-plain") {
      o.sasl_mech = "PLAIN";
      std::tie(o.sasl_user, o.sasl_pass) = split_colon(value(), "--sasl-plain wants USER:PASS");
    } else if (a == "--sasl-external") o.sasl_mech = "EXTERNAL";
    else if (a == "--oper") std::tie(o.oper_name, o.oper_pass) = split_colon(value(), "--oper wants NAME:PASS");
    else if (a == "--kill") o.kill_nick = value();
    else if (a == "--kill-on") o.kill_on = value();
    else if (a == "--kill-count") o.kill_count = to_long(value(), "bad --kill-count");
    else if (a == "--lock-until-kill") o.lock = true;
    else if (a == "--help" || a == "-h") usage("help");
    else usage(("unknown option " + a).c_str());
  }
  // rfind splits at the last colon, so "[::1]:6697" gives host "[::1]" and port "6697". The
  // brackets are then stripped, leaving "::1".
  auto colon = server.rfind(':');
  if (server.empty() || colon == std::string::npos || colon == 0 || colon + 1 == server.size())
    usage("--server HOST:PORT is required");
  o.host = server.substr(0, colon);
  o.port = server.substr(colon + 1);
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']')
    o.host = o.host.substr(1, o.host.size() - 2);
  if (o.nick.empty()) usage("--nick is required");
  if (o.user.empty()) o.user = o.nick;
  if (o.cert.empty() != o.key.empty()) usage("--cert and --key go together");
  if ((!o.ca.empty() || !o.cert.empty() || o.insecure) && !o.tls) usage("--ca/--cert/--insecure need --tls");
  if (o.sasl_mech == "EXTERNAL" && o.cert.empty()) usage("--sasl-external needs --cert/--key");
  if (!o.kill_nick.empty() && o.oper_name.empty()) usage("--kill needs --oper");
  if (o.kill_on != "join" && o.kill_on != "online" && o.kill_on != "connect")
    usage("--kill-on is join, online or connect");
  if (o.kill_on == "join" && !o.kill_nick.empty() && o.channel.empty()) usage("--kill-on join needs --channel");
  if (!o.sends.empty() && o.channel.empty()) usage("--send needs --channel");
  // Default count: 1 when listening on a channel without --send, else 0. So --channel '#t' alone
  // waits for one message, while --channel with --send finishes once the texts are sent.
  if (o.count < 0) o.count = (!o.channel.empty() && o.sends.empty()) ? 1 : 0;
  // The lock is allowed only with online mode. Under join mode the kill waits for the target's
  // JOIN, which an invite-only channel would block.
  if (o.lock && (o.kill_nick.empty() || o.channel.empty() || o.kill_on != "online"))
    usage("--lock-until-kill needs --channel, --kill and --kill-on online");
  // Set to zero so finished() and progress() do not count kills that will never be sent.
  if (o.kill_nick.empty()) o.kill_count = 0;
  return o;
}

// ---------------------------------------------------------------- session

class Witness {
 public:
  // Drives one session over conn_: it registers, negotiates capabilities and SASL, runs the
  // post-MOTD steps, joins, kills and counts messages. The session state lives in the flags and
  // counters below, and finished() reads them after every handled line.
  explicit Witness(Options o) : o_(std::move(o)) {}

  // Sends PASS, an optional CAP LS, NICK and USER without waiting for replies. It then reads and
  // dispatches lines until finished() holds or the deadline passes. It returns kOk through finish
  // or kTimeout; every other outcome exits through die.
  int run() {
    // The fractional timeout becomes milliseconds: --timeout 2.5 gives a deadline 2500 ms ahead.
    deadline_ = Clock::now() + std::chrono::milliseconds(static_cast<long long>(o_.timeout * 1000));
    conn_.connect_to(o_, deadline_);
    // PASS must precede NICK and USER to be taken as the connection password.
    if (!o_.pass.empty()) send("PASS " + o_.pass);
    if (!o_.sasl_mech.empty() || !o_.caps.empty()) {
      // Sending CAP LS before NICK holds registration until CAP END, so SASL can finish before the
      // welcome. Version 302 allows LS replies spread over several lines.
      send("CAP LS 302");
      in_cap_ = true;
    }
    nick_ = o_.nick;
    send("NICK " + nick_);
    send("USER " + o_.user + " 0 * :irc witness");

    while (true) {
      auto now = Clock::now();
      if (now >= deadline_) return timed_out();
      auto until = deadline_;
      // One ISON in flight at a time: servers with command penalties
      // (ngIRCd) answer slowly, and a backlog would only delay the kill.
      if (ison_active() && !ison_pending_) {
        // next_ison_ starts at the clock's epoch, so the first ISON goes out as soon as polling is
        // active; later ones go at most every 200 ms.
        if (now >= next_ison_) {
          send("ISON " + o_.kill_nick);
          ison_pending_ = true;
          next_ison_ = now + 200ms;
        } else {
          // Shortens the read wait so the loop wakes in time to send the next ISON.
          until = std::min(until, next_ison_);
        }
      }
      std::string line;
      switch (conn_.read_line(line, until)) {
        // After a timeout the loop only repeats: the deadline is rechecked at the top, and an ISON
        // may be due.
        case Conn::Read::Timeout: continue;
        case Conn::Read::Closed:
          die(kConnFail, "server closed the connection" +
                             (conn_.last_error().empty() ? std::string() : ": " + conn_.last_error()) +
                             progress());
        case Conn::Read::Line: break;
      }
      if (o_.verbose) note("<< " + line);
      if (line.empty()) continue;
      handle(parse(line));
      // finished() is checked after every line, so the witness quits as soon as its conditions are
      // met.
      if (finished()) return finish();
    }
  }

 private:
  // Verbose logs hide AUTHENTICATE payloads, which carry base64 credentials, but show the
  // mechanism lines. A write failure names only the first word of the line, so PASS and OPER
  // secrets stay out of stderr.
  void send(const std::string& line) {
    if (o_.verbose)
      note(">> " + (line.rfind("AUTHENTICATE ", 0) == 0 && line != "AUTHENTICATE PLAIN" &&
                            line != "AUTHENTICATE EXTERNAL"
                        ? std::string("AUTHENTICATE <hidden>")
                        : line));
    if (!conn_.send_line(line, deadline_)) die(kConnFail, "write failed: " + line.substr(0, line.find(' ')));
  }

  // Builds the status appended to failures, for example " (messages 0/1, kills 0/1, not joined)".
  std::string progress() const {
    std::ostringstream s;
    s << " (messages " << received_ << "/" << o_.count << ", kills " << kills_ << "/" << o_.kill_count
      << (registered_ ? "" : ", not registered") << (o_.channel.empty() || ready_ ? "" : ", not joined")
      << ")";
    return s.str();
  }

  int timed_out() {
    std::ostringstream s;
    s << "timeout after " << o_.timeout << "s" << progress();
    note(s.str());
    return kTimeout;
  }

  // ISON polling runs only when opered, in online mode, and while kills remain.
  bool ison_active() const {
    return opered_ && o_.kill_on == "online" && kills_ < o_.kill_count;
  }

  // Requires registration, the end of the MOTD, a ready channel when one is set, and oper status
  // when --oper is set, then compares the counters. With count 0 and no kills, the witness
  // finishes right after 376/422 (and 381 if opering).
  bool finished() const {
    if (!registered_ || !post_motd_) return false;
    if (!o_.channel.empty() && !ready_) return false;
    if (!o_.oper_name.empty() && !opered_) return false;
    return received_ >= o_.count && kills_ >= o_.kill_count;
  }

  // Sends QUIT, then drains lines until the server closes the link or two seconds pass, and
  // returns kOk either way.
  int finish() {
    send("QUIT :witness done");
    // Let the server see the QUIT (and everything before it) before closing.
    auto until = std::min(deadline_ + 2s, Clock::now() + 2s);
    std::string line;
    while (conn_.read_line(line, until) == Conn::Read::Line) {
      if (o_.verbose) note("<< " + line);
    }
    return kOk;
  }

  // Writes PATH.tmp and renames it over PATH, so a test polling for PATH never reads a
  // half-written file. The content is the current nick, which may carry "_" suffixes after 433.
  void write_ready_file() {
    if (o_.ready_file.empty()) return;
    std::string tmp = o_.ready_file + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) die(kUsage, "cannot write " + tmp + ": " + std::strerror(errno));
    std::fprintf(f, "%s\n", nick_.c_str());
    std::fclose(f);
    if (std::rename(tmp.c_str(), o_.ready_file.c_str()) != 0)
      die(kUsage, "cannot rename " + tmp + ": " + std::strerror(errno));
  }

  // Runs after the last LS line. sasl is mandatory when SASL is configured, and its absence exits
  // with kConnFail. Each --caps entry the server listed is added; the others are skipped with a
  // note. With nothing to request, negotiation ends at once.
  void cap_request() {
    std::vector<std::string> want;
    if (!o_.sasl_mech.empty()) {
      if (!offered_caps_.count("sasl")) die(kConnFail, "server does not offer the sasl capability");
      want.push_back("sasl");
    }
    for (const auto& c : o_.caps) {
      if (offered_caps_.count(c)) want.push_back(c);
      else note("server does not offer capability " + c + "; not requested");
    }
    if (want.empty()) {
      end_cap();
      return;
    }
    std::string req;
    // Builds one request, for example "CAP REQ :sasl message-tags".
    for (const auto& c : want) req += (req.empty() ? "" : " ") + c;
    send("CAP REQ :" + req);
  }

  // CAP END is sent at most once, and only when CAP LS was sent.
  void end_cap() {
    if (in_cap_) send("CAP END");
    in_cap_ = false;
  }

  // Answers the server's "AUTHENTICATE +". PLAIN sends base64 of "\0user\0pass"; EXTERNAL sends
  // "+", leaving the identity to the client certificate. The payload goes in 400-byte chunks, and
  // a length that is a multiple of 400 ends with "+": 800 bytes give two chunks then "+", while
  // 401 give 400 and 1.
  void sasl_payload() {
    std::string payload;
    if (o_.sasl_mech == "PLAIN") payload = base64(std::string() + '\0' + o_.sasl_user + '\0' + o_.sasl_pass);
    if (payload.empty()) {
      send("AUTHENTICATE +");
      return;
    }
    for (size_t off = 0; off < payload.size(); off += 400) send("AUTHENTICATE " + payload.substr(off, 400));
    if (payload.size() % 400 == 0) send("AUTHENTICATE +");
  }

  // Runs once, on 376 or 422; the guard makes a later end-of-MOTD a no-op. It sends OPER, the +c
  // request, the --cmd lines, then JOIN, or writes the ready file directly when there is no
  // channel.
  void after_motd() {
    if (post_motd_) return;
    post_motd_ = true;
    if (!o_.oper_name.empty()) send("OPER " + o_.oper_name + " " + o_.oper_pass);
    // Processed in order: the notices are on before the JOIN's 366 makes us ready.
    if (o_.kill_on == "connect" && !o_.kill_nick.empty()) send("MODE " + nick_ + " +c");
    for (const auto& c : o_.cmds) send(c);
    if (!o_.channel.empty()) send("JOIN " + o_.channel);
    else write_ready_file();
  }

  // ready_ is set first, so channel messages count from here on. The ready file is written before
  // the --send texts go out.
  void channel_ready() {
    ready_ = true;
    write_ready_file();
    for (const auto& text : o_.sends) send("PRIVMSG " + o_.channel + " :" + text);
  }

  // The counter is raised before sending, so KILL reasons are numbered 1..N. With the lock, the
  // channel is reopened (-i) right after the last kill.
  void kill(const std::string& who) {
    ++kills_;
    note("killing " + who + " (" + std::to_string(kills_) + "/" + std::to_string(o_.kill_count) + ")");
    send("KILL " + who + " :irc_witness kill " + std::to_string(kills_));
    if (o_.lock && kills_ >= o_.kill_count) send("MODE " + o_.channel + " -i");
  }

  // Dispatches on the command, and the first matching branch wins. For example, 464 before
  // registration means the server password was refused, while after registration with OPER pending
  // it means the OPER was refused.
  void handle(const Message& m) {
    const std::string& c = m.command;
    if (c == "PING") {
      // The PONG echoes the PING's token.
      send("PONG :" + m.param(0));
    } else if (c == "ERROR") {
      die(kConnFail, "server sent ERROR: " + m.param(0) + progress());
    } else if (c == "CAP") {
      const std::string& sub = m.param(1);
      if (sub == "LS") {
        // A continued LS reads "CAP nick LS * :caps", with 4 params and "*" third, while the final
        // line has 3 params. Offered caps accumulate, and the request is sent only after the final
        // line.
        bool more = m.params.size() >= 4 && m.param(2) == "*";
        std::istringstream in(m.params.back());
        // Values after '=' are dropped: "sasl=PLAIN,EXTERNAL" is stored as "sasl".
        for (std::string cap; in >> cap;) offered_caps_.insert(cap.substr(0, cap.find('=')));
        if (!more) cap_request();
      } else if (sub == "ACK") {
        std::istringstream in(m.params.back());
        bool sasl = false;
        // AUTHENTICATE starts only if the ACK includes sasl and SASL is configured; otherwise the
        // ACK ends negotiation.
        for (std::string cap; in >> cap;) sasl |= cap == "sasl";
        if (sasl && !o_.sasl_mech.empty()) send("AUTHENTICATE " + o_.sasl_mech);
        else end_cap();
      } else if (sub == "NAK") {
        // A NAK is fatal only when SASL is needed; otherwise negotiation ends without the refused
        // caps.
        if (!o_.sasl_mech.empty()) die(kConnFail, "server refused CAP REQ: " + m.params.back());
        note("server refused CAP REQ: " + m.params.back());
        end_cap();
      }
    } else if (c == "AUTHENTICATE") {
      if (m.param(0) == "+") sasl_payload();
    } else if (c == "900") {
      note("SASL logged in as account " + m.param(2));
    } else if (c == "903") {
      note("SASL " + o_.sasl_mech + " succeeded");
      end_cap();
    } else if (c == "902" || c == "904" || c == "905" || c == "906" || c == "907" || c == "908") {
      // 908 lists the server's mechanisms and is followed by 904, which exits.
      if (c == "908") return;  // list of mechanisms, followed by 904
      die(kConnFail, "SASL " + o_.sasl_mech + " failed: " + m.raw);
    } else if (c == "001") {
      registered_ = true;
      // The welcome's first param is the nick as the server knows it; it is later used for MODE
      // +c, the lock echo and counting messages addressed to us.
      nick_ = m.param(0);
      if (in_cap_) note("welcome arrived during capability negotiation");
    } else if (c == "376" || c == "422") {
      after_motd();
    } else if (c == "433" && !registered_) {
      // Up to five retries, appending "_" each time: the fifth try is the nick followed by five
      // underscores, and a sixth 433 exits with kRefused.
      if (++nick_tries_ > 5) die(kRefused, "nick in use: " + o_.nick);
      nick_ += "_";
      note("nick in use, trying " + nick_);
      send("NICK " + nick_);
    } else if ((c == "432" || c == "436") && !registered_) {
      die(kRefused, "nick refused: " + m.raw);
    } else if (c == "464" && !registered_) {
      die(kRefused, "server password refused: " + m.raw);
    } else if (c == "381") {
      opered_ = true;
    } else if ((c == "464" || c == "491") && !o_.oper_name.empty() && !opered_) {
      die(kRefused, "OPER refused: " + m.raw);
    } else if (c == "366" && !o_.channel.empty() && same_name(m.param(1), o_.channel)) {
      if (!joined_) {
        joined_ = true;
        // With the lock, readiness waits for the server to echo our own MODE +i.
        if (o_.lock) send("MODE " + o_.channel + " +i");
        else channel_ready();
      }
    } else if (c == "MODE" && o_.lock && !ready_ && same_name(m.param(0), o_.channel) &&
               m.param(1).find('i') != std::string::npos && same_name(m.nick, nick_)) {
      channel_ready();
    } else if (c == "482" && o_.lock) {
      die(kRefused, "cannot make " + o_.channel + " invite-only: " + m.raw);
    } else if ((c == "403" || c == "405" || c == "471" || c == "473" || c == "474" || c == "475" ||
                c == "477" || c == "489") &&
               !o_.channel.empty() && same_name(m.param(1), o_.channel)) {
      // Join-failure numerics count only when they name our channel, and they exit with kRefused.
      die(kRefused, "cannot join " + o_.channel + ": " + m.raw);
    } else if (c == "JOIN") {
      // In join mode, each JOIN of the target to our channel is killed until kill_count is
      // reached.
      if (o_.kill_on == "join" && !o_.kill_nick.empty() && kills_ < o_.kill_count &&
          same_name(m.nick, o_.kill_nick) && same_name(m.param(0), o_.channel))
        kill(m.nick);
    } else if (c == "303") {
      // Any 303 clears the pending flag so the next ISON may go out. The reply lists online nicks
      // in param 1, and each one matching the target is killed.
      ison_pending_ = false;
      if (ison_active()) {
        std::istringstream in(m.param(1));
        for (std::string n; in >> n;)
          if (same_name(n, o_.kill_nick)) kill(n);
      }
    } else if (c == "501" || (c == "472" && o_.kill_on == "connect")) {
      // 501 is an unknown user-mode flag; 472 counts only in connect mode, where +c was requested.
      die(kRefused, "cannot take connect notices: " + m.raw);
    } else if (c == "481" || c == "401") {
      // KILL errors are only noted, because the kill was already counted when it was sent.
      if (!o_.kill_nick.empty()) note("server: " + m.raw);
    } else if (c == "NOTICE" && o_.kill_on == "connect" && opered_ && kills_ < o_.kill_count &&
               m.prefix.find('!') == std::string::npos) {
      // ngIRCd: "Client connecting: NICK (USER@HOST) [INFO] - ..." from the server.
      const std::string tag = "Client connecting: ";
      // The notice text is the second param; a notice without one yields an empty string and no
      // match.
      const std::string& text = m.params.size() >= 2 ? m.params[1] : std::string();
      auto at = text.find(tag);
      if (at != std::string::npos) {
        std::string who = text.substr(at + tag.size());
        // The nick ends at the first space: "Client connecting: bob (u@h) ..." gives "bob".
        who = who.substr(0, who.find(' '));
        if (same_name(who, o_.kill_nick)) kill(who);
      }
    } else if (c == "PRIVMSG" || c == "NOTICE") {
      on_message(m);
    }
  }

  // With a channel, PRIVMSG/NOTICE to the channel counts once it is ready. Without one, messages
  // to our nick count after the welcome, and only from a user prefix containing '!', which
  // excludes server notices. Each counted message is printed and flushed at once so a reader sees
  // it immediately.
  void on_message(const Message& m) {
    bool counted;
    if (!o_.channel.empty()) counted = ready_ && same_name(m.param(0), o_.channel);
    else counted = registered_ && m.prefix.find('!') != std::string::npos && same_name(m.param(0), nick_);
    if (!counted) return;
    // Without --raw the trailing text is printed, so a message with no text param becomes an empty
    // line.
    const std::string& text = o_.raw ? m.raw : (m.params.size() >= 2 ? m.params[1] : std::string());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    ++received_;
  }

  Options o_;
  Conn conn_;
  Clock::time_point deadline_;
  // Time before which no new ISON is sent; it is pushed 200 ms ahead after each ISON.
  Clock::time_point next_ison_{};
  // Cap names from every LS line, with any "=value" removed.
  std::set<std::string> offered_caps_;
  std::string nick_;
  // Progress flags set by handle in roughly this order. finished() and progress() read them to
  // decide when to quit and what to report.
  bool in_cap_ = false, registered_ = false, post_motd_ = false, joined_ = false, ready_ = false,
       opered_ = false;
  bool ison_pending_ = false;
  int nick_tries_ = 0;
  // Counted against o_.count and o_.kill_count in finished().
  long received_ = 0, kills_ = 0;
};

}  // namespace

// SIGPIPE is ignored so a write to a closed TLS socket fails with an error instead of ending the
// process. Bad options exit with code 2 before any connection is made.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o = parse_args(argc, argv);
  return Witness(std::move(o)).run();
}
