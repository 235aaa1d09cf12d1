// The service's API description at /openapi.json: it parses, lists the
// routes, publishes the named models from their own field declarations, and
// every reference in it resolves.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "service/service_fixture.h"
#include "zav_api/openapi.h"
#include "zav_contracts/protocol_version.h"

namespace service_test {
namespace {

using zav_api::WireModel;

// Walks the whole document depth first and appends each reference it meets. Repeated references
// are kept, and strings, numbers and other plain values end the descent.
void collect_refs(const Json& value, std::vector<std::string>& refs) {
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            // Only a text value counts as a reference. An object or array that happens to sit
            // under the same key is searched like any other.
            if (key == "$ref" && item.is_string()) refs.push_back(item.get<std::string>());
            else collect_refs(item, refs);
        }
    } else if (value.is_array()) {
        for (const Json& item : value) collect_refs(item, refs);
    }
}

// Looks for the key at any depth and stops at the first match. Only member names are compared, so
// the same word as a text value is not a match.
bool has_key_anywhere(const Json& value, const std::string& wanted) {
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (key == wanted || has_key_anywhere(item, wanted)) return true;
        }
    } else if (value.is_array()) {
        for (const Json& item : value) {
            if (has_key_anywhere(item, wanted)) return true;
        }
    }
    return false;
}

// Fetches the description once and checks it from several sides: the header fields, some sample
// routes, unique operation ids, the published models against their own declarations, and finally
// the references.
TEST_F(ServiceTest, ServesItsApiDescription) {
    const auto reply = get(std::string(zav_api::OPENAPI_PATH));
    ASSERT_EQ(reply.status, 200);
    const Json doc = parse(reply);
    EXPECT_EQ(doc["openapi"], "3.1.0");
    EXPECT_EQ(doc["info"]["version"], zav_api::API_VERSION);
    EXPECT_EQ(doc["info"]["title"], "Corvane API");

    // Routes: the application's own with their operation ids, path
    // parameters, the routers' routes; the description itself is not listed.
    const Json& paths = doc["paths"];
    EXPECT_EQ(paths["/api/v1/health"]["get"]["operationId"], "get_health");
    EXPECT_EQ(paths["/api/v1/capabilities"]["get"]["operationId"], "get_capabilities");
    EXPECT_EQ(paths["/api/v1/health"]["get"]["responses"]["2XX"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/Health");
    ASSERT_TRUE(paths.contains("/api/v1/jobs/{job_id}"));
    // Reads the first entry, so job_id must stay the first parameter of this operation.
    const Json& parameter = paths["/api/v1/jobs/{job_id}"]["get"]["parameters"][0];
    EXPECT_EQ(parameter["name"], "job_id");
    EXPECT_EQ(parameter["in"], "path");
    EXPECT_TRUE(paths["/api/v1/jobs"].contains("post"));
    EXPECT_TRUE(paths["/api/v1/preview/spectrogram"].contains("post"));
    EXPECT_FALSE(paths.contains(std::string(zav_api::OPENAPI_PATH)));
    std::set<std::string> ids;
    std::size_t operations = 0;
    for (const auto& [path, item] : paths.items()) {
        for (const auto& [method, op] : item.items()) {
            ++operations;
            ids.insert(op["operationId"].get<std::string>());
        }
    }
    // The set drops duplicates while the counter doesn't: three operations with the ids a, b and a
    // give 2 against 3.
    EXPECT_EQ(ids.size(), operations) << "operation ids must be unique";

    // The published models, in order, each with every declared field and
    // exactly the fields without a default as required.
    const Json& schemas = doc["components"]["schemas"];
    std::vector<std::string> order;
    for (const auto& [name, schema] : schemas.items()) order.push_back(name);
    // Other schemas, such as Health, may stand between the published models, so only a rising
    // position is asked for. Positions 0, 2 and 5 would pass, while 2 followed by 1 would fail.
    std::size_t last = 0;
    for (const WireModel* model : zav_api::published_models()) {
        SCOPED_TRACE(model->name());
        const auto at = std::find(order.begin(), order.end(), model->name());
        ASSERT_NE(at, order.end());
        const auto position = static_cast<std::size_t>(at - order.begin());
        EXPECT_GE(position, last);
        last = position;
        const Json& schema = schemas[model->name()];
        std::vector<std::string> properties;
        for (const auto& [name, property] : schema["properties"].items()) properties.push_back(name);
        std::vector<std::string> declared;
        // Starts as an empty array and not as null, so that a model whose fields all have defaults
        // equals the fallback used below when the schema has no "required" member.
        Json required = Json::array();
        for (const auto& field : model->fields()) {
            declared.push_back(field.name);
            if (!field.default_value) required.push_back(field.name);
        }
        EXPECT_EQ(properties, declared);
        EXPECT_EQ(schema.value("required", Json::array()), required);
    }
    // Pins the list itself. The loop above takes its models from the same function, so it would
    // not notice one that was dropped, added or moved there.
    const std::vector<std::string> names = {"Viewport",       "AcousticRequest",        "AcousticResult",
                                            "AcousticFileManifest", "AcousticBatchSummary", "ResultManifestEnvelope",
                                            "EggPreviewData", "EggInverseData",         "LpcSpectrumData"};
    std::vector<std::string> published;
    for (const WireModel* model : zav_api::published_models()) published.push_back(model->name());
    EXPECT_EQ(published, names);
    // Written out by hand, so that this model is also checked against something other than its
    // declaration.
    EXPECT_EQ(schemas["LpcSpectrumData"]["required"],
              Json::array({"frequencies_hz", "magnitude_db", "amp_min_db", "amp_max_db"}));

    // Every reference points into the components; no local definitions remain.
    std::vector<std::string> refs;
    collect_refs(doc, refs);
    // Without this, a document with no references at all would pass the loop below unchecked.
    EXPECT_FALSE(refs.empty());
    for (const std::string& ref : refs) {
        const std::string prefix = "#/components/schemas/";
        // Must hold before the prefix is cut off below, where "#/components/schemas/Health" leaves
        // "Health" to look up.
        ASSERT_TRUE(ref.starts_with(prefix)) << ref;
        EXPECT_TRUE(schemas.contains(ref.substr(prefix.size()))) << ref;
    }
    EXPECT_FALSE(has_key_anywhere(doc, "$defs"));
}

// Sends nothing but the Host header, unlike the get helper used above, and expects 403: the
// description is not open to a caller without the service's other headers.
TEST_F(ServiceTest, ApiDescriptionStaysBehindTheGuard) {
    const auto reply = test_support::http_request(
        port(), "GET", std::string(zav_api::OPENAPI_PATH), {"Host: 127.0.0.1:" + std::to_string(port())});
    EXPECT_EQ(reply.status, 403);
}

}  // namespace
}  // namespace service_test
