// The GTK implementation of shell::Shell. Everything GTK, WebKit and GDBus is touched on the
// GUI thread only; the calls that the interface allows from any thread post there.
// Its parts, a file each: gtk_shell.cpp (posting, opener, notes, exit), windows.cpp, page.cpp
// (a window's page and its lazy life), scheme.cpp (kelvarin:// serving), bridge.cpp (commands
// and events), portal.cpp (colour scheme), notifier.cpp, tray.cpp; run.cpp starts it all.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "kelvarin/app/shell.hpp"
#include "notifier.hpp"
#include "owned.hpp"
#include "pool.hpp"

namespace kelvarin::gtk {

// The appindicator functions, resolved from the library loaded at run time.
struct IndicatorApi {
    void* library = nullptr;
    std::string library_name;
    void* (*create)(const char* id, const char* icon_name, int category,
                    const char* theme_path) = nullptr;
    void (*set_status)(void* self, int status) = nullptr;
    void (*set_menu)(void* self, GtkMenu* menu) = nullptr;
    void (*set_icon_full)(void* self, const char* icon_name, const char* description) = nullptr;
    void (*set_icon_theme_path)(void* self, const char* path) = nullptr;
    void (*set_title)(void* self, const char* title) = nullptr;
};

class GtkShell final : public shell::Shell {
  public:
    GtkShell(GApplication* app, const shell::AppConfig& config);
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    void set_hooks(shell::Hooks hooks) { hooks_ = std::move(hooks); }
    shell::Hooks& hooks() { return hooks_; }
    // Called once the main loop has returned: posts fail from now on.
    void loop_ended() { loop_alive_.store(false); }
    int exit_code() const { return exit_code_.load(); }
    // Reads the desktop's colour scheme and follows its changes.
    void follow_colour_scheme();

    // shell::Shell
    bool post(std::function<void()> fn) override;
    bool on_gui_thread() const override { return std::this_thread::get_id() == gui_thread_; }
    void spawn_blocking(std::function<void()> fn) override { pool_.spawn(std::move(fn)); }
    void emit(std::string_view event, std::string payload_json) override;
    void emit_shown(std::string_view event, std::string payload_json) override;
    bool any_shown() const override { return any_shown_.load(); }
    std::optional<std::string> create_window(const shell::WindowSpec& spec) override;
    bool has_window(std::string_view label) const override;
    void show(std::string_view label) override;
    void unminimize(std::string_view label) override;
    void focus(std::string_view label) override;
    void hide(std::string_view label) override;
    void destroy(std::string_view label) override;
    std::optional<shell::Monitor> primary_monitor() const override;
    std::optional<std::string> tray_create(std::string id, std::string tooltip,
                                           const shell::RgbaImage& icon,
                                           std::vector<shell::MenuEntry> menu) override;
    bool tray_exists(std::string_view id) const override;
    void tray_set_text(std::string_view item, std::string_view text) override;
    void tray_set_enabled(std::string_view item, bool enabled) override;
    void tray_set_checked(std::string_view item, bool checked) override;
    void tray_set_tooltip(std::string_view id, std::string_view tooltip) override;
    void tray_set_icon(std::string_view id, const shell::RgbaImage& icon) override;
    void notify(std::string_view title, std::string_view body, std::string_view link) override;
    std::optional<std::string> open_uri(std::string_view uri) override;
    std::optional<std::string> open_path(const std::filesystem::path& path) override;
    void request_exit(int code) override;

    // For the callbacks of the windows and the tray.
    struct Window {
        GtkShell* shell = nullptr;
        std::string label;
        shell::WindowSpec spec;
        GtkWidget* window = nullptr;
        // The page: none until the window first comes on screen, and again once a hidden
        // window has let it go.
        WebKitWebView* view = nullptr;
        bool page_loaded = false;  // the page finished loading and takes events
        std::chrono::steady_clock::time_point page_started;  // for the log of the load time
        guint release_timer = 0;  // the hidden window's countdown to letting its page go
    };
    struct TrayItem {
        GtkShell* shell = nullptr;
        std::string tray_id;
        std::string id;
        shell::MenuKind kind = shell::MenuKind::Item;
        GtkWidget* widget = nullptr;
        gulong handler = 0;
        bool checked = false;  // what the application set last
    };
    struct Tray {
        std::string id;
        void* indicator = nullptr;
        GtkWidget* menu = nullptr;
        std::string icon;  // current icon name
    };

    void on_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void on_window_destroyed(Window& window);
    void on_window_shown(Window& window);
    void on_window_hidden(Window& window);
    void on_page_loaded(Window& window, bool finished);
    // The release countdown ran out: true keeps counting.
    bool on_release_due(Window& window);
    bool on_delete(Window& window);
    void on_tray_item(TrayItem& item);
    void apply_colour_scheme(GVariant* value);
    void quit(int code);

  private:
    Window* find_window(std::string_view label) const;
    void build_page(Window& window);
    void release_page(Window& window);
    void stop_release_timer(Window& window);
    // Ends the web context once no window has a page.
    void drop_unused_context();
    // Recounts whether any window shows a page (for emit_shown without a post).
    void update_shown();
    // Delivers one event to every page, or only to those on screen.
    void deliver(std::string event, std::string payload, bool shown_only);
    Tray* find_tray(std::string_view id);
    TrayItem* find_item(std::string_view id);
    std::optional<std::string> icon_dir();
    std::optional<std::string> write_icon(const shell::RgbaImage& icon);
    std::optional<std::string> load_indicator();
    // Runs fn here when on the GUI thread, else posts it.
    void on_gui(std::function<void()> fn);
    GDBusConnection* bus() const;

    GApplication* app_;
    shell::AppConfig config_;
    shell::Hooks hooks_;
    std::thread::id gui_thread_;
    std::atomic<bool> loop_alive_{true};
    std::atomic<int> exit_code_{0};
    BlockingPool pool_;
    // Exists while some window has a page: with the last page its web processes go too.
    Ref<WebKitWebContext> context_;
    std::atomic<bool> any_shown_{false};

    mutable std::mutex windows_mutex_;  // the map; the GTK objects are GUI-thread only
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;

    std::optional<IndicatorApi> indicator_;
    std::vector<std::unique_ptr<Tray>> trays_;
    std::map<std::string, std::unique_ptr<TrayItem>, std::less<>> items_;
    std::optional<std::string> icon_dir_;
    std::vector<std::string> icons_written_;

    Notifier notifier_;
};

}  // namespace kelvarin::gtk
