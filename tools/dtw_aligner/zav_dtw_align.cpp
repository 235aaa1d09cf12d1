// zav-dtw-align: the aligning program of the zav DTW aligner, this project's
// own forced-alignment runtime.
//
//   zav-dtw-align align [--jobs <n>] <jobs.json> <results.json>
//       jobs: {"voice", "rate", "items": [{"wav", "words": [...]}]}
//       results: [{"end", "words": [[start, end, label]...], "phones": [...]}]
//       With --jobs n (default 1) up to n recordings are aligned at once, at
//       most one per processor this program may run on and as many as its
//       address-space limit has room for; the results are the same whatever
//       n is.
//   zav-dtw-align render <voice> <rate> <text> <out.wav> <times.json>
//       renders text and writes the start time of every word (a corpus
//       with known word times)
//
// Alignment: the transcript is rendered whole with espeak-ng (the model's
// voice and rate); the rendering's word and phoneme events mark where each
// word and phone begins in it. MFCC features of the rendering and of the
// recording (25 ms Hamming frames every 10 ms, 26 mel bands from 100 Hz to
// 7,000 Hz, cepstra 1-12 and their deltas, means removed per utterance) are
// aligned by dynamic time warping: every recording frame is assigned one
// rendering frame, the rendering advancing by 0, 1 or 2 frames per step,
// with an optional silence state before, between and after the words. Word
// and phone boundaries of the rendering are carried through the warping path
// to the recording.
#include <espeak-ng/speak_lib.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

constexpr double FRAME_SECONDS = 0.025;
constexpr double HOP_SECONDS = 0.010;
constexpr int MEL_BANDS = 26;
constexpr double MEL_LOW_HZ = 100.0;
constexpr double MEL_HIGH_HZ = 7000.0;
constexpr int CEPSTRA = 12;
constexpr int DELTA_SPAN = 2;
constexpr double STAY_PENALTY = 0.15;
constexpr double SKIP_PENALTY = 0.15;
constexpr double SILENCE_ENTRY_PENALTY = 2.0;
constexpr double SILENCE_PERCENTILE = 0.1;
// Recordings longer than this many frames are refused (120 s).
constexpr std::size_t MAX_FRAMES = 12'100;

struct Audio {
    std::vector<double> x;
    int fs = 0;
};

std::uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

Audio read_wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        throw std::runtime_error("not a WAV file: " + path);
    }
    int format = 0, channels = 0, bits = 0, fs = 0;
    std::size_t data = 0, data_size = 0;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::uint32_t size = le32(&b[at + 4]);
        if (std::memcmp(&b[at], "fmt ", 4) == 0 && at + 24 <= b.size()) {
            format = le16(&b[at + 8]);
            channels = le16(&b[at + 10]);
            fs = static_cast<int>(le32(&b[at + 12]));
            bits = le16(&b[at + 22]);
            if (format == 0xfffe && at + 34 <= b.size()) format = le16(&b[at + 32]);
        } else if (std::memcmp(&b[at], "data", 4) == 0) {
            data = at + 8;
            data_size = std::min<std::size_t>(size, b.size() - data);
        }
        at += 8 + size + (size & 1);
    }
    if (data == 0 || channels < 1 || fs <= 0) throw std::runtime_error("incomplete WAV file: " + path);
    const int bytes = bits / 8;
    const std::size_t frames = data_size / (static_cast<std::size_t>(bytes) * channels);
    Audio out;
    out.fs = fs;
    out.x.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (int c = 0; c < channels; ++c) {
            const unsigned char* p = &b[data + (i * channels + c) * bytes];
            double v = 0;
            if (format == 1 && bits == 16) v = static_cast<std::int16_t>(le16(p)) / 32768.0;
            else if (format == 1 && bits == 24) v = ((static_cast<std::int32_t>(p[0] << 8 | p[1] << 16 | p[2] << 24)) >> 8) / 8388608.0;
            else if (format == 1 && bits == 32) v = static_cast<std::int32_t>(le32(p)) / 2147483648.0;
            else if (format == 1 && bits == 8) v = (p[0] - 128) / 128.0;
            else if (format == 3 && bits == 32) {
                float f;
                std::memcpy(&f, p, 4);
                v = f;
            } else throw std::runtime_error("unsupported WAV sample format: " + path);
            sum += v;
        }
        out.x[i] = sum / channels;
    }
    return out;
}

