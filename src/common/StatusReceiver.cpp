/*
 * Takes one datagram at a time from a socket, works out when it arrived and from which known
 * reader, and hands it to the parser that fits. Datagrams from other senders and ones that do not
 * parse are counted and reported at a limited rate. A sources report makes read return false as
 * well, but raises sourcesArrived_, so a caller that wants reports has to look at that flag after
 * a false.
 */
#include "common/StatusReceiver.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>
#include <ctime>
#include <iostream>
#include <utility>

#include "common/Clock.h"

namespace dravo {

namespace {

// Room for any status message and a little more, to tell a longer datagram.
constexpr std::size_t kDatagram = 2048;

}  // namespace

std::string addressText(const sockaddr_in& a) {
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

StatusReceiver::StatusReceiver(std::string program, const sockaddr_in& reader,
                               const Numbering& numbering)
    : StatusReceiver(std::move(program), std::vector<sockaddr_in>{reader}, numbering) {}

StatusReceiver::StatusReceiver(std::string program, std::vector<sockaddr_in> readers,
                               const Numbering& numbering)
    : program_(std::move(program)), readers_(std::move(readers)), numbering_(numbering) {}

// last belongs to the caller, so each kind of complaint, and each unknown sender, has its own
// waiting time. Lines held back are not queued; the counts in the next line printed include them.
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
    sourcesArrived_ = false;
    // With SO_TIMESTAMPNS on the socket the kernel says when the datagram came
    // (on the real-time clock), so that this program's own wake-up does not
    // enter its arrival.
    iovec iov{buf, sizeof buf};
    // The CMSG macros read cmsghdr structures straight from this buffer, so it needs their
    // alignment. It has room for one time stamp.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(sock, &msg, 0);
    if (n < 0) {
        return false;
    }
    // The caller's time stands in where the kernel gave no usable stamp.
    arrived_ = now;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            timespec real{};
            clock_gettime(CLOCK_REALTIME, &real);
            // The nanoseconds may differ by a negative amount: from 10.9 s to 11.1 s is 1 - 0.8 =
            // 0.2 s.
            const double ago = static_cast<double>(real.tv_sec - stamp.tv_sec) +
                               static_cast<double>(real.tv_nsec - stamp.tv_nsec) * 1e-9;
            // A stamp from the future or from long ago is a clock that was set.
            if (ago >= 0.0 && ago < 1.0) {
                // Only the age comes from the real-time clock; taking it from the monotonic time
                // puts the arrival on the clock that cannot be set.
                arrived_ = monotonicSeconds() - ago;
            }
        }
    }
    // The size of the list stands for no match. Address and port are compared in network byte
    // order on both sides, so neither needs converting.
    std::size_t which = readers_.size();
    for (std::size_t i = 0; i < readers_.size() && from.sin_family == AF_INET; ++i) {
        if (from.sin_addr.s_addr == readers_[i].sin_addr.s_addr &&
            from.sin_port == readers_[i].sin_port) {
            which = i;
            break;
        }
    }
    if (which == readers_.size()) {
        ++foreign_;
        Named* known = nullptr;
        for (Named& n : named_) {
            if (n.address == from.sin_addr.s_addr && n.port == from.sin_port) {
                known = &n;
            }
        }
        if (known == nullptr) {
            // The table has a fixed size and is filled in turn, so a new sender takes the place of
            // the one entered longest ago. The time of -1e18 lets its first line out at once.
            known = &named_[nextNamed_++ % (sizeof named_ / sizeof named_[0])];
            *known = Named{from.sin_addr.s_addr, from.sin_port, -1e18};
        }
        std::string whom;
        for (const sockaddr_in& r : readers_) {
            whom += (whom.empty() ? "" : ", ") + addressText(r);
        }
        complain("ignored a datagram from " + addressText(from) +
                     (readers_.size() == 1 ? ", which is not the reader "
                                           : ", which is none of the readers ") +
                     whom + " (" + std::to_string(foreign_) + " so far)",
                 now, known->at);
        return false;
    }
    std::string why;
    // recvmsg cuts a longer datagram to the buffer's size, so a full buffer cannot be told from a
    // cut one and is refused.
    if (static_cast<std::size_t>(n) == sizeof buf) {
        why = "longer than any status message";
    } else if (takeSources_ && isSourcesMessage(buf, static_cast<std::size_t>(n))) {
        if (parseSourcesMessage(buf, static_cast<std::size_t>(n), sources_, &why)) {
            // which_ changes only for a datagram that was accepted, so after a refused one it
            // still names the reader of the last good one.
            which_ = which;
            sourcesArrived_ = true;
            return false;
        }
    } else if (parseStatusMessage(buf, static_cast<std::size_t>(n), numbering_, out, &why)) {
        text_.assign(buf, static_cast<std::size_t>(n));
        which_ = which;
        return true;
    }
    // A sources report that failed to parse ends up here too, with its own reason in why.
    ++malformed_;
    complain("ignored a datagram from the reader " + addressText(readers_[which]) +
                 " that is no status message of it: " + why + " (" + std::to_string(malformed_) +
                 " so far)",
             now, lastMalformedLine_);
    return false;
}

}  // namespace dravo
