// The bridge's reader face: on its UDP port it takes settings commands as a
// reader does (the same parser, the same trimming, a repeated text ignored,
// the same lines for a bad one) and sends the code it follows in a reader's
// status messages, to the controller's port and address, with the reader's
// pattern: at once on a start, a stop or a jump, while running at the
// controller's interval, while stopped once a second. A controller of a reader
// gets a main and its backups without a change on its side. A controller
// that knows it speaks to a bridge adds "o/1" to its settings (a reader would
// refuse the key) and gets the sources report (SourcesMessage.h) beside the
// status messages, at every change and once a second; the pair is taken out
// before the rest is parsed as a reader parses it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "Arbiter.h"
#include "common/SourcesMessage.h"
#include "common/Timecode.h"
#include "engine/TCSettings.h"

namespace dravo::bridge {

class Face {
  public:
    // Starts with the bridge's own type, freewheel time and jump filter.
    explicit Face(const TCSettings& initial) : settings_(initial) {}
    ~Face();
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    bool open(int port, std::string& why);
    int fd() const { return sock_; }
    int port() const { return port_; }

    // After poll found the socket readable: takes one command. True when it
    // changed the settings (the parser applied every pair).
    bool read();
    const TCSettings& settings() const { return settings_; }

    // The code the bridge follows, frame by frame; now in ms of a monotonic
    // clock. A frame the controller is due to see goes out before the next one
    // is taken (a backup's frames that fill a gap come together).
    void code(const CodeOut& c, int64_t now);
    // The sources as they are now; changed: something a controller should see
    // at once (a switch, a state, a step).
    void sources(const SourcesReport& report, bool changed);
    bool sourcesAsked() const { return sourcesOn_; }
    // Whether a controller asked, with `j/1`, for the code out to jam again
    // since the last call.
    bool takeJam() {
        const bool asked = jamAsked_;
        jamAsked_ = false;
        return asked;
    }

    // Sends a status message if one is due; now in ms of a monotonic clock.
    void maintain(int64_t now);
    // The message the controller would get now.
    std::string message() const;
    // Whether maintain() has a message due before the next frame: only while
    // the code runs, at the controller's interval.
    bool sendsWhileRunning() const { return running_ && settings_.destPort != 0; }

    // The size of a settings command a reader takes.
    static constexpr int kMaxCommand = 126;

  private:
    TCSettings settings_;
    int sock_ = -1;
    int port_ = 0;
    std::string lastText_;
    sockaddr_in lastSender_{};
    // The code as a reader's tracker holds it.
    int32_t number_ = 0;
    HMSF hmsf_;
    int64_t t_ = 0;
    bool changed_ = false;
    bool running_ = false;
    double level_ = -64.0;
    double speed_ = 0.0;
    int64_t lastSend_ = 0;
    bool sentOnce_ = false;
    bool unsent_ = false;  // a frame taken since the last message
    double lastComplaint_ = -1e9;
    bool jamAsked_ = false;
    bool sourcesOn_ = false;
    bool sourcesDue_ = false;
    std::string sourcesText_;
    int64_t lastSources_ = 0;
    void send(const std::string& text);
};

}  // namespace dravo::bridge
