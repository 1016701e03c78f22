// dravo-ltcgen: writes an LTC test signal as a WAV file, to be played into the
// reader's line input from any machine.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/LtcSignal.h"
#include "common/Programme.h"
#include "common/Text.h"

namespace {

// Goes to standard output for -h and, after an error message, to standard error. The defaults it
// quotes are plain text, so a default changed in main or in the signal's configuration has to be
// changed here by hand.
const char* kUsage =
    "Usage: dravo-ltcgen [options] -o FILE.wav\n"
    "Writes linear timecode as a WAV file (mono, or on one channel of several).\n"
    "\n"
    "  -o FILE   output file (required; - for standard output)\n"
    "  -f FPS    frame rate: 24, 25, 29.97 (drop-frame) or 30 (default 25)\n"
    "  -s TC     start time code hh:mm:ss:ff (default 01:00:00:00)\n"
    "  -d SECS   duration in seconds (default 10)\n"
    "  -r RATE   sample rate in Hz, 8000 to 192000 (default 22050)\n"
    "  -b BITS   8 (unsigned) or 16 (signed) bits per sample (default 8)\n"
    "  -l DBFS   level in dBFS, -42 to 0 (default -18)\n"
    "  -v SPEED  playback speed, 0.1 to 5 (default 1)\n"
    "  -c N      channels, 1 to 32 (default 1): the code on --code-channel, programme\n"
    "            audio on the others, as a multi-channel card's inputs carry them\n"
    "  --code-channel K  the code's channel, from 1 (default 1)\n"
    "  --other KIND      the others': music (default), speech, code (another\n"
    "                    machine's, from 10:00:00:00) or silence\n"
    "  --other-level DBFS  their peak level, at most 0 (default -12)\n"
    "  --hum DBFS        add mains hum at this peak level (at most 0)\n"
    "  --hum-freq HZ     its frequency, 10 to 2000 (default 50)\n"
    "  --dc STEPS        add a DC offset in 8-bit sample steps, -127 to 127\n"
    "  --noise DBFS      add white noise at this RMS level (at most 0)\n"
    "  --noise-color C   white (default) or pink\n"
    "  --noise-seed N    seed of the noise (default 1)\n"
    "  --buzz DBFS       add dimmer buzz: every harmonic of --buzz-freq up to 3 kHz\n"
    "                    at this peak level (at most 0)\n"
    "  --buzz-freq HZ    its fundamental, 50 to 1000 (default 100)\n"
    "  --band-low HZ     limit the code's band: a 4th-order high-pass (a transformer)\n"
    "  --band-high HZ    ... and a 4th-order low-pass (a long line, a radio link)\n"
    "  --segments LIST   a programme instead of code from -s: \"hh:mm:ss:ff SECONDS\",\n"
    "                    \"on SECONDS\" (the code goes on) or \"pause SECONDS\", separated\n"
    "                    by \";\" (silence after the last); a code segment may end in\n"
    "                    \"xSPEED\": \"01:00:00:00 2; on 2 x1.03\" steps the speed up 3 %\n"
    "The code as other generators and tape machines write it:\n"
    "  --parity P        the polarity-correction bit: kept (default), never (set) or wrong\n"
    "  --user-bits U     zero (default), random (every frame), or date (with the flags)\n"
    "  --colour-frame 1  the colour-frame flag set\n"
    "  --drop-flag 1     the drop-frame flag set, also on 25 fps code\n"
    "  --pulldown 1      24 or 30 fps code at 1000/1001: 23.976 or 29.97 non-drop\n"
    "  --rise US         the edges' rise time in microseconds, 0 to 200 (default 40)\n"
    "  --jitter PERCENT  each frame's bits up to this much longer or shorter, 0 to 5\n"
    "  -h        show this help\n";

// Exits the process directly, so callers need no return or fallback value after it. Each call in
// main comes before the output file is opened, so a rejected command line leaves an existing file
// untouched.
[[noreturn]] void usageError(const std::string& msg) {
    std::cerr << "dravo-ltcgen: " << msg << "\n" << kUsage;
    std::exit(2);
}

// Accepts the whole range of double and leaves limits to the caller; what names the value in the
// error message. It returns only when the text parsed.
double number(const char* text, const char* what) {
    // lowest() is the most negative double; min() would be the smallest positive one and would
    // shut out levels such as -18.
    const auto v = dravo::parseNumber(text, std::numeric_limits<double>::lowest(),
                                      std::numeric_limits<double>::max());
    if (!v) {
        usageError(std::string("invalid ") + what + ": '" + text + "'");
    }
    return *v;
}

// Appends the low 16 bits, low byte first, as WAV requires whatever the machine's own byte order.
// Higher bits are dropped: 0x1234 goes out as 34 12.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first, which keeps all four bytes little-endian: 22050 is 0x5622 and goes out as 22 56
// 00 00.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Builds the 44-byte header with its sizes already final, so nothing is patched afterwards and the
// output can be a pipe. The caller must therefore write exactly the announced data. The samples
// argument counts per channel, not over all channels.
std::vector<uint8_t> wavHeader(uint32_t rate, int bits, uint32_t channels, uint32_t samples) {
    const uint32_t bytesPerSample = static_cast<uint32_t>(bits / 8) * channels;
    // This is 32-bit arithmetic and would wrap without notice; main checks beforehand that the
    // data and the 36 bytes added below fit.
    const uint32_t dataBytes = samples * bytesPerSample;
    std::vector<uint8_t> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8 leading bytes, so 44 - 8 = 36 header bytes count. Ten
    // seconds of 8-bit mono at 22050 Hz is 220500 data bytes, and 220536 is written here.
    put32(h, 36 + dataBytes);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    // Length of the format fields that follow, up to the data tag: 2 + 2 + 4 + 4 + 2 + 2 bytes.
    put32(h, 16);
    put16(h, 1);  // PCM
    put16(h, channels);
    put32(h, rate);
    // Bytes per second over all channels; the next field is the size of one sample from every
    // channel, for example 4 for 16-bit stereo.
    put32(h, rate * bytesPerSample);
    put16(h, bytesPerSample);
    put16(h, static_cast<uint32_t>(bits));
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    put32(h, dataBytes);
    return h;
}

}  // namespace

