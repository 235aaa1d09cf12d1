#pragma once
// The service's API description: an OpenAPI 3.1 document built from the
// application's route table and the wire models' own field declarations, so
// that a route or a model field added later appears in it without an edit
// here. The front end derives its request and reply types from it.
//
//   {"openapi": "3.1.0",
//    "info": {"title": "Corvane API", "version": API_VERSION, "description": ...},
//    "paths": {"/api/v1/health": {"get": {"operationId": "get_health", ...}}, ...},
//    "components": {"schemas": {"Health": ..., "Viewport": ..., ...}}}
//
// Besides the reply models of the routes, the models of published_models()
// are always in the components, in that order, with the models they nest;
// every reference has the form "#/components/schemas/{model}".
#include <string_view>
#include <vector>

#include "zav_api/http/router.h"
#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::string_view OPENAPI_PATH = "/openapi.json";
inline constexpr std::string_view OPENAPI_VERSION = "3.1.0";
inline constexpr std::string_view SCHEMA_REF_TEMPLATE = "#/components/schemas/{model}";

// The models the document always publishes, in order: Viewport,
// AcousticRequest, AcousticResult, AcousticFileManifest, AcousticBatchSummary,
// ResultManifestEnvelope, EggPreviewData, EggInverseData, LpcSpectrumData.
std::vector<const WireModel*> published_models();

// Adds `model`'s schema under its name to `schemas`, with the models it nests
// (std::logic_error when another schema is already stored under one of
// those names).
void add_component_schema(Json& schemas, const WireModel& model);

// The document of the application's routes; produced anew on every call.
Json openapi_document(const http::Router& router);

}  // namespace zav_api
