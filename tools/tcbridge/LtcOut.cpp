#include "LtcOut.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/Clock.h"
#include "common/Timecode.h"

namespace dravo::bridge {

namespace {

// The card's clock map looks back this far (s) for its lower envelope.
constexpr double kMapSeconds = 2.0;
// How far the map moves at one measurement (s), so that late wake-ups do not
// move the frames: faster in the first seconds of a run.
constexpr double kMapSlewYoung = 0.00002;
constexpr double kMapSlewSettled = 0.000002;
constexpr double kMapYoungSeconds = 2.0;
// The card's period: how often it wakes the bridge for more.
constexpr unsigned kPeriodMicros = 5000;

LTC_TV_STANDARD standardOf(double fps) {
    if (fps < 24.5) {
        return LTC_TV_FILM_24;
    }
    return fps < 27.0 ? LTC_TV_625_50 : LTC_TV_525_60;
}

}  // namespace

LtcOut::LtcOut() : regen_(RegenSettings{}) {}

LtcOut::~LtcOut() {
    if (pcm_ != nullptr) {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
    }
}

const char* LtcOut::formatName() const {
    return snd_pcm_format_name(format_);
}

bool LtcOut::open(const LtcOutSettings& settings, double fps, bool dropFrame, std::string& why) {
    settings_ = settings;
    regen_ = Regenerator(settings.regen, fps);
    amplitude_ = std::pow(10.0, settings.levelDb / 20.0);
    const int err =
        snd_pcm_open(&pcm_, settings.device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        pcm_ = nullptr;
        why = snd_strerror(err);
        return false;
    }
    if (!configure(why)) {
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
        return false;
    }
    setFps(fps, dropFrame);
    restart();
    return true;
}

bool LtcOut::configure(std::string& why) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm_, hw);
    if (snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
        why = "no interleaved access";
        return false;
    }
    // The card's own format: the first of these it has, the finest first.
    static const snd_pcm_format_t kFormats[] = {SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_3LE,
                                                SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_FLOAT_LE,
                                                SND_PCM_FORMAT_U8};
    bool found = false;
    for (const auto f : kFormats) {
        if (snd_pcm_hw_params_test_format(pcm_, hw, f) == 0) {
            format_ = f;
            found = true;
            break;
        }
    }
    if (!found || snd_pcm_hw_params_set_format(pcm_, hw, format_) < 0) {
        why = "none of the sample formats S32_LE, S24_3LE, S16_LE, FLOAT_LE, U8";
        return false;
    }
    unsigned channels = 0;
    snd_pcm_hw_params_get_channels_min(hw, &channels);
    if (snd_pcm_hw_params_set_channels(pcm_, hw, channels) < 0) {
        why = "cannot set its channels";
        return false;
    }
    channels_ = channels;
    unsigned rate = settings_.rate > 0 ? settings_.rate : 48000;
    int dir = 0;
    if (snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate, &dir) < 0) {
        why = "cannot set a rate";
        return false;
    }
    if (settings_.rate > 0 && rate != settings_.rate) {
        why = "it has no rate of " + std::to_string(settings_.rate) + " Hz (nearest " +
              std::to_string(rate) + ")";
        return false;
    }
    rate_ = rate;
    unsigned period = kPeriodMicros;
    snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period, &dir);
    unsigned buffer = static_cast<unsigned>((settings_.regen.delay + 0.2) * 1e6);
    snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer, &dir);
    if (const int err = snd_pcm_hw_params(pcm_, hw); err < 0) {
        why = snd_strerror(err);
        return false;
    }
    snd_pcm_hw_params_get_buffer_size(hw, &buffer_);
    snd_pcm_uframes_t periodFrames = 0;
    snd_pcm_hw_params_get_period_size(hw, &periodFrames, &dir);
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm_, sw);
    snd_pcm_sw_params_set_avail_min(pcm_, sw, periodFrames);
    // Started by the bridge once the silence before the code is written.
    snd_pcm_sw_params_set_start_threshold(pcm_, sw, buffer_ * 2);
    snd_pcm_sw_params_set_tstamp_mode(pcm_, sw, SND_PCM_TSTAMP_ENABLE);
    if (const int err = snd_pcm_sw_params(pcm_, sw); err < 0) {
        why = snd_strerror(err);
        return false;
    }
    // The frames are written this far ahead of the card: a frame is heard
    // before it is written only where the delay is shorter than a frame and this.
    const double room = static_cast<double>(buffer_) / rate_ - 0.02;
    lead_ = std::clamp(settings_.regen.delay - 1.5 / 24.0 - 0.01, 0.02, std::max(0.02, room));
    return true;
}

