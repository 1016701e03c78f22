// dravoltc: a virtual ALSA capture device that plays LTC like a sound card
// (and, opened for playback, a card's output that records: Recorder.h).
//
// The hardware pointer follows the monotonic clock at the negotiated rate (times
// a pace factor, to run tests faster than real time) and moves in whole periods,
// so a non-blocking reader sees -EAGAIN until a period is complete and an
// overrun once it falls a whole buffer behind. The signal is either generated
// with libltc's encoder or read from a raw unsigned 8-bit file.
//
//   pcm.ltc {
//       type dravoltc
//       fps 25              # 24, 25, 29.97 (drop-frame) or 30
//       start "01:00:00:00"
//       level -18           # dBFS
//       speed 1.0           # playback speed of the generated code
//       hum -100            # mains hum, dBFS peak (off unless given)
//       hum_freq 50         # its frequency in Hz
//       dc 0                # DC offset in sample steps
//       buzz -100           # dimmer buzz: each harmonic of buzz_freq up to 3 kHz at
//       buzz_freq 100       #   this peak level (off unless given)
//       band_low 0          # 4th-order high-pass in Hz (0: none), as a transformer
//       band_high 0         # 4th-order low-pass in Hz (0: none), as a long line or a radio link
//       noise -100          # noise, dBFS RMS (off unless given)
//       noise_color white   # or pink
//       noise_seed 1        # the same seed gives the same noise
//       # segments "01:00:00:00 4; pause 1.5; 02:00:00:00 4"
//       #                   # a programme played once, then silence: code from a time
//       #                   # code for so many seconds, or a pause (hum, buzz and noise
//       #                   # go on in the pauses, as an input's floor does)
//       # parity never      # the code as other generators write it: the polarity
//       #                   # correction kept (default), never set, or wrong;
//       # user_bits random  # user bits zero (default), random, or a date with the
//       #                   # group flags; colour_frame 1 and drop_flag 1 (also at
//       #                   # 25 fps) set those flags; pulldown 1 plays 24 or 30 fps
//       #                   # code at 1000/1001 (23.976, 29.97 non-drop); rise 100:
//       #                   # the edges' rise time in us (default 40); jitter 2: each
//       #                   # frame's bits up to 2 % longer or shorter, at random
//       # file "/path/signal.u8"  # instead of generating: played once, then silence
//       pace 1              # 2 runs twice as fast as real time
//       period 0            # frames the pointer moves at a time (0: ALSA's period);
//                           # the poll descriptor signals at each such boundary
//       pointer period      # or fine: the pointer moves sample by sample, as the
//                           # DMA position of HDA or USB cards does, while the
//                           # descriptor wakes at every period boundary (a card's
//                           # interrupt) and tells of samples where a whole
//                           # period waits
//       refuse_u8 false     # offer only S16_LE
//       refuse_mono false   # offer only two channels
//       # format s32        # offer this one sample format only: u8, s16, s24_3 (3
//       #                   # bytes, as USB cards), s32 (default: u8 and s16)
//       # channels 8        # offer exactly this many channels (1 to 32), the code
//       # code_channel 7    #   on this one (from 1) and on the others
//       # other music       #   music, speech, code (another machine's) or silence,
//       # other_level -6    #   at this peak level in dBFS (default -12)
//       #                   # (without channels: 1 or 2, the code on each)
//       overrun_at -1       # ms of signal at which to report one overrun
//       fail_at -1          # ms of signal at which the device disappears
//       cut_at -1           # ms of signal at which the code is cut off (a cable
//       cut_for -1          #   pulled) for so many ms (-1: for good), silence or
//       # cut_noise -6      #   noise of this RMS dBFS that drowns the code
//       # cut_clock 123456  # or cut at this ms of the monotonic clock (devices
//       #                   #   with a clock: the same frame on each)
//       cut_every 0         # and cut again this many ms after each cut began
//       rate 0              # the one sample rate offered (0: 8000 to 192000 Hz)
//       suspend_at -1       # ms of signal at which the device is suspended (as by a
//                           # system suspend), and resume_after 1000: ms until it can
//                           # resume (snd_pcm_resume answers -EAGAIN until then)
//       # clock monotonic   # the code's position follows the system clock, so that
//       #                   # devices in several processes play the same frame at
//       #                   # the same moment, as machines locked to one source do:
//       #                   # monotonic: `start` at the clock's zero (boot), and as
//       #                   # far on as the clock is; time: the time of day (local)
//       # offset 0          # frames ahead of that (negative: behind), with clock
//       # origin_file "/path"  # gets the CLOCK_MONOTONIC time at which sample 0
//                            # was due, for measuring latency against it
//   }
//
// ALSA's ioplug layer does not detect overruns on its own, so pointer() compares
// what was delivered with what the "hardware" produced. Callbacks run with the
// PCM locked and must not call snd_pcm_* functions.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PluginConfig.h"
#include "Recorder.h"
#include "common/Clock.h"
#include "common/LtcSignal.h"
#include "common/Programme.h"

