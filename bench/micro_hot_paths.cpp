// Micro-benchmarks of the per-line hot paths.
#include <benchmark/benchmark.h>

#include "irc/connection.hpp"
#include "irc/protocol/parse.hpp"
#include "irc/session/session.hpp"

namespace irc {

// Gives a connection a write queue without a network, as the unit tests do.
struct ConnectionTestPeer {
    static std::shared_ptr<LineQueue> attachQueue(Connection& c, std::size_t capacity) {
        auto s = std::make_shared<Connection::Session>();
        s->pwrite = std::make_shared<LineQueue>(capacity);
        s->end = c.end_;
        std::lock_guard lk(c.sessionMu_);
        c.session_ = s;
        return s->pwrite;
    }
};

}  // namespace irc

namespace {

const char* kPlain = ":nick123!~user@host-42.example.net PRIVMSG #channel :hello there, how is the build going?\r\n";
const char* kTagged =
    "@time=2026-12-15T14:35:18.123Z;msgid=AbCdEf0123456789 :nick123!~user@host-42.example.net PRIVMSG #channel "
    ":hello there, how is the build going?\r\n";
const char* kNumeric = ":irc.example.net 353 me = #channel :@op +voice nick1 nick2 nick3 nick4\r\n";

void BM_ParsePlain(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(irc::parseToEvent(kPlain));
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ParsePlain);

void BM_ParseTagged(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(irc::parseToEvent(kTagged));
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ParseTagged);

void BM_ParseNumeric(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(irc::parseToEvent(kNumeric));
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ParseNumeric);

// The reader's way: every line parsed into the same Event record.
void BM_ParseReused(benchmark::State& st, const char* line) {
    irc::EventParser parser;
    irc::Event e;
    for (auto _ : st) {
        benchmark::DoNotOptimize(parser.parse(line, e));
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK_CAPTURE(BM_ParseReused, Plain, kPlain);
BENCHMARK_CAPTURE(BM_ParseReused, Tagged, kTagged);

// Dispatch of a PRIVMSG to 0, 1 or 3 callbacks, waiting for all of them.
void BM_RunCallbacks(benchmark::State& st) {
    auto c = irc::IRC("bench", "bench");
    std::atomic<long> n{0};
    for (int i = 0; i < st.range(0); ++i)
        c->AddCallback("PRIVMSG", [&](irc::Event*) { n.fetch_add(1, std::memory_order_relaxed); });
    auto proto = irc::parseToEvent(kPlain).value();
    for (auto _ : st) {
        irc::Event e = proto;
        c->RunCallbacks(&e);
    }
    st.SetItemsProcessed(st.iterations());
    if (n != st.iterations() * st.range(0)) st.SkipWithError("a callback did not run");
}
BENCHMARK(BM_RunCallbacks)->Arg(0)->Arg(1)->Arg(3)->UseRealTime();

// The same dispatch without the copy of the event: the reader dispatches the
// one record it parses every line into.
void BM_RunCallbacksReused(benchmark::State& st) {
    auto c = irc::IRC("bench", "bench");
    std::atomic<long> n{0};
    for (int i = 0; i < st.range(0); ++i)
        c->AddCallback("PRIVMSG", [&](irc::Event*) { n.fetch_add(1, std::memory_order_relaxed); });
    auto e = irc::parseToEvent(kPlain).value();
    for (auto _ : st) c->RunCallbacks(&e);
    st.SetItemsProcessed(st.iterations());
    if (n != st.iterations() * st.range(0)) st.SkipWithError("a callback did not run");
}
BENCHMARK(BM_RunCallbacksReused)->Arg(0)->Arg(1)->Arg(3)->UseRealTime();

// Queuing a PRIVMSG while another thread drains the queue, as the writer does.
void BM_PrivmsgQueueing(benchmark::State& st) {
    auto c = irc::IRC("bench", "bench");
    auto q = irc::ConnectionTestPeer::attachQueue(*c, 10);
    std::jthread drain([q](std::stop_token stop) {
        while (q->receive(stop)) {
        }
    });
    for (auto _ : st) c->Privmsg("#channel", "hello there, how is the build going?");
    st.SetItemsProcessed(st.iterations());
    q->close();
}
BENCHMARK(BM_PrivmsgQueueing)->UseRealTime();

void BM_MessageWithoutFormat(benchmark::State& st) {
    auto e = irc::parseToEvent(":n!u@h PRIVMSG #c :\x02" "bold\x02 and \x03" "04,12colour\x03 and \x1funder\x1f plain text")
                 .value();
    for (auto _ : st) benchmark::DoNotOptimize(e.MessageWithoutFormat());
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_MessageWithoutFormat);

}  // namespace
