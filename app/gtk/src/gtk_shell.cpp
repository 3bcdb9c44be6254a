// The shell itself: its construction, work posted to the GUI thread, addresses opened with the
// desktop's handler, notes handed to the notifier, and the way out.
#include "gtk_shell.hpp"

#include <unistd.h>

#include <cstdio>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"
#include "owned.hpp"

namespace kelvarin::gtk {

namespace {

constexpr const char* kTarget = log::target::kShell;

// Heap box that carries a closure through GLib's untyped callback data. The source owns it:
// free_posted deletes it when the source is destroyed, whether or not it ever ran.
struct Posted {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    auto* p = static_cast<Posted*>(data);
    // Exceptions must stop here, since they cannot be allowed to unwind through the C frames of
    // the GLib main loop.
    try {
        p->fn();
    } catch (const std::exception& e) {
        log::error(kTarget, "úloha hlavního vlákna skončila výjimkou: {}", e.what());
    } catch (...) {
        log::error(kTarget, "úloha hlavního vlákna skončila neznámou výjimkou");
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<Posted*>(data);
}

}  // namespace

// Must be constructed on the GUI thread, because the constructing thread is recorded as such. The
// notifier's callback checks a link at the moment of the click, not when the note is queued.
GtkShell::GtkShell(GApplication* app, const shell::AppConfig& config)
    : app_(app),
      config_(config),
      gui_thread_(std::this_thread::get_id()),
      notifier_(config.product, config.app_id, config.icon, [this](const std::string& uri) {
          if (!app::url_acceptable(uri)) {
              log::warn(kTarget, "oznámení: adresu {} neotevírám", utf8::quoted(uri));
              return;
          }
          if (auto error = open_uri(uri)) log::warn(kTarget, "adresu nelze otevřít: {}", *error);
      }) {}

bool GtkShell::post(std::function<void()> fn) {
    // After loop_ended() fn is dropped without running. A true result means queued, not done.
    if (!loop_alive_.load()) return false;
    // An idle source rather than g_main_context_invoke: that would run fn at once when called
    // on the GUI thread, and callers rely on "later".
    Owned<GSource, g_source_unref> source(g_idle_source_new());
    // Idle sources default to a low priority that lets redraws go first; the default priority puts
    // posted work level with ordinary events.
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), run_posted, new Posted{std::move(fn)}, free_posted);
    // The default main context takes its own reference, so ours may go at the end of the scope.
    g_source_attach(source.get(), nullptr);
    return true;
}

// On the GUI thread fn has finished on return; from elsewhere it runs later, or not at all once
// the loop has ended.
void GtkShell::on_gui(std::function<void()> fn) {
    if (on_gui_thread()) {
        fn();
    } else {
        post(std::move(fn));
    }
}

GDBusConnection* GtkShell::bus() const {
    return g_application_get_dbus_connection(app_);
}

void GtkShell::notify(std::string_view title, std::string_view body, std::string_view link) {
    // The views may dangle by the time the closure runs, so the note owns copies.
    post([this, note = Notifier::Note{std::string(title), std::string(body),
                                      std::string(link)}]() mutable {
        GDBusConnection* connection = bus();
        if (!connection) {
            log::debug(kTarget, "oznámení nelze zobrazit: sezení nemá sběrnici D-Bus");
            return;
        }
        notifier_.send(connection, std::move(note));
    });
}

std::optional<std::string> GtkShell::open_uri(std::string_view uri) {
    Error error;
    std::string u(uri);
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, error.out()))
        return error ? error->message : "neznámá chyba";
    return std::nullopt;
}

std::optional<std::string> GtkShell::open_path(const std::filesystem::path& path) {
    Ref<GFile> file(g_file_new_for_path(path.c_str()));
    char* uri = g_file_get_uri(file.get());
    file.reset();
    auto result = open_uri(uri);
    g_free(uri);
    return result;
}

void GtkShell::request_exit(int code) {
    // The hook can veto the exit by returning true. It is asked on the GUI thread, so the caller
    // gets no answer here.
    bool posted = post([this, code] {
        bool prevent = false;
        if (hooks_.on_exit_requested) prevent = hooks_.on_exit_requested(code);
        if (!prevent) quit(code);
    });
    // With no loop left the hook is not asked. _exit skips destructors and stdio's own flushing,
    // hence the two flushes before it.
    if (!posted) {
        log::flush();
        std::fflush(nullptr);
        _exit(code);
    }
}

void GtkShell::quit(int code) {
    exit_code_.store(code);
    g_application_quit(app_);
}

}  // namespace kelvarin::gtk
