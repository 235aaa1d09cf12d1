#pragma once
// The strict wire-model layer: declarative models of JSON documents.
//
// Every JSON document that crosses the HTTP boundary or is stored with a job
// (request, snapshot, result manifest) is described by a WireModel: a table
// of fields (name, type with its bounds, default) plus model rules that run
// once every field has passed. Validation is strict:
//   - undeclared keys are refused at every level (Extra::forbid, the default);
//   - no coercion: a whole number is a JSON integer written without fraction
//     or exponent (5.0, "5" and true are refused); a fractional number is any
//     JSON number but never a text or a truth value; a text is only a string;
//   - NaN and the infinities are refused in every number;
//   - text lengths count code points; a pattern must match the whole text.
//
// Validation returns the model's dump: an ordered object holding every field
// in declaration order, defaults filled in, fractional fields as floats. A
// dump validates again to itself, and canonical_json (zav_contracts/json_text.h)
// of a dump is the text that job admission hashes and stores.
//
//   using namespace zav_api::wire;
//   const WireModel& ProbeConfig() {
//       static const WireModel model("ProbeConfig", {
//           {"sample_count", whole().at_least(1).at_most(4096), 4096},
//           {"seed", whole().at_least(0).at_most(255), 0},
//       });
//       return model;
//   }
//   const WireModel& JobInput() {
//       static const WireModel model("JobInput", {
//           {"project_id", Identifier()},                          // required
//           {"config", nested(ProbeConfig()), Json::object()},     // default: all of ProbeConfig's defaults
//       }, {[](Json& dump) {                                       // model rules, in order
//           if (dump["config"]["seed"] == 13) throw RuleViolation("Unlucky seed");
//       }});
//       return model;
//   }
//   Json dump = ProbeConfig().validate(Json::parse(body));  // throws ValidationError
//   Json schema = ProbeConfig().json_schema();              // JSON Schema (draft 2020-12 vocabulary)
//
// Models are built once (function-local statics) and shared read-only between
// threads.
#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_api {

using Json = nlohmann::ordered_json;

// A document that does not fit its model. location() is the dotted path of
// the failing value ("config.sample_count", "files.2.sha256"; empty for the
// document itself); reason() the failure, for a model rule exactly the rule's
// message. what() is "location: reason", or the reason alone at the top.
class ValidationError : public std::invalid_argument {
public:
    ValidationError(std::string location, std::string reason);
    const std::string& location() const { return location_; }
    const std::string& reason() const { return reason_; }

private:
    std::string location_;
    std::string reason_;
};

// Thrown by a refinement or a model rule with its message; the validator turns
// it into a ValidationError at the right location.
class RuleViolation : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class WireModel;
struct SchemaContext;

// The type of one field or list item, with its bounds. Types are immutable
// values; every modifier returns a changed copy.
class Type {
public:
    enum class Kind { whole, fractional, text, truth, literal, list, map, model, tagged_union, any };
    struct Node;

    explicit Type(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    Kind kind() const;
    // The values of a literal (empty for other kinds).
    const std::vector<Json>& literal_values() const;

    // Numbers (whole or fractional): inclusive and exclusive bounds. A bound
    // is a JSON number; whole bounds compare exactly.
    Type at_least(Json bound) const;
    Type at_most(Json bound) const;
    Type above(Json bound) const;
    Type below(Json bound) const;
    // Texts: length in code points, and a regular expression (ECMAScript
    // syntax, no anchors) that must match the whole text.
    Type min_chars(std::size_t n) const;
    Type max_chars(std::size_t n) const;
    Type pattern(std::string regex) const;
    // Lists and maps: number of items or entries.
    Type min_items(std::size_t n) const;
    Type max_items(std::size_t n) const;
    // Also accepts JSON null.
    Type nullable() const;
    // A check (and possibly a rewrite) after the type's own checks; it throws
    // RuleViolation with its message. `note` goes into the schema's description.
    Type refine(std::function<void(Json&)> rule, std::string note = {}) const;

    // The validated form of `value` (see WireModel::validate); failures name `location`.
    Json validate(const Json& value, const std::string& location = {}) const;
    // The JSON schema of this type; nested models go to context's definitions.
    Json schema(SchemaContext& context) const;

private:
    Type with(const std::function<void(Node&)>& change) const;
    std::shared_ptr<const Node> node_;
};

// One declared field: a name, a type and, unless the field is required, a
// default (itself validated, so a nested model's default `{}` dumps whole).
struct Field {
    Field(std::string name, Type type) : name(std::move(name)), type(std::move(type)) {}
    Field(std::string name, Type type, Json default_value)
        : name(std::move(name)), type(std::move(type)), default_value(std::move(default_value)) {}

