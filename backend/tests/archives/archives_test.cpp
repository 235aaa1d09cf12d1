// Unpacking ZIP inputs through the job-resources port: names become display
// names only, and every hostile archive is refused before an output exists.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/port_stubs.h"
#include "zav_worker/archives.h"

namespace {

namespace fs = std::filesystem;
using namespace zav_worker;

// A job-resources port over memory: inputs by id, outputs in creation order.
class MemoryPort : public port_stubs::CorePort {
public:
    // A record's position in `outputs` serves as its id.
    struct Output {
        std::string name;
        std::string kind;
        // Holds -1 when the caller gave no expected size, so a missing size can be told from a
        // size of zero.
        std::int64_t expected = 0;
        std::string bytes;
        bool sealed = false;
    };
    std::map<std::string, std::string> inputs;
    std::vector<Output> outputs;
    // Tracks the largest size asked for, not the bytes handed back, so a request that is too big
    // shows even at the end of a short input.
    std::int64_t largest_read = 0;

    std::optional<db::Row> claim(const std::string&) override { return std::nullopt; }
    // Answers the new record's index as a decimal string; `write` and `seal` turn it back into an
    // index, so `outputs` may be cleared only between runs.
    Json output(const JobIdentity&, const std::string& name, std::string_view kind, std::optional<std::int64_t> expected) override {
        outputs.push_back({name, std::string(kind), expected.value_or(-1), {}, false});
        return Json{{"id", std::to_string(outputs.size() - 1)}};
    }
    Json write(const JobIdentity&, const std::string& id, std::int64_t offset,
               std::span<const std::uint8_t> bytes) override {
        // An id that `output` never gave out makes `at` throw.
        Output& out = outputs.at(std::stoul(id));
        // Blocks must arrive in order without gaps or overlaps: after five bytes the next offset
        // has to be 5.
        EXPECT_EQ(offset, static_cast<std::int64_t>(out.bytes.size()));
        EXPECT_LE(bytes.size(), static_cast<std::size_t>(ARCHIVE_BLOCK_BYTES));
        out.bytes.append(bytes.begin(), bytes.end());
        return nullptr;
    }
    std::vector<std::uint8_t> read_input(const JobIdentity&, const std::string& id, std::int64_t offset,
                                         std::int64_t size) override {
        largest_read = std::max(largest_read, size);
        const std::string& data = inputs.at(id);
        // Both ends are clamped to the input, so a read across the end is short and one past it is
        // empty: offset 8 and size 5 on ten bytes give the last two.
        const auto begin = data.begin() + std::min<std::int64_t>(offset, static_cast<std::int64_t>(data.size()));
        const auto end = data.begin() + std::min<std::int64_t>(offset + size, static_cast<std::int64_t>(data.size()));
        return std::vector<std::uint8_t>(begin, end);
    }
    void seal(const JobIdentity&, const std::string& id) override { outputs.at(std::stoul(id)).sealed = true; }
};

// A name ending in a slash makes a directory entry, for which `data` and `deflate` are ignored.
struct Member {
    std::string name;
    std::string data;
    bool deflate = false;
};

// A ZIP made by libzip in a temporary file and read back into memory.
std::string make_zip(const std::vector<Member>& members, const std::string& comment = {}) {
    // The process id keeps test processes running at the same time apart. Within one process the
    // path is reused, which works because each call removes the file before it returns.
    const fs::path path = fs::temp_directory_path() / ("zav-archive-" + std::to_string(::getpid()) + ".zip");
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    for (const Member& m : members) {
        if (!m.name.empty() && m.name.back() == '/') {
            zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // The final 0 leaves the buffer with the caller. libzip reads it only in `zip_close`, so
        // `members` must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
        const zip_int64_t index = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0) << m.name << ": " << zip_strerror(z);
        // Storing is requested explicitly because libzip would otherwise choose the method itself;
        // stored data appears verbatim in the archive, which the damaged-data test relies on to
        // find its bytes.
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), m.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (!comment.empty()) zip_set_archive_comment(z, comment.data(), static_cast<zip_uint16_t>(comment.size()));
    // libzip writes the archive here, so the file can be read back only after this call.
    EXPECT_EQ(zip_close(z), 0);
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    fs::remove(path);
    return s.str();
}

// Every occurrence of `from` replaced by `to` of the same length (names that
// libzip itself would not write).
std::string patched(std::string zip, const std::string& from, const std::string& to) {
    // A ZIP holds each name twice, in the local header and in the central directory, and both must
    // change together. Equal lengths keep the recorded offsets valid.
    for (std::size_t at = zip.find(from); at != std::string::npos; at = zip.find(from, at + 1)) {
        zip.replace(at, from.size(), to);
    }
    return zip;
}

class Extract : public ::testing::Test {
protected:
    // Runs extract on `zip`; answers the failure code ("" on success).
    std::string run(const std::string& zip, std::int64_t budget = 16'777'216) {
        // The key must match the id in the `ResolvedInput` below, since `read_input` looks the
        // bytes up by it.
        port.inputs["zip"] = zip;
        // Only a `CodedError` becomes an answer; any other exception escapes and fails the test.
        try {
            extract(port, job, ResolvedInput{"zip", "input", "", std::nullopt, static_cast<std::int64_t>(zip.size()),
                                             "in.zip"},
                    budget, stop);
        } catch (const CodedError& e) {
            return e.code();
        }
        return "";
    }
    // Outputs pile up over several runs in one test, so a test that counts them again clears them
    // first.
    MemoryPort port;
    JobIdentity job{"job", "worker", 1};
    StopEvent stop;
};

TEST_F(Extract, EntryNamesBecomeDisplayNamesOfSealedArchiveOutputs) {
    std::string big(600'000, '\0');  // more than two blocks, barely compressible
    std::uint32_t x = 12345;
    // The unsigned arithmetic wraps modulo 2^32 from a fixed seed, so the bytes are the same on
    // every run; the shift keeps the top eight bits.
    for (char& c : big) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    ASSERT_EQ(run(make_zip({{"a/", ""}, {"a/b.txt", "hello"}, {"a/b/c", big, true}, {"AUX.txt", "x"}})), "");
    // Four members give three outputs, because the directory entry "a/" produces none.
    ASSERT_EQ(port.outputs.size(), 3u);
    // Each slash in the entry name has become a middle dot between spaces.
    EXPECT_EQ(port.outputs[0].name, "a \xc2\xb7 b.txt");
    EXPECT_EQ(port.outputs[0].bytes, "hello");
    EXPECT_EQ(port.outputs[0].kind, "archive");
    EXPECT_EQ(port.outputs[0].expected, 5);
    EXPECT_EQ(port.outputs[1].name, "a \xc2\xb7 b \xc2\xb7 c");
    EXPECT_EQ(port.outputs[1].bytes, big);
    // Names are never paths, so a Windows device name is an ordinary display name.
    EXPECT_EQ(port.outputs[2].name, "AUX.txt");
    for (const auto& out : port.outputs) EXPECT_TRUE(out.sealed);
    EXPECT_LE(port.largest_read, ARCHIVE_BLOCK_BYTES);
}

TEST_F(Extract, HostileArchivesAreRefusedBeforeAnyOutput) {
    std::vector<Member> seventeen, ten_thousand;
    // Seventeen one-byte entries total 17 bytes against a budget of 100, so the refusal must come
    // from their number, not their size.
    for (int i = 0; i < 17; ++i) seventeen.push_back({"f" + std::to_string(i), "x"});
    for (int i = 0; i < 10'000; ++i) ten_thousand.push_back({"f" + std::to_string(i), "x"});
    const std::string plain = make_zip({{"a.txt", "abc"}});
    std::string zip64 = plain;
    // `plain` has no comment, so its end record is exactly the last `EOCD_BYTES` bytes; the 20
    // inserted bytes land directly in front of it, where a ZIP64 locator belongs.
    zip64.insert(zip64.size() - EOCD_BYTES, std::string("PK\x06\x07", 4) + std::string(16, '\0'));
    // Budgets are chosen so that each case fails for its own reason: the bomb's 1,000,000 bytes
    // fit into 10,000,000, while "over budget" needs 5 + 5 = 10 bytes and has 9. In the duplicate
    // case "a/b.txt" is displayed exactly as the second entry is named.
    const struct {
        const char* what;
        std::string zip;
        std::int64_t budget;
    } cases[] = {
        {"parent part", make_zip({{"a/../b", "x"}}), 100},
        {"only dots", make_zip({{"..", "x"}}), 100},
        {"empty part", make_zip({{"a//b", "x"}}), 100},
        {"absolute", make_zip({{"/etc/passwd", "x"}}), 100},
        {"colon", make_zip({{"c:x", "x"}}), 100},
        {"backslash", make_zip({{"a\\b", "x"}}), 100},
        {"control character", patched(make_zip({{"a_b", "x"}}), "a_b", std::string("a\x01b", 3)), 100},
        {"nine parts", make_zip({{"1/2/3/4/5/6/7/8/9", "x"}}), 100},
        {"name too long", make_zip({{std::string(181, 'n'), "x"}}), 100},
        {"only a directory", make_zip({{"d/", ""}}), 100},
        {"duplicate display names", make_zip({{"a/b.txt", "1"}, {"a \xc2\xb7 b.txt", "2"}}), 100},
        {"bomb", make_zip({{"zeros", std::string(1'000'000, '\0'), true}}), 10'000'000},
        {"over budget", make_zip({{"a", "12345"}, {"b", "12345"}}), 9},
        {"17 entries", make_zip(seventeen), 100},
        {"10,000 entries", make_zip(ten_thousand), 1'000'000},
        {"comment and trailing bytes", make_zip({{"a", "x"}}, "note") + "junk", 100},
        {"trailing bytes", plain + "!", 100},
        {"ZIP64 locator", zip64, 100},
        {"too short", "PK\x05\x06", 100},
        {"not a zip", std::string(100, 'z'), 100},
    };
    for (const auto& c : cases) {
        // The port is shared by all cases; clearing it keeps an output left by one case from
        // failing the next.
        port.outputs.clear();
        EXPECT_EQ(run(c.zip, c.budget), "archive_rejected") << c.what;
        EXPECT_TRUE(port.outputs.empty()) << c.what;
    }
    // A comment alone is fine.
    port.outputs.clear();
    EXPECT_EQ(run(make_zip({{"a", "x"}}, "note")), "");
    EXPECT_EQ(port.outputs.size(), 1u);
}

TEST_F(Extract, DamagedDataAndCancellationEndTheJob) {
    std::string zip = make_zip({{"a.txt", "abcdefgh"}});
    const std::size_t at = zip.find("abcdefgh");
    // Stops the test here, as indexing with `npos` below would be out of range.
    ASSERT_NE(at, std::string::npos);
    zip[at] = 'X';  // the CRC-32 no longer matches
    EXPECT_EQ(run(zip), "archive_rejected");
    port.outputs.clear();
    // The event stays set for the rest of the test, so this run comes last. Its archive is sound,
    // which leaves the stop as the only reason to end.
    stop.set();
    EXPECT_EQ(run(make_zip({{"a.txt", "abc"}})), "cancelled");
}

TEST(ArchiveStreams, SeekStaysWithinTheInput) {
    MemoryPort port;
    port.inputs["in"] = "0123456789";
    InputReader reader(port, JobIdentity{"j", "w", 0}, "in", 10);
    EXPECT_EQ(reader.seek(-3, SEEK_END), 7);
    // A negative size reads all that remains, here the three bytes from position 7.
    EXPECT_EQ(reader.read(-1), "789");
    // Reading at the end answers an empty string instead of throwing.
    EXPECT_EQ(reader.read(5), "");
    EXPECT_THROW(reader.seek(11, SEEK_SET), std::system_error);
    EXPECT_THROW(reader.seek(-1, SEEK_SET), std::system_error);
    port.inputs["big"] = std::string(ARCHIVE_BLOCK_BYTES + 1, 'b');
    InputReader big(port, JobIdentity{"j", "w", 0}, "big", ARCHIVE_BLOCK_BYTES + 1);
    // One byte more than a block remains, so reading the rest in one call is refused; the next
    // line shows that the reader can still deliver a full block.
    EXPECT_THROW(big.read(-1), CodedError);
    EXPECT_EQ(big.read(ARCHIVE_BLOCK_BYTES).size(), static_cast<std::size_t>(ARCHIVE_BLOCK_BYTES));
}

}  // namespace
