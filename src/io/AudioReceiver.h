// One ALSA capture device, configured for what the decoder consumes: one channel
// of unsigned 8-bit samples, interleaved, read without ever blocking.
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>

namespace dravo {

// An audio device failure. Not a std::exception: main catches it by name.
class AlsaException {
  public:
    explicit AlsaException(const std::string& msg) : message(msg) {}
    std::string what() const { return message; }
    std::string message;
};

class AudioReceiver {
  public:
    // Opens, configures and prepares the device; throws AlsaException naming the
    // failed step. Nothing acquired stays open when it throws.
    AudioReceiver(const std::string& device, unsigned int rate);
    ~AudioReceiver();
    AudioReceiver(const AudioReceiver&) = delete;
    AudioReceiver& operator=(const AudioReceiver&) = delete;

    // One non-blocking read of at most capacity samples. Returns the number read,
    // 0 when none are ready or after a recovered error; throws when recovery fails.
    int getSamples(unsigned char* buffer, int capacity);

    static void checkError(int result, const char* step, const char* device);
    static void checkError(int result, const char* step) { checkError(result, step, nullptr); }

    void close();

    // The rate the device settled on, nearest to the one asked for.
    unsigned int rate() const { return rate_; }

    // True when the last read found fewer samples than it could take: the device
    // is drained, and waiting on its poll descriptors tells when more are ready.
    bool drained() const { return drained_; }

    // True when the card lost samples before those the last read returned (it
    // recovered from an overrun, or resumed after a suspend): the stream is
    // not continuous there.
    bool gap() const { return gap_; }

    // The device's poll descriptors, at most max of them; returns how many.
    int pollDescriptors(pollfd* fds, int max);
    // After a wait on those descriptors: lets the device read their events (as
    // ALSA's plugins require) and tells whether samples are ready.
    bool pollReady(pollfd* fds, int count);

    snd_pcm_t* pcm = nullptr;

  private:
    int resumeSuspended();

    unsigned int rate_ = 0;
    bool drained_ = false;
    bool gap_ = false;
    bool suspended_ = false;  // since the read that found it suspended
};

// The open capture device while the service is ready, null otherwise.
extern std::unique_ptr<AudioReceiver> theAudio;

}  // namespace dravo
