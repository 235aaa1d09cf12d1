// Legacy lip pickles: files written by python3's pickler with numpy in every
// protocol read to numpy's values, hostile and malformed streams are refused
// without anything being looked up, and the conversion into lip JSON.
// The fixtures come from make_fixtures.py (Debian's python3-numpy).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zav_worker/io/legacy_pickle.h"
#include "zav_worker/io/lip.h"

namespace io = zav_worker::io;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::string_literals;

namespace {

const fs::path FIXTURES = fs::path(ZAV_TESTS_DIR) / "legacy_pickle" / "fixtures";

// Returns an empty string for a file that cannot be opened. fixture() turns that into an error;
// for expected.json the JSON parser throws on the empty text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string fixture(const std::string& name) {
    const std::string bytes = read_file(FIXTURES / name);
    if (bytes.empty()) throw std::runtime_error("missing fixture " + name);
    return bytes;
}

// as_bytes is handed the caller's string, which is often a temporary. The tests go on using the
// tree after that string is gone, so the values in it must own their bytes.
io::LegacyValue read(const std::string& bytes, const io::Limits& limits = io::Limits()) {
    return io::read_numeric_pickle(io::as_bytes(bytes), limits);
}

// The refusal's text, and whether it was a LimitError.
std::pair<std::string, bool> refusal(const std::function<void()>& action) {
    // The second member tells a stream that is too big from one that is wrong. LimitError is tried
    // first so that it keeps its own answer even where a FormatError handler would also match it.
    // Exceptions of other types are not caught and fail the test.
    try {
        action();
    } catch (const io::LimitError& e) {
        return {e.what(), true};
    } catch (const io::FormatError& e) {
        return {e.what(), false};
    }
    // Stands for no refusal. The tests compare it like a reason, so a stream that is wrongly
    // accepted shows up as a plain mismatch, and streams just inside a limit can be checked
    // through the same helper.
    return {"(accepted)", false};
}

std::pair<std::string, bool> read_refusal(const std::string& bytes) {
    return refusal([&] { read(bytes); });
}

// Numbers of a vector as the fixtures' expectations write them (NaN and the
// infinities as text).
ojson expectation_form(const ojson& values) {
    // Starts as an array, not null, so that an empty vector compares equal to an empty JSON list.
    ojson out = ojson::array();
    for (const ojson& v : values) {
        // NaN is unequal to itself, so comparing the numbers directly would fail even for a
        // correct read. The type is tested before get<double>() because that call throws on values
        // that are not numbers, such as text.
        if (v.is_number_float() && std::isnan(v.get<double>())) out.push_back("nan");
        else if (v.is_number_float() && std::isinf(v.get<double>())) out.push_back(v.get<double>() > 0 ? "inf" : "-inf");
        else out.push_back(v);
    }
    return out;
}

// The lowest n bytes of v, least significant first, as pickle stores its lengths and integers:
// le(100, 4) is 64 00 00 00. n must not exceed 8, since a shift by 64 bits is undefined.
std::string le(std::uint64_t v, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
    return out;
}

