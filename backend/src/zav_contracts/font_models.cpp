/*
 * Checks the font choice stored with a figure and the report on whether the chosen fonts are
 * available. Both models take family names through the same restricted text type, so a name
 * accepted in a choice is also accepted as a requested name in a report. The report nests one item
 * model per font.
 */
#include "zav_contracts/font_models.h"

#include "zav_contracts/models.h"

namespace zav_api {

using namespace wire;

Type Family() {
    // The pattern shuts out control characters, quotes, slashes, semicolons, braces and angle
    // brackets; spaces and commas remain allowed. Its star also matches an empty text, so
    // min_chars(1) is what refuses an empty name.
    static const Type type =
        text().min_chars(1).max_chars(FAMILY_MAX_CHARS).pattern(R"([^\x00-\x1f"'\\/;{}<>]*)");
    return type;
}

// Every field has a default, so an empty object yields a complete snapshot. The ipa field accepts
// no font but IPA_FONT.
const WireModel& FigureFontSnapshot() {
    static const WireModel model("FigureFontSnapshot",
                                 {
                                     {"schema_version", literal({"font/1"}), "font/1"},
                                     {"zh", Family(), "Microsoft YaHei"},
                                     {"latin", Family(), "Segoe UI"},
                                     {"ipa", literal({IPA_FONT}), IPA_FONT},
                                     {"size_px", fractional().at_least(FONT_MIN_SIZE_PX).at_most(FONT_MAX_SIZE_PX),
                                      FONT_DEFAULT_SIZE_PX},
                                     {"fallback_policy", literal({"strict", "portable"}), "strict"},
                                 });
    return model;
}

const WireModel& FontCheckItem() {
    static const WireModel model("FontCheckItem",
                                 {
                                     {"role", literal({"zh", "latin", "ipa"})},
                                     {"requested", Family()},
                                     {"available", truth()},
                                     {"family", text().max_chars(FONT_FAMILY_REPORT_MAX_CHARS).nullable(), nullptr},
                                     {"sha256", Hash().nullable(), nullptr},
                                 });
    return model;
}

// The exact count of three matches the three roles a FontCheckItem can have, so a new role means
// changing both limits.
const WireModel& FontPreflight() {
    static const WireModel model("FontPreflight", {
                                                      {"available", truth()},
                                                      {"fonts", list_of(wire::nested(FontCheckItem())).min_items(3).max_items(3)},
                                                  });
    return model;
}

}  // namespace zav_api
