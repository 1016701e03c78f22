// Helpers of the benchmarks: the floors the service is compared with, and test
// signals with noise.
//   benchtool pacing SECONDS TIMEOUT_MS        CPU of a loop that only waits on a UDP socket
//   benchtool signal OUT SECONDS FPS DBFS SPEED SNR_DB SEED [hum=DBFS] [humf=HZ] [dc=STEPS]
//                [cable=HZ]                    raw unsigned 8-bit LTC at 22050 Hz as a bad line
//                                              delivers it: a first-order cable low-pass,
//                                              noise at SNR_DB, hum, a DC offset, the 8-bit clip
//   benchtool decode IN TYPE                   libltc alone: the frame numbers it decodes
//   benchtool line OUT TRUTH KEY=VALUE...      a line's signal (raw unsigned 8-bit) and the
//                                              truth: every frame's time code and where it
//                                              lies; see lineUsage below for the keys
//   benchtool frames IN TYPE                   libltc alone: every frame, its number, end and
//                                              length
//   benchtool frontcost IN TYPE                CPU of the decoding front and of libltc alone
//                                              on a file, in the service's passes
//   benchtool handed IN TYPE [pass=SAMPLES]    the frames the decoding front hands on from a
//                                              file, in passes of 5 ms of signal or of so
//                                              many samples: "number end" a frame
//   benchtool simulate IN TYPE [COMMAND] [rate=HZ] [pass=SAMPLES] [pace=X] [burst=S] [handed=1]
//                [design=PARTS]
//                                              the service's front and tracker on a file (made
//                                              at that rate, default 22050), on a clock that
//                                              follows the samples (a pass every 5 ms of
//                                              signal, or of so many samples; the samples
//                                              coming pace times faster than real time, or
//                                              in bursts of S seconds): its status messages,
//                                              a line each, with the stream position of the
//                                              pass (and with handed=1 every frame the front
//                                              hands on, "H number end"); design= takes
//                                              parts of the front out (no-conditioning,
//                                              no-cells), as the service's DRAVO_DESIGN does
//   benchtool soak TYPE HOURS [COMMAND] KEY=VALUE...
//                                              the front and tracker on hours of a line
//                                              (the keys of benchtool line) made as it is
//                                              read, judged as it goes: wrong codes, false
//                                              stops (see soak())
//   benchtool passes DEVICE SECONDS PORT       the work floor of a decoding pass: the same
//                                              wait (on the device too while it is drained),
//                                              one non-blocking read, one status-sized sendto
//                                              (to a controller on loopback PORT, which
//                                              reads them as the service's controller does)
#include <alsa/asoundlib.h>
#include <ltc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/LtcSignal.h"
#include "common/Text.h"
#include "common/Timecode.h"
#include "engine/Decoder.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"
#include "front/CellDecoder.h"
#include "front/DecodedFrame.h"
#include "front/DecodingFront.h"

namespace {

// The rate the service asks the card for, which the benchmarks' signals use.
constexpr double kRate = dravo::kNominalSampleRate;

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

double monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A UDP socket bound to a free loopback port, or -1 (with the reason printed).
int loopbackSocket() {
    const int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("socket");
        return -1;
    }
    return sock;
}

int pacing(double seconds, int timeoutMs) {
    const int sock = loopbackSocket();
    if (sock < 0) {
        return 1;
    }
    const double cpu0 = cpuSeconds();
    const double end = monotonic() + seconds;
    long wakeups = 0;
    char buf[128];
    while (monotonic() < end) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) > 0) {
            (void)recv(sock, buf, sizeof buf, 0);
        }
        ++wakeups;
    }
    std::printf("cpu_seconds %.6f wakeups %ld\n", cpuSeconds() - cpu0, wakeups);
    close(sock);
    return 0;
}

struct Line {
    double humDb = -1e9;
    double humHz = 50.0;
    double dc = 0.0;
    double cableHz = 0.0;
};

int signal(const char* out, double seconds, double fps, double dbfs, double speed, double snr,
           unsigned seed, const Line& line) {
    dravo::LtcSignalConfig c;
    c.fps = fps;
    c.levelDb = dbfs;
    c.speed = speed;
    c.start = dravo::HMSF(1, 0, 0, 0);
    dravo::LtcSignal sig(c);
    std::vector<uint8_t> s(static_cast<size_t>(seconds * kRate));
    sig.generate(s.data(), s.size());
    std::vector<double> x(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        x[i] = s[i] - 128.0;
    }
    if (line.cableHz > 0) {
        const double a = std::exp(-2.0 * M_PI * line.cableHz / kRate);
        double y = 0;
        for (double& v : x) {
            y = (1.0 - a) * v + a * y;
            v = y;
        }
    }
    if (std::isfinite(snr)) {
        double power = 0;
        for (double v : x) {
            power += v * v;
        }
        const double rms = std::sqrt(power / static_cast<double>(x.size()));
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0.0, rms / std::pow(10.0, snr / 20.0));
        for (double& v : x) {
            v += noise(rng);
        }
    }
    const double hum = 127.0 * std::pow(10.0, line.humDb / 20.0);
    for (size_t i = 0; i < x.size(); ++i) {
        const double v = 128.0 + x[i] + line.dc +
                         hum * std::sin(2.0 * M_PI * line.humHz * static_cast<double>(i) / kRate);
        s[i] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
    }
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
    return f ? 0 : 1;
}