    std::string name;
    Type type;
    std::optional<Json> default_value;
};

class WireModel {
public:
    // A rule sees (and may rewrite) the dump once every field has passed; it
    // throws RuleViolation with the message users see.
    using Rule = std::function<void(Json& dump)>;
    // Undeclared keys: refused (the wire models) or dropped (answer records
    // that may gain fields later).
    enum class Extra { forbid, ignore };

    WireModel(std::string name, std::vector<Field> fields, std::vector<Rule> rules = {}, Extra extra = Extra::forbid);

    const std::string& name() const { return name_; }
    const std::vector<Field>& fields() const { return fields_; }
    // The declared field of that name, or nullptr.
    const Field* field(std::string_view name) const;
    // The model rules, in order (a model that extends this one keeps them).
    const std::vector<Rule>& rules() const { return rules_; }

    // Validates a parsed value and returns its dump. Throws ValidationError.
    Json validate(const Json& value) const;
    // The same for a value parsed as nlohmann::json (keys in byte order).
    template <class Parsed>
        requires std::same_as<Parsed, nlohmann::json>
    Json validate(const Parsed& value) const {
        return validate(Json(value));
    }
    // Whether `value` validates.
    bool accepts(const Json& value) const;
    // The dump of a value nested at `location` (used by the model type).
    Json validate_at(const Json& value, const std::string& location) const;

    // The model's JSON schema: {"title", "type": "object", "properties",
    // "required", "additionalProperties"} plus "$defs" holding every nested
    // model, each referenced as ref_template with "{model}" replaced by its
    // name ("#/components/schemas/{model}" for an OpenAPI document).
    Json json_schema(std::string_view ref_template = "#/$defs/{model}") const;
    // This model's own schema; nested models go to context's definitions.
    Json object_schema(SchemaContext& context) const;

private:
    std::string name_;
    std::vector<Field> fields_;
    std::vector<Rule> rules_;
    Extra extra_;
};

// Definitions collected while a schema is written.
struct SchemaContext {
    std::string ref_template;
    Json definitions = Json::object();
    std::vector<std::pair<std::string, const WireModel*>> seen;

    // The reference to `model`, writing its definition on first use.
    Json reference(const WireModel& model);
};

// Type builders; `using namespace zav_api::wire;` where models are declared.
namespace wire {

// A JSON integer (never a float, a text or a truth value).
Type whole();
// Any finite JSON number; dumped as a float.
Type fractional();
// A JSON string of valid UTF-8.
Type text();
// true or false.
Type truth();
// Exactly one of the listed values (same JSON type and value).
Type literal(std::vector<Json> values);
// One of a fixed table of texts.
template <std::size_t N>
Type literal(const std::array<std::string_view, N>& values) {
    return literal(std::vector<Json>(values.begin(), values.end()));
}
Type list_of(Type item);
// An object whose keys are texts of `key` and whose values are of `value`.
Type map_of(Type key, Type value);
// A nested model.
Type nested(const WireModel& model);
// One of several models, chosen by the literal value of the field `tag`,
// which must be present. The provider is asked on every use, so a registry
// may grow after the type is built.
Type tagged_union(std::string tag, std::vector<const WireModel*> models);
Type tagged_union(std::string tag, std::function<std::vector<const WireModel*>()> models);
// Any JSON value, unchecked.
Type any_json();

// `text` without the white space Python's str.strip() removes at either end
// (ASCII white space, the separators 0x1C-0x1F, and the Unicode spaces).
std::string_view strip_spaces(std::string_view text);

}  // namespace wire

}  // namespace zav_api
