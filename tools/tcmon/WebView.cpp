#include "WebView.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Text.h"

namespace dravo::monitor {

namespace {

// What a request line and its headers may take, at most (the library's own
// default is 32 KiB): a few kilobytes of request line are refused with 414 or
// answered 404, never a crash.
constexpr std::size_t kConnectionMemory = 16 * 1024;
// What the kernel holds for a viewer that does not read: some seconds of
// events, then the library sees no progress and its timeout drops the viewer.
constexpr int kSendBuffer = 32 * 1024;

void limitBuffer(void*, MHD_Connection* c, void**, MHD_ConnectionNotificationCode toe) {
    if (toe != MHD_CONNECTION_NOTIFY_STARTED) {
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) {
        setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    }
}

MHD_Result reply(MHD_Connection* c, unsigned status, const char* type, const char* body,
                 const char* allow = nullptr) {
    MHD_Response* r = MHD_create_response_from_buffer(std::strlen(body), const_cast<char*>(body),
                                                      MHD_RESPMEM_PERSISTENT);
    if (r == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    // The page changes nothing and needs nothing from elsewhere.
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'self'; style-src 'unsafe-inline'; "
                            "script-src 'unsafe-inline'; connect-src 'self'");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    if (allow != nullptr) {
        MHD_add_response_header(r, "Allow", allow);
    }
    const MHD_Result queued = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return queued;
}

}  // namespace

// One viewer of the event stream.
struct WebView::Viewer {
    WebView* view = nullptr;
    MHD_Connection* connection = nullptr;
    std::string sending;     // the event being sent
    std::size_t sent = 0;    // of it
    uint64_t sequence = 0;   // of the event being sent (0: none yet)
    bool suspended = false;  // waiting for a newer event
    Viewer* next = nullptr;
    Viewer* previous = nullptr;
};

WebView::~WebView() {
    if (daemon_ != nullptr) {
        resumeAll();  // the library must not be stopped with suspended connections
        MHD_stop_daemon(daemon_);
    }
}

bool WebView::parseListen(const std::string& spec, sockaddr_in& out, std::string& why) {
    std::string host = "127.0.0.1";
    std::string port = spec;
    const auto colon = spec.rfind(':');
    if (colon != std::string::npos) {
        host = spec.substr(0, colon);
        port = spec.substr(colon + 1);
    }
    const auto number = dravo::parseInteger(port.c_str(), 1, 65535);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (!number || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        why = "--http takes [ADDR:]PORT, an IPv4 address and a port from 1 to 65535, not '" + spec +
              "'";
        return false;
    }
    a.sin_port = htons(static_cast<uint16_t>(*number));
    out = a;
    return true;
}

bool WebView::start(const sockaddr_in& where, int viewers, std::string& why) {
    maxViewers_ = viewers;
    event_ = "data: {}\n\n";
    sequence_ = 1;
    refusal_ = "503: this monitor serves " + std::to_string(viewers) +
               (viewers == 1 ? " viewer" : " viewers") +
               "; close another page or ask for more with --http-viewers\n";
    // The socket is the monitor's own, so that an address it cannot listen on
    // is told once, in its words (the library would add a line of its own).
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        listen(fd, 64) != 0) {
        why = "cannot serve the page on " + std::string(inet_ntoa(where.sin_addr)) + ":" +
              std::to_string(ntohs(where.sin_port)) + ": " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    // Room for the viewers, one more to be told it is one too many, and a few
    // page loads.
    const unsigned connections = static_cast<unsigned>(viewers) + 4;
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &WebView::answer, this,
        MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, connections,
        MHD_OPTION_CONNECTION_TIMEOUT, kStallSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_NOTIFY_CONNECTION, &limitBuffer, nullptr, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        why = "cannot serve the page on " + std::string(inet_ntoa(where.sin_addr)) + ":" +
              std::to_string(ntohs(where.sin_port)) + ": the HTTP library did not start";
        close(fd);
        return false;
    }
    return true;
}

int WebView::pollFd() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    return info != nullptr ? info->epoll_fd : -1;
}

int WebView::timeoutMs() const {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(daemon_, &ms) != MHD_YES) {
        return -1;
    }
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

