// The callback table and the dispatch of one event to its callbacks.
#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <typeinfo>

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

// What the callbacks of one dispatch share with the dispatcher; it outlives
// the dispatch when callbacks run past a time-out.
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

std::int64_t Connection::AddCallback(std::string_view code, Callback callback, std::string name) {
    std::string key = upperCommand(code);
    std::lock_guard lk(eventsMutex_);
    std::int64_t id = idCounter_++;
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
    if (it->second.erase(id) == 1) return true;
    lk.unlock();
    log(fmt::format("Event found, but no callback found at id {}\n", id));
    return false;
}

void Connection::ClearCallback(std::string_view code) {
    std::string key = upperCommand(code);
    std::lock_guard lk(eventsMutex_);
    if (auto it = events_.find(key); it != events_.end()) it->second.clear();
}

bool Connection::ReplaceCallback(std::string_view code, std::int64_t id, Callback callback) {
    std::string key = upperCommand(code);
    std::lock_guard lk(eventsMutex_);
    auto it = events_.find(key);
    if (it == events_.end()) return false;
    auto cb = it->second.find(id);
    if (cb == it->second.end()) return false;
    cb->second.fn = std::move(callback);
    return true;
}

void Connection::RunCallbacks(Event* event) {
    Event& e = *event;
    if (!recogniseCTCP(e, Log.get())) return;

    // A private copy: callbacks may add or remove callbacks while they run.
    std::vector<std::pair<std::int64_t, Registered>> set;
    {
        std::lock_guard lk(eventsMutex_);
        auto copy = [&](const CallbackMap& m) {
            for (const auto& [id, reg] : m) {
                auto pos = std::find_if(set.begin(), set.end(), [id = id](const auto& p) { return p.first == id; });
                if (pos == set.end()) set.emplace_back(id, reg);
                else pos->second = reg;
            }
        };
        if (auto it = events_.find(e.Code); it != events_.end()) copy(it->second);
        if (auto it = events_.find(std::string_view("*")); it != events_.end()) copy(it->second);
    }

    if (VerboseCallbackHandler) log(fmt::format("{} ({}) >> {}\n", e.Code, set.size(), dumpEvent(e)));

    const Duration limit = CallbackTimeout;
    e.Ctx = limit.count() == 0 ? std::make_shared<sync::Context>()
                               : std::make_shared<sync::Context>(sync::Context::Clock::now() + limit);
    if (set.empty()) return;

    auto invoke = [this](const Registered& reg, Event* ev) {
        try {
            reg.fn(ev);
        } catch (const std::exception& ex) {
            log(fmt::format("Callback {} threw: {}\n", callbackName(reg.name.get(), reg.fn), ex.what()));
        } catch (...) {
            log(fmt::format("Callback {} threw\n", callbackName(reg.name.get(), reg.fn)));
        }
    };

    if (limit.count() == 0) {
        // No deadline: the dispatcher waits for all of them anyway, so the last
        // callback runs right here and only the others need a pool thread.
        if (set.size() == 1) {
            invoke(set.front().second, event);
            return;
        }
        auto d = std::make_shared<Dispatch>();
        d->pending = set.size() - 1;
        for (std::size_t i = 0; i + 1 < set.size(); ++i) {
            pool_->submit([d, reg = set[i].second, event, &invoke] {
                invoke(reg, event);
                if (d->pending.fetch_sub(1) == 1) {
                    std::lock_guard lk(d->m);
                    d->cv.notify_one();
                }
            });
        }
        invoke(set.back().second, event);
        // Short callbacks finish within microseconds: watch before sleeping.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (d->pending.load() != 0 && std::chrono::steady_clock::now() < until) {
        }
        std::unique_lock lk(d->m);
        d->cv.wait(lk, [&] { return d->pending.load() == 0; });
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