void write_wav(const std::string& path, const std::vector<short>& x, int fs) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = static_cast<std::uint32_t>(x.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(static_cast<std::uint32_t>(fs));
    u32(static_cast<std::uint32_t>(fs * 2));
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(x.data()), bytes);
}

double mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double unmel(double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); }

// The per-frame tables of one sampling rate: FFT twiddles, window, the mel
// filters (each a run of bins with their weights) and the cosine transform.
struct Analysis {
    int win = 0, hop = 0, n = 1;
    std::vector<double> window;
    std::vector<std::vector<double>> twiddle_re, twiddle_im;  // per stage, len/2 factors
    std::vector<std::vector<std::pair<int, double>>> filters;  // per band, (bin, weight > 0) in bin order
    std::vector<double> dct;                                   // CEPSTRA x MEL_BANDS

    explicit Analysis(int fs) {
        win = static_cast<int>(std::lround(FRAME_SECONDS * fs));
        hop = static_cast<int>(std::lround(HOP_SECONDS * fs));
        while (n < win) n <<= 1;
        window.resize(win);
        for (int i = 0; i < win; ++i) window[i] = 0.54 - 0.46 * std::cos(2 * M_PI * i / (win - 1));
        for (std::size_t len = 2; len <= static_cast<std::size_t>(n); len <<= 1) {
            const double angle = -2 * M_PI / static_cast<double>(len);
            const std::complex<double> w(std::cos(angle), std::sin(angle));
            std::vector<double> stage_re(len / 2), stage_im(len / 2);
            std::complex<double> wn(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                stage_re[k] = wn.real();
                stage_im[k] = wn.imag();
                wn *= w;
            }
            twiddle_re.push_back(std::move(stage_re));
            twiddle_im.push_back(std::move(stage_im));
        }
        const double high = std::min(MEL_HIGH_HZ, fs / 2.0 - 1.0);
        std::vector<double> edges(MEL_BANDS + 2);
        for (int i = 0; i < MEL_BANDS + 2; ++i) edges[i] = unmel(mel(MEL_LOW_HZ) + (mel(high) - mel(MEL_LOW_HZ)) * i / (MEL_BANDS + 1));
        filters.resize(MEL_BANDS);
        for (int m = 0; m < MEL_BANDS; ++m) {
            for (int k = 0; k <= n / 2; ++k) {
                const double hz = static_cast<double>(k) * fs / n;
                double w = 0;
                if (hz > edges[m] && hz <= edges[m + 1]) w = (hz - edges[m]) / (edges[m + 1] - edges[m]);
                else if (hz > edges[m + 1] && hz < edges[m + 2]) w = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
                if (w > 0) filters[m].emplace_back(k, w);
            }
        }
        dct.resize(static_cast<std::size_t>(CEPSTRA) * MEL_BANDS);
        for (int q = 1; q <= CEPSTRA; ++q)
            for (int m = 0; m < MEL_BANDS; ++m) dct[(q - 1) * MEL_BANDS + m] = std::cos(M_PI * q * (m + 0.5) / MEL_BANDS);
    }

    // In place, on separate real and imaginary parts.
    void fft(std::vector<double>& re, std::vector<double>& im) const {
        const std::size_t size = re.size();
        for (std::size_t i = 1, j = 0; i < size; ++i) {
            std::size_t bit = size >> 1;
            for (; j & bit; bit >>= 1) j ^= bit;
            j ^= bit;
            if (i < j) {
                std::swap(re[i], re[j]);
                std::swap(im[i], im[j]);
            }
        }
        std::size_t stage = 0;
        for (std::size_t len = 2; len <= size; len <<= 1, ++stage) {
            const std::size_t half = len / 2;
            const double* wr = twiddle_re[stage].data();
            const double* wi = twiddle_im[stage].data();
            for (std::size_t i = 0; i < size; i += len) {
                double* ur = &re[i];
                double* ui = &im[i];
                double* xr = &re[i + half];
                double* xi = &im[i + half];
                for (std::size_t k = 0; k < half; ++k) {
                    const double vr = xr[k] * wr[k] - xi[k] * wi[k];
                    const double vi = xr[k] * wi[k] + xi[k] * wr[k];
                    xr[k] = ur[k] - vr;
                    xi[k] = ui[k] - vi;
                    ur[k] = ur[k] + vr;
                    ui[k] = ui[k] + vi;
                }
            }
        }
    }
};

