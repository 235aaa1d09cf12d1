#pragma once
// Tables, packages and databases the result-file tests make for themselves.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/outcome.h"
#include "zav_worker/io/parameter_exports.h"

namespace results_test {

using zav_worker::io::ExportTable;

// An analysis-like table: Time_s on a 5 ms grid, `numbers` numeric columns
// with nulls and infinities sprinkled in, then the text columns
// "text_phone" and "notes" (a formula-looking text, CJK, padding, tab and
// line breaks, empties and nulls).
ExportTable analysis_like_table(std::size_t rows, std::size_t numbers);

// The members of a ZIP package (name -> bytes), and a package made of them
// (deflated; `encrypt` names members stored with traditional encryption).
std::map<std::string, std::string> unzip(const std::vector<std::uint8_t>& package);
std::vector<std::uint8_t> zip(const std::map<std::string, std::string>& members,
                              const std::vector<std::string>& encrypt = {});

// An SQLite database image made by running `sql` on an empty database.
std::vector<std::uint8_t> sqlite_image(const std::string& sql);

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes bytes to a file.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// Runs a shell command; answers its standard output and exit status.
std::pair<std::string, int> run(const std::string& command);
// The outcome of a call: "ok", "limit:<code>", "format:<reason>" or "other:<text>".
template <class F>
std::string outcome(F&& body) {
    return test_support::outcome(std::forward<F>(body), "ok");
}

}  // namespace results_test
