// The value-or-error type of every operation that gives a result or a failure, and the
// macros that pass a failure on.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace tarvo {

// What kind of failure ended an operation: a message for the caller (raised as ValueError
// at the Python boundary), a stop the caller asked for (see StopRequest), or memory that ran
// short.
enum class FailureKind { message, stopped, out_of_memory };

// The text of a run that gave up because it was asked to stop.
inline constexpr std::string_view stopped_text = "the run was asked to stop";

// Why an operation gave no result: its kind and its text. A text alone is a message.
struct Failure {
    FailureKind kind = FailureKind::message;
    std::string message;

    explicit Failure(std::string text) : message(std::move(text)) {}
    explicit Failure(const char* text) : message(text) {}
    Failure(FailureKind failure_kind, std::string text) : kind(failure_kind), message(std::move(text)) {}

    // The failure of a run that stopped because it was asked to.
    static Failure stopped() { return Failure(FailureKind::stopped, std::string(stopped_text)); }
    // The failure of an allocation or of a size no memory can hold, described by `text`.
    static Failure out_of_memory(std::string text) { return Failure(FailureKind::out_of_memory, std::move(text)); }

    bool is_stop() const noexcept { return kind == FailureKind::stopped; }
    bool out_of_memory() const noexcept { return kind == FailureKind::out_of_memory; }

    // A failure equals a text when its message does, whatever its kind.
    friend bool operator==(const Failure& failure, std::string_view text) noexcept { return failure.message == text; }
    friend bool operator==(const Failure&, const Failure&) = default;
};

// Writes the failure's message (for test output).
std::ostream& operator<<(std::ostream& out, const Failure& failure);

template <class T>
using Expected = std::expected<T, Failure>;

using Error = std::unexpected<Failure>;

}  // namespace tarvo

#define TARVO_CONCAT_NAMES_(a, b) a##b
#define TARVO_CONCAT_NAMES(a, b) TARVO_CONCAT_NAMES_(a, b)

// Returns the failure of `expr` (an Expected) from the enclosing function, which returns an
// Expected too. `expr` is evaluated once.
#define TARVO_RETURN_IF_ERROR(expr)                                                                                    \
    do {                                                                                                               \
        if (auto&& tarvo_checked_ = (expr); !tarvo_checked_) return ::tarvo::Error(std::move(tarvo_checked_.error())); \
    } while (false)

// Evaluates `expr` (an Expected) once: returns its failure from the enclosing function, or
// moves its value into `lhs` (a declaration such as `auto name`, or an lvalue).
#define TARVO_ASSIGN_OR_RETURN(lhs, expr) \
    TARVO_ASSIGN_OR_RETURN_(TARVO_CONCAT_NAMES(tarvo_expected_, __LINE__), lhs, expr)
#define TARVO_ASSIGN_OR_RETURN_(tmp, lhs, expr)              \
    auto tmp = (expr);                                       \
    if (!tmp) return ::tarvo::Error(std::move(tmp.error())); \
    lhs = std::move(*tmp)
