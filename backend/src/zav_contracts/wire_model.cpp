/*
 * Checks JSON values against declared types and models, and describes the same declarations as
 * JSON Schema. The builders in wire make a Type around a Node, and each chained limit yields a new
 * Type with a changed copy of it. Validation descends from WireModel::validate_at through
 * Type::validate to validate_node and builds a fresh output on the way, with defaults filled in
 * and refinements applied. Failures travel up as ValidationError with a dotted location. Schema
 * building takes the same path, with a SchemaContext gathering each nested model once.
 */
#include "zav_contracts/wire_model.h"

#include <cmath>
#include <cstdint>
#include <regex>
#include <utility>

#include "zav_contracts/json_text.h"

namespace zav_api {

// One node serves every kind of type, and each kind reads only its own group of members. with()
// changes a copy, so a finished type can be used as the base of others.
struct Type::Node {
    Kind kind = Kind::any;
    bool nullable = false;
    // numbers
    std::optional<Json> at_least, at_most, above, below;
    // texts, lists and maps
    std::size_t min_size = 0;
    // Nothing here means no upper limit, while a minimum of 0 means no lower one. Characters, list
    // items and map entries share these two members.
    std::optional<std::size_t> max_size;
    std::string pattern;
    // Shared, so that copying a node for the next limit does not copy the compiled expression; the
    // source text is kept beside it for messages and the schema.
    std::shared_ptr<const std::regex> regex;
    // literals
    std::vector<Json> values;
    // lists (item) and maps (key, item)
    std::optional<Type> key, item;
    // nested models and unions
    const WireModel* model = nullptr;
    std::string tag;
    // Called at each validation or schema run rather than when the type is built, so the member
    // models need not exist at that time.
    std::function<std::vector<const WireModel*>()> alternatives;
    // refinements with their schema notes
    std::vector<std::pair<std::function<void(Json&)>, std::string>> refinements;
};

namespace {

// Joins "config" and "strokes" to "config.strokes"; at the root the key stands alone, with no
// leading dot.
std::string child(const std::string& location, std::string_view key) {
    return location.empty() ? std::string(key) : location + "." + std::string(key);
}

// A location found below `prefix` (empty: the prefix itself).
std::string below(const std::string& prefix, const std::string& relative) {
    return relative.empty() ? prefix : child(prefix, relative);
}

std::string text_of(const Json& value) { return zav_worker::canonical_json(value); }

bool is_negative_integer(const Json& v) {
    // The unsigned test comes first because an unsigned value above the int64 range could turn
    // negative when read as int64.
    return v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
}

// -1, 0 or 1; whole numbers compare exactly over the whole int64/uint64 range.
int compare_numbers(const Json& a, const Json& b) {
    // Whole numbers avoid double, where 9007199254740993 and 9007199254740992 would compare as
    // equal.
    if (a.is_number_integer() && b.is_number_integer()) {
        const bool a_negative = is_negative_integer(a);
        // Different signs settle the order at once, so both numbers below can be read in one
        // common type: int64 if negative, uint64 if not.
        if (a_negative != is_negative_integer(b)) {
            return a_negative ? -1 : 1;
        }
        if (a_negative) {
            const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
            return (x > y) - (x < y);
        }
        const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
        return (x > y) - (x < y);
    }
    // Reached when at least one side is a float. A NaN would give 0 here, as if equal, which is
    // why validate_node refuses it before the bounds are checked.
    const double x = a.get<double>(), y = b.get<double>();
    return (x > y) - (x < y);
}

// Literals compare exactly: 1 is not 1.0 and not true.
bool same_literal(const Json& a, const Json& b) {
    // The JSON library finds 1 and 1.0 equal, so the integer and float classes are compared as
    // well. type() would be too strict for numbers: a signed 1 in a declaration and an unsigned 1
    // from parsed text have different types but must match.
    if (a.is_number() || b.is_number()) {
        return a.is_number_integer() == b.is_number_integer() && a.is_number_float() == b.is_number_float() && a == b;
    }
    return a.type() == b.type() && a == b;
}

// Reports the first bound that fails. at_least and at_most admit the bound itself, above and below
// do not.
void check_bounds(const Type::Node& n, const Json& value, const std::string& location) {
    if (n.at_least && compare_numbers(value, *n.at_least) < 0) {
        throw ValidationError(location, "Input should be greater than or equal to " + text_of(*n.at_least));
    }
    if (n.above && compare_numbers(value, *n.above) <= 0) {
        throw ValidationError(location, "Input should be greater than " + text_of(*n.above));
    }
    if (n.at_most && compare_numbers(value, *n.at_most) > 0) {
        throw ValidationError(location, "Input should be less than or equal to " + text_of(*n.at_most));
    }
    if (n.below && compare_numbers(value, *n.below) >= 0) {
        throw ValidationError(location, "Input should be less than " + text_of(*n.below));
    }
}

void check_size(const Type::Node& n, std::size_t size, std::string_view unit, std::string_view what,
                const std::string& location) {
    if (size < n.min_size) {
        throw ValidationError(location, std::string(what) + " should have at least " + std::to_string(n.min_size) +
                                            " " + std::string(unit));
    }
    if (n.max_size && size > *n.max_size) {
        throw ValidationError(location, std::string(what) + " should have at most " + std::to_string(*n.max_size) +
                                            " " + std::string(unit));
    }
}

// Writes the values 512, 1024 and 2048 as "512, 1024 or 2048", and a single value without any
// joining word.
std::string listing(const std::vector<Json>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += i == 0 ? "" : (i + 1 == values.size() ? " or " : ", ");
        out += text_of(values[i]);
    }
    return out;
}

// The values a union member's tag field admits.
const std::vector<Json>& tag_values(const WireModel& model, const std::string& tag);

Json validate_union(const Type::Node& n, const Json& value, const std::string& location) {
    if (!value.is_object()) {
        throw ValidationError(location, "Input should be an object");
    }
    const auto tag = value.find(n.tag);
    if (tag == value.end()) {
        throw ValidationError(location, "Unable to extract tag using discriminator '" + n.tag + "'");
    }
    std::vector<Json> expected;
    // The first alternative that admits the tag validates the whole object at the unchanged
    // location. Its errors are final, as no other member is tried. The collected tags serve only
    // the message for an unknown one.
    for (const WireModel* alternative : n.alternatives()) {
        for (const Json& v : tag_values(*alternative, n.tag)) {
            if (same_literal(v, *tag)) {
                return alternative->validate_at(value, location);
            }
            expected.push_back(v);
        }
    }
    throw ValidationError(location, "Input tag " + text_of(*tag) + " found using '" + n.tag +
                                        "' does not match any of the expected tags: " + listing(expected));
}

// Checks one value by kind and returns what goes into the output. Null for a nullable type never
// gets here, and refinements run afterwards; Type::validate takes care of both.
Json validate_node(const Type::Node& n, const Json& value, const std::string& location) {
    switch (n.kind) {
        case Type::Kind::whole:
            // A number written as 1.0 is a float and is refused, even though its value is whole.
            if (!value.is_number_integer()) {
                throw ValidationError(location, "Input should be a valid integer");
            }
            check_bounds(n, value, location);
            return value;
        case Type::Kind::fractional: {
            if (!value.is_number()) {
                throw ValidationError(location, "Input should be a valid number");
            }
            if (value.is_number_float() && !std::isfinite(value.get<double>())) {
                throw ValidationError(location, "Input should be a finite number");
            }
            // Bounds are tested on the number as given, before it becomes a double. The output is
            // a float either way, so 1 and 1.0 leave the same value.
            check_bounds(n, value, location);
            return Json(value.get<double>());
        }
        case Type::Kind::text: {
            // A value that is not a string and a string whose length utf8_length cannot give both
            // end in the same message.
            const auto length = value.is_string() ? zav_worker::utf8_length(value.get_ref<const std::string&>())
                                                  : std::nullopt;
            if (!length) {
                throw ValidationError(location, "Input should be a valid string");
            }
            check_size(n, *length, "characters", "String", location);
            // regex_match must cover the whole text, so patterns need no anchors of their own.
            if (n.regex && !std::regex_match(value.get_ref<const std::string&>(), *n.regex)) {
                throw ValidationError(location, "String should match pattern '" + n.pattern + "'");
            }
            return value;
        }
        case Type::Kind::truth:
            if (!value.is_boolean()) {
                throw ValidationError(location, "Input should be a valid boolean");
            }
            return value;
        case Type::Kind::literal:
            for (const Json& allowed : n.values) {
                if (same_literal(allowed, value)) {
                    return value;
                }
            }
            throw ValidationError(location, "Input should be " + listing(n.values));
        case Type::Kind::list: {
            if (!value.is_array()) {
                throw ValidationError(location, "Input should be a valid list");
            }
            // The size is tested before any item, so an overlong list is refused without the cost
            // of validating its content.
            check_size(n, value.size(), "items", "List", location);
            Json out = Json::array();
            out.get_ref<Json::array_t&>().reserve(value.size());
            // Items are validated at their own root and their failures moved
            // under the item's location: a long list of numbers then costs no
            // location text per item.
            for (std::size_t i = 0; i < value.size(); ++i) {
                try {
                    out.push_back(n.item->validate(value[i]));
                } catch (const ValidationError& e) {
                    // If item 3 of "strokes.0.points" fails at "x", the error is moved to
                    // "strokes.0.points.3.x". A failure of the item itself has an empty location
                    // and ends at the index.
                    throw ValidationError(below(child(location, std::to_string(i)), e.location()), e.reason());
                }
            }
            return out;
        }
        case Type::Kind::map: {
            if (!value.is_object()) {
                throw ValidationError(location, "Input should be an object");
            }
            check_size(n, value.size(), "entries", "Object", location);
            Json out = Json::object();
            for (const auto& [key, item] : value.items()) {
                const std::string at = child(location, key);
                // The result of the key check is dropped: a refinement that rewrites its text can
                // refuse a key here, but the entry keeps the key as given.
                n.key->validate(Json(key), at);
                out[key] = n.item->validate(item, at);
            }
            return out;
        }
        case Type::Kind::model: return n.model->validate_at(value, location);
        case Type::Kind::tagged_union: return validate_union(n, value, location);
        case Type::Kind::any: return value;
    }
    throw std::logic_error("Unknown wire type");
}

const std::vector<Json>& tag_values(const WireModel& model, const std::string& tag) {
    const Field* field = model.field(tag);
    // This is a mistake in the declarations, not in the input, so it is a plain logic_error, which
    // accepts() does not catch.
    if (field == nullptr || field->type.kind() != Type::Kind::literal) {
        throw std::logic_error("Union member " + model.name() + " has no literal " + tag);
    }
    return field->type.literal_values();
}

Type make(Type::Kind kind) {
    auto node = std::make_shared<Type::Node>();
    node->kind = kind;
    return Type(std::move(node));
}

void add_bounds_schema(const Type::Node& n, Json& s) {
    if (n.at_least) s["minimum"] = *n.at_least;
    if (n.above) s["exclusiveMinimum"] = *n.above;
    if (n.at_most) s["maximum"] = *n.at_most;
    if (n.below) s["exclusiveMaximum"] = *n.below;
}

void add_size_schema(const Type::Node& n, Json& s, const char* min_key, const char* max_key) {
    // A minimum of 0 restricts nothing and is left out of the schema.
    if (n.min_size > 0) s[min_key] = n.min_size;
    if (n.max_size) s[max_key] = *n.max_size;
}

const char* json_type_name(const Json& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "boolean";
    // Integers must be tested before numbers in general, because is_number() is also true for
    // them.
    if (v.is_number_integer()) return "integer";
    if (v.is_number()) return "number";
    if (v.is_null()) return "null";
    return nullptr;
}

}  // namespace

