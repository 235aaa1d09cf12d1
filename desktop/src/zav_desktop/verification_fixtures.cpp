/*
 * Builds a small set of input files in memory from fixed formulas, writes them into a new folder
 * and later tells by digest whether one has changed. Each builder returns the raw bytes of one
 * format, and research_inputs gathers them under their file names. write_research_inputs hashes
 * the bytes it meant to write while input_digests hashes what is on disk, so comparing the two
 * maps shows a changed or missing file.
 */
#include "zav_desktop/verification_fixtures.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <stdlib.h>
#include <unistd.h>

#include "phonetic_core/spec2wav/common.h"
#include "zav_desktop/riff_wave.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_worker/spectrogram_audio_child.h"

namespace fs = std::filesystem;

namespace zav_desktop::verification {

namespace {

// Shared by the workbook and the SQLite table; the M02/M09 check expects exactly 100 table rows.
constexpr int ROWS = 100;
constexpr std::string_view NASAL_HIGH = "ɑ̃˥";
constexpr std::string_view HIGH_LOW = "i˩";

std::string spectrogram_png() {
    phonetic_core::spec2wav::Gray gray(65, 100, 255);
    for (std::size_t c = 0; c < gray.cols; ++c) {
        for (std::size_t r = 23; r <= 25; ++r) gray.at(r, c) = 40;
        for (std::size_t r = 43; r <= 45; ++r) gray.at(r, c) = 0;
    }
    const auto bytes = zav_worker::spectrogram_audio_child::encode_gray_png(gray);
    return {bytes.begin(), bytes.end()};
}

// One second at 8,000 Hz, 16-bit mono PCM.
std::string tone_wav() {
    constexpr std::uint32_t rate = 8'000;
    std::string data;
    for (std::uint32_t i = 0; i < rate; ++i) {
        // The sine repeats every 40 samples. At i = 10 it peaks at 12,000 (0x2EE0), stored low
        // byte first as E0 2E.
        const auto sample = static_cast<std::int16_t>(std::lround(12'000.0 * std::sin(2.0 * M_PI * 200.0 * i / rate)));
        data.push_back(static_cast<char>(sample & 0xff));
        data.push_back(static_cast<char>((sample >> 8) & 0xff));
    }
    return riff_wav(data, 1, 16, rate, 1);
}

std::string tone_xlsx() {
    namespace io = zav_worker::io;
    io::ExportTable table;
    table.columns = {"Time_s", "pF0", "rF0", "Intensity", "H1*-H2*", "TextGrid"};
    table.kinds = {"number", "number", "number", "number", "number", "text"};
    // Cells go in the order of `columns`. Row 45 holds 0.45, 204.5, an empty rF0, 60.45, 4.0 and
    // the second label.
    for (int i = 0; i < ROWS; ++i) {
        io::ExportRow row;
        row.emplace_back(i / 100.0);
        row.emplace_back(200.0 + i / 10.0);
        // An empty cell, not a zero, so a reader has to carry a missing number through.
        if (i >= 40 && i <= 50) row.emplace_back(std::monostate{});
        else row.emplace_back(201.0);
        row.emplace_back(60.0 + i / 100.0);
        row.emplace_back(4.0);
        row.emplace_back(std::string(i < 50 ? NASAL_HIGH : HIGH_LOW));
        table.rows.push_back(std::move(row));
    }
    const auto bytes = io::write_workbook(table, io::Limits());
    return {bytes.begin(), bytes.end()};
}

std::string tone_textgrid() {
    return "File type = \"ooTextFile\"\n"
           "Object class = \"TextGrid\"\n"
           "\n"
           "0\n1\n<exists>\n1\n"
           "\"IntervalTier\"\n\"word\"\n0\n1\n3\n"
           "0\n0.1\n\"\"\n"
           "0.1\n0.3\n\"" + std::string(NASAL_HIGH) + "\"\n"
           "0.3\n1\n\"long interval\"\n";
}

// SQLite writes a file: the table is built in a temporary one whose bytes
// are read back before it is removed.
std::string tone_sqlite() {
    std::string pattern = (fs::temp_directory_path() / "zav-tone-XXXXXX").string();
    const int handle = ::mkstemp(pattern.data());
    if (handle < 0) throw std::runtime_error("Cannot make a temporary parameter file");
    ::close(handle);
    const fs::path path(pattern);
    // mkstemp only reserves a unique name; its empty file goes away so that the database is
    // created from nothing.
    fs::remove(path);
    std::string bytes;
    try {
        {
            zav_worker::db::SqliteConnection db(path, zav_worker::db::SqliteMode::create);
            std::string script =
                "CREATE TABLE params (Time_s REAL, pF0 REAL, rF0 REAL, Intensity REAL, TextGrid TEXT);\nBEGIN;\n";
            for (int i = 0; i < ROWS; ++i) {
                char line[160];
                // With %.17g each double reads back as exactly the same value. Unlike the
                // workbook, all rows carry the first label.
                std::snprintf(line, sizeof line, "INSERT INTO params VALUES (%.17g, %.17g, 201.0, 60.0, '%s');\n",
                              i / 100.0, 200.0 + i / 10.0, std::string(NASAL_HIGH).c_str());
                script += line;
            }
            script += "COMMIT;\n";
            db.execute_script(script);
        }
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (...) {
        fs::remove(path);
        throw;
    }
    fs::remove(path);
    return bytes;
}

}  // namespace

std::map<std::string, std::string> research_inputs(bool repair) {
    std::map<std::string, std::string> out{
        {"spectrogram.png", spectrogram_png()}, {"tone.wav", tone_wav()}, {"tone.xlsx", tone_xlsx()}};
    if (repair) {
        out["tone.TextGrid"] = tone_textgrid();
        out["tone.zav.sqlite"] = tone_sqlite();
    }
    return out;
}

std::map<std::string, std::string> write_research_inputs(const fs::path& folder, bool repair) {
    // create_directory answers false for an existing folder, so files of an earlier run are never
    // mixed in. The parent folder must already exist.
    if (!fs::create_directory(folder)) throw std::runtime_error("Input folder already exists: " + folder.string());
    std::map<std::string, std::string> digests;
    for (const auto& [name, bytes] : research_inputs(repair)) {
        std::ofstream out(folder / name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing before the test makes a failed final flush count as a write error too.
        out.close();
        if (!out) throw std::runtime_error("Cannot write input " + name);
        digests[name] = zav_worker::sha256_hex(bytes);
    }
    return digests;
}

std::map<std::string, std::string> input_digests(const fs::path& folder, const std::map<std::string, std::string>& names) {
    std::map<std::string, std::string> out;
    // Only the keys matter, so the map from write_research_inputs can be passed as it is. Files
    // added to the folder under other names go unnoticed.
    for (const auto& [name, ignored] : names) {
        std::ifstream in(folder / name, std::ios::binary);
        if (!in) {
            // An empty text never equals a SHA-256 in hex, so a lost file makes the comparison
            // fail.
            out[name] = "";
            continue;
        }
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        out[name] = zav_worker::sha256_hex(bytes);
    }
    return out;
}

}  // namespace zav_desktop::verification
