// dravo-tcbridge: a controller of readers that turns their status messages
// into what lighting consoles and media servers follow: Art-Net timecode, OSC
// and MIDI timecode through the ALSA sequencer, and a reader's own status
// messages on a face of its own, and clean LTC again on a sound card. It follows one source or
// several of one show (a main and its backups: readers, or Art-Net timecode from another node) and
// sends on the code of the one on air (Arbiter.h). Frames come from the
// sources only: nothing is sent for a frame no source reported.
#include <alsa/asoundlib.h>
#include <arpa/inet.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Arbiter.h"
#include "Face.h"
#include "LtcOut.h"
#include "Outputs.h"
#include "common/Clock.h"
#include "common/ReaderLink.h"
#include "common/Text.h"

using namespace dravo::bridge;

namespace {

// The defaults in this text are words only. Those for the type, silence time, Art-Net input port
// and OSC path are set at the top of main(), and those for the window, hold-off, grace and the
// --ltc options come from the default values of ArbiterSettings and LtcOutSettings. A default
// changed there has to be changed here too.
const char* kUsage =
    "Usage: dravo-tcbridge [options] SOURCE...\n"
    "       dravo-tcbridge [options] --listen PORT --from READER[:PORT]...\n"
    "Follows dravo-tcreaders as their controller and sends their time code on as\n"
    "Art-Net, OSC, MIDI timecode and a reader's own status messages. A SOURCE is\n"
    "a reader, READER[:PORT] (port 1632 unless given), or artnet:HOST, the\n"
    "ArtTimeCode that HOST sends; NAME=SOURCE names it. Several sources are one\n"
    "show's main and backups, in priority order: the code comes from the first\n"
    "that runs, and a backup in step takes over where it stops, without a stop.\n"
    "Only each reader's own status messages are taken (from its address and\n"
    "port), and only frames the type's rate can carry are sent.\n"
    "\n"
    "  -p PORT            local UDP port for the readers' messages (default: a free one)\n"
    "  --listen PORT      follow without taking over: send the readers no settings and\n"
    "                     take their messages on PORT, where their controller points\n"
    "                     them (a broadcast address lets several tools share the port)\n"
    "  --from READER[:PORT]   a reader whose messages are taken (with --listen; again\n"
    "                     for each backup)\n"
    "  -t TYPE            timecode type: 24, 25, df, ndf, 30 (default 25)\n"
    "  -w MS, -f N, -i MS the readers' freewheel time, jump filter and interval\n"
    "  -T SECONDS         silence after which the settings are sent again (default 2)\n"
    "  --artnet HOST[:PORT]   ArtTimeCode to a console (unicast or broadcast; port 6454)\n"
    "  --artnet-repeat    while stopped, repeat the last frame once a second\n"
    "  --artnet-in PORT   the port Art-Net sources are received on (default 6454)\n"
    "  --osc HOST:PORT    an OSC message per frame\n"
    "  --osc-address PATH its address pattern (default /dravo/timecode)\n"
    "  --mtc              MIDI timecode from an ALSA sequencer port of its own\n"
    "  --mtc-to CLIENT:PORT   ... and connected to that port (see aconnect -l)\n"
    "  --face PORT        answer a controller on PORT as a reader does: its settings\n"
    "                     (type, freewheel and filter go on to the readers) and the\n"
    "                     code in a reader's status messages\n"
    "  --window FRAMES    sources further apart than this are out of step: never\n"
    "                     switched between while the code runs (default 1)\n"
    "  --hold-off SECONDS a source of higher priority that comes back takes over after\n"
    "                     running in step this long (default 5; never: it does not)\n"
    "  --grace MS         how late the source on air may be with a frame before a\n"
    "                     backup in step takes over (default 15)\n"
    "  --ltc-out DEVICE   LTC again on an ALSA playback device: the code's frames\n"
    "                     at a constant delay after the input, at the card's rate\n"
    "  --ltc-mode MODE    follow (default: starts, stops, jumps and speed as the\n"
    "                     code) or jam (takes the code once and runs free; again on\n"
    "                     SIGUSR1, the face's j/1 or a jump beyond the jam window)\n"
    "  --ltc-delay MS     from the input's frame end to the output's (default 200)\n"
    "  --ltc-flywheel N   frames played on through a dropout (default 5, up to 60)\n"
    "  --ltc-jam-window N frames the code may run from a jammed output (default 2)\n"
    "  --ltc-level DBFS   the code's peak level (default -18)\n"
    "  --ltc-rise US      the edges' rise time in microseconds (default 25)\n"
    "  --ltc-rate HZ      the card's rate (default 48000 or the nearest it has)\n"
    "  --ltc-fps TYPE     the output's own frame rate, 24, 25, df or 30 (default:\n"
    "                     the code's, -t); at another rate it carries the code's time\n"
    "  -x SECONDS         end after this long (default: run until stopped)\n"
    "  -h                 show this help\n";

// volatile sig_atomic_t is the type a signal handler may portably write while the main code reads
// it. The loop in main() looks at both flags once per pass, so several signals that arrive within
// one pass count as one.
volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gJam = 0;

// Only the flag is set, because hardly anything else is allowed inside a signal handler. The loop
// sees it at its next check and main() returns normally, so local objects are still destroyed and
// the sequencer is closed.
void onSignal(int) {
    gStop = 1;
}

void onJam(int) {
    gJam = 1;
}

// Being noreturn, it lets callers use a value right after their check without a return of their
// own. It is called only while the command line is read, before a socket or device is open.
[[noreturn]] void usageError(const std::string& msg) {
    std::cerr << "dravo-tcbridge: " << msg << "\n" << kUsage;
    std::exit(1);
}

// Callers that need a whole number cast the result, which cuts a fraction off instead of rounding
// it. Option values in milliseconds are checked in milliseconds and divided by 1000 by the caller
// afterwards.
double number(const char* text, const char* what, double min, double max) {
    const auto v = dravo::parseNumber(text, min, max);
    if (!v) {
        usageError(std::string("invalid ") + what + ": '" + text + "'");
    }
    return *v;
}

// HOST[:PORT] into an IPv4 address; exits with a clear error if it cannot.
sockaddr_in resolve(const std::string& spec, int defaultPort, const char* what) {
    sockaddr_in a{};
    std::string why;
    if (!dravo::resolveEndpoint(spec, defaultPort, what, a, why)) {
        // rfind with position 0 tests for a prefix. A host that cannot be found is no mistake in
        // how the command was written, so it is reported without the long usage text. This depends
        // on the wording of the message from resolveEndpoint(): if that changes, the usage text is
        // printed here too.
        if (why.rfind("cannot find", 0) == 0) {
            std::cerr << "dravo-tcbridge: " << why << "\n";
            std::exit(1);
        }
        usageError(why);
    }
    return a;
}

// A UDP output; a send the network refuses is reported (at most every 10 s)
// and the bridge goes on.
struct Output {
    // The name has to stay the first member, since main() initialises its outputs by position with
    // nothing but the name.
    const char* name = "";
    bool enabled = false;
    sockaddr_in to{};
    // Far enough in the past that the first failed send is reported at once.
    double lastComplaint = -1e9;

