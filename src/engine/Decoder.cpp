#include "engine/Decoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/Timecode.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"
#include "io/AudioReceiver.h"

namespace dravo {

Decoder theDecoder;

namespace {

// Frames this short or shorter (at 22050 Hz) are near the 30 fps length (735
// samples), where a drop-frame flag means something.
constexpr int32_t kDropFrameMaxSamples = 816;

// The console line: the level ends within the first 60 characters, 14 blanks follow.
constexpr int kLevelEnd = 60;
constexpr int kTrailingBlanks = 14;
// The refusal line comes at most this often, and only after this long without a frame.
constexpr int64_t kRefusalLineMs = 1000;

}  // namespace

void Decoder::logTo(std::ostream& out) {
    if (logStream_ == nullptr) {
        out << "WAITING FOR SIGNAL\r" << std::flush;
    }
    logStream_ = &out;
}

void Decoder::start(AudioReceiver& rx, const TCSettings& s, TCHandler& h) {
    stop();
    const double rate = static_cast<double>(rx.rate());
    const int32_t spf =
        static_cast<int32_t>(std::ceil((1.0 / static_cast<double>(s.expectedFps())) * rate));
    const int32_t half = spf / 2;
    front_.start(spf, rate, static_cast<std::size_t>(half));
    sampleBuffer_.assign(static_cast<std::size_t>(half), 0);
    h.sampleRate = static_cast<int32_t>(rx.rate());
    dropFrameMaxSamples_ = static_cast<int32_t>(kDropFrameMaxSamples * rate / kNominalSampleRate);
    handler_ = &h;
    receiver_ = &rx;
    settings_ = &s;
    samplesPerFrame_ = spf;
    bufferSamples_ = half;
    samplePosition_ = 0;
    refusalsShown_ = 0;
    refusalCounts_ = {};
}

void Decoder::stop() {
    if (receiver_ == nullptr) {
        return;
    }
    front_.stop();
    receiver_ = nullptr;
    handler_ = nullptr;
    sampleBuffer_.clear();
    sampleBuffer_.shrink_to_fit();
    bufferSamples_ = 0;
}

std::string Decoder::maintain(int64_t now) {
    if (receiver_ == nullptr) {
        return std::string();
    }
    const int n = receiver_->getSamples(sampleBuffer_.data(), bufferSamples_);
    // Also without samples: frames confirmed in a pass before may be due.
    front_.write(sampleBuffer_.data(), static_cast<std::size_t>(n), samplePosition_,
                 settings_->numbering(), now);
    samplePosition_ += n;
    for (const DecodedFrame& frame : front_) {
        frame_ = frame;
        if (settings_->destPort != 0) {
            handler_->handle(frame, now, samplesPerFrame_);
        }
        if (logStream_ != nullptr) {
            logTimecode(frame);
            lastLoggedMs_ = now;
        }
    }
    if (logStream_ != nullptr) {
        logRefusals(now);
    }
    std::string status = handler_->maintain(now);
    if (!status.empty()) {
        front_.reported();
    }
    return status;
}

void Decoder::logRefusals(int64_t now) {
    // A line that yields only frames the checks refuse shows why, so that a bad
    // line is told from no line: at most once a second, and only while no frame
    // has been shown for a second.
    const FrameChecks& checks = front_.checks();
    if (checks.refusedTotal() == refusalsShown_ || now - lastLoggedMs_ < kRefusalLineMs ||
        now - lastRefusalLineMs_ < kRefusalLineMs) {
        return;
    }
    refusalsShown_ = checks.refusedTotal();
    lastRefusalLineMs_ = now;
    // The reasons of the frames refused since the line before, most frequent first.
    std::array<std::pair<uint64_t, Refusal>, kRefusalKinds> counts{};
    for (std::size_t i = 0; i < kRefusalKinds; ++i) {
        const auto reason = static_cast<Refusal>(i);
        counts[i] = {checks.refused(reason) - refusalCounts_[i], reason};
        refusalCounts_[i] = checks.refused(reason);
    }
    std::sort(counts.begin(), counts.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string line = "frames refused: ";
    for (std::size_t i = 0; i < counts.size() && counts[i].first > 0; ++i) {
        if (i > 0) {
            line += ", ";
        }
        line += refusalText(counts[i].second);
    }
    line.append(kTrailingBlanks, ' ');
    line += '\r';
    logStream_->write(line.data(), static_cast<std::streamsize>(line.size()));
    logStream_->flush();
}

void Decoder::logTimecode(const LTCFrameExt& frame) {
    TCSettings numbering;  // the console line shows digits, whatever the numbering
    logTimecode(DecodedFrame::from(frame, numbering.numbering()));
}

void Decoder::logTimecode(const DecodedFrame& frame) {
    // Composed in a buffer of its own so the stream's formatting stays untouched,
    // and written in one piece.
    char line[kLevelEnd + kTrailingBlanks + 2];
    char* p = line;
    p += frame.hmsf.format(p);
    const int32_t dropFrameMax =
        dropFrameMaxSamples_ > 0 ? dropFrameMaxSamples_ : kDropFrameMaxSamples;
    if (frame.length <= dropFrameMax && frame.dropFrameFlag) {
        std::memcpy(p, " df", 3);
        p += 3;
    }
    static const char kSignal[] = " signal, dbFS: ";
    std::memcpy(p, kSignal, sizeof kSignal - 1);
    p += sizeof kSignal - 1;
    p = std::to_chars(p, line + kLevelEnd, frame.level, std::chars_format::fixed, 1).ptr;
    // Blanks over what a longer line before may have left.
    std::memset(p, ' ', kTrailingBlanks);
    p += kTrailingBlanks;
    *p++ = '\r';
    logStream_->write(line, p - line);
    logStream_->flush();
}

}  // namespace dravo
