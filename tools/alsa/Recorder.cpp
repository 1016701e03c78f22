/*
 * Acts as an ALSA playback device that writes one channel of what it is given to a file as 16-bit
 * samples and logs run starts and underruns in a second file. No hardware is involved: the play
 * position is computed from the monotonic clock, the rate and a pace factor, and a timerfd wakes
 * the player when there may be room. openRecorder reads the configuration, opens the files and
 * registers the callbacks, after which ALSA drives everything through them. cbTransfer appends
 * samples ahead of the play position, and cbStop cuts off those that had not played yet. The
 * Recorder belongs to ALSA once the device exists, and cbClose frees it.
 */
#include "Recorder.h"

#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PluginConfig.h"
#include "common/Clock.h"

namespace dravo::plugin {
namespace {

struct Recorder {
    snd_pcm_ioplug_t io{};
    std::string path;
    long channel = 1;  // from 1
    // Multiplies the nominal rate: at 48000 Hz a pace of 2 uses up 96000 samples a second.
    double pace = 1.0;
    // Zero in period, rate or channels means not configured: cbHwParams then takes the player's
    // period, and constrain offers a range instead of one value.
    long period = 0;
    long rate = 0;
    long channels = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;

    FILE* out = nullptr;
    FILE* times = nullptr;
    int timerFd = -1;
    // cbTransfer advances this together with appended, but appended starts again from 0 at each
    // prepare while this one goes on through the whole file.
    uint64_t written = 0;   // samples in the file
    uint64_t runFirst = 0;  // the file's index of this run's first sample
    double runStart = 0.0;  // monotonic seconds at which it played
    uint64_t appended = 0;  // samples the player gave in this run
    // Used as a divisor, so it starts at 1 and cbHwParams never lets it fall below that.
    snd_pcm_uframes_t burst = 1;
    bool running = false;
    std::vector<int16_t> scratch;
};

Recorder* rec(snd_pcm_ioplug_t* io) {
    return static_cast<Recorder*>(io->private_data);
}

// Samples played since the run began: whole bursts, as a card's pointer moves.
uint64_t played(const Recorder* r) {
    // Without a run there is no valid runStart to measure from. Callers that need the final
    // position must therefore ask before they clear running.
    if (!r->running) {
        return 0;
    }
    const double elapsed = monotonicSeconds() - r->runStart;
    // The clamp keeps a negative time from being converted to an unsigned count. With a burst of
    // 1024 at 48000 Hz and pace 1, 0.05 s gives 2400 samples, reported as 2048.
    const auto n = static_cast<uint64_t>(std::max(0.0, elapsed * r->io.rate * r->pace));
    return n / r->burst * r->burst;
}

// Wakes the player at the next burst boundary.
void arm(Recorder* r, bool on) {
    // The timer fires once per arming, so it has to be set again for each wait. The extra 20
    // microseconds put the wake-up just past the boundary; a wake-up slightly early would still
    // see the old position.
    const uint64_t next = (played(r) / r->burst + 1) * r->burst;
    armTimerAt(r->timerFd, on && r->running,
               r->runStart + static_cast<double>(next) / (r->io.rate * r->pace) + 20e-6);
}

void note(Recorder* r, const char* what, double at, uint64_t index) {
    // A line holds the event, its time in monotonic seconds and the sample index in the recording.
    // Flushing each line lets the log be read while the player is still running.
    std::fprintf(r->times, "%s %.9f %llu\n", what, at, static_cast<unsigned long long>(index));
    std::fflush(r->times);
}

int cbStart(snd_pcm_ioplug_t* io) {
    Recorder* r = rec(io);
    r->runStart = monotonicSeconds();
    // Must be set before arm, which disarms the timer when there is no run. appended stays as it
    // is, because the player may have filled the buffer before starting.
    r->running = true;
    note(r, "run", r->runStart, r->runFirst);
    arm(r, true);
    return 0;
}

int cbStop(snd_pcm_ioplug_t* io) {
    Recorder* r = rec(io);
    // What was given but not played is not in the recording: the file holds
    // what a listener heard.
    const uint64_t heard = std::min(played(r), r->appended);
    r->running = false;
    // Buffered samples must reach the file before it is cut, or a later flush would write them
    // behind the cut.
    std::fflush(r->out);
    if (r->written > r->runFirst + heard) {
        // For example, with runFirst 1000, 4096 samples given and 3072 played, written becomes
        // 4072 and the file 8144 bytes. The seek then moves the write position back too; otherwise
        // the next run would leave a gap of zeros.
        r->written = r->runFirst + heard;
        if (ftruncate(fileno(r->out), static_cast<off_t>(r->written * 2)) == 0) {
            std::fseek(r->out, static_cast<long>(r->written * 2), SEEK_SET);
        }
    }
    r->runFirst = r->written;
    arm(r, false);
    return 0;
}

snd_pcm_sframes_t cbPointer(snd_pcm_ioplug_t* io) {
    Recorder* r = rec(io);
    if (io->state != SND_PCM_STATE_RUNNING || !r->running) {
        return 0;  // nothing played before the start
    }
    const uint64_t now = played(r);
    // While draining, reaching the end of the data is the normal finish, so the position stops at
    // the last sample given instead of reporting an underrun.
    if (now >= r->appended && io->state == SND_PCM_STATE_DRAINING) {
        return static_cast<snd_pcm_sframes_t>(r->appended % io->buffer_size);  // drained
    }
    // Having played exactly what was given is not yet an underrun. The logged time is when the
    // last sample ended, not when this call noticed it: 48000 samples at 48000 Hz and pace 1 end
    // one second after runStart.
    if (now > r->appended) {
        // The player fell behind: nothing more to play.
        note(r, "xrun", r->runStart + static_cast<double>(r->appended) / (io->rate * r->pace),
             r->runFirst + r->appended);
        return -EPIPE;
    }
    // ALSA expects a position within the ring buffer, not a running total.
    return static_cast<snd_pcm_sframes_t>(now % io->buffer_size);
}

// Reduces a little-endian sample to its top 16 bits; the lower bytes of the wider formats are
// dropped without rounding. Unsigned 8-bit is centred on 128, so 0 becomes -32768 and 255 becomes
// 32512.
int16_t sampleOf(const uint8_t* p, snd_pcm_format_t format) {
    switch (format) {
        case SND_PCM_FORMAT_U8:
            return static_cast<int16_t>((p[0] - 128) * 256);
        case SND_PCM_FORMAT_S16_LE:
            return static_cast<int16_t>(p[0] | (p[1] << 8));
        case SND_PCM_FORMAT_S24_3LE:
            return static_cast<int16_t>(p[1] | (p[2] << 8));
        case SND_PCM_FORMAT_S32_LE:
            return static_cast<int16_t>(p[2] | (p[3] << 8));
        case SND_PCM_FORMAT_FLOAT_LE: {
            float f = 0;
            std::memcpy(&f, p, sizeof f);
            // Full scale 1.0 would become 32768, which does not fit in 16 bits, so the upper limit
            // is one step lower and gives 32767. -1.0 maps exactly to -32768.
            return static_cast<int16_t>(
                std::lround(std::clamp(f, -1.0f, 32767.0f / 32768) * 32768));
        }
        default:
            return 0;
    }
}

snd_pcm_sframes_t cbTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                             snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    Recorder* r = rec(io);
    // A record_channel beyond the stream's channels falls back to the last one: 5 on a stereo
    // stream records channel 2.
    const snd_pcm_channel_area_t& a =
        areas[std::min<unsigned>(static_cast<unsigned>(r->channel - 1), io->channels - 1)];
    r->scratch.resize(size);
    const auto* base = static_cast<const uint8_t*>(a.addr);
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        // first and step are in bits, hence the division by 8. In interleaved 16-bit stereo the
        // second channel has first 16 and step 32, so frame 3 is at byte (16 + 96) / 8 = 14.
        r->scratch[i] = sampleOf(base + (a.first + (offset + i) * a.step) / 8, io->format);
    }
    std::fwrite(r->scratch.data(), 2, size, r->out);
    r->written += size;
    r->appended += size;
    arm(r, true);  // the player waits for room from here on
    return static_cast<snd_pcm_sframes_t>(size);
}

