// The face-mesh tracker's frame exchange with its page, a WebSocket, without
// a browser: who may open it, how the page's frames are read (whatever way
// the bytes are split across reads) and which of them fail the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zav_worker/m05_face_mesh.h"
#include "zav_worker/m05_video.h"

namespace {

using zav_worker::FACE_MESH_MAX_REQUEST_BYTES;
using zav_worker::FaceMeshMessageReader;
using Kind = FaceMeshMessageReader::Step::Kind;

constexpr unsigned CONTINUATION = 0x0, TEXT = 0x1, BINARY = 0x2, CLOSE = 0x8, PING = 0x9, PONG = 0xA;
constexpr std::uint64_t MAX = FACE_MESH_MAX_REQUEST_BYTES;

// One frame as a client writes it. `length` overrides the length the header
// declares (the payload is then left out: the frame is refused from its
// header alone, or the test shows it is not).
struct Frame {
    unsigned opcode = BINARY;
    std::string payload;
    bool fin = true;
    bool masked = true;
    std::uint8_t reserved = 0;  // bits 0x70 of the first byte
    std::optional<std::uint64_t> length = std::nullopt;
};

std::string encode(const Frame& f) {
    const std::uint64_t n = f.length.value_or(f.payload.size());
    std::string out;
    out += static_cast<char>((f.fin ? 0x80 : 0) | f.reserved | f.opcode);
    const char mask_bit = f.masked ? static_cast<char>(0x80) : 0;
    if (n < 126) {
        out += static_cast<char>(mask_bit | n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(mask_bit | 126);
        for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
    }
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (f.masked) out.append(reinterpret_cast<const char*>(mask), 4);
    if (f.length) return out;
    for (std::size_t i = 0; i < f.payload.size(); ++i) {
        out += static_cast<char>(f.payload[i] ^ (f.masked ? mask[i & 3] : 0));
    }
    return out;
}

struct Outcome {
    std::vector<std::string> messages;
    std::vector<std::string> pongs;  // the ping payloads the tracker must answer
    bool refused = false;
};

// Reads `stream` as the tracker does, the bytes arriving `chunk` at a time,
// until the stream runs dry or the reader refuses it.
Outcome read_all(const std::string& stream, std::size_t chunk) {
    Outcome outcome;
    FaceMeshMessageReader reader;
    std::string incoming;
    std::size_t sent = 0;
    try {
        for (;;) {
            auto step = reader.take(incoming);
            if (step.kind == Kind::message) {
                outcome.messages.push_back(std::move(step.payload));
            } else if (step.kind == Kind::ping) {
                outcome.pongs.push_back(std::move(step.payload));
            } else {
                // The reader must ask for more than it holds, or it would spin.
                EXPECT_GT(step.needed, incoming.size());
                while (incoming.size() < step.needed && sent < stream.size()) {
                    const std::size_t n = std::min(chunk, stream.size() - sent);
                    incoming.append(stream, sent, n);
                    sent += n;
                }
                if (incoming.size() < step.needed) return outcome;
            }
        }
    } catch (const zav_worker::M05Failure& failure) {
        EXPECT_STREQ(failure.what(), "face_tracker_failed");
        outcome.refused = true;
    }
    return outcome;
}

std::string stream_of(const std::vector<Frame>& frames) {
    std::string s;
    for (const auto& f : frames) s += encode(f);
    return s;
}

TEST(FaceMeshExchange, ReadsThePageFramesAndRefusesAnyOther) {
    const std::string mib(MAX, 'm');
    const std::string long_message(70'000, 'L');  // past the 16-bit length form
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::vector<std::string> messages;
        std::vector<std::string> pongs;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a masked binary message", {{BINARY, "hello"}}, {"hello"}, {}, false},
        {"an empty message (no face)", {{BINARY, ""}}, {""}, {}, false},
        {"a 16-bit length", {{BINARY, std::string(300, 'x')}}, {std::string(300, 'x')}, {}, false},
        {"a 64-bit length", {{BINARY, long_message}}, {long_message}, {}, false},
        {"exactly the largest message", {{BINARY, mib}}, {mib}, {}, false},
        {"two messages in one read", {{BINARY, "a"}, {BINARY, "bc"}}, {"a", "bc"}, {}, false},
        {"a fragmented message",
         {{BINARY, "ab", false}, {CONTINUATION, "cd", false}, {CONTINUATION, "ef"}},
         {"abcdef"},
         {},
         false},
        {"a ping answered", {{PING, "are you there"}, {BINARY, "z"}}, {"z"}, {"are you there"}, false},
        {"a ping between fragments",
         {{BINARY, "ab", false}, {PING, "p"}, {CONTINUATION, "cd"}},
         {"abcd"},
         {"p"},
         false},
        {"a ping amid a message of the largest size",
         {{BINARY, mib, false}, {PING, "p"}, {CONTINUATION, ""}},
         {mib},
         {"p"},
         false},
        {"a pong ignored", {{PONG, "p"}, {BINARY, "z"}}, {"z"}, {}, false},
        {"an unmasked frame", {{BINARY, "hello", true, false}}, {}, {}, true},
        {"a reserved bit", {{BINARY, "hello", true, true, 0x40}}, {}, {}, true},
        {"a text message", {{TEXT, "hello"}}, {}, {}, true},
        {"a close", {{CLOSE, ""}}, {}, {}, true},
        {"a close after a message", {{BINARY, "a"}, {CLOSE, ""}}, {"a"}, {}, true},
        {"a stray continuation", {{CONTINUATION, "x"}}, {}, {}, true},
        {"a binary frame amid a message", {{BINARY, "a", false}, {BINARY, "b"}}, {}, {}, true},
        {"a message over the limit, from its header",
         {{BINARY, "", true, true, 0, MAX + 1}},
         {},
         {},
         true},
        {"fragments over the limit", {{BINARY, mib, false}, {CONTINUATION, "x"}}, {}, {}, true},
        {"a 64-bit length that wraps the sum",
         {{BINARY, "ab", false}, {CONTINUATION, "", true, true, 0, ~std::uint64_t{0} - 1}},
         {},
         {},
         true},
        {"a 64-bit length with its top bit set",
         {{BINARY, "", true, true, 0, std::uint64_t{1} << 63}},
         {},
         {},
         true},
        {"a ping over 125 bytes", {{PING, std::string(126, 'p')}}, {}, {}, true},
        {"a fragmented ping", {{PING, "p", false}}, {}, {}, true},
    };
    for (const auto& c : cases) {
        const std::string stream = stream_of(c.frames);
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, stream.size() + 1}) {
            SCOPED_TRACE(std::string(c.name) + ", read " + std::to_string(chunk) + " bytes at a time");
            const Outcome got = read_all(stream, chunk);
            EXPECT_EQ(got.refused, c.refused);
            EXPECT_EQ(got.messages, c.messages);
            EXPECT_EQ(got.pongs, c.pongs);
        }
    }
}

