// Error values and internal faults shared by every part of the engine.
//
// Fallible operations return Result<T>: either the value or an Error whose
// kind selects the Python exception type and whose text is the exact
// user-facing message. Violated invariants are not errors but faults: they
// throw quelvane::Fault, which only the Python boundary catches.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace quelvane {

enum class ErrorKind : std::uint8_t {
    Value,     // ValueError: every domain failure
    Type,      // TypeError: argument of the wrong type
    Overflow,  // OverflowError: unsigned count out of range
    Os,        // OSError: calibrant file reading
    Borrow,    // RuntimeError: conflicting calls on one object
    Stop,      // StopIteration
    Internal,  // the binding layer's fault exception
};

struct Error {
    ErrorKind kind = ErrorKind::Value;
    std::string text;
    // Opaque payload the Python layer uses to carry an exception object
    // through core code unchanged; the core never looks at it.
    std::shared_ptr<void> payload;

    static Error value(std::string t) { return {ErrorKind::Value, std::move(t), {}}; }
    static Error type(std::string t) { return {ErrorKind::Type, std::move(t), {}}; }
    static Error overflow(std::string t) { return {ErrorKind::Overflow, std::move(t), {}}; }
    static Error os(std::string t) { return {ErrorKind::Os, std::move(t), {}}; }
    static Error internal(std::string t) { return {ErrorKind::Internal, std::move(t), {}}; }
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail(Error::value("..."));`
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A violated internal invariant (poisoned lock, mask of the wrong shape during
// integration, impossible state). Thrown where detected; the Python boundary
// turns it into the BaseException-derived fault class with this text.
class Fault : public std::runtime_error {
public:
    explicit Fault(const std::string& text) : std::runtime_error(text) {}
};

[[noreturn]] inline void fault(const std::string& text) { throw Fault(text); }

// Index-out-of-bounds fault in the wording users see for slice checks.
[[noreturn]] void fault_index(std::size_t index, std::size_t len);

}  // namespace quelvane
