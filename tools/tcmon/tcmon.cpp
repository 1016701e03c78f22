// dravo-tcmon: the controller's view of a reader. Sends it a settings command,
// listens for its status messages and shows each as a readable line.
#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <string>

#include "Health.h"
#include "View.h"
#include "WebView.h"
#include "common/Clock.h"
#include "common/ReaderLink.h"
#include "common/Text.h"

namespace {

// Printed on standard output for -h, and on standard error after the message of a usage error. The
// ranges and defaults in this text are typed by hand, while the checks and initial values in
// main() are the ones that count, so a change to either has to be made in both places.
const char* kUsage =
    "Usage: dravo-tcmon [options] [HOST[:PORT]]\n"
    "       dravo-tcmon [options] --listen PORT --from HOST[:PORT]\n"
    "Asks the reader at HOST:PORT (default 127.0.0.1:1632) for status messages\n"
    "and shows them as they arrive. Only the reader's own messages are taken (from\n"
    "its address and port). Ctrl-C ends it.\n"
    "\n"
    "  -p PORT   port to receive the messages on, 1024 to 65000 (default 5000)\n"
    "  --listen PORT  follow without taking over: send the reader no settings and take\n"
    "            its messages on PORT, where its controller points it (a broadcast\n"
    "            address lets several tools share the port)\n"
    "  --from HOST[:PORT]  the reader whose messages are taken (with --listen)\n"
    "  --sources  follow a dravo-tcbridge's reader face (--face): its main and\n"
    "            backups too, the one on air and every switch\n"
    "  -a ADDR   have the reader send to this IPv4 address instead of to this host\n"
    "  -t TYPE   timecode type: 24, 25, df, ndf or 30\n"
    "  -i MS     interval of the periodic messages in ms\n"
    "  -w MS     freewheel time, 83 to 5000 ms\n"
    "  -f N      jump filter, 0 to 8 frames\n"
    "  -n 0|1    messages carry the frame number\n"
    "  -c 0|1    messages carry the time code\n"
    "  -r        print the messages as they are\n"
    "  -T SECS   say so when nothing arrives for this long (default 3)\n"
    "  --alarm SECS  code away for this long is no signal; a shorter gap is a pause\n"
    "            between cues, shown as no code (default 10; 0: every gap)\n"
    "  -x SECS   stop after this many seconds (default: run until Ctrl-C)\n"
    "  -s        signal health: counters since start and over the last 10 s instead of\n"
    "            the messages (on a terminal in place, in a pipe a line a second),\n"
    "            and the totals at the end\n"
    "  --log FILE  with or without -s: a CSV row a second and one per event\n"
    "  --http [ADDR:]PORT  serve a live status page there (address 127.0.0.1 unless\n"
    "            given: a LAN address only when asked for)\n"
    "  --http-viewers N  viewers of the page at most (default 16; the next gets 503)\n"
    "  -h        show this help\n";

// volatile sig_atomic_t because a signal handler writes it while the loop in main() reads it; a
// plain bool could be kept in a register there and the change never seen.
volatile sig_atomic_t gStop = 0;

// Sets the flag and nothing more, since output, allocation and closing the log are not allowed in
// a signal handler. The loop ends at its next test, and the totals and the log's close follow in
// the normal flow.
void onSignal(int) {
    gStop = 1;
}

// Exit status 2 is for a command line that cannot be used; failures of the running tool exit with
// 1. Being [[noreturn]] lets callers use a parsed value right after their check without a branch
// for the failed case.
[[noreturn]] void usageError(const std::string& msg) {
    std::cerr << "dravo-tcmon: " << msg << "\n" << kUsage;
    std::exit(2);
}

// Both bounds are accepted. Text that is no number and a number out of range end in the same
// message, which quotes the text as given.
long integer(const char* text, long min, long max, const char* what) {
    const auto v = dravo::parseInteger(text, min, max);
    if (!v) {
        usageError(std::string(what) + " must be a whole number from " + std::to_string(min) +
                   " to " + std::to_string(max) + ", not '" + text + "'");
    }
    return *v;
}

// parseNumber() is given 0 as its lower bound, so zero is refused by the second test; the upper
// limit is 86400, one day. --alarm does not use this function because 0 has a meaning there.
double seconds(const char* text, const char* what) {
    const auto v = dravo::parseNumber(text, 0, 86400);
    if (!v || *v <= 0) {
        usageError(std::string(what) + " must be a number of seconds above 0, not '" + text + "'");
    }
    return *v;
}

// A status message ("v/1.4/n/90000/t/2000/a/1/l/-12.3/s/1.000") as a readable line.
std::string readable(const dravo::StatusMessage& m, bool dropFrame) {
    // Built from left to right, with the parts the message does not carry left out. A running
    // message without a time code, with number 90000, level -12.3, speed 1 and t 2000 gives "frame
    // 90000  running  level -12.3 dBFS  speed 1.000  audio 2000 ms". The speed is left out when
    // stopped.
    std::string line;
    if (m.hasCode) {
        line += dravo::monitor::shownCode(m.code.toString(), dropFrame);
    }
    if (m.hasNumber) {
        line += (line.empty() ? "frame " : "  frame ") + std::to_string(m.number);
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "  %s  level %.1f dBFS", m.running() ? "running" : "stopped",
                  m.level);
    line += buf;
    if (m.running()) {
        std::snprintf(buf, sizeof buf, "  speed %.3f", m.speed);
        line += buf;
    }
    line += "  audio " + std::to_string(m.t) + " ms";
    if (m.changed) {
        line += "  CHANGED";
    }
    return line;
}

// Wall-clock time for the log, to the millisecond; ago seconds back.
std::string wallClock(double ago = 0.0) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ago > 0) {
        // The subtraction is done in whole nanoseconds so that the borrow from the seconds comes
        // out right: 1000.2 s less 0.5 s is 999700000000 ns, which splits into 999 s and 700000000
        // ns. Subtracting from tv_nsec alone would leave it negative here.
        const auto back = static_cast<int64_t>(ago * 1e9);
        const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec - back;
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char buf[64];
    // strftime() returns the length it wrote, and the milliseconds are appended from there. They
    // are cut, not rounded, so .9996 stays .999 and cannot run into a fourth digit.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    std::snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000);
    return buf;
}

