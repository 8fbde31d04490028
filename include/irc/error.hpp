// Error values: failures are returned, never thrown across the public API.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace irc {

// One failure with its message text.
struct Error {
    std::string message;

    // The message, named like std::exception's for familiarity.
    const std::string& what() const noexcept { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

// The outcome of an operation that returns nothing: empty on success.
using Status = std::optional<Error>;

// A value or the error that prevented it.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
    Result(Error error) : v_(std::move(error)) {}      // NOLINT: implicit by design

    // True when it holds a value. Like any value type: concurrent reads only.
    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // The value; throws std::bad_variant_access when it holds an error.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }

    // The error; throws std::bad_variant_access when it holds a value.
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace irc
