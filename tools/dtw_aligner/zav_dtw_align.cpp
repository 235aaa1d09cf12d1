// zav-dtw-align: the aligning program of the zav DTW aligner, this project's
// own forced-alignment runtime.
//
//   zav-dtw-align align <jobs.json> <results.json>
//       jobs: {"voice", "rate", "items": [{"wav", "words": [...]}]}
//       results: [{"end", "words": [[start, end, label]...], "phones": [...]}]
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

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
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

void fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * M_PI / static_cast<double>(len);
        const std::complex<double> w(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> wn(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * wn;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                wn *= w;
            }
        }
    }
}

double mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double unmel(double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); }

struct Features {
    std::vector<std::vector<double>> frames;  // one vector per 10 ms
    std::vector<double> energy;               // log energy per frame
};

Features mfcc(const Audio& audio) {
    const int fs = audio.fs;
    const int win = static_cast<int>(std::lround(FRAME_SECONDS * fs));
    const int hop = static_cast<int>(std::lround(HOP_SECONDS * fs));
    int n = 1;
    while (n < win) n <<= 1;
    const double high = std::min(MEL_HIGH_HZ, fs / 2.0 - 1.0);
    std::vector<double> edges(MEL_BANDS + 2);
    for (int i = 0; i < MEL_BANDS + 2; ++i) edges[i] = unmel(mel(MEL_LOW_HZ) + (mel(high) - mel(MEL_LOW_HZ)) * i / (MEL_BANDS + 1));
    std::vector<double> window(win);
    for (int i = 0; i < win; ++i) window[i] = 0.54 - 0.46 * std::cos(2 * M_PI * i / (win - 1));
    Features out;
    const std::size_t count = audio.x.size() < static_cast<std::size_t>(win) ? 1 : 1 + (audio.x.size() - win) / hop;
    std::vector<std::complex<double>> buf(n);
    std::vector<double> bands(MEL_BANDS);
    std::vector<std::vector<double>> cep;
    for (std::size_t f = 0; f < count; ++f) {
        std::fill(buf.begin(), buf.end(), 0.0);
        double energy = 1e-10;
        double prev = f * hop > 0 ? audio.x[f * hop - 1] : 0.0;
        for (int i = 0; i < win; ++i) {
            const std::size_t at = f * hop + i;
            const double s = at < audio.x.size() ? audio.x[at] : 0.0;
            const double v = s - 0.97 * prev;  // pre-emphasis
            prev = s;
            buf[i] = v * window[i];
            energy += s * s;
        }
        fft(buf);
        for (int m = 0; m < MEL_BANDS; ++m) {
            double sum = 1e-10;
            for (int k = 0; k <= n / 2; ++k) {
                const double hz = static_cast<double>(k) * fs / n;
                double w = 0;
                if (hz > edges[m] && hz <= edges[m + 1]) w = (hz - edges[m]) / (edges[m + 1] - edges[m]);
                else if (hz > edges[m + 1] && hz < edges[m + 2]) w = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
                if (w > 0) sum += w * std::norm(buf[k]);
            }
            bands[m] = std::log(sum);
        }
        std::vector<double> c(CEPSTRA);
        for (int q = 1; q <= CEPSTRA; ++q) {
            double sum = 0;
            for (int m = 0; m < MEL_BANDS; ++m) sum += bands[m] * std::cos(M_PI * q * (m + 0.5) / MEL_BANDS);
            c[q - 1] = sum * std::sqrt(2.0 / MEL_BANDS);
        }
        cep.push_back(std::move(c));
        out.energy.push_back(std::log(energy / win));
    }
    // Means removed per utterance, then deltas.
    std::vector<double> mean(CEPSTRA, 0.0);
    for (const auto& c : cep)
        for (int q = 0; q < CEPSTRA; ++q) mean[q] += c[q] / cep.size();
    for (auto& c : cep)
        for (int q = 0; q < CEPSTRA; ++q) c[q] -= mean[q];
    const long last = static_cast<long>(cep.size()) - 1;
    double norm = 0;
    for (int d = 1; d <= DELTA_SPAN; ++d) norm += 2.0 * d * d;
    for (long f = 0; f <= last; ++f) {
        std::vector<double> v = cep[f];
        for (int q = 0; q < CEPSTRA; ++q) {
            double delta = 0;
            for (int d = 1; d <= DELTA_SPAN; ++d) {
                delta += d * (cep[std::min(last, f + d)][q] - cep[std::max(0L, f - d)][q]);
            }
            v.push_back(delta / norm);
        }
        out.frames.push_back(std::move(v));
    }
    return out;
}

