#pragma once
// A long recording's result table as the long-recording analysis writes it,
// for the parameter bundle and parameter window benchmarks: rows at 5 ms in
// 20 s blocks of 4,000, a time column, 40 number columns (one undefined value
// in 97 per column) and one text column.
#include <cmath>
#include <cstdint>
#include <string>

#include "phonetic_core/models/dataframe.h"

namespace bench_table {

inline constexpr std::int64_t BLOCK_ROWS = 4000;
inline constexpr int NUMBER_COLUMNS = 40;
inline constexpr double HOP_S = 0.005;

// Rows first … first + rows − 1 of the table.
inline phonetic_core::models::DataFrame block(std::int64_t first, std::int64_t rows) {
    using phonetic_core::models::NumericColumn;
    using phonetic_core::models::TextColumn;
    phonetic_core::models::DataFrame f;
    NumericColumn t(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) t[static_cast<std::size_t>(r)] = static_cast<double>(first + r) * HOP_S;
    f.set("Time_s", t);
    for (int c = 0; c < NUMBER_COLUMNS; ++c) {
        NumericColumn v(static_cast<std::size_t>(rows));
        for (std::int64_t r = 0; r < rows; ++r) {
            const double x = std::sin(0.001 * static_cast<double>((first + r) * (c + 1))) * 100.0 + c;
            v[static_cast<std::size_t>(r)] = (first + r) % 97 == c ? std::nan("") : x;
        }
        f.set("p" + std::to_string(c), v);
    }
    TextColumn text(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) text[static_cast<std::size_t>(r)] = (first + r) % 50 < 25 ? "a" : "";
    f.set("text_phone", text);
    return f;
}

}  // namespace bench_table