namespace {

using dravo::monotonicSeconds;
using dravo::plugin::boundedNumber;
using dravo::plugin::boundedWhole;
using dravo::plugin::configNumber;
using dravo::plugin::configText;

struct Options {
    dravo::LtcSignalConfig signal;
    std::string file;
    double pace = 1.0;
    long period = 0;
    bool finePointer = false;
    bool refuseU8 = false;
    bool refuseMono = false;
    long overrunAtMs = -1;
    long failAtMs = -1;
    // The code cut off (a cable pulled) at this ms of signal, for cutForMs (-1:
    // for good), with silence or, at cutNoiseDb RMS, noise that drowns it.
    long cutAtMs = -1;
    long cutClockMs = -1;  // the same at this ms of the monotonic clock
    long cutForMs = -1;
    long cutEveryMs = 0;  // and again this often (0: once)
    double cutNoiseDb = -200.0;
    long rate = 0;  // the one rate offered; 0: any from 8000 to 192000
    // The one format offered; SND_PCM_FORMAT_UNKNOWN: U8 and S16_LE.
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    long channels = 0;     // exactly this many; 0: one or two, the code on each
    long codeChannel = 1;  // from 1, with channels
    dravo::Programme::Kind other = dravo::Programme::Kind::Music;
    double otherLevelDb = -12.0;
    long suspendAtMs = -1;
    long resumeAfterMs = 1000;
    std::string originFile;
    enum class Clock { None, Monotonic, TimeOfDay } clock = Clock::None;
    long offsetFrames = 0;
};

struct Device {
    snd_pcm_ioplug_t io{};
    Options opt;
    std::unique_ptr<dravo::LtcSignal> signal;
    std::vector<uint8_t> fileData;
    std::vector<uint8_t> scratch;
    // With channels: what the other channels carry, one programme each (null on
    // the code's channel), and room for a period of it.
    std::vector<std::unique_ptr<dravo::Programme>> others;
    std::vector<double> otherScratch;
    int timerFd = -1;

