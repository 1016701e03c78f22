// What a tool accepts on the port where its readers' status messages arrive:
// datagrams from a reader's address and port only, and only what the
// reader's formatter writes (StatusMessage.h). Everything else is dropped and
// counted, with a line on standard error now and then that says from whom and why.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/SourcesMessage.h"
#include "common/StatusMessage.h"
#include "common/Timecode.h"

namespace dravo {

class StatusReceiver {
  public:
    // program: the name the lines begin with; reader: the address and port the
    // reader sends from (its listen port).
    StatusReceiver(std::string program, const sockaddr_in& reader, const Numbering& numbering);
    // Several readers sharing the port: each message is told by its sender (which()).
    StatusReceiver(std::string program, std::vector<sockaddr_in> readers,
                   const Numbering& numbering);

    // Reads one datagram from sock. True, with the message, when it is a status
    // message of the reader; false when nothing was there or it was dropped.
    // now: a monotonic clock in seconds, for the rate of the lines.
    bool read(int sock, StatusMessage& out, double now);

    // When the datagram read last arrived (monotonic seconds): the kernel's
    // time of it where the socket has SO_TIMESTAMPNS, else the read's `now`.
    double arrived() const { return arrived_; }

    // The reader (its place in the list) that sent the message read last.
    std::size_t which() const { return which_; }

    // Take the sources reports of a bridge's face too (it sends them beside its
    // status messages when asked): read() returns false for one, and
    // sourcesArrived() tells that it came.
    void takeSources(bool on) { takeSources_ = on; }
    bool sourcesArrived() const { return sourcesArrived_; }
    const SourcesReport& sources() const { return sources_; }

    // From now on messages are checked against this numbering.
    void setNumbering(const Numbering& numbering) { numbering_ = numbering; }

    // Datagrams dropped since start: from another sender, and from the reader's
    // address but not a message it writes.
    uint64_t foreign() const { return foreign_; }
    uint64_t malformed() const { return malformed_; }

    // The datagram of the message read last, as it came.
    const std::string& text() const { return text_; }

    // Lines about dropped datagrams go to warn (without the program's name)
    // instead of standard error.
    void warnWith(std::function<void(const std::string&)> warn) { warn_ = std::move(warn); }

    // A line about dropped datagrams at most this often for one sender; a
    // sender not named before is named at once.
    static constexpr double kComplainEverySeconds = 10.0;

  private:
    void complain(const std::string& line, double now, double& last);

    std::string program_;
    std::function<void(const std::string&)> warn_;
    std::vector<sockaddr_in> readers_;
    std::size_t which_ = 0;
    double arrived_ = 0.0;
    bool takeSources_ = false;
    bool sourcesArrived_ = false;
    SourcesReport sources_;
    Numbering numbering_;
    std::string text_;
    uint64_t foreign_ = 0;
    uint64_t malformed_ = 0;
    // The senders named last (a few), and when.
    struct Named {
        uint32_t address = 0;
        uint16_t port = 0;
        double at = -1e18;
    };
    Named named_[8];
    std::size_t nextNamed_ = 0;
    double lastMalformedLine_ = -1e18;
};

// "a.b.c.d:port" of an IPv4 socket address.
std::string addressText(const sockaddr_in& a);

}  // namespace dravo
