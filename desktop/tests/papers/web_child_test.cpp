// The web project's paper operations on a scratch folder: the first status,
// imports by hard link, the project trash and its restore.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "papers/paper_fixture.h"
#include "support/desktop_support.h"
#include "zav_documents/paper_library.h"
#include "zav_documents/web_child.h"

namespace {

namespace fs = std::filesystem;
using namespace zav_documents;
using paper_test::Json;

// Hands back the text of a PaperError so a test can compare it with a paper_text constant. An
// exception of another type passes through and fails the test, and "no refusal" marks an action
// that was accepted.
std::string refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const PaperError& error) {
        return error.what();
    }
    return "no refusal";
}

// Two names of one hard-linked file share an inode number, which is how the import check tells a
// link from a copy. A path that cannot be read gives 0.
ino_t inode(const fs::path& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST(PaperWebChild, StatusImportTrashAndRestore) {
    desktop_test::TempDir scratch;
    const fs::path folder = scratch.path();
    // Nothing has been put in the folder yet, so the default library folder checked below comes
    // from this call.
    const Json status = web_execute(folder, "status", Json::object());
    EXPECT_TRUE(status["papers"].empty());
    EXPECT_TRUE(fs::is_directory(folder / "libraries" / "我的 PDF"));
    EXPECT_EQ(web_execute(folder, "library", Json::object())["root"], fs::canonical(folder / "libraries" / "我的 PDF").string());

    // Imports link the staged uploads; an encrypted one is reported, the others kept.
    fs::create_directories(folder / "imports");
    desktop_test::write_file(folder / "imports" / "a.pdf", paper_test::make_pdf(1));
    desktop_test::write_file(folder / "imports" / "b.pdf", paper_test::make_pdf(2));
    // The encrypted copy sits between two good names in the request, so b.pdf arriving shows that
    // a failure does not end the batch.
    paper_test::encrypt_pdf(folder / "imports" / "a.pdf", folder / "imports" / "locked.pdf");
    const Json imported = web_execute(folder, "importLocal",
                                      Json{{"folder", ""}, {"names", Json::array({"a.pdf", "locked.pdf", "b.pdf"})}});
    EXPECT_EQ(imported["imported"].size(), 2u);
    // A failure is reported as the file name, a full-width colon and the refusal text.
    EXPECT_EQ(imported["failures"], Json::array({"locked.pdf：" + std::string(paper_text::IMPORT_UNSUPPORTED)}));
    // Equal inodes mean the library entry is the staged file under a second name, with no bytes
    // copied.
    EXPECT_EQ(inode(folder / "libraries" / "我的 PDF" / "a.pdf"), inode(folder / "imports" / "a.pdf"));
    // An upload staged in a folder of its own keeps its own file name.
    fs::create_directories(folder / "imports" / "0123456789abcdef0123456789abcdef.pdf");
    // The long name is a folder here, despite its .pdf ending. Its c.pdf has the same content as
    // the b.pdf already imported, and is still taken in as a document of its own.
    fs::create_hard_link(folder / "imports" / "b.pdf", folder / "imports" / "0123456789abcdef0123456789abcdef.pdf" / "c.pdf");
    EXPECT_EQ(web_execute(folder, "importLocal",
                          Json{{"folder", ""}, {"names", Json::array({"0123456789abcdef0123456789abcdef.pdf/c.pdf"})}})
                  ["imported"]
                      .size(),
              1u);
    EXPECT_TRUE(fs::is_regular_file(folder / "libraries" / "我的 PDF" / "c.pdf"));
    // A staged name that climbs or goes deeper is malformed, not a paper refusal.
    for (const char* name : {"../cache/x.pdf", "a/../../x.pdf", "a/b/x.pdf", "a/", "/x.pdf"}) {
        // One name per call, so a bad name cannot hide behind another. "a/" ends without a file
        // name, and "/x.pdf" starts at the root.
        EXPECT_THROW(web_execute(folder, "importLocal", Json{{"folder", ""}, {"names", Json::array({name})}}),
                     std::out_of_range)
            << name;
    }

    // Recycling goes to the project's trash, and comes back.
    EXPECT_EQ(web_execute(folder, "trash", Json::object()), Json::array());
    // The id is worked out from the name alone, so it can be known without reading a listing.
    const std::string id = PersonalPaperLibrary::identity("a.pdf");
    web_execute(folder, "library", Json::object());
    const Json after = web_execute(folder, "removeLocal", Json{{"id", id}});
    // a.pdf, b.pdf and c.pdf were imported; taking away one leaves two.
    EXPECT_EQ(after["documents"].size(), 2u);
    const Json trash = web_execute(folder, "trash", Json::object());
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0]["title"], "a");
    const std::string key = trash[0]["id"];
    // The entry's id names a pair in the trash folder: a .json record and the .pdf itself. The
    // parsed record is kept, since the next steps overwrite the file and it must be put back for
    // the real restore.
    const Json record = Json::parse(desktop_test::read_file(folder / "trash" / (key + ".json")));
    EXPECT_EQ(record["relative"], "libraries/我的 PDF/a.pdf");

    // A restore whose place lies outside the libraries, or is taken, moves nothing.
    desktop_test::write_file(folder / "trash" / (key + ".json"), R"({"relative": "cache/a.pdf", "title": "a"})");
    EXPECT_EQ(refusal([&] { web_execute(folder, "restoreLocal", Json{{"id", key}}); }), paper_text::RESTORE_BLOCKED);
    desktop_test::write_file(folder / "trash" / (key + ".json"), R"({"relative": "libraries/我的 PDF/b.pdf", "title": "a"})");
    // b.pdf is still in the library, so restoring over it would replace another document.
    EXPECT_EQ(refusal([&] { web_execute(folder, "restoreLocal", Json{{"id", key}}); }), paper_text::RESTORE_BLOCKED);
    EXPECT_TRUE(fs::exists(folder / "trash" / (key + ".pdf")));
    EXPECT_FALSE(fs::exists(folder / "cache" / "a.pdf"));
    // With the true place back in the record, the same key that was refused twice is accepted.
    desktop_test::write_file(folder / "trash" / (key + ".json"), record.dump());
    const Json restored = web_execute(folder, "restoreLocal", Json{{"id", key}});
    EXPECT_EQ(restored["documents"].size(), 3u);
    EXPECT_EQ(web_execute(folder, "trash", Json::object()), Json::array());

    EXPECT_EQ(refusal([&] { web_execute(folder, "format", Json::object()); }), paper_text::WEB_OPERATION_INVALID);
    EXPECT_EQ(refusal([&] { web_execute(folder, "createFolder", Json{{"name", ".hidden"}}); }),
              paper_text::LIBRARY_FOLDER_NAME);
    EXPECT_EQ(refusal([&] {
                  web_execute(folder, "chooseLibrary", Json{{"library", ".x"}, {"files", Json::array()}});
              }),
              paper_text::LIBRARY_FOLDER_NAME);
    // An ordinary name passes where ".hidden" was refused.
    EXPECT_EQ(web_execute(folder, "createFolder", Json{{"name", "读过"}})["folders"], Json::array({"读过"}));
    // Export writes the scratch folder's export.pdf.
    EXPECT_EQ(web_execute(folder, "export", Json{{"id", id}, {"language", "original"}, {"annotated", false}})["name"],
              "export.pdf");
    // The id taken before the recycling finds a.pdf again after the restore, and the unannotated
    // export equals the generated PDF byte for byte.
    EXPECT_EQ(desktop_test::read_file(folder / "export.pdf"), paper_test::make_pdf(1));
}

}  // namespace
