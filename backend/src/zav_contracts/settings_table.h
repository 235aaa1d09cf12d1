#pragma once
// The analysis settings and request limits as one JSON document, for tools
// and for the page, whose settings module the front end's build generates
// from it (`zav_settings_table` prints it).
//
//   {"acoustic_settings": [{"name", "unit", "kind", "min", "max",
//                           "min_exclusive", "default", "record_default"}, ...],
//    "f0_order_rule": "min_f0 must be below max_f0",
//    "defaults": {"backend_policy": {...}, "extended": {...}},
//    "limits": {"max_selection_keys", "max_batch_inputs", "one_file_max_cells",
//               "one_file_max_samples", "extended_max_duration_s"}}
//
// Rows follow the table's order (ACOUSTIC_SETTINGS); "kind" is "number",
// "int" or "bool"; bounds and defaults are written as the request's model
// writes them; a truth value has no bounds.
#include "zav_contracts/wire_model.h"

namespace zav_api {

Json settings_table_document();

}  // namespace zav_api
