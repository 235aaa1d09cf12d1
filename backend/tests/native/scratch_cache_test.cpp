// Managed scratch over a recording job-resources port, the reserved native
// slot, and the two preview caches.
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "native/native_fixture.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/managed_scratch.h"
#include "support/port_stubs.h"
#include "zav_worker/native/darwin_preview_cache.h"
#include "zav_worker/native/digest_cache.h"
#include "zav_worker/preview_cache.h"
#include "zav_contracts/sha256.h"

namespace {

using namespace zav_worker;
using native_test::read_file;
using native_test::ScopedEnv;
using native_test::TempDir;
using native_test::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

// Records every port call; asset files live in a temporary folder.
class RecordingPort : public port_stubs::AcousticPort {
public:
    explicit RecordingPort(fs::path root) : root_(std::move(root)) {}
    std::optional<db::Row> claim(const std::string&) override { return std::nullopt; }
    // A refusal is thrown before the counter moves, so it uses up no id and leaves no record. A
    // missing declared size is recorded as -1.
    Json output(const JobIdentity&, const std::string& name, std::string_view kind, std::optional<std::int64_t> declared) override {
        const std::int64_t size = declared.value_or(-1);
        if (refuse_output) throw std::runtime_error("quota");
        const std::string id = "asset" + std::to_string(++created);
        outputs.push_back(name + " " + std::string(kind) + " " + std::to_string(size));
        // The file is created empty and stays so: write() keeps the bytes in `contents` and does
        // not touch the disk.
        write_file(root_ / (id + ".bin"), "");
        return Json{{"id", id}};
    }
    Json write(const JobIdentity&, const std::string& id, std::int64_t offset,
               std::span<const std::uint8_t> bytes) override {
        // Write numbers count from 1 over the recorded writes: with 4 recorded, the number 5
        // refuses the next one. A refused write is not recorded, so the same number keeps refusing
        // until the test changes it.
        if (fail_write_number == static_cast<int>(writes.size()) + 1) throw std::runtime_error("disk full");
        writes.push_back(id + "@" + std::to_string(offset) + "+" + std::to_string(bytes.size()));
        // Bytes are appended in order of arrival whatever their offset, so `contents` equals the
        // source only if the chunks came in order.
        contents[id].insert(contents[id].end(), bytes.begin(), bytes.end());
        return nullptr;
    }
    fs::path scratch_path(const JobIdentity&, const std::string& id) override { return root_ / (id + ".bin"); }
    void release_scratch(const JobIdentity&, const std::string& id) override {
        // Thrown before the id is recorded, so `released` lists successful releases only.
        if (id == refuse_release) throw std::runtime_error("busy");
        released.push_back(id);
    }
    // Notes the ids as one group, then hands them to the base class, whose releases arrive at
    // release_scratch above. The tests can thus tell a grouped release from single ones.
    void release_scratch_all(const JobIdentity& job, const std::vector<std::string>& ids) override {
        release_calls.push_back(ids);
        AcousticResourcesPort::release_scratch_all(job, ids);
    }
    fs::path scratch_root() const override { return root_; }

