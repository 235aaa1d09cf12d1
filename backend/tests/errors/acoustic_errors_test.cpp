#include "zav_worker/acoustic_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "zav_contracts/coded_error.h"
#include "zav_worker/m07_errors.h"

using namespace zav_worker;
using phonetic_core::ports::AcousticComputationError;
using phonetic_core::ports::BackendAborted;

namespace {

struct MappingCase {
    std::string label;
    std::exception_ptr failure;
    std::string code;
};

template <class E, class... Args>
std::exception_ptr failure(Args&&... args) {
    return std::make_exception_ptr(E(std::forward<Args>(args)...));
}

std::size_t count_prefix(std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(ACOUSTIC_ERRORS.begin(), ACOUSTIC_ERRORS.end(),
                                                  [&](std::string_view c) { return c.starts_with(prefix); }));
}

}  // namespace

TEST(AcousticErrors, CatalogueHoldsEveryFamily) {
    EXPECT_EQ(ACOUSTIC_ERRORS.size(), 203u);
    for (std::string_view stage : phonetic_core::ports::ACOUSTIC_STAGES) {
        EXPECT_TRUE(ACOUSTIC_ERRORS.contains("analysis_" + std::string(stage) + "_failed")) << stage;
    }
    // Families by prefix, as the catalogue lists them.
    const std::vector<std::pair<std::string_view, std::size_t>> families = {
        {"analysis_", 16}, {"m01_", 11}, {"egg_", 13}, {"lpc_", 11}, {"m06_", 20}, {"m07_", 24},
        {"m08_", 11},      {"m09_", 9},  {"m11_", 31}, {"m14_", 27},
    };
    std::size_t prefixed = 0;
    for (const auto& [prefix, count] : families) {
        EXPECT_EQ(count_prefix(prefix), count) << prefix;
        prefixed += count;
    }
    EXPECT_EQ(ACOUSTIC_ERRORS.size() - prefixed, 30u);  // the shared codes
    EXPECT_TRUE(ACOUSTIC_ERRORS.contains("deadline_exceeded"));
    EXPECT_TRUE(ACOUSTIC_ERRORS.contains("trusted_worker_unavailable"));
    EXPECT_EQ(mfa::M11_ERRORS.size(), 31u);
    EXPECT_EQ(M14_ERRORS.size(), 27u);
    EXPECT_EQ(m07_errors::ERRORS.size(), 24u);
    for (std::string_view code : PASS_THROUGH_ERRORS) {
        EXPECT_FALSE(ACOUSTIC_ERRORS.contains(code)) << code;
    }
    EXPECT_FALSE(ACOUSTIC_ERRORS.contains(EXECUTION_FAILED));
    EXPECT_FALSE(ACOUSTIC_ERRORS.contains("m05_timeout"));  // lip jobs keep their own catalogue
}

TEST(AcousticErrors, CodesAreSnakeCase) {
    for (std::string_view code : ACOUSTIC_ERRORS) {
        EXPECT_TRUE(std::all_of(code.begin(), code.end(),
                                [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }))
            << code;
    }
}

TEST(AcousticErrors, FailureAcceptsOnlyCatalogueCodes) {
    const AcousticFailure failure("egg_sample_rate");
    EXPECT_EQ(failure.code(), "egg_sample_rate");
    EXPECT_STREQ(failure.what(), "egg_sample_rate");
    EXPECT_NE(dynamic_cast<const io::FormatError*>(&failure), nullptr);
    for (const char* unsafe : {"stale_worker", "execution_failed", "/home/user/a.wav", ""}) {
        try {
            AcousticFailure bad(unsafe);
            ADD_FAILURE() << unsafe << " was admitted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsafe acoustic error code");
        }
    }
}

TEST(AcousticErrors, PublicErrorMapsEveryKindOfFailure) {
    std::vector<MappingCase> cases = {
        {"acoustic failure", failure<AcousticFailure>("lpc_solver_failed"), "lpc_solver_failed"},
        {"cancellation", failure<io::Cancelled>(), "cancelled"},
        {"text is a code", failure<std::runtime_error>("egg_sample_rate"), "egg_sample_rate"},
        {"text is a path", failure<std::runtime_error>("/srv/zav/secret/input.wav"), "execution_failed"},
        {"stage failure", failure<AcousticComputationError>("hnr"), "analysis_hnr_failed"},
        {"memory exhaustion", failure<std::bad_alloc>(), "analysis_resource_limit"},
        {"sample limit", failure<io::LimitError>("sample_limit_exceeded"), "analysis_sample_limit"},
        {"converted sample limit", failure<io::LimitError>("converted_sample_limit_exceeded"), "analysis_sample_limit"},
        {"native time-out", failure<io::LimitError>("native_timeout"), "deadline_exceeded"},
        {"deadline", failure<io::LimitError>("deadline_exceeded"), "deadline_exceeded"},
        {"seek past the buffer", failure<io::LimitError>("output_seek_exceeded"), "analysis_resource_limit"},
        {"limit whose text is a code", failure<io::LimitError>("egg_input_budget"), "egg_input_budget"},
        {"quota", failure<CodedError>("quota_exceeded", 413), "quota_exceeded"},
        {"stale worker", failure<CodedError>("stale_worker", 409), "stale_worker"},
        {"storage busy", failure<CodedError>("storage_busy", 503), "execution_failed"},
        {"plain abort saying cancelled", failure<BackendAborted>("cancelled"), "execution_failed"},
        {"not a std::exception", std::make_exception_ptr(42), "execution_failed"},
    };
    for (std::string_view text : OUTPUT_LIMIT_TEXTS) {
        cases.push_back({std::string(text), failure<io::LimitError>(std::string(text)), "analysis_output_limit"});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(public_error(c.failure), c.code) << c.label;
    }
}

TEST(PhonationErrors, MappingKeepsPhonationAndJobCodes) {
    const std::vector<MappingCase> cases = {
        {"time-out code", failure<CodedError>("native_timeout", 409), "m07_timeout"},
        {"time-out text", failure<io::LimitError>("native_timeout"), "m07_timeout"},
        {"lip code", failure<CodedError>("m05_input_budget", 413), "m07_execution_failed"},
        {"phonation failure", failure<AcousticFailure>("m07_invalid_f0"), "m07_invalid_f0"},
        {"phonation text", failure<std::runtime_error>("m07_no_voiced_region"), "m07_no_voiced_region"},
        {"kept job code", failure<CodedError>("output_budget_exceeded", 413), "output_budget_exceeded"},
        {"quota", failure<CodedError>("quota_exceeded", 413), "quota_exceeded"},
        {"not kept here", failure<CodedError>("disk_space_low", 507), "m07_execution_failed"},
        {"other catalogue code", failure<AcousticFailure>("egg_sample_rate"), "m07_execution_failed"},
        {"cancellation", failure<io::Cancelled>(), "cancelled"},
        {"not a std::exception", std::make_exception_ptr(7), "m07_execution_failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m07_errors::public_error(c.failure), c.code) << c.label;
    }
}
