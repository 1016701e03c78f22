/*
 * Makes a linear time code signal as unsigned 8-bit samples, with optional faults in the code and
 * in the sound. The parsers turn text into settings; the constructor checks them and prepares
 * libltc's encoder, the noise and the filters. From then on generate calls code, which walks the
 * segments, has a frame encoded into pending_ whenever the last one is used up and copies it out,
 * and impair then alters the copied samples. position_ counts the samples made or skipped and
 * drives segment ends, marks and the phases of hum, buzz and wow, so the code does not depend on
 * how the calls divide it.
 */
#include "common/LtcSignal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "common/Text.h"

namespace dravo {

namespace {

// Peak amplitude of a full-scale unsigned 8-bit signal, in sample steps.
constexpr double kFullScale = 127.0;
constexpr double kPi = 3.14159265358979323846;
// The centre of the unsigned 8-bit range: silence.
constexpr uint8_t kCentre = 128;
// 23.976 and 29.97 non-drop: 24 and 30 fps code at this speed.
constexpr double kPulldown = 1000.0 / 1001.0;

// The frames a second the code runs at: drop-frame's 29.97 is 30000/1001
// (29.97 itself would run a millionth slow, 0.6 ms in ten minutes).
double exactFps(double fps) {
    return fps == 29.97 ? 30000.0 / 1001.0 : fps;
}

}  // namespace

// One step of a filter that turns white noise pink: six one-pole sections side by side plus a
// direct share of the input. b is the filter's memory and must be kept from sample to sample.
double pinkStep(std::array<double, 7>& b, double white) {
    b[0] = 0.99886 * b[0] + white * 0.0555179;
    b[1] = 0.99332 * b[1] + white * 0.0750759;
    b[2] = 0.96900 * b[2] + white * 0.1538520;
    b[3] = 0.86650 * b[3] + white * 0.3104856;
    b[4] = 0.55000 * b[4] + white * 0.5329522;
    b[5] = -0.7616 * b[5] - white * 0.0168980;
    // The sum comes before b[6] is renewed, so b[6] adds the previous call's white value, not this
    // one's.
    const double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + white * 0.5362;
    b[6] = white * 0.115926;
    return pink;
}

// Leaves out untouched on failure. The frame may be up to 29 at any rate, as the rate is not known
// here, and a ';' before it does not select drop-frame.
bool parseTimecode(const std::string& text, HMSF& out) {
    int h = 0, m = 0, s = 0, f = 0;
    char sep1 = 0, sep2 = 0, sep3 = 0;
    int consumed = 0;
    // %n tells how far the scan came, so text behind the code is refused: "01:02:03:04x" fills all
    // seven fields but stops at 11 of 12 characters. %2d also takes a sign, hence the tests for
    // negative values below.
    if (std::sscanf(text.c_str(), "%2d%c%2d%c%2d%c%2d%n", &h, &sep1, &m, &sep2, &s, &sep3, &f,
                    &consumed) != 7 ||
        static_cast<std::size_t>(consumed) != text.size()) {
        return false;
    }
    if (sep1 != ':' || sep2 != ':' || (sep3 != ':' && sep3 != '.' && sep3 != ';')) {
        return false;
    }
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59 || f < 0 || f > 29) {
        return false;
    }
    out = HMSF(h, m, s, f);
    return true;
}

// fps gets exactly the literals that the constructor and exactFps compare with ==, so a rate added
// here must be added there too.
bool parseFrameRate(const std::string& text, double& fps) {
    if (text == "24" || text == "25" || text == "30") {
        fps = std::stod(text);
        return true;
    }
    if (text == "29.97" || text == "df") {
        fps = 29.97;
        return true;
    }
    return false;
}

const char* const kCodeStyleUsage =
    "parity kept|never|wrong, user_bits zero|random|date, colour_frame 0|1, drop_flag 0|1, "
    "pulldown 0|1, rise MICROSECONDS (0 to 200), jitter PER_CENT (0 to 5)";

