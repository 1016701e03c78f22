// Helpers of the benchmarks: the floors the service is compared with, and test
// signals with noise.
//   benchtool pacing SECONDS TIMEOUT_MS        CPU of a loop that only waits on a UDP socket
//   benchtool signal OUT SECONDS FPS DBFS SPEED SNR_DB SEED [hum=DBFS] [humf=HZ] [dc=STEPS]
//                [cable=HZ]                    raw unsigned 8-bit LTC at 22050 Hz as a bad line
//                                              delivers it: a first-order cable low-pass,
//                                              noise at SNR_DB, hum, a DC offset, the 8-bit clip
//   benchtool decode IN TYPE                   libltc alone: the frame numbers it decodes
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
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/LtcSignal.h"
#include "common/Timecode.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"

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
    std::fprintf(stderr,
                 "usage: benchtool pacing SECONDS TIMEOUT_MS\n"
                 "       benchtool signal OUT SECONDS FPS DBFS SPEED SNR_DB SEED [hum=DBFS] "
                 "[humf=HZ] [dc=STEPS] [cable=HZ]\n"
                 "       benchtool decode IN TYPE\n"
                 "       benchtool passes DEVICE SECONDS\n");
    return 2;
}
