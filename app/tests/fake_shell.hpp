// A shell for tests: no display, no bus. post() queues and pump() runs the queue on the test
// thread (which counts as the GUI thread); everything the application asks of the desktop is
// recorded for the test to read. Thread-safe like the real one.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvarin/app/shell.hpp"

namespace kelvarin::testing {

class FakeShell final : public shell::Shell {
  public:
    struct Emit {
        std::string event;
        std::string payload;
        bool shown_only = false;  // sent with emit_shown
    };
    struct Notification {
        std::string title;
        std::string body;
        std::string link;
        bool operator==(const Notification&) const = default;
    };
    struct Window {
        shell::WindowSpec spec;
        bool visible = false;
        int shows = 0;
        int unminimizes = 0;
        int focuses = 0;
        int hides = 0;
    };
    struct TrayEntry {
        shell::MenuEntry entry;
        int text_sets = 0;
        int enabled_sets = 0;
        int checked_sets = 0;
    };
    struct Tray {
        std::string tooltip;
        shell::RgbaImage icon;
        int tooltip_sets = 0;
        int icon_sets = 0;
    };

    // Blocking bodies run inline (on the caller's thread) or on threads joined by drain().
    enum class Blocking { Inline, Threaded };

    explicit FakeShell(Blocking blocking = Blocking::Threaded)
        : blocking_(blocking), gui_(std::this_thread::get_id()) {}
    ~FakeShell() override { drain(); }

    shell::Hooks hooks;