// Returns false for a key that is no code style, so the caller can tell it from a bad value, which
// throws. A throw leaves c as it was, since the value is checked before it is stored.
bool setCodeStyle(LtcSignalConfig& c, const std::string& key, const std::string& value) {
    using Config = LtcSignalConfig;
    // The index of value among names (in the order of the setting's enum), or
    // what is said of the key.
    const auto choice = [&](std::initializer_list<const char*> names, const char* said) {
        int i = 0;
        for (const char* name : names) {
            if (value == name) {
                return i;
            }
            ++i;
        }
        throw std::invalid_argument(key + " must be " + said);
    };
    const auto flag = [&](bool& out) { out = choice({"0", "1"}, "0 or 1") == 1; };
    if (key == "parity") {
        c.parity =
            static_cast<Config::Parity>(choice({"kept", "never", "wrong"}, "kept, never or wrong"));
    } else if (key == "user_bits") {
        c.userBits = static_cast<Config::UserBits>(
            choice({"zero", "random", "date"}, "zero, random or date"));
    } else if (key == "colour_frame") {
        flag(c.colourFrame);
    } else if (key == "drop_flag") {
        flag(c.dropFrameFlag);
    } else if (key == "pulldown") {
        flag(c.pulldown);
    } else if (key == "rise" || key == "jitter") {
        const double top = key == "rise" ? 200.0 : 5.0;
        const auto v = parseNumber(value.c_str(), 0.0, top);
        if (!v) {
            throw std::invalid_argument(key + " must be a number from 0 to " +
                                        (key == "rise" ? "200" : "5"));
        }
        (key == "rise" ? c.riseMicros : c.jitterPercent) = *v;
    } else {
        return false;
    }
    return true;
}

// Splits the text at ';' or ',' and lets finish check and store each piece. "01:00:00:00 10 x2, on
// 5, pause 3" gives ten seconds of code at double speed, five that continue the count and three of
// silence. On failure error says why, and out may already hold the segments before the bad one.
bool parseSegments(const std::string& text, std::vector<LtcSegment>& out, std::string& error) {
    out.clear();
    std::string item;
    const auto finish = [&](const std::string& raw) {
        std::string s = raw;
        trim(s);
        if (s.empty()) {
            error = "an empty segment";
            return false;
        }
        const auto blank = s.find_first_of(" \t");
        if (blank == std::string::npos) {
            error =
                "segment '" + s +
                "' has no length (\"hh:mm:ss:ff SECONDS\", \"on SECONDS\" or \"pause SECONDS\")";
            return false;
        }
        std::string head = s.substr(0, blank);
        std::string length = s.substr(blank + 1);
        trim(length);
        LtcSegment segment;
        if (head == "pause") {
            segment.pause = true;
        } else if (head == "on") {
            segment.onward = true;
        } else if (!parseTimecode(head, segment.start)) {
            error = "invalid time code '" + head + "'";
            return false;
        }
        const auto speedAt = length.find_first_of(" \t");
        // The speed is cut off before the length is parsed: "10 x2" leaves "10" in length and "x2"
        // in speed.
        if (speedAt != std::string::npos && !segment.pause) {
            std::string speed = length.substr(speedAt + 1);
            length.resize(speedAt);
            trim(speed);
            const auto x = speed.size() > 1 && speed[0] == 'x'
                               ? parseNumber(speed.c_str() + 1, 0.25, 4.0)
                               : std::nullopt;
            if (!x) {
                error = "invalid speed '" + speed + "' (x0.25 to x4)";
                return false;
            }
            segment.speed = *x;
        }
        const auto seconds = parseNumber(length.c_str(), 0.0, 86400.0);
        // The range passed to parseNumber begins at 0, so a length of zero needs its own test.
        if (!seconds || *seconds <= 0.0) {
            error = "invalid length '" + length + "' (seconds, more than 0, at most 86400)";
            return false;
        }
        segment.seconds = *seconds;
        out.push_back(segment);
        return true;
    };
    for (char c : text) {
        if (c == ';' || c == ',') {
            if (!finish(item)) {
                return false;
            }
            item.clear();
        } else {
            item += c;
        }
    }
    // The last piece has no separator behind it. An empty text or a separator at the end therefore
    // fails as an empty segment.
    if (!finish(item)) {
        return false;
    }
    if (out.size() > kMaxSegments) {
        error = "more than " + std::to_string(kMaxSegments) + " segments";
        return false;
    }
    return true;
}

