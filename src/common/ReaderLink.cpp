/*
 * Finds readers on the network, binds the UDP socket their messages come to and keeps asking
 * readers that have gone quiet. open has to come before setSettings, because the command names the
 * port that was bound; after that, read takes in datagrams and maintain runs at each turn of the
 * loop. The two share one State per reader: read notes when it was heard, and maintain turns too
 * long a gap into a line and a new request. The times passed in must come from one clock.
 */
#include "common/ReaderLink.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include "common/Text.h"

namespace dravo {

// The last colon divides host from port: "studio:1700" gives "studio" and 1700, while "studio"
// alone takes defaultPort. A defaultPort of 0 makes the port compulsory. out is written on success
// alone.
bool resolveEndpoint(const std::string& spec, int defaultPort, const std::string& what,
                     sockaddr_in& out, std::string& why) {
    std::string host = spec;
    long port = defaultPort;
    const auto colon = spec.rfind(':');
    if (colon != std::string::npos) {
        host = spec.substr(0, colon);
        const auto p = parseInteger(spec.c_str() + colon + 1, 1, 65535);
        if (!p) {
            why = "the " + what + "'s port must be a whole number from 1 to 65535, not '" +
                  spec.substr(colon + 1) + "'";
            return false;
        }
        port = *p;
    }
    if (host.empty() || port <= 0) {
        why = "the " + what + " needs HOST:PORT, not '" + spec + "'";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        why = "cannot find " + what + " '" + host + "': " + gai_strerror(rc);
        return false;
    }
    // The first address found is taken, and copied before freeaddrinfo releases the list. Its port
    // is filled in afterwards, since getaddrinfo was given no service.
    out = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

namespace {

// Bytes asked for the socket's receive buffer (the kernel doubles it for its
// bookkeeping): about 2,000 status messages.
constexpr int kReceiveBuffer = 1 << 20;

// Keeps the order of the readers, so that the index the receiver reports also fits readers_ and
// state_.
std::vector<sockaddr_in> addresses(const std::vector<ReaderLink::Reader>& readers) {
    std::vector<sockaddr_in> out;
    for (const auto& r : readers) {
        out.push_back(r.address);
    }
    return out;
}

}  // namespace

// program is copied first and moved last, since the link and the receiver both need it. state_ and
// receiver_ are built from readers_, so readers_ has to stay declared ahead of them in the class.
ReaderLink::ReaderLink(std::string program, std::vector<Reader> readers, const Numbering& numbering,
                       double silence)
    : program_(program),
      readers_(std::move(readers)),
      state_(readers_.size()),
      receiver_(std::move(program), addresses(readers_), numbering),
      silence_(silence) {}

ReaderLink::~ReaderLink() {
    if (sock_ >= 0) {
        close(sock_);
    }
}

void ReaderLink::warnWith(std::function<void(const std::string&)> warn) {
    warn_ = warn;
    receiver_.warnWith(std::move(warn));
}

void ReaderLink::say(const std::string& line) {
    if (warn_) {
        warn_(line);
    } else {
        std::cerr << program_ << ": " << line << "\n" << std::flush;
    }
}

int bindUdp(int port, bool shared, int& bound, std::string& why) {
    const int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0) {
        why = std::strerror(errno);
        return -1;
    }
    const int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // This has to be set before bind to have an effect on it.
    if (shared) {
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof local;
    // getsockname overwrites local with what the kernel chose, which is how a port of 0 becomes a
    // real number in bound.
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        // errno is read before close, which may change it.
        why = std::strerror(errno);
        close(sock);
        return -1;
    }
    bound = ntohs(local.sin_port);
    return sock;
}

bool ReaderLink::open(int port, bool shared, std::string& why) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int got = 0;
        const int sock = bindUdp(port, shared, got, why);
        if (sock < 0) {
            return false;
        }
        // A fixed port is taken as it is. With port 0, one outside the range, such as 65200, is
        // closed again and another asked for, up to 100 times.
        if (port != 0 || (got >= 1024 && got <= 65000)) {
            // The kernel's arrival times of the messages (arrived()).
            const int on = 1;
            setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            // Room for the messages of some seconds: a reader sends one a pass
            // (some 200 a second), and a follower held up by the system reads
            // them all once it runs again; where the default buffer (about
            // 270 messages) fills, the kernel drops messages, and with them
            // frames. Beyond the system's limit only where permitted.
            const int room = kReceiveBuffer;
            if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
                setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
            }
            sock_ = sock;
            port_ = got;
            return true;
        }
        close(sock);
    }
    why = std::strerror(EADDRINUSE);
    return false;
}

void ReaderLink::setSettings(const std::string& settings, double now) {
    // On port 40000, settings of "o/1" give "p/40000/o/1", and empty settings give "p/40000".
    command_ = "p/" + std::to_string(port_) + (settings.empty() ? "" : "/" + settings);
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        ask(i, now);
    }
}

void ReaderLink::ask(std::size_t i, double now) {
    // Noted even if nothing is sent or the sending fails, so that maintain waits a whole silence
    // time before the next try and a failing send does not bring a line at every turn.
    state_[i].lastAsked = now;
    if (listenOnly_ || sock_ < 0) {
        return;  // the readers' controller sets them up
    }
    const sockaddr_in& to = readers_[i].address;
    if (sendto(sock_, command_.data(), command_.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
        say("cannot send to " + readers_[i].name + ": " + std::strerror(errno));
    }
}

bool ReaderLink::read(StatusMessage& out, double now) {
    if (!receiver_.read(sock_, out, now)) {
        if (receiver_.sourcesArrived()) {
            state_[receiver_.which()].lastHeard = now;  // a bridge's face, heard
        }
        return false;
    }
    State& s = state_[receiver_.which()];
    s.lastHeard = now;
    if (s.silent) {
        say(readers_[receiver_.which()].name + " is back");
        s.silent = false;
    }
    return true;
}

std::vector<std::size_t> ReaderLink::maintain(double now) {
    std::vector<std::size_t> fell;
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        State& s = state_[i];
        if (s.lastHeard == 0.0) {
            s.lastHeard = now;  // the silence counts from the first turn
        }
        if (!s.silent && now - s.lastHeard >= silence_) {
            s.silent = true;
            char text[64];
            std::snprintf(text, sizeof text, " for %g s", silence_);
            say("no status message from " + readers_[i].name + text);
            fell.push_back(i);
        }
        // Counting from the later of the two spaces the requests: with a silence of 2 s, a reader
        // last heard and asked at 10 is asked again at 12, 14 and so on until it is heard.
        if (now - std::max(s.lastHeard, s.lastAsked) >= silence_) {
            ask(i, now);
        }
    }
    return fell;
}

}  // namespace dravo
