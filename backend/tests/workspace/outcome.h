#pragma once
// What a call under test ended with: the public code of a coded failure, or
// the message of any failure; "accepted" when it returned normally.
#include <exception>
#include <functional>
#include <string>

#include "zav_contracts/coded_error.h"

namespace workspace_test {

inline const std::string ACCEPTED = "accepted";

// The code (and, through `status`, the HTTP status) of the CodedError that
// `call` throws; other failures pass through.
inline std::string code_of(const std::function<void()>& call, int* status = nullptr) {
    try {
        call();
    } catch (const zav_worker::CodedError& e) {
        if (status) *status = e.status();
        return e.code();
    }
    return ACCEPTED;
}

// The message of whatever `call` throws.
inline std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return ACCEPTED;
}

}  // namespace workspace_test