// Checks the whole configuration before using it and throws std::invalid_argument on the first bad
// value. The range tests are written as a negated "inside", so that a NaN, for which every
// comparison is false, is refused too.
LtcSignal::LtcSignal(const LtcSignalConfig& c) {
    const bool validFps = c.fps == 24.0 || c.fps == 25.0 || c.fps == 29.97 || c.fps == 30.0;
    if (!validFps) {
        throw std::invalid_argument("frame rate must be 24, 25, 29.97 or 30");
    }
    if (!(c.sampleRate >= 8000.0 && c.sampleRate <= 192000.0)) {
        throw std::invalid_argument("sample rate must be 8000 to 192000");
    }
    if (!(c.levelDb >= -42.0 && c.levelDb <= 0.0)) {
        throw std::invalid_argument("level must be -42 to 0 dBFS");
    }
    if (!(c.speed >= 0.1 && c.speed <= 5.0)) {
        throw std::invalid_argument("speed must be 0.1 to 5");
    }
    if (!(c.humDb <= 0.0) || !(c.noiseDb <= 0.0)) {
        throw std::invalid_argument("hum and noise must be at most 0 dBFS");
    }
    if (!(c.buzzDb <= 0.0)) {
        throw std::invalid_argument("buzz must be at most 0 dBFS");
    }
    if (!(c.noiseSnrDb == LtcSignalConfig::kOff || (c.noiseSnrDb >= -20 && c.noiseSnrDb <= 100))) {
        throw std::invalid_argument("noise SNR must be -20 to 100 dB");
    }
    if (!(c.wowPercent >= 0.0 && c.wowPercent <= 10.0) || !(c.wowHz >= 0.1 && c.wowHz <= 200.0)) {
        throw std::invalid_argument("wow must be 0 to 10 per cent at 0.1 to 200 Hz");
    }
    if (!(c.humHz >= 10.0 && c.humHz <= 2000.0)) {
        throw std::invalid_argument("hum frequency must be 10 to 2000 Hz");
    }
    if (!(c.buzzHz >= 50.0 && c.buzzHz <= 1000.0)) {
        throw std::invalid_argument("buzz frequency must be 50 to 1000 Hz");
    }
    if (!(c.dcOffset >= -127.0 && c.dcOffset <= 127.0)) {
        throw std::invalid_argument("DC offset must be -127 to 127 sample steps");
    }
    // Half the sample rate is the highest frequency the samples can carry, so it bounds the
    // filters here and the buzz harmonics below.
    const double nyquist = c.sampleRate / 2.0;
    if (!(c.bandLowHz == 0.0 || (c.bandLowHz >= 10.0 && c.bandLowHz < nyquist)) ||
        !(c.bandHighHz == 0.0 || (c.bandHighHz >= 100.0 && c.bandHighHz < nyquist))) {
        throw std::invalid_argument(
            "band limits must be 0 (none) or from 10 Hz (low) and 100 Hz (high) to below half "
            "the sample rate");
    }
    if (c.bandLowHz > 0.0 && c.bandHighHz > 0.0 && !(c.bandLowHz < c.bandHighHz)) {
        throw std::invalid_argument("the band's low limit must be below its high limit");
    }
    if (!(c.riseMicros >= 0.0 && c.riseMicros <= 200.0) ||
        !(c.jitterPercent >= 0.0 && c.jitterPercent <= 5.0)) {
        throw std::invalid_argument("rise must be 0 to 200 us and jitter 0 to 5 per cent");
    }
    if (c.pulldown && c.fps != 24.0 && c.fps != 30.0) {
        throw std::invalid_argument("pulldown plays 24 or 30 fps code");
    }
    if (c.segments.size() > kMaxSegments) {
        throw std::invalid_argument("at most " + std::to_string(kMaxSegments) + " segments");
    }
    for (const LtcSegment& s : c.segments) {
        if (!(s.seconds > 0.0 && s.seconds <= 86400.0)) {
            throw std::invalid_argument("a segment lasts more than 0 and at most 86400 seconds");
        }
    }
    config_ = c;
    // Decibels to sample steps: -20 dBFS gives 127 * 0.1 = 12.7. At kOff the amplitude is 0, which
    // impair takes as no hum.
    humAmplitude_ =
        c.humDb > LtcSignalConfig::kOff ? kFullScale * std::pow(10.0, c.humDb / 20.0) : 0.0;
    if (c.buzzDb > LtcSignalConfig::kOff) {
        buzzAmplitude_ = kFullScale * std::pow(10.0, c.buzzDb / 20.0);
        // The cast rounds down, so the highest harmonic stays within the limit: up to 4000 Hz a
        // 300 Hz buzz gets 13 harmonics, the last at 3900 Hz.
        buzzHarmonics_ =
            static_cast<int>(std::min(LtcSignalConfig::kBuzzTopHz, nyquist) / c.buzzHz);
    }
    noiseRng_.seed(c.noiseSeed);
    double noiseRms =
        c.noiseDb > LtcSignalConfig::kOff ? kFullScale * std::pow(10.0, c.noiseDb / 20.0) : 0.0;
    // A signal-to-noise ratio replaces noiseDb and follows the code's level: -10 dBFS code with 20
    // dB gives noise at -30 dBFS, about 4 steps RMS.
    if (c.noiseSnrDb > LtcSignalConfig::kOff) {
        noiseRms = kFullScale * std::pow(10.0, (c.levelDb - c.noiseSnrDb) / 20.0);
    }
    noise_ = std::normal_distribution<double>(0.0, noiseRms);
    // Scales pink noise to the same RMS as the white noise it is made from. The generator is a
    // local one, so the noise sequence of noiseSeed is not used up, and the filter's memory is
    // cleared afterwards.
    if (c.pinkNoise) {
        // The filter's gain on white noise, measured once on noise of its own.
        std::mt19937 rng(1);
        std::normal_distribution<double> unit(0.0, 1.0);
        double power = 0.0;
        constexpr int kCalibration = 1 << 16;
        for (int i = 0; i < kCalibration; ++i) {
            const double p = pinkStep(pink_, unit(rng));
            if (i >= kCalibration / 4) {  // once the filter has settled
                power += p * p;
            }
        }
        // The mean is over the last three quarters, 65536 - 16384 = 49152 samples, the ones that
        // were added up.
        pinkGain_ = 1.0 / std::sqrt(power / (kCalibration - kCalibration / 4));
        pink_ = {};
    }
    // Each limit takes two stages. With both set, the low limit uses stages 0 and 1 and the high
    // limit 2 and 3, and impair runs them in that order.
    if (c.bandLowHz > 0.0) {
        designButterworth4(&band_[bandStages_], c.bandLowHz, c.sampleRate, true);
        bandStages_ += 2;
    }
    if (c.bandHighHz > 0.0) {
        designButterworth4(&band_[bandStages_], c.bandHighHz, c.sampleRate, false);
        bandStages_ += 2;
    }
    // Lets generate leave out the whole per-sample pass when it would change nothing.
    impaired_ = humAmplitude_ > 0.0 || buzzAmplitude_ > 0.0 || noise_.stddev() > 0.0 ||
                c.dcOffset != 0.0 || bandStages_ > 0;
    standard_ = c.fps == 25.0 ? LTC_TV_625_50 : (c.fps == 24.0 ? LTC_TV_FILM_24 : LTC_TV_525_60);
    encoder_.reset(ltc_encoder_create(c.sampleRate, exactFps(c.fps), standard_, 0));
    if (!encoder_) {
        throw std::bad_alloc();
    }
    ltc_encoder_set_filter(encoder_.get(), c.riseMicros);
    // User bits and jitter draw from a generator of their own, so switching them on does not shift
    // the noise sequence.
    styleRng_.seed(c.noiseSeed + 1);
    setSpeed(c.speed);
    // The longest frame: the slowest speed of the programme, wow and jitter.
    double slowest = c.speed;
    for (const LtcSegment& s : c.segments) {
        slowest = s.speed > 0.0 ? std::min(slowest, s.speed) : slowest;
    }
    // Sizes the buffer for the slowest frame, but never below one at normal speed. At 48000 Hz and
    // 25 fps, half speed needs 48000 / 12.5 = 3840 samples instead of 1920.
    slowest = std::min(1.0, slowest * (1.0 - c.wowPercent / 100.0) *
                                (1.0 - c.jitterPercent / 100.0) * (c.pulldown ? kPulldown : 1.0));
    ltc_encoder_set_buffersize(encoder_.get(), c.sampleRate, exactFps(c.fps) * slowest);
    ltc_encoder_set_volume(encoder_.get(), c.levelDb);
    pending_.reserve(static_cast<std::size_t>(c.sampleRate / (exactFps(c.fps) * slowest)) + 64);
    if (c.segments.empty()) {
        setTimecode(c.start);
        // Without segments the code runs from c.start with no end.
        segmentEnd_ = std::numeric_limits<uint64_t>::max();
    } else {
        startSegment(0);
    }
}

