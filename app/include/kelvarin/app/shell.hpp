// The desktop shell as the application sees it: windows with our pages, the bridge between
// pages and commands, the tray, notifications, the opener and the main loop. The application
// logic depends only on this interface; the GTK implementation (app/gtk) is the only code that
// includes GTK or WebKit headers, and tests use a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarin::shell {

// A window that shows one of our pages. Sizes and positions are logical pixels.
struct WindowSpec {
    std::string label;  // "main", "ask"
    std::string page;   // asset name, e.g. "index.html"
    std::string title;
    int width = 0;
    int height = 0;
    std::optional<std::pair<int, int>> min_size;
    std::optional<std::pair<int, int>> position;  // none: centred
    bool visible = false;
    bool resizable = true;
    bool decorated = true;
    bool always_on_top = false;
    bool focus_on_show = true;
    bool skip_taskbar = false;
    // A window's page (web view and web processes) is built when the window first comes on
    // screen. With a value, a window hidden this long lets its page go (unless the
    // application asks to keep it) and the next show builds it again.
    std::optional<std::chrono::seconds> release_page_when_hidden;
};

// Logical geometry of a monitor.
struct Monitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int scale = 1;
};

enum class MenuKind { Item, Check, Separator };
struct MenuEntry {
    std::string id;  // empty for separators
    MenuKind kind = MenuKind::Item;
    std::string text;
    bool enabled = true;
    bool checked = false;
};

// Straight (not premultiplied) RGBA, row by row.
struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const RgbaImage&) const = default;
};

// Answers one invocation from a page exactly once, from any thread; the shell delivers the
// answer on the GUI thread, also when the window is already gone (then it is dropped).
class Reply {
  public:
    virtual ~Reply() = default;
    virtual void ok(std::string json) = 0;   // the command's value as JSON ("null" for none)
    virtual void err(std::string text) = 0;  // the page's rejection value is this bare text
};

struct Invocation {
    std::string window;     // label of the calling window
    std::string command;    // command name
    std::string args_json;  // the arguments object as JSON text
    std::unique_ptr<Reply> reply;
};

// Text the shell answers for a command nobody handles.
inline constexpr const char* kUnknownCommand = "Neznámý příkaz: {}";

// Registered before run(); every hook is called on the GUI thread.
struct Hooks {
    // Takes the invocation (and its reply) or returns false: the shell then answers
    // "Neznámý příkaz: {name}".
    std::function<bool(Invocation&)> invoke;
    // true: keep the window (the main window only hides).
    std::function<bool(std::string_view label)> on_close_requested;
    std::function<void(std::vector<std::string> argv)> on_second_instance;
    // An exit request with no code, or one the application refuses: return true to prevent.
    std::function<bool(std::optional<int> code)> on_exit_requested;
    // The main loop is ending.
    std::function<void()> on_exit;
    std::function<void(std::string_view tray_id, std::string_view item_id)> on_tray_menu;
    // SIGTERM, SIGINT or SIGHUP (the number) arrived: the application quits as from its quit
    // item.
    std::function<void(int signal)> on_terminate_signal;
    // Runs once on the GUI thread before any window is shown; an error text ends the process.
    std::function<std::optional<std::string>(const std::vector<std::string>& argv)> setup;
    // A window came on screen with a live page, or its page finished loading while on screen:
    // the application sends what the page must show now.
    std::function<void(std::string_view label)> on_page_shown;
    // A hidden window's page is due to be let go: true keeps it for another period.
    std::function<bool(std::string_view label)> keep_hidden_page;
};

class Shell {
  public:
    virtual ~Shell() = default;

    // Threading. post: runs fn on the GUI thread later; false once the loop has ended.
    virtual bool post(std::function<void()> fn) = 0;
    virtual bool on_gui_thread() const = 0;
    // Runs a command body on the blocking pool, which grows on demand.
    virtual void spawn_blocking(std::function<void()> fn) = 0;

    // Pages. emit: any thread, never waits, reaches every open window. The rest: GUI thread.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // As emit, but only windows on screen receive it; with none on screen nothing is posted.
    virtual void emit_shown(std::string_view event, std::string payload_json) = 0;
    // Whether emit_shown would reach a window now: a caller may skip building the payload.
    virtual bool any_shown() const { return true; }
    virtual std::optional<std::string> create_window(const WindowSpec& spec) = 0;  // error text
    virtual bool has_window(std::string_view label) const = 0;
    virtual void show(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    virtual void destroy(std::string_view label) = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;

    // Tray (GUI thread). Setting a check item's state never fires on_tray_menu.
    virtual std::optional<std::string> tray_create(std::string id, std::string tooltip,
                                                   const RgbaImage& icon,
                                                   std::vector<MenuEntry> menu) = 0;
    virtual bool tray_exists(std::string_view id) const = 0;
    virtual void tray_set_text(std::string_view item, std::string_view text) = 0;
    virtual void tray_set_enabled(std::string_view item, bool enabled) = 0;
    virtual void tray_set_checked(std::string_view item, bool checked) = 0;
    virtual void tray_set_tooltip(std::string_view id, std::string_view tooltip) = 0;
    virtual void tray_set_icon(std::string_view id, const RgbaImage& icon) = 0;

    // Desktop services (any thread, never wait).
    // link: an address the notification's default action opens, where the daemon offers
    // actions (empty: none).
    virtual void notify(std::string_view title, std::string_view body, std::string_view link) = 0;
    virtual std::optional<std::string> open_uri(std::string_view uri) = 0;  // error text
    virtual std::optional<std::string> open_path(const std::filesystem::path& path) = 0;

    // Lifecycle (any thread): asks the shell to end the main loop with this exit code (through
    // on_exit_requested); once the loop is gone, flushes the logs and _exit(code).
    virtual void request_exit(int code) = 0;
};

// What the program tells the shell about itself.
struct AppConfig {
    std::string app_id;      // a valid D-Bus name; also names the data directory
    std::string product;     // "Kelvarin Recorder"
    WindowSpec main_window;  // created hidden; its page is built when it is first shown
    RgbaImage icon;          // the program's own: its windows and its notifications show it
};

// Prepares what must exist before the toolkit starts (data directory, logging, the instance
// lock); an error text ends the process with "Failed to setup app: {text}" and status 1.
using Prepare = std::function<std::optional<std::string>()>;
// Builds the hooks once the shell exists (the application handle needs the shell).
using MakeHooks = std::function<Hooks(Shell&)>;

// A shell implementation's main: single instance first (a second process hands its argv to
// the first one and ends with status 0), then prepare(), then the toolkit (a failure prints
// "{shell name} aplikaci nelze inicializovat: {error}" and ends with status 1), then
// make_hooks, the hidden main window, hooks.setup and the main loop. Never returns: every way
// out flushes the logs and ends the process with _exit.
using Runner = std::function<void(const AppConfig&, Prepare, MakeHooks, int argc, char** argv)>;

}  // namespace kelvarin::shell
