#pragma once
// How a call ended, as one comparable text.
#include <exception>
#include <string>

#include "zav_worker/io/limits.h"

namespace test_support {

// "limit:<code>", "format:<reason>", "other:<text>", or `success` when
// `body` returns.
template <class F>
std::string outcome(F&& body, const std::string& success = "decoded") {
    try {
        body();
        return success;
    } catch (const zav_worker::io::LimitError& e) {
        return "limit:" + std::string(e.what());
    } catch (const zav_worker::io::FormatError& e) {
        return "format:" + std::string(e.what());
    } catch (const std::exception& e) {
        return "other:" + std::string(e.what());
    }
}

}  // namespace test_support