LtcSignal::~LtcSignal() = default;

// Sets the speed for the frames encoded from now on; samples already in pending_ keep theirs.
// Double speed gives a byteSpeed_ of 0.5, and pulldown alone gives 1.001.
void LtcSignal::setSpeed(double speed) {
    speed_ = speed * (config_.pulldown ? kPulldown : 1.0);
    // The encoder's speed argument stretches a byte: above 1 is slower.
    byteSpeed_ = 1.0 / speed_;
}

void LtcSignal::setTimecode(const HMSF& start) {
    SMPTETimecode tc{};
    // Six bytes: the five characters and the closing NUL.
    std::memcpy(tc.timezone, "+0000", 6);
    tc.hours = static_cast<unsigned char>(start.hours);
    tc.mins = static_cast<unsigned char>(start.minutes);
    tc.secs = static_cast<unsigned char>(start.seconds);
    tc.frame = static_cast<unsigned char>(start.frames);
    ltc_encoder_set_timecode(encoder_.get(), &tc);
    // The time code structure has no field for the drop-frame flag, so it is set in the encoder's
    // frame, after the code has been written there.
    LTCFrame f;
    ltc_encoder_get_frame(encoder_.get(), &f);
    f.dfbit = config_.fps == 29.97 ? 1 : 0;
    ltc_encoder_set_frame(encoder_.get(), &f);
}

