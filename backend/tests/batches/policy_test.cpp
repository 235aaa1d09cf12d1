// The batch policy and the batch request models, without a database.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "batches/batch_inputs.h"
#include "zav_contracts/acoustic_batch_models.h"
#include "zav_worker/batch_policy.h"

namespace {

using namespace batch_test;
using zav_worker::Json;
namespace zw = zav_worker;

// Folds validation into one string so that tables can compare accepted and refused requests alike:
// the reason of the ValidationError, or "(valid)" when nothing is thrown. Other exception types
// pass through and fail the test instead of being taken for a refusal.
std::string rule_of(const Json& request) {
    try {
        zav_api::BatchRequest().validate(request);
    } catch (const zav_api::ValidationError& e) {
        return e.reason();
    }
    return "(valid)";
}

// The counterpart of rule_of for the policy functions, which report bad input as
// std::invalid_argument. The callable's return value is dropped, so "(none)" means just that no
// such exception left it.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(none)";
}

// ---- Request rules

TEST(BatchRequest, RulesInOrder) {
    const Json a = reference("a");
    const Json b = reference("b");
    const Json c = reference("c");
    const std::string analysis_rule = "Analysis requires explicit config, not cutting tier or parent result";
    const std::string segment_rule = "Segmentation requires an explicit tier and TextGrid for every selected audio";

    // Each request below starts from an accepted one and is altered in place, so the expected
    // message can be traced to that alteration. The tier and config cases must keep the rest
    // valid, or another rule could answer first.
    Json with_parent = analysis_request("key-0001", Json::array({input(a)}));
    with_parent["inputs"][0]["parent_result"] = b;
    Json with_layer = analysis_request("key-0001", Json::array({input(a)}));
    with_layer["layer"] = "words";
    Json without_config = analysis_request("key-0001", Json::array({input(a)}));
    without_config.erase("config");
    // This request breaks two rules at once: it names two parameter sources, and it is an analysis
    // with a parent result. The table expects "Choose one parameter source", which pins that check
    // ahead of the analysis rule.
    Json both_sources = analysis_request("key-0001", Json::array({input(a)}));
    both_sources["inputs"][0]["parent_result"] = b;
    both_sources["inputs"][0]["legacy_result"] = c;
    Json parent_is_audio = segment_request("key-0001", Json::array({input(a, b)}));
    parent_is_audio["inputs"][0]["parent_result"] = a;
    // The TextGrid is already b, so using b as the lip track too gives one resource two roles. The
    // message differs from the one for a parent result equal to the audio, so the two clashes are
    // told apart.
    Json textgrid_is_lip = segment_request("key-0001", Json::array({input(a, b)}));
    textgrid_is_lip["inputs"][0]["lip"] = b;
    // Even an empty config object makes a segmentation request invalid: the presence of the field
    // counts, not its contents.
    Json segment_with_config = segment_request("key-0001", Json::array({input(a, b)}));
    segment_with_config["config"] = Json::object();
    Json segment_with_parent = segment_request("key-0001", Json::array({input(a, b)}));
    segment_with_parent["inputs"][0]["legacy_result"] = c;

    // The tier rows hold blanks, a tab and U+3000, so a tier counts as empty when it has nothing
    // but whitespace, Unicode whitespace included. The row with two inputs shows that one audio
    // without a TextGrid refuses the whole request.
    const struct {
        const char* name;
        Json request;
        std::string expected;
    } cases[] = {
        {"analysis", analysis_request("key-0001", Json::array({input(a), input(b)})), "(valid)"},
        {"segmentation", segment_request("key-0001", Json::array({input(a, c)})), "(valid)"},
        {"segmentation keeps a parameter source", segment_with_parent, "(valid)"},
        {"same audio twice", analysis_request("key-0001", Json::array({input(a), input(a)})),
         "Duplicate batch audio"},
        {"parent result is the audio", parent_is_audio, "Duplicate input roles"},
        {"textgrid is the lip track", textgrid_is_lip, "One resource cannot have multiple input roles"},
        {"two parameter sources", both_sources, "Choose one parameter source"},
        {"analysis with a parent result", with_parent, analysis_rule},
        {"analysis with a tier", with_layer, analysis_rule},
        {"analysis without config", without_config, analysis_rule},
        {"segmentation with config", segment_with_config, segment_rule},
        {"segmentation without textgrid", segment_request("key-0001", Json::array({input(a, c), input(b)})),
         segment_rule},
        {"blank tier", segment_request("key-0001", Json::array({input(a, c)}), " \t "), segment_rule},
        {"ideographic-space tier", segment_request("key-0001", Json::array({input(a, c)}), "\u3000"), segment_rule},
    };
    for (const auto& c : cases) EXPECT_EQ(rule_of(c.request), c.expected) << c.name;
}

