// Result<T, E>: a value or the error that prevented it, for services whose callers branch on
// failures instead of propagating them.
#pragma once

#include <utility>
#include <variant>

namespace tavrin::common {

// Holds either a value or an error in a variant. unexpected() wraps the error in a type of its
// own, so that a return statement can convert it to a failed Result while a plain value converts
// to a successful one.
template <typename E> struct Unexpected { E error; };

template <typename E> Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <typename T, typename E> class Result {
public:
    // The alternative is chosen by index, not by type, so T and E may both be std::string.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Result(Unexpected<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Throws std::bad_variant_access when the Result holds an error, so test it first.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

// The value, else the error's ToolError thrown (E has `to_tool_error()`): for callers that end the
// run on any failure.
template <typename T, typename E> T value_or_throw(Result<T, E>&& result) {
    if (!result) {
        throw result.error().to_tool_error();
    }
    return std::move(result).value();
}
template <typename T, typename E> const T& value_or_throw(const Result<T, E>& result) {
    if (!result) {
        throw result.error().to_tool_error();
    }
    return result.value();
}

} // namespace tavrin::common
