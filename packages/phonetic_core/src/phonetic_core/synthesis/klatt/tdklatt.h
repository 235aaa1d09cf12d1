#pragma once
// The time-domain Klatt (1980) cascade/parallel formant synthesizer.
//
// A synthesizer is a small network: six sections (voicing source, noise
// source, cascade tract, parallel tract, radiation, output), each built of
// components that pass signals to each other. Sections meet through buffer
// ports; components through destination lists. Every control is one value
// per sample; the synthesizer does no frame-rate update of its own.
//
// A run first draws the random sources over the whole record (the glottal
// pulse train, the AV perturbation, the noise), then passes the record
// through the network in blocks of `block_size` samples, each filter keeping
// its state from one block to the next. The output does not depend on the
// block size; only the memory a run touches does.
//
//   KlattParam1980 p({.FS = 20000, .DUR = 0.5});  // arrays filled with the defaults
//   p.AV.assign(p.N_SAMP, 66.0);                   // replace any control array
//   auto synth = klatt_make(p);
//   KlattRandom rng(seed);
//   synth->run(rng);                               // synth->output: N_SAMP samples
//
// A record may leave tracks empty and name a KlattTrackSource instead: the
// synthesizer then asks it for each block's values of those controls, so
// that no whole-record array is held for them (the synthesis engine computes
// its controls from the curves this way). The output is the same as with
// the same values held whole.
//
// Random values are drawn in a fixed order per run: one uniform per glottal
// pulse whose Jitter is above 0, then N_SAMP uniforms for the AV
// perturbation, then N_SAMP normals for the noise source.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonetic_core/synthesis/klatt/random.h"

namespace phonetic_core::synthesis::klatt {

inline constexpr const char* KLATT_1980_VERSION = "KLSYN80";
inline constexpr const char* UNSUPPORTED_VERSION_MESSAGE = "Sorry, versions other than Klatt 1980 are not supported.";
// Gain of the noise amplifier, dB: white unit noise through the one-zero
// low-pass and this amplifier has RMS sqrt(2) x 0.001.
inline constexpr double NOISE_LEVEL_DB = -60.0;
// The slope (dB at 3 kHz) at or below which the tilt filter is bypassed,
// the frequency at which it is measured and the largest pole it may take.
inline constexpr double TILT_MIN_SLOPE_DB = 0.000001;
inline constexpr double TILT_REFERENCE_HZ = 3000.0;
inline constexpr double TILT_MAX_POLE = 0.99;
// Samples per block of a run: small enough for every signal of the network
// to stay in cache.
inline constexpr std::size_t KLATT_BLOCK_SAMPLES = 256;

// The controls of a record by number: these, then for formant k its
// frequency at KLATT_FIXED_CONTROLS + 2k and its bandwidth one after.
enum KlattControl : std::size_t {
    kF0, kAV, kAVS, kAH, kAF, kSW, kFGP, kBGP, kFGZ, kBGZ, kBGS, kFNP, kBNP, kFNZ, kBNZ,
    kA1, kA2, kA3, kA4, kA5, kAN, kJitter, kShimmer, kSHR, kSlope, KLATT_FIXED_CONTROLS
};
inline constexpr std::size_t klatt_formant_control(std::size_t k) { return KLATT_FIXED_CONTROLS + 2 * k; }
inline constexpr std::size_t klatt_bandwidth_control(std::size_t k) { return KLATT_FIXED_CONTROLS + 2 * k + 1; }

// Computes a record's control values a stretch at a time, for a caller that
// would rather not hold whole-record arrays.
class KlattTrackSource {
public:
    virtual ~KlattTrackSource() = default;
    // Samples [begin, begin + n) of control `id` (KlattControl numbering).
    virtual void fill(std::size_t id, std::size_t begin, std::size_t n, double* out) const = 0;
    // Bounds of every value control `id` takes over the record, where the
    // source knows them.
    virtual bool bounds(std::size_t /*id*/, double& /*lo*/, double& /*hi*/) const { return false; }
};

// Scalar settings of a parameter record; every time-varying one becomes an
// array of N_SAMP samples filled with its value.
struct KlattSettings {
    double FS = 10000.0;  // Hz
    double DUR = 1.0;     // s
    int N_FORM = 5;
    double F0 = 100.0;
    std::vector<double> FF{500.0, 1500.0, 2500.0, 3500.0, 4500.0};
    std::vector<double> BW{50.0, 100.0, 100.0, 200.0, 250.0};
    double AV = 60.0, AVS = 0.0, AH = 0.0, AF = 0.0;
    double SW = 0.0;
    double FGP = 0.0, BGP = 100.0, FGZ = 1500.0, BGZ = 6000.0, BGS = 200.0;
    double FNP = 250.0, BNP = 100.0, FNZ = 250.0, BNZ = 100.0;
    double A1 = 0.0, A2 = 0.0, A3 = 0.0, A4 = 0.0, A5 = 0.0, AN = 0.0;
    double Jitter = 0.0, Shimmer = 0.0, SHR = 0.0, Slope = 0.0;
};

// The parameter record: settings, derived sizes and per-sample arrays.
struct KlattParam1980 {
    explicit KlattParam1980(const KlattSettings& s = {});
    // Sizes only: every track left empty, for a caller that fills each one
    // (N_SAMP values) itself.
    struct Unfilled {};
    KlattParam1980(const KlattSettings& s, Unfilled);

