#pragma once
// Coded failures of the phonology tables. The message is the snake_case code
// and nothing else: no cell text, path or symbol ever reaches it.
#include <functional>
#include <stdexcept>
#include <string>

namespace phonetic_core::transcription::phonology {

class PhonologyError : public std::invalid_argument {
public:
    explicit PhonologyError(const std::string& code) : std::invalid_argument(code), code_(code) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

// The caller asked to stop ("m14_cancelled").
class PhonologyCancelled : public PhonologyError {
public:
    PhonologyCancelled() : PhonologyError("m14_cancelled") {}
};

// Asked between steps whether to stop; empty: never.
using CancelCheck = std::function<bool()>;

}  // namespace phonetic_core::transcription::phonology