int decode(const char* in, int32_t type) {
    std::ifstream f(in, std::ios::binary);
    const std::vector<uint8_t> s((std::istreambuf_iterator<char>(f)),
                                 std::istreambuf_iterator<char>());
    dravo::TCSettings settings;
    settings.type = type;
    const int spf = static_cast<int>(std::ceil(kRate / settings.expectedFps()));
    const double cpu0 = cpuSeconds();
    LTCDecoder* d = ltc_decoder_create(spf, 32);
    LTCFrameExt frame;
    std::set<int32_t> numbers;
    const size_t chunk = static_cast<size_t>(spf / 2);
    long frames = 0;
    for (size_t pos = 0; pos < s.size(); pos += chunk) {
        const size_t n = std::min(chunk, s.size() - pos);
        ltc_decoder_write(d, const_cast<uint8_t*>(s.data() + pos), n, static_cast<ltc_off_t>(pos));
        while (ltc_decoder_read(d, &frame)) {
            numbers.insert(dravo::frameNumber(frame, settings));
            ++frames;
        }
    }
    ltc_decoder_free(d);
    const double cpu = cpuSeconds() - cpu0;
    for (int32_t n : numbers) {
        std::printf("%d\n", n);
    }
    std::fprintf(stderr, "cpu_seconds %.6f frames %ld samples %zu\n", cpu, frames, s.size());
    return 0;
}

const char* const kLineUsage =
    "keys of benchtool line (all optional):\n"
    "  seconds=S fps=F level=DBFS speed=X start=HH:MM:SS:FF segments=\"TC S; pause S; ...\"\n"
    "  rate=HZ       sample rate of the signal (default 22050)\n"
    "  snr=DB        white noise this far below the code's level; pink=1 for pink\n"
    "  noise=DBFS    or white noise at this RMS level (a floor, also in pauses)\n"
    "  seed=N        of the noise\n"
    "  band_low=HZ band_high=HZ   4th-order band limits\n"
    "  buzz=DBFS buzz_freq=HZ     dimmer buzz (harmonics up to 3 kHz)\n"
    "  hum=DBFS humf=HZ dc=STEPS  mains hum, an offset\n"
    "  wow=PERCENT wow_hz=HZ      wow and flutter\n"
    "  cable=HZ      a first-order low-pass\n"
    "  gain=DB       amplify before the 8-bit clip (hard clipping)\n"
    "  asym=F        clip the upper half at F of the lower's swing (asymmetric clipping)\n"
    "  invert=1      the line swaps its wires\n"
    "  dropout_every=MS dropout_ms=MS   silence of dropout_ms every dropout_every\n"
    "  dropout_random=1 dropout_every=MS  silences of 10 to 200 ms, MS apart on average\n"
    "  hum_odd=1     the hum's 3rd, 5th and 7th harmonics, each 6 dB below the one before\n"
    "  cut=SAMPLES   the signal starts this many samples into the code\n"
    "  and the code's style as other generators write it (KEY=VALUE):\n"
    "  parity=kept|never|wrong user_bits=zero|random|date colour_frame=0|1 drop_flag=0|1\n"
    "  pulldown=0|1 (23.976, 29.97 non-drop) rise=US jitter=PERCENT\n";

struct LineSettings {
    dravo::LtcSignalConfig signal;
    double seconds = 20.0;
    double cableHz = 0.0;
    double gainDb = 0.0;
    double asym = 0.0;
    bool invert = false;
    double dropoutEveryMs = 0.0;
    double dropoutMs = 0.0;
    bool dropoutRandom = false;  // of 10 to 200 ms, dropout_every apart on average
    long cut = 0;
};