// Waits until everything given has played, as a card does at the end.
int cbDrain(snd_pcm_ioplug_t* io) {
    Recorder* r = rec(io);
    // played moves in whole bursts, so one sleep may not be enough. With 2500 samples given and a
    // burst of 1024 the loop ends when the position reaches 3072; cbStop later limits that to
    // 2500.
    while (r->running && played(r) < r->appended) {
        const double left =
            static_cast<double>(r->appended - played(r)) / (io->rate * r->pace) + 1e-4;
        timespec ts{static_cast<time_t>(left), static_cast<long>((left - std::floor(left)) * 1e9)};
        nanosleep(&ts, nullptr);
    }
    return 0;
}

int cbHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
    Recorder* r = rec(io);
    r->burst = std::max<snd_pcm_uframes_t>(
        1, r->period > 0 ? static_cast<snd_pcm_uframes_t>(r->period) : io->period_size);
    return 0;
}

int cbPrepare(snd_pcm_ioplug_t* io) {
    Recorder* r = rec(io);
    // The old run has to be closed while appended still holds its count, since cbStop uses it to
    // decide how much was heard.
    if (r->running) {
        cbStop(io);
    }
    r->appended = 0;
    return 0;
}

int cbPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                  unsigned short* revents) {
    Recorder* r = rec(io);
    uint64_t expirations = 0;
    for (unsigned i = 0; i < nfds; ++i) {
        if (pfd[i].fd == r->timerFd && (pfd[i].revents & POLLIN)) {
            // Reading clears the expiry; without it the descriptor would stay readable and poll
            // would return at once each time. The descriptor is non-blocking, so the read cannot
            // hang.
            ssize_t n = read(r->timerFd, &expirations, sizeof expirations);
            (void)n;
        }
    }
    // Room for a period: the player may write.
    const uint64_t queued = r->appended - std::min(played(r), r->appended);
    // With a buffer of 4096 and a period of 1024, 3072 queued samples leave room and 3073 do not.
    // Outside the running state the player may always write, so it can fill the buffer before the
    // start.
    const bool room =
        io->state != SND_PCM_STATE_RUNNING || queued + io->period_size <= io->buffer_size;
    if (!room || io->state == SND_PCM_STATE_DRAINING) {
        arm(r, true);
    }
    *revents = room ? POLLOUT : 0;
    return 0;
}