// The last events, for the status page: wall-clock time, time code, kind.
struct Recent {
    struct Entry {
        std::string time, code, kind, source;
        long long lost = 0;
    };
    static constexpr std::size_t kKept = 12;
    // A ring: entry number k sits in slot k % kKept, so the thirteenth event overwrites the first.
    // stateJson() relies on the same mapping to read them back oldest first.
    Entry entries[kKept];
    std::size_t count = 0;  // ever added

    // e happened at its time on the monitor's clock, which reads now.
    void add(const dravo::monitor::Happening& e, double now, bool dropFrame) {
        Entry& slot = entries[count % kKept];
        // e.time is on the monitor's own clock, so its age is taken back from the wall clock. Of
        // "2024-05-01T12:34:56.789", the eight characters from position 11 are "12:34:56"; a
        // change to wallClock()'s format would shift them.
        slot.time = wallClock(now - e.time).substr(11, 8);
        slot.code = dravo::monitor::shownCode(e.code, dropFrame);
        slot.kind = dravo::monitor::eventName(e.event);
        slot.lost = e.lost;
        slot.source = e.source;
        ++count;
    }
};

// Appends text as a JSON string (the texts here are time codes, names and the
// monitor's own warnings).
void jsonString(std::string& out, const std::string& text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // A quote or backslash gets a backslash in front, as JSON demands. Control characters
            // become a space, because they may not stand raw in a JSON string; this also keeps a
            // line break out of the event stream, where it would end the data line. The cast to
            // unsigned char matters where char is signed: bytes of UTF-8 text would otherwise be
            // negative and be blanked as well.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
        } else {
            out += c;
        }
    }
    out += '"';
}

// Used for the totals and for the recent window, so both objects have the same keys. A field added
// here must still fit in buf: snprintf() cuts what is too long, and the page would then get JSON
// it cannot parse.
void jsonCounters(std::string& out, const dravo::monitor::Counters& c) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"frames\":%lld,\"dropouts\":%lld,\"lost\":%lld,\"jumps\":%lld,"
                  "\"stops\":%lld,\"expiries\":%lld,\"silences\":%lld,"
                  "\"silentSeconds\":%.1f,\"rateFaults\":%lld}",
                  static_cast<long long>(c.frames), static_cast<long long>(c.dropouts),
                  static_cast<long long>(c.lost), static_cast<long long>(c.jumps),
                  static_cast<long long>(c.stops), static_cast<long long>(c.expiries),
                  static_cast<long long>(c.silences), c.silentSeconds,
                  static_cast<long long>(c.rateFaults));
    out += buf;
}

