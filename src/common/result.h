#pragma once
// What a call that may fail gives back: its value, or why it failed, as a
// UTF-8 text for a console line or the operator's log. Exceptions stay for
// what the program cannot go on from. Debian's compilers offer no
// std::expected in C++17, hence this small type of our own.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarn {

// A failure on its way into a Result: `return fail("cannot read " + path);`.
struct Failure {
    std::string reason;
};
inline Failure fail(std::string reason) { return Failure{std::move(reason)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    template <typename U = T, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                          !std::is_same_v<std::decay_t<U>, Failure> &&
                                                          !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.reason)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only on success (std::bad_variant_access otherwise).
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }
    T value_or(T fallback) && { return ok() ? std::move(*this).value() : std::move(fallback); }

    // Why it failed; "" on success.
    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<1>(state_);
    }

private:
    std::variant<T, std::string> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;  // success
    Result(Failure failure) : error_(std::move(failure.reason)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    // Why it failed; "" on success.
    const std::string& error() const {
        static const std::string none;
        return error_ ? *error_ : none;
    }

private:
    std::optional<std::string> error_;
};

}  // namespace tarn