// MFCC features: DIMS values per 10 ms frame, frames stored one after another.
constexpr std::size_t DIMS = 2 * CEPSTRA;

struct Features {
    std::vector<double> values;  // frames x DIMS
    std::vector<double> energy;  // log energy per frame
    std::size_t size() const { return energy.size(); }
    const double* frame(std::size_t f) const { return values.data() + f * DIMS; }
};

Features mfcc(const Audio& audio) {
    const Analysis a(audio.fs);
    const int win = a.win, hop = a.hop, n = a.n;
    Features out;
    const std::size_t count = audio.x.size() < static_cast<std::size_t>(win) ? 1 : 1 + (audio.x.size() - win) / hop;
    std::vector<double> re(n), im(n);
    std::vector<double> bands(MEL_BANDS);
    std::vector<double> cep(count * CEPSTRA);
    out.energy.reserve(count);
    for (std::size_t f = 0; f < count; ++f) {
        std::fill(re.begin(), re.end(), 0.0);
        std::fill(im.begin(), im.end(), 0.0);
        double energy = 1e-10;
        double prev = f * hop > 0 ? audio.x[f * hop - 1] : 0.0;
        for (int i = 0; i < win; ++i) {
            const std::size_t at = f * hop + i;
            const double s = at < audio.x.size() ? audio.x[at] : 0.0;
            const double v = s - 0.97 * prev;  // pre-emphasis
            prev = s;
            re[i] = v * a.window[i];
            energy += s * s;
        }
        a.fft(re, im);
        for (int m = 0; m < MEL_BANDS; ++m) {
            double sum = 1e-10;
            for (const auto& [k, w] : a.filters[m]) sum += w * (re[k] * re[k] + im[k] * im[k]);
            bands[m] = std::log(sum);
        }
        double* c = &cep[f * CEPSTRA];
        for (int q = 1; q <= CEPSTRA; ++q) {
            double sum = 0;
            const double* basis = &a.dct[(q - 1) * MEL_BANDS];
            for (int m = 0; m < MEL_BANDS; ++m) sum += bands[m] * basis[m];
            c[q - 1] = sum * std::sqrt(2.0 / MEL_BANDS);
        }
        out.energy.push_back(std::log(energy / win));
    }
    // Means removed per utterance, then deltas.
    std::vector<double> mean(CEPSTRA, 0.0);
    for (std::size_t f = 0; f < count; ++f)
        for (int q = 0; q < CEPSTRA; ++q) mean[q] += cep[f * CEPSTRA + q] / count;
    for (std::size_t f = 0; f < count; ++f)
        for (int q = 0; q < CEPSTRA; ++q) cep[f * CEPSTRA + q] -= mean[q];
    const long last = static_cast<long>(count) - 1;
    double norm = 0;
    for (int d = 1; d <= DELTA_SPAN; ++d) norm += 2.0 * d * d;
    out.values.resize(count * DIMS);
    for (long f = 0; f <= last; ++f) {
        double* v = &out.values[f * DIMS];
        for (int q = 0; q < CEPSTRA; ++q) v[q] = cep[f * CEPSTRA + q];
        for (int q = 0; q < CEPSTRA; ++q) {
            double delta = 0;
            for (int d = 1; d <= DELTA_SPAN; ++d) {
                delta += d * (cep[std::min(last, f + d) * CEPSTRA + q] - cep[std::max(0L, f - d) * CEPSTRA + q]);
            }
            v[CEPSTRA + q] = delta / norm;
        }
    }
    return out;
}

