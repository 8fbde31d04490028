// Character encodings between the server's bytes and the library's text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace irc {

// A streaming transform; `final` marks the end of the stream. A transform may
// keep an incomplete sequence for the next call. Not thread-safe: each
// reader or writer owns its own.
class Transformer {
public:
    virtual ~Transformer() = default;
    // Forgets any incomplete sequence kept from earlier calls.
    virtual void Reset() = 0;
    // The transformed bytes of `in`; never fails: what cannot be mapped is
    // replaced (see each encoding), an incomplete tail is kept unless `final`.
    virtual std::string Transform(std::string_view in, bool final) = 0;
};

// Makes the decoder (server bytes to text) and the encoder (text to server
// bytes) of one encoding. The identity encoding passes bytes unchanged.
// Implementations must be thread-safe: one Encoding serves every session.
class Encoding {
public:
    virtual ~Encoding() = default;
    // A fresh transformer each call, never null.
    virtual std::unique_ptr<Transformer> NewDecoder() const = 0;
    virtual std::unique_ptr<Transformer> NewEncoder() const = 0;
    // True for an encoding that changes nothing; lets the reader and writer skip it.
    virtual bool IsIdentity() const { return false; }
};

// The identity encoding (shared, stateless).
std::shared_ptr<const Encoding> IdentityEncoding();

// ISO 8859-1 (shared, stateless): decodes every byte to the code point of the
// same value; encodes code points above U+00FF and invalid UTF-8 as '?'.
std::shared_ptr<const Encoding> Latin1Encoding();

}  // namespace irc
