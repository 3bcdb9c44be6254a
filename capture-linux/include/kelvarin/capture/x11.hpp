// Window titles of an X server, read from the window manager's EWMH properties. One connection,
// opened once; every `windows` call reads the properties afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/capture/titles.hpp"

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

    std::expected<std::vector<WindowInfo>, std::string> windows() override;
    std::string_view name() const override { return kName; }

    // Bytes this connection has sent to and read from the X server, requests still buffered
    // counted as sent.
    struct Traffic {
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
    };
    Traffic traffic() const;

  private:
    friend std::expected<X11Titles, std::string> connect_x11_titles();
    X11Titles() = default;

    XcbConnection conn_;
    std::uint32_t root_ = 0;
    std::uint32_t net_client_list_ = 0;
    std::uint32_t net_client_list_stacking_ = 0;
    std::uint32_t net_active_window_ = 0;
    std::uint32_t net_wm_name_ = 0;
    std::uint32_t utf8_string_ = 0;
};

// Connects to the display that DISPLAY names.
std::expected<X11Titles, std::string> connect_x11_titles();

}  // namespace kelvarin::capture