double distance(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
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

json align_one(const std::string& voice, int rate, const std::string& wav, const std::vector<std::string>& words) {
    const Audio audio = read_wav(wav);
    const double duration = static_cast<double>(audio.x.size()) / audio.fs;
    const Features rec = mfcc(audio);
    if (rec.frames.size() > MAX_FRAMES) throw std::runtime_error("recording too long");
    const Rendering r = render(voice, rate, words);
    Audio templ;
    templ.fs = r.fs;
    for (short s : r.samples) templ.x.push_back(s / 32768.0);
    const Features tpl = mfcc(templ);
    const std::size_t K = words.size();
    const std::vector<double> starts = word_starts(r, K);

    // Rendering frames of the words: from each word's start to the next
    // one's; the last word ends where the rendering's energy falls away.
    const std::size_t T = tpl.frames.size();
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
    const std::size_t N = rec.frames.size();
    std::vector<double> sorted = rec.energy;
    std::sort(sorted.begin(), sorted.end());
    const double quiet = sorted[static_cast<std::size_t>(SILENCE_PERCENTILE * (N - 1))];
    std::vector<double> silence(rec.frames[0].size(), 0.0);
    int quiet_count = 0;
    for (std::size_t f = 0; f < N; ++f) {
        if (rec.energy[f] <= quiet) {
            for (std::size_t q = 0; q < silence.size(); ++q) silence[q] += rec.frames[f][q];
            ++quiet_count;
        }
    }
    for (double& v : silence) v /= std::max(1, quiet_count);

    // States 0..S-1 the rendering, S..S+K the silences (before word k, after the last).
    const std::size_t states = S + K + 1;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> prev(states, inf), cur(states, inf);
    std::vector<std::int32_t> back(N * states, -1);
    auto local = [&](std::size_t f, std::size_t s) {
        return s < S ? distance(rec.frames[f], tpl.frames[s + first]) : distance(rec.frames[f], silence);
    };
    auto sil_before = [&](std::size_t k) { return S + k; };
    // Frame 0: silence before the first word, or the first rendering frame.
    prev[sil_before(0)] = local(0, sil_before(0));
    prev[0] = local(0, 0);
    for (std::size_t f = 1; f < N; ++f) {
        std::fill(cur.begin(), cur.end(), inf);
        std::int32_t* b = &back[f * states];
        auto relax = [&](std::size_t to, std::size_t from, double add) {
            const double v = prev[from] + add;
            if (v < cur[to]) {
                cur[to] = v;
                b[to] = static_cast<std::int32_t>(from);
            }
        };
        for (std::size_t s = 0; s < S; ++s) {
            relax(s, s, STAY_PENALTY);
            if (s >= 1 && word_of[s - 1] == word_of[s]) relax(s, s - 1, 0.0);
            if (s >= 2 && word_of[s - 2] == word_of[s]) relax(s, s - 2, SKIP_PENALTY);
            // Entering a word: from the previous word's end or from the silence before it.
            if (s + first == begin[word_of[s]]) {
                const std::size_t k = static_cast<std::size_t>(word_of[s]);
                relax(s, sil_before(k), 0.0);
                if (k > 0) {
                    relax(s, s - 1, 0.0);
                    if (s >= 2) relax(s, s - 2, SKIP_PENALTY);
                }
            }
        }
        for (std::size_t k = 0; k <= K; ++k) {
            const std::size_t sil = sil_before(k);
            relax(sil, sil, 0.0);
            if (k > 0) relax(sil, begin[k] - first - 1, SILENCE_ENTRY_PENALTY);
        }
        for (std::size_t s = 0; s < states; ++s)
            if (cur[s] < inf) cur[s] += local(f, s);
        std::swap(prev, cur);
    }
    std::size_t state = prev[S - 1] <= prev[sil_before(K)] ? S - 1 : sil_before(K);
    std::vector<std::size_t> path(N);
    for (std::size_t f = N; f-- > 0;) {
        path[f] = state;
        if (f > 0) state = static_cast<std::size_t>(back[f * states + state]);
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
        if (at / HOP_SECONDS < begin[0] || at / HOP_SECONDS >= begin[K]) continue;
        double next = begin[K] * HOP_SECONDS;
        for (std::size_t j = i + 1; j < r.events.size(); ++j)
            if (!r.events[j].name.empty() && r.events[j].seconds > at) {
                next = r.events[j].seconds;
                break;
            }
        const std::size_t k = static_cast<std::size_t>(word_of[std::min<std::size_t>(S - 1, static_cast<std::size_t>(at / HOP_SECONDS) - first)]);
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

int align_command(const std::string& jobs_path, const std::string& results_path) {
    std::ifstream in(jobs_path);
    const json jobs = json::parse(in);
    init_espeak();
    json results = json::array();
    for (const json& item : jobs.at("items")) {
        results.push_back(align_one(jobs.at("voice"), jobs.at("rate"), item.at("wav"), item.at("words").get<std::vector<std::string>>()));
    }
    std::ofstream out(results_path);
    out << results.dump();
    return out ? 0 : 1;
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
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 3 && args[0] == "align") return align_command(args[1], args[2]);
        if (args.size() == 6 && args[0] == "render") return render_command(args[1], std::stoi(args[2]), args[3], args[4], args[5]);
        std::cerr << "usage: zav-dtw-align align <jobs.json> <results.json> | render <voice> <rate> <text> <out.wav> <times.json>\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "zav-dtw-align: " << error.what() << "\n";
        return 1;
    }
}
