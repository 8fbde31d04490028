// The IRC client: settings, session state, callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/printf.h>

#include "irc/encoding.hpp"
#include "irc/error.hpp"
#include "irc/event.hpp"
#include "irc/logger.hpp"
#include "irc/sync/end_signal.hpp"
#include "irc/sync/queue.hpp"
#include "irc/sync/task_counter.hpp"
#include "irc/tls_config.hpp"

namespace irc {

namespace transport { class Stream; }
namespace detail { class CallbackPool; }

using Duration = std::chrono::nanoseconds;

// A callback receives the event of one server line. The callbacks of one
// event run at the same time as far as it matters: without a CallbackTimeout
// they start on the reader thread one after another, and as soon as one of
// them runs or waits for a millisecond or two, every one not started yet gets
// a thread of its own, so callbacks that wait for each other never deadlock.
// With a CallbackTimeout each starts at once on a pool thread. The reader
// reads the next line only when all have finished (or timed out).
using Callback = std::function<void(Event*)>;

// Names one registration so that it can be removed again.
struct CallbackID {
    std::string EventCode;
    std::int64_t ID = 0;
    friend bool operator==(const CallbackID&, const CallbackID&) = default;
};

// The outcome of SASL authentication; a success has Failed false and no Err.
struct SASLResult {
    bool Failed = false;
    Status Err;
};

// The session's line queues: raw lines ending in CR LF, and the errors that
// ended the session's reader or writer.
using LineQueue = sync::BoundedQueue<std::string>;
using ErrorQueue = sync::BoundedQueue<Error>;

// One IRC client.
//
// Ownership: the Connection owns everything it starts: each session's stream,
// queues and threads, and the callback pool. Destroying it is always safe: it
// ends the current session, joins its threads and waits for callbacks still
// running (a callback that never returns would block the destructor). Do not
// destroy a Connection from one of its own callbacks.
//
// Thread-safety: set the public settings before Connect() and leave them alone
// while a session runs. Every operation below may be called from any thread,
// callbacks included, unless it says otherwise.
class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // ---- Settings (read while connecting and by the session's threads) ----
    bool Debug = false;                 // log every line read and written, and the lag
    std::string WebIRC;                 // parameters of a WEBIRC line sent first when set
    std::string Password;               // server password, sent with PASS when set
    bool UseTLS = false;                // wrap the stream in TLS
    bool UseSASL = false;               // authenticate with SASL during CAP negotiation
    std::vector<std::string> RequestCaps;       // capabilities to request
    std::vector<std::string> AcknowledgedCaps;  // output: what the server acknowledged
    std::string SASLLogin;              // SASL PLAIN account (authorization and authentication id)
    std::string SASLPassword;           // SASL PLAIN password; masked in the Debug log
    std::string SASLMech = "PLAIN";     // "PLAIN" or "EXTERNAL"
    std::shared_ptr<irc::TLSConfig> TLSConfig;  // used as given when UseTLS is set
    std::string Version = "vantelo v2.1+myip";  // CTCP VERSION answer
    Duration Timeout = std::chrono::minutes(1);  // dial and write time-out
    Duration CallbackTimeout{0};        // limit on one event's callbacks; 0: none
    Duration PingFreq = std::chrono::minutes(15);   // how often the keep-alive thread sends PING
    Duration KeepAlive = std::chrono::minutes(4);   // silence after which the session is ended
    std::string Server;                 // last address given to Connect
    std::shared_ptr<const irc::Encoding> Encoding;  // identity when unset
    std::string RealName;               // USER real name; the user name when empty
    std::string QuitMessage;            // text of the QUIT line; none when empty
    bool VerboseCallbackHandler = false;  // log every dispatch
    std::shared_ptr<Logger> Log;        // every log line of the library goes here

    // ---- The embedded main lock (guards the nick state and the quit flags) ----
    // A BasicLockable for std::lock_guard; never hold it while calling another
    // operation of this connection (most of them take it).
    void lock() { mu_.lock(); }
    void unlock() { mu_.unlock(); }
    bool try_lock() { return mu_.try_lock(); }