    double FS;
    double DUR;
    int N_FORM;
    std::size_t N_SAMP;  // round(FS x DUR), halves to even
    double DT;           // 1 / FS
    std::string VER;     // "KLSYN80"

    using Track = std::vector<double>;
    Track F0;
    std::vector<Track> FF, BW;
    Track AV, AVS, AH, AF, SW;
    Track FGP, BGP, FGZ, BGZ, BGS;
    Track FNP, BNP, FNZ, BNZ;
    Track A1, A2, A3, A4, A5, AN;
    Track Jitter, Shimmer, SHR, Slope;

    // Every track left empty is read from here, block by block, instead.
    std::shared_ptr<const KlattTrackSource> source;

    // The track of control `id`.
    const Track& track(std::size_t id) const;
};

class KlattSynth;

// ---- components ---------------------------------------------------------

class KlattComponent {
public:
    explicit KlattComponent(KlattSynth& mast);
    virtual ~KlattComponent() = default;
    KlattComponent(const KlattComponent&) = delete;
    KlattComponent& operator=(const KlattComponent&) = delete;

    virtual void receive(std::span<const double> signal);
    void receive(const std::vector<double>& signal) { receive(std::span<const double>(signal)); }
    virtual void send();
    virtual void connect(std::initializer_list<KlattComponent*> components);
    // Clears the state a run carries from block to block.
    virtual void clean();
    // Readies the component for a block of n samples: an empty input (a
    // mixer sums into it) and an output of n samples.
    virtual void begin_block(std::size_t n);

