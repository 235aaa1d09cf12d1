/*
 * Reduces a caught exception to one short error code, so that free message text is never returned
 * as it stands. Codes are matched against fixed tables, and whatever matches nothing becomes
 * EXECUTION_FAILED. AcousticFailure checks its code when it is built, which is why public_error
 * can return that code without another lookup. Compile-time checks tie the stage codes to the
 * science library's stage list.
 */
#include "zav_worker/acoustic_errors.h"

#include <new>
#include <stdexcept>

#include "zav_contracts/coded_error.h"

namespace zav_worker {
namespace {

// The stage codes above must be exactly those of the science library's stages.
constexpr bool is_stage_code(std::string_view code, std::string_view stage) {
    constexpr std::string_view prefix = "analysis_";
    constexpr std::string_view suffix = "_failed";
    // The length test comes first and makes the match exact: a stage "abc" needs 9 + 3 + 7 = 19
    // characters, so prefix and suffix cannot overlap and substr stays in range.
    return code.size() == prefix.size() + stage.size() + suffix.size() && code.starts_with(prefix) &&
           code.ends_with(suffix) && code.substr(prefix.size(), stage.size()) == stage;
}
constexpr bool stage_codes_match() {
    for (std::string_view stage : phonetic_core::ports::ACOUSTIC_STAGES) {
        bool found = false;
        for (std::string_view code : ANALYSIS_STAGE_ERRORS) {
            found = found || is_stage_code(code, stage);
        }
        if (!found) {
            return false;
        }
    }
    // Equal sizes rule out a leftover code for a stage that no longer exists, which the loop alone
    // would not notice.
    return phonetic_core::ports::ACOUSTIC_STAGES.size() == ANALYSIS_STAGE_ERRORS.size();
}
static_assert(stage_codes_match());
// Adding or removing a code stops the build until this count is changed too.
static_assert(ACOUSTIC_ERRORS.size() == 203);

std::string_view checked_code(std::string_view code) {
    if (!ACOUSTIC_ERRORS.contains(code)) {
        throw std::invalid_argument("Unsafe acoustic error code");
    }
    return code;
}

std::string limit_code(std::string_view text) {
    if (SAMPLE_LIMIT_TEXTS.contains(text)) {
        return "analysis_sample_limit";
    }
    if (TIMEOUT_TEXTS.contains(text)) {
        return "deadline_exceeded";
    }
    if (OUTPUT_LIMIT_TEXTS.contains(text)) {
        return "analysis_output_limit";
    }
    return "analysis_resource_limit";
}

}  // namespace

// The check runs while the base is being initialised, so an unknown code throws
// std::invalid_argument and no AcousticFailure comes into being.
AcousticFailure::AcousticFailure(std::string_view code)
    : io::FormatError(std::string(checked_code(code))), code_(code) {}

std::optional<std::string> carried_code(const std::exception& error) {
    if (const auto* coded = dynamic_cast<const CodedError*>(&error)) {
        return coded->code();
    }
    if (const auto* failure = dynamic_cast<const AcousticFailure*>(&error)) {
        return failure->code();
    }
    if (const auto* stage = dynamic_cast<const phonetic_core::ports::AcousticComputationError*>(&error)) {
        return stage->code();
    }
    return std::nullopt;
}

std::string public_error(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const AcousticFailure*>(&error)) {
        return failure->code();
    }
    if (dynamic_cast<const io::Cancelled*>(&error) != nullptr) {
        return "cancelled";
    }
    const std::string_view text = error.what();
    // Only a message that equals a table entry in full is returned; this comes before the type
    // tests, so an exact code wins over the general limit codes.
    if (ACOUSTIC_ERRORS.contains(text)) {
        return std::string(text);
    }
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
        return "analysis_resource_limit";
    }
    if (dynamic_cast<const io::LimitError*>(&error) != nullptr) {
        return limit_code(text);
    }
    // A carried code outside PASS_THROUGH_ERRORS is dropped in favour of EXECUTION_FAILED.
    if (const auto code = carried_code(error); code && PASS_THROUGH_ERRORS.contains(*code)) {
        return *code;
    }
    return std::string(EXECUTION_FAILED);
}

std::string public_error(const std::exception_ptr& error) {
    return map_caught(error, [](const std::exception& e) { return public_error(e); }, EXECUTION_FAILED);
}

}  // namespace zav_worker
