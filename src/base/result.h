// Result<T>: a value or one error text. Every operation of the back end that
// can fail returns one; the text is what the page finally shows, so layers
// compose it by adding their fixed prefix and otherwise pass it on unchanged.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ql {

struct Error {
    std::string text;
};

inline Error error(std::string text) {
    return Error{std::move(text)};
}

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    T const& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    T const& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }

    std::string const& error_text() const {
        assert(!ok());
        return std::get<1>(state_).text;
    }
    Error take_error() && {
        assert(!ok());
        return std::get<1>(std::move(state_));
    }

    // The same result with `prefix` put in front of its error text, if any:
    // how a layer that owns a message such as "Failed to fetch listfile: " wraps
    // the text of the layer below.
    Result prefixed(std::string_view prefix) && {
        if (!ok()) return Error{std::string(prefix) + std::get<1>(state_).text};
        return std::move(*this);
    }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error failure) : failure_(std::move(failure)) {}

    bool ok() const { return !failure_.has_value(); }
    explicit operator bool() const { return ok(); }
    std::string const& error_text() const {
        assert(!ok());
        return failure_->text;
    }
    Error take_error() && {
        assert(!ok());
        return std::move(*failure_);
    }
    Result prefixed(std::string_view prefix) && {
        if (failure_) failure_->text.insert(0, prefix);
        return std::move(*this);
    }

private:
    std::optional<Error> failure_;
};

}  // namespace ql

// Propagation helpers. Plain statements (no statement expressions) so that
// they build with every compiler the launcher targets.
#define QL_CONCAT_INNER(a, b) a##b
#define QL_CONCAT(a, b) QL_CONCAT_INNER(a, b)

#define QL_TRY_IMPL(tmp, lhs, expr, ret)            \
    auto tmp = (expr);                              \
    if (!tmp.ok()) ret std::move(tmp).take_error(); \
    lhs = std::move(tmp).value()

// QL_TRY(auto x, f());        in plain functions
// QL_CO_TRY(auto x, co_await f());  in coroutines
#define QL_TRY(lhs, expr) QL_TRY_IMPL(QL_CONCAT(ql_try_, __LINE__), lhs, expr, return )
#define QL_CO_TRY(lhs, expr) QL_TRY_IMPL(QL_CONCAT(ql_try_, __LINE__), lhs, expr, co_return )

// For Result<void>.
#define QL_TRY_VOID_IMPL(tmp, expr, ret) \
    if (auto tmp = (expr); !tmp.ok()) ret std::move(tmp).take_error()
#define QL_CHECK(expr) QL_TRY_VOID_IMPL(QL_CONCAT(ql_check_, __LINE__), expr, return )
#define QL_CO_CHECK(expr) QL_TRY_VOID_IMPL(QL_CONCAT(ql_check_, __LINE__), expr, co_return )