int cbClose(snd_pcm_ioplug_t* io) {
    Recorder* r = rec(io);
    // Stopping comes first because it still needs the open file and the timer. The Recorder goes
    // last, since io is a member of it.
    if (r->running) {
        cbStop(io);
    }
    if (r->out != nullptr) {
        std::fclose(r->out);
    }
    if (r->times != nullptr) {
        std::fclose(r->times);
    }
    if (r->timerFd >= 0) {
        close(r->timerFd);
    }
    delete r;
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
    cb.drain = cbDrain;
    return cb;
}();

int parse(snd_config_t* conf, Recorder& r) {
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
        std::string text;
        bool ok = true;
        if (key == "record") {
            ok = configText(n, r.path);
        } else if (key == "record_channel") {
            ok = boundedWhole(n, 1, 32, r.channel);
        } else if (key == "pace") {
            ok = boundedNumber(n, 0.001, 100, r.pace);
        } else if (key == "period") {
            ok = boundedWhole(n, 0, 1 << 16, r.period);
        } else if (key == "rate") {
            ok = boundedWhole(n, 8000, 192000, r.rate);
        } else if (key == "channels") {
            ok = boundedWhole(n, 1, 32, r.channels);
        } else if (key == "format") {
            ok = configText(n, text);
            // Text that could not be read stays empty and names no format, so both kinds of
            // failure end in the same error.
            r.format = formatNamed(text, true);
            ok = ok && r.format != SND_PCM_FORMAT_UNKNOWN;
        } else {
            // The capture side's settings mean nothing here; a typo should not pass.
            SNDERR("dravoltc: unknown setting for playback: %s", id);
            return -EINVAL;
        }
        if (!ok) {
            SNDERR("dravoltc: invalid value for %s", id);
            return -EINVAL;
        }
    }
    if (r.path.empty()) {
        SNDERR("dravoltc: playback needs record \"FILE\"");
        return -EINVAL;
    }
    return 0;
}

