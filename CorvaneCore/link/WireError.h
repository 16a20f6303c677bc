#pragma once
// The wire layers (frames, messages, Noise) report failures as small enumerations without text;
// this wraps one such value so it can be thrown and still be caught as a std::exception.
#include <exception>

namespace corvane {

template <class Kind>
struct WireError : std::exception {
    Kind kind;
    explicit WireError(Kind k) noexcept : kind(k) {}
};

}  // namespace corvane