// Refusals here are checked as "not (valid)" without naming the message, because the field bounds
// matter and not their wording. Exact texts are pinned in RulesInOrder.
TEST(BatchRequest, FieldBounds) {
    const Json one = Json::array({input(reference("a"))});
    Json extra = analysis_request("key-0001", one);
    extra["priority"] = 1;
    Json schema = analysis_request("key-0001", one);
    schema["schema_version"] = "m01-batch/2";
    // The audio comes with a TextGrid so that the tier's length, one character over the maximum,
    // is the sole reason for refusal. The copy below cuts it to exactly the maximum and must pass.
    Json long_tier = segment_request("key-0001", Json::array({input(reference("a"), reference("t"))}),
                                     std::string(zav_api::BATCH_LAYER_MAX_CHARS + 1, 'w'));
    Json longest_tier = long_tier;
    longest_tier["layer"] = std::string(zav_api::BATCH_LAYER_MAX_CHARS, 'w');

    // The list bounds are inclusive: 0 inputs are refused, 1000 pass and 1001 are refused.
    EXPECT_NE(rule_of(analysis_request("key-0001", Json::array())), "(valid)");
    EXPECT_EQ(rule_of(analysis_request("key-0001", audio_inputs(1000))), "(valid)");
    EXPECT_NE(rule_of(analysis_request("key-0001", audio_inputs(1001))), "(valid)");
    EXPECT_NE(rule_of(extra), "(valid)");
    EXPECT_NE(rule_of(schema), "(valid)");
    EXPECT_NE(rule_of(long_tier), "(valid)");
    EXPECT_EQ(rule_of(longest_tier), "(valid)");
    // The five-character key "short" is refused, while the eight-character "key-0001" is accepted
    // throughout these tests.
    EXPECT_NE(rule_of(analysis_request("short", one)), "(valid)");

    // validate also returns a completed request: the schema version is filled in, and optional
    // fields that were left out become null. Freezing relies on this, since an omitted field and a
    // null one must serialize alike.
    const Json dump = zav_api::BatchRequest().validate(analysis_request("key-0001", one));
    EXPECT_EQ(dump["schema_version"], "m01-batch/1");
    EXPECT_TRUE(dump["layer"].is_null());
    EXPECT_TRUE(dump["inputs"][0]["parent_result"].is_null());
    EXPECT_TRUE(dump["inputs"][0]["lip"].is_null());
}

// ---- Freezing

TEST(FreezeRequest, DigestIgnoresKeyOrderAndIdempotencyKey) {
    // Built once and shared by both requests, because a second call to audio_inputs gives
    // different references, as the digest check near the end of this test shows.
    const Json inputs = audio_inputs(2);
    const zw::FrozenBatch first = zw::freeze_request(analysis_request("key-0001", inputs));

    Json reordered = Json::object();
    const Json original = analysis_request("key-0002", inputs);
    // The second request differs in the order in which its keys are set and in its idempotency
    // key, so equal text and equal digests prove that neither takes part.
    for (const char* k : {"inputs", "config", "idempotency_key", "project_id", "operation"}) reordered[k] = original[k];
    const zw::FrozenBatch second = zw::freeze_request(reordered);

    EXPECT_EQ(first.serialized(), second.serialized());
    EXPECT_EQ(first.sha256(), second.sha256());
    // The digest is the SHA-256 of exactly the serialized text, so anyone holding that text can
    // recompute it.
    EXPECT_EQ(first.sha256(), zw::sha256_hex(first.serialized()));
    EXPECT_EQ(first.serialized().find("idempotency_key"), std::string::npos);
    // Absent optional fields are written as null, with sorted keys and no blanks.
    EXPECT_NE(first.serialized().find(R"("layer":null)"), std::string::npos);
    EXPECT_NE(first.serialized().find(R"("legacy_result":null,"lip":null,"parent_result":null)"), std::string::npos);

    // The number of inputs is the same but the references are new, so the digest must change: it
    // covers the content of the list, not its length.
    Json other_input = analysis_request("key-0001", audio_inputs(2));
    EXPECT_NE(zw::freeze_request(other_input).sha256(), first.sha256());
    // Freezing validates first, so an empty input list cannot become a frozen batch.
    EXPECT_THROW(zw::freeze_request(analysis_request("key-0001", Json::array())), zav_api::ValidationError);
}

