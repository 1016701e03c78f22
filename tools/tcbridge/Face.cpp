/*
 * Takes settings commands from a UDP socket and sends status and sources messages over the same
 * socket. read() updates settings_, code() and sources() keep the newest state in members, and
 * maintain() decides when that state goes out through send(). The flags changed_, unsent_ and
 * sourcesDue_ tie them together: raised as state arrives, lowered when maintain() sends. So
 * maintain() has to be called regularly; code() calls it itself where a new frame would overwrite
 * one that is due. Nothing goes out before open() has bound the socket and the settings name a
 * destination port.
 */
#include "Face.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <iostream>
#include <vector>

#include "common/Clock.h"
#include "common/ReaderLink.h"
#include "common/StatusMessage.h"
#include "common/Text.h"

namespace dravo::bridge {

namespace {

void appendFixed(std::string& out, double value, int decimals) {
    char buf[64];
    // to_chars ignores the locale, so the decimal mark is always a point.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    out.append(buf, r.ptr);
}

}  // namespace

Face::~Face() {
    if (sock_ >= 0) {
        close(sock_);
    }
}

bool Face::open(int port, std::string& why) {
    sock_ = bindUdp(port, false, port_, why);
    return sock_ >= 0;
}

bool Face::read() {
    char buffer[kMaxCommand + 1];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(sock_, buffer, kMaxCommand, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        return false;
    }
    // Kept even when the text is then ignored: send() answers this address while destAddr is 0.
    lastSender_ = from;
    if (n == kMaxCommand) {
        std::cerr << "dravo-tcbridge: face: Communication - possibly too long command\n";
    }
    buffer[n] = '\0';
    std::string text(buffer);  // up to the first NUL
    trim(text);
    if (const auto items = split(text, '/');
        items.size() == 2 && !items[0].empty() && items[0][0] == 'j' && items[1] != "0") {
        // A request to jam the code out again: taken each time, also when the
        // same text came before (it is no setting).
        std::cerr << "dravo-tcbridge: face: jam asked\n";
        jamAsked_ = true;
        return false;
    }
    if (text.empty() || text == lastText_) {
        return false;
    }
    // Stored before parsing, so a refused command that is repeated is dropped without a second
    // complaint.
    lastText_ = text;
    std::cerr << "dravo-tcbridge: face: New settings: " << text << "\n";
    // The face's own key, o (the sources report), out of a command whose
    // pairs are whole; the rest goes to the reader's parser.
    const std::vector<std::string> items = split(text, '/');
    // "o/1" alone leaves nothing for the parser and returns false. With an odd count of items the
    // whole text, o included, goes to the parser.
    if (items.size() % 2 == 0) {
        std::string rest;
        for (std::size_t i = 0; i < items.size(); i += 2) {
            if (!items[i].empty() && items[i][0] == 'o' && !items[i + 1].empty()) {
                const bool on = items[i + 1][0] != '0';
                sourcesDue_ = on && !sourcesOn_;
                sourcesOn_ = on;
                continue;
            }
            rest += (rest.empty() ? "" : "/") + items[i] + "/" + items[i + 1];
        }
        text = rest;
        if (text.empty()) {
            return false;
        }
    }
    try {
        return settings_.setFromParams(text);
    } catch (const CmdException& e) {
        std::cerr << "dravo-tcbridge: face: Command " << e.message << "\n";
    } catch (const std::exception& e) {
        std::cerr << "dravo-tcbridge: face: Exception " << e.what() << "\n";
    }
    return false;
}

void Face::code(const CodeOut& c, int64_t now) {
    if (unsent_ && (changed_ || settings_.interval <= 0)) {
        maintain(now);  // due at once: a change, or every frame at interval 0
    }
    if (c.kind == CodeOut::Kind::Stop) {
        // Only the first stop after running counts as a change. Number, code and t stay, so
        // messages while stopped repeat the last frame.
        changed_ = changed_ || running_;
        running_ = false;
        level_ = -64.0;
        return;
    }
    // Or-ed, not assigned: a jump not yet sent must survive the ordinary frames after it.
    changed_ = changed_ || c.changed;
    unsent_ = true;
    running_ = true;
    number_ = c.number;
    hmsf_ = c.code;
    t_ = static_cast<int64_t>(c.t);
    level_ = c.level;
    speed_ = c.speed;
}

std::string Face::message() const {
    std::string msg;
    msg.reserve(80);
    msg += "v/";
    msg += kStatusVersion;
    if (settings_.frameInclude) {
        msg += "/n/" + std::to_string(number_);
    }
    if (settings_.codeInclude) {
        char buf[HMSF::kFormatSize];
        const int len = hmsf_.format(buf);
        msg += "/c/";
        msg.append(buf, static_cast<std::size_t>(len));
    }
    msg += "/t/" + std::to_string(t_);
    msg += changed_ ? "/a/1" : "/a/0";
    msg += "/l/";
    appendFixed(msg, level_, 1);
    msg += "/s/";
    appendFixed(msg, running_ ? speed_ : 0.0, 3);
    msg += '\n';
    return msg;
}

void Face::sources(const SourcesReport& report, bool changed) {
    sourcesText_ = formatSourcesMessage(report);
    sourcesDue_ = sourcesDue_ || changed;
}

void Face::send(const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(settings_.destPort);
    // destAddr is used as it is, in network byte order, while destPort is in host order.
    to.sin_addr.s_addr = settings_.destAddr != 0 ? settings_.destAddr : lastSender_.sin_addr.s_addr;
    if (sendto(sock_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0 &&
        monotonicSeconds() - lastComplaint_ >= 10.0) {
        std::cerr << "dravo-tcbridge: face: status message not sent: " << std::strerror(errno)
                  << "\n";
        lastComplaint_ = monotonicSeconds();
    }
}

void Face::maintain(int64_t now) {
    if (settings_.destPort == 0 || sock_ < 0) {
        return;
    }
    if (sourcesOn_ && !sourcesText_.empty() && (sourcesDue_ || now - lastSources_ >= 1000)) {
        send(sourcesText_);
        sourcesDue_ = false;
        lastSources_ = now;
    }
    // An interval of 40 gives 40 ms while running and 1000 ms while stopped; one of 3000 gives
    // 3000 in both.
    const int64_t period =
        running_ ? settings_.interval : std::max<int64_t>(settings_.interval, 1000);
    // At interval 0 every frame goes out, also two in one millisecond.
    const bool frameDue = unsent_ && settings_.interval <= 0;
    if (sentOnce_ && !changed_ && !frameDue && now - lastSend_ <= period) {
        return;
    }
    lastSend_ = now;
    sentOnce_ = true;
    unsent_ = false;
    // Built before changed_ is cleared, because message() reads it for the a/1 flag.
    const std::string msg = message();
    changed_ = false;
    send(msg);
}

}  // namespace dravo::bridge
