// The icon preferences: custom pictures checked before decoding, identities
// from the shell's own encoding, the eight-picture limit, the preference
// file read strictly and never replaced by a failed request.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QtEndian>

#include <fstream>
#include <map>
#include <sstream>

#include "shell_icons/support.h"
#include "zav_desktop/qt/icon_preferences.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::data_url;
using testing::png_bytes;
using testing::picture;

// The state as plain JSON, for comparisons that ignore member order.
Json plain(const IconPreferences::State& state) { return Json::parse(state.dump()); }

std::string slurp(const fs::path& file) {
    // Binary mode keeps the bytes exact, as the tests compare whole files. A missing file reads as
    // empty text.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void spill(const fs::path& file, const std::string& text) {
    // Replaces the content and closes the file on return, so the next read sees it complete.
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// Other exceptions than IconError pass through and fail the test; an accepted body gives a text
// that equals no refusal.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const IconError& error) {
        return error.what();
    }
    return "(accepted)";
}

// A PNG whose header claims `width` by `height` but whose body is no image.
QByteArray lying_png(quint32 width, quint32 height) {
    QByteArray bytes = png_bytes(picture(1));
    // A PNG starts with 8 bytes of signature, then 4 of chunk length and 4 of chunk type. The
    // width therefore lies at byte 16 and the height at 20, both big-endian.
    qToBigEndian(width, bytes.data() + 16);
    qToBigEndian(height, bytes.data() + 20);
    // Signature and header chunk take 33 bytes, so the cut at 60 keeps them whole and the filler
    // replaces the rest of the picture.
    bytes.truncate(60);
    bytes.append(QByteArray(400, 'x'));
    return bytes;
}

class IconPreferencesTest : public ::testing::Test {
protected:
    // QIcon and pixmaps need a GUI application, and prefs() makes a QIcon at each call.
    void SetUp() override { testing::application(); }
    // A new object for each call: what one request stores reaches the next through the file, so
    // the tests cover saving and reading together.
    IconPreferences prefs() { return IconPreferences(dir.path / "icons", QIcon()); }
    fs::path file() { return dir.path / "icons" / "preferences.json"; }
    // The seed chooses the picture: an equal seed gives an equal picture and thus the same
    // identity, another seed a new entry.
    Json import(int seed, const std::string& name = "a.png") {
        return prefs().request({{"action", "import"}, {"dataUrl", data_url(png_bytes(picture(seed)))}, {"name", name}});
    }
    testing::TempDir dir;
};