// ---- Summaries

Json item(int index, const std::string& state, const std::string& job = "") {
    // Builds an item that satisfies the rules of summarize: not_started has a null job, other
    // states have a job id, and failed also carries an error code. The default random id keeps
    // jobs distinct; pass one explicitly to make two items share it.
    Json it = Json{{"index", index}, {"audio_asset_id", zw::random_uuid()}, {"state", state}};
    it["job_id"] = state == "not_started" ? Json(nullptr) : Json(job.empty() ? zw::random_uuid() : job);
    if (state == "failed") it["error_code"] = "execution_failed";
    return it;
}

// A batch is closed once no item is active and none can still start. With succeeded, failed and
// not_started it stays open, but a cancel closes it because the third item will not start. An item
// in cancel_requested is still active and holds the batch open. Complete needs every item
// succeeded, so failed, interrupted and cancelled items give closed without complete.
TEST(Summarize, ClosedAndComplete) {
    const std::string id = zw::random_uuid();
    const struct {
        std::vector<std::string> states;
        bool cancel;
        bool closed;
        bool complete;
    } cases[] = {
        {{"succeeded", "failed", "not_started"}, false, false, false},
        {{"succeeded", "failed", "not_started"}, true, true, false},
        {{"succeeded", "succeeded"}, false, true, true},
        {{"succeeded", "cancel_requested"}, false, false, false},
        {{"succeeded", "cancel_requested"}, true, false, false},
        {{"queued", "not_started"}, true, false, false},
        {{"failed", "interrupted", "cancelled"}, false, true, false},
    };
    for (const auto& c : cases) {
        Json items = Json::array();
        for (std::size_t k = 0; k < c.states.size(); ++k) items.push_back(item(static_cast<int>(k), c.states[k]));
        const Json summary = zw::summarize(id, items, c.cancel);
        const std::string name = ::testing::PrintToString(c.states) + (c.cancel ? " cancelled" : "");
        EXPECT_EQ(summary["closed"], c.closed) << name;
        EXPECT_EQ(summary["complete"], c.complete) << name;
        EXPECT_EQ(summary["total"], c.states.size()) << name;
        EXPECT_EQ(summary["batch_id"], id);
        // Walks the full list of states, so states that do not occur in a row are checked to be
        // counted as 0.
        for (std::string_view state : zw::SUMMARY_STATES) {
            const auto n = std::count(c.states.begin(), c.states.end(), state);
            EXPECT_EQ(summary["counts"][std::string(state)].get<std::int64_t>(), n) << name << " " << state;
        }
    }
}

TEST(Summarize, RefusesInconsistentItems) {
    const std::string id = zw::random_uuid();
    // Indexes 0 and 2 leave out 1, so position and index disagree at the second item. next_item
    // returns a position in this list, which is why gaps are refused.
    Json gap = Json::array({item(0, "queued"), item(2, "not_started")});
    Json started_without_job = Json::array({item(0, "running")});
    started_without_job[0]["job_id"] = nullptr;
    const std::string shared = zw::random_uuid();
    Json same_job = Json::array({item(0, "failed", shared), item(1, "queued", shared)});
    // The expected text is searched for within the message, so the exception may add detail around
    // it.
    EXPECT_NE(refusal([&] { zw::summarize(id, gap); }).find("Batch items must cover the whole ordered list"),
              std::string::npos);
    EXPECT_NE(refusal([&] { zw::summarize(id, started_without_job); }).find("Only not_started has no child job"),
              std::string::npos);
    EXPECT_NE(refusal([&] { zw::summarize(id, same_job); }).find("Duplicate child job"), std::string::npos);
}

