#pragma once
// The service entries' command-line options: "--name value" or
// "--name=value", read in order.
//
//   OptionCursor cursor(args);
//   while (cursor.next()) {
//       if (cursor.name() == "--port") options.port = port_argument(cursor.take());
//       else throw UsageError("unrecognized arguments: " + cursor.argument());
//   }
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zav_api {

// A wrong command line: the entry prints its usage and this text and exits
// with status 2.
class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The exit status of a wrong command line.
inline constexpr int EXIT_USAGE = 2;

// Prints `usage`, then "zav: error: " and the error's text, to standard
// error; returns EXIT_USAGE for the entry to exit with.
int usage_failure(std::string_view usage, const UsageError& error);

class OptionCursor {
public:
    explicit OptionCursor(const std::vector<std::string>& args) : args_(args) {}

    // Moves to the next argument; false after the last.
    bool next();
    // The option's name ("--port" of "--port=8000").
    const std::string& name() const { return name_; }
    // Whether the value came with the name ("--name=value").
    bool has_inline_value() const { return value_.has_value(); }
    // The argument as given.
    const std::string& argument() const { return args_[index_]; }
    // The option's value: the text after "=", else the next argument.
    std::string take();

private:
    const std::vector<std::string>& args_;
    std::size_t index_ = 0;
    bool started_ = false;
    std::string name_;
    std::optional<std::string> value_;
};

// A TCP port in decimal digits (0 to 65535), else a UsageError naming --port.
unsigned short port_argument(const std::string& text);

}  // namespace zav_api