    bool originSet = false;
    double origin = 0.0;        // seconds, monotonic clock, at the first start
    uint64_t runStart = 0;      // signal frame at which this run began
    uint64_t delivered = 0;     // frames handed to the reader in this run
    uint64_t sourcePos = 0;     // signal frame of the next sample the source gives
    uint64_t shift = 0;         // samples of the code before the device's first (clock)
    uint32_t cutNoise = 12345;  // the cut's noise generator
    snd_pcm_uframes_t burst = 0;
    bool overrunDone = false;
    bool failed = false;
    bool suspendDone = false;
    double suspendedSince = 0.0;  // monotonic seconds
};

Device* dev(snd_pcm_ioplug_t* io) {
    return static_cast<Device*>(io->private_data);
}

// Frames of signal since the first start.
uint64_t signalFramesNow(const Device* d) {
    if (!d->originSet) {
        return 0;
    }
    const double elapsed = monotonicSeconds() - d->origin;
    return static_cast<uint64_t>(std::max(0.0, elapsed * d->io.rate * d->opt.pace));
}

uint64_t producedInRun(const Device* d, uint64_t now) {
    const uint64_t frames = now > d->runStart ? now - d->runStart : 0;
    return d->opt.finePointer ? frames : frames / d->burst * d->burst;
}

// The period boundary at which the descriptor signals next: the one after the
// last delivered sample; with a fine pointer the next one from now, whatever
// was read, as a card's interrupt comes at every period boundary.
uint64_t nextSignal(const Device* d) {
    const uint64_t burst = std::max<snd_pcm_uframes_t>(d->burst, 1);
    if (!d->opt.finePointer) {
        return (d->delivered / burst + 1) * burst;
    }
    const uint64_t frames = signalFramesNow(d);
    const uint64_t inRun = frames > d->runStart ? frames - d->runStart : 0;
    return (inRun / burst + 1) * burst;
}

// Arms the poll descriptor for the moment the burst after the last delivered
// sample is complete (at once if it already is), as a card's interrupt comes at
// each period boundary; off disarms it.
void armTimer(Device* d, bool on) {
    // A little after the boundary, so that the pointer has surely moved.
    const uint64_t next = d->runStart + nextSignal(d);
    dravo::plugin::armTimerAt(
        d->timerFd, on && d->originSet,
        d->origin + static_cast<double>(next) / (d->io.rate * d->opt.pace) + 20e-6);
}

// Where the code is at the device's first sample with a clock setting: the
// signal begins with the frame playing at that moment and as far into it as
// the clock is, so that its frames end where the clock's do.
int lockToClock(Device* d) {
    const dravo::LtcSignalConfig& c = d->opt.signal;
    const bool dropFrame = c.fps > 29.0 && c.fps < 30.0;
    const int32_t fps = static_cast<int32_t>(std::lround(c.fps));
    const double exact = dropFrame ? 30000.0 / 1001.0 : c.fps;
    double seconds = d->origin;
    int32_t first = 0;
    if (d->opt.clock == Options::Clock::TimeOfDay) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                  static_cast<double>(now.tv_nsec) * 1e-9;
    } else {
        first = dropFrame ? dravo::dfNumber(c.start) : dravo::ndfNumber(c.start, fps);
    }
    const double frames = seconds * exact;
    const double whole = std::floor(frames);
    const int64_t day = dropFrame ? 2589408 : 86400LL * fps;
    int64_t number =
        (static_cast<int64_t>(first) + static_cast<int64_t>(whole) + d->opt.offsetFrames) % day;
    if (number < 0) {
        number += day;
    }
    dravo::LtcSignalConfig locked = c;
    locked.sampleRate = d->io.rate;
    locked.start = dravo::timecodeOf(static_cast<int32_t>(number), fps, dropFrame);
    try {
        d->signal = std::make_unique<dravo::LtcSignal>(locked);
    } catch (...) {
        return -EINVAL;
    }
    d->shift = static_cast<uint64_t>(std::lround((frames - whole) * d->io.rate / exact));
    return 0;
}

int cbStart(snd_pcm_ioplug_t* io) {
    Device* d = dev(io);
    // The first start is the origin: the signal's sample 0 is the first the
    // reader gets.
    const bool first = !d->originSet;
    if (!d->originSet) {
        d->origin = monotonicSeconds();
        d->originSet = true;
        if (d->opt.clock != Options::Clock::None && lockToClock(d) != 0) {
            return -EINVAL;
        }
        if (!d->opt.originFile.empty()) {
            if (FILE* f = std::fopen(d->opt.originFile.c_str(), "w")) {
                std::fprintf(f, "%.9f\n", d->origin);
                std::fclose(f);
            }
        }
    }
    d->runStart = first ? 0 : signalFramesNow(d);
    d->delivered = 0;
    armTimer(d, true);
    return 0;
}

int cbStop(snd_pcm_ioplug_t* io) {
    armTimer(dev(io), false);
    return 0;
}

