// dravo-tcbridge: a controller of the reader that turns its status messages
// into what lighting consoles and media servers follow: Art-Net timecode, OSC
// and MIDI timecode through the ALSA sequencer. Frames come from the reader
// only: nothing is sent for a frame the reader did not report.
#include <alsa/asoundlib.h>
#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "Outputs.h"
#include "common/Clock.h"
#include "common/StatusReceiver.h"
#include "common/Text.h"

using namespace dravo::bridge;

namespace {

const char* kUsage =
    "Usage: dravo-tcbridge [options] READER[:PORT]\n"
    "       dravo-tcbridge [options] --listen PORT --from READER[:PORT]\n"
    "Follows a dravo-tcreader (port 1632 unless given) as its controller and sends\n"
    "its time code on as Art-Net, OSC and MIDI timecode. Only the reader's own\n"
    "status messages are taken (from its address and port), and only frames the\n"
    "type's rate can carry are sent.\n"
    "\n"
    "  -p PORT            local UDP port for the reader's messages (default: a free one)\n"
    "  --listen PORT      follow without taking over: send the reader no settings and\n"
    "                     take its messages on PORT, where its controller points it\n"
    "                     (a broadcast address lets several tools share the port)\n"
    "  --from READER[:PORT]   the reader whose messages are taken (with --listen)\n"
    "  -t TYPE            timecode type: 24, 25, df, ndf, 30 (default 25)\n"
    "  -w MS, -f N, -i MS the reader's freewheel time, jump filter and interval\n"
    "  -T SECONDS         silence after which the settings are sent again (default 2)\n"
    "  --artnet HOST[:PORT]   ArtTimeCode to a console (unicast or broadcast; port 6454)\n"
    "  --artnet-repeat    while stopped, repeat the last frame once a second\n"
    "  --osc HOST:PORT    an OSC message per frame\n"
    "  --osc-address PATH its address pattern (default /dravo/timecode)\n"
    "  --mtc              MIDI timecode from an ALSA sequencer port of its own\n"
    "  --mtc-to CLIENT:PORT   ... and connected to that port (see aconnect -l)\n"
    "  -x SECONDS         end after this long (default: run until stopped)\n"
    "  -h                 show this help\n";

volatile sig_atomic_t gStop = 0;

void onSignal(int) {
    gStop = 1;
}

[[noreturn]] void usageError(const std::string& msg) {
    std::cerr << "dravo-tcbridge: " << msg << "\n" << kUsage;
    std::exit(1);
}

double number(const char* text, const char* what, double min, double max) {
    const auto v = dravo::parseNumber(text, min, max);
    if (!v) {
        usageError(std::string("invalid ") + what + ": '" + text + "'");
    }
    return *v;
}

// HOST[:PORT] into an IPv4 address; exits with a clear error if it cannot.
sockaddr_in resolve(const std::string& spec, int defaultPort, const char* what) {
    std::string host = spec;
    int port = defaultPort;
    const auto colon = spec.rfind(':');
    if (colon != std::string::npos) {
        host = spec.substr(0, colon);
        port = static_cast<int>(number(spec.c_str() + colon + 1, what, 1, 65535));
    }
    if (host.empty() || port <= 0) {
        usageError(std::string(what) + " needs HOST:PORT: '" + spec + "'");
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        std::cerr << "dravo-tcbridge: cannot find " << what << " '" << host
                  << "': " << gai_strerror(rc) << "\n";
        std::exit(1);
    }
    sockaddr_in a = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A UDP output; a send the network refuses is reported (at most every 10 s)
// and the bridge goes on.
struct Output {
    const char* name = "";
    bool enabled = false;
    sockaddr_in to{};
    double lastComplaint = -1e9;

    void send(int sock, const std::vector<uint8_t>& bytes) {
        if (!enabled) {
            return;
        }
        if (sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) < 0 &&
            dravo::monotonicSeconds() - lastComplaint >= 10.0) {
            std::cerr << "dravo-tcbridge: " << name << " not sent: " << std::strerror(errno)
                      << "\n";
            lastComplaint = dravo::monotonicSeconds();
        }
    }
};

// MIDI timecode through the ALSA sequencer: quarter frames while the code
// runs, spread evenly over each frame the reader reports, and a full frame at
// a start, a jump and a stop.
class Mtc {
  public:
    bool open(const std::string& connectTo) {
        if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) {
            return false;
        }
        snd_seq_set_client_name(seq_, "dravo-tcbridge");
        port_ = snd_seq_create_simple_port(
            seq_, "MTC", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port_ < 0) {
            return false;
        }
        if (!connectTo.empty()) {
            snd_seq_addr_t dest{};
            if (snd_seq_parse_address(seq_, &dest, connectTo.c_str()) < 0 ||
                snd_seq_connect_to(seq_, port_, dest.client, dest.port) < 0) {
                std::cerr << "dravo-tcbridge: cannot connect MTC to '" << connectTo << "'\n";
                return false;
            }
        }
        std::cerr << "dravo-tcbridge: MTC on sequencer port " << snd_seq_client_id(seq_) << ":"
                  << port_ << "\n";
        return true;
    }