// The base class is initialised before the members, so the message is put together while location
// and reason still hold their text.
ValidationError::ValidationError(std::string location, std::string reason)
    : std::invalid_argument(location.empty() ? reason : location + ": " + reason),
      location_(std::move(location)),
      reason_(std::move(reason)) {}

// ---- Type

Type::Kind Type::kind() const { return node_->kind; }
const std::vector<Json>& Type::literal_values() const { return node_->values; }

// Copies the node, changes the copy and wraps it. A type kept in a static or used for several
// fields therefore stays as it was when a limit is added to it.
Type Type::with(const std::function<void(Node&)>& change) const {
    auto node = std::make_shared<Node>(*node_);
    change(*node);
    return Type(std::move(node));
}

// Setting the same bound again replaces the earlier one. The bound stays a JSON value so that
// whole numbers can be compared exactly.
Type Type::at_least(Json bound) const { return with([&](Node& n) { n.at_least = std::move(bound); }); }
Type Type::at_most(Json bound) const { return with([&](Node& n) { n.at_most = std::move(bound); }); }
Type Type::above(Json bound) const { return with([&](Node& n) { n.above = std::move(bound); }); }
Type Type::below(Json bound) const { return with([&](Node& n) { n.below = std::move(bound); }); }
// min_chars and min_items set the same member; the kind of the type decides what is counted.
Type Type::min_chars(std::size_t count) const { return with([&](Node& n) { n.min_size = count; }); }
Type Type::max_chars(std::size_t count) const { return with([&](Node& n) { n.max_size = count; }); }
Type Type::min_items(std::size_t count) const { return with([&](Node& n) { n.min_size = count; }); }
Type Type::max_items(std::size_t count) const { return with([&](Node& n) { n.max_size = count; }); }
Type Type::nullable() const { return with([](Node& n) { n.nullable = true; }); }