// Enters the segment at index from the current position and drops what is left of the frame
// before. Past the last segment the signal is silence without end.
void LtcSignal::startSegment(std::size_t index) {
    segment_ = index;
    pending_.clear();
    pendingPos_ = 0;
    if (index >= config_.segments.size()) {
        silent_ = true;  // the programme is over
        segmentEnd_ = std::numeric_limits<uint64_t>::max();
        return;
    }
    const LtcSegment& s = config_.segments[index];
    // The length counts from where the segment really begins, so a frame that ran on delays what
    // follows. A length that rounds to 0 samples is passed over by the next turn of the loop in
    // code.
    segmentEnd_ = position_ + static_cast<uint64_t>(std::llround(s.seconds * config_.sampleRate));
    silent_ = s.pause;
    // An "on" segment keeps the encoder's code, which already stands at the next frame, even after
    // a pause.
    if (!s.pause && !s.onward) {
        setTimecode(s.start);
    }
    // A segment speed that is not above 0 stands for the configured speed.
    setSpeed(s.speed > 0.0 ? s.speed : config_.speed);
}

// Tells whether the next segment continues the code, in which case the current frame is finished
// rather than cut. Without segments the answer is false.
bool LtcSignal::runsOn() const {
    return segment_ + 1 < config_.segments.size() && config_.segments[segment_ + 1].onward;
}

// Puts the configured user bits, flags and parity into the frame about to be encoded. It works on
// a copy of the encoder's frame, which has to be set back at the end to take effect.
void LtcSignal::styleFrame() {
    using Config = LtcSignalConfig;
    const Config& c = config_;
    if (c.parity == Config::Parity::Kept && c.userBits == Config::UserBits::Zero &&
        !c.colourFrame && !c.dropFrameFlag) {
        return;  // libltc's own frame
    }
    LTCFrame f;
    ltc_encoder_get_frame(encoder_.get(), &f);
    // Bit 27 at 24 and 30 fps, bit 59 at 25 fps is the polarity correction.
    const bool at25 = standard_ == LTC_TV_625_50;
    if (c.userBits == Config::UserBits::Random) {
        // One 32-bit draw fills the eight groups of four bits, the lowest bits first.
        const uint32_t bits = static_cast<uint32_t>(styleRng_());
        f.user1 = bits & 0xF;
        f.user2 = (bits >> 4) & 0xF;
        f.user3 = (bits >> 8) & 0xF;
        f.user4 = (bits >> 12) & 0xF;
        f.user5 = (bits >> 16) & 0xF;
        f.user6 = (bits >> 20) & 0xF;
        f.user7 = (bits >> 24) & 0xF;
        f.user8 = (bits >> 28) & 0xF;
    } else if (c.userBits == Config::UserBits::Date) {
        // 25 December 2026, BCD day, month, year, then an hour's zone.
        f.user1 = 5;
        f.user2 = 2;
        f.user3 = 2;
        f.user4 = 1;
        f.user5 = 6;
        f.user6 = 2;
        f.user7 = 0;
        f.user8 = 1;
        // The group flags: a date and time zone (flag 2) and a clock's time
        // (flag 1); flag 2 is bit 43 at 25 fps, bit 59 at the others.
        if (at25) {
            f.binary_group_flag_bit0 = 1;
        } else {
            f.binary_group_flag_bit2 = 1;
        }
        f.binary_group_flag_bit1 = 1;
    }
    f.col_frame = c.colourFrame ? 1 : 0;
    if (c.dropFrameFlag) {
        f.dfbit = 1;
    }
    const auto setCorrection = [&](unsigned bit) {
        if (at25) {
            f.binary_group_flag_bit2 = bit;
        } else {
            f.biphase_mark_phase_correction = bit;
        }
    };
    if (c.parity == Config::Parity::Never) {
        setCorrection(0);
    } else {
        // Must come after the other bits are set, because the correction bit depends on all of
        // them. Wrong parity is the right bit, worked out here and then inverted.
        ltc_frame_set_parity(&f, standard_);
        if (c.parity == Config::Parity::Wrong) {
            setCorrection((at25 ? f.binary_group_flag_bit2 : f.biphase_mark_phase_correction) ^ 1u);
        }
    }
    ltc_encoder_set_frame(encoder_.get(), &f);
}