bool lineSetting(LineSettings& l, const std::string& key, const std::string& value) {
    dravo::LtcSignalConfig& c = l.signal;
    const auto num = dravo::parseNumber(value.c_str(), -1e9, 1e9);
    if (key == "start") {
        return dravo::parseTimecode(value, c.start);
    }
    if (key == "segments") {
        std::string why;
        if (!dravo::parseSegments(value, c.segments, why)) {
            std::fprintf(stderr, "benchtool: segments: %s\n", why.c_str());
            return false;
        }
        return true;
    }
    try {
        if (dravo::setCodeStyle(c, key, value)) {
            return true;
        }
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "benchtool: %s\n", e.what());
        return false;
    }
    if (!num) {
        return false;
    }
    const double v = *num;
    if (key == "seconds") {
        l.seconds = v;
    } else if (key == "fps") {
        c.fps = v;
    } else if (key == "level") {
        c.levelDb = v;
    } else if (key == "speed") {
        c.speed = v;
    } else if (key == "rate") {
        c.sampleRate = v;
    } else if (key == "snr") {
        c.noiseSnrDb = v;
    } else if (key == "noise") {
        c.noiseDb = v;
    } else if (key == "pink") {
        c.pinkNoise = v != 0;
    } else if (key == "seed") {
        c.noiseSeed = static_cast<unsigned>(v);
    } else if (key == "band_low") {
        c.bandLowHz = v;
    } else if (key == "band_high") {
        c.bandHighHz = v;
    } else if (key == "buzz") {
        c.buzzDb = v;
    } else if (key == "buzz_freq") {
        c.buzzHz = v;
    } else if (key == "hum") {
        c.humDb = v;
    } else if (key == "humf") {
        c.humHz = v;
    } else if (key == "hum_odd") {
        c.humOdd = v != 0;
    } else if (key == "dc") {
        c.dcOffset = v;
    } else if (key == "wow") {
        c.wowPercent = v;
    } else if (key == "wow_hz") {
        c.wowHz = v;
    } else if (key == "cable") {
        l.cableHz = v;
    } else if (key == "gain") {
        l.gainDb = v;
    } else if (key == "asym") {
        l.asym = v;
    } else if (key == "invert") {
        l.invert = v != 0;
    } else if (key == "dropout_every") {
        l.dropoutEveryMs = v;
    } else if (key == "dropout_ms") {
        l.dropoutMs = v;
    } else if (key == "dropout_random") {
        l.dropoutRandom = v != 0;
    } else if (key == "cut") {
        l.cut = static_cast<long>(v);
    } else {
        return false;
    }
    return true;
}

// What a line does to the generator's samples after the generator's own
// damage (noise, band limits, hum, buzz): a cable's low-pass, gain and
// clipping, swapped wires, dropouts; stream by stream, a piece at a time.
class LineShaper {
  public:
    explicit LineShaper(const LineSettings& l)
        : l_(l),
          rate_(l.signal.sampleRate),
          cable_(l.cableHz > 0 ? std::exp(-2.0 * M_PI * l.cableHz / rate_) : 0.0),
          gain_(std::pow(10.0, l.gainDb / 20.0) * (l.invert ? -1.0 : 1.0)),
          rng_(l.signal.noiseSeed + 2),
          apart_(l.dropoutEveryMs > 0 ? 1000.0 / (l.dropoutEveryMs * rate_) : 1.0),
          lasts_(0.010 * rate_, 0.200 * rate_) {
        if (l_.dropoutEveryMs > 0 && l_.dropoutRandom) {
            dropFrom_ = static_cast<size_t>(apart_(rng_));
            dropTo_ = dropFrom_ + static_cast<size_t>(lasts_(rng_));
        } else if (l_.dropoutEveryMs > 0 && l_.dropoutMs > 0) {
            every_ = static_cast<size_t>(l_.dropoutEveryMs * rate_ / 1000.0);
            length_ = static_cast<size_t>(l_.dropoutMs * rate_ / 1000.0);
        }
    }

    // The next n samples of the stream, shaped in place.
    void shape(uint8_t* s, size_t n) {
        for (size_t i = 0; i < n; ++i, ++at_) {
            double v = s[i] - 128.0;
            if (l_.cableHz > 0) {
                y_ = (1.0 - cable_) * v + cable_ * y_;
                v = y_;
            }
            v *= gain_;
            if (l_.asym > 0 && v > 0) {
                v = std::fmin(v, l_.asym * 127.0);
            }
            if (dropped()) {
                v = 0.0;
            }
            s[i] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, 128.0 + v))));
        }
    }

  private:
    bool dropped() {
        if (every_ > 0) {
            return at_ >= every_ && at_ % every_ < length_;
        }
        if (!(l_.dropoutEveryMs > 0 && l_.dropoutRandom)) {
            return false;
        }
        while (at_ >= dropTo_) {
            dropFrom_ = dropTo_ + static_cast<size_t>(apart_(rng_));
            dropTo_ = dropFrom_ + static_cast<size_t>(lasts_(rng_));
        }
        return at_ >= dropFrom_;
    }

    const LineSettings& l_;
    double rate_;
    double cable_;
    double gain_;
    double y_ = 0.0;
    std::mt19937 rng_;
    std::exponential_distribution<double> apart_;
    std::uniform_real_distribution<double> lasts_;
    size_t at_ = 0;
    size_t dropFrom_ = 0, dropTo_ = 0;  // the random dropout next or under way
    size_t every_ = 0, length_ = 0;     // the periodic ones
};

// The signal of a line, and its truth: a line a frame, "hh:mm:ss:ff df first end"
// (df 0 or 1; samples of the written signal, end one past the frame's last;
// frames the programme cut short or the start cut off are not listed).
int line(const char* out, const char* truthPath, const LineSettings& l) {
    dravo::LtcSignal sig(l.signal);
    std::vector<dravo::LtcFrameMark> marks;
    sig.recordFrames(&marks);
    const double rate = l.signal.sampleRate;
    std::vector<uint8_t> s(static_cast<size_t>(l.seconds * rate) + static_cast<size_t>(l.cut));
    sig.generate(s.data(), s.size());
    LineShaper(l).shape(s.data(), s.size());
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(s.data()) + l.cut,
            static_cast<std::streamsize>(s.size() - static_cast<size_t>(l.cut)));
    std::ofstream truth(truthPath);
    for (const auto& m : marks) {
        const auto first = static_cast<long>(m.first) - l.cut;
        const auto end = static_cast<long>(m.end) - l.cut;
        // Only whole frames: not cut by the programme, nor by the start.
        if (first < 0 || end > static_cast<long>(s.size()) - l.cut || m.cutShort()) {
            continue;
        }
        truth << m.code.toString() << ' ' << (m.dropFrame ? 1 : 0) << ' ' << first << ' ' << end
              << '\n';
    }
    return f && truth ? 0 : 1;
}

