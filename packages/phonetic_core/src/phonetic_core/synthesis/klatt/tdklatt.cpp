#include "phonetic_core/synthesis/klatt/tdklatt.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>

#include "phonetic_core/dsp/huge_pages.h"
#include "phonetic_core/synthesis/klatt/source_levels.h"

namespace phonetic_core::synthesis::klatt {

namespace {
constexpr double kPi = std::numbers::pi;
// Aspiration and frication amplifiers bring the noise (RMS sqrt(2) x 0.001)
// to REFERENCE_RMS at REFERENCE_DB.
const double kNoiseSourceScale = REFERENCE_RMS / (std::sqrt(2.0) * 0.001);
}  // namespace

double round_half_even(double x) { return std::nearbyint(x); }

std::vector<double> signal_buffer(std::size_t n, double value) {
    // A record's tracks are written in full on every run: on huge pages
    // where the system offers them, so that their first writes do not fault
    // page by page.
    std::vector<double> v = dsp::large_buffer(n);
    v.resize(n, value);
    return v;
}

KlattParam1980::KlattParam1980(const KlattSettings& s)
    : FS(s.FS), DUR(s.DUR), N_FORM(s.N_FORM), VER(KLATT_1980_VERSION) {
    const double n = round_half_even(FS * DUR);
    N_SAMP = n > 0.0 ? static_cast<std::size_t>(n) : 0;
    DT = 1.0 / FS;
    auto track = [this](double v) { return signal_buffer(N_SAMP, v); };
    F0 = track(s.F0);
    for (double f : s.FF) FF.push_back(track(f));
    for (double b : s.BW) BW.push_back(track(b));
    AV = track(s.AV);
    AVS = track(s.AVS);
    AH = track(s.AH);
    AF = track(s.AF);
    SW = track(s.SW);
    FGP = track(s.FGP);
    BGP = track(s.BGP);
    FGZ = track(s.FGZ);
    BGZ = track(s.BGZ);
    BGS = track(s.BGS);
    FNP = track(s.FNP);
    BNP = track(s.BNP);
    FNZ = track(s.FNZ);
    BNZ = track(s.BNZ);
    A1 = track(s.A1);
    A2 = track(s.A2);
    A3 = track(s.A3);
    A4 = track(s.A4);
    A5 = track(s.A5);
    AN = track(s.AN);
    Jitter = track(s.Jitter);
    Shimmer = track(s.Shimmer);
    SHR = track(s.SHR);
    Slope = track(s.Slope);
}

KlattParam1980::KlattParam1980(const KlattSettings& s, Unfilled)
    : FS(s.FS), DUR(s.DUR), N_FORM(s.N_FORM), VER(KLATT_1980_VERSION) {
    const double n = round_half_even(FS * DUR);
    N_SAMP = n > 0.0 ? static_cast<std::size_t>(n) : 0;
    DT = 1.0 / FS;
    FF.resize(s.FF.size());
    BW.resize(s.BW.size());
}

const KlattParam1980::Track& KlattParam1980::track(std::size_t id) const {
    switch (id) {
        case kF0: return F0;
        case kAV: return AV;
        case kAVS: return AVS;
        case kAH: return AH;
        case kAF: return AF;
        case kSW: return SW;
        case kFGP: return FGP;
        case kBGP: return BGP;
        case kFGZ: return FGZ;
        case kBGZ: return BGZ;
        case kBGS: return BGS;
        case kFNP: return FNP;
        case kBNP: return BNP;
        case kFNZ: return FNZ;
        case kBNZ: return BNZ;
        case kA1: return A1;
        case kA2: return A2;
        case kA3: return A3;
        case kA4: return A4;
        case kA5: return A5;
        case kAN: return AN;
        case kJitter: return Jitter;
        case kShimmer: return Shimmer;
        case kSHR: return SHR;
        case kSlope: return Slope;
        default: break;
    }
    const std::size_t k = (id - KLATT_FIXED_CONTROLS) / 2;
    return (id - KLATT_FIXED_CONTROLS) % 2 == 0 ? FF.at(k) : BW.at(k);
}

// ---- components ---------------------------------------------------------

namespace {
// The length of a run's first block.
std::size_t first_block(const KlattSynth& mast) {
    const std::size_t n = mast.params.N_SAMP;
    return mast.block_size == 0 ? n : std::min(n, mast.block_size);
}
}  // namespace

KlattComponent::KlattComponent(KlattSynth& mast)
    : input(first_block(mast), 0.0), output(first_block(mast), 0.0), mast_(mast) {}

void KlattComponent::receive(std::span<const double> signal) { input.assign(signal.begin(), signal.end()); }

void KlattComponent::send() {
    for (KlattComponent* dest : dests) dest->receive(output);
}

void KlattComponent::connect(std::initializer_list<KlattComponent*> components) {
    dests.insert(dests.end(), components.begin(), components.end());
}

void KlattComponent::clean() {}

void KlattComponent::begin_block(std::size_t n) {
    input.assign(n, 0.0);
    output.resize(n);
}

void Buffer::process() {
    output = input;
    send();
}

void Mixer::receive(std::span<const double> signal) {
    for (std::size_t n = 0; n < input.size() && n < signal.size(); ++n) input[n] += signal[n];
}

void Mixer::mix() {
    output = input;
    send();
}

void Amplifier::amplify(std::span<const double> db) {
    const double root10 = std::sqrt(10.0);
    output.resize(input.size());
    // Levels usually hold still; an unchanged level keeps its gain.
    double level = 0.0, gain = 0.0;
    for (std::size_t n = 0; n < output.size(); ++n) {
        if (n == 0 || db[n] != level) {
            level = db[n];
            gain = std::pow(root10, level / 10.0);
        }
        output[n] = input[n] * gain;
    }
    send();
}

void Amplifier::amplify(double db) {
    const double gain = std::pow(std::sqrt(10.0), db / 10.0);
    output.resize(input.size());
    for (std::size_t n = 0; n < output.size(); ++n) output[n] = input[n] * gain;
    send();
}

void SourceAmplifier::amplify(std::span<const double> db) {
    output.resize(input.size());
    double level = 0.0, gain = 0.0;
    for (std::size_t n = 0; n < output.size(); ++n) {
        if (n == 0 || db[n] != level) {
            level = db[n];
            gain = source_gain(level);
        }
        output[n] = input[n] * gain * scale;
    }
    send();
}

void Resonator::clean() {
    z1_ = 0.0;
    z2_ = 0.0;
}

void Resonator::calc_coef(std::span<const double> F, std::span<const double> BW) {
    const std::size_t n_samp = input.size();
    A.resize(n_samp);
    B.resize(n_samp);
    C.resize(n_samp);
    const double T = mast_.params.DT;
    for (std::size_t n = 0; n < n_samp; ++n) {
        // Controls usually hold still for many samples; equal inputs give the
        // same coefficients, so they are reused rather than recomputed.
        if (n > 0 && F[n] == F[n - 1] && BW[n] == BW[n - 1]) {
            A[n] = A[n - 1];
            B[n] = B[n - 1];
            C[n] = C[n - 1];
            continue;
        }
        const double c = -std::exp(-2.0 * kPi * BW[n] * T);
        const double b = 2.0 * std::exp(-kPi * BW[n] * T) * std::cos(2.0 * kPi * F[n] * T);
        const double a = 1.0 - b - c;
        if (anti) {
            A[n] = 1.0 / a;
            B[n] = -b / a;
            C[n] = -c / a;
        } else {
            A[n] = a;
            B[n] = b;
            C[n] = c;
        }
    }
}

void Resonator::resonate(std::span<const double> F, std::span<const double> BW) {
    calc_coef(F, BW);
    const std::size_t n_samp = input.size();
    output.resize(n_samp);
    if (anti) {
        double x1 = z1_, x2 = z2_;
        for (std::size_t n = 0; n < n_samp; ++n) {
            const double x = input[n];
            output[n] = A[n] * x + B[n] * x1 + C[n] * x2;
            x2 = x1;
            x1 = x;
        }
        z1_ = x1;
        z2_ = x2;
    } else {
        double y1 = z1_, y2 = z2_;
        for (std::size_t n = 0; n < n_samp; ++n) {
            const double y = A[n] * input[n] + B[n] * y1 + C[n] * y2;
            output[n] = y;
            y2 = y1;
            y1 = y;
        }
        z1_ = y1;
        z2_ = y2;
    }
    send();
}

void Impulse::impulse_gen(std::span<const double> F0, std::span<const double> jitter, std::span<const double> shr,
                          KlattRandom& rng) {
    pulses(F0, jitter, shr, rng);
    send();
}

void Impulse::send_range(std::size_t begin, std::size_t n) {
    for (KlattComponent* dest : dests) dest->receive(std::span<const double>(output).subspan(begin, n));
}

namespace {
// The pulse train of n_samp samples into out; at(id, n) gives a control's
// value at sample n (only the samples that start a pulse are read).
template <class At>
void pulse_train(std::vector<double>& out, std::size_t n_samp, double fs, At at, KlattRandom& rng) {
    out.assign(n_samp, 0.0);
    std::size_t n = 0;
    std::size_t k = 0;
    while (n < n_samp) {
        const double f0 = at(kF0, n), jitter = at(kJitter, n);
        out[n] = (k % 2 == 1) ? std::max(0.0, 1.0 - at(kSHR, n)) : 1.0;
        const double f = f0 <= 1.0 ? 1.0 : f0;
        double period = fs / f;
        if (jitter > 0.0) period *= 1.0 + (rng.uniform() - 0.5) * 2.0 * jitter / 100.0;
        const double step = std::max(1.0, round_half_even(period));
        n += static_cast<std::size_t>(std::min(step, static_cast<double>(n_samp)));
        ++k;
    }
}
}  // namespace

void Impulse::pulses(std::span<const double> F0, std::span<const double> jitter, std::span<const double> shr,
                     KlattRandom& rng) {
    auto at = [&](std::size_t id, std::size_t n) { return id == kF0 ? F0[n] : id == kJitter ? jitter[n] : shr[n]; };
    pulse_train(output, F0.size(), mast_.params.FS, at, rng);
}

void Impulse::pulses(KlattRandom& rng) {
    auto at = [this](std::size_t id, std::size_t n) { return mast_.control_at(id, n); };
    pulse_train(output, mast_.params.N_SAMP, mast_.params.FS, at, rng);
}

void Firstdiff::clean() {
    primed_ = false;
    x1_ = 0.0;
}

void Firstdiff::differentiate() {
    output.resize(input.size());
    for (std::size_t n = 0; n < output.size(); ++n) {
        output[n] = primed_ ? input[n] - x1_ : 0.0;
        x1_ = input[n];
        primed_ = true;
    }
    send();
}

void Lowpass::clean() {
    primed_ = false;
    x1_ = 0.0;
}

void Lowpass::filter() {
    output.resize(input.size());
    for (std::size_t n = 0; n < output.size(); ++n) {
        output[n] = primed_ ? input[n] + x1_ : input[n];
        x1_ = input[n];
        primed_ = true;
    }
    send();
}

double SpectralTilt::coefficient(double s, double fs) {
    if (s <= TILT_MIN_SLOPE_DB) return 0.0;
    const double w = 2.0 * kPi * TILT_REFERENCE_HZ / fs;
    const double k = 1.0 - std::cos(w);
    const double g = std::pow(10.0, -s / 20.0);
    const double a2 = 1.0 - g * g;
    const double b2 = 2.0 * k * g * g;
    const double c2 = -2.0 * k * g * g;
    const double x = (-b2 + std::sqrt(b2 * b2 - 4.0 * a2 * c2)) / (2.0 * a2);
    return std::clamp(1.0 - x, 0.0, TILT_MAX_POLE);
}

void SpectralTilt::clean() {
    primed_ = false;
    y1_ = last_slope_ = a_ = 0.0;
}

void SpectralTilt::filter(std::span<const double> slope) {
    const double fs = mast_.params.FS;
    output.resize(input.size());
    for (std::size_t n = 0; n < output.size(); ++n) {
        if (!primed_ || slope[n] != last_slope_) {
            a_ = coefficient(slope[n], fs);
            last_slope_ = slope[n];
            primed_ = true;
        }
        const double y = (1.0 - a_) * input[n] + a_ * y1_;
        output[n] = y;
        y1_ = y;
    }
    send();
}

void Normalizer::normalize() {
    output.resize(input.size());
    double peak = 0.0;
    for (double v : input) peak = std::max(peak, std::abs(v));
    for (std::size_t n = 0; n < output.size(); ++n) output[n] = peak > 1e-10 ? input[n] / peak : input[n];
    send();
}

void Noisegen::generate(KlattRandom& rng) {
    draw(rng);
    send();
}

void Noisegen::draw(KlattRandom& rng) {
    output.resize(mast_.params.N_SAMP);
    for (double& v : output) v = rng.normal();
}

void Noisegen::send_range(std::size_t begin, std::size_t n) {
    for (KlattComponent* dest : dests) dest->receive(std::span<const double>(output).subspan(begin, n));
}

Switch::Switch(KlattSynth& mast) : KlattComponent(mast), output1(output.size(), 0.0) {}

void Switch::operate(std::span<const double> choice) {
    output.resize(input.size());
    output1.resize(input.size());
    for (std::size_t n = 0; n < input.size(); ++n) {
        output[n] = choice[n] == 0.0 ? input[n] : 0.0;
        output1[n] = choice[n] == 1.0 ? input[n] : 0.0;
    }
    send();
}

void Switch::send() {
    if (!dests.empty()) dests[0]->receive(output);
    if (dests.size() > 1) dests[1]->receive(output1);
}

void Switch::begin_block(std::size_t n) {
    KlattComponent::begin_block(n);
    output1.resize(n);
}

// ---- sections -----------------------------------------------------------

void KlattSection::connect(std::initializer_list<KlattSection*> sections) {
    for (KlattSection* section : sections) {
        section->ins.push_back(std::make_unique<Buffer>(mast_));
        auto port = std::make_unique<Buffer>(mast_);
        port->dests.push_back(section->ins.back().get());
        outs.push_back(std::move(port));
    }
}

void KlattSection::process_ins() {
    for (auto& port : ins) port->process();
}

void KlattSection::process_outs() {
    for (auto& port : outs) port->process();
}

void KlattSection::run() {
    process_ins();
    do_();
    process_outs();
}

void KlattSection::begin_block(std::size_t n) {
    for (auto& port : ins) port->begin_block(n);
    for (KlattComponent* component : components) component->begin_block(n);
    for (auto& port : outs) port->begin_block(n);
}

KlattVoice1980::KlattVoice1980(KlattSynth& mast) : KlattSection(mast) {
    const double fs = mast.params.FS;
    impulse = make<Impulse>();
    rgp = make<Resonator>();
    rgz = make<Resonator>(true);
    rgs = make<Resonator>();
    av = make<SourceAmplifier>(REFERENCE_RMS / voice_reference_rms(fs));
    avs = make<SourceAmplifier>(REFERENCE_RMS / voice_reference_rms(fs, true));
    mixer = make<Mixer>();
    tilt = make<SpectralTilt>();
    switch_ = make<Switch>();
}

void KlattVoice1980::patch() {
    impulse->connect({rgp});
    rgp->connect({rgz, rgs});
    rgz->connect({av});
    rgs->connect({avs});
    av->connect({mixer});
    avs->connect({mixer});
    mixer->connect({tilt});
    tilt->connect({switch_});
    switch_->connect({outs.at(0).get(), outs.at(1).get()});
}

void KlattVoice1980::prepare() {
    const auto& p = mast_.params;
    KlattRandom& rng = mast_.rng();
    impulse->pulses(rng);
    // The perturbation draws its values whatever the shimmer, so that the
    // draws that follow do not depend on it.
    av_draws.resize(p.N_SAMP);
    for (double& u : av_draws) u = rng.uniform();
}

void KlattVoice1980::do_() {
    const KlattSynth& m = mast_;
    impulse->send_range(m.block_begin(), m.block_length());
    rgp->resonate(m.control(kFGP), m.control(kBGP));
    rgz->resonate(m.control(kFGZ), m.control(kBGZ));
    rgs->resonate(m.control(kFGP), m.control(kBGS));
    {
        const auto level = m.control(kAV);
        const auto shimmer = m.control(kShimmer);
        const auto draws = m.block(av_draws);
        perturbed_av.resize(level.size());
        for (std::size_t n = 0; n < level.size(); ++n)
            perturbed_av[n] = level[n] + (draws[n] - 0.5) * 2.0 * shimmer[n];
    }
    av->amplify(perturbed_av);
    avs->amplify(m.control(kAVS));
    mixer->mix();
    tilt->filter(m.control(kSlope));
    switch_->operate(m.control(kSW));
}

KlattNoise1980::KlattNoise1980(KlattSynth& mast) : KlattSection(mast) {
    noisegen = make<Noisegen>();
    lowpass = make<Lowpass>();
    amp = make<Amplifier>();
}

void KlattNoise1980::patch() {
    noisegen->connect({lowpass});
    lowpass->connect({amp});
    amp->connect({outs.at(0).get(), outs.at(1).get()});
}

void KlattNoise1980::prepare() { noisegen->draw(mast_.rng()); }

void KlattNoise1980::do_() {
    noisegen->send_range(mast_.block_begin(), mast_.block_length());
    lowpass->filter();
    amp->amplify(NOISE_LEVEL_DB);
}

KlattCascade1980::KlattCascade1980(KlattSynth& mast) : KlattSection(mast) {
    ah = make<SourceAmplifier>(kNoiseSourceScale);
    mixer = make<Mixer>();
    rnp = make<Resonator>();
    rnz = make<Resonator>(true);
    for (int k = 0; k < mast.params.N_FORM; ++k) formants.push_back(make<Resonator>());
}

void KlattCascade1980::patch() {
    ins.at(0)->connect({mixer});
    ins.at(1)->connect({ah});
    ah->connect({mixer});
    mixer->connect({rnp});
    rnp->connect({rnz});
    rnz->connect({formants.front()});
    for (std::size_t k = 0; k + 1 < formants.size(); ++k) formants[k]->connect({formants[k + 1]});
    formants.back()->connect({outs.at(0).get()});
}

void KlattCascade1980::do_() {
    const KlattSynth& m = mast_;
    ah->amplify(m.control(kAH));
    mixer->mix();
    rnp->resonate(m.control(kFNP), m.control(kBNP));
    rnz->resonate(m.control(kFNZ), m.control(kBNZ));
    for (std::size_t k = 0; k < formants.size(); ++k)
        formants[k]->resonate(m.control(klatt_formant_control(k)), m.control(klatt_bandwidth_control(k)));
}

KlattParallel1980::KlattParallel1980(KlattSynth& mast) : KlattSection(mast) {
    af = make<SourceAmplifier>(kNoiseSourceScale);
    a1 = make<Amplifier>();
    r1 = make<Resonator>();
    first_diff = make<Firstdiff>();
    mixer = make<Mixer>();
    an = make<Amplifier>();
    rnp = make<Resonator>();
    a2 = make<Amplifier>();
    r2 = make<Resonator>();
    a3 = make<Amplifier>();
    r3 = make<Resonator>();
    a4 = make<Amplifier>();
    r4 = make<Resonator>();
    a5 = make<Amplifier>();
    r5 = make<Resonator>();
    output_mixer = make<Mixer>();
}

void KlattParallel1980::patch() {
    ins.at(1)->connect({af});
    ins.at(0)->connect({a1, first_diff});
    af->connect({mixer, a5});
    first_diff->connect({mixer});
    mixer->connect({an, a2, a3, a4});
    a1->connect({r1});
    an->connect({rnp});
    a2->connect({r2});
    a3->connect({r3});
    a4->connect({r4});
    a5->connect({r5});
    for (KlattComponent* r : {static_cast<KlattComponent*>(r1), static_cast<KlattComponent*>(r2),
                              static_cast<KlattComponent*>(r3), static_cast<KlattComponent*>(r4),
                              static_cast<KlattComponent*>(r5), static_cast<KlattComponent*>(rnp)})
        r->connect({output_mixer});
    output_mixer->connect({outs.at(0).get()});
}

void KlattParallel1980::do_() {
    const KlattSynth& m = mast_;
    if (idle) {
        output_mixer->output.assign(m.block_length(), 0.0);
        output_mixer->send();
        return;
    }
    auto ff = [&](std::size_t k) { return m.control(klatt_formant_control(k)); };
    auto bw = [&](std::size_t k) { return m.control(klatt_bandwidth_control(k)); };
    af->amplify(m.control(kAF));
    a1->amplify(m.control(kA1));
    r1->resonate(ff(0), bw(0));
    first_diff->differentiate();
    mixer->mix();
    an->amplify(m.control(kAN));
    rnp->resonate(m.control(kFNP), m.control(kBNP));
    a2->amplify(m.control(kA2));
    r2->resonate(ff(1), bw(1));
    a3->amplify(m.control(kA3));
    r3->resonate(ff(2), bw(2));
    a4->amplify(m.control(kA4));
    r4->resonate(ff(3), bw(3));
    a5->amplify(m.control(kA5));
    r5->resonate(ff(4), bw(4));
    output_mixer->mix();
}

KlattRadiation1980::KlattRadiation1980(KlattSynth& mast) : KlattSection(mast) {
    mixer = make<Mixer>();
    firstdiff = make<Firstdiff>();
}

void KlattRadiation1980::patch() {
    ins.at(0)->connect({mixer});
    ins.at(1)->connect({mixer});
    mixer->connect({firstdiff});
    firstdiff->connect({outs.at(0).get()});
}

void KlattRadiation1980::do_() {
    mixer->mix();
    firstdiff->differentiate();
}

OutputModule::OutputModule(KlattSynth& mast) : KlattSection(mast) {
    mixer = make<Mixer>();
}

void OutputModule::patch() { ins.at(0)->connect({mixer}); }

void OutputModule::do_() {
    mixer->mix();
    std::copy(mixer->output.begin(), mixer->output.end(),
              output.begin() + static_cast<std::ptrdiff_t>(mast_.block_begin()));
}

// ---- the synthesizer ----------------------------------------------------

void KlattSynth::setup() {
    output = signal_buffer(params.N_SAMP);
    if (params.VER != KLATT_1980_VERSION) {
        std::cerr << UNSUPPORTED_VERSION_MESSAGE << '\n';
        return;
    }
    if (params.N_FORM < 5 || static_cast<int>(params.FF.size()) < params.N_FORM ||
        static_cast<int>(params.BW.size()) < params.N_FORM)
        throw std::invalid_argument("klatt_formant_count");
    auto add = [this](std::unique_ptr<KlattSection> section) {
        KlattSection* raw = section.get();
        owned_.push_back(std::move(section));
        sections.push_back(raw);
        return raw;
    };
    voice = static_cast<KlattVoice1980*>(add(std::make_unique<KlattVoice1980>(*this)));
    noise = static_cast<KlattNoise1980*>(add(std::make_unique<KlattNoise1980>(*this)));
    cascade = static_cast<KlattCascade1980*>(add(std::make_unique<KlattCascade1980>(*this)));
    parallel = static_cast<KlattParallel1980*>(add(std::make_unique<KlattParallel1980>(*this)));
    radiation = static_cast<KlattRadiation1980*>(add(std::make_unique<KlattRadiation1980>(*this)));
    output_module = static_cast<OutputModule*>(add(std::make_unique<OutputModule>(*this)));
    voice->connect({cascade, parallel});
    noise->connect({cascade, parallel});
    cascade->connect({radiation});
    parallel->connect({radiation});
    radiation->connect({output_module});
    for (KlattSection* section : sections) section->patch();
}

KlattRandom& KlattSynth::rng() {
    if (rng_ == nullptr) throw std::logic_error("klatt synthesizer used outside run");
    return *rng_;
}

std::span<const double> KlattSynth::block(const std::vector<double>& track) const {
    return std::span<const double>(track).subspan(block_begin_, block_length_);
}

std::span<const double> KlattSynth::control(std::size_t id) const {
    if (id < from_source_.size() && from_source_[id]) return std::span<const double>(computed_[id]).first(block_length_);
    return block(params.track(id));
}

bool KlattSynth::parallel_is_idle() const {
    if (!params.source) return false;
    auto bounded = [&](std::size_t id, double& lo, double& hi) {
        return id < from_source_.size() && from_source_[id] && params.source->bounds(id, lo, hi) && std::isfinite(lo) &&
               std::isfinite(hi);
    };
    double lo = 0.0, hi = 0.0;
    // No input: the voicing switch never sends to the branch, frication is off.
    if (!bounded(kSW, lo, hi) || (lo <= 1.0 && hi >= 1.0)) return false;
    if (!bounded(kAF, lo, hi) || hi > 0.0) return false;
    // Finite gains and coefficients, so that zeros stay zeros.
    for (std::size_t id : {kA1, kA2, kA3, kA4, kA5, kAN})
        if (!bounded(id, lo, hi) || hi > 1000.0) return false;
    for (std::size_t k = 0; k < 5; ++k) {
        if (!bounded(klatt_formant_control(k), lo, hi)) return false;
        if (!bounded(klatt_bandwidth_control(k), lo, hi) || lo < 0.0) return false;
    }
    if (!bounded(kFNP, lo, hi)) return false;
    if (!bounded(kBNP, lo, hi) || lo < 0.0) return false;
    return true;
}

double KlattSynth::control_at(std::size_t id, std::size_t n) const {
    if (id < from_source_.size() && from_source_[id]) {
        double v = 0.0;
        params.source->fill(id, n, 1, &v);
        return v;
    }
    return params.track(id).at(n);
}

void KlattSynth::run(KlattRandom& rng) {
    if (!ready()) throw std::logic_error(UNSUPPORTED_VERSION_MESSAGE);
    const std::size_t n_samp = params.N_SAMP;
    for (KlattSection* section : sections)
        for (KlattComponent* component : section->components) component->clean();
    output_module->output.assign(n_samp, 0.0);
    // Controls without a whole-record track come from the record's source,
    // one block at a time.
    const std::size_t controls = klatt_formant_control(static_cast<std::size_t>(params.N_FORM));
    from_source_.assign(controls, false);
    computed_.resize(controls);
    for (std::size_t id = 0; id < controls; ++id) {
        if (params.track(id).size() >= n_samp) continue;
        if (!params.source) throw std::invalid_argument("klatt_track_length");
        from_source_[id] = true;
    }
    parallel->idle = parallel_is_idle();
    rng_ = &rng;
    try {
        // The random sources first, in their fixed order, over the whole record.
        for (KlattSection* section : sections) section->prepare();
        const std::size_t step = block_size == 0 ? std::max<std::size_t>(n_samp, 1) : block_size;
        for (std::size_t begin = 0; begin < n_samp; begin += step) {
            block_begin_ = begin;
            block_length_ = std::min(step, n_samp - begin);
            for (std::size_t id = 0; id < controls; ++id) {
                if (!from_source_[id]) continue;
                computed_[id].resize(block_length_);
                params.source->fill(id, begin, block_length_, computed_[id].data());
            }
            for (KlattSection* section : sections) section->begin_block(block_length_);
            for (KlattSection* section : sections) section->run();
        }
    } catch (...) {
        rng_ = nullptr;
        throw;
    }
    rng_ = nullptr;
    output.assign(output_module->output.begin(), output_module->output.end());
}

std::unique_ptr<KlattSynth> klatt_make(KlattParam1980 params) {
    auto synth = std::make_unique<KlattSynth>(std::move(params));
    KlattParam1980& p = synth->params;
    p.FF.resize(static_cast<std::size_t>(std::min<int>(p.N_FORM, static_cast<int>(p.FF.size()))));
    p.BW.resize(static_cast<std::size_t>(std::min<int>(p.N_FORM, static_cast<int>(p.BW.size()))));
    synth->setup();
    return synth;
}

}  // namespace phonetic_core::synthesis::klatt