void LtcOut::setFps(double fps, bool dropFrame) {
    const bool fixed = settings_.fixedFps > 0.0;
    regen_.setFps(fps, fixed ? settings_.fixedFps : fps);
    if (fixed && encoder_) {
        return;  // the output keeps its own rate
    }
    fps_ = fixed ? settings_.fixedFps : fps;
    dropFrame_ = fixed ? settings_.fixedDropFrame : dropFrame;
    encoder_.reset(ltc_encoder_create(rate_, fps_, standardOf(fps_), 0));
    // Room for a frame played at a tenth of the speed.
    ltc_encoder_set_buffersize(encoder_.get(), rate_, fps_ / 10.0);
    ltc_encoder_set_volume(encoder_.get(), 0.0);
    ltc_encoder_set_filter(encoder_.get(), settings_.riseMicros);
}

void LtcOut::restart() {
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
    pending_.clear();
    pendingAt_ = 0;
    rendered_ = written_ = 0;
    carry_ = 0.0;
    continuous_ = false;
    mapped_ = false;
    envelope_.clear();
    // Silence to the lead, then the card runs.
    mono_.assign(static_cast<std::size_t>(lead_ * rate_), 0.0f);
    emit(mono_.data(), mono_.size());
    const auto n = static_cast<snd_pcm_sframes_t>(
        (pending_.size() - pendingAt_) / (snd_pcm_format_physical_width(format_) / 8) / channels_);
    const snd_pcm_sframes_t w =
        snd_pcm_writei(pcm_, pending_.data() + pendingAt_, static_cast<snd_pcm_uframes_t>(n));
    if (w > 0) {
        written_ += static_cast<uint64_t>(w);
        pendingAt_ +=
            static_cast<std::size_t>(w) * channels_ * (snd_pcm_format_physical_width(format_) / 8);
    }
    snd_pcm_start(pcm_);
}

void LtcOut::measure(double now) {
    snd_pcm_sframes_t avail = 0, delay = 0;
    if (snd_pcm_avail_delay(pcm_, &avail, &delay) < 0 ||
        snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING) {
        return;
    }
    // The sample written last plays after the card's delay; before a period's
    // interrupt the card's position lags, so the least of these is the truest.
    const double offset =
        now + static_cast<double>(delay) / rate_ - static_cast<double>(written_) / rate_;
    envelope_.push_back({now, offset});
    while (envelope_.size() > 1 && envelope_.front().at < now - kMapSeconds) {
        envelope_.pop_front();
    }
    double low = offset;
    for (const auto& s : envelope_) {
        low = std::min(low, s.offset);
    }
    if (!mapped_) {
        mapOffset_ = low;
        mapped_ = true;
        mapSince_ = now;
    } else {
        const double slew = now - mapSince_ < kMapYoungSeconds ? kMapSlewYoung : kMapSlewSettled;
        mapOffset_ += std::clamp(low - mapOffset_, -slew, slew);
    }
}

void LtcOut::emit(const float* v, std::size_t n) {
    const std::size_t width = static_cast<std::size_t>(snd_pcm_format_physical_width(format_)) / 8;
    const std::size_t at = pending_.size();
    pending_.resize(at + n * channels_ * width);
    uint8_t* p = pending_.data() + at;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = std::clamp(static_cast<double>(v[i]), -1.0, 1.0);
        for (unsigned ch = 0; ch < channels_; ++ch, p += width) {
            switch (format_) {
                case SND_PCM_FORMAT_S32_LE: {
                    const auto s = static_cast<int32_t>(std::lround(x * 2147483647.0));
                    std::memcpy(p, &s, 4);
                    break;
                }
                case SND_PCM_FORMAT_S24_3LE: {
                    const auto s = static_cast<int32_t>(std::lround(x * 8388607.0));
                    p[0] = static_cast<uint8_t>(s);
                    p[1] = static_cast<uint8_t>(s >> 8);
                    p[2] = static_cast<uint8_t>(s >> 16);
                    break;
                }
                case SND_PCM_FORMAT_S16_LE: {
                    const auto s = static_cast<int16_t>(std::lround(x * 32767.0));
                    std::memcpy(p, &s, 2);
                    break;
                }
                case SND_PCM_FORMAT_FLOAT_LE: {
                    const auto s = static_cast<float>(x);
                    std::memcpy(p, &s, 4);
                    break;
                }
                default:
                    *p = static_cast<uint8_t>(std::lround(128.0 + x * 127.0));
            }
        }
    }
    rendered_ += n;
}

