// Window-title input of the meeting detector: the interface of a title source, and the probe
// that asks every source, merges their windows and keeps the ones showing a Google Meet call.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session.hpp"

namespace kelvarin::capture {

struct WindowInfo {
    std::string title;   // never blank
    std::string app_id;  // ASCII-lower-cased; may be empty
    std::string source;  // name of the reporting source
    bool active = false;
    bool active_known = false;
    bool operator==(const WindowInfo&) const = default;
};

class TitleSource {
  public:
    virtual ~TitleSource() = default;
    virtual std::expected<std::vector<WindowInfo>, std::string> windows() = 0;
    virtual std::string_view name() const = 0;
    // Whether `windows()` now would give its last answer again, known without asking the
    // desktop; false when unsure.
    virtual bool unchanged() { return false; }
};

struct MeetWindow {
    std::string title;                // "Meet – …"
    std::optional<std::string> code;  // "abc-defg-hij" form only
    bool active = false;
    bool active_known = false;
    bool operator==(const MeetWindow&) const = default;
};

struct TitleScan {
    std::vector<MeetWindow> meet_windows;
    std::string summary;                  // for the detector's log line
    std::optional<std::string> obstacle;  // for the user
    bool blind = false;                   // no source delivered a window list
};

class TitleScanner {
  public:
    virtual ~TitleScanner() = default;
    virtual TitleScan scan() = 0;
    // Whether `scan()` now would give its last answer again; false when unsure.
    virtual bool unchanged() { return false; }
};

class TitleProbe final : public TitleScanner {
  public:
    TitleProbe(std::vector<std::unique_ptr<TitleSource>> sources, std::optional<std::string> hint);
    TitleScan scan() override;
    bool unchanged() override;

  private:
    std::vector<std::unique_ptr<TitleSource>> sources_;
    std::optional<std::string> hint_;
    bool scanned_ = false;
};

// One window's title taken through the browser-decoration cleaning and the Meet test; none when
// it is not a Meet call.
std::optional<MeetWindow> meet_window_of(const WindowInfo& window);
bool is_ignored_app_id(std::string_view app_id);

// The sources that a strategy asks for, opened in the probe's order (wlr, then X11); each one
// that fails to open is logged and its "name: text" kept in `errors`.
struct OpenedTitleSources {
    std::vector<std::unique_ptr<TitleSource>> sources;
    std::vector<std::string> errors;
};
OpenedTitleSources open_title_sources(const TitleStrategy& strategy);

// What the user is told when the strategy promised full titles but no source could be opened.
std::string titles_unreadable_text(const std::vector<std::string>& errors);

// What the user is told about window titles once the strategy's sources have been opened: none
// when titles are fully readable; the strategy's hint when they are limited; and when a wanted
// source exists but none opened, a text that names the failures (after the hint, if any).
std::optional<std::string> title_limits_text(const TitleStrategy& strategy,
                                             const OpenedTitleSources& opened);

}  // namespace kelvarin::capture
