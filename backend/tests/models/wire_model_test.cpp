/*
 * Checks the validation layer on small models: what it accepts, refuses, fills in, rewrites and
 * exports as a schema. Most tests take a minimal valid document, change one field through with()
 * and validate it against Sample, which nests Inner, so a refusal points at that field. Validation
 * either returns a complete dump or throws a ValidationError made of a location and a reason.
 * Field checks come first and model rules after them, on the document with its defaults filled in.
 * Unions, refinements and name clashes use types and models built inside their own tests.
 */
#include "zav_contracts/wire_model.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zav_contracts/json_text.h"
#include "support/model_checks.h"

using test_support::refusal_message;
using namespace zav_api;
using namespace zav_api::wire;

namespace {

// A small model using every kind of field.
const WireModel& Inner() {
    // Both fields have defaults, so an empty object is valid and becomes count 5 and label "ab".
    // The static is built once, and every caller shares the same model.
    static const WireModel model("Inner", {
                                              {"count", whole().at_least(1).at_most(10), 5},
                                              {"label", text().min_chars(2).max_chars(4), "ab"},
                                          });
    return model;
}

const WireModel& Sample() {
    // Only id and ratio lack a default and are therefore required. The empty default of inner is
    // itself completed by Inner, so a dump never shows it as an empty object.
    static const WireModel model(
        "Sample",
        {
            {"id", text().pattern("[a-f]{3}")},
            {"ratio", fractional().above(0).at_most(1)},
            {"flag", truth(), false},
            {"mode", literal({"a", "b"}), "a"},
            {"note", text().nullable(), nullptr},
            {"items", list_of(whole()).max_items(3), Json::array()},
            {"names", map_of(text().min_chars(1), fractional()), Json::object()},
            {"inner", nested(Inner()), Json::object()},
            {"free", any_json(), nullptr},
        },
        {[](Json& s) {
            // The rule may read items and flag without checking for them, because defaults are
            // already in place. Three items with no flag given meet flag == false and are refused.
            if (s["items"].size() == 3 && s["flag"] == false) throw RuleViolation("Three items need the flag");
        }});
    return model;
}

// Only the two required fields, so that everything else takes its default.
Json base() { return Json{{"id", "abc"}, {"ratio", 0.5}}; }

// Replaces a field of the base document or adds a new one. The key need not be declared, which the
// tests for extra fields use.
Json with(const std::string& key, Json value) {
    Json doc = base();
    doc[key] = std::move(value);
    return doc;
}

}  // namespace

TEST(WireModel, DumpHoldsEveryFieldWithDefaultsInDeclarationOrder) {
    // The input order is reversed and ratio is a whole number, so the dump has to restore the
    // declared order and turn 1 into 1.0.
    const Json dump = Sample().validate(Json{{"ratio", 1}, {"id", "abc"}});
    // Comparing written text pins down both the order of the fields and the spelling 1.0.
    EXPECT_EQ(zav_worker::write_json(dump, zav_worker::COMPACT_JSON),
              R"({"id":"abc","ratio":1.0,"flag":false,"mode":"a","note":null,"items":[],"names":{},)"
              R"("inner":{"count":5,"label":"ab"},"free":null})");
    // A dump is itself a valid document and dumps to itself.
    EXPECT_EQ(Sample().validate(dump), dump);
}

TEST(WireModel, NoCoercionBetweenTypes) {
    struct Case {
        std::string key;
        Json value;
        bool accepted;
    };
    // Each row changes one field of an otherwise valid document. An object with the key "0" does
    // not pass for a list, and one fractional element is enough to refuse a list of whole numbers.
    const std::vector<Case> cases = {
        {"ratio", true, false},           // a truth value is not a number
        {"ratio", "0.5", false},          // nor is a text
        {"ratio", 1, true},               // a whole number is a fractional number
        {"inner", {{"count", 3.0}}, false},  // 3.0 is not a whole number
        {"inner", {{"count", 3}}, true},
        {"inner", {{"count", "3"}}, false},
        {"inner", {{"count", false}}, false},
        {"flag", 1, false},
        {"flag", "true", false},
        {"flag", true, true},
        {"id", 123, false},
        {"mode", "A", false},
        {"mode", "b", true},
        {"items", Json{{"0", 1}}, false},
        {"items", Json::array({1, 2.5}), false},
        {"inner", Json::array(), false},
        {"note", nullptr, true},
        {"note", 5, false},
        {"names", Json::array(), false},
        {"names", {{"x", 1}, {"", 2}}, false},  // an empty key fails the key type
        {"free", {{"anything", Json::array({1, "x", nullptr})}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sample().accepts(with(c.key, c.value)), c.accepted) << c.key << " = " << c.value.dump();
    }
}

TEST(WireModel, LiteralsCompareExactly) {
    // 2 and 2.0 are numerically equal, so a literal has to compare the type as well as the value.
    const Type one_or_two = literal({1, 2});
    EXPECT_NO_THROW(one_or_two.validate(Json(2)));
    EXPECT_THROW(one_or_two.validate(Json(2.0)), ValidationError);
    EXPECT_THROW(one_or_two.validate(Json(true)), ValidationError);  // true is not 1
    // The reverse direction: a literal of true does not take the number 1.
    const Type yes = literal({true});
    EXPECT_THROW(yes.validate(Json(1)), ValidationError);
    EXPECT_NO_THROW(yes.validate(Json(true)));
}

TEST(WireModel, NonFiniteNumbersAreRefused) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        // Infinity also breaks the upper bound of ratio and minus infinity the lower one, yet the
        // message is about finiteness, so that check comes before the bounds.
        EXPECT_EQ(refusal_message(Sample(), with("ratio", bad)), "ratio: Input should be a finite number");
        // The values of names have no bounds, so here the finiteness check alone must refuse.
        EXPECT_FALSE(Sample().accepts(with("names", {{"x", bad}})));
    }
}

