// The window's rules that need no display: which requests the page may make,
// how files of the private scheme are read, which downloads and start
// modules are taken, and how the window fits a screen.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/desktop_support.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;

TEST(PermittedUrl, AdmitsOnlyTheSchemeTheLocalApiAndTheMakersFiles) {
    // The port is part of the rule: the same path is admitted on 41234 and refused on 41235, and
    // "localhost" doesn't count as 127.0.0.1.
    const QString service = "http://127.0.0.1:41234";
    struct Case {
        const char* url;
        const char* method;
        bool admitted;
    };
    // Most refused rows differ from an admitted one in a single part: host, port, user name,
    // query, fragment, method or path. A loosened comparison of that part then fails on its own
    // row, which the message names by address and method.
    const Case cases[] = {
        {"cvnapp://app/index.html", "GET", true},
        {"cvnapp://app/wasm/zav_browser.wasm", "GET", true},  // the in-browser host
        {"cvnapp://app/", "POST", true},  // the handler denies it, not the filter
        {"cvnapp://other/index.html", "GET", false},
        {"qrc:///qtwebchannel/qwebchannel.js", "GET", true},
        {"qrc:///other.js", "GET", false},
        {"data:text/plain,hi", "GET", true},
        {"blob:cvnapp://app/1234", "GET", true},
        {"http://127.0.0.1:41234/api/v1/jobs", "POST", true},
        {"http://127.0.0.1:41234/health", "GET", false},
        {"http://127.0.0.1:41235/api/v1/jobs", "GET", false},
        {"http://localhost:41234/api/v1/jobs", "GET", false},
        {"https://corvane.app/app/geolinguistics/catalog.json", "GET", true},
        {"https://corvane.app/app/geolinguistics/maps/city.json", "GET", true},
        {"https://corvane.app/app/geolinguistics/catalog.json?x=1", "GET", false},
        {"https://corvane.app/app/geolinguistics/catalog.json#top", "GET", false},
        {"https://corvane.app/app/geolinguistics/catalog.json", "POST", false},
        {"https://corvane.app/app/geolinguistics/secret.json", "GET", false},
        {"https://corvane.app:444/app/geolinguistics/catalog.json", "GET", false},
        {"https://user@corvane.app/app/geolinguistics/catalog.json", "GET", false},
        {"https://corvane.app/announcements/v1.json", "GET", true},
        {"https://corvane.app/announcements/v1.json", "POST", false},
        {"https://example.com/", "GET", false},
        {"file:///etc/passwd", "GET", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(permitted_url(c.url, service, c.method), c.admitted) << c.url << " " << c.method;
    }
}

TEST(ReadAsset, ServesInsideTheFolderAndAddsTheChannelScriptToTheIndexOnly) {
    desktop_test::TempDir dist;
    desktop_test::write_file(dist / "index.html", "<html><head><title>t</title></head></html>");
    fs::create_directory(dist / "sub");
    desktop_test::write_file(dist / "sub" / "index.html", "<head></head>");
    desktop_test::write_file(dist / "app.mjs", "export {}");
    // The outside file is a sibling of the temporary folder and takes its name from it, so that
    // parallel runs with other folders don't collide.
    desktop_test::write_file(dist.path().parent_path() / (dist.path().filename().string() + "-outside.txt"), "no");
    // The link lies inside the served folder but leads out of it. A check of the requested path
    // alone would accept it; the target has to be resolved first.
    fs::create_symlink(dist.path().parent_path() / (dist.path().filename().string() + "-outside.txt"),
                       dist / "escape.txt");

    const auto index = read_asset(dist.path(), "index.html");
    EXPECT_EQ(index.error, QWebEngineUrlRequestJob::NoError);
    // The script goes right after the opening head tag, ahead of the page's own content, so the
    // channel object's script is loaded before later scripts run.
    EXPECT_EQ(index.bytes.toStdString(),
              "<html><head><script src=\"qrc:///qtwebchannel/qwebchannel.js\"></script><title>t</title></head></html>");
    EXPECT_EQ(index.type, "text/html");
    // The page below "sub" comes back byte for byte: the insertion depends on the whole relative
    // path, not on the file name.
    EXPECT_EQ(read_asset(dist.path(), "sub/index.html").bytes.toStdString(), "<head></head>");
    EXPECT_EQ(read_asset(dist.path(), "app.mjs").type, "text/javascript");
    // The target exists and is readable, yet the answer is the same as for a missing file, and a
    // folder is answered alike.
    EXPECT_EQ(read_asset(dist.path(), "escape.txt").error, QWebEngineUrlRequestJob::UrlNotFound);
    EXPECT_EQ(read_asset(dist.path(), "missing.js").error, QWebEngineUrlRequestJob::UrlNotFound);
    EXPECT_EQ(read_asset(dist.path(), "sub").error, QWebEngineUrlRequestJob::UrlNotFound);
    // The temporary folder doesn't contain this file, so it is removed by hand.
    fs::remove(dist.path().parent_path() / (dist.path().filename().string() + "-outside.txt"));

    EXPECT_EQ(media_type("a.css"), "text/css");
    // Suffixes are compared without regard to case, and an unknown one falls back to plain bytes.
    EXPECT_EQ(media_type("a.SVG"), "image/svg+xml");
    EXPECT_EQ(media_type("a.png"), "image/png");
    EXPECT_EQ(media_type("wasm/zav_browser.WASM"), "application/wasm");
    EXPECT_EQ(media_type("a.unknown-kind"), "application/octet-stream");
}

TEST(FigureFontRequest, TakesARoleADigestAndAFamilyNeverAPath) {
    // 64 lowercase hexadecimal digits, the length of a SHA-256. The table also tries 64 capitals
    // and, by substr(1), 63 digits; both are refused.
    const std::string digest(64, 'a');
    struct Case {
        std::string url;
        bool taken;
        const char* role;
        const char* family;
    };
    // The "ipa" role is taken without a family and "latin" is not. An unknown role, an extra path
    // segment and a missing digest are refused as well.
    const std::vector<Case> cases = {
        {"cvnapp://app/figure-fonts/latin/" + digest + "?family=DejaVu%20Sans", true, "latin", "DejaVu Sans"},
        {"cvnapp://app/figure-fonts/zh/" + digest + "?family=Noto%20Sans%20CJK%20SC", true, "zh", "Noto Sans CJK SC"},
        {"cvnapp://app/figure-fonts/ipa/" + digest, true, "ipa", ""},
        {"cvnapp://app/figure-fonts/latin/" + digest, false, "", ""},  // no family
        {"cvnapp://app/figure-fonts/serif/" + digest + "?family=X", false, "", ""},
        {"cvnapp://app/figure-fonts/latin/" + std::string(64, 'A') + "?family=X", false, "", ""},
        {"cvnapp://app/figure-fonts/latin/" + digest.substr(1) + "?family=X", false, "", ""},
        {"cvnapp://app/figure-fonts/latin/" + digest + "/x?family=X", false, "", ""},
        {"cvnapp://app/figure-fonts/%2Fusr%2Fshare%2Ffonts?family=X", false, "", ""},
        {"cvnapp://app/figure-fonts/ipa", false, "", ""},
    };
    for (const auto& c : cases) {
        const QUrl url(QString::fromStdString(c.url));
        // Decoding comes before the check, so an escaped slash is a real one by then:
        // "%2Fusr%2Fshare%2Ffonts" becomes "/usr/share/fonts" and can't pass as a digest.
        QString name = url.path(QUrl::FullyDecoded);
        while (name.startsWith('/')) name.remove(0, 1);
        const auto request = figure_font_request(name, url);
        // An assertion, since the lines below read the value; a refused row has nothing more to
        // compare.
        ASSERT_EQ(request.has_value(), c.taken) << c.url;
        if (!request) continue;
        EXPECT_EQ(request->role, c.role);
        EXPECT_EQ(request->sha256, digest);
        EXPECT_EQ(request->family, c.family);
    }
}

TEST(Geolinguistics, FirstExistingCandidateWins) {
    desktop_test::TempDir root;
    // Two levels below the root, because the "local-data" candidate is expected next to
    // "frontend".
    const fs::path dist = root / "frontend" / "dist";
    fs::create_directories(dist);
    // The program file is never created; just its folder counts, where "geolinguistics-data" is
    // looked for.
    const fs::path exe = root / "bin" / "zav";
    // With no candidate on disk the answer is empty, not a path that doesn't exist.
    EXPECT_FALSE(geolinguistics_directory(dist, exe, false).has_value());
    // The candidates appear one at a time, from the weakest up, so each check shows the new folder
    // taking over from those already there.
    fs::create_directories(root / "bin" / "geolinguistics-data");
    EXPECT_EQ(geolinguistics_directory(dist, exe, false), root / "bin" / "geolinguistics-data");
    fs::create_directories(dist / "geolinguistics");
    EXPECT_EQ(geolinguistics_directory(dist, exe, true), dist / "geolinguistics");
    fs::create_directories(root / "local-data" / "geolinguistics");
    EXPECT_EQ(geolinguistics_directory(dist, exe, false), root / "local-data" / "geolinguistics");
    // With the flag set the bundled folder still wins although "local-data" now exists; without
    // it, the line above, "local-data" goes first.
    EXPECT_EQ(geolinguistics_directory(dist, exe, true), dist / "geolinguistics");
}

TEST(WindowRules, StartModulesDownloadsAndScreenFit) {
    EXPECT_EQ(start_fragment(std::string("M07")), QString("M07"));
    EXPECT_EQ(start_fragment(std::string("M19")), QString("M19"));
    // One digit, a small letter, numbers just outside 01 to 19, a third digit and empty text: the
    // form has to match exactly.
    for (const char* refused : {"M7", "m07", "M20", "M00", "M071", ""}) {
        EXPECT_FALSE(start_fragment(std::string(refused)).has_value()) << refused;
    }
    EXPECT_FALSE(start_fragment(std::nullopt).has_value());

    EXPECT_TRUE(download_allowed("blob", "a.TextGrid"));
    EXPECT_TRUE(download_allowed("blob", "figure.svg"));
    // A double suffix is accepted here, while the two names refused below come from the same
    // "blob" scheme and fail by their suffix.
    EXPECT_TRUE(download_allowed("blob", "x.lip.json"));
    EXPECT_FALSE(download_allowed("blob", "paper.pdf"));
    EXPECT_FALSE(download_allowed("blob", "run.exe"));
    EXPECT_FALSE(download_allowed("data", "a.csv"));

    // A 700 by 500 screen leaves 668 by 436, that is 32 less across and 64 less down. The minimum
    // comes down to the same size, otherwise the window could not fit.
    const Fit small = fit_for(QSize(700, 500), QSize(1440, 900), true);
    EXPECT_EQ(small.minimum, QSize(668, 436));
    EXPECT_EQ(small.size, QSize(668, 436));
    const Fit large = fit_for(QSize(3000, 2000), QSize(1000, 700), false);
    EXPECT_EQ(large.minimum, QSize(800, 500));
    EXPECT_EQ(large.size, QSize(1000, 700));  // a larger screen never enlarges the window
    // A default QSize is invalid (-1 by -1) and stands for no wanted size; the window then gets
    // 1440 by 900, which this screen has room for.
    EXPECT_EQ(fit_for(QSize(1920, 1080), QSize(), true).size, QSize(1440, 900));
}

}  // namespace
}  // namespace zav_desktop