    // A disabled output returns at once, so callers send without asking whether the option was
    // given. The socket belongs to the caller; this struct holds only the destination.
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
    // Returns false on the first step that fails. The handle stays in seq_ even if a later step
    // fails, and the destructor closes it then. An empty connectTo is no error: the port is still
    // there for others to subscribe to.
    bool open(const std::string& connectTo) {
        if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) {
            return false;
        }
        snd_seq_set_client_name(seq_, "dravo-tcbridge");
        // The READ and SUBS_READ capabilities let other clients read from this port and subscribe
        // to it, which is how a program connects itself when --mtc-to is not given.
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
        // Quarter frames give the whole time only after eight pieces, so a receiver would be
        // without the new place for two frames. The full frame tells it at once, and the quarter
        // frames begin again with piece 0.
        if (start) {
            full(tc, rate);
            firstHalf_ = true;
        }
        flush();  // what the previous frame has not sent yet goes now, in order
        // This has to come after flush(), because quarter() reads value_ and rate_ when it sends
        // and the waiting pieces belong to the older value. Example: frame 10 sends pieces 0 to 3
        // of 10, frame 11 sends pieces 4 to 7, still of 10, and frame 12 begins again with pieces
        // 0 to 3 of 12.
        if (firstHalf_) {
            value_ = tc;  // the quarter frames of two frames carry the first one
        }
        rate_ = rate;
        // A quarter of a frame in seconds: at 25 fps 1/25/4 = 0.010, so the four pieces are due at
        // t, t + 10, t + 20 and t + 30 ms, and the next frame's first piece follows at about t +
        // 40 ms.
        const double step = 1.0 / framesPerSecond(rate) / 4.0;
        for (int k = 0; k < 4; ++k) {
            due_[k] = t + k * step;
            piece_[k] = (firstHalf_ ? 0 : 4) + k;
        }
        pending_ = 4;
        next_ = 0;
        firstHalf_ = !firstHalf_;
    }

    // Pieces still waiting are dropped, not flushed, because a quarter frame after the stop would
    // look like running code. The full frame then leaves the receiver at the exact last frame.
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

    // The handle is null where MTC was not asked for, since open() is then never called.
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
    // The event goes to every subscriber of the port, past any sequencer queue and without being
    // buffered. All timing therefore comes from when run() is called, not from ALSA.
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
        // The event holds only a pointer to the bytes, so the vector has to live until event() has
        // returned. It is a local of this function for that reason.
        snd_seq_ev_set_sysex(&ev, bytes.size(), bytes.data());
        event(ev);
    }

    // Owned by this object: opened in open() and closed in the destructor.
    snd_seq_t* seq_ = nullptr;
    int port_ = -1;
    TimeCode value_;
    Rate rate_ = Rate::Ebu25;
    // Says which half of the eight pieces the next frame sends: 0 to 3 if true, 4 to 7 if false.
    // It flips with each frame and is set back to true at a start.
    bool firstHalf_ = true;
    // Times on the monotonic clock in seconds, the same clock main() passes to run().
    double due_[4] = {};
    int piece_[4] = {};
    // The pieces from next_ up to but not including pending_ still wait to be sent. pending_ is 4
    // after a frame and 0 after a stop; with 0 no piece is left, whatever next_ holds.
    int pending_ = 0;
    int next_ = 0;
};

}  // namespace

namespace {

// A source as the command line names it.
struct SourceSpec {
    std::string name;  // NAME= or the text itself
    bool artnet = false;
    std::string where;  // READER[:PORT] or HOST
};

// The name is cut off at the first '=' before the artnet: prefix is looked for, so
// "main=artnet:desk" gives the name main and the Art-Net host desk. Without a name the whole text
// serves as one: "artnet:desk" is then called just that in the messages.
SourceSpec sourceSpec(const std::string& text) {
    SourceSpec s;
    std::string rest = text;
    const auto eq = rest.find('=');
    if (eq != std::string::npos) {
        s.name = rest.substr(0, eq);
        rest = rest.substr(eq + 1);
        if (s.name.empty()) {
            usageError("a source's name before '=' is empty: '" + text + "'");
        }
    }
    if (rest.rfind("artnet:", 0) == 0) {
        s.artnet = true;
        rest = rest.substr(7);
    }
    if (rest.empty()) {
        usageError("a source needs a host: '" + text + "'");
    }
    s.where = rest;
    if (s.name.empty()) {
        s.name = text;
    }
    return s;
}

// ArtTimeCode from another node: it runs while its frames change, and stops
// a freewheel time after the last change, as a reader's code does.
struct ArtNetSource {
    // The position in the command line's order, which is also the source's number in the arbiter.
    std::size_t index = 0;  // among all sources
    // Only the address is compared when a datagram arrives. The port that resolve() fills in plays
    // no part.
    sockaddr_in from{};
    bool running = false;
    bool heard = false;
    // The frame last reported to the arbiter. A datagram with the same number while running is no
    // change and does not extend the run.
    int32_t number = 0;
    double lastChange = 0.0;
    uint64_t dropped = 0;
    double lastComplaint = -1e18;
};

// Indexed by the type number in the face's settings, so the order has to match that numbering.
// Each text also has to be one that rateOfType() and numberingOfType() know.
const char* kTypeTexts[] = {"24", "25", "df", "ndf", "30"};

// How much later than the readers' freewheel time the bridge stops the code
// itself where no source says anything (seconds).
constexpr double kExpiryMargin = 0.25;

// These words go into the face's report, and report() also compares them to notice a change of
// state. The messages on stderr have their own wording in codeState().
const char* outStateText(Regenerator::State s) {
    switch (s) {
        case Regenerator::State::Following:
            return "following";
        case Regenerator::State::Flywheel:
            return "flywheeling";
        case Regenerator::State::Free:
            return "free";
        default:
            return "stopped";
    }
}

// Only DropFrame::Always makes the conversion count in drop-frame. The same test is used wherever
// main() turns a number into a code or back, so both directions agree.
std::string codeText(int32_t number, const dravo::Numbering& numbering) {
    return dravo::timecodeOf(number, numbering.fps,
                             numbering.dropFrame == dravo::Numbering::DropFrame::Always)
        .toString();
}

}  // namespace

