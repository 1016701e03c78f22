// How a tool follows readers: where each one is (HOST[:PORT]), the one socket
// their status messages come to, the settings the tool sends them (or none,
// when it only listens where their controller points them), sent again while
// a reader is silent (a reader that restarted has forgotten them), and a line
// when a reader falls silent or comes back. The monitor follows one reader
// with it, the bridge each of its sources.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/StatusMessage.h"
#include "common/StatusReceiver.h"
#include "common/Timecode.h"

namespace dravo {

// The port a reader listens on unless told otherwise.
inline constexpr int kReaderPort = 1632;

// HOST[:PORT] into an IPv4 address, defaultPort where no port is given. False,
// with the reason in why, when it is no such thing or the host is not found
// (why begins "cannot find" then); what names it there ("reader").
bool resolveEndpoint(const std::string& spec, int defaultPort, const std::string& what,
                     sockaddr_in& out, std::string& why);

// A UDP socket on port (0: any), broadcast allowed; shared: several programs
// may bind the port (SO_REUSEADDR). Returns it, with the port it got in
// bound; -1 with the reason in why.
int bindUdp(int port, bool shared, int& bound, std::string& why);

class ReaderLink {
  public:
    struct Reader {
        std::string name;  // as the lines name it: HOST:PORT
        sockaddr_in address{};
    };

    // program: the name the lines on standard error begin with; silence: seconds
    // without a message after which a reader is silent and is asked again.
    ReaderLink(std::string program, std::vector<Reader> readers, const Numbering& numbering,
               double silence);
    ~ReaderLink();
    ReaderLink(const ReaderLink&) = delete;
    ReaderLink& operator=(const ReaderLink&) = delete;

    // Binds the socket (broadcast allowed, for a tool's outputs on it). Port 0
    // takes a free one from 1024 to 65000, the ports a reader sends to; shared:
    // several tools may bind the port and all get what is broadcast to it.
    bool open(int port, bool shared, std::string& why);
    int fd() const { return sock_; }
    int port() const { return port_; }

    // What the readers are told after "p/PORT" (this socket's port), sent at
    // once and again whenever a reader is silent; "": the port alone. A link
    // that only listens sends nothing.
    void setSettings(const std::string& settings, double now);
    void listenOnly() { listenOnly_ = true; }
    bool listening() const { return listenOnly_; }
    // The whole command as the readers get it.
    const std::string& command() const { return command_; }

    // After poll found the socket readable: true with a status message of one
    // of the readers (which() tells which); false for nothing or a datagram
    // dropped (counted and named by the receiver).
    bool read(StatusMessage& out, double now);
    // When the message read last arrived (monotonic seconds), by the kernel.
    double arrived() const { return receiver_.arrived(); }
    std::size_t which() const { return receiver_.which(); }

    // At every turn of the tool's loop. Readers that fell silent since the
    // last call are told of (a line each, returned), and the settings go again
    // to a reader silent for the silence time, every silence time.
    std::vector<std::size_t> maintain(double now);

    std::size_t size() const { return readers_.size(); }
    const Reader& reader(std::size_t i) const { return readers_[i]; }
    bool silent(std::size_t i) const { return state_[i].silent; }
    double lastHeard(std::size_t i) const { return state_[i].lastHeard; }
    double silence() const { return silence_; }
    StatusReceiver& receiver() { return receiver_; }

    // Lines go to warn (without the program's name) instead of standard error.
    void warnWith(std::function<void(const std::string&)> warn);

  private:
    void say(const std::string& line);
    void ask(std::size_t i, double now);

    struct State {
        double lastHeard = 0.0;
        double lastAsked = -1e18;
        bool silent = false;
    };
    std::string program_;
    std::vector<Reader> readers_;
    std::vector<State> state_;
    StatusReceiver receiver_;
    std::function<void(const std::string&)> warn_;
    double silence_;
    int sock_ = -1;
    int port_ = 0;
    bool listenOnly_ = false;
    std::string command_;
};

}  // namespace dravo