    // ---- Queuing lines (each queues exactly one line; waits while the write
    // queue is full; a line for a session whose writer has ended is dropped) ----
    // Queues `message` as given, plus CR LF.
    void SendRaw(std::string_view message);
    // SendRaw of a printf-style format (fmt::sprintf).
    template <class... Args>
    void SendRawf(std::string_view format, const Args&... args) {
        SendRaw(fmt::sprintf(format, args...));
    }
    // CR, LF and NUL in the arguments (and in SendRaw's text) become blanks,
    // so each is always one line and no NUL reaches the wire.
    void Privmsg(std::string_view target, std::string_view message);  // PRIVMSG target :message
    void Notice(std::string_view target, std::string_view message);   // NOTICE target :message
    void Action(std::string_view target, std::string_view message);   // a CTCP ACTION (/me) in a PRIVMSG
    void Join(std::string_view channel);                               // JOIN channel
    void Part(std::string_view channel);                               // PART channel
    void Nick(std::string_view nick);                                  // NICK, and the nick wanted from now on
    void Mode(std::string_view target, std::string_view modes = {});  // MODE target [modes]
    void Who(std::string_view mask);                                   // WHO mask
    void Whois(std::string_view nick);                                 // WHOIS nick
    void Kick(std::string_view channel, std::string_view nick, std::string_view reason = {});  // KICK

    // The session's error queue (null before the first Connect).
    std::shared_ptr<ErrorQueue> ErrorChan() const;

    // ---- Sessions ----
    // Checks the address ("host:port", IPv6 host in brackets) and the settings,
    // dials (through ALL_PROXY's SOCKS5 proxy unless NO_PROXY exempts the host),
    // wraps TLS, starts the reader, writer and keep-alive threads and queues the
    // registration. Returns an error when the connection can't be made; then no
    // thread of the attempt is left running.
    Status Connect(std::string_view server);
    // Blocks until a session ends while Quit() has been called; reconnects
    // sessions that end before that (a failed attempt pauses ReconnectDelay).
    void Loop();
    // Queues the QUIT line and marks the connection as quitting.
    void Quit();
    // Starts a new session with the stored Server.
    Status Reconnect();
    // True once the server has welcomed the current session ("001"); stays
    // true after that session ends, until the next Connect or Reconnect.
    bool Connected() const;
    // The nick in use.
    std::string GetNick() const;
    // The error that ended the last session, if any.
    Status LastError() const;
    // Local address to bind when dialling; takes effect at the next Connect.
    void SetLocalIP(std::string ip);

    // Pause after a failed reconnect attempt (and after a session that died
    // before the welcome). Settable for tests; one minute by default.
    Duration ReconnectDelay = std::chrono::minutes(1);

    // ---- Callbacks ----
    // Registers a callback for an event code (case-insensitive; "*" for every
    // event). `name` is used in time-out log lines; when empty the callable's
    // demangled type is used. Returns the new ID (IDs are never reused).
    std::int64_t AddCallback(std::string_view code, Callback callback, std::string name = {});
    // Removes one registration; false (and a log line) when there was none.
    bool RemoveCallback(std::string_view code, std::int64_t id);
    // Removes every callback of a code.
    void ClearCallback(std::string_view code);
    // Replaces the callback of an existing registration; false when absent.
    bool ReplaceCallback(std::string_view code, std::int64_t id, Callback callback);
    // A change takes effect at the next dispatch: a callback removed or
    // replaced is not called by later dispatches, but the reader may keep its
    // function object (and what it captured) until the next dispatch or the
    // end of the session.

    // Dispatches one event to its callbacks and waits for them (or the
    // CallbackTimeout). Called by the reader thread for every parsed line.
    void RunCallbacks(Event* event);

private:
    friend std::unique_ptr<Connection> IRC(std::string_view nick, std::string_view user);
    friend struct ConnectionTestPeer;
    Connection(std::string_view nick, std::string_view user);

