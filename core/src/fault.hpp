// Failure values shared by every layer.
//
// InternalFault is thrown when an invariant of the system is violated (a buffer
// or shape disagreement, an index outside a table). The call that hit it is
// abandoned; the Python binding writes a diagnostic line and raises the
// dedicated BaseException subclass carrying `message`.
//
// LoadError is the value returned by everything that can fail while loading a
// model (container, configuration, assembly); it carries exactly the message
// that reaches the caller.
//
// Memory that cannot be had is std::bad_alloc; a std::length_error (a size
// beyond what a container can hold) is turned into one where it leaves the
// engine, by length_errors_as_bad_alloc.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace tovrel {

struct InternalFault {
    std::string message;
};

// Throws InternalFault with the given message.
[[noreturn]] void internal_fault(std::string message);

// Throws InternalFault with `message` unless `condition` holds.
inline void check(bool condition, const char* message) {
    if (!condition) internal_fault(message);
}

struct LoadError {
    std::string message;
};

// Throws `LoadError{message}` as an exception. Used by the readers of a
// file's parts for a defect of the file found deep inside them; every loading
// entry point that returns Loaded<T> catches it and returns it as its result,
// so it never travels further than that.
[[noreturn]] void load_failure(std::string message);

// Runs `body` and returns its result; a std::length_error it throws leaves as
// std::bad_alloc.
template <class F>
auto length_errors_as_bad_alloc(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::length_error&) {
        throw std::bad_alloc();
    }
}

// Either a loaded value or the error that stopped loading.
template <class T>
class Loaded {
public:
    Loaded(T value) : v_(std::move(value)) {}
    Loaded(LoadError error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const LoadError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, LoadError> v_;
};

}  // namespace tovrel
