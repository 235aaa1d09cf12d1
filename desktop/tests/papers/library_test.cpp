// The personal library: listing without links, checked places, folders,
// imports that refuse encrypted and oversized PDFs, moves and dissolutions
// that never overwrite, and the recycle bin.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "papers/paper_fixture.h"
#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_documents/paper_library.h"
#include "zav_documents/papers.h"

namespace {

namespace fs = std::filesystem;
using namespace zav_documents;
using paper_test::Json;

std::string refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const PaperError& error) {
        return error.what();
    }
    return "no refusal";
}

std::string id_of(const std::string& relative) {
    return "local_" + zav_worker::sha256_hex(relative).substr(0, 32);
}

std::vector<std::string> relatives(const Json& listing) {
    std::vector<std::string> out;
    for (const Json& document : listing["documents"]) out.push_back(document["relative"]);
    return out;
}

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    desktop_test::write_file(path, bytes);
}

TEST(PaperLibrary, ListingSkipsLinksAndHiddenFoldersInSortedDepthFirstOrder) {
    desktop_test::TempDir temp;
    const fs::path root = temp / "lib";
    const std::string pdf = paper_test::make_pdf(1);
    put(root / "b.pdf", pdf);
    put(root / ".notes.pdf", pdf);
    put(root / "Report.PDF", pdf);
    put(root / "report.pdf.txt", pdf);
    put(root / "x" / "y" / "deep.pdf", pdf);
    put(root / "x" / "top.pdf", pdf);
    put(root / "a" / "one.pdf", pdf);
    put(root / ".hidden" / "secret.pdf", pdf);
    put(temp / "outside" / "far.pdf", pdf);
    fs::create_symlink(temp / "outside", root / "linked-folder");
    fs::create_symlink(root / "b.pdf", root / "link.pdf");

    PersonalPaperLibrary library(root);
    const Json listing = library.entries();
    EXPECT_EQ(listing["root"], fs::canonical(root).string());
    EXPECT_EQ(listing["folders"], Json::array({"a", "x", "x/y"}));
    EXPECT_EQ(relatives(listing), (std::vector<std::string>{".notes.pdf", "Report.PDF", "b.pdf", "a/one.pdf",
                                                            "x/top.pdf", "x/y/deep.pdf"}));
    const Json& deep = listing["documents"][5];
    EXPECT_EQ(deep["id"], id_of("x/y/deep.pdf"));
    EXPECT_EQ(deep["title"], "deep");
    EXPECT_EQ(deep["titleZh"], "deep");
    EXPECT_EQ(deep["folder"], "x/y");
    EXPECT_EQ(deep["size"], pdf.size());
    struct stat status{};
    ASSERT_EQ(::stat((root / "x/y/deep.pdf").c_str(), &status), 0);
    const auto ns = [](const timespec& t) { return std::to_string(t.tv_sec * 1'000'000'000LL + t.tv_nsec); };
    EXPECT_EQ(deep["contentVersion"], std::to_string(status.st_size) + ":" + ns(status.st_mtim) + ":" +
                                          ns(status.st_ctim) + ":" + std::to_string(status.st_ino) + ":" +
                                          std::to_string(status.st_dev));
    EXPECT_EQ(library.find(id_of("a/one.pdf")), fs::canonical(root) / "a/one.pdf");
    EXPECT_EQ(refusal([&] { library.find(id_of("link.pdf")); }), paper_text::LOCAL_MISSING);
    EXPECT_EQ(refusal([&] { library.find("local_XYZ"); }), paper_text::LOCAL_ID_INVALID);

    // Places: text only, inside, and through no link.
    EXPECT_EQ(library.safe(""), fs::canonical(root));
    EXPECT_EQ(library.safe("a/one.pdf"), fs::canonical(root) / "a/one.pdf");
    const struct {
        Json place;
        std::string_view message;
    } places[] = {
        {Json(5), paper_text::PLACE_INVALID},        {Json("/etc"), paper_text::PLACE_OUTSIDE},
        {Json("a/../../x"), paper_text::PLACE_OUTSIDE}, {Json("a:b"), paper_text::PLACE_OUTSIDE},
        {Json("linked-folder/far.pdf"), paper_text::PLACE_ESCAPES}, {Json("link.pdf"), paper_text::PLACE_LINKED},
    };
    for (const auto& item : places) {
        EXPECT_EQ(refusal([&] { library.safe(item.place); }), item.message) << item.place;
    }

    // Roots: missing, or reached through a link.
    EXPECT_EQ(refusal([&] { PersonalPaperLibrary(temp / "none"); }), paper_text::LIBRARY_MISSING);
    fs::create_symlink(root, temp / "via-link");
    EXPECT_EQ(refusal([&] { PersonalPaperLibrary(temp / "via-link" / "x"); }), paper_text::LIBRARY_LINKED);
}

TEST(PaperLibrary, FoldersImportsAndMovesNeverOverwrite) {
    desktop_test::TempDir temp;
    const fs::path root = temp / "lib";
    fs::create_directories(root);
    PersonalPaperLibrary library(root);

    for (const Json& bad : {Json("con.txt"), Json("Lpt1"), Json("name."), Json("name "), Json("a/b"), Json(".."),
                            Json("   "), Json("a*b"), Json(std::string(81, 'n')), Json(3)}) {
        EXPECT_EQ(refusal([&] { library.create_folder(bad); }), paper_text::LIBRARY_FOLDER_NAME) << bad;
    }
    EXPECT_EQ(library.create_folder("读过")["folders"], Json::array({"读过"}));
    EXPECT_EQ(refusal([&] { library.create_folder("读过"); }), paper_text::FOLDER_EXISTS);

    // Three PDFs of which one is encrypted, plus a declared page bomb, a
    // text file named .pdf and a name already taken.
    const fs::path in = temp / "in";
    put(in / "first.pdf", paper_test::make_pdf(2));
    put(in / "second.pdf", paper_test::make_pdf(1000));
    paper_test::encrypt_pdf(in / "first.pdf", in / "locked.pdf");
    std::string bomb = paper_test::make_pdf(2);
    bomb.replace(bomb.find("/Count 2"), 8, "/Count 100000");
    put(in / "bomb.pdf", bomb);
    put(in / "notes.pdf", "plain text");
    put(in / "data.txt", paper_test::make_pdf(1));
    put(root / "读过" / "taken.pdf", "old bytes");
    put(in / "taken.pdf", paper_test::make_pdf(1));
    // A file that claims more than 200 MB (sparse: it takes no disk).
    put(in / "huge.pdf", paper_test::make_pdf(1));
    fs::resize_file(in / "huge.pdf", 200'000'001);
    const timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'123, 456}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (in / "first.pdf").c_str(), old_times, 0), 0);

    const Json imported = library.import_files({in / "first.pdf", in / "locked.pdf", in / "second.pdf", in / "bomb.pdf",
                                                in / "notes.pdf", in / "data.txt", in / "taken.pdf", in / "huge.pdf"},
                                               "读过");
    EXPECT_EQ(imported["imported"], Json::array({id_of("读过/first.pdf"), id_of("读过/second.pdf")}));
    EXPECT_EQ(imported["failures"],
              Json::array({"locked.pdf：" + std::string(paper_text::IMPORT_UNSUPPORTED),
                           "bomb.pdf：" + std::string(paper_text::IMPORT_UNSUPPORTED),
                           "notes.pdf：" + std::string(paper_text::IMPORT_NOT_PDF),
                           "data.txt：" + std::string(paper_text::IMPORT_NOT_PDF_FILE),
                           "taken.pdf：" + std::string(paper_text::IMPORT_EXISTS),
                           "huge.pdf：" + std::string(paper_text::IMPORT_NOT_PDF_FILE)}));
    EXPECT_EQ(desktop_test::read_file(root / "读过" / "taken.pdf"), "old bytes");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "读过")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first.pdf", "second.pdf", "taken.pdf"}));
    struct stat status{};
    ASSERT_EQ(::stat((root / "读过" / "first.pdf").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1'600'000'123);
    EXPECT_EQ(refusal([&] { library.import_files({in / "first.pdf"}, "none"); }), paper_text::TARGET_FOLDER_MISSING);

    // Moves: onto a taken name nothing moves; onto its own folder nothing changes.
    put(root / "first.pdf", "another first");
    const std::string first = id_of("读过/first.pdf");
    library.entries();
    EXPECT_EQ(refusal([&] { library.move(first, ""); }), paper_text::MOVE_EXISTS);
    EXPECT_EQ(desktop_test::read_file(root / "first.pdf"), "another first");
    EXPECT_EQ(library.move(first, "读过")["selected"], first);
    const Json moved = library.move(id_of("读过/second.pdf"), "");
    EXPECT_EQ(moved["selected"], id_of("second.pdf"));
    EXPECT_FALSE(fs::exists(root / "读过" / "second.pdf"));
    EXPECT_EQ(desktop_test::read_file(root / "second.pdf"), paper_test::make_pdf(1000));
}

// A PDF whose page tree holds itself: qpdf opens it and fails on the walk
// of its pages with a text that names the file it read.
std::string kids_loop_pdf() {
    std::string pdf = paper_test::make_pdf(1);
    const auto kids = pdf.find("/Kids [4 0 R ]");
    pdf.replace(kids, 14, "/Kids [2 0 R ]");
    return pdf;
}

TEST(PaperLibrary, AFileTheReaderCannotOpenIsReportedInOurWordsAndTheLogKeepsTheReadersText) {
    desktop_test::TempDir temp;
    const fs::path root = temp / "lib";
    fs::create_directories(root);
    PersonalPaperLibrary library(root);
    const fs::path in = temp / "in";
    put(in / "kids_loop.pdf", kids_loop_pdf());
    put(in / "damaged.pdf", "%PDF-1.4\nnot a document at all\n");
    put(in / "good.pdf", paper_test::make_pdf(1));

    testing::internal::CaptureStderr();
    const Json imported = library.import_files({in / "kids_loop.pdf", in / "damaged.pdf", in / "good.pdf"}, "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(imported["imported"], Json::array({id_of("good.pdf")}));
    EXPECT_EQ(imported["failures"], Json::array({"kids_loop.pdf：" + std::string(paper_text::PDF_UNREADABLE),
                                                 "damaged.pdf：" + std::string(paper_text::PDF_UNREADABLE)}));
    // The reader's own text, with the path of the temporary file it read,
    // goes to the log only.
    EXPECT_NE(log.find("paper_import_failed name=kids_loop.pdf"), std::string::npos) << log;
    EXPECT_NE(log.find("Loop detected"), std::string::npos) << log;
    EXPECT_NE(log.find(root.string()), std::string::npos) << log;
    for (const auto& entry : fs::directory_iterator(root)) EXPECT_FALSE(entry.path().filename().string().starts_with("."));
}

TEST(PaperLibrary, DissolvingAFolderMovesAllOrNothing) {
    desktop_test::TempDir temp;
    const fs::path root = temp / "lib";
    put(root / "group" / "a.pdf", paper_test::make_pdf(1));
    put(root / "group" / "inner" / "b.pdf", paper_test::make_pdf(1));
    put(root / "group" / "z.pdf", paper_test::make_pdf(1));
    put(root / "z.pdf", "clash");
    PersonalPaperLibrary library(root);

    try {
        library.delete_folder("group");
        ADD_FAILURE() << "dissolved over a clash";
    } catch (const PaperFolderCollision& clash) {
        EXPECT_EQ(clash.name(), "z.pdf");
        EXPECT_EQ(std::string(clash.what()), "上一级已有同名文件或文件夹：z.pdf。未移动文件，也未删除收藏夹。");
        EXPECT_EQ(PaperFolderCollision::code, "paper_folder_collision");
    }
    EXPECT_TRUE(fs::exists(root / "group" / "a.pdf"));
    EXPECT_FALSE(fs::exists(root / "a.pdf"));

    fs::rename(root / "z.pdf", temp / "z.pdf");
    const Json answer = library.delete_folder("group");
    EXPECT_EQ(nlohmann::json::parse(answer["relocated"].dump()),
              (nlohmann::json{{id_of("group/a.pdf"), id_of("a.pdf")},
                              {id_of("group/inner/b.pdf"), id_of("inner/b.pdf")},
                              {id_of("group/z.pdf"), id_of("z.pdf")}}));
    EXPECT_EQ(answer["folders"], Json::array({"inner"}));
    EXPECT_FALSE(fs::exists(root / "group"));

    EXPECT_EQ(refusal([&] { library.delete_folder(""); }), paper_text::ROOT_NOT_DELETABLE);
    EXPECT_EQ(refusal([&] { library.delete_folder("missing"); }), paper_text::TARGET_FOLDER_MISSING);
    fs::create_symlink(temp / "z.pdf", root / "inner" / "link.pdf");
    EXPECT_EQ(refusal([&] { library.delete_folder("inner"); }), paper_text::FOLDER_HAS_LINKS);
    EXPECT_TRUE(fs::exists(root / "inner" / "b.pdf"));
}

TEST(PaperLibrary, RemovingGoesToTheRecycleBinOnly) {
    desktop_test::TempDir temp;
    const fs::path root = temp / "lib";
    put(root / "keep.pdf", paper_test::make_pdf(1));
    put(root / "gone.pdf", paper_test::make_pdf(2));
    PersonalPaperLibrary library(root);
    library.entries();
    EXPECT_EQ(refusal([&] { library.remove(id_of("keep.pdf"), [](const fs::path&) { return false; }); }),
              paper_text::TRASH_FAILED);
    EXPECT_TRUE(fs::exists(root / "keep.pdf"));

    // The real recycle bin, in a private data folder.
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
    fs::create_directories(temp / "data");
    const Json listing = library.remove(id_of("gone.pdf"));
    if (saved) ::setenv("XDG_DATA_HOME", previous.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(relatives(listing), std::vector<std::string>{"keep.pdf"});
    EXPECT_EQ(desktop_test::read_file(temp / "data" / "Trash" / "files" / "gone.pdf"), paper_test::make_pdf(2));
}

TEST(PaperLibrary, TheServiceKeepsItsRootApartAndHashesLocalPdfs) {
    desktop_test::TempDir temp;
    const fs::path store = temp / "app" / "papers";
    PaperService service(store, [] { return std::string("2024-06-01"); }, curl_opener(), "https://127.0.0.1:9/papers/");
    EXPECT_EQ(service.library_status(), (Json{{"root", ""}, {"folders", Json::array()}, {"documents", Json::array()}}));
    EXPECT_EQ(refusal([&] { service.library(); }), paper_text::LIBRARY_NOT_CHOSEN);
    fs::create_directories(store / "files" / "mine");
    for (const fs::path& wrong : {store, temp / "app", store / "files" / "mine"}) {
        EXPECT_EQ(refusal([&] { service.set_library_root(wrong); }), paper_text::LIBRARY_INSIDE_STORE) << wrong;
    }
    const std::string pdf = paper_test::make_pdf(3);
    put(temp / "mine" / "sub" / "paper.pdf", pdf);
    const Json listing = service.set_library_root(temp / "mine");
    EXPECT_EQ(service.preferences()["libraryRoot"], fs::canonical(temp / "mine").string());
    EXPECT_EQ(listing["documents"][0]["relative"], "sub/paper.pdf");

    const std::string id = id_of("sub/paper.pdf");
    const Json asset = service.asset(id, "original");
    EXPECT_EQ(asset, (Json{{"sha256", zav_worker::sha256_hex(pdf)}, {"size", pdf.size()}, {"_localPath", "sub/paper.pdf"}}));
    EXPECT_TRUE(service.verified(asset));
    EXPECT_EQ(refusal([&] { service.asset(id, "translation"); }), paper_text::LOCAL_NO_TRANSLATION);
    // A changed file gets a new digest.
    put(temp / "mine" / "sub" / "paper.pdf", paper_test::make_pdf(4));
    EXPECT_EQ(service.asset(id, "original")["sha256"], zav_worker::sha256_hex(paper_test::make_pdf(4)));
    EXPECT_FALSE(service.verified(asset));
}

}  // namespace