Type Type::pattern(std::string regex) const {
    return with([&](Node& n) {
        // The expression is compiled before its text is moved away. A malformed pattern throws
        // std::regex_error here, when the type is built.
        n.regex = std::make_shared<const std::regex>(regex, std::regex::ECMAScript);
        n.pattern = std::move(regex);
    });
}

// Refinements add up instead of replacing each other, and they run in the order they were added.
Type Type::refine(std::function<void(Json&)> rule, std::string note) const {
    return with([&](Node& n) { n.refinements.emplace_back(std::move(rule), std::move(note)); });
}

Json Type::validate(const Json& value, const std::string& location) const {
    // An admitted null skips the kind check and all refinements, so a refinement never has to deal
    // with null on a nullable type.
    if (node_->nullable && value.is_null()) {
        return value;
    }
    Json out = validate_node(*node_, value, location);
    // Each rule may rewrite the value, and the next one sees the result. The rewritten value is
    // not checked against the limits again.
    for (const auto& [rule, note] : node_->refinements) {
        try {
            rule(out);
        } catch (const RuleViolation& e) {
            throw ValidationError(location, e.what());
        }
    }
    return out;
}

Json Type::schema(SchemaContext& context) const {
    const Node& n = *node_;
    Json s = Json::object();
    switch (n.kind) {
        case Kind::whole:
            s["type"] = "integer";
            add_bounds_schema(n, s);
            break;
        case Kind::fractional:
            s["type"] = "number";
            add_bounds_schema(n, s);
            break;
        case Kind::text:
            s["type"] = "string";
            add_size_schema(n, s, "minLength", "maxLength");
            // A schema pattern may match anywhere in a text, so anchors are added to agree with
            // regex_match. The group keeps alternatives together: for a|b, "^a|b$" would admit any
            // text that starts with a.
            if (!n.pattern.empty()) s["pattern"] = "^(?:" + n.pattern + ")$";
            break;
        case Kind::truth: s["type"] = "boolean"; break;
        case Kind::literal: {
            if (n.values.size() == 1) {
                s["const"] = n.values.front();
            } else {
                s["enum"] = n.values;
            }
            // The type is stated only if all values share it; a literal mixing numbers and texts
            // gets the enum alone.
            const char* type = json_type_name(n.values.front());
            for (const Json& v : n.values) {
                if (json_type_name(v) != type) type = nullptr;
            }
            if (type != nullptr) s["type"] = type;
            break;
        }
        case Kind::list:
            s["type"] = "array";
            s["items"] = n.item->schema(context);
            add_size_schema(n, s, "minItems", "maxItems");
            break;
        case Kind::map:
            s["type"] = "object";
            s["propertyNames"] = n.key->schema(context);
            s["additionalProperties"] = n.item->schema(context);
            add_size_schema(n, s, "minProperties", "maxProperties");
            break;
        // The reference replaces the object started above; a description can still be added beside
        // it further down.
        case Kind::model: s = context.reference(*n.model); break;
        case Kind::tagged_union: {
            Json mapping = Json::object();
            Json options = Json::array();
            for (const WireModel* alternative : n.alternatives()) {
                Json ref = context.reference(*alternative);
                for (const Json& v : tag_values(*alternative, n.tag)) {
                    // Mapping keys must be texts, so a tag of 1 is entered as "1". The reference
                    // is read here before it is moved into the options.
                    mapping[v.is_string() ? v.get<std::string>() : text_of(v)] = ref["$ref"];
                }
                options.push_back(std::move(ref));
            }
            s["oneOf"] = std::move(options);
            s["discriminator"] = {{"propertyName", n.tag}, {"mapping", std::move(mapping)}};
            break;
        }
        case Kind::any: break;
    }
    std::string notes;
    for (const auto& [rule, note] : n.refinements) {
        if (!note.empty()) notes += (notes.empty() ? "" : " ") + note;
    }
    if (!notes.empty()) s["description"] = notes;
    // Done last, so the limits and the description stay with the inner schema and null is a bare
    // second choice.
    if (n.nullable) {
        s = Json{{"anyOf", Json::array({std::move(s), Json{{"type", "null"}}})}};
    }
    return s;
}

