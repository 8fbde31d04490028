// The callback table and the dispatch of one event to its callbacks.
#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <unordered_map>

#include "irc/dispatch/pool.hpp"
#include "irc/connection.hpp"
#include "irc/protocol/format.hpp"
#include "irc/protocol/parse.hpp"

namespace irc {

namespace {

std::string demangle(const std::type_info& ti) {
    int status = 0;
    char* name = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && name) ? name : ti.name();
    std::free(name);
    return out;
}

// Recognises a CTCP query in a PRIVMSG and rewrites the event's code and
// message. False when the query is malformed and the event must be dropped.
bool recogniseCTCP(Event& e, const Logger* log) {
    if (e.Code != "PRIVMSG" || e.Arguments.empty()) return true;
    std::string& msg = e.Arguments.back();
    if (msg.size() <= 2 || msg[0] != '\x01') return true;
    e.Code = "CTCP";
    std::size_t last = msg.rfind('\x01');
    if (last == 0) {
        if (log) const_cast<Logger*>(log)->Print(fmt::format("Invalid CTCP Message: {}\n", quoteGo(msg)));
        return false;
    }
    std::string body = msg.substr(1, last - 1);
    std::string_view b(body);
    if (b == "VERSION") e.Code = "CTCP_VERSION";
    else if (b == "TIME") e.Code = "CTCP_TIME";
    else if (b.starts_with("PING")) e.Code = "CTCP_PING";
    else if (b == "USERINFO") e.Code = "CTCP_USERINFO";
    else if (b == "CLIENTINFO") e.Code = "CTCP_CLIENTINFO";
    else if (b.starts_with("ACTION")) {
        e.Code = "CTCP_ACTION";
        body = body.size() > 7 ? body.substr(7) : std::string();
    }
    msg = std::move(body);
    return true;
}

// What the callbacks of one timed dispatch share with the dispatcher; it
// outlives the dispatch when callbacks run past the time-out.
struct Dispatch {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<std::size_t> pending{0};
    std::vector<bool> finished;
    bool abandoned = false;  // the dispatcher gave up at the deadline
};

}  // namespace

std::string callbackName(const std::string* given, const Callback& fn) {
    if (given && !given->empty()) return *given;
    return demangle(fn.target_type());
}

// events_ merged the way a dispatch needs it: for each code, its own callbacks
// in ID order, then those of "*" (an ID only once).
struct Connection::DispatchTable {
    using Entries = std::vector<std::pair<std::int64_t, Registered>>;
    // Hashed: one compare per event rather than a walk down a tree of codes.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Entries, Hash, std::equal_to<>> byCode;
    Entries star;  // for codes without callbacks of their own

    const Entries& find(const std::string& code) const {
        auto it = byCode.find(code);
        return it == byCode.end() ? star : it->second;
    }

    static void mergeInto(Entries& set, const CallbackMap& callbacks) {
        for (const auto& [id, reg] : callbacks) {
            auto pos = std::find_if(set.begin(), set.end(), [id = id](const auto& p) { return p.first == id; });
            if (pos == set.end()) set.emplace_back(id, reg);
            else pos->second = reg;
        }
    }
};

std::int64_t Connection::AddCallback(std::string_view code, Callback callback, std::string name) {
    std::string key = upperCommand(code);
    std::lock_guard lk(eventsMutex_);
    std::int64_t id = idCounter_++;
    tableChangedLocked();
    events_[key][id] = Registered{std::move(callback),
                                  name.empty() ? nullptr : std::make_shared<const std::string>(std::move(name))};
    return id;
}

bool Connection::RemoveCallback(std::string_view code, std::int64_t id) {
    std::string key = upperCommand(code);
    std::unique_lock lk(eventsMutex_);
    auto it = events_.find(key);
    if (it == events_.end()) {
        lk.unlock();
        log("Event not found");
        return false;
    }
    if (it->second.erase(id) == 1) {
        tableChangedLocked();
        return true;
    }
    lk.unlock();
    log(fmt::format("Event found, but no callback found at id {}\n", id));
    return false;
}

void Connection::ClearCallback(std::string_view code) {
    std::string key = upperCommand(code);
    std::lock_guard lk(eventsMutex_);
    if (auto it = events_.find(key); it != events_.end()) it->second.clear();
    tableChangedLocked();
}

bool Connection::ReplaceCallback(std::string_view code, std::int64_t id, Callback callback) {
    std::string key = upperCommand(code);
    std::lock_guard lk(eventsMutex_);
    auto it = events_.find(key);
    if (it == events_.end()) return false;
    auto cb = it->second.find(id);
    if (cb == it->second.end()) return false;
    cb->second.fn = std::move(callback);
    tableChangedLocked();
    return true;
}

