#pragma once
// The generated inputs of the research checks (the repair check and the
// M02/M09 local check): small files whose every byte is known, written into
// an `inputs` folder, so that a check can tell what the program read from
// what it wrote.
//
//   const auto digests = write_research_inputs(output / "inputs", true);
//   ... run the check ...
//   if (input_digests(output / "inputs", digests) != digests) fail("inputs changed");
//
//   spectrogram.png   8-bit grey, 65 rows x 100 columns, white, rows 23-25 at
//                     40 and rows 43-45 at 0
//   tone.wav          1 s at 8,000 Hz, 16-bit mono, 200 Hz sine of amplitude 12,000
//   tone.xlsx         Time_s, pF0, rF0, Intensity, H1*-H2*, TextGrid; 100 rows
//                     (rF0 empty for rows 40 to 50; "ɑ̃˥" below row 50, "i˩" from it)
//   and with `repair`:
//   tone.TextGrid     short form, 0 to 1 s, tier "word": "", "ɑ̃˥", "long interval"
//   tone.zav.sqlite   table params (Time_s, pF0, rF0, Intensity, TextGrid), 100 rows
#include <filesystem>
#include <map>
#include <string>

namespace zav_desktop::verification {

// The bytes of each generated input by file name.
std::map<std::string, std::string> research_inputs(bool repair);

// Creates `folder` (which must not exist), writes the inputs into it and
// answers their SHA-256 digests by name.
std::map<std::string, std::string> write_research_inputs(const std::filesystem::path& folder, bool repair);

// The SHA-256 of every file named in `names` as it is now in `folder` (an
// empty text for a file that is gone).
std::map<std::string, std::string> input_digests(const std::filesystem::path& folder,
                                                 const std::map<std::string, std::string>& names);

}  // namespace zav_desktop::verification
