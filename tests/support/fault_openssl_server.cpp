/*
 * Runs openssl s_server as a child process. Its stdout and stderr share one pipe; its stdin is a
 * second pipe whose write end is held open and never written. The constructor blocks up to five
 * seconds, reading the child's output until the "ACCEPT" line gives the port. drain() appends
 * output to text_, and output() returns all of it. The destructor kills and reaps the child.
 */
#include "support/fault_openssl_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

namespace irc::test {

// If either pipe cannot be made, the constructor returns with no child and port 0.
OpenSslServer::OpenSslServer(const CertFiles& cert, const std::string& versionFlag) {
    int fds[2], in[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // s_server ends at the end of its input: it gets a pipe that stays open.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    // Port 0 lets the kernel pick one. Cipher security level 0 keeps the server's own policy from
    // refusing the old protocol version that versionFlag selects.
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0",
                                     versionFlag,        "-cipher",  "DEFAULT@SECLEVEL=0",
                                     "-cert",            cert.cert,  "-key",
                                     cert.key};
    // The pointers point into argv's strings, which stay alive until execv replaces the child.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    // In the child, dup2 makes the pipe ends its standard descriptors; the O_CLOEXEC originals
    // close on exec, but the dup2 copies survive. _exit(127) keeps a failed exec from running on
    // into test code.
    if (pid_ == 0) {
        // A test process that dies (a sanitizer abort) must not leave the server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in[0], 0);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ::close(in[0]);
    // The parent has already closed the child's ends, so the read end reports end of stream once
    // the child exits.
    out_ = fds[0];
    in_ = in[1];
    // On fork failure both pipe ends stay open for the destructor to close, and port_ stays 0.
    if (pid_ < 0) return;
    // It prints "ACCEPT 127.0.0.1:<port>" once it listens.
    static const std::regex accept(R"(ACCEPT 127\.0\.0\.1:(\d+))");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::smatch m;
    // Each pass waits up to 100 ms for output. A child that exited (a failed exec or a rejected
    // flag) is reaped here, and pid_ = -1 keeps the destructor from killing a reused PID.
    while (std::chrono::steady_clock::now() < deadline) {
        drain(100);
        if (std::regex_search(text_, m, accept)) {
            port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
            break;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
    }
}

// Only the first poll waits waitMs; after data arrives the wait drops to 0, so what is there is
// read and the call returns.
void OpenSslServer::drain(int waitMs) {
    if (out_ < 0) return;
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, waitMs) > 0) {
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) break;
        text_.append(buf, static_cast<std::size_t>(n));
        waitMs = 0;
    }
}

std::string OpenSslServer::output() {
    drain(50);
    return text_;
}

OpenSslServer::~OpenSslServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
}

}  // namespace irc::test