    fs::path root_;
    int created = 0;
    bool refuse_output = false;
    // Zero refuses nothing, since the numbers start at 1.
    int fail_write_number = 0;
    std::vector<std::string> outputs;
    // Each entry reads id@offset+length, for example "asset1@65536+65536".
    std::vector<std::string> writes;
    std::map<std::string, std::vector<std::uint8_t>> contents;
    std::vector<std::string> released;
    std::vector<std::vector<std::string>> release_calls;
    std::string refuse_release;
};

// The port keeps its asset files in the temporary folder, so `dir` must be declared before it. Ids
// run on within a test across several ManagedScratch objects, because they share this port.
class ManagedScratchTest : public ::testing::Test {
protected:
    TempDir dir;
    RecordingPort port{dir.path()};
    JobIdentity job{"job-1", "worker-1", 3};
};

std::vector<std::uint8_t> bytes(std::size_t size) { return std::vector<std::uint8_t>(size, 7); }

TEST_F(ManagedScratchTest, FilesAreWrittenInChunksAsTemporaryOutputs) {
    ManagedScratch scratch(port, job);
    const fs::path path = scratch.create(bytes(150'000), ".wav");
    EXPECT_EQ(port.outputs, std::vector<std::string>{"worker-scratch.wav temporary 150000"});
    // The default chunk is 65'536 bytes: two full chunks make 131'072, and 18'928 remain of the
    // 150'000.
    EXPECT_EQ(port.writes, (std::vector<std::string>{"asset1@0+65536", "asset1@65536+65536", "asset1@131072+18928"}));
    EXPECT_EQ(scratch.used(), 150'000);
    EXPECT_EQ(scratch.files().at(path), 150'000);
    EXPECT_EQ(scratch.root(), dir.path());
    // An empty file makes its asset and no write.
    scratch.create({}, ".json");
    EXPECT_EQ(port.writes.size(), 3u);
    scratch.create(bytes(10), ".xlsx");
    scratch.close();
    // The empty file holds an asset too, so it is released with the others, in the order of
    // creation.
    EXPECT_EQ(port.released, (std::vector<std::string>{"asset1", "asset2", "asset3"}));
    EXPECT_EQ(scratch.used(), 0);
}

TEST_F(ManagedScratchTest, BudgetSuffixChunkAndFailures) {
    ManagedScratch scratch(port, job);
    // Two files of 64'000'000 bytes fill the default budget of 128'000'000 exactly; both are
    // accepted, and a single byte more is refused.
    scratch.create(bytes(64'000'000), ".wav");
    scratch.create(bytes(64'000'000), ".wav");
    try {
        scratch.create(bytes(1), ".json");
        FAIL();
    } catch (const io::LimitError& e) {
        EXPECT_STREQ(e.what(), "scratch_budget_exceeded");
    }
    EXPECT_EQ(port.created, 2);  // refused before any asset
    EXPECT_THROW(scratch.create(bytes(1), ".txt"), std::invalid_argument);
    // This path was never handed out by the scratch, so it cannot be removed through it.
    EXPECT_THROW(scratch.remove(dir / "asset9.bin"), std::invalid_argument);
    // The last argument is the chunk size. Zero is refused, and so is 1'048'577, one byte more
    // than 1 MiB.
    EXPECT_THROW(ManagedScratch(port, job, 10, 0), std::invalid_argument);
    EXPECT_THROW(ManagedScratch(port, job, 10, 1'048'577), std::invalid_argument);

    ManagedScratch small(port, job, 1'000'000, 100);
    // The port's count includes the writes made above, so "+ 2" picks the second of the three
    // 100-byte chunks. The asset then already holds 100 bytes when the failure comes, and it must
    // still be released.
    port.fail_write_number = static_cast<int>(port.writes.size()) + 2;
    EXPECT_THROW(small.create(bytes(300), ".json"), std::runtime_error);
    EXPECT_EQ(small.used(), 0);
    EXPECT_EQ(port.released.back(), "asset3");
    // Here the failure comes before an asset exists, so there is nothing to release, and the file
    // must not stay listed.
    port.refuse_output = true;
    EXPECT_THROW(small.create(bytes(3), ".json"), std::runtime_error);
    EXPECT_TRUE(small.files().empty());
}

// A streamed file reaches the port in whole chunks (here of 100 bytes)
// however its pieces are cut, in order, and only the last chunk is short.
TEST_F(ManagedScratchTest, AStreamedFileGoesToThePortInWholeChunksAsItsPiecesCome) {
    struct Case {
        std::vector<std::size_t> pieces;
        std::vector<std::string> writes;  // offset+length
    };
    // In the second case, 30 + 100 fills the first chunk and leaves 30; 120 more make 150, which
    // is one chunk and a rest of 50. In the third, the empty piece adds nothing, and an exact 100
    // is not followed by an empty write.
    const std::vector<Case> cases{
        {{250}, {"0+100", "100+100", "200+50"}},
        {{30, 100, 120}, {"0+100", "100+100", "200+50"}},
        {{40, 0, 60}, {"0+100"}},
        {{100, 100}, {"0+100", "100+100"}},
        {{1, 1, 1}, {"0+3"}},
        {{}, {}},
    };
    // Counts along with the port, which goes on numbering its assets although each case has a new
    // scratch.
    int asset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pieces));
        ManagedScratch scratch(port, job, 1'000'000, 100);
        std::vector<std::uint8_t> whole;
        for (const std::size_t n : c.pieces) {
            // The values repeat after 251 bytes, which is no multiple of the chunk size, so chunks
            // of 100 that were swapped or sent twice would not compare equal.
            for (std::size_t i = 0; i < n; ++i) whole.push_back(static_cast<std::uint8_t>(whole.size() % 251));
        }
        // The record is per case, while the ids go on counting.
        port.writes.clear();
        // The size is declared before the bytes come, and the callback then delivers them through
        // `append`. The port's output record below shows this declared size.
        const fs::path path = scratch.create_streamed(static_cast<std::int64_t>(whole.size()), ".json",
                                                      [&](const ManagedScratch::Append& append) {
                                                          std::size_t at = 0;
                                                          for (const std::size_t n : c.pieces) {
                                                              append(std::span(whole).subspan(at, n));
                                                              at += n;
                                                          }
                                                      });
        const std::string id = "asset" + std::to_string(++asset);
        EXPECT_EQ(path, dir.path() / (id + ".bin"));
        std::vector<std::string> expected;
        for (const std::string& w : c.writes) expected.push_back(id + "@" + w);
        EXPECT_EQ(port.writes, expected);
        EXPECT_EQ(port.contents[id], whole);
        EXPECT_EQ(port.outputs.back(), "worker-scratch.json temporary " + std::to_string(whole.size()));
        EXPECT_EQ(scratch.used(), static_cast<std::int64_t>(whole.size()));
    }
}

// Each way a streamed file can fail releases its asset, gives its bytes
// back to the budget and passes the failure on; a file over the budget is
// refused before any asset is made.
TEST_F(ManagedScratchTest, AStreamedFileThatFailsLeavesNothing) {
    struct Case {
        const char* what;
        std::int64_t size;
        std::vector<std::size_t> pieces;
        bool throw_after = false;  // fill's own refusal once its pieces are in
        int fail_write = 0;        // the port refuses this write (from 1)
        std::string error;
    };
    // The first two miss the declared 150 by one byte on either side: 100 + 51 = 151 and 100 + 49
    // = 149. In the third all 250 bytes have been delivered when the callback throws, and the file
    // is dropped all the same.
    const std::vector<Case> cases{
        {"a piece past the size", 150, {100, 51}, false, 0, "Streamed scratch file size mismatch"},
        {"a fill that ends short", 150, {100, 49}, false, 0, "Streamed scratch file size mismatch"},
        {"fill's own refusal", 250, {250}, true, 0, "input_unavailable"},
        {"a refused write", 250, {250}, false, 2, "disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManagedScratch scratch(port, job, 1'000'000, 100);
        const int before = port.created;
        // Turns the case's own write number into the port's running count. With 5 writes recorded,
        // a 2 becomes 7, the second write from here; 0 stays 0 and refuses nothing.
        port.fail_write_number = c.fail_write ? static_cast<int>(port.writes.size()) + c.fail_write : 0;
        try {
            scratch.create_streamed(c.size, ".json", [&](const ManagedScratch::Append& append) {
                for (const std::size_t n : c.pieces) append(bytes(n));
                if (c.throw_after) throw std::runtime_error("input_unavailable");
            });
            FAIL() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        // Exactly one asset was made, so the id released last, checked next, is the one of this
        // case.
        ASSERT_EQ(port.created, before + 1);
        EXPECT_EQ(port.released.back(), "asset" + std::to_string(port.created));
        EXPECT_EQ(scratch.used(), 0);
        EXPECT_TRUE(scratch.files().empty());
    }
    // The refused write was never recorded, so the last case's number would still match the next
    // write.
    port.fail_write_number = 0;
    ManagedScratch small(port, job, 100, 100);
    const int before = port.created;
    bool filled = false;
    EXPECT_THROW(small.create_streamed(101, ".json", [&](const ManagedScratch::Append&) { filled = true; }),
                 io::LimitError);
    // One byte fits the budget of 100, so the suffix is the reason for this refusal.
    EXPECT_THROW(small.create_streamed(1, ".txt", [&](const ManagedScratch::Append&) { filled = true; }),
                 std::invalid_argument);
    // Both refusals come before the callback runs, so a caller does no work for a file that cannot
    // be stored.
    EXPECT_FALSE(filled);
    EXPECT_EQ(port.created, before);
}

TEST_F(ManagedScratchTest, SlotsAreReservedEmptyAndCloseReleasesEverythingInOneCall) {
    // A budget of 101 just fits the two files of 100 and 1 bytes created below. It would be far
    // exceeded if the slot's 16'000'000 bytes were counted.
    ManagedScratch scratch(port, job, 101);
    const fs::path slot = scratch.reserve("native-scratch.wav", 16'000'000);
    EXPECT_EQ(slot, dir.path() / "asset1.bin");
    EXPECT_EQ(port.outputs, std::vector<std::string>{"native-scratch.wav temporary 16000000"});
    EXPECT_TRUE(port.writes.empty());
    // Outside the budget, which the files still have whole.
    EXPECT_EQ(scratch.used(), 0);
    scratch.create(bytes(100), ".json");
    scratch.create(bytes(1), ".json");
    // The middle one of the three, so the releases before and after it both show.
    port.refuse_release = "asset2";
    EXPECT_THROW(scratch.close(), std::runtime_error);
    // One call for all three, each tried although one failed; nothing is
    // left to release again.
    EXPECT_EQ(port.release_calls, (std::vector<std::vector<std::string>>{{"asset1", "asset2", "asset3"}}));
    EXPECT_EQ(port.released, (std::vector<std::string>{"asset1", "asset3"}));
    EXPECT_EQ(scratch.used(), 0);
    // The first close() forgot its files even though it threw, so this one makes no further call
    // to the port.
    scratch.close();
    EXPECT_EQ(port.release_calls.size(), 1u);
    // A slot removed on its own is released at once, and not again.
    ManagedScratch other(port, job);
    // A single removal goes through release_scratch and adds no group. The close() after it has
    // nothing left to release and makes no call either.
    other.remove(other.reserve("m08-native.wav", 10));
    other.close();
    EXPECT_EQ(port.released.back(), "asset4");
    EXPECT_EQ(port.release_calls.size(), 1u);
}

TEST_F(ManagedScratchTest, AReservedSlotIsFilledOnceAtATime) {
    const fs::path slot = dir / "slot.wav";
    write_file(slot, "");
    ReservedNativeScratch native(slot, 400'000);
    // The slot's own path comes back instead of a new file, and a file of exactly the slot's size
    // is accepted.
    EXPECT_EQ(native.create(bytes(400'000), ".wav"), slot);
    EXPECT_EQ(fs::file_size(slot), 400'000u);
    // Still occupied: one byte is refused until remove() has emptied the slot.
    EXPECT_THROW(native.create(bytes(1), ".wav"), io::LimitError);
    native.remove(slot);
    // Removing cuts the file to zero length and leaves it in place, ready for the next create(). A
    // second remove() is refused because the slot holds nothing.
    EXPECT_EQ(fs::file_size(slot), 0u);
    EXPECT_THROW(native.remove(slot), std::invalid_argument);
    EXPECT_THROW(native.create(bytes(400'001), ".wav"), io::LimitError);
    // A suffix other than .wav raises LimitError here, where ManagedScratch raises
    // invalid_argument.
    EXPECT_THROW(native.create(bytes(1), ".json"), io::LimitError);
    // Someone else's bytes in a slot that was left empty: create() refuses with its own message
    // instead of overwriting them.
    write_file(slot, "someone");
    try {
        native.create(bytes(1), ".wav");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Native scratch changed");
    }
    EXPECT_THROW(ReservedNativeScratch(slot, 10), std::invalid_argument);  // not empty
    fs::create_symlink(dir / "slot.wav", dir / "link.wav");
    // Emptied first, so the link alone is the reason. The message is compared because a slot that
    // is not empty raises the same exception type.
    write_file(slot, "");
    try {
        ReservedNativeScratch linked(dir / "link.wav", 10);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Reparse paths are not allowed");
    }
}

TEST(PreviewCacheTest, BoundsOrderAndLifetime) {
    double now = 0;
    // The clock is passed in, so the test moves the time by setting `now` and never sleeps.
    PreviewCache cache(PREVIEW_CACHE_BYTES, PREVIEW_CACHE_ENTRIES, PREVIEW_TTL_SECONDS, [&] { return now; });
    for (int i = 0; i < 24; ++i) cache.put("k" + std::to_string(i), json{{"i", i}});
    now = 30;
    EXPECT_EQ(cache.get("k0"), (json{{"i", 0}}));  // now the most recently used
    // The 25th entry passes the bound of 24. Since k0 was just read, k1 is the least recently used
    // and makes room.
    cache.put("k24", json{{"i", 24}});
    EXPECT_FALSE(cache.get("k1"));
    EXPECT_TRUE(cache.get("k0"));
    EXPECT_EQ(cache.entries(), 24u);
    // k2 to k23 were stored at 0 s as well and are past their 60 seconds, so they leave the count
    // below although nobody asked for them.
    now = 61;  // the hit did not extend k0's 60 seconds
    EXPECT_FALSE(cache.get("k0"));
    EXPECT_EQ(cache.entries(), 1u);  // only k24, stored at 30 s, lives on
    // A text over the bound is never stored.
    PreviewCache tiny(10);
    // As JSON text, {"text":"0123456789"} is 21 bytes long, over the bound of 10.
    tiny.put("big", json{{"text", "0123456789"}});
    EXPECT_FALSE(tiny.get("big"));
    // NaN has no form in JSON, and dump() would write it as null, so storing it would give back
    // another value.
    EXPECT_THROW(cache.put("nan", json{{"x", std::nan("")}}), std::invalid_argument);
}

TEST(PreviewCacheTest, ScopesSeparateOwnersAndTheProfileIsPartOfTheKey) {
    TempDir dir;
    fs::create_directories(dir / "cache");
    fs::create_directories(dir / "runtime");
    ::chmod((dir / "runtime").c_str(), 0700);
    write_file(dir / "interp", "x");
    // The note changes only the bytes of the file: the profile stays valid, but its digest
    // differs.
    const auto write_profile = [&](const std::string& extra) {
        write_file(dir / "profile.json", json{{"schema", "p11-runtime/1"},
                                              {"interpreter", (dir / "interp").string()},
                                              {"cache", (dir / "cache").string()},
                                              {"sys_paths", json::array()},
                                              {"hashes", {{(dir / "interp").string(), zav_worker::sha256_hex("x")}}},
                                              {"note", extra}}
                                             .dump());
    };
    write_profile("a");
    ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "runtime").string()};
    ScopedEnv profile{"ZAV_LINUX_RUNTIME_PROFILE", (dir / "profile.json").string()};
    PreviewCache cache;
    int computed = 0;
    // The function counts its calls, so `computed` stands still when a preview comes from the
    // cache.
    const auto preview = memoized_preview("spectrogram", [&](std::string_view payload, const json& arguments) {
        ++computed;
        return json{{"size", payload.size()}, {"args", arguments}};
    }, cache);
    const json arguments = json::array({json::array(), {{"timeout", 20}}});
    preview("abc", arguments);
    preview("abc", arguments);
    EXPECT_EQ(computed, 2);  // no scope: never cached on Linux
    {
        // The scope lasts until the end of the block. The first call computes and stores, the
        // second is answered from the cache, hence 3 and not 4.
        PreviewScope scope("owner-1");
        preview("abc", arguments);
        preview("abc", arguments);
        EXPECT_EQ(computed, 3);
        // Arguments are part of the key, so a timeout of 21 instead of 20 computes again.
        preview("abc", json::array({json::array(), {{"timeout", 21}}}));
        EXPECT_EQ(computed, 4);
        write_profile("b");  // another profile: every key changes
        preview("abc", arguments);
        EXPECT_EQ(computed, 5);
    }
    // Payload, arguments and profile equal those of the last call, so the new computation is due
    // to the owner alone. This scope stays open to the end of the test, which preview_key needs:
    // without a scope it returns nothing.
    PreviewScope other("owner-2");
    preview("abc", arguments);
    EXPECT_EQ(computed, 6);
    // A digest the caller already holds stands for the payload's own: the
    // same key without hashing again; another digest is another key.
    const auto own = preview_key("spectrogram", "abc", arguments);
    ASSERT_TRUE(own);
    EXPECT_EQ(preview_key("spectrogram", "abc", arguments, sha256_hex("abc")), own);
    EXPECT_NE(preview_key("spectrogram", "abc", arguments, sha256_hex("abd")), own);
    EXPECT_NE(preview_key("parameters", "abc", arguments), own);
}

TEST(PreviewCacheTest, StoredTextComesBackAsItWasWritten) {
    PreviewCache cache;
    // Members out of sorted order, as a child writes them.
    const std::string text = R"({"start":0.5,"end":1.5,"pixels_base64":"AAEC"})";
    // The json type sorts its members by name, so a parse and dump would give end, pixels_base64,
    // start. Getting the same text back shows that the stored bytes are returned.
    cache.put_text("k", text);
    EXPECT_EQ(cache.get_text("k"), text);
    EXPECT_EQ(cache.get("k"), json::parse(text));
    // The size counted is the length of the text as stored.
    EXPECT_EQ(cache.bytes(), static_cast<std::int64_t>(text.size()));
    PreviewCache tiny(10);
    tiny.put_text("big", text);
    EXPECT_FALSE(tiny.get_text("big"));
    EXPECT_FALSE(preview_key("spectrogram", "abc", json::array()));  // no scope: nothing is cached
}

TEST(ResultCacheTest, OneComputationPerKeyAndAFailedOneIsRedoneByTheWaiter) {
    native::ResultCache cache;
    EXPECT_EQ(cache.stats(), (json{{"entries", 0}, {"bytes", 0}, {"hits", 0}, {"misses", 0},
                                   {"max_bytes", 32'000'000}, {"ttl_seconds", 60.0}}));
    std::atomic<int> computed = 0;
    // The 200 ms keep the first computation running when the second caller arrives after 50 ms, so
    // that caller has to wait for its result.
    const auto slow = [&] {
        ++computed;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return json{{"v", 1}};
    };
    std::thread first([&] { cache.get("k", slow); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cache.get("k", slow), (json{{"v", 1}}));
    first.join();
    EXPECT_EQ(computed, 1);
    // The caller that waited counts as a hit, although nothing was stored yet when it asked.
    EXPECT_EQ(cache.stats()["hits"], 1);

    std::atomic<int> attempts = 0;
    // The exception reaches the caller whose computation threw it. The waiter does not receive it
    // but runs its own function, hence the value 2 and two attempts in total.
    std::thread failing([&] {
        EXPECT_THROW(cache.get("f", [&]() -> json {
            ++attempts;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            throw std::runtime_error("child failed");
        }), std::runtime_error);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cache.get("f", [&] {
        ++attempts;
        return json{{"v", 2}};
    }), (json{{"v", 2}}));
    failing.join();
    EXPECT_EQ(attempts, 2);
    cache.clear();
    EXPECT_EQ(cache.stats()["entries"], 0);
    // clear() drops the entries and keeps the counters. The three misses are the first "k", the
    // "f" that failed and the "f" computed again by the waiter.
    EXPECT_EQ(cache.stats()["misses"], 3);
}

}  // namespace
