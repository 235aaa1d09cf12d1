#pragma once
// The failure of every recording computation: a value error whose text is
// the user-facing message, shown unchanged.
#include <stdexcept>

namespace phonetic_core::recording {

class RecordingValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace phonetic_core::recording
