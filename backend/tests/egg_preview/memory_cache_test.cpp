// The one-shot preview's memory files and checkpoint: the NPY codec and the
// stored ZIP reader against hostile members, the descriptor-path checks on
// real memory files, and a checkpoint carried from one session to the next.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/egg_stereo.h"
#include "zav_worker/egg_interactive_child.h"
#include "zav_worker/egg_memory_cache.h"
#include "zav_worker/native/anonymous_memory.h"
#include "zav_worker/native/descriptors.h"

namespace {

namespace cache = zav_worker::egg_memory_cache;
using zav_worker::egg_interactive_child::Json;
using zav_worker::egg_interactive_child::Session;
using Bytes = cache::Bytes;

// Turns an outcome into text a test can compare: the message of the exception f throws, or
// "accepted" when it returns. A case thus fails both when the input gets through and when it is
// refused for another reason.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "accepted";
}

// Builds an NPY member whose dictionary says whatever the case wants. Magic and version come from
// a genuine encoding, so a refusal has to come from the dictionary or the data length. The data
// are data_bytes zeros, regardless of what the shape claims.
Bytes npy_with_header(const std::string& dict, std::size_t data_bytes) {
    cache::NpyArray a{"<f8", {1}, Bytes(8)};
    Bytes out = cache::npy_encode(a);
    std::string header = dict;
    // The ten bytes before the header, the header and its newline must together fill a multiple of
    // 64. A dictionary of 60 characters gives 71, so 57 spaces bring the total to 128. The outer
    // modulo turns a padding of 64 into none when the length already fits.
    header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
    header.push_back('\n');
    Bytes b(out.begin(), out.begin() + 8);
    b.push_back(static_cast<std::uint8_t>(header.size() & 0xFF));
    b.push_back(static_cast<std::uint8_t>(header.size() >> 8));
    b.insert(b.end(), header.begin(), header.end());
    b.resize(b.size() + data_bytes);
    return b;
}

TEST(NpyCodec, RoundTripsAndRefusesHostileHeaders) {
    const std::vector<double> v{1.5, -2.0, 1e300};
    const Bytes encoded = cache::npy_encode(cache::reals(v));
    EXPECT_EQ((encoded.size() - 24) % 64, 0u);  // header padded to 64 bytes
    EXPECT_EQ(cache::as_reals(cache::npy_decode(encoded)), v);
    const cache::NpyArray two = cache::npy_decode(cache::npy_encode({"<f8", {2, 3}, Bytes(48, 0)}));
    EXPECT_EQ(two.shape, (std::vector<std::int64_t>{2, 3}));

    struct Case {
        Bytes member;
        std::string why;
    };
    // Shape (100,) of 8-byte values needs 800 bytes, so 799 is the nearest miss. The last entry
    // lacks the leading 0x93 of the NPY magic but has all ten bytes of a prefix, so length is not
    // its fault.
    const std::vector<Case> refused{
        {npy_with_header("{'descr': '|O', 'fortran_order': False, 'shape': (1,), }", 8), "Object arrays are refused"},
        {npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 1, 1), }", 8), "Too many array dimensions"},
        {npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (-1,), }", 8), "Negative array dimension"},
        {npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (100,), }", 799), "Array larger than its member"},
        {npy_with_header("{'descr': '<f8', 'fortran_order': True, 'shape': (1,), }", 8), "Fortran order is refused"},
        {npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }" + std::string(10'000, ' '), 8),
         "Array header too long"},
        {Bytes{'N', 'U', 'M', 'P', 'Y', 0, 1, 0, 0, 0}, "Not an array file"},
    };
    for (const Case& c : refused) EXPECT_EQ(refusal([&] { cache::npy_header(c.member); }), c.why);
}

