// dravo-ltcgen: writes an LTC test signal as a WAV file, to be played into the
// reader's line input from any machine.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "LtcSignal.h"

namespace {

const char* kUsage =
    "Usage: dravo-ltcgen [options] -o FILE.wav\n"
    "Writes linear timecode as a mono WAV file.\n"
    "\n"
    "  -o FILE   output file (required; - for standard output)\n"
    "  -f FPS    frame rate: 24, 25, 29.97 (drop-frame) or 30 (default 25)\n"
    "  -s TC     start time code hh:mm:ss:ff (default 01:00:00:00)\n"
    "  -d SECS   duration in seconds (default 10)\n"
    "  -r RATE   sample rate in Hz, 8000 to 192000 (default 22050)\n"
    "  -b BITS   8 (unsigned) or 16 (signed) bits per sample (default 8)\n"
    "  -l DBFS   level in dBFS, -42 to 0 (default -18)\n"
    "  -v SPEED  playback speed, 0.25 to 4 (default 1)\n"
    "  -h        show this help\n";

[[noreturn]] void usageError(const std::string& msg) {
    std::cerr << "dravo-ltcgen: " << msg << "\n" << kUsage;
    std::exit(2);
}

double number(const char* text, const char* what) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0') {
        usageError(std::string("invalid ") + what + ": '" + text + "'");
    }
    return v;
}

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::vector<uint8_t> wavHeader(uint32_t rate, int bits, uint32_t samples) {
    const uint32_t bytesPerSample = static_cast<uint32_t>(bits / 8);
    const uint32_t dataBytes = samples * bytesPerSample;
    std::vector<uint8_t> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    put32(h, 36 + dataBytes);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(h, 16);
    put16(h, 1);  // PCM
    put16(h, 1);  // mono
    put32(h, rate);
    put32(h, rate * bytesPerSample);
    put16(h, bytesPerSample);
    put16(h, static_cast<uint32_t>(bits));
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    put32(h, dataBytes);
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    dravo::LtcSignalConfig config;
    std::string output;
    double seconds = 10.0;
    int bits = 8;
    int opt = 0;
    while ((opt = getopt(argc, argv, "o:f:s:d:r:b:l:v:h")) != -1) {
        switch (opt) {
            case 'o':
                output = optarg;
                break;
            case 'f':
                if (!dravo::parseFrameRate(optarg, config.fps)) {
                    usageError(std::string("invalid frame rate: '") + optarg + "'");
                }
                break;
            case 's':
                if (!dravo::parseTimecode(optarg, config.start)) {
                    usageError(std::string("invalid time code: '") + optarg + "'");
                }
                break;
            case 'd':
                seconds = number(optarg, "duration");
                if (!(seconds > 0 && seconds <= 86400)) {
                    usageError("duration must be more than 0 and at most 86400 seconds");
                }
                break;
            case 'r':
                config.sampleRate = number(optarg, "sample rate");
                break;
            case 'b':
                bits = static_cast<int>(number(optarg, "bits"));
                if (bits != 8 && bits != 16) {
                    usageError("bits must be 8 or 16");
                }
                break;
            case 'l':
                config.levelDb = number(optarg, "level");
                break;
            case 'v':
                config.speed = number(optarg, "speed");
                break;
            case 'h':
                std::cout << kUsage;
                return 0;
            default:
                usageError("unknown option");
        }
    }
    if (optind < argc) {
        usageError(std::string("unexpected argument: '") + argv[optind] + "'");
    }
    if (output.empty()) {
        usageError("no output file given (-o)");
    }
    if (config.sampleRate != static_cast<double>(static_cast<uint32_t>(config.sampleRate))) {
        usageError("sample rate must be a whole number");
    }
    try {
        dravo::LtcSignal signal(config);
        const auto samples = static_cast<uint32_t>(seconds * config.sampleRate);
        std::vector<uint8_t> data(samples);
        signal.generate(data.data(), data.size());
        std::vector<uint8_t> out =
            wavHeader(static_cast<uint32_t>(config.sampleRate), bits, samples);
        if (bits == 8) {
            out.insert(out.end(), data.begin(), data.end());
        } else {
            for (uint8_t s : data) {
                put16(out, static_cast<uint16_t>(static_cast<int16_t>((s - 128) * 256)));
            }
        }
        if (output == "-") {
            std::cout.write(reinterpret_cast<const char*>(out.data()),
                            static_cast<std::streamsize>(out.size()));
            std::cout.flush();
            return std::cout ? 0 : 1;
        }
        std::ofstream file(output, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(out.data()),
                   static_cast<std::streamsize>(out.size()));
        file.close();
        if (!file) {
            std::cerr << "dravo-ltcgen: cannot write '" << output << "': " << std::strerror(errno)
                      << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "dravo-ltcgen: " << e.what() << "\n";
        return 2;
    }
    return 0;
}