void LtcOut::render(const Regenerator::Piece& piece) {
    // Whole samples; what a piece falls short of goes to the next one.
    const double exact = piece.seconds * rate_ + carry_;
    const auto n = static_cast<std::size_t>(std::max(1.0, std::floor(exact)));
    carry_ = exact - static_cast<double>(n);
    if (piece.leadIn) {
        // Bits without a sync word, as long as the piece: no frame in them.
        wasCode_ = true;
        LTCFrame kept{};
        ltc_encoder_get_frame(encoder_.get(), &kept);  // its sync word and flags
        LTCFrame zero{};
        ltc_encoder_reset(encoder_.get());
        ltc_encoder_set_frame(encoder_.get(), &zero);
        const double speed = std::clamp(static_cast<double>(n) * fps_ / rate_, 0.1, 10.0);
        for (int b = 0; b < 10; ++b) {
            ltc_encoder_encode_byte(encoder_.get(), b, speed);
        }
        ltc_encoder_set_frame(encoder_.get(), &kept);
        encoded(n);
        return;
    }
    if (!piece.code) {
        mono_.assign(n, 0.0f);
        if (wasCode_) {
            // The last frame's end is the edge that would begin the next one:
            // without it a reader takes the frame as ending at the next code.
            ltc_encoder_end_encode(encoder_.get());
            ltcsnd_sample_t* buf = nullptr;
            const int got = ltc_encoder_get_bufferptr(encoder_.get(), &buf, 1);
            for (int i = 0; i < got && static_cast<std::size_t>(i) < n; ++i) {
                mono_[static_cast<std::size_t>(i)] =
                    static_cast<float>((static_cast<double>(buf[i]) - 128.0) / 127.0 * amplitude_);
            }
            ltc_encoder_reset(encoder_.get());
        }
        wasCode_ = false;
        carry_ = 0.0;
        emit(mono_.data(), n);
        return;
    }
    wasCode_ = true;
    const HMSF tc = timecodeOf(piece.number, static_cast<int32_t>(std::lround(fps_)), dropFrame_);
    SMPTETimecode st{};
    std::strcpy(st.timezone, "+0000");
    st.hours = static_cast<unsigned char>(tc.hours);
    st.mins = static_cast<unsigned char>(tc.minutes);
    st.secs = static_cast<unsigned char>(tc.seconds);
    st.frame = static_cast<unsigned char>(tc.frames);
    ltc_encoder_set_timecode(encoder_.get(), &st);
    // The encoder's own length for the frame is its rate over the fps, times
    // the byte speed (above 1 slower); its samples are made to the piece's.
    const double speed = std::clamp(static_cast<double>(n) * fps_ / rate_, 0.1, 10.0);
    for (int b = 0; b < 10; ++b) {
        ltc_encoder_encode_byte(encoder_.get(), b, speed);
    }
    encoded(n);
}

void LtcOut::encoded(std::size_t n) {
    ltcsnd_sample_t* buf = nullptr;
    const int got = ltc_encoder_get_bufferptr(encoder_.get(), &buf, 1);
    mono_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The encoder's last sample stands for any it made fewer.
        const int k = std::min<int>(static_cast<int>(i), std::max(0, got - 1));
        const double v = got > 0 ? (static_cast<double>(buf[k]) - 128.0) / 127.0 : 0.0;
        mono_[i] = static_cast<float>(v * amplitude_);
    }
    emit(mono_.data(), n);
}

int LtcOut::descriptors(struct pollfd* fds, int max) const {
    if (pcm_ == nullptr) {
        return 0;
    }
    const int n = snd_pcm_poll_descriptors_count(pcm_);
    if (n <= 0 || n > max) {
        return 0;
    }
    return snd_pcm_poll_descriptors(pcm_, fds, static_cast<unsigned>(n));
}

void LtcOut::polled(struct pollfd* fds, int n) {
    if (pcm_ != nullptr && n > 0) {
        unsigned short revents = 0;
        snd_pcm_poll_descriptors_revents(pcm_, fds, static_cast<unsigned>(n), &revents);
    }
}

void LtcOut::service(double now) {
    if (pcm_ == nullptr) {
        return;
    }
    const snd_pcm_state_t state = snd_pcm_state(pcm_);
    if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED ||
        state == SND_PCM_STATE_SETUP) {
        ++underruns_;
        restart();
        return;
    }
    measure(now);
    const std::size_t frameBytes =
        static_cast<std::size_t>(snd_pcm_format_physical_width(format_)) / 8 * channels_;
    for (int guard = 0; guard < 1000; ++guard) {
        // What waits goes to the card first, as far as it has room.
        if (pendingAt_ < pending_.size()) {
            const auto n =
                static_cast<snd_pcm_uframes_t>((pending_.size() - pendingAt_) / frameBytes);
            const snd_pcm_sframes_t w = snd_pcm_writei(pcm_, pending_.data() + pendingAt_, n);
            if (w == -EAGAIN) {
                return;
            }
            if (w < 0) {
                ++underruns_;
                restart();
                return;
            }
            written_ += static_cast<uint64_t>(w);
            pendingAt_ += static_cast<std::size_t>(w) * frameBytes;
            if (static_cast<snd_pcm_uframes_t>(w) < n) {
                return;
            }
        }
        pending_.clear();
        pendingAt_ = 0;
        if (!mapped_ || playsAt(rendered_) >= now + lead_) {
            return;
        }
        const double at = playsAt(rendered_);
        const Regenerator::Piece piece = regen_.next(at, continuous_);
        render(piece);
        continuous_ = true;
        if (piece.code) {
            phase_ = playsAt(rendered_) - regen_.lastInputEnd() - regen_.delay();
        }
    }
}

}  // namespace dravo::bridge
