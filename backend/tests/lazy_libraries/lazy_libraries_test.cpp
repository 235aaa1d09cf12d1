// Libraries opened on first use: ICU, libcrypto, libzip, expat, FreeXL, FFTW,
// libargon2 and libsodium are mapped only by a process that calls them, and a
// library that cannot be found is named in the error.
#include <argon2.h>
#include <expat.h>
#include <freexl.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/worker_mappings.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/case_fold.h"
#include "zav_worker/cli.h"
#include "zav_worker/lazy_library.h"

using namespace zav_worker;

namespace {

constexpr const char* ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The libraries by the start of their file names.
constexpr const char* LAZY_LIBRARIES[] = {"libicuuc.so", "libicudata.so", "libcrypto.so", "libzip.so",
                                          "libexpat.so",  "libfreexl.so",  "libargon2.so", "libsodium.so", "libfftw3.so"};

}  // namespace

TEST(LazyLibraries, AWorkerProcessMapsNoneOfThem) {
    const std::string maps = test_support::ready_worker_mappings();
    for (const char* library : LAZY_LIBRARIES) EXPECT_EQ(maps.find(library), std::string::npos) << library;
}

TEST(LazyLibraries, TheFirstCallOpensTheLibraryAndAnswersAsTheLibraryDoes) {
    struct Case {
        const char* library;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"libicuuc.so", [] { EXPECT_EQ(case_folded("Straße ǅ"), "strasse ǆ"); }},
        {"libcrypto.so",
         [] {
             // A short text's digest needs no libcrypto; a streamed one opens it.
             EXPECT_EQ(sha256_hex("abc"), ABC_SHA256);
             EXPECT_EQ(test_support::process_file_text("/proc/self/maps").find("libcrypto.so"), std::string::npos);
             Sha256 digest;
             digest.update("abc");
             EXPECT_EQ(digest.hex(), ABC_SHA256);
         }},
        {"libzip.so",
         [] {
             zip_error_t error;
             zip_error_init(&error);
             zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
             ASSERT_NE(source, nullptr);
             zip_t* archive = zip_open_from_source(source, ZIP_CREATE, &error);
             ASSERT_NE(archive, nullptr);
             EXPECT_EQ(zip_get_num_entries(archive, 0), 0);
             zip_discard(archive);
             zip_error_fini(&error);
         }},
        {"libexpat.so",
         [] {
             XML_Parser parser = XML_ParserCreate(nullptr);
             ASSERT_NE(parser, nullptr);
             EXPECT_EQ(XML_Parse(parser, "<a>b</a>", 8, 1), XML_STATUS_OK);
             XML_ParserFree(parser);
         }},
        {"libfreexl.so",
         [] {
             const void* handle = nullptr;
             EXPECT_EQ(freexl_open("/nonexistent/table.xls", &handle), FREEXL_FILE_NOT_FOUND);
         }},
        {"libargon2.so", [] { EXPECT_STREQ(argon2_error_message(ARGON2_OK), "OK"); }},
    };
    for (const Case& c : cases) {
        // This test program links none of them either.
        EXPECT_EQ(test_support::process_file_text("/proc/self/maps").find(c.library), std::string::npos) << c.library << " mapped before its first use";
        c.call();
        EXPECT_NE(test_support::process_file_text("/proc/self/maps").find(c.library), std::string::npos) << c.library << " not mapped after its first use";
    }
}

TEST(LazyLibraries, ALibraryThatCannotBeFoundIsNamed) {
    try {
        lazy_function("libzav-absent.so.1", "zav_absent_function");
        FAIL() << "an absent library was opened";
    } catch (const LibraryUnavailable& error) {
        EXPECT_EQ(std::string(error.what()), "Shared library unavailable: libzav-absent.so.1");
    }
    try {
        lazy_function("libzip.so.4", "zip_absent_function");
        FAIL() << "an absent function was found";
    } catch (const LibraryUnavailable& error) {
        EXPECT_EQ(std::string(error.what()), "Library function unavailable: zip_absent_function");
    }
}

TEST(LazyLibraries, ShortAndLongTextsHaveTheDigestsOfTheStreamedDigest) {
    // Around the size up to which the science library's own SHA-256 serves,
    // and around its block and padding boundaries.
    for (const std::size_t size : {0, 1, 55, 56, 63, 64, 65, 1000, 65535, 65536, 65537, 200000}) {
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + size) % 251);
        Sha256 streamed;
        streamed.update(text);
        EXPECT_EQ(sha256_hex(text), streamed.hex()) << size << " bytes";
    }
}