double distance(const double* a, const double* b) {
    double sum = 0;
    for (std::size_t i = 0; i < DIMS; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum);
}

struct Event {
    double seconds;
    std::string name;  // phoneme mnemonic, or empty for a word start
    int word = -1;
};

struct Rendering {
    std::vector<short> samples;
    std::vector<Event> events;
    int fs = 0;
};

Rendering* current = nullptr;

int on_synth(short* wav, int count, espeak_EVENT* events) {
    if (wav != nullptr && count > 0) current->samples.insert(current->samples.end(), wav, wav + count);
    for (espeak_EVENT* e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
        if (e->type == espeakEVENT_WORD) {
            current->events.push_back({e->audio_position / 1000.0, "", e->text_position});
        } else if (e->type == espeakEVENT_PHONEME) {
            std::string name(e->id.string, strnlen(e->id.string, sizeof e->id.string));
            current->events.push_back({e->audio_position / 1000.0, name, -1});
        }
    }
    return 0;
}

int espeak_rate = 0;

void init_espeak() {
    espeak_rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_PHONEME_EVENTS);
    if (espeak_rate <= 0) throw std::runtime_error("espeak-ng did not start");
    espeak_SetSynthCallback(on_synth);
}

// How many phones espeak-ng gives the word spoken alone.
std::size_t phone_count(const std::string& word) {
    const void* text = word.c_str();
    const char* phones = espeak_TextToPhonemes(&text, espeakCHARS_UTF8, '|' << 8);
    if (phones == nullptr || *phones == '\0') return 1;
    return 1 + static_cast<std::size_t>(std::count(phones, phones + std::strlen(phones), '|'));
}

// espeak-ng speaks some words as one with the word after them ("was the",
// "in the") and marks only the first. Each following word of such a group
// gets its own start at the phone where its pronunciation begins, the
// group's phones shared out by the words' phone counts spoken alone.
void mark_joined_words(Rendering& r, const std::vector<std::string>& words) {
    std::vector<bool> marked(words.size(), false);
    for (const Event& e : r.events)
        if (e.name.empty() && e.word >= 0) marked[static_cast<std::size_t>(e.word)] = true;
    std::vector<Event> out;
    out.reserve(r.events.size() + words.size());
    for (std::size_t i = 0; i < r.events.size(); ++i) {
        const Event& e = r.events[i];
        out.push_back(e);
        if (!e.name.empty() || e.word < 0) continue;
        const auto first = static_cast<std::size_t>(e.word);
        std::size_t last = first;
        while (last + 1 < words.size() && !marked[last + 1]) ++last;
        if (last == first) continue;
        // The group's phones, up to the next word's start.
        std::vector<std::size_t> phones;
        for (std::size_t j = i + 1; j < r.events.size() && !r.events[j].name.empty(); ++j)
            if (r.events[j].name[0] != '_') phones.push_back(j);
        if (phones.size() <= last - first) continue;
        std::vector<std::size_t> counts;
        for (std::size_t k = first; k <= last; ++k) counts.push_back(phone_count(words[k]));
        const std::size_t total = std::accumulate(counts.begin(), counts.end(), std::size_t{0});
        // Phone index where each word of the group begins.
        std::vector<std::size_t> begins{0};
        std::size_t sum = 0;
        for (std::size_t m = 1; m < counts.size(); ++m) {
            sum += counts[m - 1];
            const auto at = static_cast<std::size_t>(std::lround(static_cast<double>(sum) * phones.size() / total));
            begins.push_back(std::clamp(at, begins.back() + 1, phones.size() - (counts.size() - m)));
        }
        std::size_t next = 1;
        for (std::size_t j = i + 1; j < r.events.size() && !r.events[j].name.empty(); ++j) {
            if (next < begins.size() && j == phones[begins[next]]) {
                out.push_back({r.events[j].seconds, "", static_cast<int>(first + next)});
                ++next;
            }
            out.push_back(r.events[j]);
            i = j;
        }
    }
    r.events = std::move(out);
}