    // A frame the reader reported while running; start: the code (re)started or jumped.
    void frame(const TimeCode& tc, Rate rate, bool start, double t) {
        if (start) {
            full(tc, rate);
            firstHalf_ = true;
        }
        flush();  // what the previous frame has not sent yet goes now, in order
        if (firstHalf_) {
            value_ = tc;  // the quarter frames of two frames carry the first one
        }
        rate_ = rate;
        const double step = 1.0 / framesPerSecond(rate) / 4.0;
        for (int k = 0; k < 4; ++k) {
            due_[k] = t + k * step;
            piece_[k] = (firstHalf_ ? 0 : 4) + k;
        }
        pending_ = 4;
        next_ = 0;
        firstHalf_ = !firstHalf_;
    }

    void stop(const TimeCode& tc, Rate rate) {
        pending_ = 0;
        full(tc, rate);
    }

    // Sends the quarter frames that are due; returns when the next one is.
    double run(double t) {
        while (next_ < pending_ && due_[next_] <= t) {
            quarter(piece_[next_++]);
        }
        return next_ < pending_ ? due_[next_] : 1e18;
    }

    ~Mtc() {
        if (seq_ != nullptr) {
            snd_seq_close(seq_);
        }
    }

  private:
    void flush() {
        while (next_ < pending_) {
            quarter(piece_[next_++]);
        }
    }
    void event(snd_seq_event_t& ev) {
        snd_seq_ev_set_source(&ev, port_);
        snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        snd_seq_event_output_direct(seq_, &ev);
    }
    void quarter(int piece) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        ev.type = SND_SEQ_EVENT_QFRAME;
        ev.data.control.value = quarterFrame(value_, rate_, piece);
        event(ev);
    }
    void full(const TimeCode& tc, Rate rate) {
        auto bytes = fullFrame(tc, rate);
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        snd_seq_ev_set_sysex(&ev, bytes.size(), bytes.data());
        event(ev);
    }

    snd_seq_t* seq_ = nullptr;
    int port_ = -1;
    TimeCode value_;
    Rate rate_ = Rate::Ebu25;
    bool firstHalf_ = true;
    double due_[4] = {};
    int piece_[4] = {};
    int pending_ = 0;
    int next_ = 0;
};