snd_pcm_sframes_t cbPointer(snd_pcm_ioplug_t* io) {
    Device* d = dev(io);
    const auto wrap = [&](uint64_t v) {
        return static_cast<snd_pcm_sframes_t>(v % io->buffer_size);
    };
    if (d->failed || io->state != SND_PCM_STATE_RUNNING) {
        return wrap(d->delivered);
    }
    const uint64_t now = signalFramesNow(d);
    const double signalMs = static_cast<double>(now) * 1000.0 / io->rate;
    if (d->opt.failAtMs >= 0 && signalMs >= static_cast<double>(d->opt.failAtMs)) {
        // Like a USB card pulled out: reads and recovery fail with -ENODEV.
        d->failed = true;
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
        return wrap(d->delivered);
    }
    if (d->opt.suspendAtMs >= 0 && !d->suspendDone &&
        signalMs >= static_cast<double>(d->opt.suspendAtMs)) {
        d->suspendDone = true;
        d->suspendedSince = monotonicSeconds();
        armTimer(d, false);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
        return wrap(d->delivered);
    }
    if (d->opt.overrunAtMs >= 0 && !d->overrunDone &&
        signalMs >= static_cast<double>(d->opt.overrunAtMs)) {
        d->overrunDone = true;
        return -EPIPE;
    }
    const uint64_t produced = producedInRun(d, now);
    if (produced - d->delivered >= io->buffer_size) {
        return -EPIPE;
    }
    return wrap(produced);
}

// Fills n mono unsigned 8-bit samples starting at signal frame `from`.
void fillSource(Device* d, uint64_t from, uint8_t* out, std::size_t n) {
    if (!d->opt.file.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            const uint64_t pos = from + i;
            out[i] = pos < d->fileData.size() ? d->fileData[pos] : 128;
        }
        return;
    }
    const uint64_t at = from;
    from += d->shift;
    if (d->signal->position() < from) {
        d->signal->skip(from - d->signal->position());
    }
    d->signal->generate(out, n);
    if (d->opt.cutAtMs < 0 && d->opt.cutClockMs < 0) {
        return;
    }
    const double cutMs = d->opt.cutAtMs >= 0
                             ? static_cast<double>(d->opt.cutAtMs)
                             : std::max(0.0, d->opt.cutClockMs - d->origin * 1000.0);
    const auto cutFrom = static_cast<uint64_t>(std::llround(cutMs * d->io.rate / 1000.0));
    const uint64_t cutLength = d->opt.cutForMs < 0
                                   ? UINT64_MAX
                                   : static_cast<uint64_t>(d->opt.cutForMs) * d->io.rate / 1000;
    const uint64_t every = static_cast<uint64_t>(d->opt.cutEveryMs) * d->io.rate / 1000;
    // Uniform noise of this RMS, in 8-bit steps (sqrt(3) times the RMS at its peak).
    const double peak = 128.0 * std::pow(10.0, d->opt.cutNoiseDb / 20.0) * std::sqrt(3.0);
    for (std::size_t i = 0; i < n; ++i) {
        const uint64_t into = at + i < cutFrom ? UINT64_MAX
                              : every > 0      ? (at + i - cutFrom) % every
                                               : at + i - cutFrom;
        if (into == UINT64_MAX || into >= cutLength) {
            continue;
        }
        d->cutNoise = d->cutNoise * 1664525u + 1013904223u;
        const double u = (d->cutNoise >> 8) / 16777216.0 * 2.0 - 1.0;
        out[i] = static_cast<uint8_t>(std::clamp(std::lround(128.0 + u * peak), 0L, 255L));
    }
}

// One sample of the code (unsigned 8-bit) in the device's format: the same
// steps, shifted into the wider word, as a card's converter would deliver them.
void writeCode(uint8_t* p, snd_pcm_format_t format, int bits, uint8_t s) {
    if (format == SND_PCM_FORMAT_U8) {
        *p = s;
        return;
    }
    const int32_t v = (static_cast<int32_t>(s) - 128) * (1 << (bits == 24 ? 16 : bits - 8));
    for (int b = 0; b < bits / 8; ++b) {
        p[b] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b));
    }
}

