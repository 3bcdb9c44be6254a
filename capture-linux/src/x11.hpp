// Window titles of an X server, read from the window manager's EWMH properties. One connection,
// opened once. A scan's answer is kept and given again without asking the server until an event
// says that a client list, the active window or a listed window's title or class has changed,
// or until the answer has reached its longest life.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "titles.hpp"

struct xcb_connection_t;

namespace kelvarin::capture {

struct XcbConnectionClose {
    void operator()(xcb_connection_t* c) const;
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbConnectionClose>;

struct X11Property {
    std::string value;  // raw bytes
    std::uint8_t format = 0;
};

// One GetProperty (no delete, offset 0, at most 1024 32-bit units) of the given type; none on an
// X error or a broken connection.
std::optional<X11Property> get_window_property(xcb_connection_t* conn, std::uint32_t window,
                                               std::uint32_t property, std::uint32_t type);

class X11Titles final : public TitleSource {
  public:
    static constexpr std::string_view kName = "X11 EWMH";

    // How long a kept answer is given again at most: a net under events that never come. The X
    // server sends every event of a selection in order, so the net is for a selection we never
    // made; like the microphone watch's safety query it is cast every ten minutes, since each
    // cast is a full scan with its round trips, the most an idle look ever costs.
    static constexpr std::chrono::seconds kKeptLife{600};

    std::expected<std::vector<WindowInfo>, std::string> windows() override;
    std::string_view name() const override { return kName; }
    // No event that could change the kept answer has come, and it is still young enough.
    bool unchanged() override;

    // Bytes this connection has sent to and read from the X server, requests still buffered
    // counted as sent: an answer given from the kept scan sends nothing.
    struct Traffic {
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
    };
    Traffic traffic() const;

  private:
    friend std::expected<X11Titles, std::string> connect_x11_titles(std::chrono::seconds);
    X11Titles() = default;

    // Takes every event that has come, without waiting; whether one may outdate the kept answer.
    bool take_events();
    std::expected<std::vector<WindowInfo>, std::string> scan();

    XcbConnection conn_;
    std::chrono::seconds kept_life_ = kKeptLife;
    std::optional<std::expected<std::vector<WindowInfo>, std::string>> kept_;
    std::chrono::steady_clock::time_point kept_since_;
    std::vector<std::uint32_t> selected_;  // sorted: the client windows whose changes we hear
    std::uint32_t root_ = 0;
    std::uint32_t net_client_list_ = 0;
    std::uint32_t net_client_list_stacking_ = 0;
    std::uint32_t net_active_window_ = 0;
    std::uint32_t net_wm_name_ = 0;
    std::uint32_t utf8_string_ = 0;
};

// Connects to the display that DISPLAY names; a scan's answer is kept for `kept_life` at most.
std::expected<X11Titles, std::string> connect_x11_titles(
    std::chrono::seconds kept_life = X11Titles::kKeptLife);

}  // namespace kelvarin::capture