// Encodes the frame at position_ into pending_ and moves the encoder on to the next code. Call it
// only when pending_ is used up, since its content is replaced and the mark takes position_ as the
// frame's first sample.
void LtcSignal::encodeNextFrame() {
    if (marks_ != nullptr) {
        SMPTETimecode tc{};
        ltc_encoder_get_timecode(encoder_.get(), &tc);
        LtcFrameMark mark;
        mark.code = HMSF(tc.hours, tc.mins, tc.secs, tc.frame);
        mark.dropFrame = config_.fps == 29.97;
        mark.first = position_;
        marks_->push_back(mark);
    }
    styleFrame();
    double frameSpeed = byteSpeed_;
    if (config_.jitterPercent > 0.0) {
        std::uniform_real_distribution<double> jitter(-config_.jitterPercent / 100.0,
                                                      config_.jitterPercent / 100.0);
        // One factor for the whole frame: at 2 per cent its length is multiplied by something from
        // 0.98 to 1.02.
        frameSpeed *= 1.0 + jitter(styleRng_);
    }
    if (config_.wowPercent > 0.0) {
        // The speed of each byte from the moment it begins.
        uint64_t at = position_;
        for (int i = 0; i < 10; ++i) {
            const double swing = 1.0 + config_.wowPercent / 100.0 *
                                           std::sin(2.0 * kPi * config_.wowHz *
                                                    static_cast<double>(at) / config_.sampleRate);
            // A faster moment gives a shorter byte. At 48000 Hz and 25 fps a byte lasts 192
            // samples, and a swing of 1.1 makes it about 174. at is moved by that length, so the
            // wow goes on smoothly through the frame.
            const double byteSpeed = frameSpeed / swing;
            ltc_encoder_encode_byte(encoder_.get(), i, byteSpeed);
            at += static_cast<uint64_t>(config_.sampleRate / exactFps(config_.fps) / 10.0 *
                                        byteSpeed);
        }
    } else if (frameSpeed == 1.0) {
        ltc_encoder_encode_frame(encoder_.get());
    } else {
        for (int i = 0; i < 10; ++i) {
            ltc_encoder_encode_byte(encoder_.get(), i, frameSpeed);
        }
    }
    ltcsnd_sample_t* buf = nullptr;
    // The last argument empties the encoder's buffer, so the next frame starts at its beginning.
    // The samples must therefore be copied before anything else is encoded.
    const int n = ltc_encoder_get_bufferptr(encoder_.get(), &buf, 1);
    pending_.assign(buf, buf + std::max(n, 0));
    pendingPos_ = 0;
    if (marks_ != nullptr) {
        // Cut where the segment ends, if it ends inside the frame and the
        // code does not run on.
        LtcFrameMark& mark = marks_->back();
        mark.whole = position_ + pending_.size();
        // If a frame covers samples 1920 to 3840 and the segment ends at 2400, end is 2400, or
        // 3840 when the code runs on.
        mark.end = runsOn() ? mark.whole : std::min<uint64_t>(mark.whole, segmentEnd_);
    }
    // Last, so that the mark and the samples above carry the same code.
    ltc_encoder_inc_timecode(encoder_.get());
}