// One sample within [-1, 1] in the device's format (little-endian).
void writeSample(uint8_t* p, snd_pcm_format_t format, int bits, double v) {
    if (format == SND_PCM_FORMAT_U8) {
        *p = static_cast<uint8_t>(std::clamp(std::lround(v * 128.0) + 128, 0L, 255L));
        return;
    }
    const int width = bits == 24 ? 24 : bits;
    const double top = std::ldexp(1.0, width - 1);
    const auto v32 = static_cast<int32_t>(std::clamp(static_cast<long long>(std::llround(v * top)),
                                                     static_cast<long long>(-top),
                                                     static_cast<long long>(top) - 1));
    for (int b = 0; b < bits / 8; ++b) {
        p[b] = static_cast<uint8_t>(static_cast<uint32_t>(v32) >> (8 * b));
    }
}

snd_pcm_sframes_t cbTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                             snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    Device* d = dev(io);
    if (d->scratch.size() < size) {
        d->scratch.resize(size);
    }
    const snd_pcm_channel_area_t& first = areas[0];
    if (io->format == SND_PCM_FORMAT_U8 && io->channels == 1 && first.step == 8 &&
        first.first % 8 == 0) {
        // The reader's own format: straight into its buffer.
        fillSource(d, d->runStart + d->delivered,
                   static_cast<uint8_t*>(first.addr) + first.first / 8 + offset, size);
        d->delivered += size;
        armTimer(d, true);
        return static_cast<snd_pcm_sframes_t>(size);
    }
    fillSource(d, d->runStart + d->delivered, d->scratch.data(), size);
    const int bits = snd_pcm_format_physical_width(io->format);
    for (unsigned ch = 0; ch < io->channels; ++ch) {
        const snd_pcm_channel_area_t& a = areas[ch];
        auto* base = static_cast<uint8_t*>(a.addr);
        dravo::Programme* other = ch < d->others.size() ? d->others[ch].get() : nullptr;
        if (other != nullptr) {
            other->generate(d->otherScratch.data(), size);
        }
        for (snd_pcm_uframes_t i = 0; i < size; ++i) {
            const std::size_t bit = a.first + (offset + i) * a.step;
            uint8_t* p = base + bit / 8;
            if (other != nullptr) {
                writeSample(p, io->format, bits, d->otherScratch[i]);
            } else {
                writeCode(p, io->format, bits, d->scratch[i]);
            }
        }
    }
    d->delivered += size;
    armTimer(d, true);
    return static_cast<snd_pcm_sframes_t>(size);
}

int cbHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
    Device* d = dev(io);
    d->burst = d->opt.period > 0 ? static_cast<snd_pcm_uframes_t>(d->opt.period) : io->period_size;
    if (d->opt.file.empty()) {
        dravo::LtcSignalConfig c = d->opt.signal;
        c.sampleRate = io->rate;
        try {
            d->signal = std::make_unique<dravo::LtcSignal>(c);
        } catch (...) {
            return -EINVAL;
        }
    }
    d->scratch.reserve(io->buffer_size);
    d->others.clear();
    if (d->opt.channels > 0) {
        try {
            for (unsigned ch = 0; ch < io->channels; ++ch) {
                d->others.push_back(
                    static_cast<long>(ch) + 1 == d->opt.codeChannel
                        ? nullptr
                        : std::make_unique<dravo::Programme>(d->opt.other, d->opt.otherLevelDb,
                                                             io->rate, d->opt.signal.fps, ch));
            }
        } catch (...) {
            return -EINVAL;
        }
        d->otherScratch.assign(io->buffer_size, 0.0);
    }
    return 0;
}

int cbPrepare(snd_pcm_ioplug_t* io) {
    Device* d = dev(io);
    if (d->failed) {
        return -ENODEV;
    }
    d->delivered = 0;
    armTimer(d, false);
    return 0;
}

int cbPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                  unsigned short* revents) {
    Device* d = dev(io);
    uint64_t expirations = 0;
    for (unsigned i = 0; i < nfds; ++i) {
        if (pfd[i].fd == d->timerFd && (pfd[i].revents & POLLIN)) {
            ssize_t r = read(d->timerFd, &expirations, sizeof expirations);
            (void)r;
        }
    }
    if (d->failed) {
        *revents = POLLERR;
        return 0;
    }
    // The pointer moves a burst at a time, as a card's moves at each interrupt:
    // ready as soon as a burst is complete. If not yet, wait for that moment
    // (the read that takes the burst arms the next one).
    const uint64_t frames = signalFramesNow(d);
    const uint64_t produced = producedInRun(d, frames);
    bool ready = io->state != SND_PCM_STATE_RUNNING || produced > d->delivered;
    if (d->opt.finePointer && io->state == SND_PCM_STATE_RUNNING) {
        // The samples are readable one by one; the descriptor wakes at every
        // period boundary and tells of samples where a whole period waits
        // (avail_min, one period).
        const uint64_t inRun = frames > d->runStart ? frames - d->runStart : 0;
        ready = inRun >= d->delivered + d->burst;
        armTimer(d, true);
    } else if (!ready) {
        armTimer(d, true);
    }
    *revents = ready ? POLLIN : 0;
    return 0;
}

// Like a card after a system suspend: it cannot resume until resume_after has
// passed; then capture goes on with the signal of that moment (what played
// meanwhile is lost).
int cbResume(snd_pcm_ioplug_t* io) {
    Device* d = dev(io);
    if ((monotonicSeconds() - d->suspendedSince) * 1000.0 <
        static_cast<double>(d->opt.resumeAfterMs)) {
        return -EAGAIN;
    }
    // The hardware position goes on from where the reader stopped; the signal
    // from the present moment.
    const uint64_t now = signalFramesNow(d);
    d->runStart = now > d->delivered ? now - d->delivered : 0;
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
    armTimer(d, true);
    return 0;
}

int cbClose(snd_pcm_ioplug_t* io) {
    Device* d = dev(io);
    if (d->timerFd >= 0) {
        close(d->timerFd);
    }
    delete d;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = cbStart;
    cb.stop = cbStop;
    cb.pointer = cbPointer;
    cb.transfer = cbTransfer;
    cb.close = cbClose;
    cb.hw_params = cbHwParams;
    cb.prepare = cbPrepare;
    cb.poll_revents = cbPollRevents;
    cb.resume = cbResume;
    return cb;
}();

// The largest time in milliseconds the test settings take: a day.
constexpr double kMaxMs = 86400000.0;