// Renders words joined by blanks; word events carry the index of the word.
Rendering render(const std::string& voice, int rate, const std::vector<std::string>& words) {
    if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) throw std::runtime_error("unknown espeak-ng voice " + voice);
    espeak_SetParameter(espeakRATE, rate, 0);
    std::string text;
    std::vector<std::size_t> starts;
    for (const std::string& w : words) {
        if (!text.empty()) text += ' ';
        starts.push_back(text.size() + 1);  // espeak counts positions from 1
        text += w;
    }
    Rendering out;
    out.fs = espeak_rate;
    current = &out;
    espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    espeak_Synchronize();
    current = nullptr;
    // Word events name the character position; turn it into the word index.
    for (Event& e : out.events) {
        if (!e.name.empty()) continue;
        const auto position = static_cast<std::size_t>(e.word);
        int index = 0;
        for (std::size_t k = 0; k < starts.size(); ++k)
            if (starts[k] <= position) index = static_cast<int>(k);
        e.word = index;
    }
    mark_joined_words(out, words);
    return out;
}

std::vector<double> word_starts(const Rendering& r, std::size_t count) {
    std::vector<double> starts(count, -1.0);
    for (const Event& e : r.events)
        if (e.name.empty() && e.word >= 0 && static_cast<std::size_t>(e.word) < count && starts[e.word] < 0) starts[e.word] = e.seconds;
    for (std::size_t k = 0; k < count; ++k)
        if (starts[k] < 0) starts[k] = k > 0 ? starts[k - 1] : 0.0;
    return starts;
}

struct Interval {
    double start, end;
    std::string label;
};

std::size_t frame_count(std::size_t samples, int fs) {
    const auto win = static_cast<std::size_t>(std::lround(FRAME_SECONDS * fs));
    const auto hop = static_cast<std::size_t>(std::lround(HOP_SECONDS * fs));
    return samples < win ? 1 : 1 + (samples - win) / hop;
}

// espeak-ng keeps one synthesis state per process, and a rendering depends
// on the renderings before it. Renderings therefore take turns in item
// order, so that each item gets the rendering it gets when the items are
// aligned one after another.
class RenderTurns {
public:
    template <typename Render>
    Rendering take(std::size_t index, const Render& render) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return turn_ == index; });
        try {
            Rendering out = render();
            advance(index);
            return out;
        } catch (...) {
            advance(index);
            throw;
        }
    }
    // Gives up the item's turn when it ended before rendering.
    void pass(std::size_t index) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return turn_ >= index; });
        if (turn_ == index) advance(index);
    }

private:
    void advance(std::size_t index) {
        turn_ = index + 1;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t turn_ = 0;
};

// Backtracking codes of the warping path, one byte per frame and state.
// A rendering state comes from itself, from one or two states before it,
// or (at a word's first frame) from the silence before the word; a
// silence state from itself or from the last frame of the word before it.
enum : std::uint8_t { FROM_SELF = 0, FROM_ONE_BACK = 1, FROM_TWO_BACK = 2, FROM_SILENCE = 3, FROM_WORD_END = 1 };

