#include "Main.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "ArgsIter.h"
#include "engine/Decoder.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"
#include "io/AudioReceiver.h"
#include "io/UDPComms.h"

namespace dravo {

std::string gDevName = kDefaultDevName;
int32_t gUdpPort = kDefaultUdpPort;
bool gTestMode = false;
clockid_t gUseClock = CLOCK_MONOTONIC_COARSE;

namespace {

constexpr int kIdleTimeoutMs = 33;
constexpr int kDecodingTimeoutMs = 5;
// A datagram that fills the whole buffer may have been longer.
constexpr int kMaxCommand = 126;

}  // namespace

void showHelpAndExit() {
    std::cout << std::endl;
    std::cout << "DRAVOLE Timecode Reader, version " << kVersion << std::endl;
    std::cout << std::endl;
    std::cout << "Options:" << std::endl;
    std::cout << "-h        Show this help message" << std::endl;
    std::cout << "-d <dev>  ALSA device name. Defaults to \"" << kDefaultDevName << "\""
              << std::endl;
    std::cout << "-p <port> Listen on UDP port. Default is " << kDefaultUdpPort << std::endl;
    std::cout << "-t        Test mode, logging timecode and level to stdout" << std::endl;
    std::cout << std::endl;
    std::exit(1);
}

void configure(int argc, char** argv) {
    ArgsIter it(argc, argv);
    while (it.hasNext()) {
        const std::string arg = it.next();
        if (arg.size() != 2) {
            throw std::runtime_error("Unknown option - pass -h for help");
        }
        if (arg == "-d") {
            gDevName = it.next();
        } else if (arg == "-p") {
            gUdpPort = std::stoi(it.next());
        } else if (arg == "-t") {
            gTestMode = true;
            theDecoder.logTo(std::cout);
        } else if (arg == "-h" || arg == "-?") {
            showHelpAndExit();
        } else {
            throw std::runtime_error("Unknown option - pass -h for help");
        }
    }
}

void selectClock(int64_t maxResolutionMs) {
    gUseClock = CLOCK_MONOTONIC_COARSE;
    timespec res{};
    bool coarseOk = clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0;
    if (coarseOk) {
        const int64_t ms = static_cast<int64_t>(res.tv_sec) * 1000 + res.tv_nsec / 1000000;
        coarseOk = ms < maxResolutionMs;
    }
    if (!coarseOk) {
        gUseClock = CLOCK_MONOTONIC;
        std::cout << "Selected CLOCK_MONOTONIC" << std::endl;
    }
}

int64_t getMillis() {
    timespec ts{};
    clock_gettime(gUseClock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string commandFromDatagram(char* buffer, int n) {
    buffer[n] = '\0';
    std::string text(buffer);  // up to the first NUL
    trim(text);
    return text;
}

bool readyToRockAndRoll() {
    return gTestMode || theSettings.destPort != 0;
}

void configChanged() {
    if (readyToRockAndRoll()) {
        if (!theAudio) {
            theAudio = std::make_unique<AudioReceiver>(gDevName, kNominalSampleRate);
        }
        theDecoder.start(*theAudio, theSettings, theHandler);
        theUdpSocket->setReadTimeout(kDecodingTimeoutMs);
    } else {
        theDecoder.stop();
        theAudio.reset();
        theUdpSocket->setReadTimeout(kIdleTimeoutMs);
    }
}

namespace {

// Handles one received datagram of n bytes (buffer has room for a NUL behind them).
void handleDatagram(char* buffer, int n, std::string& lastSettings) {
    if (n == kMaxCommand) {
        std::cerr << "Communication - possibly too long command" << std::endl;
    }
    const std::string text = commandFromDatagram(buffer, n);
    if (text.empty() || text == lastSettings) {
        return;
    }
    std::cout << "New settings: " << text << std::endl;
    lastSettings = text;
    try {
        if (theSettings.setFromParams(text)) {
            configChanged();
        }
    } catch (const CmdException& e) {
        std::cerr << "Command " << e.message << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "Exception " << e.what() << std::endl;
    }
}

// Status messages the network refused. A route that goes away during a show
// (a switch restarts, a cable is pulled) loses messages but must not end the
// service: it says so on standard error, the first time and then at most every
// ten seconds while it lasts, and once more when messages go through again.
class DroppedMessages {
  public:
    void dropped(int error, int64_t now) {
        ++total_;
        if (!reported_ || now - lastReport_ >= kReportEveryMs) {
            std::cerr << "Status message not sent: " << std::strerror(error) << " (" << total_
                      << " dropped)" << std::endl;
            reported_ = true;
            lastReport_ = now;
        }
    }
    void sent() {
        if (reported_) {
            std::cerr << "Status messages sent again (" << total_ << " dropped)" << std::endl;
            reported_ = false;
            total_ = 0;
        }
    }

  private:
    static constexpr int64_t kReportEveryMs = 10000;
    bool reported_ = false;
    int64_t lastReport_ = 0;
    int64_t total_ = 0;  // since the first message this outage lost
};

// The turn's one wait: for a datagram, and while the capture device is drained
// also for its samples, so that a pass runs as soon as they are ready, and
// while code runs as the decoder plans it from the frame that is due. A device
// that had more samples than the pass took is not waited for: the socket's
// timeout paces the loop as before, and a device that is always ready (a file,
// the null device) cannot make it spin.
int waitForInput(char* buffer, int64_t now) {
    if (theDecoder.design().deviceWait && theAudio && theAudio->drained()) {
        pollfd device[UDPComms::kMaxOtherDescriptors];
        const int count = theAudio->pollDescriptors(device, UDPComms::kMaxOtherDescriptors);
        if (count > 0) {
            const Decoder::Wait wait = theDecoder.plan(now, kDecodingTimeoutMs * 1000);
            const int watched = wait.device ? count : 0;
            const int n = theUdpSocket->receive(buffer, kMaxCommand, device, watched, wait.micros);
            const bool woken = std::any_of(device, device + watched,
                                           [](const pollfd& p) { return p.revents != 0; });
            if (woken) {
                theAudio->pollReady(device, count);
            } else if (n == 0 && wait.forFrame) {
                theDecoder.wokeForFrame();
            }
            return n;
        }
    }
    return theUdpSocket->receive(buffer, kMaxCommand);
}

[[noreturn]] void mainLoop() {
    std::string lastSettings;
    sockaddr_in replyAddress{};
    replyAddress.sin_family = AF_INET;
    char buffer[kMaxCommand + 1];
    DroppedMessages lost;
    for (;;) {
        const int64_t now = getMillis();
        const int n = waitForInput(buffer, now);
        if (n != 0) {
            handleDatagram(buffer, n, lastSettings);
        }
        const std::string status = theDecoder.maintain(now);
        if (!status.empty() && theSettings.destPort != 0) {
            replyAddress.sin_port = htons(theSettings.destPort);
            replyAddress.sin_addr.s_addr = theSettings.destAddr != 0
                                               ? theSettings.destAddr
                                               : theUdpSocket->lastSender.sin_addr.s_addr;
            if (theUdpSocket->send(status.data(), static_cast<int>(status.size()), replyAddress)) {
                lost.sent();
            } else {
                lost.dropped(errno, now);
            }
        }
    }
}

// The benchmarks measure designs without one part or another beside this one:
// DRAVO_DESIGN names the parts taken out.
void readDesign() {
    const char* words = std::getenv("DRAVO_DESIGN");
    if (words == nullptr) {
        return;
    }
    Design design;
    std::string unknown;
    if (!parseDesign(words, design, unknown)) {
        std::cerr << "DRAVO_DESIGN: no part \"" << unknown
                  << "\" to take out, the whole design runs" << std::endl;
        return;
    }
    theDecoder.setDesign(design);
}

}  // namespace

void runService(int argc, char** argv) {
    try {
        configure(argc, argv);
    } catch (const std::exception&) {
        std::cerr << "Unknown command line option" << std::endl;
        showHelpAndExit();
    }
    selectClock(5);
    readDesign();
    try {
        theUdpSocket = std::make_unique<UDPComms>(gUdpPort, kIdleTimeoutMs);
        configChanged();
        mainLoop();
    } catch (const CommsException& e) {
        std::cerr << "Communication " << e.message << std::endl;
        std::exit(10);
    } catch (const AlsaException& e) {
        std::cerr << "ALSA " << e.what() << std::endl;
        std::exit(11);
    } catch (const std::exception& e) {
        std::cerr << "Beneric " << e.what() << std::endl;
        std::exit(5);
    }
}

}  // namespace dravo
