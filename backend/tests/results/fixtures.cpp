#include "results/fixtures.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>

#include <sqlite3.h>
#include <zip.h>

#include "zav_contracts/sha256.h"

namespace results_test {

using zav_worker::io::ExportRow;
using zav_worker::io::ExportValue;

ExportTable analysis_like_table(std::size_t rows, std::size_t numbers) {
    ExportTable table;
    table.columns.push_back("Time_s");
    table.kinds.push_back("number");
    for (std::size_t c = 0; c < numbers; ++c) {
        table.columns.push_back("P" + std::to_string(c) + " (dB)");
        table.kinds.push_back("number");
    }
    table.columns.insert(table.columns.end(), {"text_phone", "notes"});
    table.kinds.insert(table.kinds.end(), {"text", "text"});
    const std::array<std::string, 8> texts{"a", "=1+1", "元音 ɑː", " padded ", "tab\there", "two\nlines\r\nend",
                                           "", "<&\"'>"};
    for (std::size_t r = 0; r < rows; ++r) {
        ExportRow row;
        row.emplace_back(static_cast<double>(r) * 0.005);
        for (std::size_t c = 0; c < numbers; ++c) {
            const std::size_t k = r * 31 + c * 7;
            if (k % 23 == 0) {
                row.emplace_back(std::monostate{});
            } else if (k % 101 == 0) {
                row.emplace_back(std::string("+Infinity"));
            } else if (k % 103 == 0) {
                row.emplace_back(std::string("-Infinity"));
            } else {
                row.emplace_back((static_cast<double>(k % 997) - 400.0) / 7.0 + 1e-9 * static_cast<double>(c));
            }
        }
        row.emplace_back(texts[r % texts.size()]);
        if (r % 5 == 0) {
            row.emplace_back(std::monostate{});
        } else {
            row.emplace_back(texts[(r * 3) % texts.size()]);
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}

std::map<std::string, std::string> unzip(const std::vector<std::uint8_t>& package) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) throw std::runtime_error("not a package");
    std::map<std::string, std::string> members;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        std::string data(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, data.data(), data.size());
        zip_fclose(file);
        members[stat.name] = std::move(data);
    }
    zip_discard(archive);
    return members;
}

std::vector<std::uint8_t> zip(const std::map<std::string, std::string>& members,
                              const std::vector<std::string>& encrypt) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    zip_source_keep(out);
    for (const auto& [name, data] : members) {
        zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error("zip_file_add");
        if (std::find(encrypt.begin(), encrypt.end(), name) != encrypt.end() &&
            zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE, "secret") != 0) {
            throw std::runtime_error("zip_file_set_encryption");
        }
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
    zip_stat_t stat;
    zip_source_stat(out, &stat);
    std::vector<std::uint8_t> bytes(stat.size);
    zip_source_open(out);
    zip_source_read(out, bytes.data(), bytes.size());
    zip_source_close(out);
    zip_source_free(out);
    return bytes;
}

std::vector<std::uint8_t> sqlite_image(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : "?";
        sqlite3_free(message);
        sqlite3_close(db);
        throw std::runtime_error("fixture SQL: " + text);
    }
    sqlite3_int64 size = 0;
    unsigned char* image = sqlite3_serialize(db, "main", &size, 0);
    std::vector<std::uint8_t> bytes(image, image + size);
    sqlite3_free(image);
    sqlite3_close(db);
    return bytes;
}

TempDir::TempDir()
    : path_(std::filesystem::temp_directory_path() / ("zav-results-" + zav_worker::random_uuid())) {
    std::filesystem::create_directories(path_);
}
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::pair<std::string, int> run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) throw std::runtime_error("popen");
    std::string output;
    std::array<char, 65536> buffer;
    while (const std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), n);
    const int status = pclose(pipe.release());
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace results_test