// Collects the options into config and a few locals, then checks what depends on several options,
// since these may come in any order. Only then are the signal and the other channels' programmes
// built, the size checked and the output opened. The header is followed by blocks of up to a
// second: the signal fills 8-bit samples, which are written as they are for 8-bit mono and
// otherwise converted and interleaved with the programmes. Returns 0 on success, 1 when writing
// fails and 2 for bad options or an exception.
int main(int argc, char** argv) {
    dravo::LtcSignalConfig config;
    std::string output;
    double seconds = 10.0;
    int bits = 8;
    long channels = 1;
    long codeChannel = 1;
    auto other = dravo::Programme::Kind::Music;
    double otherLevel = -12.0;
    int opt = 0;
    enum {
        // Starts above every character code, so no long-only option can be mistaken for a short
        // option's letter.
        kHum = 256,
        kHumFreq,
        kDc,
        kNoise,
        kNoiseSeed,
        kNoiseColor,
        kBuzz,
        kBuzzFreq,
        kBandLow,
        kBandHigh,
        kSegments,
        kCodeChannel,
        kOther,
        kOtherLevel,
        // Shared by the seven code-style options, which are told apart by their table index.
        kStyle
    };
    // The null flag pointers make getopt_long return the last column. The names of the kStyle
    // entries also serve as configuration keys, so renaming one changes the key handed to
    // setCodeStyle. The all-null entry ends the table.
    static const option kLong[] = {
        {"hum", required_argument, nullptr, kHum},
        {"hum-freq", required_argument, nullptr, kHumFreq},
        {"dc", required_argument, nullptr, kDc},
        {"noise", required_argument, nullptr, kNoise},
        {"noise-seed", required_argument, nullptr, kNoiseSeed},
        {"noise-color", required_argument, nullptr, kNoiseColor},
        {"buzz", required_argument, nullptr, kBuzz},
        {"buzz-freq", required_argument, nullptr, kBuzzFreq},
        {"band-low", required_argument, nullptr, kBandLow},
        {"band-high", required_argument, nullptr, kBandHigh},
        {"segments", required_argument, nullptr, kSegments},
        {"code-channel", required_argument, nullptr, kCodeChannel},
        {"other", required_argument, nullptr, kOther},
        {"other-level", required_argument, nullptr, kOtherLevel},
        {"parity", required_argument, nullptr, kStyle},
        {"user-bits", required_argument, nullptr, kStyle},
        {"colour-frame", required_argument, nullptr, kStyle},
        {"drop-flag", required_argument, nullptr, kStyle},
        {"pulldown", required_argument, nullptr, kStyle},
        {"rise", required_argument, nullptr, kStyle},
        {"jitter", required_argument, nullptr, kStyle},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // getopt_long sets this only for long options. That is enough, as its one use is under kStyle,
    // which no short option returns.
    int longIndex = 0;
    while ((opt = getopt_long(argc, argv, "o:f:s:d:r:b:l:v:c:h", kLong, &longIndex)) != -1) {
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
                // Written as a negated range so that a NaN, for which every comparison is false,
                // is refused too.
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
            case kHum:
                config.humDb = number(optarg, "hum level");
                break;
            case kHumFreq:
                config.humHz = number(optarg, "hum frequency");
                break;
            case kDc:
                config.dcOffset = number(optarg, "DC offset");
                break;
            case kNoise:
                config.noiseDb = number(optarg, "noise level");
                break;
            case kNoiseSeed: {
                const double seed = number(optarg, "noise seed");
                // The range is tested before the cast, because converting a double that does not
                // fit into an unsigned is undefined. The floor comparison refuses fractions.
                if (!(seed >= 0 && seed <= 4294967295.0 && seed == std::floor(seed))) {
                    usageError("noise seed must be a whole number from 0 to 4294967295");
                }
                config.noiseSeed = static_cast<unsigned>(seed);
                break;
            }
            case kNoiseColor:
                if (std::string(optarg) != "white" && std::string(optarg) != "pink") {
                    usageError(std::string("invalid noise color: '") + optarg +
                               "' (white or pink)");
                }
                config.pinkNoise = std::string(optarg) == "pink";
                break;
            case kBuzz:
                config.buzzDb = number(optarg, "buzz level");
                break;
            case kBuzzFreq:
                config.buzzHz = number(optarg, "buzz frequency");
                break;
            case kBandLow:
                config.bandLowHz = number(optarg, "band's low limit");
                break;
            case kBandHigh:
                config.bandHighHz = number(optarg, "band's high limit");
                break;
            case kSegments: {
                std::string why;
                if (!dravo::parseSegments(optarg, config.segments, why)) {
                    usageError("invalid segments: " + why);
                }
                break;
            }
            case 'c': {
                const double n = number(optarg, "channel count");
                if (!(n >= 1 && n <= 32 && n == std::floor(n))) {
                    usageError("channels must be a whole number from 1 to 32");
                }
                channels = static_cast<long>(n);
                break;
            }
            case kCodeChannel: {
                const double n = number(optarg, "code channel");
                if (!(n >= 1 && n <= 32 && n == std::floor(n))) {
                    usageError("the code's channel must be a whole number from 1 to 32");
                }
                codeChannel = static_cast<long>(n);
                break;
            }
            case kOther:
                if (!dravo::Programme::parseKind(optarg, other)) {
                    usageError(std::string("invalid programme: '") + optarg +
                               "' (music, speech, code or silence)");
                }
                break;
            case kOtherLevel:
                otherLevel = number(optarg, "programme level");
                break;
            case kStyle: {
                // Turns the option's name into its key: colour-frame becomes colour_frame.
                std::string key = kLong[longIndex].name;
                std::replace(key.begin(), key.end(), '-', '_');
                // Caught here rather than by the handler at the end of main, so that a bad style
                // value also prints the usage text.
                try {
                    dravo::setCodeStyle(config, key, optarg);
                } catch (const std::invalid_argument& e) {
                    usageError(e.what());
                }
                break;
            }
            // Returns at once: options after -h are not read and -o is not required.
            case 'h':
                std::cout << kUsage;
                return 0;
            // getopt_long has by then printed its own message naming the unknown option or the
            // missing argument.
            default:
                usageError("unknown option");
        }
    }
    // After the loop optind stands at the first argument that is not an option; none is accepted.
    if (optind < argc) {
        usageError(std::string("unexpected argument: '") + argv[optind] + "'");
    }
    if (output.empty()) {
        usageError("no output file given (-o)");
    }
    // The header holds the rate as an integer and the block size is cut to one, so a fraction is
    // refused: 22050.5 comes back from the cast as 22050 and differs.
    if (config.sampleRate != static_cast<double>(static_cast<uint32_t>(config.sampleRate))) {
        usageError("sample rate must be a whole number");
    }
    // Can only be checked after the loop, since --code-channel may come before -c.
    if (codeChannel > channels) {
        usageError("the code's channel " + std::to_string(codeChannel) + " is not one of the " +
                   std::to_string(channels) + " channels");
    }
    try {
        dravo::LtcSignal signal(config);
        // The other channels' programmes (none on the code's).
        std::vector<std::unique_ptr<dravo::Programme>> others;
        // Indices start at 0 but codeChannel at 1: with code channel 2 of 4, others[1] is null.
        // The null pointer is what marks the code's channel in the loops below.
        for (long ch = 0; ch < channels; ++ch) {
            others.push_back(ch + 1 == codeChannel ? nullptr
                                                   : std::make_unique<dravo::Programme>(
                                                         other, otherLevel, config.sampleRate,
                                                         config.fps, static_cast<unsigned>(ch)));
        }
        const uint32_t bytesPerSample = static_cast<uint32_t>(bits / 8 * channels);
        // Kept as a double so that the size check cannot wrap. A day of 8-bit mono at 22050 Hz is
        // 1905120000 bytes and fits; in 16-bit stereo it is four times that and is refused. A
        // duration shorter than one sample gives 0, and only the header is written.
        const double total = std::floor(seconds * config.sampleRate);
        // The RIFF sizes are 32 bits: the data must fit in them with the header.
        if (total * bytesPerSample > static_cast<double>(UINT32_MAX - 36)) {
            usageError(
                "a WAV file cannot hold that many samples; give a shorter duration or a "
                "lower rate");
        }
        const auto samples = static_cast<uint32_t>(total);
        std::ofstream file;
        std::ostream* out = &std::cout;
        // A failed open needs no check here: the stream stays in its failed state, the writes do
        // nothing, the loop is skipped and the check at the end reports it.
        if (output != "-") {
            file.open(output, std::ios::binary | std::ios::trunc);
            out = &file;
        }
        const std::vector<uint8_t> header =
            wavHeader(static_cast<uint32_t>(config.sampleRate), bits,
                      static_cast<uint32_t>(channels), samples);
        out->write(reinterpret_cast<const char*>(header.data()),
                   static_cast<std::streamsize>(header.size()));
        // A second of signal at a time, so that long signals need no more memory.
        std::vector<uint8_t> chunk(static_cast<std::size_t>(config.sampleRate));
        // One buffer per channel, the code's own staying empty. These and wide keep their capacity
        // from block to block.
        std::vector<std::vector<double>> programme(static_cast<std::size_t>(channels));
        std::vector<uint8_t> wide;
        // Also stops at the first failed write, such as on a full disk, instead of generating the
        // rest.
        for (uint32_t done = 0; done < samples && *out;) {
            // The last block may be shorter: 2.5 seconds at 22050 Hz goes out as 22050, 22050 and
            // 11025 samples.
            const uint32_t n =
                std::min<uint32_t>(samples - done, static_cast<uint32_t>(chunk.size()));
            // Fills 8-bit samples whatever -b says; 16-bit output is widened from them below.
            signal.generate(chunk.data(), n);
            // A single channel is necessarily the code's, and its bytes are already in the file's
            // format.
            if (bits == 8 && channels == 1) {
                out->write(reinterpret_cast<const char*>(chunk.data()), n);
                done += n;
                continue;
            }
            // Each programme produces its whole block first; the loop after it interleaves, as WAV
            // stores one sample of every channel in turn.
            for (std::size_t ch = 0; ch < others.size(); ++ch) {
                if (others[ch]) {
                    programme[ch].resize(n);
                    others[ch]->generate(programme[ch].data(), n);
                }
            }
            wide.clear();
            for (uint32_t i = 0; i < n; ++i) {
                for (std::size_t ch = 0; ch < others.size(); ++ch) {
                    if (!others[ch]) {  // the code, its 8-bit steps as they are
                        if (bits == 8) {
                            wide.push_back(chunk[i]);
                        } else {
                            // 8-bit WAV samples are unsigned around 128, 16-bit ones signed around
                            // 0: 128 becomes 0, 0 becomes -32768 and 255 becomes 32512. The result
                            // always fits, with the step size still that of 8 bits.
                            put16(wide, static_cast<uint16_t>(
                                            static_cast<int16_t>((chunk[i] - 128) * 256)));
                        }
                    } else if (bits == 8) {
                        // Full scale is 1.0: 0.5 gives 64 + 128 = 192, while 1.0 would give 256
                        // and is clamped to 255 instead of wrapping to 0.
                        wide.push_back(static_cast<uint8_t>(
                            std::clamp(std::lround(programme[ch][i] * 128.0) + 128, 0L, 255L)));
                    } else {
                        // 1.0 would give 32768, one more than 16 bits hold, so it is clamped to
                        // 32767. The cast to unsigned keeps the two's complement bits for put16.
                        put16(wide,
                              static_cast<uint16_t>(static_cast<int16_t>(std::clamp(
                                  std::lround(programme[ch][i] * 32768.0), -32768L, 32767L))));
                    }
                }
            }
            out->write(reinterpret_cast<const char*>(wide.data()),
                       static_cast<std::streamsize>(wide.size()));
            done += n;
        }
        // Pushes out buffered data, so that a late write error shows in the stream's state before
        // it is tested; closing the file can set that state as well.
        out->flush();
        if (file.is_open()) {
            file.close();
        }
        if (!*out || (output != "-" && !file)) {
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
