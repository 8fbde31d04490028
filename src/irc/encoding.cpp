#include "irc/encoding.hpp"

#include <cstddef>

#include "irc/protocol/format.hpp"

namespace irc {

namespace {

class IdentityTransformer final : public Transformer {
public:
    void Reset() override {}
    std::string Transform(std::string_view in, bool) override { return std::string(in); }
};

class Identity final : public Encoding {
public:
    std::unique_ptr<Transformer> NewDecoder() const override { return std::make_unique<IdentityTransformer>(); }
    std::unique_ptr<Transformer> NewEncoder() const override { return std::make_unique<IdentityTransformer>(); }
    bool IsIdentity() const override { return true; }
};

// Every Latin-1 byte is the code point of the same value.
class Latin1Decoder final : public Transformer {
public:
    void Reset() override {}
    std::string Transform(std::string_view in, bool) override {
        std::string out;
        out.reserve(in.size() + in.size() / 4);
        for (char c : in) appendUtf8(out, static_cast<unsigned char>(c));
        return out;
    }
};

// Length of the UTF-8 sequence that `s` begins, when `s` is a proper prefix
// of a well-formed one (so more bytes may complete it); 0 otherwise.
std::size_t incompleteSequence(std::string_view s) {
    if (s.empty()) return 0;
    const auto [len, lo, hi] = utf8Lead(static_cast<unsigned char>(s[0]));
    if (len == 0 || s.size() >= len) return 0;
    for (std::size_t k = 1; k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return 0;
    }
    return len;
}

// Text to Latin-1: code points above U+00FF and bytes that are not UTF-8
// become '?'. A sequence cut by the end of a chunk waits for the next one.
class Latin1Encoder final : public Transformer {
public:
    void Reset() override { pending_.clear(); }
    std::string Transform(std::string_view in, bool final) override {
        std::string buf;
        if (!pending_.empty()) {
            buf = std::move(pending_);
            pending_.clear();
            buf.append(in);
            in = buf;
        }
        std::string out;
        out.reserve(in.size());
        for (std::size_t i = 0; i < in.size();) {
            char32_t cp = 0;
            const std::size_t n = decodeUtf8(in, i, cp);
            if (n == 0) {
                if (!final && incompleteSequence(in.substr(i)) != 0) {
                    pending_.assign(in.substr(i));
                    break;
                }
                out.push_back('?');
                ++i;
                continue;
            }
            out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
            i += n;
        }
        return out;
    }

private:
    std::string pending_;
};

class Latin1 final : public Encoding {
public:
    std::unique_ptr<Transformer> NewDecoder() const override { return std::make_unique<Latin1Decoder>(); }
    std::unique_ptr<Transformer> NewEncoder() const override { return std::make_unique<Latin1Encoder>(); }
};

}  // namespace

std::shared_ptr<const Encoding> IdentityEncoding() {
    static const std::shared_ptr<const Encoding> kIdentity = std::make_shared<Identity>();
    return kIdentity;
}

std::shared_ptr<const Encoding> Latin1Encoding() {
    static const std::shared_ptr<const Encoding> kLatin1 = std::make_shared<Latin1>();
    return kLatin1;
}

}  // namespace irc