// The bridge's socket: for the reader's messages and the outputs (broadcast
// allowed). Port 0 takes a free one the reader accepts (1024 to 65000). A
// shared port (listening without taking over) can be bound by several tools,
// which all get what is broadcast to it.
int openSocket(int port, sockaddr_in& local, bool shared) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (sock < 0) {
            return -1;
        }
        const int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        if (shared) {
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        local = sockaddr_in{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof local;
        if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
            const int e = errno;
            close(sock);
            errno = e;
            return -1;
        }
        const int got = ntohs(local.sin_port);
        if (port != 0 || (got >= 1024 && got <= 65000)) {
            return sock;
        }
        close(sock);
    }
    errno = EADDRINUSE;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string type = "25";
    std::string extra;
    double silence = 2.0;
    double duration = 0.0;
    int port = 0;
    Output artnet{"Art-Net"};
    Output osc{"OSC"};
    bool artnetRepeat = false;
    bool mtcOn = false;
    std::string mtcTo;
    std::string oscAddress = "/dravo/timecode";
    bool listenOnly = false;
    std::string from;
    enum { kArtnet = 256, kArtnetRepeat, kOsc, kOscAddress, kMtc, kMtcTo, kListen, kFrom };
    static const option kLong[] = {
        {"artnet", required_argument, nullptr, kArtnet},
        {"artnet-repeat", no_argument, nullptr, kArtnetRepeat},
        {"osc", required_argument, nullptr, kOsc},
        {"osc-address", required_argument, nullptr, kOscAddress},
        {"mtc", no_argument, nullptr, kMtc},
        {"mtc-to", required_argument, nullptr, kMtcTo},
        {"listen", required_argument, nullptr, kListen},
        {"from", required_argument, nullptr, kFrom},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt = 0;
    while ((opt = getopt_long(argc, argv, "p:t:w:f:i:T:x:h", kLong, nullptr)) != -1) {
        switch (opt) {
            case 'p':
                port = static_cast<int>(number(optarg, "port (-p)", 1024, 65000));
                break;
            case 't': {
                Rate r;
                if (!rateOfType(optarg, r)) {
                    usageError(std::string("invalid timecode type: '") + optarg + "'");
                }
                type = optarg;
                break;
            }
            case 'w':
                extra += "/w/" + std::to_string(static_cast<int>(
                                     number(optarg, "freewheel time (-w)", 83, 5000)));
                break;
            case 'f':
                extra += "/f/" +
                         std::to_string(static_cast<int>(number(optarg, "jump filter (-f)", 0, 8)));
                break;
            case 'i':
                extra += "/i/" + std::to_string(
                                     static_cast<int>(number(optarg, "interval (-i)", 0, 3600000)));
                break;
            case 'T':
                silence = number(optarg, "silence time (-T)", 0.1, 3600);
                break;
            case 'x':
                duration = number(optarg, "run time (-x)", 0.1, 1e9);
                break;
            case kArtnet:
                artnet.enabled = true;
                artnet.to = resolve(optarg, 6454, "Art-Net destination");
                break;
            case kArtnetRepeat:
                artnetRepeat = true;
                break;
            case kOsc:
                osc.enabled = true;
                osc.to = resolve(optarg, 0, "OSC destination");
                break;
            case kOscAddress:
                oscAddress = optarg;
                if (oscAddress.empty() || oscAddress[0] != '/') {
                    usageError("an OSC address starts with '/': '" + oscAddress + "'");
                }
                break;
            case kMtc:
                mtcOn = true;
                break;
            case kMtcTo:
                mtcOn = true;
                mtcTo = optarg;
                break;
            case kListen:
                listenOnly = true;
                port = static_cast<int>(number(optarg, "port (--listen)", 1, 65535));
                break;
            case kFrom:
                from = optarg;
                break;
            case 'h':
                std::cout << kUsage;
                return 0;
            default:
                usageError("unknown option");
        }
    }
    const int readers = (argc - optind) + (from.empty() ? 0 : 1);
    if (readers != 1) {
        usageError(readers == 0 ? "no reader given" : "one reader only");
    }
    if (!from.empty() && !listenOnly) {
        usageError("--from goes with --listen");
    }
    if (!artnet.enabled && !osc.enabled && !mtcOn) {
        usageError("no output enabled (--artnet, --osc, --mtc)");
    }
    const std::string readerSpec = from.empty() ? argv[optind] : from;
    const sockaddr_in reader = resolve(readerSpec, 1632, "reader");
    Rate rate;
    rateOfType(type, rate);
    dravo::Numbering numbering;
    dravo::numberingOfType(type, numbering);

    sockaddr_in local{};
    const int sock = openSocket(port, local, listenOnly);
    if (sock < 0) {
        std::cerr << "dravo-tcbridge: cannot listen on UDP port " << port << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    Mtc mtc;
    if (mtcOn && !mtc.open(mtcTo)) {
        std::cerr << "dravo-tcbridge: no ALSA sequencer for MTC (is /dev/snd/seq there?)\n";
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const std::string command =
        "p/" + std::to_string(ntohs(local.sin_port)) + "/t/" + type + "/n/1/c/1" + extra;
    double lastSent = -1e9;
    auto ask = [&] {
        if (listenOnly) {
            return;  // the reader's controller sets it up
        }
        if (sendto(sock, command.data(), command.size(), 0,
                   reinterpret_cast<const sockaddr*>(&reader), sizeof reader) < 0) {
            std::cerr << "dravo-tcbridge: cannot send to the reader " << readerSpec << ": "
                      << std::strerror(errno) << "\n";
        }
        lastSent = dravo::monotonicSeconds();
    };
    if (listenOnly) {
        std::cerr << "dravo-tcbridge: following " << readerSpec << " on port "
                  << ntohs(local.sin_port) << " without settings of its own\n";
    } else {
        std::cerr << "dravo-tcbridge: following " << readerSpec << " with '" << command << "'\n";
    }
    ask();
    dravo::StatusReceiver receiver("dravo-tcbridge", reader, numbering);
    bool mismatchSaid = false;

    const double started = dravo::monotonicSeconds();
    double lastHeard = started;
    bool silent = false;
    bool running = false;
    bool haveFrame = false;
    int32_t lastNumber = 0;
    TimeCode last;
    double lastRepeat = 0.0;
    while (!gStop) {
        const double t = dravo::monotonicSeconds();
        if (duration > 0 && t - started >= duration) {
            break;
        }
        const double nextQuarter = mtcOn ? mtc.run(t) : 1e18;
        const double wait = std::min(0.1, nextQuarter - t);
        pollfd pfd{sock, POLLIN, 0};
        const int ready = poll(&pfd, 1, std::max(0, static_cast<int>(std::ceil(wait * 1000))));
        dravo::StatusMessage message;
        if (ready > 0 && receiver.read(sock, message, dravo::monotonicSeconds())) {
            lastHeard = dravo::monotonicSeconds();
            if (silent) {
                std::cerr << "dravo-tcbridge: the reader is back\n";
                silent = false;
            }
            if (!message.hasNumber && !message.hasCode) {
                continue;  // a controller that asked for neither (n/0): nothing to send
            }
            // The time code, from the number where the reader was not asked for it.
            const TimeCode tc =
                message.hasCode
                    ? message.code
                    : dravo::timecodeOf(message.number, numbering.fps,
                                        numbering.dropFrame == dravo::Numbering::DropFrame::Always);
            const int32_t number =
                message.hasNumber ? message.number
                                  : numbering.number(tc, numbering.dropFrame ==
                                                             dravo::Numbering::DropFrame::Always);
            const bool nowRunning = message.running();
            if (nowRunning && !carries(rate, tc)) {
                // Frames the console's rate cannot show: sent, they would be read
                // as other frames or refused.
                if (!mismatchSaid) {
                    std::cerr << "dravo-tcbridge: the code does not match -t " << type << " ("
                              << framesPerSecond(rate) << " fps): "
                              << (tc.frames >= static_cast<int>(std::lround(framesPerSecond(rate)))
                                      ? "it has frame " + std::to_string(tc.frames) +
                                            ", so it runs at " + std::to_string(tc.frames + 1) +
                                            " fps or faster"
                                      : "it carries " + tc.toString() +
                                            ", which that rate does not have")
                              << "; frames the rate cannot carry are not sent\n";
                    mismatchSaid = true;
                }
                running = false;
                haveFrame = false;
                continue;
            }
            if (nowRunning && (!running || !haveFrame || number != lastNumber)) {
                // A start, or the code moved on: one frame change. A jump is a
                // change of more than the couple of frames the reader lets pass.
                const bool start =
                    !running || !haveFrame || number < lastNumber || number > lastNumber + 3;
                artnet.send(sock, artTimeCode(tc, rate));
                osc.send(sock, oscMessage(oscAddress, tc, number));
                if (mtcOn) {
                    mtc.frame(tc, rate, start, lastHeard);
                }
                last = tc;
                lastNumber = number;
                haveFrame = true;
            } else if (!nowRunning && running && haveFrame && mtcOn) {
                mtc.stop(last, rate);
            }
            running = nowRunning;
        } else if (dravo::monotonicSeconds() - lastHeard >= silence) {
            if (!silent) {
                std::cerr << "dravo-tcbridge: no status message from the reader " << readerSpec
                          << " for " << silence << " s\n";
                silent = true;
                if (running && haveFrame && mtcOn) {
                    mtc.stop(last, rate);
                }
                running = false;
            }
            if (dravo::monotonicSeconds() - lastSent >= silence) {
                ask();  // a reader that restarted has forgotten its settings
            }
        }
        if (artnetRepeat && !running && haveFrame &&
            dravo::monotonicSeconds() - lastRepeat >= 1.0) {
            artnet.send(sock, artTimeCode(last, rate));
            lastRepeat = dravo::monotonicSeconds();
        }
    }
    close(sock);
    return 0;
}