TEST_F(IconPreferencesTest, DecodingRefusesBadPicturesBeforeDecoding) {
    // Two limits meet here. 540,000 characters are refused as a text that is too long, before
    // decoding. 400,001 bytes encode to 533,336 characters, which pass that check and then fail
    // the limit on bytes.
    const struct {
        Json url;
        std::string_view text;
    } cases[] = {
        {Json(42), ICON_INVALID_IMAGE},
        {Json("data:image/jpeg;base64,AAAA"), ICON_INVALID_IMAGE},
        {Json("data:image/png;base64," + std::string(540'000, 'A')), ICON_INVALID_IMAGE},
        {Json("data:image/png;base64,@@@@"), ICON_INVALID_ENCODING},
        {Json(data_url(QByteArray(400'001, 'p'))), ICON_IMAGE_TOO_LARGE},
        // The header says 257 by 256: refused although the body is no image.
        {Json(data_url(lying_png(257, 256))), ICON_RESIZE_REQUIRED},
        {Json(data_url(png_bytes(picture(1, 256, 255)))), ICON_RESIZE_REQUIRED},
        // The header lies about a body that does not decode.
        {Json(data_url(lying_png(256, 256))), ICON_READ_FAILED},
    };
    // Just the start of the address goes into the message, because some are over half a million
    // characters long.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { decode_icon(c.url); }), c.text) << c.url.dump().substr(0, 60);
    }
}

TEST_F(IconPreferencesTest, TheShellsEncodingIsStableAndFormsTheIdentity) {
    QImage source = picture(3);
    source.setText("Comment", "carried by the page");
    const DecodedIcon first = decode_icon(data_url(png_bytes(source)));
    // Feeding the shell's own output back in has to give the same bytes. Otherwise a picture
    // exported and imported again would get a second identity.
    const DecodedIcon again = decode_icon(data_url(first.png));
    EXPECT_EQ(first.png, again.png);
    // The hash is taken over the re-encoded bytes, not over those the page sent.
    EXPECT_EQ(custom_identity(first.png),
              "custom-" + QCryptographicHash::hash(first.png, QCryptographicHash::Sha256).toHex().toStdString());
}

TEST_F(IconPreferencesTest, ImportSelectRemoveAndTheEightPictureLimit) {
    // Without a file the defaults are answered, and reading alone doesn't create one.
    EXPECT_EQ(plain(prefs().read()), (Json{{"version", 1}, {"selected", "default"}, {"custom", Json::array()}}));
    EXPECT_FALSE(fs::exists(file()));

    // Of a Windows path just the last part is kept as the name, on this platform too.
    const Json first = import(1, "C:\\Users\\a\\Pictures\\mine.png");
    ASSERT_EQ(first["custom"].size(), 1u);
    EXPECT_EQ(first["custom"][0]["name"], "mine.png");
    // An import also selects the new picture.
    EXPECT_EQ(first["selected"], first["custom"][0]["id"]);
    // A name of nothing but spaces is replaced by the default name.
    EXPECT_EQ(import(2, "   ")["custom"][1]["name"], "自定义图标");
    // The same picture again adds nothing and keeps its name.
    const Json same = import(1, "other.png");
    EXPECT_EQ(same["custom"].size(), 2u);
    EXPECT_EQ(same["custom"][0]["name"], "mine.png");
    // Six more pictures on top of the two stored make eight, the limit.
    for (int seed = 3; seed <= 8; ++seed) import(seed);
    EXPECT_EQ(prefs().read()["custom"].size(), 8u);
    const std::string before = slurp(file());
    EXPECT_EQ(refusal([&] { import(9); }), ICON_LIMIT_REACHED);
    // The refused ninth import must leave the file unchanged to the byte.
    EXPECT_EQ(slurp(file()), before);
    // One of the eight stored pictures still imports (and is selected).
    EXPECT_EQ(import(4)["selected"], prefs().read()["custom"][3]["id"]);

    const std::string chosen = prefs().read()["selected"];
    const Json removed = prefs().request({{"action", "remove"}, {"id", chosen}});
    // The removed picture was the selected one, so the selection falls back to "default" instead
    // of naming an entry that is gone.
    EXPECT_EQ(removed["selected"], "default");
    EXPECT_EQ(removed["custom"].size(), 7u);
    EXPECT_EQ(refusal([&] { prefs().request({{"action", "remove"}, {"id", "default"}}); }), ICON_BUILTIN_NOT_REMOVABLE);
    // The removed identity is no longer accepted for a selection either.
    EXPECT_EQ(refusal([&] { prefs().request({{"action", "select"}, {"id", chosen}}); }), ICON_NOT_FOUND);
    const std::string other = removed["custom"][0]["id"];
    EXPECT_EQ(prefs().request({{"action", "select"}, {"id", other}})["selected"], other);
    // The file is compact JSON with a line end, and reads back the same.
    const std::string text = slurp(file());
    EXPECT_EQ(text.back(), '\n');
    // The names stored here contain no colon, so a colon with a space could come from indented
    // output alone.
    EXPECT_EQ(text.find(": "), std::string::npos);
    EXPECT_EQ(plain(prefs().read()), Json::parse(text));
}

TEST_F(IconPreferencesTest, ReplaceByAPictureStoredElsewhereKeepsTheOther) {
    const std::string a = import(1)["custom"][0]["id"];
    const std::string b = import(2)["custom"][1]["id"];
    const Json replaced =
        prefs().request({{"action", "replace"}, {"id", a}, {"dataUrl", data_url(png_bytes(picture(2)))}});
    // Replacing the first picture by one already stored would give two entries with the same
    // identity. They become one, the existing second entry, and it is selected.
    ASSERT_EQ(replaced["custom"].size(), 1u);
    EXPECT_EQ(replaced["custom"][0]["id"], b);
    EXPECT_EQ(replaced["selected"], b);
    // The first identity is gone by now, and that is refused even though the new picture is valid.
    EXPECT_EQ(refusal([&] {
                  prefs().request({{"action", "replace"}, {"id", a}, {"dataUrl", data_url(png_bytes(picture(3)))}});
              }),
              ICON_REPLACED_MISSING);
}

TEST_F(IconPreferencesTest, RequestShapes) {
    // An extra member spoils the shape of a request, while a missing action counts as an unknown
    // one. The resize is well formed and refused for the platform.
    const struct {
        Json request;
        std::string_view text;
    } cases[] = {
        {Json::array(), ICON_UNSUPPORTED_REQUEST},
        {{{"action", "status"}, {"extra", 1}}, ICON_UNSUPPORTED_REQUEST},
        {{{"action", "rename"}}, ICON_UNSUPPORTED_ACTION},
        {{{"id", "default"}}, ICON_UNSUPPORTED_ACTION},
        {{{"action", "resize"}, {"id", "default"}, {"size", 80}}, ICON_RESIZE_MACOS_ONLY},
        {{{"action", "select"}, {"id", "custom-00"}}, ICON_NOT_FOUND},
        {{{"action", "import"}, {"dataUrl", data_url(png_bytes(picture(1)))}, {"name", 7}}, ICON_INVALID_NAME},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { prefs().request(c.request); }), c.text) << c.request.dump();
    // None of the refused requests may create the file.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(IconPreferencesTest, TheFileIsReadStrictlyAndNeverReplacedOnFailure) {
    import(1);
    Json stored = Json::parse(slurp(file()));
    // Taken before the edits below, as the base for a file in which one thing alone is wrong.
    const std::string good = stored.dump();

    // A retired built-in selection reads as "default"; unknown members stay.
    stored["selected"] = "builtin-002";
    stored["theme"] = "kept";
    spill(file(), stored.dump());
    // The mapping happens on reading: the file still holds the old selection at this point.
    const Json read = prefs().read();
    EXPECT_EQ(read["selected"], "default");
    EXPECT_EQ(read["theme"], "kept");

    Json mismatched = Json::parse(good);
    mismatched["custom"][0]["id"] = "custom-" + std::string(64, '0');
    // The selection named the identity just overwritten. Set to "default", it can't be the cause
    // of the refusal, which leaves the mismatch between identity and picture.
    mismatched["selected"] = "default";
    // The rows with true stand for a number given as a boolean, which must not pass as 1 or as a
    // size. The last row is one byte over the size limit and has its own text.
    const struct {
        std::string text;
        std::string_view refusal;
    } cases[] = {
        {mismatched.dump(), ICON_SETTINGS_READ_FAILED},
        {"{\"version\":true,\"selected\":\"default\",\"custom\":[]}", ICON_SETTINGS_READ_FAILED},
        {"{\"version\":1,\"selected\":\"default\"}", ICON_SETTINGS_READ_FAILED},
        {"{\"version\":1,\"selected\":\"nobody\",\"custom\":[]}", ICON_SETTINGS_READ_FAILED},
        {"{\"version\":1,\"selected\":\"default\",\"custom\":[],\"macosSizes\":{\"default\":59}}",
         ICON_SETTINGS_READ_FAILED},
        {"{\"version\":1,\"selected\":\"default\",\"custom\":[],\"macosSizes\":{\"default\":true}}",
         ICON_SETTINGS_READ_FAILED},
        {"not json", ICON_SETTINGS_READ_FAILED},
        {std::string(4'400'001, ' '), ICON_SETTINGS_TOO_LARGE},
    };
    for (const auto& c : cases) {
        spill(file(), c.text);
        EXPECT_EQ(refusal([&] { prefs().read(); }), c.refusal) << c.text.substr(0, 80);
        // An import reads the stored state before changing it, so a valid picture fails with the
        // same refusal and the damaged file stays for the user to repair.
        EXPECT_EQ(refusal([&] { import(5); }), c.refusal);
        EXPECT_EQ(slurp(file()), c.text) << "the file was replaced";
    }
    // A file of exactly the limit is read (and refused only for its content).
    spill(file(), std::string(4'400'000, ' '));
    // At 4,400,000 bytes the refusal changes from too large to unreadable: the size check let it
    // pass, and spaces are no JSON.
    EXPECT_EQ(refusal([&] { prefs().read(); }), ICON_SETTINGS_READ_FAILED);
}

TEST_F(IconPreferencesTest, ALinkIsNeitherReadNorWrittenThrough) {
    import(1);
    const fs::path target = dir.path / "elsewhere.json";
    // The file is moved, not rewritten, so the link leads to valid settings and the refusal is due
    // to the link itself.
    fs::rename(file(), target);
    const std::string original = slurp(target);
    fs::create_symlink(target, file());
    EXPECT_EQ(refusal([&] { prefs().read(); }), ICON_SETTINGS_READ_FAILED);
    EXPECT_EQ(refusal([&] { import(2); }), ICON_SETTINGS_READ_FAILED);
    // Writing directly skips the reading step, so this shows that saving has its own check, with
    // its own text.
    EXPECT_EQ(refusal([&] { prefs().write(Json{{"version", 1}, {"selected", "default"}, {"custom", Json::array()}}); }),
              ICON_SETTINGS_SAVE_FAILED);
    // Both ways of writing would show: replacing the file would remove the link, and opening it
    // would change the target.
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(slurp(target), original);
}

TEST(IconTexts, TheRefusalsAreTheCataloguesTexts) {
    std::ifstream in(std::string(ZAV_SOURCE_DIR) + "/desktop/src/zav_desktop/native_messages.json");
    std::map<std::string, std::string> zh;
    // A missing or broken catalogue makes the parser throw, which fails the test instead of
    // comparing against nothing.
    const Json catalogue = Json::parse(in);
    for (const Json& row : catalogue["messages"]) {
        // A row holds its key first and the text to compare second; rows of another shape are
        // skipped.
        if (row.size() > 1 && row[0].is_string() && row[1].is_string()) zh[row[0].get<std::string>()] = row[1].get<std::string>();
    }
    const std::pair<const char*, std::string_view> texts[] = {
        {"errors.icons.invalidImage", ICON_INVALID_IMAGE},
        {"errors.icons.imageTooLarge", ICON_IMAGE_TOO_LARGE},
        {"errors.icons.resizeRequired", ICON_RESIZE_REQUIRED},
        {"errors.icons.readFailed", ICON_READ_FAILED},
        {"errors.icons.saveFailed", ICON_SAVE_FAILED},
        {"errors.icons.invalidEncoding", ICON_INVALID_ENCODING},
        {"errors.icons.settingsTooLarge", ICON_SETTINGS_TOO_LARGE},
        {"errors.icons.settingsSaveFailed", ICON_SETTINGS_SAVE_FAILED},
        {"errors.icons.unsupportedRequest", ICON_UNSUPPORTED_REQUEST},
        {"errors.icons.settingsReadFailed", ICON_SETTINGS_READ_FAILED},
        {"errors.icons.selectionChanged", ICON_SELECTION_CHANGED},
        {"errors.icons.invalidName", ICON_INVALID_NAME},
        {"errors.appIcon.bundledMissing", BUILTIN_MISSING},
        {"errors.appIcon.bundledUnreadable", BUILTIN_UNREADABLE},
        {"errors.appIcon.dockSizeRange", DOCK_SIZE_RANGE},
    };
    // A key the catalogue lacks yields an empty text here, so it fails as a mismatch under its
    // name.
    for (const auto& [key, text] : texts) EXPECT_EQ(zh[key], text) << key;
}

}  // namespace
}  // namespace zav_desktop
