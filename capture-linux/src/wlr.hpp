// Window titles of a Wayland compositor that offers wlr-foreign-toplevel-management: a probe
// for the global, and a title source that keeps the compositor's window table up to date.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "titles.hpp"

namespace kelvarin::capture {

struct ToplevelEntry {
    std::string title;
    std::string app_id;  // ASCII-lower-cased
    bool activated = false;
};

// Does the compositor that the environment names (WAYLAND_SOCKET, else XDG_RUNTIME_DIR with
// WAYLAND_DISPLAY) advertise zwlr_foreign_toplevel_manager_v1?
bool probe_wlr_toplevel();

class WlrTitles final : public TitleSource {
  public:
    static constexpr std::string_view kName = "wlr-foreign-toplevel";
    static constexpr std::uint32_t kMaxVersion = 3;

    WlrTitles(WlrTitles&&) noexcept;
    WlrTitles& operator=(WlrTitles&&) noexcept;
    ~WlrTitles() override;

    // Flush, one round trip, dispatch; fails once the compositor has ended the manager.
    std::expected<void, std::string> roundtrip();
    std::expected<std::vector<WindowInfo>, std::string> windows() override;
    std::string_view name() const override { return kName; }

    std::uint32_t bound_version() const;
    // Handle objects held: one per window the compositor still reports.
    std::size_t handle_count() const;

    struct State;

  private:
    friend std::expected<WlrTitles, std::string> connect_wlr_titles();
    explicit WlrTitles(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

std::expected<WlrTitles, std::string> connect_wlr_titles();

}  // namespace kelvarin::capture
