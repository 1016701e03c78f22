#include "common/LtcSignal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace dravo {

namespace {

// Peak amplitude of a full-scale unsigned 8-bit signal, in sample steps.
constexpr double kFullScale = 127.0;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

bool parseTimecode(const std::string& text, HMSF& out) {
    int h = 0, m = 0, s = 0, f = 0;
    char sep1 = 0, sep2 = 0, sep3 = 0;
    int consumed = 0;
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
    if (!(c.speed >= 0.25 && c.speed <= 4.0)) {
        throw std::invalid_argument("speed must be 0.25 to 4");
    }
    if (!(c.humDb <= 0.0) || !(c.noiseDb <= 0.0)) {
        throw std::invalid_argument("hum and noise must be at most 0 dBFS");
    }
    if (!(c.humHz >= 10.0 && c.humHz <= 2000.0)) {
        throw std::invalid_argument("hum frequency must be 10 to 2000 Hz");
    }
    if (!(c.dcOffset >= -127.0 && c.dcOffset <= 127.0)) {
        throw std::invalid_argument("DC offset must be -127 to 127 sample steps");
    }
    config_ = c;
    impaired_ =
        c.humDb > LtcSignalConfig::kOff || c.noiseDb > LtcSignalConfig::kOff || c.dcOffset != 0.0;
    humAmplitude_ =
        c.humDb > LtcSignalConfig::kOff ? kFullScale * std::pow(10.0, c.humDb / 20.0) : 0.0;
    noiseRng_.seed(c.noiseSeed);
    noise_ = std::normal_distribution<double>(
        0.0,
        c.noiseDb > LtcSignalConfig::kOff ? kFullScale * std::pow(10.0, c.noiseDb / 20.0) : 0.0);
    const bool dropFrame = c.fps == 29.97;
    const LTC_TV_STANDARD standard =
        c.fps == 25.0 ? LTC_TV_625_50 : (c.fps == 24.0 ? LTC_TV_FILM_24 : LTC_TV_525_60);
    encoder_.reset(ltc_encoder_create(c.sampleRate, c.fps, standard, 0));
    if (!encoder_) {
        throw std::bad_alloc();
    }
    // The encoder's speed argument stretches a byte: above 1 is slower.
    byteSpeed_ = 1.0 / c.speed;
    ltc_encoder_set_buffersize(encoder_.get(), c.sampleRate, c.fps * std::min(1.0, c.speed));
    ltc_encoder_set_volume(encoder_.get(), c.levelDb);

    SMPTETimecode tc{};
    std::memcpy(tc.timezone, "+0000", 6);
    tc.hours = static_cast<unsigned char>(c.start.hours);
    tc.mins = static_cast<unsigned char>(c.start.minutes);
    tc.secs = static_cast<unsigned char>(c.start.seconds);
    tc.frame = static_cast<unsigned char>(c.start.frames);
    ltc_encoder_set_timecode(encoder_.get(), &tc);
    LTCFrame f;
    ltc_encoder_get_frame(encoder_.get(), &f);
    f.dfbit = dropFrame ? 1 : 0;
    ltc_encoder_set_frame(encoder_.get(), &f);

    pending_.reserve(static_cast<std::size_t>(c.sampleRate / (c.fps * std::min(1.0, c.speed))) +
                     64);
}

LtcSignal::~LtcSignal() = default;

void LtcSignal::encodeNextFrame() {
    if (byteSpeed_ == 1.0) {
        ltc_encoder_encode_frame(encoder_.get());
    } else {
        for (int i = 0; i < 10; ++i) {
            ltc_encoder_encode_byte(encoder_.get(), i, byteSpeed_);
        }
    }
    ltcsnd_sample_t* buf = nullptr;
    const int n = ltc_encoder_get_bufferptr(encoder_.get(), &buf, 1);
    pending_.assign(buf, buf + std::max(n, 0));
    pendingPos_ = 0;
    ltc_encoder_inc_timecode(encoder_.get());
}

void LtcSignal::generate(uint8_t* out, std::size_t n) {
    while (n > 0) {
        if (pendingPos_ == pending_.size()) {
            encodeNextFrame();
            continue;
        }
        const std::size_t take = std::min(n, pending_.size() - pendingPos_);
        if (out != nullptr) {
            std::memcpy(out, pending_.data() + pendingPos_, take);
            if (impaired_) {
                impair(out, take);
            }
            out += take;
        }
        pendingPos_ += take;
        position_ += take;
        n -= take;
    }
}

void LtcSignal::impair(uint8_t* out, std::size_t n) {
    const double step = 2.0 * kPi * config_.humHz / config_.sampleRate;
    for (std::size_t i = 0; i < n; ++i) {
        double v = static_cast<double>(out[i]) + config_.dcOffset;
        if (humAmplitude_ > 0.0) {
            // The phase from the signal position, so skipping keeps it continuous.
            v += humAmplitude_ * std::sin(step * static_cast<double>(position_ + i));
        }
        if (noise_.stddev() > 0.0) {
            v += noise_(noiseRng_);
        }
        out[i] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
    }
}

void LtcSignal::skip(uint64_t n) {
    while (n > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(n, 1u << 20));
        generate(nullptr, step);
        n -= step;
    }
}

}  // namespace dravo