// SHORT_BINUNICODE: the length is a single byte counting UTF-8 bytes, not characters, so s may be
// at most 255 bytes long.
std::string short_text(const std::string& s) { return "\x8c" + std::string(1, static_cast<char>(s.size())) + s; }
// STACK_GLOBAL takes the name and then the module off the stack, so the module has to be pushed
// first.
std::string global(const std::string& module, const std::string& name) {
    return short_text(module) + short_text(name) + "\x93";
}
// Two steps, as numpy's pickler does it. The call dtype(code, False, True) makes the element type,
// then BUILD applies the state (3, "<", None, None, None, -1, -1, 0), whose second item is the
// byte order. The s suffix keeps the zero byte in K\x00; without it the literal would end there.
std::string dtype(const std::string& code) {
    return global("numpy", "dtype") + short_text(code) + "\x89\x88\x87R" +
           "(K\x03" + short_text("<") + "NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb"s;
}
// BINBYTES8, with an eight-byte length. The length is taken from the data, so cases that need a
// false one write the opcode by hand.
std::string bytes8(const std::string& data) { return "\x8e" + le(data.size(), 8) + data; }
// numpy's protocol 5 form: _frombuffer(data, dtype, shape, order).
std::string frombuffer(const std::string& code, std::uint64_t count, const std::string& data) {
    // The mark opens the argument tuple, \x85 wraps the count into the one-item shape (count,), t
    // closes the tuple and R makes the call. J is a signed four-byte integer, so count must stay
    // below 2^31. count and data are independent, which lets a case announce more elements than it
    // supplies.
    return global("numpy.core.numeric", "_frombuffer") + "(" + bytes8(data) + dtype(code) + "J" + le(count, 4) +
           "\x85" + short_text("C") + "tR";
}
// numpy's protocol 2 to 4 form: _reconstruct(ndarray, (0,), b"b") and its state.
std::string reconstruct(const std::string& shape_ops, const std::string& code, const std::string& data) {
    // The call yields an empty array and BUILD then gives it (1, shape, dtype, False, data), where
    // False means row-major order. shape_ops must leave exactly one value on the stack:
    // "K\x01\x85" pushes the shape (1,). "C\x01" and "b" are separate literals because a hex
    // escape swallows each hex digit that follows, and \x01b would be read as one escape.
    return global("numpy.core.multiarray", "_reconstruct") + global("numpy", "ndarray") + "K\x00\x85"s +
           "C\x01" "b" "\x87R" + "(K\x01" + shape_ops + dtype(code) + "\x89" + bytes8(data) + "tb";
}

// The entries compared with expected.json one by one. The loop that uses them accepts either a
// packed array or a list of floats for each.
const std::vector<std::string> VECTOR_KEYS = {"relative_times", "open", "outer_width", "area", "circularity"};

TEST(LegacyPickle, EveryProtocolOfNumpysPicklerReadsToNumpysValues) {
    const ojson expected = ojson::parse(read_file(FIXTURES / "expected.json"));
    for (int protocol = 0; protocol <= 5; ++protocol) {
        SCOPED_TRACE("protocol " + std::to_string(protocol));
        const io::LegacyValue tree = read(fixture("record_p" + std::to_string(protocol) + ".pkl"));
        const auto& record = std::get<io::LegacyMap>(tree.value);
        for (const std::string& key : VECTOR_KEYS) {
            SCOPED_TRACE(key);
            const io::LegacyValue* value = record.find(key);
            ASSERT_NE(value, nullptr);
            ojson got;
            // A list is read strictly as doubles: std::get throws on an item of another kind, such
            // as an integer, so a change of number type cannot slip through.
            if (const auto* array = std::get_if<io::Array>(&value->value)) {
                got = array->vector();
            } else {
                for (const io::LegacyValue& item : std::get<io::LegacyList>(value->value)) {
                    got.push_back(std::get<double>(item.value));
                }
            }
            EXPECT_EQ(expectation_form(got), expected[key]);
        }
        // Landmarks stay packed; only one-dimensional vectors expand.
        const auto& landmarks = std::get<io::Array>(record.find("landmarks")->value);
        EXPECT_EQ(landmarks.shape, (std::vector<std::int64_t>{3, 478, 2}));
        // 3 * 478 * 2 = 2868 elements of four bytes each, 11,472 bytes in all.
        EXPECT_EQ(landmarks.raw.size(), 3U * 478 * 2 * 4);
        float last = 0;
        // Copied out because raw is a byte buffer with no promise of alignment for a float. The
        // last element is expected to be 2867, one less than the element count, so lost or shifted
        // bytes at the end would show.
        std::memcpy(&last, landmarks.raw.data() + landmarks.raw.size() - 4, 4);
        EXPECT_EQ(last, 3 * 478 * 2 - 1);
        EXPECT_EQ(refusal([&] { landmarks.vector(); }).first, "Legacy vector must be one dimensional");
        const auto& fortran = std::get<io::Array>(record.find("column_major")->value);
        EXPECT_EQ(fortran.order, 'F');
        // The bytes stay in the file's column-major order: columns (0,3), (1,4), (2,5) of the rows
        // 0 1 2 and 3 4 5. A reader that transposed them would give 0 1 2 3 4 5. The length 6 is
        // given because the literal starts with a zero byte.
        EXPECT_EQ(fortran.raw, std::string("\x00\x03\x01\x04\x02\x05", 6));
        // The array keeps its big-endian mark, while its values already matched expected.json
        // above, so the swap happens when vector() expands it and not when the file is read.
        EXPECT_EQ(std::get<io::Array>(record.find("area")->value).dtype.endian, '>');
        // Integers and floats are separate alternatives of the value, and std::get throws if the
        // reader picked the other one.
        EXPECT_EQ(std::get<std::int64_t>(record.find("frame_count")->value), 12);
        EXPECT_EQ(std::get<double>(record.find("score")->value), 0.875);
        const auto& metadata = std::get<io::LegacyMap>(record.find("metadata")->value);
        // The order of the keys is part of the check: a map keeps them as the file wrote them.
        EXPECT_EQ(metadata.keys, (std::vector<std::string>{"lip_manual_offset", "source_backend", "extra"}));
        EXPECT_EQ(std::get<double>(metadata.find("lip_manual_offset")->value), 0.007);
        EXPECT_EQ(std::get<std::string>(metadata.find("source_backend")->value), "mediapipe");
        EXPECT_EQ(std::get<io::LegacyTuple>(metadata.find("extra")->value).items.size(), 2U);
    }
}

