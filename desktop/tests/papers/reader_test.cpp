// Reading: annotations with revisions, page rendering with text lines
// checked against poppler, and the annotated export read back with qpdf.
#include <gtest/gtest.h>

#include <QLockFile>
#include <QString>

#include <cmath>
#include <sstream>

#include "papers/paper_fixture.h"
#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_documents/paper_library.h"
#include "zav_documents/papers.h"

namespace {

namespace fs = std::filesystem;
using namespace zav_documents;
using paper_test::Json;

// Runs the action and returns the message of the PaperError it throws, so a test can compare it
// with a paper_text constant. Other exception types pass through and fail the test, which keeps a
// broken tool or a library error from looking like a refusal.
std::string refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const PaperError& error) {
        // The text is copied into the returned string before the caught error goes away.
        return error.what();
    }
    // A marker that differs from the expected messages, so an action that wrongly succeeds shows
    // up as a failed comparison.
    return "no refusal";
}

// Library papers are addressed by an identity worked out from their path relative to the library
// root, so two files with equal bytes still have different ids.
std::string id_of(const std::string& relative) { return PersonalPaperLibrary::identity(relative); }

// A service whose personal library holds the given PDFs.
struct Reader {
    // Declared before the service, so it is destroyed after it: the service is gone before the
    // folder object that holds its store and library.
    desktop_test::TempDir temp;
    std::unique_ptr<PaperService> service;

    explicit Reader(const std::map<std::string, std::string>& pdfs) {
        for (const auto& [name, bytes] : pdfs) {
            // Names may contain folders, so the parent is made before the file is written.
            fs::create_directories((temp / "lib" / name).parent_path());
            desktop_test::write_file(temp / "lib" / name, bytes);
        }
        // The date is fixed, and the base address is a loopback one that these tests never ask for
        // anything: they neither refresh nor download.
        service = std::make_unique<PaperService>(temp / "store", [] { return std::string("2024-06-01"); },
                                                 curl_opener(), "https://127.0.0.1:9/papers/");
        // Set last, when the PDFs are already in place under the root.
        service->set_library_root(temp / "lib");
    }
};

// A valid green highlight on page 1. The fixed quote matters in the export test, where an empty
// text makes the quote the exported contents.
Json highlight(const std::string& id, Json rects, const std::string& text = "") {
    return Json{{"id", id}, {"kind", "highlight"}, {"page", 1}, {"text", text},
                {"color", "green"}, {"quote", "Vowel"}, {"rects", std::move(rects)}};
}

// A failing program becomes a std::runtime_error, which refusal() does not catch, so a missing or
// failing tool ends the test with its own error output.
std::string run(const std::vector<std::string>& argv) {
    const auto done = desktop_test::run_program(argv);
    if (done.status != 0) throw std::runtime_error(argv[0] + " failed: " + done.errors);
    return done.output;
}

// The first object of `pdf` whose /Subtype is `subtype`, as qpdf's JSON shows it.
Json annotation_in(const fs::path& pdf, const std::string& subtype) {
    // In version 2 of qpdf's JSON the "qpdf" member is an array of two: the first element
    // describes the file, the second maps object names to objects.
    const Json document = Json::parse(run({"/usr/bin/qpdf", "--json=2", "--json-key=qpdf", pdf.string()}));
    for (const auto& [key, object] : document["qpdf"][1].items()) {
        // Stream objects have a "stream" member instead of "value" and are passed over; an
        // annotation is a plain dictionary.
        if (!object.contains("value")) continue;
        const Json& value = object["value"];
        // The type is checked first because value() with a default throws on anything but a JSON
        // object.
        if (value.is_object() && value.value("/Subtype", "") == subtype) return value;
    }
    // Null means no match, so callers assert is_object() before they read members.
    return nullptr;
}