// ---- WireModel

WireModel::WireModel(std::string name, std::vector<Field> fields, std::vector<Rule> rules, Extra extra)
    : name_(std::move(name)), fields_(std::move(fields)), rules_(std::move(rules)), extra_(extra) {}

// The pointer leads into the model's own field list and is good for as long as the model exists;
// an unknown name gives null.
const Field* WireModel::field(std::string_view name) const {
    for (const Field& f : fields_) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

Json WireModel::validate(const Json& value) const { return validate_at(value, {}); }

// Does the full work of a validation and discards the output. Only a ValidationError means false;
// errors in the declarations pass through to the caller.
bool WireModel::accepts(const Json& value) const {
    try {
        validate_at(value, {});
        return true;
    } catch (const ValidationError&) {
        return false;
    }
}

Json WireModel::validate_at(const Json& value, const std::string& location) const {
    if (!value.is_object()) {
        throw ValidationError(location, "Input should be an object");
    }
    Json out = Json::object();
    // Room for every field up front: a growing object would copy the fields
    // already validated, whole lists included.
    out.get_ref<Json::object_t&>().reserve(fields_.size());
    // Fields are taken in declared order, whatever the order of the input, and the first failure
    // ends the check.
    for (const Field& f : fields_) {
        const std::string at = child(location, f.name);
        const auto given = value.find(f.name);
        // A field given as null counts as given: its type must admit null, and the default is not
        // used.
        if (given != value.end()) {
            out[f.name] = f.type.validate(*given, at);
        } else if (f.default_value) {
            // Defaults go through the type as well, so they get the same conversions as input: a
            // default of 0 for a fractional field comes out as 0.0.
            out[f.name] = f.type.validate(*f.default_value, at);
        } else {
            throw ValidationError(at, "Field required");
        }
    }
    // Comes after the declared fields, so a missing or wrong field is reported before an
    // unexpected one. Without forbid, undeclared keys are simply absent from the output, which
    // holds declared fields only.
    if (extra_ == Extra::forbid) {
        for (const auto& [key, item] : value.items()) {
            if (field(key) == nullptr) {
                throw ValidationError(child(location, key), "Extra inputs are not permitted");
            }
        }
    }
    // Rules see the complete output, defaults included, and may change it for the rules after them
    // and for the caller. A violation is reported at the model's location, not at a field.
    for (const Rule& rule : rules_) {
        try {
            rule(out);
        } catch (const RuleViolation& e) {
            throw ValidationError(location, e.what());
        }
    }
    return out;
}

Json WireModel::object_schema(SchemaContext& context) const {
    Json properties = Json::object();
    Json required = Json::array();
    for (const Field& f : fields_) {
        Json property = f.type.schema(context);
        if (f.default_value) {
            // Shows the default as validation would return it, not as it was declared. A field
            // with a default is optional, so it is not listed as required.
            property["default"] = f.type.validate(*f.default_value, f.name);
        } else {
            required.push_back(f.name);
        }
        properties[f.name] = std::move(property);
    }
    Json s = {{"title", name_}, {"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) s["required"] = std::move(required);
    if (extra_ == Extra::forbid) s["additionalProperties"] = false;
    return s;
}

Json WireModel::json_schema(std::string_view ref_template) const {
    SchemaContext context;
    context.ref_template = ref_template;
    // The root counts as seen from the start, so a different nested model that carries its name is
    // reported as a clash.
    context.seen.emplace_back(name_, this);
    Json s = object_schema(context);
    if (!context.definitions.empty()) s["$defs"] = std::move(context.definitions);
    return s;
}

Json SchemaContext::reference(const WireModel& model) {
    std::string ref = ref_template;
    if (const auto at = ref.find("{model}"); at != std::string::npos) {
        // Seven characters is the length of "{model}". A template "#/$defs/{model}" gives
        // "#/$defs/ImagePoint" for that model; a template without the marker is used unchanged.
        ref.replace(at, 7, model.name());
    }
    bool known = false;
    for (const auto& [name, seen_model] : seen) {
        if (name == model.name()) {
            // Definitions are keyed by name, so a second model of the same name would be described
            // by the first one's schema. The address tells the two apart.
            if (seen_model != &model) {
                throw std::logic_error("Two wire models share the name " + name);
            }
            known = true;
        }
    }
    if (!known) {
        // Marked as seen before its fields are visited; otherwise a model that contains itself,
        // directly or through others, would recurse without end.
        seen.emplace_back(model.name(), &model);
        definitions[model.name()] = Json::object();
        // Built into a local first, because visiting the fields can add further entries to
        // definitions.
        Json own = model.object_schema(*this);
        definitions[model.name()] = std::move(own);
    }
    return Json{{"$ref", ref}};
}

// ---- builders

namespace wire {

Type whole() { return make(Type::Kind::whole); }
Type fractional() { return make(Type::Kind::fractional); }
Type text() { return make(Type::Kind::text); }
Type truth() { return make(Type::Kind::truth); }
Type any_json() { return make(Type::Kind::any); }

Type literal(std::vector<Json> values) {
    // schema() reads the first value without a test, so an empty set is refused when the type is
    // built.
    if (values.empty()) {
        throw std::logic_error("A literal needs at least one value");
    }
    auto node = std::make_shared<Type::Node>();
    node->kind = Type::Kind::literal;
    node->values = std::move(values);
    return Type(std::move(node));
}

Type list_of(Type item) {
    auto node = std::make_shared<Type::Node>();
    node->kind = Type::Kind::list;
    node->item = std::move(item);
    return Type(std::move(node));
}

Type map_of(Type key, Type value) {
    auto node = std::make_shared<Type::Node>();
    node->kind = Type::Kind::map;
    node->key = std::move(key);
    node->item = std::move(value);
    return Type(std::move(node));
}

// Keeps only the address, so the model must outlive every type that refers to it, as the
// function-local static models do.
Type nested(const WireModel& model) {
    auto node = std::make_shared<Type::Node>();
    node->kind = Type::Kind::model;
    node->model = &model;
    return Type(std::move(node));
}

Type tagged_union(std::string tag, std::function<std::vector<const WireModel*>()> models) {
    auto node = std::make_shared<Type::Node>();
    node->kind = Type::Kind::tagged_union;
    node->tag = std::move(tag);
    node->alternatives = std::move(models);
    return Type(std::move(node));
}

Type tagged_union(std::string tag, std::vector<const WireModel*> models) {
    // The list of pointers is moved into the callable and a copy is returned on each call, so the
    // caller's vector need not live on.
    return tagged_union(std::move(tag), [models = std::move(models)] { return models; });
}

namespace {

// Several entries are more than one byte long in UTF-8, so they are matched as whole sequences,
// never byte by byte.
constexpr std::string_view STRIPPED_SPACES[] = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\x1c",   "\x1d",   "\x1e",   "\x1f",
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

}  // namespace

std::string_view strip_spaces(std::string_view text) {
    // One pass over the table is not enough. In a tab followed by a space, the space entry is
    // tried first and fails, then the tab goes, and only the next pass removes the space. The loop
    // ends after a pass without change.
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        for (std::string_view space : STRIPPED_SPACES) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
            }
        }
    }
    // The result is a view into the caller's text and must not outlive it; a text of white space
    // alone gives an empty view.
    return text;
}

}  // namespace wire

}  // namespace zav_api
