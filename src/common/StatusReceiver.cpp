#include "common/StatusReceiver.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <iostream>
#include <utility>

namespace dravo {

namespace {

// Room for any status message and a little more, to tell a longer datagram.
constexpr std::size_t kDatagram = 512;

}  // namespace

std::string addressText(const sockaddr_in& a) {
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

StatusReceiver::StatusReceiver(std::string program, const sockaddr_in& reader,
                               const Numbering& numbering)
    : program_(std::move(program)), reader_(reader), numbering_(numbering) {}

void StatusReceiver::complain(const std::string& line, double now, double& last) {
    if (now - last >= kComplainEverySeconds) {
        if (warn_) {
            warn_(line);
        } else {
            std::cerr << program_ << ": " << line << "\n" << std::flush;
        }
        last = now;
    }
}

bool StatusReceiver::read(int sock, StatusMessage& out, double now) {
    char buf[kDatagram];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        return false;
    }
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != reader_.sin_addr.s_addr ||
        from.sin_port != reader_.sin_port) {
        ++foreign_;
        Named* known = nullptr;
        for (Named& n : named_) {
            if (n.address == from.sin_addr.s_addr && n.port == from.sin_port) {
                known = &n;
            }
        }
        if (known == nullptr) {
            known = &named_[nextNamed_++ % (sizeof named_ / sizeof named_[0])];
            *known = Named{from.sin_addr.s_addr, from.sin_port, -1e18};
        }
        complain("ignored a datagram from " + addressText(from) + ", which is not the reader " +
                     addressText(reader_) + " (" + std::to_string(foreign_) + " so far)",
                 now, known->at);
        return false;
    }
    std::string why;
    if (static_cast<std::size_t>(n) == sizeof buf) {
        why = "longer than any status message";
    } else if (parseStatusMessage(buf, static_cast<std::size_t>(n), numbering_, out, &why)) {
        text_.assign(buf, static_cast<std::size_t>(n));
        return true;
    }
    ++malformed_;
    complain("ignored a datagram from the reader " + addressText(reader_) +
                 " that is no status message of it: " + why + " (" + std::to_string(malformed_) +
                 " so far)",
             now, lastMalformedLine_);
    return false;
}

}  // namespace dravo