int parseOptions(snd_config_t* conf, Options& o) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(n, &id) < 0) {
            continue;
        }
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") {
            continue;
        }
        dravo::LtcSignalConfig& s = o.signal;
        long whole = 0;
        std::string text;
        bool ok = true;
        if (key == "fps") {
            ok = configText(n, text) && dravo::parseFrameRate(text, s.fps);
        } else if (key == "start") {
            ok = configText(n, text) && dravo::parseTimecode(text, s.start);
        } else if (key == "segments") {
            std::string why;
            ok = configText(n, text) && dravo::parseSegments(text, s.segments, why);
            if (!ok && !why.empty()) {
                SNDERR("dravoltc: segments: %s", why.c_str());
            }
        } else if (key == "level") {
            ok = boundedNumber(n, -42, 0, s.levelDb);
        } else if (key == "speed") {
            ok = boundedNumber(n, 0.25, 4, s.speed);
        } else if (key == "band_low") {
            ok = boundedNumber(n, 0, 96000, s.bandLowHz);
        } else if (key == "band_high") {
            ok = boundedNumber(n, 0, 96000, s.bandHighHz);
        } else if (key == "hum") {
            ok = boundedNumber(n, -200, 0, s.humDb);
        } else if (key == "hum_freq") {
            ok = boundedNumber(n, 10, 2000, s.humHz);
        } else if (key == "buzz") {
            ok = boundedNumber(n, -200, 0, s.buzzDb);
        } else if (key == "buzz_freq") {
            ok = boundedNumber(n, 50, 1000, s.buzzHz);
        } else if (key == "dc") {
            ok = boundedNumber(n, -127, 127, s.dcOffset);
        } else if (key == "noise") {
            ok = boundedNumber(n, -200, 0, s.noiseDb);
        } else if (key == "noise_color") {
            ok = configText(n, text) && (text == "white" || text == "pink");
            s.pinkNoise = text == "pink";
        } else if (key == "noise_seed") {
            ok = boundedWhole(n, 0, 4294967295.0, whole);
            s.noiseSeed = static_cast<unsigned>(whole);
        } else if (key == "parity" || key == "user_bits" || key == "colour_frame" ||
                   key == "drop_flag" || key == "pulldown" || key == "rise" || key == "jitter") {
            try {
                ok = configText(n, text) && dravo::setCodeStyle(s, key, text);
            } catch (const std::invalid_argument& e) {
                SNDERR("dravoltc: %s", e.what());
                ok = false;
            }
        } else if (key == "file") {
            ok = configText(n, o.file);
        } else if (key == "origin_file") {
            ok = configText(n, o.originFile);
        } else if (key == "pace") {
            ok = boundedNumber(n, 0.001, 100, o.pace);
        } else if (key == "period") {
            ok = boundedWhole(n, 0, 1 << 16, o.period);
        } else if (key == "pointer") {
            ok = configText(n, text) && (text == "period" || text == "fine");
            o.finePointer = text == "fine";
        } else if (key == "refuse_u8" || key == "refuse_mono") {
            const int b = snd_config_get_bool(n);
            ok = b >= 0;
            (key == "refuse_u8" ? o.refuseU8 : o.refuseMono) = b > 0;
        } else if (key == "rate") {
            ok = boundedWhole(n, 8000, 192000, o.rate);
        } else if (key == "format") {
            ok = configText(n, text);
            o.format = dravo::plugin::formatNamed(text, false);
            ok = ok && o.format != SND_PCM_FORMAT_UNKNOWN;
        } else if (key == "channels") {
            ok = boundedWhole(n, 1, 32, o.channels);
        } else if (key == "code_channel") {
            ok = boundedWhole(n, 1, 32, o.codeChannel);
        } else if (key == "other") {
            ok = configText(n, text) && dravo::Programme::parseKind(text, o.other);
        } else if (key == "other_level") {
            ok = boundedNumber(n, -120, 0, o.otherLevelDb);
        } else if (key == "suspend_at" || key == "overrun_at" || key == "fail_at") {
            // -1 (or any negative time): never.
            ok = boundedWhole(n, -1, kMaxMs, whole);
            (key == "suspend_at" ? o.suspendAtMs
                                 : (key == "overrun_at" ? o.overrunAtMs : o.failAtMs)) = whole;
        } else if (key == "cut_at" || key == "cut_for") {
            ok = boundedWhole(n, -1, kMaxMs, key == "cut_at" ? o.cutAtMs : o.cutForMs);
        } else if (key == "cut_every") {
            ok = boundedWhole(n, 0, kMaxMs, o.cutEveryMs);
        } else if (key == "cut_clock") {
            ok = boundedWhole(n, -1, 1e15, o.cutClockMs);
        } else if (key == "cut_noise") {
            ok = boundedNumber(n, -200, 0, o.cutNoiseDb);
        } else if (key == "clock") {
            ok = configText(n, text) && (text == "monotonic" || text == "time");
            o.clock = text == "time" ? Options::Clock::TimeOfDay : Options::Clock::Monotonic;
        } else if (key == "offset") {
            ok = boundedWhole(n, -2592000, 2592000, o.offsetFrames);
        } else if (key == "resume_after") {
            ok = boundedWhole(n, 0, kMaxMs, o.resumeAfterMs);
        } else {
            SNDERR("dravoltc: unknown field %s", id);
            return -EINVAL;
        }
        if (!ok) {
            SNDERR("dravoltc: invalid value for %s", id);
            return -EINVAL;
        }
    }
    if (o.channels > 0 && o.codeChannel > o.channels) {
        SNDERR("dravoltc: code_channel %ld is not one of the %ld channels", o.codeChannel,
               o.channels);
        return -EINVAL;
    }
    if (o.channels > 0 && o.refuseMono) {
        SNDERR("dravoltc: refuse_mono and channels: give one of them");
        return -EINVAL;
    }
    if (o.clock != Options::Clock::None &&
        (!o.signal.segments.empty() || !o.file.empty() || o.pace != 1.0 || o.signal.speed != 1.0 ||
         o.signal.pulldown)) {
        SNDERR(
            "dravoltc: clock plays code at the clock's pace: no segments, file, pace, speed "
            "or pulldown with it");
        return -EINVAL;
    }
    if (o.clock == Options::Clock::None && o.offsetFrames != 0) {
        SNDERR("dravoltc: offset is for clock");
        return -EINVAL;
    }
    // Check the generator settings now, so a bad config fails at open.
    try {
        dravo::LtcSignal check(o.signal);
    } catch (const std::exception& e) {
        SNDERR("dravoltc: invalid signal settings: %s", e.what());
        return -EINVAL;
    }
    return 0;
}

