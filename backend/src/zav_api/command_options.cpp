#include "zav_api/command_options.h"

#include <cstdio>
#include <exception>
#include <string>

namespace zav_api {

int usage_failure(std::string_view usage, const UsageError& error) {
    std::fprintf(stderr, "%.*szav: error: %s\n", static_cast<int>(usage.size()), usage.data(), error.what());
    return EXIT_USAGE;
}

bool OptionCursor::next() {
    if (started_) ++index_;
    started_ = true;
    if (index_ >= args_.size()) return false;
    name_ = args_[index_];
    value_.reset();
    if (const auto eq = name_.find('='); name_.starts_with("--") && eq != std::string::npos) {
        value_ = name_.substr(eq + 1);
        name_ = name_.substr(0, eq);
    }
    return true;
}

std::string OptionCursor::take() {
    if (value_) return *value_;
    if (index_ + 1 >= args_.size()) throw UsageError("argument " + name_ + ": expected one argument");
    return args_[++index_];
}

unsigned short port_argument(const std::string& text) {
    constexpr unsigned long MAX_PORT = 65535;
    std::size_t used = 0;
    unsigned long port = 0;
    try {
        port = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.empty() || used != text.size() || port > MAX_PORT) {
        throw UsageError("argument --port: invalid int value: '" + text + "'");
    }
    return static_cast<unsigned short>(port);
}

}  // namespace zav_api