    // ---- test controls ----
    // Runs every queued closure (also those queued meanwhile); returns how many ran.
    int pump() {
        int n = 0;
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard l(mu_);
                if (queue_.empty()) return n;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
            ++n;
        }
    }
    std::size_t queued() const {
        std::lock_guard l(mu_);
        return queue_.size();
    }
    // Joins every threaded blocking body started so far (and those they start).
    void drain() {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard l(mu_);
                threads.swap(threads_);
            }
            if (threads.empty()) return;
            for (auto& t : threads)
                t.join();
        }
    }
    // Pumps and drains until `done` holds or the time is up; true when it held.
    bool wait_for(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pump();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void end_loop() {
        std::lock_guard l(mu_);
        loop_ended_ = true;
    }
    void click(std::string_view item) {
        if (hooks.on_tray_menu) hooks.on_tray_menu("kelvarin-recorder", item);
    }
    bool close(std::string_view label) {
        const bool keep = hooks.on_close_requested && hooks.on_close_requested(label);
        if (!keep) {
            std::lock_guard l(mu_);
            windows_.erase(std::string(label));
        }
        return keep;
    }

    std::vector<Emit> emits() const { return locked(emits_); }
    std::vector<Emit> emits_of(std::string_view event) const {
        std::vector<Emit> out;
        for (auto& e : emits()) {
            if (e.event == event) out.push_back(e);
        }
        return out;
    }
    std::vector<Notification> notifications() const { return locked(notifications_); }
    std::vector<std::string> opened() const { return locked(opened_); }
    std::vector<std::filesystem::path> opened_paths() const { return locked(opened_paths_); }
    std::vector<int> exit_requests() const { return locked(exit_requests_); }
    std::optional<int> exited() const {
        std::lock_guard l(mu_);
        return exited_;
    }
    std::optional<Window> window(std::string_view label) const {
        std::lock_guard l(mu_);
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return std::nullopt;
        return it->second;
    }
    int windows_created() const {
        std::lock_guard l(mu_);
        return windows_created_;
    }
    std::optional<Tray> tray() const {
        std::lock_guard l(mu_);
        return tray_;
    }
    std::optional<TrayEntry> tray_item(std::string_view id) const {
        std::lock_guard l(mu_);
        for (auto& e : menu_) {
            if (e.entry.id == id) return e;
        }
        return std::nullopt;
    }
    std::vector<TrayEntry> menu() const { return locked(menu_); }

    // Failures to inject.
    std::optional<std::string> fail_create_window;
    std::optional<std::string> fail_tray_create;
    std::optional<std::string> fail_open;
    std::optional<shell::Monitor> monitor = shell::Monitor{0, 0, 1280, 800, 1};

    // ---- shell::Shell ----
    bool post(std::function<void()> fn) override {
        std::lock_guard l(mu_);
        if (loop_ended_) return false;
        queue_.push_back(std::move(fn));
        return true;
    }
    bool on_gui_thread() const override { return std::this_thread::get_id() == gui_; }
    void spawn_blocking(std::function<void()> fn) override {
        if (blocking_ == Blocking::Inline) {
            fn();
            return;
        }
        std::lock_guard l(mu_);
        threads_.emplace_back(std::move(fn));
    }
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard l(mu_);
        emits_.push_back({std::string(event), std::move(payload_json)});
    }
    bool any_shown() const override { return shown.load(); }
    std::atomic<bool> shown{true};
    // Recorded whether or not a window is on screen; the test reads shown_only.
    void emit_shown(std::string_view event, std::string payload_json) override {
        std::lock_guard l(mu_);
        emits_.push_back({std::string(event), std::move(payload_json), true});
    }
    std::optional<std::string> create_window(const shell::WindowSpec& spec) override {
        std::lock_guard l(mu_);
        if (fail_create_window) return fail_create_window;
        ++windows_created_;
        windows_[spec.label] = Window{spec, spec.visible};
        return std::nullopt;
    }
    bool has_window(std::string_view label) const override {
        std::lock_guard l(mu_);
        return windows_.contains(std::string(label));
    }
    void show(std::string_view label) override {
        with_window(label, [](Window& w) {
            w.visible = true;
            ++w.shows;
        });
    }
    void unminimize(std::string_view label) override {
        with_window(label, [](Window& w) { ++w.unminimizes; });
    }
    void focus(std::string_view label) override {
        with_window(label, [](Window& w) { ++w.focuses; });
    }
    void hide(std::string_view label) override {
        with_window(label, [](Window& w) {
            w.visible = false;
            ++w.hides;
        });
    }
    void destroy(std::string_view label) override {
        std::lock_guard l(mu_);
        windows_.erase(std::string(label));
        ++destroyed_;
    }
    int destroyed() const {
        std::lock_guard l(mu_);
        return destroyed_;
    }
    std::optional<shell::Monitor> primary_monitor() const override { return monitor; }

    std::optional<std::string> tray_create(std::string id, std::string tooltip,
                                           const shell::RgbaImage& icon,
                                           std::vector<shell::MenuEntry> menu) override {
        std::lock_guard l(mu_);
        if (fail_tray_create) return fail_tray_create;
        tray_id_ = std::move(id);
        tray_ = Tray{std::move(tooltip), icon, 0, 0};
        menu_.clear();
        for (auto& m : menu)
            menu_.push_back(TrayEntry{std::move(m)});
        return std::nullopt;
    }
    bool tray_exists(std::string_view id) const override {
        std::lock_guard l(mu_);
        return tray_ && tray_id_ == id;
    }
    void tray_set_text(std::string_view item, std::string_view text) override {
        with_item(item, [&](TrayEntry& e) {
            e.entry.text = std::string(text);
            ++e.text_sets;
        });
    }
    void tray_set_enabled(std::string_view item, bool enabled) override {
        with_item(item, [&](TrayEntry& e) {
            e.entry.enabled = enabled;
            ++e.enabled_sets;
        });
    }
    void tray_set_checked(std::string_view item, bool checked) override {
        with_item(item, [&](TrayEntry& e) {
            e.entry.checked = checked;
            ++e.checked_sets;
        });
    }
    void tray_set_tooltip(std::string_view, std::string_view tooltip) override {
        std::lock_guard l(mu_);
        if (!tray_) return;
        tray_->tooltip = std::string(tooltip);
        ++tray_->tooltip_sets;
    }
    void tray_set_icon(std::string_view, const shell::RgbaImage& icon) override {
        std::lock_guard l(mu_);
        if (!tray_) return;
        tray_->icon = icon;
        ++tray_->icon_sets;
    }

    void notify(std::string_view title, std::string_view body, std::string_view link) override {
        std::lock_guard l(mu_);
        notifications_.push_back({std::string(title), std::string(body), std::string(link)});
    }
    std::optional<std::string> open_uri(std::string_view uri) override {
        std::lock_guard l(mu_);
        if (fail_open) return fail_open;
        opened_.emplace_back(uri);
        return std::nullopt;
    }
    std::optional<std::string> open_path(const std::filesystem::path& path) override {
        std::lock_guard l(mu_);
        if (fail_open) return fail_open;
        opened_paths_.push_back(path);
        return std::nullopt;
    }
    // As the real shell: the hook decides on the GUI thread; a loop that is gone exits at once.
    void request_exit(int code) override {
        {
            std::lock_guard l(mu_);
            exit_requests_.push_back(code);
        }
        const bool posted = post([this, code] {
            if (hooks.on_exit_requested && hooks.on_exit_requested(code)) return;
            if (hooks.on_exit) hooks.on_exit();
            std::lock_guard l(mu_);
            if (!exited_) exited_ = code;
            loop_ended_ = true;
        });
        if (!posted) {
            std::lock_guard l(mu_);
            if (!exited_) exited_ = code;
        }
    }

  private:
    template <class T>
    T locked(const T& v) const {
        std::lock_guard l(mu_);
        return v;
    }
    template <class F>
    void with_window(std::string_view label, F&& f) {
        std::lock_guard l(mu_);
        auto it = windows_.find(std::string(label));
        if (it != windows_.end()) f(it->second);
    }
    template <class F>
    void with_item(std::string_view id, F&& f) {
        std::lock_guard l(mu_);
        for (auto& e : menu_) {
            if (e.entry.id == id) f(e);
        }
    }

    Blocking blocking_;
    std::thread::id gui_;
    mutable std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool loop_ended_ = false;
    std::vector<Emit> emits_;
    std::vector<Notification> notifications_;
    std::vector<std::string> opened_;
    std::vector<std::filesystem::path> opened_paths_;
    std::vector<int> exit_requests_;
    std::optional<int> exited_;
    std::map<std::string, Window, std::less<>> windows_;
    int windows_created_ = 0;
    int destroyed_ = 0;
    std::string tray_id_;
    std::optional<Tray> tray_;
    std::vector<TrayEntry> menu_;
};

