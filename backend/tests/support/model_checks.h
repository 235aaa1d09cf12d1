#pragma once
// Shorthands for tests of wire models.
#include <string>

#include "zav_contracts/wire_model.h"

namespace test_support {

// The reason `model` gives for refusing `doc` (a rule's message, or the type
// failure), or "accepted".
std::string refusal(const zav_api::WireModel& model, const zav_api::Json& doc);
// The whole message ("location: reason"), or "accepted".
std::string refusal_message(const zav_api::WireModel& model, const zav_api::Json& doc);

}  // namespace test_support