TEST(FaceMeshExchange, OpensOnlyForOurOwnPage) {
    const int port = 41'234;
    const std::map<std::string, std::string> good = {
        {"upgrade", "websocket"},
        {"connection", "Upgrade"},
        {"sec-websocket-version", "13"},
        {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"origin", "http://127.0.0.1:41234"},
    };
    struct Case {
        const char* name;
        const char* header;
        std::optional<std::string> value;  // nothing: the header is left out
        bool opens;
    };
    const std::vector<Case> cases = {
        {"our page", "origin", "http://127.0.0.1:41234", true},
        {"upgrade in capitals", "upgrade", "WebSocket", true},
        {"a foreign origin", "origin", "http://evil.example", false},
        {"another port", "origin", "http://127.0.0.1:41235", false},
        {"our port by name", "origin", "http://localhost:41234", false},
        {"no origin", "origin", std::nullopt, false},
        {"not an upgrade", "upgrade", "h2c", false},
        {"another version", "sec-websocket-version", "8", false},
        {"a short key", "sec-websocket-key", "c2hvcnQ=", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto headers = good;
        if (c.value) {
            headers[c.header] = *c.value;
        } else {
            headers.erase(c.header);
        }
        const auto reply = zav_worker::face_mesh_exchange_opening(headers, port);
        ASSERT_EQ(reply.has_value(), c.opens);
        if (!reply) continue;
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 101 "));
        // The accept value of this key, worked out in RFC 6455 itself.
        EXPECT_NE(reply->find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
        EXPECT_TRUE(reply->ends_with("\r\n\r\n"));
    }
}

TEST(FaceMeshExchange, WritesFrameHeadersInTheShortestLengthForm) {
    using Bytes = std::vector<std::uint8_t>;
    const struct {
        unsigned opcode;
        std::size_t bytes;
        Bytes header;
    } cases[] = {
        {BINARY, 0, {0x82, 0x00}},  // the empty message that ends the page's work
        {PONG, 3, {0x8A, 0x03}},
        {BINARY, 125, {0x82, 125}},
        {BINARY, 126, {0x82, 126, 0x00, 126}},
        {BINARY, 65'535, {0x82, 126, 0xFF, 0xFF}},
        {BINARY, 65'536, {0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {BINARY, 1'228'816, {0x82, 127, 0, 0, 0, 0, 0, 0x12, 0xC0, 0x10}},  // a 640x480 frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string room(zav_worker::FACE_MESH_FRAME_HEADER_BYTES, '\0');
        const std::size_t start = zav_worker::face_mesh_frame_header(room.data(), c.opcode, c.bytes);
        // The header ends where the payload begins.
        ASSERT_EQ(room.size() - start, c.header.size());
        EXPECT_EQ(Bytes(room.begin() + static_cast<std::ptrdiff_t>(start), room.end()), c.header);
    }
}

}  // namespace