// All that can fail at start (sockets, sequencer, sound card) is opened before the loop, and a
// failure there ends with exit code 1. After that a single thread does everything: poll() waits,
// reports go to the arbiter, and settle() passes what it decides through send() to the outputs.
// The lambdas share type, rate and numbering by reference, so a change made by the face takes
// effect in all of them.
int main(int argc, char** argv) {
    std::string type = "25";
    // Empty means that the option was not given. It is then left out of the command to the readers
    // instead of being sent with a default.
    std::optional<int> freewheel, filter, interval;
    double silence = 2.0;
    double duration = 0.0;
    // 0 lets the system pick a free port; link.port() tells which one it became.
    int port = 0;
    Output artnet{"Art-Net"};
    Output osc{"OSC"};
    bool artnetRepeat = false;
    int artnetInPort = 6454;
    bool mtcOn = false;
    std::string mtcTo;
    std::string oscAddress = "/dravo/timecode";
    bool listenOnly = false;
    std::vector<std::string> froms;
    // Negative means no face. The option itself accepts only 1 to 65535, so the two cannot be
    // confused.
    int facePort = -1;
    ArbiterSettings rules;
    LtcOutSettings ltcOut;
    // The values start at 256 so that no long option can have the same code as a short one, whose
    // code is its character, such as 104 for 'h'.
    enum {
        kArtnet = 256,
        kArtnetRepeat,
        kArtnetIn,
        kOsc,
        kOscAddress,
        kMtc,
        kMtcTo,
        kListen,
        kFrom,
        kFace,
        kWindow,
        kHoldOff,
        kGrace,
        kLtcOut,
        kLtcMode,
        kLtcDelay,
        kLtcFlywheel,
        kLtcJamWindow,
        kLtcLevel,
        kLtcRise,
        kLtcRate,
        kLtcFps
    };
    // getopt_long() finds the end of the table by the row of nulls, so new options go above it.
    // --help shares the code of -h and needs no case of its own.
    static const option kLong[] = {
        {"artnet", required_argument, nullptr, kArtnet},
        {"artnet-repeat", no_argument, nullptr, kArtnetRepeat},
        {"artnet-in", required_argument, nullptr, kArtnetIn},
        {"osc", required_argument, nullptr, kOsc},
        {"osc-address", required_argument, nullptr, kOscAddress},
        {"mtc", no_argument, nullptr, kMtc},
        {"mtc-to", required_argument, nullptr, kMtcTo},
        {"listen", required_argument, nullptr, kListen},
        {"from", required_argument, nullptr, kFrom},
        {"face", required_argument, nullptr, kFace},
        {"window", required_argument, nullptr, kWindow},
        {"hold-off", required_argument, nullptr, kHoldOff},
        {"grace", required_argument, nullptr, kGrace},
        {"ltc-out", required_argument, nullptr, kLtcOut},
        {"ltc-mode", required_argument, nullptr, kLtcMode},
        {"ltc-delay", required_argument, nullptr, kLtcDelay},
        {"ltc-flywheel", required_argument, nullptr, kLtcFlywheel},
        {"ltc-jam-window", required_argument, nullptr, kLtcJamWindow},
        {"ltc-level", required_argument, nullptr, kLtcLevel},
        {"ltc-rise", required_argument, nullptr, kLtcRise},
        {"ltc-rate", required_argument, nullptr, kLtcRate},
        {"ltc-fps", required_argument, nullptr, kLtcFps},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt = 0;
    while ((opt = getopt_long(argc, argv, "p:t:w:f:i:T:x:h", kLong, nullptr)) != -1) {
        switch (opt) {
            case 'p':
                port = static_cast<int>(number(optarg, "port (-p)", 1024, 65000));
                break;
            // The type is kept as text because the readers' command and the messages need it that
            // way. The rate worked out here only proves that the text is valid; the one in use is
            // derived from type after the options are read.
            case 't': {
                Rate r;
                if (!rateOfType(optarg, r)) {
                    usageError(std::string("invalid timecode type: '") + optarg + "'");
                }
                type = optarg;
                break;
            }
            case 'w':
                freewheel = static_cast<int>(number(optarg, "freewheel time (-w)", 83, 5000));
                break;
            case 'f':
                filter = static_cast<int>(number(optarg, "jump filter (-f)", 0, 8));
                break;
            case 'i':
                interval = static_cast<int>(number(optarg, "interval (-i)", 0, 3600000));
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
            case kArtnetIn:
                artnetInPort = static_cast<int>(number(optarg, "port (--artnet-in)", 1, 65535));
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
                // --listen and -p write the same variable, so the later one on the command line
                // wins.
                port = static_cast<int>(number(optarg, "port (--listen)", 1, 65535));
                break;
            case kFrom:
                froms.emplace_back(optarg);
                break;
            case kFace:
                facePort = static_cast<int>(number(optarg, "port (--face)", 1, 65535));
                break;
            case kWindow:
                rules.window = number(optarg, "window (--window)", 0, 1000000);
                break;
            case kHoldOff:
                // "never" is tested first because number() would refuse it. It is stored as -1, a
                // value the range of 0 to 86400 cannot produce.
                rules.holdOff = std::string(optarg) == "never"
                                    ? -1.0
                                    : number(optarg, "hold-off (--hold-off)", 0, 86400);
                break;
            case kGrace:
                rules.grace = number(optarg, "grace (--grace)", 0, 1000) / 1000.0;
                break;
            case kLtcOut:
                ltcOut.device = optarg;
                if (ltcOut.device.empty()) {
                    usageError("--ltc-out needs a device");
                }
                break;
            case kLtcMode:
                if (std::string(optarg) == "follow") {
                    ltcOut.regen.mode = RegenSettings::Mode::Follow;
                } else if (std::string(optarg) == "jam") {
                    ltcOut.regen.mode = RegenSettings::Mode::Jam;
                } else {
                    usageError(std::string("invalid mode (--ltc-mode): '") + optarg +
                               "' (follow or jam)");
                }
                break;
            case kLtcDelay:
                ltcOut.regen.delay = number(optarg, "delay (--ltc-delay)", 60, 2000) / 1000.0;
                break;
            case kLtcFlywheel:
                ltcOut.regen.flywheel =
                    static_cast<int>(number(optarg, "flywheel (--ltc-flywheel)", 0, 60));
                break;
            case kLtcJamWindow:
                ltcOut.regen.jamWindow = number(optarg, "jam window (--ltc-jam-window)", 0, 100000);
                break;
            case kLtcLevel:
                ltcOut.levelDb = number(optarg, "level (--ltc-level)", -60, 0);
                break;
            case kLtcRise:
                ltcOut.riseMicros = number(optarg, "rise time (--ltc-rise)", 0, 200);
                break;
            case kLtcRate:
                ltcOut.rate =
                    static_cast<unsigned>(number(optarg, "rate (--ltc-rate)", 8000, 192000));
                break;
            case kLtcFps: {
                Rate r;
                if (!rateOfType(optarg, r)) {
                    usageError(std::string("invalid frame rate (--ltc-fps): '") + optarg + "'");
                }
                // A fixedFps of 0 or less stands for the code's own rate, so setting it here is
                // what gives the output a rate of its own. The drop-frame flag is kept apart from
                // the speed because it decides how frames are numbered.
                ltcOut.fixedFps = framesPerSecond(r);
                ltcOut.fixedDropFrame = r == Rate::DropFrame2997;
                break;
            }
            case 'h':
                std::cout << kUsage;
                return 0;
            default:
                usageError("unknown option");
        }
    }
    // The reverse is allowed: with --listen the readers may also stand after the options without
    // --from.
    if (!froms.empty() && !listenOnly) {
        usageError("--from goes with --listen");
    }
    if (!froms.empty() && optind < argc) {
        usageError("the sources are given either after the options or with --from");
    }
    std::vector<std::string> given = froms;
    // getopt_long() leaves optind at the first argument that is no option. The order is kept, and
    // it is the order of priority.
    for (int k = optind; k < argc; ++k) {
        given.emplace_back(argv[k]);
    }
    if (given.empty()) {
        usageError("no reader given");
    }
    if (!artnet.enabled && !osc.enabled && !mtcOn && facePort < 0 && ltcOut.device.empty()) {
        usageError("no output enabled (--artnet, --osc, --mtc, --face, --ltc-out)");
    }
    std::vector<SourceSpec> specs;
    for (const auto& g : given) {
        specs.push_back(sourceSpec(g));
        // Applies to sources given after the options as well as to those from --from: with
        // --listen no Art-Net source is accepted.
        if (specs.back().artnet && listenOnly) {
            usageError("--from takes readers: '" + g + "'");
        }
    }

    Rate rate;
    // The results need no check here: type is either the default or a text that -t has already
    // accepted.
    rateOfType(type, rate);
    dravo::Numbering numbering;
    dravo::numberingOfType(type, numbering);

    // The readers among the sources, on one socket; Art-Net sources on another.
    std::vector<dravo::ReaderLink::Reader> readers;
    std::vector<std::size_t> readerSource;  // reader -> source
    std::vector<ArtNetSource> artnetSources;
    // The link counts readers while the arbiter counts all sources, so readerSource grows in step
    // with readers to translate. With the sources A, artnet:B and C the readers are A and C,
    // readerSource is {0, 2} and the Art-Net source has index 1.
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (specs[i].artnet) {
            ArtNetSource a;
            a.index = i;
            a.from = resolve(specs[i].where, 6454, "Art-Net source");
            artnetSources.push_back(a);
        } else {
            const sockaddr_in address = resolve(specs[i].where, dravo::kReaderPort, "reader");
            readers.push_back({dravo::addressText(address), address});
            readerSource.push_back(i);
        }
    }
    dravo::ReaderLink link("dravo-tcbridge", readers, numbering, silence);
    if (listenOnly) {
        link.listenOnly();
    }
    if (std::string why; !link.open(port, listenOnly, why)) {
        std::cerr << "dravo-tcbridge: cannot listen on UDP port " << port << ": " << why << "\n";
        return 1;
    }
    // Stays at -1 without Art-Net sources. poll() skips entries with a negative descriptor and
    // leaves their revents at 0, so the loop needs no special case.
    int artnetIn = -1;
    if (!artnetSources.empty()) {
        int bound = 0;
        std::string why;
        artnetIn = dravo::bindUdp(artnetInPort, true, bound, why);
        if (artnetIn < 0) {
            std::cerr << "dravo-tcbridge: cannot receive Art-Net on UDP port " << artnetInPort
                      << ": " << why << "\n";
            return 1;
        }
    }
    // The face begins with the command line's values. The loop reads its freewheel time for
    // Art-Net sources and for expiry too, so these settings count even where no face port is open.
    dravo::TCSettings faceStart;
    faceStart.typePar(type);
    faceStart.freeWheeling = freewheel.value_or(faceStart.freeWheeling);
    faceStart.filterNonContiguous = filter.value_or(faceStart.filterNonContiguous);
    Face face(faceStart);
    if (facePort >= 0) {
        if (std::string why; !face.open(facePort, why)) {
            std::cerr << "dravo-tcbridge: cannot answer on UDP port " << facePort << ": " << why
                      << "\n";
            return 1;
        }
        std::cerr << "dravo-tcbridge: a reader's face on port " << face.port() << "\n";
    }
    Mtc mtc;
    if (mtcOn && !mtc.open(mtcTo)) {
        std::cerr << "dravo-tcbridge: no ALSA sequencer for MTC (is /dev/snd/seq there?)\n";
        return 1;
    }
    LtcOut code;
    if (!ltcOut.device.empty()) {
        std::string why;
        if (!code.open(ltcOut, framesPerSecond(rate), rate == Rate::DropFrame2997, why)) {
            std::cerr << "dravo-tcbridge: cannot play LTC on '" << ltcOut.device << "': " << why
                      << "\n";
            return 1;
        }
        // Empty where the output follows the code's own rate, so that the line printed below says
        // nothing about it.
        const std::string ownRate =
            ltcOut.fixedFps <= 0.0 ? ""
            : ltcOut.fixedDropFrame
                ? ", at 29.97 fps drop-frame"
                : ", at " + std::to_string(std::lround(ltcOut.fixedFps)) + " fps";
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "code out on %s: %u Hz, %s, %u channel%s, %.1f dBFS, %.0f ms after the "
                      "input, %s%s",
                      ltcOut.device.c_str(), code.rate(), code.formatName(), code.channels(),
                      code.channels() == 1 ? "" : "s", ltcOut.levelDb, ltcOut.regen.delay * 1000,
                      ltcOut.regen.mode == RegenSettings::Mode::Jam ? "jam once" : "follow",
                      ownRate.c_str());
        std::cerr << "dravo-tcbridge: " << buf << "\n";
    }
    // The handlers are installed only once all is open; until then the signals have their default
    // effect and end the program. The flags of the zeroed struct do not matter to poll(): a signal
    // interrupts it and the loop comes round at once.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction jam {};
    jam.sa_handler = onJam;
    sigaction(SIGUSR1, &jam, nullptr);

    // What the readers are told after their port: both the number and the
    // code, and the settings of the command line or, later, of the face.
    auto readerSettings = [&] {
        std::string s = "t/" + type + "/n/1/c/1";
        if (freewheel) {
            s += "/w/" + std::to_string(*freewheel);
        }
        if (filter) {
            s += "/f/" + std::to_string(*filter);
        }
        if (interval) {
            s += "/i/" + std::to_string(*interval);
        }
        return s;
    };
    const double started = dravo::monotonicSeconds();
    link.setSettings(readerSettings(), started);
    for (const auto& r : readers) {
        if (listenOnly) {
            std::cerr << "dravo-tcbridge: following " << r.name << " on port " << link.port()
                      << " without settings of its own\n";
        } else {
            std::cerr << "dravo-tcbridge: following " << r.name << " with '" << link.command()
                      << "'\n";
        }
    }
    for (const auto& a : artnetSources) {
        // The port is cut off the address text at its last colon, because it has no meaning for a
        // source matched by address only. The port printed is the one the bridge receives on.
        std::cerr << "dravo-tcbridge: following the Art-Net timecode of "
                  << dravo::addressText(a.from).substr(0, dravo::addressText(a.from).rfind(':'))
                  << " on port " << artnetInPort << "\n";
    }

    Arbiter arbiter(specs.size(), framesPerSecond(rate), rules);
    // Builds one line on all sources, such as "sources: main on air, running, -18.0 dBFS; backup
    // running, in step +0.2 frames, -17.5 dBFS". The source on air has no offset, being what the
    // others are measured against, and "on air" appears only while the arbiter runs.
    auto sourceLine = [&](double now) {
        std::string line = "sources:";
        for (std::size_t i = 0; i < specs.size(); ++i) {
            char buf[160];
            const char* state = "waiting";
            switch (arbiter.state(i)) {
                case Arbiter::State::Running:
                    state = "running";
                    break;
                case Arbiter::State::Stopped:
                    state = "stopped";
                    break;
                case Arbiter::State::Silent:
                    state = "silent";
                    break;
                default:
                    break;
            }
            line += (i == 0 ? " " : "; ") + specs[i].name;
            line += i == arbiter.onAir() && arbiter.running() ? " on air, " : " ";
            line += state;
            if (i != arbiter.onAir() && arbiter.measured(i)) {
                std::snprintf(buf, sizeof buf, ", %s %+.1f frames",
                              arbiter.outOfStep(i) ? "out of step" : "in step", arbiter.offset(i));
                line += buf;
            }
            // A negative result means that this source is not waiting to take over, so 0 still
            // counts as a wait.
            if (const double wait = arbiter.holdingFor(i, now); wait >= 0) {
                std::snprintf(buf, sizeof buf, ", takes over in %.1f s", wait);
                line += buf;
            }
            if (arbiter.state(i) == Arbiter::State::Running) {
                std::snprintf(buf, sizeof buf, ", %.1f dBFS", arbiter.level(i));
                line += buf;
            }
        }
        return line;
    };
    // Which fields of a notice are read depends on its kind: OnAir uses only the receiving source,
    // while Switch needs both sources, the reason and the offset. Each kind has to fill buf, since
    // it is printed after the switch, so a new kind needs a case here. OutOfStep also gives
    // seconds: 50 frames at 25 fps are 2.00 s.
    auto tell = [&](const ArbiterNotice& n, double now) {
        const std::string at = codeText(n.number, numbering);
        const double fps = framesPerSecond(rate);
        char buf[256];
        switch (n.kind) {
            case ArbiterNotice::Kind::OnAir:
                std::snprintf(buf, sizeof buf, "on air: %s", specs[n.to].name.c_str());
                break;
            case ArbiterNotice::Kind::Switch:
                std::snprintf(buf, sizeof buf, "%s %s after %s: %s on air, in step (%+.1f frames)",
                              specs[n.from].name.c_str(), n.why.c_str(), at.c_str(),
                              specs[n.to].name.c_str(), n.offset);
                break;
            case ArbiterNotice::Kind::Return:
                std::snprintf(buf, sizeof buf, "%s on air again after %s: it %s (%g s)",
                              specs[n.to].name.c_str(), at.c_str(), n.why.c_str(), rules.holdOff);
                break;
            case ArbiterNotice::Kind::Stop:
                std::snprintf(buf, sizeof buf, "the code stopped at %s: no source runs in step",
                              at.c_str());
                break;
            case ArbiterNotice::Kind::OutOfStep:
                std::snprintf(buf, sizeof buf,
                              "%s runs %+.0f frames (%+.2f s) from %s on air: not switched to "
                              "while they differ",
                              specs[n.to].name.c_str(), n.offset, n.offset / fps,
                              specs[n.from].name.c_str());
                break;
            case ArbiterNotice::Kind::InStep:
                std::snprintf(buf, sizeof buf, "%s runs in step again", specs[n.to].name.c_str());
                break;
        }
        std::cerr << "dravo-tcbridge: " << buf << "\n";
        if (specs.size() > 1) {
            std::cerr << "dravo-tcbridge: " << sourceLine(now) << "\n";
        }
    };

    // Keeps the message about a wrong rate to one instead of one per frame. A new type from the
    // face clears it, so a mismatch with that type is reported again.
    bool mismatchSaid = false;
    // True while frames go to the outputs, which is not the same as the arbiter running: frames
    // the rate cannot carry set it to false.
    bool running = false;
    // Says that last holds a frame that was sent. A stop leaves it true, because the full MIDI
    // frame and the Art-Net repeat still need that frame.
    bool haveFrame = false;
    int32_t lastNumber = 0;
    TimeCode last;
    double lastRepeat = 0.0;
    // The code the arbiter hands on, to every output.
    auto send = [&](const CodeOut& c) {
        // The face comes before the checks below, so its controller gets stops and also frames the
        // chosen rate cannot carry. Its time is the monotonic clock in whole milliseconds, the
        // same that maintain() gets in the loop.
        face.code(c, static_cast<int64_t>(std::floor(dravo::monotonicSeconds() * 1000)));
        if (c.kind == CodeOut::Kind::Stop) {
            if (code.isOpen()) {
                code.regenerator().stop(true);
            }
            // The running flag limits this to one full frame per run: a second stop in a row, or
            // one after frames that were refused, sends none.
            if (running && haveFrame && mtcOn) {
                mtc.stop(last, rate);
            }
            running = false;
            return;
        }
        if (!carries(rate, c.code)) {
            // Frames the console's rate cannot show: sent, they would be read
            // as other frames or refused.
            if (!mismatchSaid) {
                // A frame number at or above the rounded rate shows that the code is faster: at -t
                // 25 a frame 27 means at least 28 fps, because frames count from 0. A lower number
                // that is still refused, such as one that drop-frame counting skips, is quoted as
                // a whole code instead.
                std::cerr << "dravo-tcbridge: the code does not match -t " << type << " ("
                          << framesPerSecond(rate) << " fps): "
                          << (c.code.frames >= static_cast<int>(std::lround(framesPerSecond(rate)))
                                  ? "it has frame " + std::to_string(c.code.frames) +
                                        ", so it runs at " + std::to_string(c.code.frames + 1) +
                                        " fps or faster"
                                  : "it carries " + c.code.toString() +
                                        ", which that rate does not have")
                          << "; frames the rate cannot carry are not sent\n";
                mismatchSaid = true;
            }
            // With both flags cleared the next frame that fits counts as a start, and
            // --artnet-repeat has nothing to repeat until then.
            running = false;
            haveFrame = false;
            return;
        }
        // A start, or the code moved on: one frame change. A jump is a
        // change of more than the couple of frames the reader lets pass.
        const bool start =
            !running || !haveFrame || c.number < lastNumber || c.number > lastNumber + 3;
        // The regenerator gets the time of arrival along with the frame's own time. A code without
        // one, marked by 0 or less, is taken as having arrived now.
        if (code.isOpen()) {
            code.regenerator().frame(c.number, c.t, c.speed,
                                     c.arrived > 0.0 ? c.arrived : dravo::monotonicSeconds());
        }
        // Art-Net and OSC leave through the readers' socket, so they carry link.port() as their
        // source port. The Art-Net receiver in the loop relies on that to recognise the bridge's
        // own datagrams.
        artnet.send(link.fd(), artTimeCode(c.code, rate));
        osc.send(link.fd(), oscMessage(oscAddress, c.code, c.number));
        // start decides whether a full frame goes first. After number 100 the numbers 100 to 103
        // count as the code running on, while 99 or 104 are a jump.
        if (mtcOn) {
            mtc.frame(c.code, rate, start, dravo::monotonicSeconds());
        }
        // Updated only after all outputs have been served, because start compares the new number
        // with the previous one.
        last = c.code;
        lastNumber = c.number;
        haveFrame = true;
        running = true;
    };
    // What the face tells a controller that asks for the sources.
    std::string lastShape;
    auto report = [&](bool noticed) {
        dravo::SourcesReport r;
        r.onAir = static_cast<int>(arbiter.onAir());
        r.switches = static_cast<int64_t>(arbiter.switches());
        // The shape joins the words for state and step of all sources and the output's state.
        // Offsets and levels are left out on purpose: they vary all the time, and each small
        // change would otherwise count as news for the face.
        std::string shape;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            dravo::SourceState s;
            s.name = specs[i].name;
            switch (arbiter.state(i)) {
                case Arbiter::State::Running:
                    s.state = "running";
                    break;
                case Arbiter::State::Stopped:
                    s.state = "stopped";
                    break;
                case Arbiter::State::Silent:
                    s.state = "silent";
                    break;
                default:
                    s.state = "waiting";
            }
            // The source the arbiter names as on air is "air" whatever its state is, even if it
            // has stopped. For the others a step needs a measured offset and is "none" before
            // that.
            s.step = i == arbiter.onAir()   ? "air"
                     : !arbiter.measured(i) ? "none"
                     : arbiter.outOfStep(i) ? "out"
                                            : "in";
            s.offset = arbiter.measured(i) ? arbiter.offset(i) : 0.0;
            s.level = arbiter.level(i);
            shape += s.state + s.step;
            r.sources.push_back(s);
        }
        if (code.isOpen()) {
            r.hasOut = true;
            r.outState = outStateText(code.regenerator().state());
            // Seconds become milliseconds for the lag and microseconds for the phase: a delay of
            // 0.2 s with a phase of 0.0002 s gives a lag of 200.2 and a phase of 200.
            r.outLag = (code.regenerator().delay() + code.phase()) * 1000.0;
            r.outPhase = code.phase() * 1e6;
            shape += r.outState;
        }
        face.sources(r, noticed || shape != lastShape);
        lastShape = shape;
    };
    auto settle = [&](double now) {
        // The tick comes first so that what falls due by time alone is decided in this pass. The
        // code then goes out before the notices are printed, so that writing to stderr does not
        // hold up a frame.
        arbiter.tick(now);
        for (const auto& c : arbiter.takeCode()) {
            send(c);
        }
        // Kept in a variable because it is needed twice: to be printed, and to tell the face that
        // something happened.
        const auto notices = arbiter.takeNotices();
        for (const auto& n : notices) {
            tell(n, now);
        }
        if (face.sourcesAsked()) {
            report(!notices.empty());
        }
    };
    // The face's settings that belong to the readers go on to them.
    auto faceChanged = [&](double now) {
        const dravo::TCSettings& s = face.settings();
        // The clamp keeps a type number from the controller inside the table of five texts.
        const std::string newType = kTypeTexts[std::clamp(s.type, 0, 4)];
        bool changed = false;
        if (newType != type) {
            // All that depends on the type changes here together: the rate, the numbering, the
            // link's receiver, the arbiter and the card's output. If one kept the old rate, the
            // same frame number would stand for different times in different places.
            type = newType;
            rateOfType(type, rate);
            dravo::numberingOfType(type, numbering);
            link.receiver().setNumbering(numbering);
            arbiter.setFps(framesPerSecond(rate));
            if (code.isOpen()) {
                code.setFps(framesPerSecond(rate), rate == Rate::DropFrame2997);
            }
            mismatchSaid = false;
            changed = true;
        }
        // Where no option was given, the face's value is compared with 100 here and with 2 for the
        // filter. A controller that sends just these values changes nothing, and the readers are
        // not sent a new command.
        if (s.freeWheeling != freewheel.value_or(100)) {
            freewheel = s.freeWheeling;
            changed = true;
        }
        if (s.filterNonContiguous != filter.value_or(2)) {
            filter = s.filterNonContiguous;
            changed = true;
        }
        // When only listening, the new values still apply inside the bridge, but the readers are
        // left alone.
        if (changed && !listenOnly) {
            link.setSettings(readerSettings(), now);
            std::cerr << "dravo-tcbridge: the readers get '" << link.command() << "'\n";
        }
    };

    // The code out's state, said when it changes.
    Regenerator::State saidState = Regenerator::State::Stopped;
    uint64_t saidUnderruns = 0;
    auto codeState = [&](double) {
        const Regenerator& g = code.regenerator();
        // The card's count only grows, so comparing it with the last one printed gives one message
        // per pass, however many underruns that pass brought.
        if (code.underruns() != saidUnderruns) {
            saidUnderruns = code.underruns();
            std::cerr << "dravo-tcbridge: code out: the card ran out of samples (" << saidUnderruns
                      << " so far): the code goes on at its place\n";
        }
        if (g.state() == saidState) {
            return;
        }
        // Stored before the text is built, so each change of state is printed once. As in tell(),
        // each state needs its own case because buf is printed after the switch.
        saidState = g.state();
        const std::string at = codeText(g.lastNumber(), numbering);
        char buf[200];
        switch (g.state()) {
            case Regenerator::State::Following:
                std::snprintf(buf, sizeof buf, "following from %s, phase %+.2f ms", at.c_str(),
                              code.phase() * 1000);
                break;
            case Regenerator::State::Flywheel:
                std::snprintf(buf, sizeof buf, "flywheeling at %s", at.c_str());
                break;
            case Regenerator::State::Free:
                std::snprintf(buf, sizeof buf, "free from %s (jammed), phase %+.2f ms", at.c_str(),
                              code.phase() * 1000);
                break;
            case Regenerator::State::Stopped:
                std::snprintf(buf, sizeof buf, "stopped after %s", at.c_str());
                break;
        }
        std::cerr << "dravo-tcbridge: code out: " << buf << "\n";
    };

    while (!gStop) {
        const double t = dravo::monotonicSeconds();
        if (duration > 0 && t - started >= duration) {
            break;
        }
        // The sleep lasts 0.1 s at most, so the stop flag, the run time and the silence checks are
        // looked at about ten times a second even without traffic. Whatever is due sooner shortens
        // it below.
        double wake = std::min(t + 0.1, arbiter.nextDue());
        // run() does two things here: it sends the quarter frames due by now and returns when the
        // next one is.
        if (mtcOn) {
            wake = std::min(wake, mtc.run(t));
        }
        // With a card open the loop comes round at least about every 4 ms, so that service() is
        // called often enough to keep it fed.
        if (code.isOpen()) {
            wake = std::min(wake, t + 0.004);
        }
        // The interval is in milliseconds. The lower limit of 5 ms keeps an interval of 0 from
        // turning the loop into a busy wait.
        if (face.sendsWhileRunning()) {
            wake = std::min(wake, t + std::max(0.005, face.settings().interval / 1000.0));
        }
        // Three fixed places for the readers, the face and Art-Net, then up to four for the card.
        // The order matters, because revents is read by index below.
        pollfd fds[3 + 4] = {{link.fd(), POLLIN, 0}, {face.fd(), POLLIN, 0}, {artnetIn, POLLIN, 0}};
        const int cards = code.descriptors(fds + 3, 4);
        // The wait is rounded up: 2.3 ms become 3, while rounding down would end in waits of 0 ms
        // that spin until the time has come. The max() is needed for a time already past, because
        // poll() takes a negative wait as no limit.
        const int ready = poll(fds, static_cast<nfds_t>(3 + cards),
                               std::max(0, static_cast<int>(std::ceil((wake - t) * 1000))));
        code.polled(fds + 3, cards);
        // Whether a source or a controller has something queued (the card's
        // wake-ups are no news of the code).
        const bool news =
            ready > 0 && ((fds[0].revents | fds[1].revents | fds[2].revents) & POLLIN) != 0;
        // Read again because poll() may have slept; t is the time before that wait.
        double now = dravo::monotonicSeconds();
        dravo::StatusMessage message;
        // Takes at most one message per pass, so the arbiter decides and the outputs are served
        // between two messages. What is still queued makes the next poll() return at once.
        if (ready > 0 && (fds[0].revents & POLLIN) != 0 && link.read(message, now)) {
            const std::size_t i = readerSource[link.which()];
            // A status message with neither a number nor a code says nothing about the place and
            // is not reported to the arbiter.
            if (message.hasNumber || message.hasCode) {
                // The time code, from the number where the reader was not asked for it.
                SourceReport r;
                r.running = message.running();
                r.code = message.hasCode
                             ? message.code
                             : dravo::timecodeOf(
                                   message.number, numbering.fps,
                                   numbering.dropFrame == dravo::Numbering::DropFrame::Always);
                // Used for a reader that sends the code but no number, as may happen with
                // --listen, where the bridge does not choose what is sent. The number is counted
                // with the bridge's own type.
                r.number = message.hasNumber
                               ? message.number
                               : numbering.number(r.code, numbering.dropFrame ==
                                                              dravo::Numbering::DropFrame::Always);
                r.t = static_cast<double>(message.t);
                r.level = message.level;
                r.speed = message.speed;
                r.arrived = link.arrived();
                arbiter.report(i, r, now);
            }
        }
        // faceChanged() compares the values itself, so calling it when nothing differs does no
        // harm.
        if (ready > 0 && (fds[1].revents & POLLIN) != 0 && face.read()) {
            faceChanged(now);
        }
        // A request from the face and one from SIGUSR1 in the same pass lead to one new jam. The
        // flag is cleared even without a card, so that an old signal is not kept.
        if (face.takeJam() || gJam) {
            gJam = 0;
            if (code.isOpen()) {
                code.regenerator().rejam();
                std::cerr << "dravo-tcbridge: code out: jams again at the code's next frame\n";
            }
        }
        if (ready > 0 && (fds[2].revents & POLLIN) != 0) {
            uint8_t buf[600];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(artnetIn, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // All Art-Net sources are tried and the loop does not end at the first match, so two
            // sources that name the same host both get the frame.
            for (auto& a : artnetSources) {
                // A failed receive leaves n negative and skips each source, so the cast to size_t
                // below never sees a negative length. The port test drops what the bridge sent
                // itself when a source runs on the same host.
                if (n < 0 || from.sin_addr.s_addr != a.from.sin_addr.s_addr ||
                    ntohs(from.sin_port) == link.port()) {
                    continue;  // another sender, or this bridge's own Art-Net
                }
                TimeCode tc;
                Rate got;
                // A valid ArtTimeCode of another rate is refused as well, because its frame
                // numbers would be counted at the wrong rate. The count goes on for each one,
                // while the message appears at most every 10 s.
                if (!parseArtTimeCode(buf, static_cast<std::size_t>(n), tc, got) || got != rate) {
                    ++a.dropped;
                    if (now - a.lastComplaint >= 10.0) {
                        std::cerr << "dravo-tcbridge: ignored a datagram from "
                                  << dravo::addressText(from)
                                  << " that is no ArtTimeCode of the type -t " << type << " ("
                                  << a.dropped << " so far)\n";
                        a.lastComplaint = now;
                    }
                    continue;
                }
                const int32_t number = numbering.number(
                    tc, numbering.dropFrame == dravo::Numbering::DropFrame::Always);
                a.heard = true;
                // A repeated frame while running is not reported and leaves lastChange alone, so a
                // node that keeps sending one frame comes to a stop through the freewheel check
                // below.
                if (!a.running || number != a.number) {
                    a.running = true;
                    a.number = number;
                    a.lastChange = now;
                    SourceReport r;
                    r.running = true;
                    r.number = number;
                    r.code = tc;
                    // Art-Net carries no time stamp, level or speed. The time of arrival in
                    // milliseconds, a level of 0 and normal speed take their place.
                    r.t = now * 1000.0;
                    r.level = 0.0;
                    r.speed = 1.0;
                    arbiter.report(a.index, r, now);
                }
            }
        }
        now = dravo::monotonicSeconds();
        for (auto& a : artnetSources) {
            // With a freewheel time of 100 ms and code at 25 fps, where a frame changes every 40
            // ms, two missing frames are bridged before the source counts as stopped at some point
            // after 100 ms.
            if (a.running && now - a.lastChange > face.settings().freeWheeling / 1000.0) {
                a.running = false;
                SourceReport r;
                r.running = false;
                arbiter.report(a.index, r, now);
            }
        }
        // The link counts its own readers, so each number is translated to the arbiter's source
        // through readerSource.
        for (const std::size_t reader : link.maintain(now)) {
            arbiter.silent(readerSource[reader], now);
        }
        // Every source gone without a word (the readers ended, the network went):
        // a stop a little after the readers' own freewheel time. Only where
        // nothing waits to be read: a bridge held up by the system finds the
        // sources' messages queued.
        if (!news) {
            // The freewheel time is in milliseconds and the margin in seconds: 100 ms give 0.1 +
            // 0.25 = 0.35 s. The margin lets the sources' own stops arrive first, so this takes
            // effect only where no such message comes.
            arbiter.expire(now, face.settings().freeWheeling / 1000.0 + kExpiryMargin);
        }
        // Comes after all reports, silences and expiries of this pass, so the arbiter decides once
        // with everything known.
        settle(now);
        if (code.isOpen()) {
            // Follows settle(), so a frame or stop from this pass has reached the regenerator
            // before the card is served. The clock is read again because sending and printing took
            // time.
            code.service(dravo::monotonicSeconds());
            codeState(now);
        }
        face.maintain(static_cast<int64_t>(std::floor(now * 1000)));
        // Only a stop brings this about: running is false and last still holds a sent frame.
        // Before the first frame, or after one the rate cannot carry, haveFrame is false and
        // nothing is repeated. Without --artnet the send does nothing.
        if (artnetRepeat && !running && haveFrame && now - lastRepeat >= 1.0) {
            artnet.send(link.fd(), artTimeCode(last, rate));
            lastRepeat = now;
        }
    }
    // This socket is a plain descriptor with no object that owns it, so it is closed by hand,
    // unlike the sequencer handle, which the destructor of Mtc closes.
    if (artnetIn >= 0) {
        close(artnetIn);
    }
    return 0;
}
