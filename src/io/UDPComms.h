// The service's one UDP socket: settings commands come in on it, status
// messages go out of it, and its receive wait paces the main loop.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>

namespace dravo {

// A failed socket call, "name code". Not a std::exception: main catches it by name.
class CommsException {
  public:
    explicit CommsException(const std::string& msg) : message(msg) {}
    std::string message;
};

[[noreturn]] void fail(const char* name, int code);
[[noreturn]] void fail(const char* name);

class UDPComms {
  public:
    // The most other descriptors one wait watches besides the socket.
    static constexpr int kMaxOtherDescriptors = 8;

    // Binds the low 16 bits of port on every local IPv4 address.
    UDPComms(int port, int readTimeoutMs);
    ~UDPComms();
    UDPComms(const UDPComms&) = delete;
    UDPComms& operator=(const UDPComms&) = delete;

    // 1 to 999 ms; holds from the next receive on.
    void setReadTimeout(int ms);

    // Waits at most the read timeout for one datagram; returns its length (cut
    // to capacity), or 0 when none came. Records the sender in lastSender.
    int receive(char* buffer, int capacity);
    // The same wait, ended early also by an event on one of the others (whose
    // revents it fills in); 0 when no datagram came.
    int receive(char* buffer, int capacity, pollfd* others, int count);
    // The same, waiting waitMicros at most when that is shorter than the
    // socket's timeout (negative: the timeout).
    int receive(char* buffer, int capacity, pollfd* others, int count, int64_t waitMicros);

    // Sends one datagram. Returns false, and leaves the reason in errno, when the
    // network refused it (no route, interface down, buffers full, a firewall):
    // that message is lost, and the next one may go through. Throws when the
    // socket itself failed.
    bool send(const char* data, int length, const sockaddr_in& dest);

    // Closes the socket; a second close, or the destructor after it, does nothing.
    void close();

    static constexpr int kNoSocket = -1;
    int sock = kNoSocket;
    sockaddr_in lastSender{};

  private:
    int timeoutMs = 0;
};

extern std::unique_ptr<UDPComms> theUdpSocket;

}  // namespace dravo