// The monitor's state for the status page, into out (which keeps its room).
void stateJson(const dravo::monitor::Health& h, double t, const dravo::Numbering& numbering,
               const std::string& warning, const Recent& recent, int viewers, int viewerLimit,
               const dravo::SourcesReport* sources, std::string& out) {
    using dravo::monitor::State;
    // clear() leaves the capacity in place, so the same string passed in on each call soon stops
    // allocating. Everything below appends, and each piece brings its own leading comma, so the
    // order of the pieces can change only together with their commas and braces.
    out.clear();
    const bool drop = numbering.dropFrame == dravo::Numbering::DropFrame::Always;
    char buf[200];
    out += "{\"state\":";
    jsonString(out, dravo::monitor::stateName(h.state()));
    out += ",\"code\":";
    // An empty code is written as an empty string without going through shownCode().
    jsonString(out, h.code().empty() ? std::string() : dravo::monitor::shownCode(h.code(), drop));
    // The level is the code's: none while the code is away or the reader silent.
    const bool heard =
        h.state() != State::NoCode && h.state() != State::NoSignal && h.state() != State::Silent;
    std::snprintf(buf, sizeof buf,
                  ",\"fps\":%d,\"dropFrame\":%s,\"codeFps\":%d,\"codeDropFrame\":%s,"
                  "\"level\":%.1f,\"good\":[-30,-6],\"speed\":%.3f,\"silentFor\":%.1f,"
                  "\"viewers\":%d,\"viewerLimit\":%d,\"total\":",
                  h.setFps(), drop ? "true" : "false", h.codeFps(),
                  h.codeDropFrame() ? "true" : "false", heard ? h.level() : -64.0,
                  h.running() ? h.speed() : 0.0, h.silentFor(t), viewers, viewerLimit);
    out += buf;
    jsonCounters(out, h.total());
    out += ",\"recent\":";
    jsonCounters(out, h.recent(t));
    out += ",\"lastProblem\":";
    if (h.hasProblem()) {
        const auto& p = h.lastProblem();
        out += "{\"kind\":";
        jsonString(out, dravo::monitor::eventName(p.event));
        out += ",\"code\":";
        jsonString(out, dravo::monitor::shownCode(p.code, drop));
        const double ago = std::max(0.0, t - p.time);
        std::snprintf(buf, sizeof buf, ",\"ago\":%.1f,\"time\":\"%.0f s ago\"}", ago, ago);
        out += buf;
    } else {
        out += "null";
    }
    out += ",\"warning\":";
    jsonString(out, warning);
    out += ",\"rateWarning\":";
    jsonString(out, h.rateWarning());
    out += ",\"events\":[";
    // Until the ring is full, count is the number of entries; after that it is kKept. With count
    // 14, n is 12 and the indexes run from (14 - 12 + 0) % 12 = 2 up to 13 % 12 = 1, which is
    // oldest to newest across the wrap.
    const std::size_t n = std::min(recent.count, Recent::kKept);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& e = recent.entries[(recent.count - n + i) % Recent::kKept];
        out += i ? ",{\"time\":" : "{\"time\":";
        jsonString(out, e.time);
        out += ",\"code\":";
        jsonString(out, e.code);
        out += ",\"kind\":";
        jsonString(out, e.kind);
        std::snprintf(buf, sizeof buf, ",\"lost\":%lld,\"source\":", e.lost);
        out += buf;
        jsonString(out, e.source);
        out += "}";
    }
    out += "],\"sources\":";
    // Without a sources report the object is closed here with one brace. Past this point a sources
    // object is open inside it, which is why the last line of the function closes two.
    if (sources == nullptr) {
        out += "null}";
        return;
    }
    std::snprintf(buf, sizeof buf, "{\"onAir\":%d,\"switches\":%lld,\"list\":[", sources->onAir,
                  static_cast<long long>(sources->switches));
    out += buf;
    for (std::size_t i = 0; i < sources->sources.size(); ++i) {
        const auto& x = sources->sources[i];
        out += i ? ",{\"name\":" : "{\"name\":";
        jsonString(out, x.name);
        out += ",\"state\":";
        jsonString(out, x.state);
        out += ",\"step\":";
        jsonString(out, x.step);
        std::snprintf(buf, sizeof buf, ",\"offset\":%.1f,\"level\":%.1f}", x.offset, x.level);
        out += buf;
    }
    out += "],\"out\":";
    if (sources->hasOut) {
        out += "{\"state\":";
        jsonString(out, sources->outState);
        std::snprintf(buf, sizeof buf, ",\"lag\":%.1f,\"phase\":%.1f}", sources->outLag,
                      sources->outPhase);
        out += buf;
    } else {
        out += "null";
    }
    out += "}}";
}