TEST(StoredZip, ReadsItsOwnArchivesAndRefusesForeignMembers) {
    const std::vector<std::string> allowed{"meta.npy", "gci_times.npy"};
    const Bytes meta = cache::npy_encode(cache::bytes_array(Bytes{'{', '}'}));
    const Bytes archive = cache::zip_stored({{"meta.npy", meta}, {"gci_times.npy", meta}});
    const auto members = cache::zip_read(archive, allowed);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(Bytes(members[0].second.begin(), members[0].second.end()), meta);

    // The same archive with one change each.
    const auto patched = [&](const std::function<void(Bytes&)>& change) {
        Bytes z = archive;
        change(z);
        return z;
    };
    const auto set16 = [](Bytes& z, std::size_t at, std::uint16_t v) {
        z[at] = static_cast<std::uint8_t>(v);
        z[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // Counts back from the end: the end record takes 22 bytes, a central entry 46 plus its name.
    // The names have 8 and 13 characters, so the first entry starts 22 + 54 + 59 = 135 bytes
    // before the end. Extra fields or an archive comment would shift it, which the two asserts on
    // 'P' and 'K' would catch.
    const std::size_t central = archive.size() - 22 - 2 * (46 + 8) - 5;  // the first central entry
    ASSERT_EQ(archive[central], 0x50);
    ASSERT_EQ(archive[central + 1], 0x4b);
    struct Case {
        Bytes z;
        std::string why;
    };
    // The last case flips one bit at byte 58, past the 30-byte local header and the 8-byte name,
    // so the first member's data no longer match their CRC.
    const std::vector<Case> refused{
        {cache::zip_stored({{"../x", meta}}), "Unexpected archive member"},
        {cache::zip_stored({{"meta.npy", meta}, {"meta.npy", meta}}), "Repeated archive member"},
        {patched([&](Bytes& z) {  // declared deflated
             // The method stands at offset 8 of the local header and at 10 of the central entry; 8
             // means deflate. Both change, so that they still agree and the method itself is what
             // gets refused.
             set16(z, 8, 8);
             set16(z, central + 10, 8);
         }),
         "Only stored members are accepted"},
        {patched([&](Bytes& z) {  // a member declaring 193,000,000 bytes
             // Offsets 20 and 24 of a central entry are the compressed and uncompressed sizes,
             // which are equal for a stored member.
             for (std::size_t at : {central + 20, central + 24}) {
                 const std::uint32_t big = 193'000'000;
                 std::memcpy(z.data() + at, &big, 4);
             }
         }),
         "Archive too large"},
        {patched([&](Bytes& z) { z[30 + 8 + 20] ^= 1; }), "Archive member damaged"},
    };
    for (const Case& c : refused) EXPECT_EQ(refusal([&] { cache::zip_read(c.z, allowed); }), c.why);
}

// A memory file of this process, as the host makes them.
struct MemoryFile {
    // Owned by this object and closed in the destructor, so an instance must not be copied: the
    // copy would close the same number again.
    int fd;
    explicit MemoryFile(const std::string& name, bool sealable = false) : fd(zav_worker::native::create(name, sealable)) {}
    ~MemoryFile() { ::close(fd); }
    std::string path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }
    void write(const Bytes& b) const {
        zav_worker::native::write_all(fd, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
};

TEST(MemoryFiles, CapabilityPathsAreCheckedBeforeAnythingIsRead) {
    const Bytes wav{'R', 'I', 'F', 'F', 1, 2, 3};
    MemoryFile source("zav-egg-source-0123456789abcdef0123456789abcdef", true);
    source.write(wav);
    MemoryFile state("zav-egg-state-0123456789abcdef0123456789abcdef");
    MemoryFile other("someone-else");
    const std::string self = "/proc/self/fd/" + std::to_string(source.fd);

    // The order matters: the same path and size are tried before and after sealing, so the seals
    // alone turn the refusal into acceptance.
    EXPECT_EQ(refusal([&] { cache::source_bytes(source.path(), wav.size()); }), cache::MUTABLE_SOURCE);
    zav_worker::native::seal(source.fd, zav_worker::native::IMMUTABLE | zav_worker::native::SEAL_SEAL);
    EXPECT_EQ(cache::source_bytes(source.path(), wav.size()), wav);
    EXPECT_EQ(cache::source_bytes(self, wav.size()), wav);  // an inherited descriptor
    EXPECT_EQ(refusal([&] { cache::source_bytes(source.path(), wav.size() + 1); }), cache::INVALID_SOURCE_SIZE);
    // The NOT_A_CAPABILITY paths fail on their form: an ordinary file, a process id with a leading
    // zero, and a component added to a path that is itself valid. The other two lead to real
    // memory files whose names are wrong for a source.
    for (const auto& [path, why] : std::vector<std::pair<std::string, std::string_view>>{
             {"/tmp/zav-egg-source", cache::NOT_A_CAPABILITY},
             {"/proc/01/fd/3", cache::NOT_A_CAPABILITY},
             {source.path() + "/..", cache::NOT_A_CAPABILITY},
             {state.path(), cache::NOT_AN_EGG_CAPABILITY},  // the other kind
             {other.path(), cache::NOT_AN_EGG_CAPABILITY},
         }) {
        EXPECT_EQ(refusal([&] { cache::source_bytes(path, wav.size()); }), why) << path;
    }
    // A memory file of another user is refused even with the right name.
    MemoryFile foreign("zav-egg-state-ffffffffffffffffffffffffffffffff");
    // Giving a file to another user takes root's rights, so under any other user this check is
    // silently left out.
    if (::geteuid() == 0) {
        ASSERT_EQ(::fchown(foreign.fd, 4242, 4242), 0);
        EXPECT_EQ(refusal([&] { ::close(cache::open_memory(foreign.path(), false, cache::STATE_KIND)); }),
                  cache::INVALID_CHECKPOINT);
    }
}

Json preview_config(double vmin) {
    return Json{{"mode", "preview"}, {"roi_start", 0.2}, {"roi_end", 0.8}, {"spec_vmin", vmin}};
}

TEST(Checkpoint, CarriesTheSessionToTheNextCallAndIgnoresForeignOrDamagedOnes) {
    const Bytes wav = egg_stereo::wav(egg_stereo::recording(1.0, 16000));
    MemoryFile state("zav-egg-state-00000000000000000000000000000001");
    Session first(wav);
    EXPECT_FALSE(cache::restore(first, state.path()));  // empty: nothing to restore
    const Json one = first.update(preview_config(-70));
    ASSERT_TRUE(cache::save(first, state.path()));
    struct stat st {};
    ASSERT_EQ(::fstat(state.fd, &st), 0);
    EXPECT_GT(st.st_size, 100'000);

    // Not updated before the restore, so the result it holds afterwards came from the checkpoint.
    Session second(wav);
    ASSERT_TRUE(cache::restore(second, state.path()));
    ASSERT_TRUE(second.result.has_value());
    EXPECT_EQ(*second.result->egg_signal_processed, *first.result->egg_signal_processed);
    EXPECT_EQ(second.result->gci_times, first.result->gci_times);
    EXPECT_EQ(second.prepared_key, first.prepared_key);
    ASSERT_TRUE(second.main.main.has_value());
    EXPECT_EQ(second.main.main->first, first.main.main->first);
    // Flatten the restored matrix: the next dB-range change draws from it,
    // which shows the display cache came back whole.
    for (double& v : second.main.main->second.spectral_db->values) v = 0.0;
    const Json two = second.update(preview_config(-90));
    EXPECT_TRUE(two["preview"] == one["preview"]);
    // An evenly coloured picture compresses far better than a real spectrogram. Had the session
    // computed the matrix again, the picture would be about as large as the first and this would
    // fail.
    EXPECT_LT(two["psd_base64"].get<std::string>().size(), one["psd_base64"].get<std::string>().size() / 4);

    // Another recording: the checkpoint is ignored and the session untouched.
    Session other(egg_stereo::wav(egg_stereo::recording(1.0, 16000, 150.0)));
    other.update(preview_config(-70));
    const auto before = other.result->gci_times;
    EXPECT_FALSE(cache::restore(other, state.path()));
    ASSERT_TRUE(other.result.has_value());
    EXPECT_EQ(other.result->gci_times, before);

    // A damaged archive (a member outside the set) empties the session.
    const std::optional<Bytes> good = cache::checkpoint_bytes(second);
    ASSERT_TRUE(good.has_value());
    Bytes bad = cache::zip_stored({{"../x", Bytes(16)}});
    // Unlike a checkpoint of another recording, which leaves the session as it was, a damaged one
    // clears both the result and the display cache. The cleared session must still take the good
    // one.
    EXPECT_FALSE(cache::apply_checkpoint(second, bad));
    EXPECT_FALSE(second.result.has_value());
    EXPECT_FALSE(second.main.main.has_value());
    EXPECT_TRUE(cache::apply_checkpoint(second, *good));
}

}  // namespace
