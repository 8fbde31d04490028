// Feeds arbitrary bytes to the line parser and checks what must hold for
// every input, parsed or refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "irc/protocol/parse.hpp"

namespace {

// Aborts with the name of the failed property, so the fuzzer keeps the input.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// Compares every field the checks below depend on.
bool sameEvent(const irc::Event& a, const irc::Event& b) {
    return a.Code == b.Code && a.Raw == b.Raw && a.Nick == b.Nick && a.User == b.User && a.Host == b.Host &&
           a.Source == b.Source && a.Arguments == b.Arguments && a.Tags == b.Tags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exactly sized copy: ASan flags any read past the last byte.
    std::unique_ptr<char[]> exact(new char[size == 0 ? 1 : size]);
    if (size) std::memcpy(exact.get(), data, size);
    const std::string_view line(exact.get(), size);

    std::string_view want = line;
    // Strips one trailing LF and then one trailing CR. For example, "a\r\n" becomes "a", while
    // "a\n\r" becomes "a\n".
    if (!want.empty() && want.back() == '\n') want.remove_suffix(1);
    if (!want.empty() && want.back() == '\r') want.remove_suffix(1);

    const auto r = irc::parseToEvent(line);
    // Lines shorter than 5 bytes after stripping must be refused.
    if (want.size() < 5) check(!r.ok(), "a line under 5 bytes parsed");
    if (!r.ok()) {
        check(r.error().message == "malformed msg from server", "unexpected error text");
        // A refused line of 5 bytes or more must start with '@' or ':'.
        check(want.size() < 5 || want.front() == '@' || want.front() == ':', "refused a line without tags/source");
    } else {
        const irc::Event& e = r.value();
        check(e.Raw == want, "Raw is not the line less LF then CR");
        check(e.Message() == (e.Arguments.empty() ? std::string() : e.Arguments.back()),
              "Message() is not the last argument");
        check(e.Tags.has_value() == (want.front() == '@'), "Tags present iff the line starts with '@'");
        for (char c : e.Code) check(!(c >= 'a' && c <= 'z'), "lower-case ASCII left in Code");
        std::size_t total = e.Source.size();
        for (const auto& a : e.Arguments) total += a.size();
        // Source and arguments together cannot be longer than the stripped line.
        check(total <= want.size(), "pieces longer than the line");
        check(e.Nick.size() + e.User.size() + e.Host.size() <= e.Source.size(), "nick/user/host outgrow source");
        if (e.Tags) {
            for (const auto& [k, v] : *e.Tags) check(k.size() + v.size() < want.size(), "tag outgrows the line");
        }

        // The same bytes followed by unrelated ones must parse the same.
        std::string padded(line);
        padded += " :x\r\n@";
        // Parsing only the first size bytes must give the same event.
        const auto again = irc::parseToEvent(std::string_view(padded).substr(0, size));
        check(again.ok() && sameEvent(again.value(), e), "result depends on bytes past the end");
    }

    // Unescaping the whole line must never lengthen it, and it must leave a line without a
    // backslash unchanged.
    const std::string unescaped = irc::unescapeTagValue(line);
    check(unescaped.size() <= size, "unescaping grew the value");
    if (line.find('\\') == std::string_view::npos) check(unescaped == line, "value without backslash changed");
    return 0;
}