    std::vector<KlattComponent*> dests;
    std::vector<double> input;
    std::vector<double> output;

protected:
    KlattSynth& mast_;
};

class Buffer : public KlattComponent {
public:
    using KlattComponent::KlattComponent;
    void process();
};

class Mixer : public KlattComponent {
public:
    using KlattComponent::KlattComponent;
    using KlattComponent::receive;
    void receive(std::span<const double> signal) override;
    void mix();
};

class Amplifier : public KlattComponent {
public:
    using KlattComponent::KlattComponent;
    virtual void amplify(std::span<const double> db);
    void amplify(double db);
};

class SourceAmplifier : public Amplifier {
public:
    SourceAmplifier(KlattSynth& mast, double scale = 1.0) : Amplifier(mast), scale(scale) {}
    void amplify(std::span<const double> db) override;
    using Amplifier::amplify;
    double scale;
};

class Resonator : public KlattComponent {
public:
    Resonator(KlattSynth& mast, bool anti = false) : KlattComponent(mast), anti(anti) {}
    // Per-sample coefficients A, B, C (for an anti-resonator its inverse's)
    // of the current input.
    void calc_coef(std::span<const double> F, std::span<const double> BW);
    // Filters the input, going on from the state the previous call left.
    void resonate(std::span<const double> F, std::span<const double> BW);
    void resonate(const std::vector<double>& F, const std::vector<double>& BW) {
        resonate(std::span<const double>(F), std::span<const double>(BW));
    }
    void clean() override;
    bool anti;
    std::vector<double> A, B, C;

private:
    double z1_ = 0.0, z2_ = 0.0;  // the last two outputs (inputs for an anti-resonator)
};

class Impulse : public KlattComponent {
public:
    using KlattComponent::KlattComponent;
    // The pulse train of the whole record (one sample per control value)
    // into `output`, which it then sends.
    void impulse_gen(std::span<const double> F0, std::span<const double> jitter, std::span<const double> shr,
                     KlattRandom& rng);
    // The same train without sending it.
    void pulses(std::span<const double> F0, std::span<const double> jitter, std::span<const double> shr,
                KlattRandom& rng);
    // The same train from the synthesizer's own controls.
    void pulses(KlattRandom& rng);
    // Sends samples [begin, begin + n) of the train.
    void send_range(std::size_t begin, std::size_t n);
    void begin_block(std::size_t) override {}
};

class Firstdiff : public KlattComponent {
public:
    using KlattComponent::KlattComponent;
    // The first sample of a run gives 0.
    void differentiate();
    void clean() override;

private:
    bool primed_ = false;
    double x1_ = 0.0;
};

class Lowpass : public KlattComponent {
public:
    using KlattComponent::KlattComponent;
    void filter();
    void clean() override;

private:
    bool primed_ = false;
    double x1_ = 0.0;
};

class SpectralTilt : public KlattComponent {
public:
    using KlattComponent::KlattComponent;
    // The pole a for a slope of s dB at 3000 Hz.
    static double coefficient(double s, double fs);
    void filter(std::span<const double> slope);
    void clean() override;

private:
    bool primed_ = false;
    double y1_ = 0.0, last_slope_ = 0.0, a_ = 0.0;
};

class Normalizer : public KlattComponent {
public:
    using KlattComponent::KlattComponent;
    void normalize();
};

class Noisegen : public KlattComponent {
public:
    using KlattComponent::KlattComponent;
    // N_SAMP normal values into `output`, which it then sends.
    void generate(KlattRandom& rng);
    // The same values without sending them.
    void draw(KlattRandom& rng);
    // Sends samples [begin, begin + n) of the noise.
    void send_range(std::size_t begin, std::size_t n);
    void begin_block(std::size_t) override {}
};

class Switch : public KlattComponent {
public:
    explicit Switch(KlattSynth& mast);
    void operate(std::span<const double> choice);
    void send() override;
    void begin_block(std::size_t n) override;
    std::vector<double> output1;  // the second output; `output` is the first
};

// ---- sections -----------------------------------------------------------

class KlattSection {
public:
    explicit KlattSection(KlattSynth& mast) : mast_(mast) {}
    virtual ~KlattSection() = default;
    KlattSection(const KlattSection&) = delete;
    KlattSection& operator=(const KlattSection&) = delete;

    void connect(std::initializer_list<KlattSection*> sections);
    void process_ins();
    void process_outs();
    // One block: the ports in, the section's work, the ports out.
    void run();
    virtual void patch() = 0;
    // Draws the section's random values for the whole record, once per run
    // before the first block.
    virtual void prepare() {}
    virtual void do_() = 0;
    // Every component and port, readied for a block of n samples.
    void begin_block(std::size_t n);