std::vector<uint8_t> readSamples(const char* in) {
    std::ifstream f(in, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
}

// libltc alone, as one decoder of the service reads: "number end length" a frame.
// libltc alone, told the frame's length at speed 1 at the samples' rate, as
// the service's decoders are.
int frames(const char* in, int32_t type, double rate) {
    const std::vector<uint8_t> s = readSamples(in);
    dravo::TCSettings settings;
    settings.type = type;
    const int spf = static_cast<int>(std::ceil(rate / settings.expectedFps()));
    LTCDecoder* d = ltc_decoder_create(spf, 32);
    LTCFrameExt frame;
    const size_t chunk = static_cast<size_t>(spf / 2);
    for (size_t pos = 0; pos < s.size(); pos += chunk) {
        const size_t n = std::min(chunk, s.size() - pos);
        ltc_decoder_write(d, const_cast<uint8_t*>(s.data() + pos), n, static_cast<ltc_off_t>(pos));
        while (ltc_decoder_read(d, &frame)) {
            std::printf("%d %lld %lld\n", dravo::frameNumber(frame, settings),
                        static_cast<long long>(frame.off_end),
                        static_cast<long long>(frame.off_end - frame.off_start));
        }
    }
    ltc_decoder_free(d);
    return 0;
}

// The half-cell decoder alone on a file, in the service's passes: every frame
// it yields, "number end length margin bitlength interference".
int cells(const char* in, int32_t type) {
    const std::vector<uint8_t> s = readSamples(in);
    dravo::TCSettings settings;
    settings.type = type;
    const int32_t spf = static_cast<int32_t>(std::ceil(kRate / settings.expectedFps()));
    dravo::CellDecoder d;
    d.start(spf, kRate);
    const size_t pass = static_cast<size_t>(kRate * 0.005);
    for (size_t pos = 0; pos < s.size(); pos += pass) {
        const size_t n = std::min(pass, s.size() - pos);
        d.write(s.data() + pos, n, static_cast<int64_t>(pos), settings.numbering());
        for (const dravo::DecodedFrame& f : d) {
            std::printf("%d %lld %d %.3f %.3f %.4f %.3f %s\n", f.number,
                        static_cast<long long>(f.end), f.length, f.margin, f.cellMean, f.cellSpread,
                        f.interference,
                        f.source == dravo::FrameSource::Tracked ? "tracked" : "bits");
        }
    }
    return 0;
}

// CPU of the decoding front on a file in the service's passes (5 ms of
// signal each), and of libltc alone on the same samples: "front=S libltc=S".
int frontCost(const char* in, int32_t type) {
    const std::vector<uint8_t> s = readSamples(in);
    dravo::TCSettings settings;
    settings.type = type;
    const int32_t spf = static_cast<int32_t>(std::ceil(kRate / settings.expectedFps()));
    const size_t pass = static_cast<size_t>(kRate * 0.005);
    dravo::DecodingFront front;
    front.start(spf, kRate, pass);
    double cpu0 = cpuSeconds();
    size_t handed = 0;
    for (size_t pos = 0; pos < s.size(); pos += pass) {
        const size_t n = std::min(pass, s.size() - pos);
        front.write(s.data() + pos, n, static_cast<int64_t>(pos), settings.numbering(),
                    static_cast<int64_t>(pos * 1000 / kRate));
        front.reported();
        handed += front.size();
    }
    const double frontCpu = cpuSeconds() - cpu0;
    cpu0 = cpuSeconds();
    LTCDecoder* d = ltc_decoder_create(spf, 32);
    LTCFrameExt frame;
    size_t read = 0;
    for (size_t pos = 0; pos < s.size(); pos += pass) {
        const size_t n = std::min(pass, s.size() - pos);
        ltc_decoder_write(d, const_cast<uint8_t*>(s.data() + pos), n, static_cast<ltc_off_t>(pos));
        while (ltc_decoder_read(d, &frame)) {
            ++read;
        }
    }
    ltc_decoder_free(d);
    const double aloneCpu = cpuSeconds() - cpu0;
    std::printf("front=%.6f libltc=%.6f handed=%zu read=%zu\n", frontCpu, aloneCpu, handed, read);
    return 0;
}

// The frames the decoding front hands on from a file, in the service's passes:
// "number end" a frame.
int handed(const char* in, int32_t type, size_t pass) {
    const std::vector<uint8_t> s = readSamples(in);
    dravo::TCSettings settings;
    settings.type = type;
    const int32_t spf = static_cast<int32_t>(std::ceil(kRate / settings.expectedFps()));
    dravo::DecodingFront front;
    front.start(spf, kRate, pass);
    for (size_t pos = 0; pos < s.size(); pos += pass) {
        const size_t n = std::min(pass, s.size() - pos);
        front.write(s.data() + pos, n, static_cast<int64_t>(pos), settings.numbering(),
                    static_cast<int64_t>(pos * 1000 / kRate));
        front.reported();
        for (const dravo::DecodedFrame& f : front) {
            std::printf("%d %lld\n", f.number, static_cast<long long>(f.end));
        }
    }
    return 0;
}

// The front and the tracker of the service on a file, the clock following the
// samples: a pass every 5 ms of signal, as the service's passes on a card that
// is read as it fills (or `pass` samples a pass, the clock moving pace times
// slower than the samples). Prints "position message" for every status
// message.
struct Delivery {
    size_t pass = 0;      // samples a pass (0: 5 ms of signal)
    double pace = 1.0;    // the samples come this many times faster than real time
    double burst = 0.0;   // seconds of signal the card delivers at once (0: as it fills)
    bool handed = false;  // also print the frames the front hands on, "H number end"
    dravo::FrontDesign design;
};

int simulate(const char* in, int32_t type, const char* command, double rate, Delivery d) {
    const std::vector<uint8_t> s = readSamples(in);
    dravo::theSettings = dravo::TCSettings();
    dravo::theSettings.type = type;
    dravo::theSettings.destPort = 5000;
    if (command != nullptr && !dravo::theSettings.setFromParams(command)) {
        return 2;
    }
    const int32_t spf = static_cast<int32_t>(std::ceil(rate / dravo::theSettings.expectedFps()));
    const size_t pass = d.pass > 0 ? d.pass : static_cast<size_t>(rate * 0.005);
    const auto burst = static_cast<size_t>(d.burst * rate);
    dravo::DecodingFront front;
    front.start(spf, rate, pass, d.design);
    dravo::TCHandler tracker;
    tracker.sampleRate = static_cast<int32_t>(rate);
    const int64_t origin = 1000000;  // ms: far from the tracker's start values
    for (size_t pos = 0; pos < s.size(); pos += pass) {
        const size_t n = std::min(pass, s.size() - pos);
        // The clock when the pass reads its samples: once they are all there,
        // or once the burst that brought them is.
        const size_t there = burst > 0 ? (pos / burst + 1) * burst : pos + n;
        const int64_t now =
            origin + static_cast<int64_t>(static_cast<double>(there) * 1000.0 / (rate * d.pace));
        front.write(s.data() + pos, n, static_cast<int64_t>(pos), dravo::theSettings.numbering(),
                    now);
        for (const dravo::DecodedFrame& f : front) {
            if (d.handed) {
                std::printf("H %d %lld\n", f.number, static_cast<long long>(f.end));
            }
            tracker.handle(f, now, spf);
        }
        const std::string m = tracker.maintain(now);
        if (!m.empty()) {
            front.reported();
            std::printf("%zu %s", pos + n, m.c_str());
        }
    }
    return 0;
}

// The front and the tracker of the service on a line made as it is read, for
// hours of it, each status message judged against the frames the signal holds
// there: a code reported running is right where the signal has that frame
// within a quarter frame of the end its t gives (after the line's delay: the
// most common offset of the right ones), wrong otherwise (each wrong code
// counted once a frame's place); a stop with a level is a false stop (the
// line's code never stops), one without (-64 dB) an expiry. Prints the counts,
// "in_signal N right R wrong W false_stops S expiries E hours H cpu C", and
// the first wrong codes and stops, "wrong NUMBER POSITION" and "stop POSITION".
class Judge {
  public:
    Judge(const dravo::Numbering& numbering, int32_t spf, double rate)
        : numbering_(numbering), spf_(spf), rate_(rate) {}

    void truth(const dravo::LtcFrameMark& m) {
        if (m.cutShort()) {
            return;
        }
        frames_.push_back(
            {numbering_.number(m.code, m.dropFrame), static_cast<int64_t>(m.end), false});
        ++inSignal_;
    }

    void message(std::string text, int64_t position) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        std::map<std::string, std::string> f;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t slash = text.find('/', at);
            const std::size_t next = slash == std::string::npos ? text.size() : slash;
            const std::size_t value = next + 1;
            const std::size_t end = std::min(text.find('/', value), text.size());
            if (slash == std::string::npos) {
                break;
            }
            f[text.substr(at, next - at)] = text.substr(value, end - value);
            at = end + 1;
        }
        if (f.count("n") == 0 || f.count("t") == 0) {
            return;
        }
        const int32_t n = std::atoi(f["n"].c_str());
        const int64_t end = static_cast<int64_t>(std::atoll(f["t"].c_str()) * rate_ / 1000.0);
        const bool running = f["s"] != "0.000";
        if (f["a"] == "1" && !running) {
            if (!stopped_) {
                if (f["l"] == "-64.0") {
                    ++expiries_;
                } else {
                    ++falseStops_;
                    if (stopsShown_++ < 20) {
                        std::printf("stop %lld\n", static_cast<long long>(position));
                    }
                }
            }
            stopped_ = true;
            return;
        }
        stopped_ = !running && stopped_;
        if (!running) {
            return;
        }
        report(n, end, position);
    }

    // A frame read (by libltc alone), judged as a code reported running.
    void frame(int32_t n, int64_t end) { report(n, end, end, false); }

    // Forgets the truth well behind the stream.
    void trim(int64_t position) {
        while (!frames_.empty() &&
               frames_.front().end < position - static_cast<int64_t>(5 * rate_)) {
            frames_.pop_front();
        }
    }

    long long right() const { return right_; }
    long long wrong() const { return wrong_; }
    void print(double hours, double cpu, const Judge& alone) const {
        std::printf(
            "in_signal %lld right %lld wrong %lld false_stops %lld expiries %lld alone_right %lld "
            "alone_wrong %lld hours %.3f cpu %.1f\n",
            inSignal_, right_, wrong_, falseStops_, expiries_, alone.right(), alone.wrong(), hours,
            cpu);
    }

  private:
    struct Frame {
        int32_t number;
        int64_t end;
        bool right;
    };

    void report(int32_t n, int64_t end, int64_t position, bool show = true) {
        const int64_t quarter = spf_ / 4;
        int64_t nearest = quarter + 1;
        Frame* match = nullptr;
        for (Frame& t : frames_) {
            const int64_t off = end - t.end;
            if (t.number == n && std::llabs(off - delay_) <= quarter &&
                std::llabs(off - delay_) < std::llabs(nearest)) {
                nearest = off - delay_;
                match = &t;
            }
        }
        if (match != nullptr) {
            if (!match->right) {
                match->right = true;
                ++right_;
                const int64_t off = end - match->end;
                offsets_[(off + (off >= 0 ? 4 : -4)) / 8 * 8] += 1;
                int best = 0;
                for (const auto& o : offsets_) {
                    if (o.second > best) {
                        best = o.second;
                        delay_ = o.first;
                    }
                }
            }
            return;
        }
        const int64_t place = end / spf_;
        if (wrongAt_.count({n, place}) != 0) {
            return;
        }
        wrongAt_.insert({n, place});
        if (wrongAt_.size() > 4096) {
            wrongAt_.clear();
        }
        ++wrong_;
        if (show && wrongShown_++ < 20) {
            std::printf("wrong %d %lld\n", n, static_cast<long long>(position));
        }
    }

    dravo::Numbering numbering_;
    int32_t spf_;
    double rate_;
    std::deque<Frame> frames_;
    std::map<int64_t, int> offsets_;
    int64_t delay_ = 0;
    std::set<std::pair<int32_t, int64_t>> wrongAt_;
    bool stopped_ = false;
    long long inSignal_ = 0, right_ = 0, wrong_ = 0, falseStops_ = 0, expiries_ = 0;
    int wrongShown_ = 0, stopsShown_ = 0;
};