    struct Session;
    struct Registered {
        Callback fn;
        std::shared_ptr<const std::string> name;
    };
    using CallbackMap = std::map<std::int64_t, Registered>;
    struct DispatchTable;  // what RunCallbacks reads: events_ merged per code, immutable
    // A dispatcher's own reference to the table, renewed only when the table
    // changed, so the reader takes no lock per line.
    struct TableCache {
        std::uint64_t version = 0;
        std::shared_ptr<const DispatchTable> table;
    };

    // Internals, named as the protocol's moving parts.
    void setupCallbacks();
    void modifyNick();
    bool isQuitting() const;
    Status negotiateCaps();
    std::vector<CallbackID> setupSASLCallbacks(std::shared_ptr<sync::BoundedQueue<SASLResult>> results);
    void readLoop(std::shared_ptr<Session> s);
    void writeLoop(std::shared_ptr<Session> s);
    void pingLoop(std::shared_ptr<Session> s);
    // Gives the end signal and joins the session's threads; with `flush` the
    // writer first sends what is queued.
    void endSession(bool flush = false);
    static void queueOn(const std::shared_ptr<Session>& s, std::string line);
    std::shared_ptr<Session> session() const;
    std::shared_ptr<LineQueue> writeQueue() const;
    void log(std::string_view text) const;
    // Runs one callback, logging what it throws.
    void invokeCallback(const Registered& reg, Event* event) const;
    void dispatch(Event* event, TableCache& cache);
    void tableChangedLocked();  // under eventsMutex_

    // Main lock: nick, nickcurrent, quit, stopped, fullyConnected.
    mutable std::mutex mu_;
    std::string nick_;
    std::string nickcurrent_;
    std::string user_;
    bool quit_ = false;
    bool stopped_ = false;
    bool fullyConnected_ = false;
    std::string localIP_;
    // Signalled by Quit, so Loop's pause between reconnect attempts ends at once.
    std::condition_variable quitCv_;
    // Waits up to `d` unless or until Quit is called; true when quitting.
    bool pauseUnlessQuitting(Duration d);

    // The task counter of the current session's threads.
    sync::TaskCounter tasks_;

    // The current session (stream, queues, end signal, threads); swapped by
    // Connect under sessionMu_.
    mutable std::mutex sessionMu_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<sync::EndSignal> end_;

    // Callback table: upper-cased code -> (ID -> callback).
    mutable std::mutex eventsMutex_;
    std::map<std::string, CallbackMap, std::less<>> events_;
    std::int64_t idCounter_ = 0;
    // Snapshot of events_ for dispatch, built on the first dispatch after a
    // change (null until then); dispatches in flight keep theirs alive.
    std::shared_ptr<const DispatchTable> table_;
    std::atomic<std::uint64_t> tableVersion_{1};  // bumped on every change

    // Time of the last line received (steady clock for intervals).
    // Written by the reader for every line (the time its bytes were read), so
    // a plain atomic rather than a lock.
    static constexpr std::int64_t kNeverReceived = INT64_MIN;
    std::atomic<std::int64_t> lastMessage_{kNeverReceived};  // steady-clock ticks

    // How often the keep-alive thread checks for silence.
    Duration keepAliveCheck_ = std::chrono::minutes(1);
    // How long negotiation waits for the SASL result and for the first CAP answer.
    Duration capWait_ = std::chrono::seconds(15);
    Status lastError_;  // the last error that ended a session (under mu_)

    std::unique_ptr<detail::CallbackPool> pool_;
};

// Makes a Connection; null when nick or user is empty. The new connection
// carries the built-in handlers (PING, CTCP, nick errors, lag, welcome) under
// the callback IDs 0 to 14.
std::unique_ptr<Connection> IRC(std::string_view nick, std::string_view user);

}  // namespace irc
