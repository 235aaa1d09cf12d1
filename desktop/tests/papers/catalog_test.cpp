// The catalogue format: every refusal names its fault, a valid catalogue
// passes unchanged, dates and the JSON writer.
#include <gtest/gtest.h>

#include <functional>

#include "papers/paper_fixture.h"
#include "support/desktop_support.h"
#include "zav_documents/papers.h"

namespace {

using namespace zav_documents;
using paper_test::Json;

Json catalogue() {
    Json catalog;
    catalog["schema"] = "zav-papers/1";
    catalog["papers"] = Json::array({paper_test::preprint("p1"), paper_test::preprint("p2")});
    catalog["journalPapers"] = Json::array({paper_test::journal_paper("j1")});
    catalog["notice"] = Json{{"id", "column"},
                             {"pdf", paper_test::asset_of("n/notice.pdf", paper_test::pdf_bytes("notice"))},
                             {"title", "栏目说明"},
                             {"authors", "编辑部"},
                             {"updatedAt", "2024-01-02"},
                             {"publishedAt", "2024-01-01"}};
    return catalog;
}

std::string refusal(const Json& catalog) {
    try {
        validate_catalog(catalog);
    } catch (const PaperError& error) {
        return error.what();
    }
    return "accepted";
}

TEST(PaperCatalog, AValidCatalogueIsAcceptedUnchangedWithItsOwnMembers) {
    Json catalog = catalogue();
    catalog["papers"][0]["extra"] = Json{{"kept", true}};
    catalog["papers"][1]["analysisPdf"] = paper_test::asset_of("p/p2-analysis.pdf", paper_test::pdf_bytes("an"));
    catalog["papers"][1]["abstractZh"] = std::string(40'000 / 1, 'x');
    // 40,000 characters of three bytes each are still 40,000 characters.
    std::string cjk;
    for (int i = 0; i < 40'000; ++i) cjk += "音";
    catalog["papers"][0]["analysis"] = cjk;
    const Json& accepted = validate_catalog(catalog);
    EXPECT_EQ(&accepted, &catalog);
    EXPECT_EQ(accepted, catalog);

    const auto records = catalog_papers(catalog);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ((*records[2])["id"], "j1");
    EXPECT_EQ(asset_kinds(*records[0]), (std::vector<std::string>{"original", "translation"}));
    EXPECT_EQ(asset_kinds(*records[1]), (std::vector<std::string>{"original", "translation", "analysis"}));
    EXPECT_EQ(paper_asset(*records[1], "analysis"), catalog["papers"][1]["analysisPdf"]);
    EXPECT_THROW(paper_asset(*records[1], "analysisPdf"), PaperError);

    Json no_optional = catalogue();
    no_optional.erase("journalPapers");
    no_optional["notice"] = nullptr;
    EXPECT_EQ(refusal(no_optional), "accepted");
}

TEST(PaperCatalog, EachFaultIsRefusedWithItsMessage) {
    using Change = std::function<void(Json&)>;
    const std::string too_long_id(81, 'a');
    const struct {
        const char* name;
        Change change;
        std::string_view message;
    } cases[] = {
        {"schema", [](Json& c) { c["schema"] = "zav-papers/2"; }, paper_text::CATALOG_INVALID},
        {"papers missing", [](Json& c) { c.erase("papers"); }, paper_text::CATALOG_INVALID},
        {"journal list not array", [](Json& c) { c["journalPapers"] = nullptr; }, paper_text::CATALOG_INVALID},
        {"10,000 plus one records",
         [](Json& c) {
             c["papers"] = Json::array();
             for (int i = 0; i < 10'000; ++i) c["papers"].push_back(Json::object());
         },
         paper_text::CATALOG_INVALID},
        {"id repeated across arrays", [](Json& c) { c["journalPapers"][0]["id"] = "p1"; }, paper_text::ID_INVALID},
        {"id too long", [&](Json& c) { c["papers"][0]["id"] = too_long_id; }, paper_text::ID_INVALID},
        {"id with a point", [](Json& c) { c["papers"][0]["id"] = "p.1"; }, paper_text::ID_INVALID},
        {"record not an object", [](Json& c) { c["papers"][1] = "p2"; }, paper_text::ID_INVALID},
        {"empty title", [](Json& c) { c["papers"][0]["title"] = ""; }, paper_text::TEXT_INCOMPLETE},
        {"guide missing", [](Json& c) { c["papers"][0].erase("guide"); }, paper_text::TEXT_INCOMPLETE},
        {"authors of 12,001", [](Json& c) { c["papers"][0]["authors"] = std::string(12'001, 'a'); },
         paper_text::TEXT_INCOMPLETE},
        {"one-digit month", [](Json& c) { c["papers"][0]["updatedAt"] = "2024-1-05"; }, paper_text::DATE_INVALID},
        {"date as number", [](Json& c) { c["papers"][0]["submittedAt"] = 20240101; }, paper_text::DATE_INVALID},
        {"no version in preprint link", [](Json& c) { c["papers"][0]["sourceUrl"] = "https://arxiv.org/abs/2403.01234"; },
         paper_text::SOURCE_INVALID},
        {"plain http preprint link", [](Json& c) { c["papers"][0]["sourceUrl"] = "http://arxiv.org/abs/2403.01234v2"; },
         paper_text::SOURCE_INVALID},
        {"preprint link in journal list",
         [](Json& c) { c["journalPapers"][0]["sourceUrl"] = "https://arxiv.org/abs/2403.01234v2"; },
         paper_text::SOURCE_INVALID},
        {"DOI differing in case",
         [](Json& c) {
             c["journalPapers"][0]["journal"]["doi"] = "10.1234/ABC.5";
         },
         paper_text::JOURNAL_DOI_MISMATCH},
        {"journal member unknown", [](Json& c) { c["journalPapers"][0]["journal"]["editor"] = "x"; },
         paper_text::JOURNAL_INCOMPLETE},
        {"journal without title", [](Json& c) { c["journalPapers"][0]["journal"].erase("title"); },
         paper_text::JOURNAL_INCOMPLETE},
        {"journal control character", [](Json& c) { c["journalPapers"][0]["journal"]["issue"] = "3\n"; },
         paper_text::JOURNAL_INVALID},
        {"journal impossible date", [](Json& c) { c["journalPapers"][0]["journal"]["publishedAt"] = "2023-02-30"; },
         paper_text::JOURNAL_DATE_INVALID},
        {"journal in preprint list",
         [](Json& c) { c["papers"][0]["journal"] = c["journalPapers"][0]["journal"]; },
         paper_text::JOURNAL_IN_PREPRINTS},
        {"licence deed of another licence",
         [](Json& c) { c["papers"][0]["license"]["url"] = "https://creativecommons.org/licenses/by-sa/4.0/"; },
         paper_text::LICENSE_INVALID},
        {"licence not reviewed", [](Json& c) { c["papers"][0]["license"]["id"] = "CC-BY-NC-4.0"; },
         paper_text::LICENSE_INVALID},
        {"asset with more members", [](Json& c) { c["papers"][0]["original"]["url"] = "x"; }, paper_text::ASSET_FIELDS},
        {"asset path in upper case", [](Json& c) { c["papers"][0]["original"]["path"] = "p/a.PDF"; },
         paper_text::ASSET_PATH},
        {"asset path climbing", [](Json& c) { c["papers"][0]["translation"]["path"] = "../a.pdf"; },
         paper_text::ASSET_PATH},
        {"asset path two folders", [](Json& c) { c["papers"][0]["translation"]["path"] = "a/b/c.pdf"; },
         paper_text::ASSET_PATH},
        {"analysis null", [](Json& c) { c["papers"][0]["analysisPdf"] = nullptr; }, paper_text::ASSET_PATH},
        {"size a truth value", [](Json& c) { c["papers"][0]["original"]["size"] = true; }, paper_text::ASSET_CHECK},
        {"size a real", [](Json& c) { c["papers"][0]["original"]["size"] = 3000.0; }, paper_text::ASSET_CHECK},
        {"size over the limit", [](Json& c) { c["papers"][0]["original"]["size"] = 50'000'001; },
         paper_text::ASSET_CHECK},
        {"digest in upper case",
         [](Json& c) { c["papers"][0]["original"]["sha256"] = std::string(64, 'A'); }, paper_text::ASSET_CHECK},
        {"abstract too long", [](Json& c) { c["papers"][0]["abstract"] = std::string(40'001, 'a'); },
         paper_text::ABSTRACT_INVALID},
        {"abstract not text", [](Json& c) { c["papers"][0]["abstractZh"] = 5; }, paper_text::ABSTRACT_INVALID},
        {"notice member unknown", [](Json& c) { c["notice"]["guide"] = "x"; }, paper_text::NOTICE_FIELDS},
        {"notice a text", [](Json& c) { c["notice"] = "notice"; }, paper_text::NOTICE_FIELDS},
        {"notice id of a paper", [](Json& c) { c["notice"]["id"] = "j1"; }, paper_text::NOTICE_ID},
        {"notice title too long", [](Json& c) { c["notice"]["title"] = std::string(1'001, 't'); },
         paper_text::NOTICE_CREDITS},
        {"notice bad date", [](Json& c) { c["notice"]["updatedAt"] = "2024/01/02"; }, paper_text::DATE_INVALID},
        {"notice path", [](Json& c) { c["notice"]["pdf"]["path"] = "n/notice.PDF"; }, paper_text::NOTICE_PATH},
        {"notice asset member", [](Json& c) { c["notice"]["pdf"].erase("size"); }, paper_text::NOTICE_PATH},
        {"notice digest", [](Json& c) { c["notice"]["pdf"]["sha256"] = "00"; }, paper_text::NOTICE_CHECK},
    };
    for (const auto& item : cases) {
        Json catalog = catalogue();
        item.change(catalog);
        EXPECT_EQ(refusal(catalog), item.message) << item.name;
    }
}

TEST(PaperCatalog, DatesNeedTheirFormAndARealDay) {
    EXPECT_EQ(iso_date("2024-02-29"), "2024-02-29");
    EXPECT_EQ(iso_date("0001-01-01"), "0001-01-01");
    for (const Json& malformed : {Json("2024-1-05"), Json("2024-01-05 "), Json("２０２４-01-05"), Json(nullptr)}) {
        try {
            iso_date(malformed);
            ADD_FAILURE() << malformed;
        } catch (const PaperError& error) {
            EXPECT_STREQ(error.what(), "日期格式无效。");
        }
    }
    // Well formed but no such day: a malformed value, not a paper refusal.
    for (const char* impossible : {"2023-02-29", "2024-13-01", "2024-04-31", "2024-00-10", "0000-01-01"}) {
        try {
            iso_date(impossible);
            ADD_FAILURE() << impossible;
        } catch (const PaperError&) {
            ADD_FAILURE() << impossible << " refused as a paper failure";
        } catch (const std::invalid_argument&) {
        }
    }
    Json catalog = catalogue();
    catalog["papers"][0]["updatedAt"] = "2024-13-01";
    EXPECT_THROW(validate_catalog(catalog), std::invalid_argument);
}

TEST(PaperCatalog, JsonFilesAreIndentedUtf8AndReplacedWhole) {
    desktop_test::TempDir temp;
    const auto target = temp / "preferences.json";
    desktop_test::write_file(target, "old");
    atomic_json(target, Json{{"name", "我的 PDF"}, {"list", Json::array({1, 2.5})}});
    EXPECT_EQ(desktop_test::read_file(target), "{\n  \"name\": \"我的 PDF\",\n  \"list\": [\n    1,\n    2.5\n  ]\n}");
    // A value without a JSON text leaves the target and no temporary file.
    EXPECT_ANY_THROW(atomic_json(target, Json{{"bad", std::string("\xff")}}));
    EXPECT_ANY_THROW(atomic_json(temp / "missing" / "x.json", Json::object()));
    EXPECT_NE(desktop_test::read_file(target).find("我的 PDF"), std::string::npos);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(temp.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

}  // namespace