int soak(int32_t type, double hours, const char* command, const LineSettings& l) {
    dravo::theSettings = dravo::TCSettings();
    dravo::theSettings.type = type;
    dravo::theSettings.destPort = 5000;
    if (command != nullptr && !dravo::theSettings.setFromParams(command)) {
        return 2;
    }
    const double rate = l.signal.sampleRate;
    const dravo::Numbering numbering = dravo::theSettings.numbering();
    const int32_t spf = static_cast<int32_t>(std::ceil(rate / dravo::theSettings.expectedFps()));
    const auto pass = static_cast<size_t>(rate * 0.005);
    dravo::LtcSignal sig(l.signal);
    std::vector<dravo::LtcFrameMark> marks;
    sig.recordFrames(&marks);
    LineShaper shaper(l);
    dravo::DecodingFront front;
    front.start(spf, rate, pass);
    dravo::TCHandler tracker;
    tracker.sampleRate = static_cast<int32_t>(rate);
    Judge judge(numbering, spf, rate);
    // libltc alone on the same samples, judged alike.
    Judge alone(numbering, spf, rate);
    LTCDecoder* decoder = ltc_decoder_create(spf, 32);
    LTCFrameExt record;
    const int64_t origin = 1000000;  // ms: far from the tracker's start values
    const auto total = static_cast<int64_t>(std::llround(hours * 3600.0 * rate));
    std::vector<uint8_t> chunk(static_cast<size_t>(rate));
    const double cpu0 = cpuSeconds();
    // DRAVO_SOAK_SHOW=FROM,TO prints the frames handed on and the messages
    // between those stream positions.
    int64_t showFrom = -1, showTo = -1;
    if (const char* show = std::getenv("DRAVO_SOAK_SHOW")) {
        long long from = -1, to = -1;
        if (std::sscanf(show, "%lld,%lld", &from, &to) == 2) {
            showFrom = from;
            showTo = to;
        }
    }
    for (int64_t at = 0; at < total;) {
        const auto size =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), total - at));
        sig.generate(chunk.data(), size);
        shaper.shape(chunk.data(), size);
        // The generator marks a frame as it makes it, some way ahead of the
        // samples it has handed out: a frame is in the signal once it ends in it.
        const auto made = static_cast<uint64_t>(at) + size;
        std::size_t kept = 0;
        for (const auto& m : marks) {
            if (m.end <= made) {
                judge.truth(m);
                alone.truth(m);
            } else {
                marks[kept++] = m;
            }
        }
        marks.resize(kept);
        for (size_t i = 0; i < size; i += pass) {
            const size_t n = std::min(pass, size - i);
            const int64_t position = at + static_cast<int64_t>(i);
            const int64_t now =
                origin +
                static_cast<int64_t>(static_cast<double>(position + static_cast<int64_t>(n)) *
                                     1000.0 / rate);
            front.write(chunk.data() + i, n, position, numbering, now);
            ltc_decoder_write(decoder, chunk.data() + i, n, position);
            while (ltc_decoder_read(decoder, &record) != 0) {
                alone.frame(dravo::frameNumber(record, dravo::theSettings), record.off_end);
            }
            const bool shown = position >= showFrom && position < showTo;
            for (const dravo::DecodedFrame& f : front) {
                if (shown) {
                    std::printf("H %d %lld %d %.3f %.4f\n", f.number, static_cast<long long>(f.end),
                                static_cast<int>(f.source), f.margin, f.cellSpread);
                }
                tracker.handle(f, now, spf);
            }
            const std::string m = tracker.maintain(now);
            if (!m.empty()) {
                front.reported();
                judge.message(m, position + static_cast<int64_t>(n));
                if (shown) {
                    std::printf("M %lld %s",
                                static_cast<long long>(position + static_cast<int64_t>(n)),
                                m.c_str());
                }
            }
        }
        at += static_cast<int64_t>(size);
        judge.trim(at);
        alone.trim(at);
    }
    ltc_decoder_free(decoder);
    judge.print(hours, cpuSeconds() - cpu0, alone);
    return 0;
}