int setConstraints(Device* d) {
    snd_pcm_ioplug_t* io = &d->io;
    static const unsigned int kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                           SND_PCM_ACCESS_MMAP_INTERLEAVED};
    unsigned int formats[2];
    unsigned int nformats = 0;
    if (d->opt.format != SND_PCM_FORMAT_UNKNOWN) {
        formats[nformats++] = static_cast<unsigned>(d->opt.format);
    } else {
        if (!d->opt.refuseU8) {
            formats[nformats++] = SND_PCM_FORMAT_U8;
        }
        formats[nformats++] = SND_PCM_FORMAT_S16_LE;
    }
    const unsigned minChannels =
        d->opt.channels > 0 ? static_cast<unsigned>(d->opt.channels) : (d->opt.refuseMono ? 2 : 1);
    const unsigned maxChannels = d->opt.channels > 0 ? minChannels : 2;
    // Room in bytes as for a mono 8-bit stream, times the widest frame of the
    // wider formats and the channel counts a multi-channel card offers.
    const unsigned scale =
        d->opt.channels > 0 || d->opt.format != SND_PCM_FORMAT_UNKNOWN ? maxChannels * 4u : 1u;
    const unsigned int minBuffer =
        std::max(64u, static_cast<unsigned int>(d->opt.period) * 8u) * scale;
    int err = 0;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, kAccess)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, nformats, formats)) <
            0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, minChannels,
                                               maxChannels)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(
             io, SND_PCM_IOPLUG_HW_RATE,
             d->opt.rate > 0 ? static_cast<unsigned>(d->opt.rate) : 8000,
             d->opt.rate > 0 ? static_cast<unsigned>(d->opt.rate) : 192000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16,
                                               65536 * scale)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, minBuffer,
                                               std::max(minBuffer, 65536u * scale))) < 0) {
        return err;
    }
    return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(dravoltc) {
    (void)root;
    if (stream == SND_PCM_STREAM_PLAYBACK) {
        return dravo::plugin::openRecorder(pcmp, name, conf, stream, mode);
    }
    auto d = std::make_unique<Device>();
    int err = parseOptions(conf, d->opt);
    if (err < 0) {
        return err;
    }
    if (!d->opt.file.empty()) {
        std::ifstream in(d->opt.file, std::ios::binary);
        if (!in) {
            SNDERR("dravoltc: cannot read %s", d->opt.file.c_str());
            return -ENOENT;
        }
        d->fileData.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    d->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (d->timerFd < 0) {
        return -errno;
    }
    d->io.version = SND_PCM_IOPLUG_VERSION;
    d->io.name = "DRAVOLE virtual LTC capture";
    d->io.callback = &kCallbacks;
    d->io.private_data = d.get();
    d->io.poll_fd = d->timerFd;
    d->io.poll_events = POLLIN;
    d->io.mmap_rw = 0;
    err = snd_pcm_ioplug_create(&d->io, name, stream, mode);
    if (err < 0) {
        close(d->timerFd);
        return err;
    }
    err = setConstraints(d.get());
    if (err < 0) {
        snd_pcm_ioplug_delete(&d->io);  // calls cbClose, which frees the device
        d.release();
        return err;
    }
    *pcmp = d->io.pcm;
    d.release();
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(dravoltc)
}