TEST(WireModel, BoundsOfNumbers) {
    // above() excludes the bound itself, while at_most() includes it.
    EXPECT_EQ(refusal_message(Sample(), with("ratio", 0)), "ratio: Input should be greater than 0");
    // This is the next double after 1, so the comparison has no tolerance.
    EXPECT_EQ(refusal_message(Sample(), with("ratio", 1.0000000000000002)),
              "ratio: Input should be less than or equal to 1");
    // The path to a nested field is joined with dots.
    EXPECT_EQ(refusal_message(Sample(), with("inner", {{"count", 11}})),
              "inner.count: Input should be less than or equal to 10");
    // Whole bounds compare exactly across the whole integer range.
    const Type big = whole().at_most(std::int64_t{9'007'199'254'740'991});
    EXPECT_NO_THROW(big.validate(Json(std::int64_t{9'007'199'254'740'991})));
    EXPECT_THROW(big.validate(Json(std::int64_t{9'007'199'254'740'992})), ValidationError);
    // Read as a signed number this value would be -1 and slip under the upper bound. The next line
    // would fail for the same reason, since -1 is below 0.
    EXPECT_THROW(big.validate(Json(std::numeric_limits<std::uint64_t>::max())), ValidationError);
    EXPECT_NO_THROW(whole().at_least(0).validate(Json(std::numeric_limits<std::uint64_t>::max())));
    // The opposite mistake: read as unsigned, the smallest signed value would become a huge
    // positive number and pass.
    EXPECT_THROW(whole().at_least(0).validate(Json(std::numeric_limits<std::int64_t>::min())), ValidationError);
}

TEST(WireModel, TextLengthsCountCodePointsAndPatternsMatchWholly) {
    EXPECT_TRUE(Sample().accepts(with("inner", {{"label", "中文字"}})));     // 3 characters, 9 bytes
    EXPECT_FALSE(Sample().accepts(with("inner", {{"label", "中文字表情"}})));  // 5 characters
    // Two code points in eight bytes. Counting bytes would exceed the limit of 4.
    EXPECT_TRUE(Sample().accepts(with("inner", {{"label", "😀😀"}})));
    // In many regex dialects a closing $ also matches before a final newline, so a whole match has
    // to refuse this text.
    EXPECT_FALSE(Sample().accepts(with("id", "abc\n")));
    EXPECT_FALSE(Sample().accepts(with("id", "xabc")));
    EXPECT_FALSE(Sample().accepts(with("id", "abcd")));
    // The message shows the pattern as declared, without the anchors that the exported schema puts
    // around it.
    EXPECT_EQ(refusal_message(Sample(), with("id", "ab")), "id: String should match pattern '[a-f]{3}'");
    EXPECT_FALSE(Sample().accepts(with("id", std::string("ab\xff"))));  // not UTF-8
}

TEST(WireModel, UndeclaredAndMissingFields) {
    EXPECT_EQ(refusal_message(Sample(), with("extra", 1)), "extra: Extra inputs are not permitted");
    // The nested model refuses unknown fields too, and the location names the field inside it.
    EXPECT_EQ(refusal_message(Sample(), with("inner", {{"count", 2}, {"colour", "red"}})),
              "inner.colour: Extra inputs are not permitted");
    EXPECT_EQ(refusal_message(Sample(), Json{{"id", "abc"}}), "ratio: Field required");
    // The document itself is at fault, so the message has no location in front.
    EXPECT_EQ(refusal_message(Sample(), Json::array()), "Input should be an object");
    // With Extra::ignore an undeclared field is no error, but it is not carried into the dump
    // either.
    const WireModel open("Open", {{"a", whole()}}, {}, WireModel::Extra::ignore);
    EXPECT_EQ(open.validate(Json{{"b", 1}, {"a", 2}}), (Json{{"a", 2}}));
}

TEST(WireModel, ListItemsAndModelRulesNameTheirPlace) {
    // Positions count from 0, so items.2 is the third entry. A wrong length, checked next, is
    // reported on the list itself.
    EXPECT_EQ(refusal_message(Sample(), with("items", {1, 2, "x"})), "items.2: Input should be a valid integer");
    EXPECT_EQ(refusal_message(Sample(), with("items", {1, 2, 3, 4})), "items: List should have at most 3 items");
    // Model rules run after the fields and carry their message alone at the top.
    EXPECT_EQ(refusal_message(Sample(), with("items", {1, 2, 3})), "Three items need the flag");
    try {
        Sample().validate(with("items", {1, 2, 3}));
    } catch (const ValidationError& e) {
        // The location is empty, not a placeholder, which is why the text above has no "place: "
        // prefix.
        EXPECT_EQ(e.location(), "");
        EXPECT_EQ(e.reason(), "Three items need the flag");
    }
}

TEST(WireModel, RefinementsMayRewriteAndRefuse) {
    // The refinement receives the value by reference after the text check, so get<std::string>()
    // is sure to find a string. What it assigns back becomes the validated result.
    const Type lower = text().refine([](Json& v) {
        std::string s = v.get<std::string>();
        if (s.empty()) throw RuleViolation("Empty");
        // std::tolower is undefined for negative values, and a plain char may be negative, hence
        // the cast to unsigned char.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        v = s;
    });
    EXPECT_EQ(lower.validate(Json("AbC")), Json("abc"));
    // Null passes without reaching the refinement, which could not read it as a string.
    EXPECT_EQ(lower.nullable().validate(Json(nullptr)), Json(nullptr));
    try {
        // The second argument is the location, which ends up in front of the message.
        lower.validate(Json(""), "name");
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "name: Empty");
    }
}

TEST(WireModel, TaggedUnionsChooseByTag) {
    // The union is given the addresses of these models, and static storage keeps both alive for
    // longer than pet.
    static const WireModel cat("Cat", {{"kind", literal({"cat"})}, {"lives", whole()}});
    static const WireModel dog("Dog", {{"kind", literal({"dog"})}, {"good", truth(), true}});
    const WireModel pet("Pet", {{"pet", tagged_union("kind", {&cat, &dog})}});
    // The tag alone selects Dog, whose default for good is then filled in.
    EXPECT_EQ(pet.validate(Json{{"pet", {{"kind", "dog"}}}})["pet"], (Json{{"kind", "dog"}, {"good", true}}));
    // The field lives would fit Cat, but the union does not guess from other fields when the tag
    // is missing.
    EXPECT_EQ(refusal_message(pet, Json{{"pet", {{"lives", 9}}}}), "pet: Unable to extract tag using discriminator 'kind'");
    EXPECT_EQ(refusal_message(pet, Json{{"pet", {{"kind", "cow"}}}}),
              "pet: Input tag \"cow\" found using 'kind' does not match any of the expected tags: \"cat\" or \"dog\"");
    // The path goes straight from pet to lives; the chosen tag does not appear in it.
    EXPECT_EQ(refusal_message(pet, Json{{"pet", {{"kind", "cat"}}}}), "pet.lives: Field required");
}

TEST(WireModel, SchemaExport) {
    const Json schema = Sample().json_schema();
    // Fields without a default make up "required", which Inner lacks altogether. The pattern is
    // anchored to express the whole match, and the default of inner appears completed, not as the
    // empty object that was declared.
    const Json expected = Json::parse(R"({
      "title": "Sample", "type": "object",
      "properties": {
        "id": {"type": "string", "pattern": "^(?:[a-f]{3})$"},
        "ratio": {"type": "number", "exclusiveMinimum": 0, "maximum": 1},
        "flag": {"type": "boolean", "default": false},
        "mode": {"enum": ["a", "b"], "type": "string", "default": "a"},
        "note": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null},
        "items": {"type": "array", "items": {"type": "integer"}, "maxItems": 3, "default": []},
        "names": {"type": "object", "propertyNames": {"type": "string", "minLength": 1},
                  "additionalProperties": {"type": "number"}, "default": {}},
        "inner": {"$ref": "#/$defs/Inner", "default": {"count": 5, "label": "ab"}},
        "free": {"default": null}
      },
      "required": ["id", "ratio"],
      "additionalProperties": false,
      "$defs": {
        "Inner": {"title": "Inner", "type": "object",
                  "properties": {"count": {"type": "integer", "minimum": 1, "maximum": 10, "default": 5},
                                 "label": {"type": "string", "minLength": 2, "maxLength": 4, "default": "ab"}},
                  "additionalProperties": false}
      }
    })");
    EXPECT_EQ(schema, expected) << schema.dump(2);
    // An OpenAPI document references its component schemas.
    EXPECT_EQ(Sample().json_schema("#/components/schemas/{model}")["properties"]["inner"]["$ref"],
              "#/components/schemas/Inner");
}

TEST(WireModel, SchemaRefusesTwoModelsOfOneName) {
    // Definitions are keyed by model name, so one Twin would hide the other. Building the combined
    // model succeeds; only the export refuses, with a logic_error because the models are at fault
    // and not a document.
    static const WireModel a("Twin", {{"a", whole()}});
    static const WireModel b("Twin", {{"b", whole()}});
    const WireModel both("Both", {{"x", nested(a)}, {"y", nested(b)}});
    EXPECT_THROW(both.json_schema(), std::logic_error);
}