void Connection::invokeCallback(const Registered& reg, Event* event) const {
    try {
        reg.fn(event);
    } catch (const std::exception& ex) {
        log(fmt::format("Callback {} threw: {}\n", callbackName(reg.name.get(), reg.fn), ex.what()));
    } catch (...) {
        log(fmt::format("Callback {} threw\n", callbackName(reg.name.get(), reg.fn)));
    }
}

void Connection::tableChangedLocked() {
    table_.reset();
    tableVersion_.fetch_add(1, std::memory_order_release);
}

void Connection::RunCallbacks(Event* event) {
    TableCache cache;
    dispatch(event, cache);
}

void Connection::dispatch(Event* event, TableCache& cache) {
    Event& e = *event;
    if (!recogniseCTCP(e, Log.get())) return;

    // The table is immutable: callbacks may add or remove callbacks while they
    // run, which builds a new one for the next dispatch.
    if (!cache.table || cache.version != tableVersion_.load(std::memory_order_acquire)) {
        std::lock_guard lk(eventsMutex_);
        if (!table_) {
            auto t = std::make_shared<DispatchTable>();
            auto star = events_.find(std::string_view("*"));
            if (star != events_.end()) DispatchTable::mergeInto(t->star, star->second);
            for (const auto& [code, callbacks] : events_) {
                if (callbacks.empty() || code == "*") continue;
                auto& set = t->byCode[code];
                DispatchTable::mergeInto(set, callbacks);
                set.insert(set.end(), t->star.begin(), t->star.end());
            }
            table_ = std::move(t);
        }
        cache.table = table_;
        cache.version = tableVersion_.load(std::memory_order_relaxed);
    }
    const auto& set = cache.table->find(e.Code);

    if (VerboseCallbackHandler) log(fmt::format("{} ({}) >> {}\n", e.Code, set.size(), dumpEvent(e)));

    const Duration limit = CallbackTimeout;
    if (limit.count() != 0) {
        e.Ctx = std::make_shared<sync::Context>(sync::Context::Clock::now() + limit);
    } else if (!e.Ctx || e.Ctx.use_count() != 1 || e.Ctx->deadline() || e.Ctx->done()) {
        // An event parsed into the same record again keeps its context when
        // nobody else holds it and it was never cancelled: as good as a new one.
        e.Ctx = std::make_shared<sync::Context>();
    }
    if (set.empty()) return;

    if (limit.count() == 0) {
        // No deadline: the dispatcher waits for all of them anyway, so they
        // run right here, one after another, unless one runs long or waits:
        // then the pool starts the rest on threads of their own. They run the
        // table's callables in place: no two dispatches of one registration
        // overlap here, as each waits for all of its callbacks.
        if (set.size() == 1) {
            invokeCallback(set.front().second, event);
            return;
        }
        auto run = [&](std::size_t i) { invokeCallback(set[i].second, event); };
        pool_->runAll(set.size(), run);
        return;
    }

    auto d = std::make_shared<Dispatch>();
    d->pending = set.size();
    d->finished.assign(set.size(), false);
    auto ctx = e.Ctx;
    // Late callbacks outlive this dispatch, so they get their own copy of the event.
    auto shared = std::make_shared<Event>(e);
    for (std::size_t i = 0; i < set.size(); ++i) {
        pool_->submit([this, d, i, ctx, shared, reg = set[i].second] {
            const auto start = std::chrono::steady_clock::now();
            try {
                reg.fn(shared.get());
            } catch (const std::exception& ex) {
                log(fmt::format("Callback {} threw: {}\n", callbackName(reg.name.get(), reg.fn), ex.what()));
            } catch (...) {
                log(fmt::format("Callback {} threw\n", callbackName(reg.name.get(), reg.fn)));
            }
            std::unique_lock lk(d->m);
            if (!d->abandoned) {
                d->finished[i] = true;
                if (d->pending.fetch_sub(1) == 1) d->cv.notify_one();
                return;
            }
            lk.unlock();
            auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
            log(fmt::format("Canceled callback {} finished in {} >> {}\n", callbackName(reg.name.get(), reg.fn),
                            formatDuration(took), dumpEvent(*shared)));
        });
    }
    std::unique_lock lk(d->m);
    if (d->cv.wait_until(lk, *ctx->deadline(), [&] { return d->pending == 0; })) {
        ctx->cancel();
        return;
    }
    d->abandoned = true;
    std::string names;
    std::size_t left = 0;
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (d->finished[i]) continue;
        if (left++) names += ", ";
        names += callbackName(set[i].second.name.get(), set[i].second.fn);
    }
    lk.unlock();
    ctx->cancel();
    log(fmt::format("Timeout while waiting for {} callback(s) to finish ({})\n", left, names));
}

}  // namespace irc
