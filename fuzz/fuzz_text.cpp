// Formatting-code stripping, Go quoting and the Latin-1 transforms on
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "irc/encoding.hpp"
#include "irc/protocol/format.hpp"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

bool isCodeByte(char c) {
    return c == '\x02' || c == '\x03' || c == '\x0F' || c == '\x16' || c == '\x1D' || c == '\x1E' || c == '\x1F';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<char[]> exact(new char[size == 0 ? 1 : size]);
    if (size) std::memcpy(exact.get(), data, size);
    const std::string_view in(exact.get(), size);

    // Every code byte starts a match, so none survives and a second pass changes nothing.
    const std::string stripped = irc::stripFormatting(in);
    check(stripped.size() <= size, "stripping grew the text");
    for (char c : stripped) check(!isCodeByte(c), "a formatting byte survived");
    check(irc::stripFormatting(stripped) == stripped, "stripping is not idempotent");
    for (std::size_t i = 0; i < size; ++i) check(irc::matchFormatCode(in, i) <= 6, "code longer than 6 bytes");

    const std::string q = irc::quoteGo(in);
    check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted form not in quotes");
    for (std::size_t i = 0; i < q.size();) {
        char32_t cp = 0;
        const std::size_t n = irc::decodeUtf8(q, i, cp);
        check(n != 0, "quoted form is not valid UTF-8");
        check(!(cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)), "control character in quoted form");
        i += n;
    }

    // Latin-1: decoding any bytes then encoding gives them back, and the encoder
    // gives the same output however its input is cut.
    const auto latin1 = irc::Latin1Encoding();
    const std::string text = latin1->NewDecoder()->Transform(in, true);
    check(latin1->NewEncoder()->Transform(text, true) == in, "Latin-1 round trip failed");
    const std::string whole = latin1->NewEncoder()->Transform(in, true);
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    auto enc = latin1->NewEncoder();
    std::string parts = enc->Transform(in.substr(0, cut), false);
    parts += enc->Transform(in.substr(cut), true);
    check(parts == whole, "Latin-1 encoder depends on chunking");
    return 0;
}