// Passes every call to another shell; tests derive from it and override only what they watch
// or break.
class ForwardingShell : public shell::Shell {
  public:
    explicit ForwardingShell(shell::Shell& inner) : inner_(inner) {}

    bool post(std::function<void()> fn) override { return inner_.post(std::move(fn)); }
    bool on_gui_thread() const override { return inner_.on_gui_thread(); }
    void spawn_blocking(std::function<void()> fn) override { inner_.spawn_blocking(std::move(fn)); }
    void emit(std::string_view event, std::string payload) override {
        inner_.emit(event, std::move(payload));
    }
    void emit_shown(std::string_view event, std::string payload) override {
        inner_.emit_shown(event, std::move(payload));
    }
    std::optional<std::string> create_window(const shell::WindowSpec& spec) override {
        return inner_.create_window(spec);
    }
    bool has_window(std::string_view label) const override { return inner_.has_window(label); }
    void show(std::string_view label) override { inner_.show(label); }
    void unminimize(std::string_view label) override { inner_.unminimize(label); }
    void focus(std::string_view label) override { inner_.focus(label); }
    void hide(std::string_view label) override { inner_.hide(label); }
    void destroy(std::string_view label) override { inner_.destroy(label); }
    std::optional<shell::Monitor> primary_monitor() const override {
        return inner_.primary_monitor();
    }
    std::optional<std::string> tray_create(std::string id, std::string tooltip,
                                           const shell::RgbaImage& icon,
                                           std::vector<shell::MenuEntry> menu) override {
        return inner_.tray_create(std::move(id), std::move(tooltip), icon, std::move(menu));
    }
    bool tray_exists(std::string_view id) const override { return inner_.tray_exists(id); }
    void tray_set_text(std::string_view item, std::string_view text) override {
        inner_.tray_set_text(item, text);
    }
    void tray_set_enabled(std::string_view item, bool v) override {
        inner_.tray_set_enabled(item, v);
    }
    void tray_set_checked(std::string_view item, bool v) override {
        inner_.tray_set_checked(item, v);
    }
    void tray_set_tooltip(std::string_view id, std::string_view t) override {
        inner_.tray_set_tooltip(id, t);
    }
    void tray_set_icon(std::string_view id, const shell::RgbaImage& icon) override {
        inner_.tray_set_icon(id, icon);
    }
    void notify(std::string_view title, std::string_view body, std::string_view link) override {
        inner_.notify(title, body, link);
    }
    std::optional<std::string> open_uri(std::string_view uri) override {
        return inner_.open_uri(uri);
    }
    std::optional<std::string> open_path(const std::filesystem::path& path) override {
        return inner_.open_path(path);
    }
    void request_exit(int code) override { inner_.request_exit(code); }

  private:
    shell::Shell& inner_;
};

}  // namespace kelvarin::testing