TEST(PaperAnnotations, ItemsAreCheckedInOrder) {
    // The left edge and width add up to 1.002, just past the page edge, and this is still
    // accepted. The case "sum 1.003" below widens the same rectangle to 0.503 and is refused, so
    // the two together pin the tolerance.
    const Json good = highlight("h1", Json::array({Json::array({0.5, 0.1, 0.502, 0.05})}));
    EXPECT_NO_THROW(PaperService::validate_annotation(good));
    using Change = std::function<void(Json&)>;
    // Each case makes one change to the valid item, so the expected message shows which check
    // refused it. Types count as well as values: true and 1.0 are refused as page numbers although
    // both could be converted to 1.
    const struct {
        const char* name;
        Change change;
        std::string_view message;
    } cases[] = {
        {"extra member", [](Json& a) { a["author"] = "me"; }, paper_text::ANNOTATION_FORMAT},
        {"missing member", [](Json& a) { a.erase("quote"); }, paper_text::ANNOTATION_FORMAT},
        {"id", [](Json& a) { a["id"] = "h 1"; }, paper_text::ANNOTATION_ID},
        {"page true", [](Json& a) { a["page"] = true; }, paper_text::ANNOTATION_PARAMETERS},
        {"page 1001", [](Json& a) { a["page"] = 1001; }, paper_text::ANNOTATION_PARAMETERS},
        {"page real", [](Json& a) { a["page"] = 1.0; }, paper_text::ANNOTATION_PARAMETERS},
        {"kind", [](Json& a) { a["kind"] = "underline"; }, paper_text::ANNOTATION_PARAMETERS},
        {"colour", [](Json& a) { a["color"] = "blue"; }, paper_text::ANNOTATION_PARAMETERS},
        {"text", [](Json& a) { a["text"] = std::string(5'001, 't'); }, paper_text::ANNOTATION_TEXT},
        {"quote", [](Json& a) { a["quote"] = nullptr; }, paper_text::ANNOTATION_TEXT},
        {"no rects", [](Json& a) { a["rects"] = Json::array(); }, paper_text::ANNOTATION_RECTS},
        {"201 rects",
         [](Json& a) {
             // The valid item already has one rectangle; 200 more make 201.
             for (int i = 0; i < 200; ++i) a["rects"].push_back(Json::array({0.1, 0.1, 0.1, 0.1}));
         },
         paper_text::ANNOTATION_RECTS},
        {"sum 1.003", [](Json& a) { a["rects"][0][2] = 0.503; }, paper_text::ANNOTATION_COORDINATES},
        {"zero height", [](Json& a) { a["rects"][0][3] = 0; }, paper_text::ANNOTATION_COORDINATES},
        {"negative", [](Json& a) { a["rects"][0][0] = -0.1; }, paper_text::ANNOTATION_COORDINATES},
        {"truth value", [](Json& a) { a["rects"][0][1] = false; }, paper_text::ANNOTATION_COORDINATES},
        {"three numbers", [](Json& a) { a["rects"][0].erase(3); }, paper_text::ANNOTATION_COORDINATES},
    };
    for (const auto& item : cases) {
        // A fresh copy for each case, so that changes do not add up.
        Json annotation = good;
        item.change(annotation);
        EXPECT_EQ(refusal([&] { PaperService::validate_annotation(annotation); }), item.message) << item.name;
    }
}

TEST(PaperAnnotations, RevisionsRefuseStaleSavesAndUnreadableRecordsAreKept) {
    // The same bytes are stored under two names to show that annotations belong to the content and
    // not to the path.
    const std::string pdf = paper_test::make_pdf(2);
    Reader reader({{"a.pdf", pdf}, {"same.pdf", pdf}});
    PaperService& service = *reader.service;
    const std::string id = id_of("a.pdf");
    // Reading before any save gives revision 0 and no items, and 0 is what the first save has to
    // name.
    EXPECT_EQ(service.annotations(id, "original"), (Json{{"revision", 0}, {"items", Json::array()}}));

    const Json first = highlight("h1", Json::array({Json::array({0.1, 0.1, 0.2, 0.05})}));
    // A save names the revision it was based on and gets back the next one, here 0 to 1.
    EXPECT_EQ(service.save_annotation(id, "original", 0, first, false)["revision"], 1);
    // The record's file name holds the SHA-256 of the PDF, which is why both library entries reach
    // the same record.
    const fs::path file = reader.temp / "store" / ("annotations-" + zav_worker::sha256_hex(pdf) + ".json");
    const std::string saved = desktop_test::read_file(file);
    EXPECT_EQ(refusal([&] { service.save_annotation(id, "original", 0, first, false); }), paper_text::ANNOTATION_STALE);
    // The stored revision is 1 here, so a true that was converted to a number would match; it must
    // be refused as stale.
    EXPECT_EQ(refusal([&] { service.save_annotation(id, "original", Json(true), first, false); }),
              paper_text::ANNOTATION_STALE);
    // Revision 1 is current, so only the removal flag, a string instead of a truth value, can
    // cause this refusal.
    EXPECT_EQ(refusal([&] { service.save_annotation(id, "original", 1, first, "yes"); }),
              paper_text::ANNOTATION_OPERATION);
    // None of the three refused saves changed a byte of the record.
    EXPECT_EQ(desktop_test::read_file(file), saved);

    // The same content elsewhere shares the record; a replaced item moves to the end.
    const Json note{{"id", "n1"}, {"kind", "note"}, {"page", 2}, {"text", "读"}, {"color", "yellow"},
                    {"quote", ""}, {"rects", Json::array({Json::array({0.2, 0.2, 0.1, 0.1})})}};
    // Saved through the other path, yet based on revision 1 from the first path; it raises the
    // shared record to 2.
    service.save_annotation(id_of("same.pdf"), "original", 1, note, false);
    Json changed = first;
    changed["text"] = "changed";
    // The item has the id "h1" again, so it replaces the old one and lands behind the note.
    const Json after = service.save_annotation(id, "original", 2, changed, false);
    EXPECT_EQ(after, (Json{{"revision", 3}, {"items", Json::array({note, changed})}}));
    // Removing an item that is not there still raises the revision.
    EXPECT_EQ(service.save_annotation(id, "original", 3, highlight("zz", first["rects"]), true)["revision"], 4);
    // The removal above raised the revision to 4, so 3 is already out of date.
    EXPECT_EQ(refusal([&] { service.save_annotation(id, "original", 3, first, false); }), paper_text::ANNOTATION_STALE);

    // Another holder of the lock.
    {
        // Takes the lock file next to the record, as a second process would. The block's end
        // releases it; otherwise the later saves would be refused as busy.
        QLockFile other(QString::fromStdString(file.string() + ".lock"));
        ASSERT_TRUE(other.tryLock(0));
        EXPECT_EQ(refusal([&] { service.save_annotation(id, "original", 4, first, false); }),
                  paper_text::ANNOTATION_BUSY);
    }

    // A record that does not check is left alone and stops reading and saving.
    Json broken = Json::parse(desktop_test::read_file(file));
    // Page 0 is below the valid range, so the record is still good JSON but no longer passes the
    // item checks.
    broken["items"][0]["page"] = 0;
    desktop_test::write_file(file, broken.dump());
    EXPECT_EQ(refusal([&] { service.annotations(id, "original"); }), paper_text::ANNOTATIONS_UNREADABLE);
    // Revision 4 is the current one, so this refusal comes from the unreadable record and not from
    // a stale revision.
    EXPECT_EQ(refusal([&] { service.save_annotation(id, "original", 4, first, false); }),
              paper_text::ANNOTATIONS_UNREADABLE);
    EXPECT_EQ(desktop_test::read_file(file), broken.dump());
}

// The box around the dark pixels of page 1 as pdftoppm draws it, in PDF
// points: left, bottom, right, top.
std::array<double, 4> ink_box(const fs::path& pdf, const fs::path& prefix) {
    constexpr double SCALE = 4.0;  // pixels per point (288 dpi)
    // Annotations are hidden so that only the words count as ink, not the highlight under test.
    // With -singlefile the output is the prefix plus ".pgm", without a page number.
    run({"/usr/bin/pdftoppm", "-gray", "-cropbox", "-hide-annotations", "-r", "288", "-f", "1", "-l", "1", "-singlefile", pdf.string(), prefix.string()});
    const std::string image = desktop_test::read_file(prefix.string() + ".pgm");
    std::istringstream header(image);
    std::string magic;
    int width = 0, height = 0, depth = 0;
    header >> magic >> width >> height >> depth;
    // One whitespace byte follows the last header number, and the pixel bytes start right after
    // it.
    const std::size_t start = static_cast<std::size_t>(header.tellg()) + 1;
    // The limits start inside out, so the first dark pixel sets all four. Right and bottom are
    // exclusive edges, one past the last dark pixel.
    int left = width, right = -1, top = height, bottom = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The cast is needed where char is signed: a light pixel of 200 would read as -56 and
            // count as dark.
            if (static_cast<unsigned char>(image[start + static_cast<std::size_t>(y) * width + x]) < 100) {
                left = std::min(left, x);
                right = std::max(right, x + 1);
                top = std::min(top, y);
                bottom = std::max(bottom, y + 1);
            }
        }
    }
    const std::string box = run({"/usr/bin/pdfinfo", "-box", "-f", "1", "-l", "1", pdf.string()});
    // Finds the crop box entry of page 1, then the colon after it; the four numbers follow that
    // colon.
    std::istringstream crop(box.substr(box.find(':', box.find("Page    1 CropBox")) + 1));
    double llx = 0, lly = 0, urx = 0, ury = 0;
    crop >> llx >> lly >> urx >> ury;
    // Image rows run down while PDF coordinates run up, so rows are subtracted from the top edge:
    // row 40 at 4 pixels per point lies 10 points below it. Adding the crop box's corner turns
    // image positions into page coordinates.
    return {llx + left / SCALE, ury - bottom / SCALE, llx + right / SCALE, ury - top / SCALE};
}

TEST(PaperReading, ARotatedCroppedPageRendersWithPopplersTextAndExportsMatchingHighlights) {
    desktop_test::TempDir temp;
    // A page with a crop box, rotated by 90 degrees by qpdf.
    desktop_test::write_file(temp / "plain.pdf",
                             paper_test::make_pdf(2, "Vowel formants", "/MediaBox [0 0 612 792] /CropBox [36 72 576 756]"));
    // The crop box is 576 - 36 = 540 points wide and 756 - 72 = 684 high, so page 1 is shown as
    // 684 by 540. Page 2 is not turned.
    run({"/usr/bin/qpdf", "--rotate=+90:1", (temp / "plain.pdf").string(), (temp / "rotated.pdf").string()});
    Reader reader({{"rotated.pdf", desktop_test::read_file(temp / "rotated.pdf")},
                   {"tall.pdf", paper_test::make_pdf(1, "Tall", "/MediaBox [0 0 100 600]")},
                   {"five.pdf", paper_test::make_pdf(1, "Five", "/MediaBox [0 0 100 500]")},
                   {"a4.pdf", paper_test::make_pdf(1, "Paper", "/MediaBox [0 0 595 842]")}});
    PaperService& service = *reader.service;
    const std::string id = id_of("rotated.pdf");

    const Json page = service.render(id, "original", 1, 1600);
    EXPECT_EQ(page["pages"], 2);
    EXPECT_EQ(page["page"], 1);
    // Displayed upright after the rotation: 684 x 540 points.
    EXPECT_NEAR(page["ratio"].get<double>(), 540.0 / 684.0, 1e-9);
    EXPECT_EQ(page["imageWidth"], 1600);
    // 1600 * 540 / 684 is 1263.16, so the height is 1263 pixels.
    EXPECT_EQ(page["imageHeight"], std::lround(1600 * 540.0 / 684.0));
    EXPECT_EQ(page["image"].get<std::string>().rfind("data:image/png;base64,iVBOR", 0), 0u);
    // Page 2 keeps its upright shape, so its height over width is the inverse of page 1's.
    EXPECT_NEAR(page["ratios"][1].get<double>(), 684.0 / 540.0, 1e-9);

    // Lines carry the text poppler reads from the same page.
    std::string poppler = run({"/usr/bin/pdftotext", "-f", "1", "-l", "1", (reader.temp / "lib" / "rotated.pdf").string(), "-"});
    ASSERT_EQ(page["lines"].size(), 1u);
    const Json line = page["lines"][0];
    EXPECT_EQ(line["text"], "Vowel formants 1");
    EXPECT_NE(poppler.find(line["text"].get<std::string>()), std::string::npos) << poppler;

    // Highlight the line and export it.
    const Json rect = Json::array({line["x"], line["y"], line["w"], line["h"]});

    EXPECT_EQ(service.save_annotation(id, "original", 0, highlight("h1", Json::array({rect}), ""), false)["revision"], 1);
    EXPECT_EQ(refusal([&] { service.save_annotation(id, "original", 0, highlight("h2", Json::array({rect})), false); }),
              paper_text::ANNOTATION_STALE);
    fs::create_directories(temp / "out");
    // The extension is accepted in capitals, and the result names only the file, not its folder.
    const Json exported = service.export_pdf(id, "original", true, temp / "out" / "Annotated.PDF");
    EXPECT_EQ(exported, (Json{{"cancelled", false}, {"name", "Annotated.PDF"}}));
    const fs::path out = temp / "out" / "Annotated.PDF";

    const Json annotation = annotation_in(out, "/Highlight");
    ASSERT_TRUE(annotation.is_object());
    // 4 is the Print flag of PDF annotations.
    EXPECT_EQ(annotation["/F"], 4);
    EXPECT_EQ(annotation["/C"].size(), 3u);
    EXPECT_NEAR(annotation["/C"][0].get<double>(), 0x8D / 255.0, 1e-3);
    EXPECT_EQ(annotation["/Contents"], "u:Vowel");  // the quote, as the text is empty
    EXPECT_EQ(annotation["/T"], "u:Corvane 个人批注");
    const Json quads = annotation["/QuadPoints"];
    ASSERT_EQ(quads.size(), 8u);
    // The exported page is upright: the quadrilateral covers the ink of the
    // words as pdftoppm draws them (the text runs down the page).
    const auto ink = ink_box(out, temp / "ink");
    EXPECT_NEAR(quads[0].get<double>(), ink[0], 1.0);  // x0
    EXPECT_NEAR(quads[2].get<double>(), ink[2], 1.0);  // x1
    EXPECT_NEAR(quads[1].get<double>(), ink[3], 1.0);  // y1: the top, where the text begins
    // Where the text ends depends on the face each renderer substitutes for
    // the unembedded Helvetica: within a quarter of the last glyph's size.
    EXPECT_NEAR(quads[5].get<double>(), ink[1], 4.0);  // y0: the bottom, where it ends
    // Corners come in the order top left, top right, bottom left, bottom right; equal x on the
    // left and equal y at the top show that the sides are parallel to the page.
    EXPECT_EQ(quads[4], quads[0]);
    EXPECT_EQ(quads[3], quads[1]);

    // Bounds of rendering.
    const auto render_refusal = [&](const std::string& which, const Json& number, const Json& width) {
        return refusal([&] { service.render(id_of(which), "original", number, width); });
    };
    EXPECT_EQ(render_refusal("rotated.pdf", 1, 399), paper_text::RENDER_PARAMETERS);
    EXPECT_EQ(render_refusal("rotated.pdf", 1, Json(true)), paper_text::RENDER_PARAMETERS);
    EXPECT_EQ(render_refusal("rotated.pdf", 3, 800), paper_text::PAGE_OUT_OF_RANGE);
    // At 800 pixels wide this page would be 800 * 600 / 100 = 4800 high and is refused, while
    // five.pdf below comes to 4000 and is drawn.
    EXPECT_EQ(render_refusal("tall.pdf", 1, 800), paper_text::PAGE_SIZE_UNSUPPORTED);
    // The two are rotated.pdf and tall.pdf: a document stays open even when its page is refused.
    EXPECT_EQ(service.open_documents(), 2u);
    EXPECT_EQ(service.render(id_of("five.pdf"), "original", 1, 800)["imageHeight"], 4000);
    const Json a4 = service.render(id_of("a4.pdf"), "original", 1, 4096);
    // The requested width of 4096 is cut so that the picture stays within 16,777,216 pixels: the
    // square root gives 3443.2, so 3443 wide, and about 4872 high.
    EXPECT_EQ(a4["imageWidth"], static_cast<int>(std::sqrt(16'777'216.0 / (842.0 / 595.0))));
    EXPECT_LE(a4["imageWidth"].get<long long>() * a4["imageHeight"].get<long long>(), 16'777'216);
    EXPECT_EQ(service.open_documents(), 2u);  // the least recently used closed
    service.close_documents();
    EXPECT_EQ(service.open_documents(), 0u);
}

TEST(PaperReading, ExportsNeverLeavePartialFilesNorOverwriteTheStoredPdf) {
    const std::string pdf = paper_test::make_pdf(2);
    Reader reader({{"two.pdf", pdf}});
    PaperService& service = *reader.service;
    const std::string id = id_of("two.pdf");
    const fs::path out = reader.temp / "copy.pdf";
    EXPECT_EQ(service.export_pdf(id, "original", false, out)["name"], "copy.pdf");
    // Without annotations the export is a byte-for-byte copy.
    EXPECT_EQ(desktop_test::read_file(out), pdf);
    EXPECT_EQ(refusal([&] { service.export_pdf(id, "original", false, reader.temp / "copy.txt"); }),
              paper_text::EXPORT_TARGET);
    // The number 1 is not taken for a truth value.
    EXPECT_EQ(refusal([&] { service.export_pdf(id, "original", 1, out); }), paper_text::EXPORT_TARGET);
    // The target is the library file being exported, so writing there would destroy the original.
    EXPECT_EQ(refusal([&] { service.export_pdf(id, "original", true, reader.temp / "lib" / "two.pdf"); }),
              paper_text::EXPORT_OVER_ORIGINAL);

    Json note{{"id", "n1"}, {"kind", "note"}, {"page", 3}, {"text", "x"}, {"color", "yellow"},
              {"quote", ""}, {"rects", Json::array({Json::array({0.2, 0.2, 0.1, 0.1})})}};
    // Saving accepts page 3 of a two-page PDF; the page is compared with the document only at
    // export.
    service.save_annotation(id, "original", 0, note, false);
    EXPECT_EQ(refusal([&] { service.export_pdf(id, "original", true, out); }), paper_text::EXPORT_PAGE);
    // The earlier copy at the target is untouched by the refused export.
    EXPECT_EQ(desktop_test::read_file(out), pdf);
    // Counts the whole folder, so a temporary file left beside the target would show up.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(reader.temp.path())) ++entries;
    EXPECT_EQ(entries, 3);  // lib, store, copy.pdf

    note["page"] = 2;
    note["text"] = "注";
    note["quote"] = "Vowel";
    // The same id replaces the note on page 3, which would otherwise block this export too.
    service.save_annotation(id, "original", 1, note, false);
    service.export_pdf(id, "original", true, out);
    const Json text = annotation_in(out, "/Text");
    ASSERT_TRUE(text.is_object());
    // When both are present, the text comes first and the quote follows after a blank line.
    EXPECT_EQ(text["/Contents"], "u:注\n\nVowel");
    const Json box = text["/Rect"];
    // The left edge is 0.2 * 612 = 122.4 points. Fractions count from the top, so the upper edge
    // is 792 - 158.4 = 633.6.
    EXPECT_NEAR(box[0].get<double>(), 0.2 * 612, 0.01);
    EXPECT_NEAR(box[3].get<double>(), 792 - 0.2 * 792, 0.01);
    // The note's box is 18 points square whatever its rectangle says; a width of 0.1 would have
    // been 61.2 points.
    EXPECT_NEAR(box[2].get<double>() - box[0].get<double>(), 18, 0.01);
    EXPECT_NEAR(box[3].get<double>() - box[1].get<double>(), 18, 0.01);
}

}  // namespace
