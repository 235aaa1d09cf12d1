#include "zav_api/openapi.h"

#include <stdexcept>
#include <string>

#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/lpc_models.h"
#include "zav_api/main.h"
#include "zav_contracts/models.h"
#include "zav_contracts/protocol_version.h"
#include "zav_worker/acoustic_result.h"

namespace zav_api {

namespace {

void store_schema(Json& schemas, const std::string& name, Json schema) {
    if (schemas.contains(name)) {
        if (schemas[name] != schema) throw std::logic_error("Two API schemas share the name " + name);
        return;
    }
    schemas[name] = std::move(schema);
}

std::string lower_method(beast::http::verb method) {
    const auto text = beast::http::to_string(method);
    std::string lower;
    for (const char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return lower;
}

std::string reference_to(const WireModel& model) {
    std::string ref(SCHEMA_REF_TEMPLATE);
    ref.replace(ref.find("{model}"), 7, model.name());
    return ref;
}

Json operation(const http::Router::Described& route, Json& schemas) {
    Json op = Json::object();
    op["operationId"] = route.info.operation_id;
    if (!route.path_params.empty()) {
        Json parameters = Json::array();
        for (const std::string& name : route.path_params) {
            parameters.push_back(
                {{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
        }
        op["parameters"] = std::move(parameters);
    }
    Json success = {{"description", "Successful Response"}};
    if (route.info.reply != nullptr) {
        add_component_schema(schemas, *route.info.reply);
        success["content"] = {{"application/json", {{"schema", {{"$ref", reference_to(*route.info.reply)}}}}}};
    }
    op["responses"] = {{"2XX", std::move(success)},
                       {"default", {{"description", "Failure: {\"detail\": code}"}}}};
    return op;
}

}  // namespace

std::vector<const WireModel*> published_models() {
    return {&Viewport(),       &AcousticRequest(),        &zav_worker::AcousticResult(),
            &AcousticFileManifest(), &AcousticBatchSummary(), &ResultManifestEnvelope(),
            &EggPreviewData(), &EggInverseData(),         &LpcSpectrumData()};
}

void add_component_schema(Json& schemas, const WireModel& model) {
    Json schema = model.json_schema(SCHEMA_REF_TEMPLATE);
    if (schema.contains("$defs")) {
        for (auto& [name, definition] : schema["$defs"].items()) store_schema(schemas, name, definition);
        schema.erase("$defs");
    }
    store_schema(schemas, model.name(), std::move(schema));
}

Json openapi_document(const http::Router& router) {
    Json schemas = Json::object();
    Json paths = Json::object();
    for (const auto& route : router.describe()) {
        if (route.info.hidden) continue;
        Json& item = paths[route.pattern];
        if (!item.is_object()) item = Json::object();
        item[lower_method(route.method)] = operation(route, schemas);
    }
    for (const WireModel* model : published_models()) add_component_schema(schemas, *model);

    Json document = Json::object();
    document["openapi"] = OPENAPI_VERSION;
    document["info"] = {{"title", APP_TITLE}, {"version", API_VERSION}, {"description", APP_DESCRIPTION}};
    document["paths"] = std::move(paths);
    document["components"] = {{"schemas", std::move(schemas)}};
    return document;
}

}  // namespace zav_api