// Makes n samples of the bare code, or only moves past them when out is null. Each turn either
// changes state (next segment, next frame) and tries again, or delivers one run that crosses
// neither a segment's end nor a frame's.
void LtcSignal::code(uint8_t* out, std::size_t n) {
    while (n > 0) {
        if (position_ >= segmentEnd_) {
            if (!silent_ && pendingPos_ < pending_.size() && runsOn()) {
                // The code runs on into the next segment from the frame's end.
                segmentEnd_ = position_ + (pending_.size() - pendingPos_);
            } else {
                startSegment(segment_ + 1);
                continue;
            }
        }
        const auto left = static_cast<std::size_t>(std::min<uint64_t>(n, segmentEnd_ - position_));
        std::size_t take = 0;
        if (silent_) {
            take = left;
            if (out != nullptr) {
                std::memset(out, kCentre, take);
            }
        } else {
            // Reached only outside a pause, so the time code does not advance during silence.
            if (pendingPos_ == pending_.size()) {
                encodeNextFrame();
                continue;
            }
            take = std::min(left, pending_.size() - pendingPos_);
            if (out != nullptr) {
                std::memcpy(out, pending_.data() + pendingPos_, take);
            }
            pendingPos_ += take;
        }
        if (out != nullptr) {
            out += take;
        }
        position_ += take;
        n -= take;
    }
}

void LtcSignal::generate(uint8_t* out, std::size_t n) {
    // Kept because code moves position_, while impair needs the position of out[0].
    const uint64_t first = position_;
    code(out, n);
    if (impaired_ && out != nullptr) {
        impair(out, n, first);
    }
}

// Call it once for each sample, in order: it advances the random generator and, for pink noise,
// the filter's memory.
double LtcSignal::noiseSample() {
    const double white = noise_(noiseRng_);
    return config_.pinkNoise ? pinkGain_ * pinkStep(pink_, white) : white;
}

// Alters the samples in place. The band filter comes first and so shapes the code alone; offset,
// hum, buzz and noise are added behind it.
void LtcSignal::impair(uint8_t* out, std::size_t n, uint64_t first) {
    const double humStep = 2.0 * kPi * config_.humHz / config_.sampleRate;
    const double buzzStep = 2.0 * kPi * config_.buzzHz / config_.sampleRate;
    for (std::size_t i = 0; i < n; ++i) {
        // The phases from the signal position, so skipping keeps them continuous.
        const auto at = static_cast<double>(first + i);
        double v = static_cast<double>(out[i]);
        if (bandStages_ > 0) {
            // The filters work around zero, so the centre is taken off before them and put back
            // after; otherwise silence would reach them as a constant 128.
            double x = v - kCentre;
            for (int k = 0; k < bandStages_; ++k) {
                x = band_[static_cast<std::size_t>(k)].step(x);
            }
            v = x + kCentre;
        }
        v += config_.dcOffset;
        if (humAmplitude_ > 0.0) {
            v += humAmplitude_ * std::sin(humStep * at);
            if (config_.humOdd) {
                // The third, fifth and seventh harmonics, each at half the strength of the one
                // before.
                v += humAmplitude_ *
                     (0.5 * std::sin(3.0 * humStep * at) + 0.25 * std::sin(5.0 * humStep * at) +
                      0.125 * std::sin(7.0 * humStep * at));
            }
        }
        // All harmonics have the same amplitude. With the buzz off their count stays 0 and the
        // loop does not run.
        for (int k = 1; k <= buzzHarmonics_; ++k) {
            v += buzzAmplitude_ * std::sin(buzzStep * k * at);
        }
        if (noise_.stddev() > 0.0) {
            v += noiseSample();
        }
        // Clips before the cast, as a converter would: 260 becomes 255, where the bare cast would
        // wrap it to 4.
        out[i] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
    }
}

// Moves on without output, but still encodes the frames, so time code, segments and marks end up
// as if the samples had been made. The noise and the band filters do not advance.
void LtcSignal::skip(uint64_t n) {
    while (n > 0) {
        // Steps of at most 1048576 samples keep the count within size_t: 2500000 is taken as two
        // full steps and one of 402848.
        const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(n, 1u << 20));
        generate(nullptr, step);
        n -= step;
    }
}

}  // namespace dravo
