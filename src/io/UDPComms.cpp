/*
 * Opens one UDP socket, bound to a port, and moves datagrams through it. The constructor sets the
 * options before it binds, and closes the socket again when a step fails. The receive overloads
 * end in the last one, which waits for the socket and the caller's other descriptors together,
 * then reads at most one datagram. The timeout is kept twice: in the kernel for recvfrom, and in
 * timeoutMs for the wait before it. Failed calls become a CommsException, except those that only
 * mean no datagram or a lost message.
 */
#include "io/UDPComms.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dravo {

std::unique_ptr<UDPComms> theUdpSocket;

void fail(const char* name, int code) {
    throw CommsException(std::string(name) + " " + std::to_string(code));
}

void fail(const char* name) {
    fail(name, 0);
}

UDPComms::UDPComms(int port, int readTimeoutMs) {
    sock = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == -1) {
        fail("SOCK_DGRAM");
    }
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    try {
        const int one = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
            fail("SO_REUSEADDR");
        }
        if (setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0) {
            fail("SO_REUSEPORT");
        }
        // So that a broadcast destination can be given (a/255.255.255.255).
        if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) {
            fail("SO_BROADCAST");
        }
        setReadTimeout(readTimeoutMs);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == -1) {
            fail("bind");
        }
    } catch (...) {
        close();
        throw;
    }
}

UDPComms::~UDPComms() {
    close();
}

void UDPComms::close() {
    if (sock != kNoSocket) {
        ::close(sock);
        sock = kNoSocket;
    }
}

void UDPComms::setReadTimeout(int ms) {
    timeval tv{};
    tv.tv_sec = 0;
    // tv_sec stays 0, so the timeout must come to less than a million microseconds: 999 ms gives
    // 999000, but 1000 ms would be refused.
    tv.tv_usec = static_cast<suseconds_t>(ms * 1000);
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == -1) {
        fail("SO_RCVTIMEO");
    }
    timeoutMs = ms;
}

int UDPComms::receive(char* buffer, int capacity) {
    return receive(buffer, capacity, nullptr, 0);
}

int UDPComms::receive(char* buffer, int capacity, pollfd* others, int count) {
    return receive(buffer, capacity, others, count, -1);
}

int UDPComms::receive(char* buffer, int capacity, pollfd* others, int count, int64_t waitMicros) {
    // SO_RCVTIMEO is rounded up to the kernel's timer tick (a 5 ms timeout waits
    // about 12 ms), which would more than double the time from a decoded frame to
    // its report. poll() keeps the wait to the timeout asked for.
    pollfd fds[kMaxOtherDescriptors + 1];
    count = std::min(std::max(count, 0), kMaxOtherDescriptors);
    fds[0].fd = sock;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    for (int i = 0; i < count; ++i) {
        fds[i + 1] = others[i];
        fds[i + 1].revents = 0;
    }
    int ready = 0;
    // With a 5 ms timeout, a wait of 300 is below 5000 and becomes 300000 ns; a negative wait, or
    // one of 5000 or more, takes the full timeout through poll().
    if (waitMicros >= 0 && waitMicros < static_cast<int64_t>(timeoutMs) * 1000) {
        // To the microsecond: a frame due in 0.3 ms is not waited for until 1 ms.
        const timespec wait{static_cast<time_t>(waitMicros / 1000000),
                            static_cast<long>(waitMicros % 1000000) * 1000};
        ready = ::ppoll(fds, static_cast<nfds_t>(count + 1), &wait, nullptr);
    } else {
        ready = ::poll(fds, static_cast<nfds_t>(count + 1), timeoutMs);
    }
    for (int i = 0; i < count; ++i) {
        others[i].revents = ready > 0 ? fds[i + 1].revents : 0;
    }
    // An event on one of the others alone ends the wait with 0: going on to recvfrom would block
    // for a datagram that is not there.
    if (ready == 0 || (ready < 0 && errno == EINTR) || (ready > 0 && fds[0].revents == 0)) {
        return 0;
    }
    // recvfrom reads len as the room for the address and overwrites it, so it is set afresh for
    // each call.
    socklen_t len = sizeof lastSender;
    const ssize_t n = ::recvfrom(sock, buffer, static_cast<std::size_t>(capacity), 0,
                                 reinterpret_cast<sockaddr*>(&lastSender), &len);
    if (n != -1) {
        return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EINTR) {
        return 0;
    }
    fail("recvfrom", errno);
}

bool UDPComms::send(const char* data, int length, const sockaddr_in& dest) {
    if (::sendto(sock, data, static_cast<std::size_t>(length), 0,
                 reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != -1) {
        return true;
    }
    // These errors cost one message and leave the socket usable; errno is left as it is for the
    // caller. Any other throws, with 0 as its code.
    switch (errno) {
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case ENOBUFS:
        case EAGAIN:
        case EPERM:
        case EACCES:
        case ECONNREFUSED:
            return false;
        default:
            fail("sendto");
    }
}

}  // namespace dravo