// The log: a row a second and one per event, written as they happen. A row
// that cannot be written (a full disk) ends the monitor with the reason: a
// show's log must not be lost without a word.
class Log {
  public:
    // Mode "w" empties a file that is already there. A file that cannot be opened ends the program
    // in fail(), so the caller has no result to check.
    bool open(const std::string& path) {
        path_ = path;
        file_ = std::fopen(path.c_str(), "w");
        if (file_ == nullptr) {
            fail(errno);
        }
        // Sixteen columns. second() and event() each write their own format string, and both must
        // keep to this number and order; an event leaves the columns it has no value for empty.
        row("time,kind,timecode,frames,dropouts,lost,jumps,stops,expiries,level_min,"
            "level_max,speed_min,speed_max,state,silent,source\n");
        return true;
    }
    bool on() const { return file_ != nullptr; }

    // source: the source on air, where the monitor follows a bridge's sources.
    void second(const std::string& code, const dravo::monitor::Counters& c,
                dravo::monitor::State state, const std::string& source) {
        char buf[440];
        // With no level measured in the second, levelCount is 0 and both level columns get -64.0
        // in place of a minimum and maximum that were never set. stateJson() shows the same figure
        // for a level that is not heard.
        std::snprintf(buf, sizeof buf,
                      "%s,second,%s,%lld,%lld,%lld,%lld,%lld,%lld,%.1f,%.1f,%.3f,"
                      "%.3f,%s,%.2f,%s\n",
                      wallClock().c_str(), code.c_str(), static_cast<long long>(c.frames),
                      static_cast<long long>(c.dropouts), static_cast<long long>(c.lost),
                      static_cast<long long>(c.jumps), static_cast<long long>(c.stops),
                      static_cast<long long>(c.expiries), c.levelCount ? c.levelMin : -64.0,
                      c.levelCount ? c.levelMax : -64.0, c.speedMin, c.speedMax,
                      dravo::monitor::stateName(state), c.silentSeconds, source.c_str());
        row(buf);
    }

    // Fills time, kind, timecode, lost, state, silent and source. The two commas before lost and
    // the run of commas after it stand for the empty columns frames, dropouts, and jumps to
    // speed_max. The time is that of writing the row, while Recent::add() shows the time of the
    // event itself.
    void event(const dravo::monitor::Happening& e, dravo::monitor::State state) {
        char buf[340];
        std::snprintf(buf, sizeof buf, "%s,%s,%s,,,%lld,,,,,,,,%s,%.2f,%s\n", wallClock().c_str(),
                      dravo::monitor::eventName(e.event), e.code.c_str(),
                      static_cast<long long>(e.lost), dravo::monitor::stateName(state), e.seconds,
                      e.source.c_str());
        row(buf);
    }

    // fclose() can still report a write error, so its result counts too, and then the program
    // exits with 1 instead of 0. The pointer is cleared first because the stream is gone after
    // fclose() even when it fails. Without an open log this does nothing.
    void close() {
        if (file_ != nullptr && std::fclose(file_) != 0) {
            file_ = nullptr;
            fail(errno);
        }
        file_ = nullptr;
    }

  private:
    // Does nothing without a file, which is why main() calls second() and event() without asking
    // whether --log was given.
    void row(const char* text) {
        if (file_ == nullptr) {
            return;
        }
        // Flushed row by row: buffered output would report a full disk many rows late, and rows
        // still in the buffer would be lost if the program were killed.
        if (std::fputs(text, file_) < 0 || std::fflush(file_) != 0) {
            fail(errno);
        }
    }
    // error is passed in as a value because errno may change while the message is written.
    // std::exit() does not run the destructors of main()'s local objects.
    [[noreturn]] void fail(int error) {
        std::cerr << "dravo-tcmon: cannot write the log '" << path_ << "': " << std::strerror(error)
                  << "\n";
        std::exit(1);
    }

    std::string path_;
    FILE* file_ = nullptr;
};

}  // namespace

