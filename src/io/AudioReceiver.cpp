#include "io/AudioReceiver.h"

#include <cerrno>
#include <iostream>

namespace dravo {

std::unique_ptr<AudioReceiver> theAudio;

namespace {

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};

// Devices that are left to choose their own period often pick 100 ms or more
// (PulseAudio's ALSA device settles on 4096 frames, 186 ms at 22050 Hz), and
// deliver samples in bursts that long. With a freewheel time of 100 ms that
// reads as timecode stopping and restarting, so periods are capped at 10 ms
// where the device allows it.
constexpr unsigned int kMaxPeriodMicros = 10000;

}  // namespace

void AudioReceiver::checkError(int result, const char* step, const char* device) {
    if (result >= 0) {
        return;
    }
    std::string msg = step;
    msg += "; ";
    msg += snd_strerror(result);
    if (device != nullptr) {
        msg += " for '";
        msg += device;
        msg += "'";
    }
    throw AlsaException(msg);
}

AudioReceiver::AudioReceiver(const std::string& device, unsigned int rate) {
    checkError(snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK),
               "opening audio device", device.c_str());
    try {
        snd_pcm_hw_params_t* raw = nullptr;
        checkError(snd_pcm_hw_params_malloc(&raw), "allocating hardware parameter");
        std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(raw);
        checkError(snd_pcm_hw_params_any(pcm, hw.get()), "initializing hardware parameter");
        checkError(snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED),
                   "setting access type");
        checkError(snd_pcm_hw_params_set_format(pcm, hw.get(), SND_PCM_FORMAT_U8),
                   "setting sample format");
        checkError(snd_pcm_hw_params_set_rate_near(pcm, hw.get(), &rate, nullptr),
                   "setting sample rate");
        checkError(snd_pcm_hw_params_set_channels(pcm, hw.get(), 1), "setting channel count");
        unsigned int periodMax = kMaxPeriodMicros;
        int dir = 0;
        // Not every device can; those keep ALSA's own choice.
        (void)snd_pcm_hw_params_set_period_time_max(pcm, hw.get(), &periodMax, &dir);
        checkError(snd_pcm_hw_params(pcm, hw.get()), "setting parameters");
        // A card without the rate asked for is taken at the nearest it has; all
        // positions and lengths count in samples of the rate it settled on.
        unsigned int actual = rate;
        if (snd_pcm_hw_params_get_rate(hw.get(), &actual, nullptr) < 0 || actual == 0) {
            actual = rate;
        }
        rate_ = actual;
        hw.reset();
        checkError(snd_pcm_prepare(pcm), "preparing audio interface");
    } catch (...) {
        close();
        throw;
    }
}

AudioReceiver::~AudioReceiver() {
    if (pcm != nullptr) {
        close();
    }
}

void AudioReceiver::close() {
    if (pcm != nullptr) {
        snd_pcm_close(pcm);
    }
    pcm = nullptr;
}

int AudioReceiver::pollDescriptors(pollfd* fds, int max) {
    const int count = snd_pcm_poll_descriptors(pcm, fds, static_cast<unsigned int>(max));
    return count > 0 ? count : 0;
}

bool AudioReceiver::pollReady(pollfd* fds, int count) {
    unsigned short revents = 0;
    if (snd_pcm_poll_descriptors_revents(pcm, fds, static_cast<unsigned int>(count), &revents) <
        0) {
        return true;  // let the next read find out
    }
    return revents != 0;
}

int AudioReceiver::resumeSuspended() {
    // A suspended card (the system slept) may take a while before it can resume.
    // snd_pcm_recover would wait for it in one-second sleeps, stalling the whole
    // service, settings commands included: try once a pass instead.
    if (!suspended_) {
        std::cout << "numReadOrError: " << -ESTRPIPE << " " << snd_strerror(-ESTRPIPE) << std::endl;
        suspended_ = true;
    }
    const int resumed = snd_pcm_resume(pcm);
    if (resumed == 0 || resumed == -EAGAIN) {
        return 0;  // resumed, or not yet: the next read tells
    }
    // It cannot resume: start it again.
    const int prepared = snd_pcm_prepare(pcm);
    if (prepared < 0) {
        throw AlsaException(std::string("reading ") + snd_strerror(prepared));
    }
    return 0;
}

int AudioReceiver::getSamples(unsigned char* buffer, int capacity) {
    drained_ = false;
    gap_ = false;
    const int32_t result =
        static_cast<int32_t>(snd_pcm_readi(pcm, buffer, static_cast<snd_pcm_uframes_t>(capacity)));
    if (result >= 0) {
        drained_ = result < capacity;
        gap_ = suspended_;  // what played while suspended is lost
        suspended_ = false;
        return result;
    }
    if (result == -EAGAIN) {
        drained_ = true;
        return 0;
    }
    if (result == -ESTRPIPE) {
        return resumeSuspended();
    }
    std::cout << "numReadOrError: " << result << " " << snd_strerror(result) << std::endl;
    const int recovered = snd_pcm_recover(pcm, result, 1);
    if (recovered == 0) {
        gap_ = true;  // what the card could not keep is lost
        return 0;
    }
    throw AlsaException(std::string("reading ") + snd_strerror(recovered));
}

}  // namespace dravo
