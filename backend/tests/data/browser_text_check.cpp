// The browser build's own text decoders (wasm/browser_m14_table_io.cpp,
// built here natively) against ICU's converters, which the service decodes
// tables with: every one- and two-byte sequence, UTF-8's three-byte forms,
// every GB18030 four-byte form (whole and cut short) and samples of broken
// four-byte input must decode to the same text or be refused by both.
//   browser_text_check            (exit status 0 when all agree)
#include <unicode/ucnv.h>

#include <cstdio>
#include <string>
#include <vector>

#include "phonetic_core/transcription/phonology/errors.h"
#include "zav_worker/m14_table_io.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Check {
    const char* charset;
    UConverter* converter = nullptr;
    long total = 0;
    long disagree = 0;

    explicit Check(const char* name) : charset(name) {
        UErrorCode status = U_ZERO_ERROR;
        converter = ucnv_open(name, &status);
        ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        if (U_FAILURE(status)) std::abort();
    }
    ~Check() { ucnv_close(converter); }

    void operator()(const Bytes& bytes) {
        ++total;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_reset(converter);
        char16_t buffer[16];
        const int n = ucnv_toUChars(converter, reinterpret_cast<UChar*>(buffer), 16,
                                    reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), &status);
        const bool icu_ok = U_SUCCESS(status);
        std::u16string mine;
        bool mine_ok = true;
        try {
            mine = zav_worker::m14_table_io::to_utf16(bytes, charset);
        } catch (const phonetic_core::transcription::phonology::PhonologyError&) {
            mine_ok = false;
        }
        if (icu_ok != mine_ok || (icu_ok && mine != std::u16string(buffer, static_cast<std::size_t>(n)))) {
            if (disagree++ < 10) {
                std::printf("%s:", charset);
                for (std::uint8_t b : bytes) std::printf(" %02X", b);
                std::printf(" (ICU %s, ours %s)\n", icu_ok ? "decodes" : "refuses", mine_ok ? "decodes" : "refuses");
            }
        }
    }
};

Bytes of(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

}  // namespace

int main() {
    long failures = 0;
    for (const char* charset : {"GB18030", "UTF-8", "UTF-16LE", "UTF-16BE"}) {
        Check check(charset);
        const std::string name(charset);
        for (int a = 0; a < 256; ++a) {
            check(of({a}));
            for (int b = 0; b < 256; ++b) check(of({a, b}));
        }
        // Three bytes: UTF-8's three-byte forms, and GB18030's four-byte
        // forms cut short.
        for (int a = 0x80; a < 256; ++a)
            for (int b = 0; b < 256; ++b) {
                const bool utf8 = name == "UTF-8" && a >= 0xE0 && a < 0xF0;
                const bool gb = name == "GB18030" && b >= 0x30 && b <= 0x39;
                if (utf8 || gb)
                    for (int c = 0; c < 256; ++c) check(of({a, b, c}));
            }
        if (name == "GB18030") {
            // Every four-byte form, then broken ones.
            for (int a = 0x81; a <= 0xFE; ++a)
                for (int b = 0x30; b <= 0x39; ++b)
                    for (int c = 0x81; c <= 0xFE; ++c)
                        for (int d = 0x30; d <= 0x39; ++d) check(of({a, b, c, d}));
            for (int a = 0x80; a < 256; a += 7)
                for (int b = 0x2F; b <= 0x3A; ++b)
                    for (int c = 0; c < 256; c += 3)
                        for (int d = 0; d < 256; d += 5) check(of({a, b, c, d}));
        }
        if (name == "UTF-8") {
            // Four-byte forms around their bounds.
            for (int a = 0xF0; a < 0xF8; ++a)
                for (int b = 0x70; b < 0xC8; b += 3)
                    for (int c = 0x70; c < 0xC8; c += 5)
                        for (int d = 0x70; d < 0xC8; d += 7) check(of({a, b, c, d}));
        }
        // Surrogate pairs and their halves in UTF-16 (either order).
        for (int a = 0; a < 256; a += 5)
            for (int b = 0xD8; b < 0xE0; ++b)
                for (int c = 0; c < 256; c += 17)
                    for (int d = 0xD8; d < 0xE0; ++d) {
                        check(of({a, b, c, d}));
                        check(of({b, a, d, c}));
                    }
        std::printf("%s: %ld sequences, %ld decoded otherwise than by ICU\n", charset, check.total, check.disagree);
        failures += check.disagree;
    }
    return failures == 0 ? 0 : 1;
}
