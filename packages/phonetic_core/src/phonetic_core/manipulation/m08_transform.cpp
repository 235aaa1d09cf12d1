#include "phonetic_core/manipulation/m08_transform.h"

#include "phonetic_core/manipulation/m08_rules.h"

namespace phonetic_core::manipulation {

namespace {

const PraatScript TRANSFORM{"m08_transform", std::string(R"(form Pitch manipulation transform
    sentence Folder
    sentence Sound_path
    real Lengthen_factor 0
    real Ratio 0
    boolean Shift_changed 0
    real Shift 0
    sentence Unit Hertz
endform
random_initializeWithSeedUnsafelyButPredictably: 8108
sound = Read from file: sound_path$
if lengthen_factor > 0
    sound = Lengthen (overlap-add): 75, 600, lengthen_factor
endif
if ratio > 0 or shift_changed
    selectObject: sound
    xmin = Get start time
    xmax = Get end time
    manipulation = To Manipulation: 0.01, 75, 600
    tier = Extract pitch tier
    if ratio > 0
        Multiply frequencies: xmin, xmax, ratio
    endif
    if shift_changed
        Shift frequencies: xmin, xmax, shift, unit$
    endif
    selectObject: manipulation, tier
    Replace pitch tier
    selectObject: manipulation
    sound = Get resynthesis (overlap-add)
endif
@store: sound, folder$, "out"
)") + std::string(store_procedure())};

}  // namespace

const PraatScript& transform_script() { return TRANSFORM; }

Output transform(PraatRunner& runner, const Sound& snd, double speed, double pitch_ratio, double pitch_hz,
                 std::string_view hz_unit) {
    if (hz_unit != HERTZ) throw ManipulationError("m08_execution_failed");
    const double lengthen = changed(speed, 1.0) ? 1.0 / speed : 0.0;
    const double ratio = changed(pitch_ratio, 1.0) ? pitch_ratio : 0.0;
    const bool shift = changed(pitch_hz, 0.0);
    Output out;
    bool seen = false;
    runner.run(TRANSFORM, {{".wav", snd.file}},
               {praat_number(lengthen), praat_number(ratio), shift ? "1" : "0", praat_number(shift ? pitch_hz : 0.0),
                std::string(hz_unit)},
               [&](std::string_view line, const TakeFile& take) {
                   if (!line.starts_with("sound ")) return;
                   out = take_output(line, take);
                   seen = true;
               });
    if (!seen) throw PraatFailure("praat wrote no sound");
    return out;
}

}  // namespace phonetic_core::manipulation