TEST(LegacyPickle, HostileAndMalformedStreamsAreRefusedWithTheirReasons) {
    const std::string marker = "/tmp/zav-legacy-pickle-ran";
    // A marker left by an earlier run must not be taken for a command run by this one.
    std::filesystem::remove(marker);
    for (const char* name : {"os_system_p0.pkl", "os_system_p2.pkl", "os_system_p4.pkl"}) {
        EXPECT_EQ(read_refusal(fixture(name)), std::make_pair(std::string("Unsupported legacy global"), false)) << name;
    }
    EXPECT_FALSE(fs::exists(marker));

    // Each ] pushes an empty list and each a puts the top list into the one below, so 17 lists
    // need 16 appends to leave a single value at the stop. With one level more the tree limit is
    // hit, which makes 17 the deepest nesting accepted.
    std::string nested17 = std::string(17, ']') + std::string(16, 'a') + ".";
    std::string nested18 = std::string(18, ']') + std::string(17, 'a') + ".";
    std::string opcodes_at_limit;
    // Each pair of bytes is one PROTO opcode with its argument. 799,998 of them plus N and the
    // stop make exactly 800,000 opcodes, the largest number accepted.
    for (int k = 0; k < 799'998; ++k) opcodes_at_limit += "\x80\x02";
    // Has to be built before "N." is added to the other string, otherwise a stop would stand in
    // the middle. It ends up with 800,001 opcodes.
    const std::string one_opcode_too_many = "\x80\x02" + opcodes_at_limit;
    opcodes_at_limit += "N.";
    const std::string one_more = one_opcode_too_many + "N.";

    // reason is the refusal's full text. limit tells whether it must be a LimitError, so a case
    // also fails when the text is right but the kind is not.
    struct Case {
        std::string name;
        std::string bytes;
        std::string reason;
        bool limit;
    };
    // Many cases hold a false length or sit just past a bound. The frame announces 100 bytes and
    // two follow; the nine-byte long is 2^64; two f8 elements need 16 bytes and get 15. The
    // 2,000,001 floats carry no data at all and are still refused for their number, so that check
    // precedes the one on data size. Sixteen open marks get as far as the stop and fail there as
    // malformed, while seventeen break the limit. Literals with a zero byte inside carry the s
    // suffix, or they would be cut short.
    const std::vector<Case> cases = {
        {"empty", "", "legacy_pickle_input_budget", true},
        {"no stop", "\x80\x04N", "Incomplete pickle", false},
        {"byte after stop", "N..", "Incomplete or trailing pickle", false},
        {"two values at stop", "NN.", "Incomplete or trailing pickle", false},
        {"open mark at stop", "(N.", "Incomplete or trailing pickle", false},
        {"inst", "(ios\nsystem\n.", "Unsupported legacy opcode", false},
        {"obj", "(cos\nsystem\no.", "Unsupported legacy global", false},
        {"global os.system", "cos\nsystem\n(S'ls'\ntR.", "Unsupported legacy global", false},
        {"stack global builtins.eval", global("builtins", "eval") + ".", "Unsupported legacy global", false},
        {"global of a non-text", "\x80\x04K\x01K\x02\x93.", "Invalid symbolic global", false},
        {"reduce on ndarray", global("numpy", "ndarray") + ")R.", "Unsupported legacy reduce", false},
        {"reduce on a non-symbol", "N)R.", "Unsupported legacy reduce", false},
        {"newobj", "N)\x81.", "Unsupported legacy opcode", false},
        {"persistent id", "Pabc\n.", "Unsupported legacy opcode", false},
        {"set", "\x8f.", "Unsupported legacy opcode", false},
        {"dup", "N2.", "Unsupported legacy opcode", false},
        {"undefined opcode", "\xff.", "Invalid numeric legacy pickle", false},
        {"protocol 6", "\x80\x06N.", "Unsupported pickle protocol", false},
        {"frame past the end", "\x80\x04\x95" + le(100, 8) + "N.", "Invalid pickle frame", false},
        {"bytes8 of 2^63", "\x80\x04\x8e" + le(1ULL << 63, 8) + ".", "Invalid numeric legacy pickle", false},
        {"truncated unicode", "X\x10\x00\x00\x00" "abc"s, "Invalid numeric legacy pickle", false},
        {"long beyond int64", "\x8a\x09" + std::string(8, '\0') + "\x01.", "Invalid numeric legacy pickle", false},
        {"long4 of 2^31", "\x8b" + le(0x80000000ULL, 4) + ".", "Invalid numeric legacy pickle", false},
        {"append on empty stack", "a.", "Invalid numeric legacy pickle", false},
        {"appends without mark", "]e.", "Unmatched legacy mark", false},
        {"append to a tuple", ")Na.", "Invalid legacy list", false},
        {"odd mapping items", "}(Nu.", "Invalid legacy mapping", false},
        {"non-text key", "}(K\x01Nu.", "Duplicate or non-text legacy key", false},
        {"duplicate key", "}(" + short_text("a") + "N" + short_text("a") + "Nu.", "Duplicate or non-text legacy key",
         false},
        {"memo key of 100000", "Nr" + le(100'000, 4) + ".", "legacy_memo_budget", true},
        {"memo key never stored", "h\x05.", "Invalid numeric legacy pickle", false},
        {"repeated memo key", "Nq\x00q\x00."s, "Repeated legacy memo", false},
        {"seventeen open marks", std::string(17, '(') + "N.", "legacy_pickle_structure_budget", true},
        {"sixteen open marks", std::string(16, '(') + "N.", "Incomplete or trailing pickle", false},
        {"eighteen nested lists", nested18, "legacy_tree_budget", true},
        {"800,001 opcodes", one_more, "legacy_pickle_structure_budget", true},
        {"list appended to itself", "]\x94h\x00" "a."s, "Shared or cyclic legacy containers", false},
        {"bytes in the result", "C\x01x.", "Unsupported legacy value", false},
        {"a symbol in the result", global("numpy", "dtype") + ".", "Unsupported legacy value", false},
        {"an element type in the result", dtype("f8") + ".", "Unsupported legacy value", false},
        {"float64 of 2,000,001", reconstruct("J" + le(2'000'001, 4) + "\x85", "f8", "") + ".", "legacy_array_budget",
         true},
        {"two arrays of 1,500,000", "]" "(" + frombuffer("u1", 1'500'000, std::string(1'500'000, '\1')) +
                                        frombuffer("u1", 1'500'000, std::string(1'500'000, '\1')) + "e.",
         "legacy_array_budget", true},
        {"array data too short", frombuffer("f8", 2, std::string(15, '\0')) + ".", "Invalid numeric array", false},
        {"five dimensions", reconstruct("(K\x01K\x01K\x01K\x01K\x01t", "u1", "\1") + ".", "Invalid array shape", false},
        {"a truth value as extent", reconstruct("\x88\x85", "u1", "\1") + ".", "Invalid array shape", false},
        {"array waiting for its state", global("numpy.core.multiarray", "_reconstruct") + global("numpy", "ndarray") +
                                            "K\x00\x85"s "C\x01" "b" "\x87R.",
         "Incomplete array", false},
        {"array state applied twice", reconstruct("K\x01\x85", "u1", "\1") + "(K\x01K\x01\x85" + dtype("u1") + "\x89" +
                                          bytes8("\1") + "tb.",
         "Unsupported array state", false},
        {"unknown dtype", global("numpy", "dtype") + short_text("O8") + "\x89\x88\x87R.", "Unsupported numeric dtype",
         false},
        {"dtype state of another kind", global("numpy", "dtype") + short_text("f8") + "\x89\x88\x87R" + "(K\x02" +
                                            short_text("<") + "NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb."s,
         "Unsupported dtype state", false},
        {"state on a list", "]}b.", "Unsupported legacy state", false},
        {"scalar of the wrong size", global("numpy.core.multiarray", "scalar") + dtype("f8") + "C\x03xyz\x86R.",
         "Invalid numeric scalar", false},
        {"encode beyond latin-1", global("_codecs", "encode") + short_text("\xe4\xb8\xad") + short_text("latin1") +
                                      "\x86R.",
         "Invalid numeric legacy pickle", false},
        {"frombuffer order K", global("numpy.core.numeric", "_frombuffer") + "(" + bytes8("\1") + dtype("u1") +
                                   "K\x01\x85" + short_text("K") + "tR.",
         "Unsupported array layout", false},
    };
    for (const Case& c : cases) {
        // The case name is printed on a mismatch, since many cases share the same reason.
        EXPECT_EQ(read_refusal(c.bytes), std::make_pair(c.reason, c.limit)) << c.name;
    }
    // The same list reached twice is refused like a cycle, here in a file from the pickler itself.
    EXPECT_EQ(read_refusal(fixture("shared_list.pkl")).first, "Shared or cyclic legacy containers");
    // The two accepted streams pin the limits from the inside; together with the refused ones
    // above, an error of one in either count is caught.
    EXPECT_EQ(read_refusal(nested17).first, "(accepted)");
    EXPECT_EQ(read_refusal(opcodes_at_limit).first, "(accepted)");
    // A memoised element type fetched again for a second array is copied.
    const std::string two_arrays = "](" + global("numpy.core.numeric", "_frombuffer") + "\x94(" + bytes8("\1") +
                                   dtype("u1") + "\x94K\x01\x85" + short_text("C") + "tRh\x00("s + bytes8("\2\3") +
                                   "h\x01K\x02\x85" + short_text("C") + "tRe.";
    // The value is taken out of a temporary tree, so it has to be held by value; a reference would
    // dangle after this line. In the stream, memo 0 is the _frombuffer function and memo 1 the
    // element type, fetched back by h\x00 and h\x01.
    const auto list = std::get<io::LegacyList>(read(two_arrays).value);
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(std::get<io::Array>(list[1].value).vector(), ojson::parse("[2,3]"));
    // The copy must carry the state that BUILD applied before the type was memoised, as the stream
    // does not apply it a second time.
    EXPECT_TRUE(std::get<io::Array>(list[1].value).dtype.built);
    // The first array takes its bytes over without a copy; the same memoised
    // bytes given to a second array are still whole.
    const std::string shared_bytes = "](" + global("numpy.core.numeric", "_frombuffer") + "\x94(" + bytes8("\1\2") +
                                     "\x94" + dtype("u1") + "\x94K\x02\x85" + short_text("C") + "tRh\x00(h\x01h\x02"s +
                                     "K\x02\x85" + short_text("C") + "tRe.";
    // Here memo 0 is the function, memo 1 the two data bytes and memo 2 the element type. The
    // second call fetches all three, so a reader that moved the bytes out of the memo for the
    // first array would leave nothing for the second.
    const auto both = std::get<io::LegacyList>(read(shared_bytes).value);
    ASSERT_EQ(both.size(), 2U);
    EXPECT_EQ(std::get<io::Array>(both[0].value).vector(), ojson::parse("[1,2]"));
    EXPECT_EQ(std::get<io::Array>(both[1].value).vector(), ojson::parse("[1,2]"));
}

TEST(LegacyPickle, WrittenBackAsProtocol4NumpyAndTheReaderLoadTheSameRecord) {
    const std::string original = fixture("record_p2.pkl");
    const io::LegacyValue tree = read(original);
    const std::string written = io::write_numeric_pickle(tree);
    // Writing is stable: reading our own output and writing it again gives the same bytes. The
    // original cannot serve for this comparison, being protocol 2.
    EXPECT_EQ(io::write_numeric_pickle(read(written)), written);

    // The process id keeps test processes that run at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("zav-legacy-pickle-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The stream is a temporary, closed and flushed at the end of the statement, so the file is
    // complete before python opens it.
    std::ofstream(dir / "ours.pkl", std::ios::binary) << written;
    // numpy judges the result independently of our reader. Comparing dtypes also covers the byte
    // order, and f_contiguous the memory order, neither of which array_equal would notice. NaNs
    // count as equal for float arrays only. A scalar may come back as a plain int or float where
    // the original had a numpy type, as long as the value is equal.
    const std::string script =
        "import pickle, sys, numpy as np\n"
        "a = pickle.load(open(sys.argv[1], 'rb')); b = pickle.load(open(sys.argv[2], 'rb'))\n"
        "assert list(a) == list(b), (list(a), list(b))\n"
        "for k in a:\n"
        "    x, y = a[k], b[k]\n"
        "    if isinstance(x, np.ndarray):\n"
        "        assert x.dtype == y.dtype and x.shape == y.shape, k\n"
        "        assert x.flags.f_contiguous == y.flags.f_contiguous, k\n"
        "        assert np.array_equal(x, y, equal_nan=x.dtype.kind == 'f'), k\n"
        "    else:\n"
        "        assert x == y and type(y) in (type(x), int, float), (k, x, y)\n"
        "print('same')\n";
    std::ofstream(dir / "compare.py") << script;
    // popen hands over standard output only, so standard error is merged in; a failed assertion's
    // traceback then appears in the test's message.
    const std::string command = "/usr/bin/python3 " + (dir / "compare.py").string() + " " +
                                (FIXTURES / "record_p2.pkl").string() + " " + (dir / "ours.pkl").string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // Waits for python to end, so it must precede the removal of the files the script loads.
    const int status = ::pclose(pipe);
    fs::remove_all(dir);
    EXPECT_EQ(status, 0) << out;
    // Shows that the script got past its last assertion, beyond merely leaving with status 0.
    EXPECT_EQ(out, "same\n");
}

TEST(LegacyLipConversion, VectorsAndAnchorBecomeLipJson) {
    const ojson expected = ojson::parse(read_file(FIXTURES / "expected.json"));
    const std::string companion = fixture("companion.pkl");
    for (int protocol = 0; protocol <= 5; ++protocol) {
        SCOPED_TRACE("protocol " + std::to_string(protocol));
        const std::string lip = io::convert_local_legacy_lip(
            io::as_bytes(fixture("record_p" + std::to_string(protocol) + ".pkl")), io::Limits(),
            io::as_bytes(companion));
        const io::LipData data = io::decode_lip(io::as_bytes(lip));
        // The fields are optional, and the lines below dereference them; an ASSERT ends the test
        // here where an EXPECT would go on to read an empty one.
        ASSERT_TRUE(data.relative_times && data.open && data.area && data.circularity && data.outer_width);
        EXPECT_EQ(expectation_form(ojson(*data.relative_times)), expected["relative_times"]);
        EXPECT_EQ(expectation_form(ojson(*data.area)), expected["area"]);
        EXPECT_EQ(expectation_form(ojson(*data.circularity)), expected["circularity"]);
        // This start time is supplied by the companion, while the offset and the backend name
        // below come from the record's own metadata.
        EXPECT_EQ(data.metadata.audio_first_frame_time, 1.25);
        EXPECT_EQ(data.metadata.lip_manual_offset, 0.007);
        EXPECT_EQ(data.metadata.source_backend, "mediapipe");
        EXPECT_FALSE(data.absolute_timestamps);
    }
    // A file with its own anchor never reads the companion, even a damaged one.
    const io::LipData anchored = io::decode_lip(io::as_bytes(io::convert_local_legacy_lip(
        io::as_bytes(fixture("anchored.pkl")), io::Limits(), io::as_bytes(std::string("\x80\x04garbage")))));
    // Reaching this line already shows that the broken companion was not parsed, since a refusal
    // would have thrown.
    EXPECT_EQ(anchored.metadata.audio_first_frame_time, 0.5);

    // nullopt means that no companion was given, which differs from an empty one. The span only
    // views the companion parameter, which lives until the conversion has returned.
    const auto convert = [](const std::string& lip, std::optional<std::string> companion) {
        return refusal([&] {
            std::optional<std::span<const std::uint8_t>> c;
            if (companion) c = io::as_bytes(*companion);
            io::convert_local_legacy_lip(io::as_bytes(lip), io::Limits(), c);
        });
    };
    EXPECT_EQ(convert(fixture("record_p4.pkl"), fixture("companion_nan.pkl")).first, "Invalid companion audio start");
    // "N." is a valid pickle of None, so the refusal concerns the missing start time and not the
    // format.
    EXPECT_EQ(convert(fixture("record_p4.pkl"), std::string("N.")).first, "Invalid companion audio start");
    EXPECT_EQ(convert(fixture("times_2d.pkl"), std::nullopt).first, "Legacy vector must be one dimensional");
    EXPECT_EQ(convert("N.", std::nullopt).first, "Legacy lip mapping required");
    // The metadata entry is the integer 1 where a mapping is needed.
    EXPECT_EQ(convert("}(" + short_text("relative_times") + "]" + short_text("metadata") + "K\x01u.", std::nullopt).first,
              "Invalid legacy metadata");
    // Vectors past the lip JSON's bounds are a limit.
    const std::string long_times = "}(" + short_text("relative_times") +
                                   frombuffer("f8", 1'000'000, std::string(8'000'000, '\0')) + "u.";
    // One million float64 zeros, 8,000,000 bytes, with count and data in agreement. Only the kind
    // of refusal is checked here, not its text.
    EXPECT_TRUE(convert(long_times, std::nullopt).second);
}

}  // namespace
