// The one name rule, character by character, and every model that takes a
// name a user gives: project names and the display names of stored files
// (input file names meet it in the local files' own tests).
#include "zav_contracts/name_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "zav_contracts/account_models.h"
#include "zav_contracts/storage_models.h"

namespace {

using zav_api::Json;

// The name is the only field given, so a refusal can come only from it. Exceptions other than
// ValidationError pass through and fail the test.
bool project_name_taken(const std::string& name) {
    try {
        zav_api::ProjectInput().validate(Json{{"name", name}});
        return true;
    } catch (const zav_api::ValidationError&) {
        return false;
    }
}

// The project id and the key are well formed, which leaves the name as the only reason for a
// refusal.
bool display_name_taken(const std::string& name) {
    try {
        zav_api::UploadInput().validate(Json{{"project_id", "6f1c2a8e-93b4-4c1d-a5e7-0b2f4d6c8a90"},
                                             {"name", name},
                                             {"idempotency_key", "upload-key-000001"}});
        return true;
    } catch (const zav_api::ValidationError&) {
        return false;
    }
}

TEST(NameRule, EachCharacterInEveryNameModel) {
    struct Case {
        const char* why;
        std::string character;
        bool refused;
    };
    // The NUL case is built by count, since a string made from the literal "\0" would be empty.
    // The accepted rows hold near neighbours of the refused ones: a combining accent, a virama and
    // wide or no-break spaces must pass although joiners and zero-width spaces do not.
    const Case cases[] = {
        {"NUL", std::string(1, '\0'), true},
        {"tab", "\t", true},
        {"line feed", "\n", true},
        {"DEL", "\x7f", true},
        {"C1 next line", "\u0085", true},
        {"soft hyphen", "\u00AD", true},
        {"combining grapheme joiner", "\u034F", true},
        {"Arabic letter mark", "\u061C", true},
        {"Hangul filler", "\u3164", true},
        {"zero-width space", "\u200B", true},
        {"zero-width non-joiner", "\u200C", true},
        {"zero-width joiner", "\u200D", true},
        {"right-to-left mark", "\u200F", true},
        {"line separator", "\u2028", true},
        {"paragraph separator", "\u2029", true},
        {"right-to-left override", "\u202E", true},
        {"first strong isolate", "\u2068", true},
        {"word joiner", "\u2060", true},
        {"variation selector 16", "\uFE0F", true},
        {"byte order mark", "\uFEFF", true},
        {"interlinear annotation anchor", "\uFFF9", true},
        {"language tag", "\U000E0001", true},
        {"tag letter a", "\U000E0061", true},
        {"variation selector 17", "\U000E0100", true},
        {"Latin letter", "e", false},
        {"accented letter", "\u00E9", false},
        {"combining acute accent", "e\u0301", false},
        {"no-break space", "\u00A0", false},
        {"ideographic space", "\u3000", false},
        {"CJK", "\u540D\u524D", false},
        {"Arabic letters", "\u0645\u0631\u062D\u0628\u0627", false},
        {"Devanagari with virama", "\u0915\u094D\u0937", false},
        {"emoji", "\U0001F600", false},
    };
    for (const Case& c : cases) {
        // The character stands between visible text, so trimming the ends of a name could not
        // remove it and hide a refusal.
        const std::string name = "take " + c.character + " one.wav";
        // Both models must agree with clean_name on each character; a model that skipped the rule
        // or added its own would differ here.
        EXPECT_EQ(zav_api::clean_name(name), !c.refused) << c.why;
        EXPECT_EQ(project_name_taken(name), !c.refused) << c.why;
        EXPECT_EQ(display_name_taken(name), !c.refused) << c.why;
    }
    // Text that is not UTF-8 is no name either.
    for (const std::string bad : {"a\xC3", "a\xED\xA0\x80", "\xF8\x88\x80\x80\x80"}) {
        // The three samples break UTF-8 in different ways: a two-byte lead with nothing after it,
        // the surrogate U+D800 written as three bytes, and a five-byte form that UTF-8 does not
        // have.
        EXPECT_FALSE(zav_api::clean_name(bad));
    }
}

}  // namespace