int constrain(Recorder& r) {
    snd_pcm_ioplug_t* io = &r.io;
    static const unsigned int kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                           SND_PCM_ACCESS_MMAP_INTERLEAVED};
    unsigned int formats[2];
    unsigned int nformats = 0;
    // A configured format is the only one offered; otherwise the player can choose between two.
    if (r.format != SND_PCM_FORMAT_UNKNOWN) {
        formats[nformats++] = static_cast<unsigned>(r.format);
    } else {
        formats[nformats++] = SND_PCM_FORMAT_S16_LE;
        formats[nformats++] = SND_PCM_FORMAT_S32_LE;
    }
    const unsigned minChannels = r.channels > 0 ? static_cast<unsigned>(r.channels) : 1;
    const unsigned maxChannels = r.channels > 0 ? minChannels : 2;
    // Bytes in the largest possible frame, at 4 bytes a sample. With the default maximum of 2
    // channels this is 8, so the buffer may be 512 to 2097152 bytes, which is 64 to 262144 frames
    // of 32-bit stereo.
    const unsigned scale = maxChannels * 4u;
    int err = 0;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, kAccess)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, nformats, formats)) <
            0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, minChannels,
                                               maxChannels)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(
             io, SND_PCM_IOPLUG_HW_RATE, r.rate > 0 ? static_cast<unsigned>(r.rate) : 8000,
             r.rate > 0 ? static_cast<unsigned>(r.rate) : 192000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16,
                                               65536 * scale)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 64 * scale,
                                               262144u * scale)) < 0) {
        return err;
    }
    return 0;
}

}  // namespace

int openRecorder(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t stream,
                 int mode) {
    auto r = std::make_unique<Recorder>();
    int err = parse(conf, *r);
    if (err < 0) {
        return err;
    }
    // Opening empties an existing recording, even if a later step here fails.
    r->out = std::fopen(r->path.c_str(), "wb");
    r->times = std::fopen((r->path + ".times").c_str(), "w");
    if (r->out == nullptr || r->times == nullptr) {
        SNDERR("dravoltc: cannot write %s", r->path.c_str());
        if (r->out != nullptr) {
            std::fclose(r->out);
        }
        if (r->times != nullptr) {
            std::fclose(r->times);
        }
        return -EACCES;
    }
    r->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (r->timerFd < 0) {
        std::fclose(r->out);
        std::fclose(r->times);
        return -errno;
    }
    r->io.version = SND_PCM_IOPLUG_VERSION;
    r->io.name = "DRAVOLE virtual LTC recorder";
    r->io.callback = &kCallbacks;
    // ALSA keeps pointers to the Recorder and to the io inside it, so the object must stay at this
    // heap address until cbClose.
    r->io.private_data = r.get();
    r->io.poll_fd = r->timerFd;
    r->io.poll_events = POLLIN;
    r->io.mmap_rw = 0;
    err = snd_pcm_ioplug_create(&r->io, name, stream, mode);
    // No device exists yet, so cbClose will not run and the files and timer are closed by hand;
    // the unique_ptr frees the Recorder.
    if (err < 0) {
        std::fclose(r->out);
        std::fclose(r->times);
        close(r->timerFd);
        return err;
    }
    err = constrain(*r);
    if (err < 0) {
        snd_pcm_ioplug_delete(&r->io);  // calls cbClose, which frees it
        r.release();
        return err;
    }
    *pcmp = r->io.pcm;
    // From here cbClose deletes the Recorder, so the unique_ptr has to let go of it or it would be
    // freed twice.
    r.release();
    return 0;
}

}  // namespace dravo::plugin