TEST(NextItem, FirstUnstartedUnlessActiveClosedOrCancelled) {
    const std::string id = zw::random_uuid();
    // The same cancel flag goes to the summary and to the choice, as they must describe one state
    // of the batch.
    const auto next = [&](std::vector<std::string> states, bool cancel) {
        Json items = Json::array();
        for (std::size_t k = 0; k < states.size(); ++k) items.push_back(item(static_cast<int>(k), states[k]));
        return zw::next_item(zw::summarize(id, items, cancel), cancel);
    };
    EXPECT_EQ(next({"not_started", "not_started"}, false), 0u);
    // Ended items do not block the queue, whether they succeeded or failed, so index 2 is next. In
    // the following check the running item at index 1 holds index 2 back, since a batch has one
    // active item at a time.
    EXPECT_EQ(next({"succeeded", "failed", "not_started"}, false), 2u);
    EXPECT_EQ(next({"succeeded", "running", "not_started"}, false), std::nullopt);
    EXPECT_EQ(next({"succeeded", "not_started"}, true), std::nullopt);
    EXPECT_EQ(next({"succeeded", "failed"}, false), std::nullopt);
}

// ---- Capacity

TEST(CheckCapacity, Limits) {
    // The counts are Json so that rows can pass a bool, a float and a string, which must be
    // refused even where they would convert to a number. The limit is on the sum: 999 + 0 + 1 =
    // 1000 fits and 999 + 0 + 2 = 1001 does not. An incoming count of 0 is refused as well. Two
    // INT64_MAX values would overflow a plain signed sum, and must still give the limit error.
    const struct {
        Json existing, pending, incoming;
        std::string expected;
    } cases[] = {
        {999, 0, 1, "(none)"},
        {999, 0, 2, "job_limit_reached"},
        {999, 0, 0, "job_limit_reached"},
        {0, 0, 1000, "(none)"},
        {0, 0, 1001, "job_limit_reached"},
        {500, 499, 1, "(none)"},
        {500, 500, 1, "job_limit_reached"},
        {-1, 0, 1, "Invalid capacity counts"},
        {true, 0, 1, "Invalid capacity counts"},
        {0, 1.0, 1, "Invalid capacity counts"},
        {0, 0, "1", "Invalid capacity counts"},
        {INT64_MAX, INT64_MAX, 1, "job_limit_reached"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { zw::check_capacity(c.existing, c.pending, c.incoming); }), c.expected)
            << c.existing << " " << c.pending << " " << c.incoming;
    }
}

// ---- Per-item requests

TEST(ChildSnapshot, KeysAndBounds) {
    const Json request = analysis_request("key-0001", audio_inputs(3));
    const zw::FrozenBatch frozen = zw::freeze_request(request);
    const std::string batch = zw::random_uuid();

    // Index 2 and attempt 7 end the key as "-2-7". With batch, index and attempt all in the key,
    // each attempt at each item gets a key of its own.
    const Json child = zw::child_snapshot(frozen, 2, batch, 7);
    EXPECT_EQ(child["idempotency_key"], "m01-" + batch + "-2-7");
    EXPECT_EQ(child["batch_sha256"], frozen.sha256());
    EXPECT_EQ(child["inputs"]["audio"], request["inputs"][2]["audio"]);
    EXPECT_EQ(child["operation"], "acoustic_analysis");
    EXPECT_TRUE(child["layer"].is_null());
    // A missing attempt counts as 0, the number of an item's first job. The next line uses 99, the
    // highest attempt accepted.
    EXPECT_EQ(zw::child_snapshot(frozen, 0, batch)["idempotency_key"], "m01-" + batch + "-0-0");
    EXPECT_EQ(zw::child_snapshot(frozen, 0, batch, 99)["idempotency_key"], "m01-" + batch + "-0-99");

    // With three inputs, index 3 is the first one out of range. Attempts must be real integers
    // from 0 to 99, so true and 1.0 are refused although both could be read as 1.
    const struct {
        Json index, attempt;
        std::string expected;
    } refused[] = {
        {0, 100, "Invalid batch item attempt"},  {0, -1, "Invalid batch item attempt"},
        {0, true, "Invalid batch item attempt"}, {0, 1.0, "Invalid batch item attempt"},
        {3, 0, "Invalid batch item index"},      {-1, 0, "Invalid batch item index"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(refusal([&] { zw::child_snapshot(frozen, c.index, batch, c.attempt); }), c.expected)
            << c.index << " " << c.attempt;
    }
}

}  // namespace