// Set-up runs in a fixed order: all options and addresses are checked first, and then the log, the
// status page and the message socket are opened. A mistyped option therefore ends the program
// before an existing log file is emptied. The loop then does everything in one thread, so the
// lambdas below share main()'s variables without locks.
int main(int argc, char** argv) {
    long port = 5000;
    std::string command;
    bool raw = false;
    double silence = 3.0;
    double duration = 0.0;
    double alarm = dravo::monitor::Health::kDefaultAlarm;
    // Builds the settings command in the order of the options: -t 25 -i 500 gives "t/25/i/500". A
    // slash goes between pairs but not before the first.
    auto addPair = [&](char key, const std::string& value) {
        command += command.empty() ? "" : "/";
        command += key;
        command += "/" + value;
    };
    bool health = false;
    bool listenOnly = false;
    std::string httpSpec;
    long httpViewers = dravo::monitor::WebView::kDefaultViewers;
    std::string from;
    std::string logPath;
    // The numbering the monitor counts by when -t is absent. It is not put into the command, so
    // the reader is then not asked to change its type.
    std::string type = "25";
    // Records that -c was given at all, with 0 or 1. The pair c/1 is added below only if it was
    // not, so an explicit -c 0 stands even with -s, --log or --http.
    bool codeAsked = false;
    bool sourcesAsked = false;
    // The capital letters are only case labels for the switch. They are missing from the short
    // option string, so -L or -N typed by the user is an unknown option.
    static const option kLong[] = {
        {"log", required_argument, nullptr, 'L'},
        {"alarm", required_argument, nullptr, 'A'},
        {"listen", required_argument, nullptr, 'N'},
        {"http", required_argument, nullptr, 'H'},
        {"http-viewers", required_argument, nullptr, 'V'},
        {"from", required_argument, nullptr, 'F'},
        {"sources", no_argument, nullptr, 'O'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt = 0;
    while ((opt = getopt_long(argc, argv, "p:a:t:i:w:f:n:c:rT:x:sh", kLong, nullptr)) != -1) {
        switch (opt) {
            case 'p':
                port = integer(optarg, 1024, 65000, "the port (-p)");
                break;
            case 'a': {
                in_addr a{};
                if (inet_pton(AF_INET, optarg, &a) != 1) {
                    usageError(std::string("not an IPv4 address (-a): '") + optarg + "'");
                }
                addPair('a', optarg);
                break;
            }
            case 't': {
                const std::string t = optarg;
                if (t != "24" && t != "25" && t != "df" && t != "ndf" && t != "30") {
                    usageError("the type (-t) is one of 24, 25, df, ndf, 30, not '" + t + "'");
                }
                addPair('t', t);
                type = t;
                break;
            }
            case 'i':
                addPair('i', std::to_string(integer(optarg, 0, 2147483647, "the interval (-i)")));
                break;
            case 'w':
                addPair('w', std::to_string(integer(optarg, 83, 5000, "the freewheel time (-w)")));
                break;
            case 'f':
                addPair('f', std::to_string(integer(optarg, 0, 8, "the jump filter (-f)")));
                break;
            case 'n':
            case 'c':
                addPair(static_cast<char>(opt), std::to_string(integer(optarg, 0, 1, "-n and -c")));
                codeAsked = codeAsked || opt == 'c';
                break;
            case 's':
                health = true;
                break;
            case 'L':
                logPath = optarg;
                if (logPath.empty()) {
                    usageError("--log needs a file name");
                }
                break;
            case 'r':
                raw = true;
                break;
            case 'N':
                listenOnly = true;
                // Writes the same variable as -p but accepts every port from 1 to 65535. If both
                // are given, the later one on the command line holds.
                port = integer(optarg, 1, 65535, "the port (--listen)");
                break;
            case 'F':
                from = optarg;
                break;
            case 'O':
                sourcesAsked = true;
                break;
            case 'H':
                httpSpec = optarg;
                break;
            case 'V':
                httpViewers = integer(optarg, 1, 1000, "the viewers (--http-viewers)");
                break;
            case 'T':
                silence = seconds(optarg, "the silence time (-T)");
                break;
            case 'A': {
                const auto v = dravo::parseNumber(optarg, 0, 86400);
                if (!v) {
                    usageError(std::string("the alarm time (--alarm) must be a number of seconds "
                                           "from 0 to 86400, not '") +
                               optarg + "'");
                }
                alarm = *v;
                break;
            }
            case 'x':
                duration = seconds(optarg, "the run time (-x)");
                break;
            case 'h':
                std::cout << kUsage;
                return 0;
            default:
                usageError("unknown option");
        }
    }
    // The reader may be named once, either as the plain argument or with --from. The next two
    // checks allow --from only with --listen, and let --listen take its reader from either place,
    // but not from the default.
    if (argc - optind > 1 || (!from.empty() && optind < argc)) {
        usageError("one reader only");
    }
    if (!from.empty() && !listenOnly) {
        usageError("--from goes with --listen");
    }
    if (listenOnly && from.empty() && optind == argc) {
        usageError("--listen needs the reader to follow (--from HOST[:PORT])");
    }
    // --from comes first, then the plain argument, then this host. The checks above have already
    // ruled out having both of the first two.
    const std::string readerSpec =
        !from.empty() ? from : (optind < argc ? std::string(argv[optind]) : "127.0.0.1");
    sockaddr_in readerAddress{};
    {
        std::string why;
        if (!dravo::resolveEndpoint(readerSpec, dravo::kReaderPort, "reader", readerAddress, why)) {
            // rfind() with position 0 tests whether the text starts with these words. A name that
            // cannot be found is a failure of the moment and exits with 1; any other reason is
            // treated as a wrong argument and exits with 2 and the usage text. The wording in
            // resolveEndpoint() and here must therefore stay the same.
            if (why.rfind("cannot find", 0) == 0) {
                std::cerr << "dravo-tcmon: " << why << "\n";
                return 1;
            }
            usageError(why);
        }
    }
    const std::string readerName = dravo::addressText(readerAddress);
    if ((health || !logPath.empty() || !httpSpec.empty()) && !codeAsked) {
        addPair('c', "1");  // the counters and the page name frames by their time code
    }
    if (sourcesAsked) {
        addPair('o', "1");  // a bridge's face: its sources too (a reader refuses the key)
    }
    sockaddr_in httpAt{};
    if (!httpSpec.empty()) {
        std::string why;
        if (!dravo::monitor::WebView::parseListen(httpSpec, httpAt, why)) {
            usageError(why);
        }
    }
    Log log;
    if (!logPath.empty()) {
        log.open(logPath);
    }
    dravo::monitor::WebView web;
    if (!httpSpec.empty()) {
        std::string why;
        if (!web.start(httpAt, static_cast<int>(httpViewers), why)) {
            std::cerr << "dravo-tcmon: " << why << "\n";
            return 1;
        }
        char host[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &httpAt.sin_addr, host, sizeof host);
        std::cerr << "dravo-tcmon: status page on http://" << host << ":" << ntohs(httpAt.sin_port)
                  << "/\n";
    }
    dravo::Numbering numbering;
    // type is either the default or one of the five names the -t case let through. The numbering
    // is filled here, before the meter and the link are built from it.
    dravo::numberingOfType(type, numbering);
    const bool dropFrame = numbering.dropFrame == dravo::Numbering::DropFrame::Always;
    dravo::monitor::Health meter(numbering, alarm);

    dravo::ReaderLink link("dravo-tcmon", {{readerName, readerAddress}}, numbering, silence);
    if (listenOnly) {
        link.listenOnly();  // several tools may share a port the reader broadcasts to
    }
    link.receiver().takeSources(sourcesAsked);
    if (std::string why; !link.open(static_cast<int>(port), listenOnly, why)) {
        std::cerr << "dravo-tcmon: cannot listen on UDP port " << port << ": " << why << "\n";
        return 1;
    }
    // Set without SA_RESTART, and poll() is interrupted by a handled signal in any case. It
    // returns -1, the pass finishes without reading a message, and the loop then sees gStop.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const bool tty = isatty(STDOUT_FILENO) != 0;
    // With the health view on a terminal, warnings go into the view's own line
    // (standard error is usually that terminal too, and would write over it).
    const bool inView = health && tty;
    std::string warning;
    auto warn = [&](const std::string& line) {
        if (inView) {
            warning = line;
        } else {
            std::cerr << "dravo-tcmon: " << line << "\n" << std::flush;
        }
    };
    link.warnWith(warn);
    const double started = dravo::monotonicSeconds();
    link.setSettings(command, started);
    if (listenOnly) {
        std::cerr << "dravo-tcmon: following " << readerName << " on port " << port
                  << " without settings of its own\n";
    } else {
        std::cerr << "dravo-tcmon: sent '" << link.command() << "' to " << readerName
                  << ", listening on port " << port << "\n";
    }

    // Starts at the start time so that a reader that was never heard has its silence measured from
    // there.
    double lastHeard = started;  // the last message from the reader (or the start)
    // True while the cursor stands at the end of a line that is rewritten in place. Whoever prints
    // a full line next must first end that one and clear the flag, or the two would run together.
    bool lineOpen = false;
    dravo::monitor::Screen screen;
    // The second now being counted, as a whole number of the monotonic clock. tick() compares
    // against it to see when one has ended.
    auto lastSecond = static_cast<int64_t>(std::floor(started));
    double lastDraw = 0.0;
    Recent recent;
    // A bridge's sources, where the monitor follows its face with --sources.
    dravo::SourcesReport sources;
    bool haveSources = false;
    // The names, states and steps last printed, joined into one string. Comparing it is enough to
    // tell whether a new sources line is due.
    std::string sourcesShape;
    std::string pageState;
    pageState.reserve(2048);
    auto publish = [&](double now) {
        if (web.running()) {
            stateJson(meter, now, numbering, warning, recent, web.viewers(),
                      static_cast<int>(httpViewers), haveSources ? &sources : nullptr, pageState);
            web.publish(pageState);
        }
    };
    // The page's state from the start: a request before the first second or
    // message gets the monitor's state ("waiting"), not an empty one.
    publish(started);
    std::string rateSaid;  // the rate warning last told (in a pipe, each once)
    // Expects the events already taken out of the meter, so each row carries the meter's state
    // after the whole batch, not the state between two events of it.
    auto logEvents = [&](const std::vector<dravo::monitor::Happening>& events, double now) {
        for (const auto& e : events) {
            log.event(e, meter.state());
            recent.add(e, now, dropFrame);
        }
        const std::string rate = meter.rateWarning();
        if (rate != rateSaid && !inView) {
            if (!rate.empty()) {
                std::cerr << "dravo-tcmon: " << rate << "\n" << std::flush;
            }
        }
        // Stored even when empty: once a rate warning has gone away, the same one coming back
        // differs from the stored text and is told again.
        rateSaid = rate;
    };
    // A sources report: a switch is an event (log, page, a line), and the
    // sources' line goes out where their states or steps changed.
    auto takeSources = [&](const dravo::SourcesReport& r, double now) {
        const auto name = [](const dravo::SourcesReport& x) {
            return x.sources[static_cast<std::size_t>(x.onAir)].name;
        };
        // The first report only sets the starting point, as there is nothing to compare it with.
        // The switch count is compared as well as the source on air, since a switch away and back
        // between two reports leaves onAir the same. This has to run before sources is overwritten
        // at the end.
        if (haveSources && (r.switches != sources.switches || r.onAir != sources.onAir)) {
            dravo::monitor::Happening e{
                now, dravo::monitor::Event::Switch, meter.code(), meter.frame(), 0,
                0,   name(sources) + ">" + name(r)};
            logEvents({e}, now);
            if (!inView) {
                std::cout << (lineOpen ? "\n" : "") << "switch: " << name(r) << " on air after "
                          << name(sources) << " at "
                          << dravo::monitor::shownCode(meter.code(), dropFrame) << "\n"
                          << std::flush;
                lineOpen = false;
            }
        }
        // Offsets and levels are left out on purpose of the comparison: they are measured values,
        // and including them would print a line for every small movement.
        std::string shape = std::to_string(r.onAir);
        for (const auto& x : r.sources) {
            shape += "/" + x.name + "/" + x.state + "/" + x.step;
        }
        shape += "/" + r.outState;
        if (shape != sourcesShape && !inView) {
            std::cout << (lineOpen ? "\n" : "") << "sources: " << dravo::monitor::sourcesLine(r)
                      << "\n"
                      << std::flush;
            lineOpen = false;
        }
        sourcesShape = shape;
        sources = r;
        haveSources = true;
        publish(now);
    };
    // Once a second: the log's row for the second that ended, and the summary
    // line in a pipe.
    auto tick = [&](double now) {
        // Runs on every pass, not once a second, so that an alarm that falls due is logged and
        // published within a pass and does not wait for the second to end.
        const auto alarms = meter.tick(now);
        if (!alarms.empty()) {
            logEvents(alarms, now);
            publish(now);
        }
        const auto second = static_cast<int64_t>(std::floor(now));
        if (second == lastSecond) {
            return;
        }
        // The row is for the second that is over. With lastSecond 100 and now 101.02, it takes
        // bucket 100; bucket 101 has barely begun and gets its row at the next change.
        log.second(meter.code(), meter.bucket(lastSecond), meter.state(),
                   haveSources ? sources.sources[static_cast<std::size_t>(sources.onAir)].name
                               : std::string());
        publish(now);  // at least once a second: the page knows the monitor is there
        if (health && !tty) {
            std::cout << meter.summary(now) << "\n" << std::flush;
        }
        lastSecond = second;
    };
    auto draw = [&](double now) {
        std::string out;
        screen.draw(dravo::monitor::healthScreen(
                        meter, now, warning, dropFrame,
                        haveSources ? "sources: " + dravo::monitor::sourcesLine(sources)
                                    : (sourcesAsked ? "sources: none heard yet" : "")),
                    out);
        std::cout << out << std::flush;
        lastDraw = now;
    };
    while (!gStop) {
        const double now = dravo::monotonicSeconds();
        if (duration > 0 && now - started >= duration) {
            break;
        }
        tick(now);
        if (inView && now - lastDraw >= 0.25) {
            draw(now);
        }
        // poll() skips an entry whose descriptor is negative, and the count passed below leaves
        // the second one out as well when there is no status page.
        pollfd fds[2] = {{link.fd(), POLLIN, 0}, {web.running() ? web.pollFd() : -1, POLLIN, 0}};
        // At most 100 ms, so that tick(), the redraw every quarter of a second and the -x limit
        // get their turn even when nothing arrives. The web library can shorten the wait but not
        // lengthen it; its -1 means it has no limit of its own.
        int wait = 100;
        if (web.running() && web.timeoutMs() >= 0) {
            wait = std::min(wait, web.timeoutMs());
        }
        const int ready = poll(fds, web.running() ? 2 : 1, wait);
        // Called on every pass, whether or not its descriptor was ready, because the library also
        // has work that no input announces, such as dropping clients that have timed out.
        if (web.running()) {
            web.run();
        }
        dravo::StatusMessage message;
        bool got = false;
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            got = link.read(message, dravo::monotonicSeconds());
            // read() giving no status message can mean that a sources report came instead, so that
            // is asked before the datagram counts as nothing.
            if (!got && link.receiver().sourcesArrived()) {
                takeSources(link.receiver().sources(), dravo::monotonicSeconds());
            }
        }
        if (got) {
            lastHeard = dravo::monotonicSeconds();
            // Tested before take() gets the message, while the meter still holds the state from
            // before it. A reader that was silent is back, so the warning shown about it is out of
            // date.
            if (meter.state() == dravo::monitor::State::Silent) {
                warning.clear();
            }
            // Copies from before take(), to compare with afterwards. A message that changes
            // neither the time code nor the state does not publish; the once-a-second publish in
            // tick() carries the level and the counters.
            const std::string before = meter.code();
            const auto stateBefore = meter.state();
            logEvents(meter.take(message, lastHeard), lastHeard);
            if (meter.code() != before || meter.state() != stateBefore) {
                publish(lastHeard);  // every frame change
            }
            if (health) {
                continue;
            }
            std::string line = raw ? link.receiver().text() : readable(message, dropFrame);
            // Raw text may end in line breaks of its own. They are removed because the output
            // below adds its own ending, and on a terminal a break would spoil rewriting the line
            // in place.
            while (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            if (tty) {
                // The carriage return goes back to the start of the line, and the escape sequence
                // after the text clears what is left of a longer line before it.
                std::cout << "\r" << line << "\033[K" << std::flush;
                lineOpen = true;
            } else {
                std::cout << line << "\n" << std::flush;
            }
        }
        if (!link.maintain(dravo::monotonicSeconds()).empty()) {
            if (lineOpen && !health) {
                std::cout << "\n";
                lineOpen = false;
            }
            // The silence is counted from the last message heard, not from the moment it was
            // noticed here, so the time spent waiting for it is included.
            logEvents(meter.silence(lastHeard, dravo::monotonicSeconds()),
                      dravo::monotonicSeconds());
            publish(dravo::monotonicSeconds());
        }
    }
    // One last drawing, so that the view left on the terminal shows the final state and not one up
    // to a quarter of a second old. The totals are then printed after it.
    if (inView) {
        draw(dravo::monotonicSeconds());
    }
    if (lineOpen && !health) {
        std::cout << "\n";
    }
    if (health) {
        std::cout << meter.totals() << "\n" << std::flush;
    }
    log.close();
    return 0;
}