int passes(const char* device, double seconds, int port) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, device, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0 ||
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                           dravo::kNominalSampleRate, 0, 10000) < 0) {
        std::fprintf(stderr, "benchtool: cannot open %s\n", device);
        return 1;
    }
    const int sock = loopbackSocket();
    if (sock < 0) {
        return 1;
    }
    // The controller reads what it gets: a delivery that wakes a reader costs
    // the sender more than one dropped at a full queue.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    const double end = monotonic() + seconds;
    long count = 0;
    bool drained = false;
    unsigned char samples[441];
    char message[48];
    std::memset(message, 'x', sizeof message);
    int64_t lastSent = -1;
    while (monotonic() < end) {
        pollfd fds[9];
        fds[0] = {sock, POLLIN, 0};
        int n = 1;
        if (drained) {
            n += std::max(0, snd_pcm_poll_descriptors(pcm, fds + 1, 8));
        }
        if (poll(fds, static_cast<nfds_t>(n), 5) > 0 && n > 1) {
            unsigned short revents = 0;
            snd_pcm_poll_descriptors_revents(pcm, fds + 1, static_cast<unsigned>(n - 1), &revents);
        }
        const snd_pcm_sframes_t got = snd_pcm_readi(pcm, samples, sizeof samples);
        if (got < 0 && got != -EAGAIN) {
            snd_pcm_recover(pcm, static_cast<int>(got), 1);
        }
        drained = got < static_cast<snd_pcm_sframes_t>(sizeof samples);
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        const int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
        if (ms != lastSent) {  // as the service: a message a pass in which the clock moved
            sendto(sock, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            lastSent = ms;
        }
        ++count;
    }
    std::printf("passes %ld\n", count);
    snd_pcm_close(pcm);
    close(sock);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "pacing" && argc == 4) {
        return pacing(std::atof(argv[2]), std::atoi(argv[3]));
    }
    if (cmd == "signal" && argc >= 9) {
        Line line;
        for (int i = 9; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto eq = arg.find('=');
            const std::string key = arg.substr(0, eq);
            const double v = eq == std::string::npos ? 0.0 : std::atof(arg.c_str() + eq + 1);
            if (key == "hum") {
                line.humDb = v;
            } else if (key == "humf") {
                line.humHz = v;
            } else if (key == "dc") {
                line.dc = v;
            } else if (key == "cable") {
                line.cableHz = v;
            } else {
                std::fprintf(stderr, "benchtool: unknown line setting %s\n", argv[i]);
                return 2;
            }
        }
        return signal(argv[2], std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                      std::atof(argv[6]), std::atof(argv[7]),
                      static_cast<unsigned>(std::atoi(argv[8])), line);
    }
    if (cmd == "passes" && argc == 5) {
        return passes(argv[2], std::atof(argv[3]), std::atoi(argv[4]));
    }
    if (cmd == "decode" && argc == 4) {
        return decode(argv[2], std::atoi(argv[3]));
    }
    if (cmd == "handed" && (argc == 4 || argc == 5)) {
        // [pass=SAMPLES]
        long pass = static_cast<long>(kRate * 0.005);
        if (argc == 5 &&
            (std::strncmp(argv[4], "pass=", 5) != 0 || (pass = std::atol(argv[4] + 5)) < 1)) {
            std::fprintf(stderr, "benchtool: bad pass\n");
            return 2;
        }
        return handed(argv[2], std::atoi(argv[3]), static_cast<size_t>(pass));
    }
    if (cmd == "frontcost" && argc == 4) {
        return frontCost(argv[2], std::atoi(argv[3]));
    }
    if (cmd == "cells" && argc == 4) {
        return cells(argv[2], std::atoi(argv[3]));
    }
    if (cmd == "frames" && (argc == 4 || (argc == 5 && std::strncmp(argv[4], "rate=", 5) == 0))) {
        // [rate=HZ], the rate the samples were made at
        const double rate = argc == 5 ? std::atof(argv[4] + 5) : kRate;
        if (!(rate >= 8000.0 && rate <= 192000.0)) {
            std::fprintf(stderr, "benchtool: bad rate\n");
            return 2;
        }
        return frames(argv[2], std::atoi(argv[3]), rate);
    }
    if (cmd == "simulate" && argc >= 4) {
        // [COMMAND] [rate=HZ], the rate the samples were made at, [pass=SAMPLES]
        // [pace=X] [burst=SECONDS] [handed=1] [design=PARTS], the parts of the
        // front taken out (no-conditioning, no-cells).
        const char* command = nullptr;
        double rate = kRate;
        Delivery d;
        for (int i = 4; i < argc; ++i) {
            const char* a = argv[i];
            if (std::strncmp(a, "rate=", 5) == 0) {
                rate = std::atof(a + 5);
            } else if (std::strncmp(a, "pass=", 5) == 0) {
                d.pass = static_cast<size_t>(std::max(0L, std::atol(a + 5)));
            } else if (std::strncmp(a, "pace=", 5) == 0) {
                d.pace = std::atof(a + 5);
            } else if (std::strncmp(a, "burst=", 6) == 0) {
                d.burst = std::atof(a + 6);
            } else if (std::strcmp(a, "handed=1") == 0) {
                d.handed = true;
            } else if (std::strncmp(a, "design=", 7) == 0) {
                dravo::Design design;
                std::string unknown;
                if (!dravo::parseDesign(a + 7, design, unknown)) {
                    std::fprintf(stderr, "benchtool: no part %s to take out\n", unknown.c_str());
                    return 2;
                }
                d.design = design.front;
            } else if (command == nullptr && std::strchr(a, '=') == nullptr) {
                command = a;
            } else {
                std::fprintf(stderr, "benchtool: unknown simulate setting %s\n", a);
                return 2;
            }
        }
        if (!(rate >= 8000.0 && rate <= 192000.0) || !(d.pace > 0.0 && d.pace <= 1000.0) ||
            !(d.burst >= 0.0 && d.burst <= 60.0)) {
            std::fprintf(stderr, "benchtool: bad rate, pace or burst\n");
            return 2;
        }
        try {
            return simulate(argv[2], std::atoi(argv[3]), command, rate, d);
        } catch (const dravo::CmdException& e) {
            std::fprintf(stderr, "benchtool: %s\n", e.message.c_str());
            return 2;
        }
    }
    if (cmd == "soak" && argc >= 4) {
        // TYPE HOURS [COMMAND] [KEY=VALUE...] (the keys of benchtool line)
        LineSettings l;
        const char* command = nullptr;
        for (int i = 4; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto eq = arg.find('=');
            if (eq == std::string::npos && command == nullptr) {
                command = argv[i];
            } else if (eq == std::string::npos ||
                       !lineSetting(l, arg.substr(0, eq), arg.substr(eq + 1))) {
                std::fprintf(stderr, "benchtool: bad line setting %s\n%s", argv[i], kLineUsage);
                return 2;
            }
        }
        const double hours = std::atof(argv[3]);
        if (!(hours > 0.0 && hours <= 1000.0) || l.cut != 0) {
            std::fprintf(stderr, "benchtool: hours from 0 to 1000, and no cut\n");
            return 2;
        }
        try {
            return soak(std::atoi(argv[2]), hours, command, l);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchtool: %s\n", e.what());
            return 2;
        } catch (const dravo::CmdException& e) {
            std::fprintf(stderr, "benchtool: %s\n", e.message.c_str());
            return 2;
        }
    }
    if (cmd == "line" && argc >= 4) {
        LineSettings l;
        for (int i = 4; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto eq = arg.find('=');
            if (eq == std::string::npos || !lineSetting(l, arg.substr(0, eq), arg.substr(eq + 1))) {
                std::fprintf(stderr, "benchtool: bad line setting %s\n%s", argv[i], kLineUsage);
                return 2;
            }
        }
        try {
            return line(argv[2], argv[3], l);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchtool: %s\n", e.what());
            return 2;
        }
    }
    std::fprintf(stderr,
                 "usage: benchtool pacing SECONDS TIMEOUT_MS\n"
                 "       benchtool signal OUT SECONDS FPS DBFS SPEED SNR_DB SEED [hum=DBFS] "
                 "[humf=HZ] [dc=STEPS] [cable=HZ]\n"
                 "       benchtool decode IN TYPE\n"
                 "       benchtool passes DEVICE SECONDS\n");
    return 2;
}