json align_one(RenderTurns& turns, std::size_t index, const std::string& voice, int rate, const std::string& wav,
               const std::vector<std::string>& words) {
    // The rendering first: the item's turn comes as soon as the item before
    // it has begun.
    const Rendering r = turns.take(index, [&] { return render(voice, rate, words); });
    const Audio audio = read_wav(wav);
    const double duration = static_cast<double>(audio.x.size()) / audio.fs;
    if (frame_count(audio.x.size(), audio.fs) > MAX_FRAMES) throw std::runtime_error("recording too long");
    const Features rec = mfcc(audio);
    Audio templ;
    templ.fs = r.fs;
    templ.x.reserve(r.samples.size());
    for (short s : r.samples) templ.x.push_back(s / 32768.0);
    const Features tpl = mfcc(templ);
    const std::size_t K = words.size();
    const std::vector<double> starts = word_starts(r, K);

    // Rendering frames of the words: from each word's start to the next
    // one's; the last word ends where the rendering's energy falls away.
    const std::size_t T = tpl.size();
    double peak = *std::max_element(tpl.energy.begin(), tpl.energy.end());
    std::size_t tail = T;
    while (tail > 1 && tpl.energy[tail - 1] < peak - 9.0) --tail;
    std::vector<std::size_t> begin(K + 1);
    for (std::size_t k = 0; k < K; ++k) begin[k] = std::min(T - 1, static_cast<std::size_t>(std::lround(starts[k] / HOP_SECONDS)));
    for (std::size_t k = 1; k < K; ++k) begin[k] = std::max(begin[k], begin[k - 1] + 1);
    begin[K] = std::max(begin[K - 1] + 1, tail);
    const std::size_t first = begin[0];
    const std::size_t S = begin[K] - first;  // rendering states
    if (S == 0 || begin[K] > T) throw std::runtime_error("empty rendering");
    std::vector<int> word_of(S);
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t s = begin[k]; s < begin[k + 1]; ++s) word_of[s - first] = static_cast<int>(k);

    // Silence prototype: mean of the recording's quietest frames.
    const std::size_t N = rec.size();
    std::vector<double> sorted = rec.energy;
    std::sort(sorted.begin(), sorted.end());
    const double quiet = sorted[static_cast<std::size_t>(SILENCE_PERCENTILE * (N - 1))];
    std::vector<double> silence(DIMS, 0.0);
    int quiet_count = 0;
    for (std::size_t f = 0; f < N; ++f) {
        if (rec.energy[f] <= quiet) {
            for (std::size_t q = 0; q < DIMS; ++q) silence[q] += rec.frame(f)[q];
            ++quiet_count;
        }
    }
    for (double& v : silence) v /= std::max(1, quiet_count);

    // The moves into each rendering state, tried in this order (the first
    // of equal costs wins): stay, one state on within the word, two states
    // on within the word, and at a word's first frame the silence before it,
    // then (after the first word) the previous word's last two frames.
    struct Moves {
        bool one_back, two_back, word_start, from_previous_word, two_from_previous_word;
        std::size_t silence;
    };
    std::vector<Moves> moves(S);
    for (std::size_t s = 0; s < S; ++s) {
        const std::size_t k = static_cast<std::size_t>(word_of[s]);
        const bool start = s + first == begin[k];
        moves[s] = {s >= 1 && word_of[s - 1] == word_of[s], s >= 2 && word_of[s - 2] == word_of[s], start,
                    start && k > 0, start && k > 0 && s >= 2, S + k};
    }

    // States 0..S-1 the rendering, S..S+K the silences (before word k, after the last).
    const std::size_t states = S + K + 1;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> prev(states, inf), cur(states, inf);
    // Every entry of frames 1.. is written before it is read; the buffer is
    // kept for the thread's next recording (fresh pages cost more than the
    // alignment's own work).
    thread_local std::vector<std::uint8_t> back;
    if (back.size() < N * states) back.resize(N * states);
    auto sil_before = [&](std::size_t k) { return S + k; };
    const double* rendering = tpl.frame(first);
    // Frame 0: silence before the first word, or the first rendering frame.
    prev[sil_before(0)] = distance(rec.frame(0), silence.data());
    prev[0] = distance(rec.frame(0), rendering);
    for (std::size_t f = 1; f < N; ++f) {
        std::uint8_t* b = &back[f * states];
        const double* frame = rec.frame(f);
        for (std::size_t s = 0; s < S; ++s) {
            const Moves& m = moves[s];
            double best = prev[s] + STAY_PENALTY;
            std::uint8_t code = FROM_SELF;
            auto relax = [&](double v, std::uint8_t from) {
                if (v < best) {
                    best = v;
                    code = from;
                }
            };
            if (m.one_back) relax(prev[s - 1] + 0.0, FROM_ONE_BACK);
            if (m.two_back) relax(prev[s - 2] + SKIP_PENALTY, FROM_TWO_BACK);
            if (m.word_start) relax(prev[m.silence] + 0.0, FROM_SILENCE);
            if (m.from_previous_word) relax(prev[s - 1] + 0.0, FROM_ONE_BACK);
            if (m.two_from_previous_word) relax(prev[s - 2] + SKIP_PENALTY, FROM_TWO_BACK);
            b[s] = code;
            cur[s] = best < inf ? best + distance(frame, rendering + s * DIMS) : inf;
        }
        const double to_silence = distance(frame, silence.data());
        for (std::size_t k = 0; k <= K; ++k) {
            const std::size_t sil = sil_before(k);
            double best = prev[sil] + 0.0;
            std::uint8_t code = FROM_SELF;
            if (k > 0) {
                const double v = prev[begin[k] - first - 1] + SILENCE_ENTRY_PENALTY;
                if (v < best) {
                    best = v;
                    code = FROM_WORD_END;
                }
            }
            b[sil] = code;
            cur[sil] = best < inf ? best + to_silence : inf;
        }
        std::swap(prev, cur);
    }
    std::size_t state = prev[S - 1] <= prev[sil_before(K)] ? S - 1 : sil_before(K);
    if (!(prev[state] < inf)) throw std::runtime_error("the recording is too short for its transcript");
    auto from = [&](std::size_t f, std::size_t s) -> std::size_t {
        const std::uint8_t code = back[f * states + s];
        if (s >= S) return code == FROM_WORD_END ? begin[s - S] - first - 1 : s;
        switch (code) {
            case FROM_ONE_BACK: return s - 1;
            case FROM_TWO_BACK: return s - 2;
            case FROM_SILENCE: return moves[s].silence;
            default: return s;
        }
    };
    std::vector<std::size_t> path(N);
    for (std::size_t f = N; f-- > 0;) {
        path[f] = state;
        if (f > 0) state = from(f, state);
    }

    // The first recording frame at or past each rendering frame.
    auto when = [&](double rendering_seconds) {
        const double frame = rendering_seconds / HOP_SECONDS - static_cast<double>(first);
        for (std::size_t f = 0; f < N; ++f)
            if (path[f] < S && static_cast<double>(path[f]) >= frame) return std::min(duration, f * HOP_SECONDS);
        return duration;
    };
    auto word_end = [&](std::size_t k) {
        double end = 0;
        for (std::size_t f = 0; f < N; ++f)
            if (path[f] < S && word_of[path[f]] == static_cast<int>(k)) end = std::min(duration, (f + 1) * HOP_SECONDS);
        return end;
    };
    std::vector<Interval> word_tier;
    for (std::size_t k = 0; k < K; ++k) {
        const double s = when(begin[k] * HOP_SECONDS);
        double e = word_end(k);
        if (k + 1 < K) e = std::min(e, when(begin[k + 1] * HOP_SECONDS));
        if (e <= s) e = std::min(duration, s + HOP_SECONDS);
        if (!word_tier.empty()) word_tier.back().end = std::min(word_tier.back().end, s);
        word_tier.push_back({s, e, words[k]});
    }
    std::vector<Interval> phone_tier;
    for (std::size_t i = 0; i < r.events.size(); ++i) {
        const Event& e = r.events[i];
        if (e.name.empty() || e.name[0] == '_') continue;
        const double at = e.seconds;
        // The phone's rendering frame, rounded as the words' first frames
        // are: a phone that begins with its word belongs to that word.
        const auto frame = static_cast<std::size_t>(std::lround(at / HOP_SECONDS));
        if (frame < begin[0] || frame >= begin[K]) continue;
        double next = begin[K] * HOP_SECONDS;
        for (std::size_t j = i + 1; j < r.events.size(); ++j)
            if (!r.events[j].name.empty() && r.events[j].seconds > at) {
                next = r.events[j].seconds;
                break;
            }
        const std::size_t k = static_cast<std::size_t>(word_of[frame - first]);
        const double s = std::max(word_tier[k].start, when(at));
        const double en = std::min(word_tier[k].end, when(next));
        if (en <= s) continue;
        if (!phone_tier.empty() && phone_tier.back().end > s) phone_tier.back().end = s;
        phone_tier.push_back({s, en, e.name});
    }
    auto tier = [](const std::vector<Interval>& items) {
        json out = json::array();
        for (const Interval& i : items) out.push_back(json::array({i.start, i.end, i.label}));
        return out;
    };
    return json{{"end", duration}, {"words", tier(word_tier)}, {"phones", tier(phone_tier)}};
}