void WebView::run() {
    MHD_run(daemon_);
}

void WebView::publish(const std::string& json) {
    if (daemon_ == nullptr) {
        return;
    }
    event_.clear();  // keeps its room: no allocation once it has grown
    event_ += "data: ";
    event_ += json;
    event_ += "\n\n";
    ++sequence_;
    resumeAll();
    MHD_run(daemon_);
}

void WebView::resumeAll() {
    for (Viewer* v = first_; v != nullptr; v = v->next) {
        if (v->suspended) {
            v->suspended = false;
            MHD_resume_connection(v->connection);
        }
    }
}

ssize_t WebView::stream(void* cls, uint64_t, char* buf, std::size_t max) {
    Viewer* v = static_cast<Viewer*>(cls);
    WebView* view = v->view;
    if (v->sent == v->sending.size()) {
        if (v->sequence == view->sequence_) {
            // Seen the newest: nothing to send until there is a newer one.
            v->suspended = true;
            MHD_suspend_connection(v->connection);
            return 0;
        }
        // The newest state, whatever came between: a slow viewer skips.
        v->sending.assign(view->event_);
        v->sent = 0;
        v->sequence = view->sequence_;
    }
    const std::size_t n = std::min(max, v->sending.size() - v->sent);
    std::memcpy(buf, v->sending.data() + v->sent, n);
    v->sent += n;
    return static_cast<ssize_t>(n);
}

void WebView::gone(void* cls) {
    Viewer* v = static_cast<Viewer*>(cls);
    WebView* view = v->view;
    if (v->previous != nullptr) {
        v->previous->next = v->next;
    } else {
        view->first_ = v->next;
    }
    if (v->next != nullptr) {
        v->next->previous = v->previous;
    }
    --view->viewers_;
    delete v;
}

MHD_Result WebView::answer(void* self, MHD_Connection* c, const char* url, const char* method,
                           const char*, const char*, std::size_t* uploadSize, void** request) {
    WebView* view = static_cast<WebView*>(self);
    if (*request == nullptr) {
        // First call for this request (only the headers are in): answer at
        // the next, as the library asks.
        static int seen;
        *request = &seen;
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        *uploadSize = 0;  // a body is not read, and changes nothing
        return MHD_YES;
    }
    const bool get = std::strcmp(method, "GET") == 0;
    const bool head = std::strcmp(method, "HEAD") == 0;
    if (!get && !head) {
        return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                     "405: the status page only shows (GET)\n", "GET, HEAD");
    }
    if (std::strcmp(url, "/") == 0 || std::strcmp(url, "/index.html") == 0) {
        return reply(c, MHD_HTTP_OK, "text/html; charset=utf-8", statusPage());
    }
    if (std::strcmp(url, "/state") == 0) {
        // The newest state once, for a script or a test.
        const std::string& e = view->event_;
        const std::string json = e.substr(6, e.size() - 8);
        MHD_Response* r = MHD_create_response_from_buffer(
            json.size(), const_cast<char*>(json.data()), MHD_RESPMEM_MUST_COPY);
        if (r == nullptr) {
            return MHD_NO;
        }
        MHD_add_response_header(r, "Content-Type", "application/json");
        MHD_add_response_header(r, "Cache-Control", "no-store");
        const MHD_Result queued = MHD_queue_response(c, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return queued;
    }
    if (std::strcmp(url, "/events") != 0) {
        return reply(c, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8",
                     "404: this monitor serves / (the page), /events and /state\n");
    }
    if (view->viewers_ >= view->maxViewers_) {
        return reply(c, MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8",
                     view->refusal_.c_str());
    }
    Viewer* v = new Viewer;
    v->view = view;
    v->connection = c;
    v->next = view->first_;
    if (view->first_ != nullptr) {
        view->first_->previous = v;
    }
    view->first_ = v;
    ++view->viewers_;
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, &WebView::stream, v,
                                                        &WebView::gone);
    if (r == nullptr) {
        gone(v);
        return MHD_NO;
    }
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    const MHD_Result queued = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return queued;
}

}  // namespace dravo::monitor