    std::vector<KlattComponent*> components;
    std::vector<std::unique_ptr<Buffer>> ins;
    std::vector<std::unique_ptr<Buffer>> outs;

protected:
    template <class T, class... Args>
    T* make(Args&&... args) {
        auto owned = std::make_unique<T>(mast_, std::forward<Args>(args)...);
        T* raw = owned.get();
        owned_.push_back(std::move(owned));
        components.push_back(raw);
        return raw;
    }
    KlattSynth& mast_;

private:
    std::vector<std::unique_ptr<KlattComponent>> owned_;
};

class KlattVoice1980 : public KlattSection {
public:
    explicit KlattVoice1980(KlattSynth& mast);
    void patch() override;
    void prepare() override;
    void do_() override;
    Impulse* impulse;
    Resonator *rgp, *rgz, *rgs;
    SourceAmplifier *av, *avs;
    Mixer* mixer;
    SpectralTilt* tilt;
    Switch* switch_;
    // The uniform values of the AV perturbation, drawn for the whole record.
    std::vector<double> av_draws;
    // AV with its perturbation (dB) for the current block.
    std::vector<double> perturbed_av;
};

class KlattNoise1980 : public KlattSection {
public:
    explicit KlattNoise1980(KlattSynth& mast);
    void patch() override;
    void prepare() override;
    void do_() override;
    Noisegen* noisegen;
    Lowpass* lowpass;
    Amplifier* amp;
};

class KlattCascade1980 : public KlattSection {
public:
    explicit KlattCascade1980(KlattSynth& mast);
    void patch() override;
    void do_() override;
    SourceAmplifier* ah;
    Mixer* mixer;
    Resonator *rnp, *rnz;
    std::vector<Resonator*> formants;
};

class KlattParallel1980 : public KlattSection {
public:
    explicit KlattParallel1980(KlattSynth& mast);
    void patch() override;
    void do_() override;
    SourceAmplifier* af;
    Amplifier* a1;
    Resonator* r1;
    Firstdiff* first_diff;
    Mixer* mixer;
    Amplifier* an;
    Resonator* rnp;
    Amplifier *a2, *a3, *a4, *a5;
    Resonator *r2, *r3, *r4, *r5;
    Mixer* output_mixer;
    // Set by the synthesizer for a run whose parallel branch can only
    // output zeros: its inputs are zero throughout (SW never 1, AF never
    // above 0 dB) and its gains and filters are finite. Such a run passes
    // zeros on without filtering them.
    bool idle = false;
};

class KlattRadiation1980 : public KlattSection {
public:
    explicit KlattRadiation1980(KlattSynth& mast);
    void patch() override;
    void do_() override;
    Mixer* mixer;
    Firstdiff* firstdiff;
};

class OutputModule : public KlattSection {
public:
    explicit OutputModule(KlattSynth& mast);
    void patch() override;
    void do_() override;
    Mixer* mixer;
    std::vector<double> output;  // the whole record
};

// ---- the synthesizer ----------------------------------------------------

class KlattSynth {
public:
    KlattSynth() = default;
    explicit KlattSynth(KlattParam1980 record) : params(std::move(record)) {}
    KlattSynth(const KlattSynth&) = delete;
    KlattSynth& operator=(const KlattSynth&) = delete;

    // Builds and wires the sections for params.VER. Another version than
    // "KLSYN80" writes UNSUPPORTED_VERSION_MESSAGE to standard error and
    // builds nothing, and such a synthesizer refuses to run.
    void setup();
    // Synthesizes the whole record into `output`, from cleared state.
    void run(KlattRandom& rng);
    bool ready() const { return !sections.empty(); }
    KlattRandom& rng();
    // The block being passed through the network: its first sample and its
    // length, and a control track's part for it.
    std::size_t block_begin() const { return block_begin_; }
    std::size_t block_length() const { return block_length_; }
    std::span<const double> block(const std::vector<double>& track) const;
    // Control `id` (KlattControl numbering) for the current block.
    std::span<const double> control(std::size_t id) const;
    // Control `id` at sample n of the record.
    double control_at(std::size_t id, std::size_t n) const;

    // Samples per block (0: the whole record in one block). Any value gives
    // the same output.
    std::size_t block_size = KLATT_BLOCK_SAMPLES;

    KlattParam1980 params;
    std::vector<double> output;
    std::vector<KlattSection*> sections;
    KlattVoice1980* voice = nullptr;
    KlattNoise1980* noise = nullptr;
    KlattCascade1980* cascade = nullptr;
    KlattParallel1980* parallel = nullptr;
    KlattRadiation1980* radiation = nullptr;
    OutputModule* output_module = nullptr;

private:
    std::vector<std::unique_ptr<KlattSection>> owned_;
    KlattRandom* rng_ = nullptr;
    std::size_t block_begin_ = 0;
    std::size_t block_length_ = 0;
    // The current block of each control that the record's source computes.
    std::vector<std::vector<double>> computed_;
    std::vector<bool> from_source_;
    // Whether the record's source bounds make the parallel branch silent.
    bool parallel_is_idle() const;
};

// A synthesizer with the record's fields in its table (the first N_FORM
// formant arrays), set up and ready to run.
std::unique_ptr<KlattSynth> klatt_make(KlattParam1980 params = KlattParam1980());

// round(x) with halves to even.
double round_half_even(double x);

// A signal of n samples, each `value`.
std::vector<double> signal_buffer(std::size_t n, double value = 0.0);

}  // namespace phonetic_core::synthesis::klatt
