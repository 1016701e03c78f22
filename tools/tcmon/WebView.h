// The monitor's status page: one read-only page and a live event stream
// (Server-Sent Events) of the monitor's state, served from the monitor's own
// loop by libmicrohttpd in its external-polling mode. No thread per client: the
// library's one epoll descriptor joins the monitor's poll, and clients that
// have seen the latest state are suspended until there is a newer one. A
// client always gets the newest state, never a queue of old ones, so one that
// stops reading costs nothing and is dropped by the library's timeout.
#pragma once

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dravo::monitor {

class WebView {
  public:
    // Viewers of the event stream at most; the next gets a 503.
    static constexpr int kDefaultViewers = 16;
    // A client that takes nothing for this long is dropped (seconds).
    static constexpr unsigned kStallSeconds = 10;

    WebView() = default;
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // "[ADDR:]PORT" (the address 127.0.0.1 unless given) into where to listen;
    // false with the reason if it is not one.
    static bool parseListen(const std::string& spec, sockaddr_in& out, std::string& why);

    // Listens; false with the reason if it cannot.
    bool start(const sockaddr_in& where, int viewers, std::string& why);
    bool running() const { return daemon_ != nullptr; }

    // The descriptor to poll for input, and how long the library may wait (ms,
    // -1: no limit).
    int pollFd() const;
    int timeoutMs() const;
    // Lets the library do its work (after the poll).
    void run();

    // The newest state, as a JSON object: every viewer gets it next.
    void publish(const std::string& json);

    // Viewers of the event stream now.
    int viewers() const { return viewers_; }

  private:
    struct Viewer;
    static MHD_Result answer(void* self, MHD_Connection* c, const char* url, const char* method,
                             const char* version, const char* upload, std::size_t* uploadSize,
                             void** request);
    static ssize_t stream(void* viewer, uint64_t pos, char* buf, std::size_t max);
    static void gone(void* viewer);
    void resumeAll();

    MHD_Daemon* daemon_ = nullptr;
    int maxViewers_ = kDefaultViewers;
    int viewers_ = 0;
    std::string event_;        // "data: {...}\n\n", the newest
    uint64_t sequence_ = 0;    // of event_
    std::string refusal_;      // the answer to one viewer too many
    Viewer* first_ = nullptr;  // the viewers, a list through Viewer::next
};

// The page, with everything it needs (no external fonts, scripts or styles).
const char* statusPage();

}  // namespace dravo::monitor