// Recordings aligned at once: at most one per processor this program may
// run on (its affinity mask), and no more than its address-space limit has
// room for, counting JOB_BYTES for each (a 120 s recording with its
// rendering, features and warping path) beyond BASE_BYTES.
constexpr std::uint64_t JOB_BYTES = 384ull << 20;
constexpr std::uint64_t BASE_BYTES = 256ull << 20;

unsigned concurrent_jobs(unsigned asked, std::size_t items) {
    unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        room = limit.rlim_cur > BASE_BYTES ? (limit.rlim_cur - BASE_BYTES) / JOB_BYTES : 0;
    }
    const std::uint64_t jobs = std::min<std::uint64_t>({asked, processors, room, items});
    return static_cast<unsigned>(std::max<std::uint64_t>(1, jobs));
}

// Aligns every item; up to `jobs` recordings at once. Each result lands at
// its item's place, and a failure reports the first failing item in item
// order (the items before it are all taken before it is), so the answer does
// not depend on the number of jobs.
int align_command(const std::string& jobs_path, const std::string& results_path, unsigned jobs) {
    std::ifstream in(jobs_path);
    const json request = json::parse(in);
    init_espeak();
    const json& items = request.at("items");
    const std::string voice = request.at("voice");
    const int rate = request.at("rate");
    const std::size_t count = items.size();
    std::vector<json> results(count);
    std::vector<std::string> errors(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    RenderTurns turns;
    auto work = [&] {
        while (!failed) {
            const std::size_t i = next++;
            if (i >= count) return;
            try {
                results[i] = align_one(turns, i, voice, rate, items[i].at("wav"),
                                       items[i].at("words").get<std::vector<std::string>>());
            } catch (const std::exception& error) {
                errors[i] = error.what();
                if (errors[i].empty()) errors[i] = "alignment failed";
                failed = true;
            }
            turns.pass(i);
        }
    };
    const unsigned threads = concurrent_jobs(jobs, count);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    for (const std::string& error : errors)
        if (!error.empty()) throw std::runtime_error(error);
    json out = json::array();
    for (json& result : results) out.push_back(std::move(result));
    std::ofstream file(results_path);
    file << out.dump();
    return file ? 0 : 1;
}

int render_command(const std::string& voice, int rate, const std::string& text, const std::string& wav,
                   const std::string& times) {
    init_espeak();
    std::vector<std::string> words;
    std::string word;
    for (char c : text + " ") {
        if (c == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    const Rendering r = render(voice, rate, words);
    write_wav(wav, r.samples, r.fs);
    json starts = json::array();
    for (double s : word_starts(r, words.size())) starts.push_back(s);
    std::ofstream out(times);
    out << json{{"words", words}, {"starts", starts}, {"end", static_cast<double>(r.samples.size()) / r.fs}}.dump();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Buffers of up to 32 MB (a recording, its features, a rendering) come
    // from the heap and are reused for the next recording: fresh pages from
    // the system cost more than the alignment's own work.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 3 && args[0] == "align") return align_command(args[1], args[2], 1);
        if (args.size() == 5 && args[0] == "align" && args[1] == "--jobs") {
            const int jobs = std::stoi(args[2]);
            if (jobs < 1) throw std::runtime_error("--jobs needs a whole number of at least 1");
            return align_command(args[3], args[4], static_cast<unsigned>(jobs));
        }
        if (args.size() == 6 && args[0] == "render") return render_command(args[1], std::stoi(args[2]), args[3], args[4], args[5]);
        std::cerr << "usage: zav-dtw-align align [--jobs <n>] <jobs.json> <results.json> | render <voice> <rate> <text> <out.wav> <times.json>\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "zav-dtw-align: " << error.what() << "\n";
        return 1;
    }
}
