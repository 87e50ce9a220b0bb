// The outcome of every operation: a value, or a failure with its message.
// Plain C++: the module raises failures as ValueError (or MemoryError).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kelvor {

// Why an operation produced no result. Raised as ValueError by the module,
// or as MemoryError when the buffer for the result could not be obtained.
struct Failure {
    std::string message;
    bool out_of_memory = false;

    static Failure no_memory(std::uint64_t bytes) {
        return {"Could not allocate " + std::to_string(bytes) + " bytes", true};
    }
};

// Either a value or a failure, never both.
template <class T>
class Outcome {
public:
    Outcome(T value) : v_(std::move(value)) {}
    Outcome(Failure failure) : v_(std::move(failure)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    Failure& failure() { return std::get<1>(v_); }
    const Failure& failure() const { return std::get<1>(v_); }

private:
    std::variant<T, Failure> v_;
};

}  // namespace kelvor
