#include "gtk_shell.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include "kelvarin/app/json.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/gtk/run.hpp"
#include "text.hpp"

namespace kelvarin::gtk {

namespace {

constexpr const char* kTarget = log::target::kShell;
constexpr std::size_t kTraceLimit = 4096;  // bytes of a reply or payload shown at trace level
constexpr const char* kLostReply = "Operace se nedokončila: odpověď se ztratila";
constexpr const char* kBadMessage = "Neplatný požadavek stránky.";

std::string clip(std::string_view text) {
    if (text.size() <= kTraceLimit) return std::string(text);
    return std::string(text.substr(0, kTraceLimit)) + "…";
}

struct Posted {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    auto* p = static_cast<Posted*>(data);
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

// The answer to one page invocation; WebKit objects are only touched on the GUI thread.
class GtkReply final : public shell::Reply {
  public:
    GtkReply(GtkShell& shell, JSCContext* context, WebKitScriptMessageReply* reply,
             std::string command)
        : shell_(shell),
          context_(JSC_CONTEXT(g_object_ref(context))),
          reply_(webkit_script_message_reply_ref(reply)),
          command_(std::move(command)) {}
    ~GtkReply() override {
        if (!answered_) answer(envelope_err(kLostReply));
    }
    void ok(std::string json) override { answer(envelope_ok(json)); }
    void err(std::string text) override { answer(envelope_err(text)); }

  private:
    void answer(std::string envelope) {
        if (answered_) return;
        answered_ = true;
        log::trace(kTarget, "odpověď na {}: {}", command_, clip(envelope));
        auto* reply = reply_;
        auto* ctx = context_;
        auto deliver = [reply, ctx, envelope = std::move(envelope)] {
            // A string value: the bridge parses it (a returned error message would reach the
            // page as an Error object, not as the bare text).
            JSCValue* value = jsc_value_new_string(ctx, envelope.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            g_object_unref(ctx);
            webkit_script_message_reply_unref(reply);
        };
        if (shell_.on_gui_thread()) {
            deliver();
        } else {
            shell_.post(std::move(deliver));  // once the loop is gone, the page is gone too
        }
    }

    GtkShell& shell_;
    JSCContext* context_;
    WebKitScriptMessageReply* reply_;
    std::string command_;
    bool answered_ = false;
};

// kelvarin://app/<file>: our pages from the bundle, with their type and the content policy.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto asset = page_asset(uri ? uri : "");
    GBytes* bytes = nullptr;
    if (asset) {
        std::string path = std::string(kResourcePrefix) + *asset;
        bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    }
    if (!bytes) {
        log::debug(kTarget, "stránka nenalezena: {}", uri ? uri : "");
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Soubor nenalezen");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    std::string mime = mime_type(*asset);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

gboolean on_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    w->shell->on_message(*w, value, reply);
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(nav);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const char* uri = webkit_uri_request_get_uri(request);
            if (uri && std::string_view(uri).starts_with(kPageOrigin)) {
                log::debug(kTarget, "navigace: {}", clip(uri));
                webkit_policy_decision_use(decision);
            } else {
                log::warn(kTarget, "navigace mimo aplikaci zablokována: {}", clip(uri ? uri : ""));
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // Our pages use no frames. A document in a subframe could reach the bridge (its
            // handler exists in every frame, and a page of ours can call its parent's), so
            // no subframe ever gets one.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
            const char* uri =
                webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            log::warn(kTarget, "podrámec zablokován: {}", clip(uri ? uri : ""));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    log::warn(kTarget, "webový proces okna {} skončil ({}), načítám stránku znovu", w->label,
              static_cast<int>(reason));
    std::string uri = std::string(kPageOrigin) + w->spec.page;
    webkit_web_view_load_uri(view, uri.c_str());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) {
        w->shell->on_page_loaded(*w, event == WEBKIT_LOAD_FINISHED);
    }
}

void on_show_cb(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    w->shell->on_window_shown(*w);
}

void on_hide_cb(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    w->shell->on_window_hidden(*w);
}

gboolean on_release_timer(gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    return w->shell->on_release_due(*w) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    return w->shell->on_delete(*w) ? TRUE : FALSE;
}

void on_destroy_cb(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    w->shell->on_window_destroyed(*w);
}

void on_emit_done(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value) g_object_unref(value);
    if (error) {
        log::debug(kTarget, "UI událost nedoručena: {}", error->message);
        g_error_free(error);
    }
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error) {
        log::debug(kTarget, "barevné schéma z portálu nelze přečíst: {}", error->message);
        g_error_free(error);
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    shell->apply_colour_scheme(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_portal_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant* params, gpointer data) {
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (std::strcmp(ns, "org.freedesktop.appearance") == 0 &&
        std::strcmp(key, "color-scheme") == 0) {
        static_cast<GtkShell*>(data)->apply_colour_scheme(value);
    }
    g_variant_unref(value);
}

}  // namespace

GtkShell::GtkShell(GApplication* app, const shell::AppConfig& config)
    : app_(app),
      config_(config),
      gui_thread_(std::this_thread::get_id()),
      notifier_(config.product, config.app_id, config.icon, [this](const std::string& uri) {
          if (auto error = open_uri(uri)) log::warn(kTarget, "adresu nelze otevřít: {}", *error);
      }) {}

bool GtkShell::post(std::function<void()> fn) {
    if (!loop_alive_.load()) return false;
    // An idle source rather than g_main_context_invoke: that would run fn at once when called
    // on the GUI thread, and callers rely on "later".
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new Posted{std::move(fn)}, free_posted);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
}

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

// ---- windows -------------------------------------------------------------------------------

GtkShell::Window* GtkShell::find_window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

bool GtkShell::has_window(std::string_view label) const {
    return find_window(label) != nullptr;
}

std::optional<std::string> GtkShell::create_window(const shell::WindowSpec& spec) {
    if (!on_gui_thread()) {
        post([this, spec] {
            if (auto e = create_window(spec))
                log::warn(kTarget, "okno {} nelze otevřít: {}", spec.label, *e);
        });
        return std::nullopt;
    }
    if (has_window(spec.label)) return fmt::format("Okno {} už existuje.", spec.label);
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = spec.label;
    w->spec = spec;

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = win;
    GtkWindow* gw = GTK_WINDOW(win);
    gtk_window_set_title(gw, spec.title.c_str());
    if (!config_.icon.rgba.empty()) {
        // The pixels stay in config_ for the life of the shell; the window keeps the pixbuf.
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(
            config_.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
            static_cast<int>(config_.icon.width), static_cast<int>(config_.icon.height),
            static_cast<int>(config_.icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(gw, icon);
        g_object_unref(icon);
    }
    gtk_window_set_default_size(gw, spec.width, spec.height);
    if (spec.min_size) {
        GdkGeometry hints{};
        hints.min_width = spec.min_size->first;
        hints.min_height = spec.min_size->second;
        gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(gw, spec.resizable);
    if (!spec.resizable) gtk_widget_set_size_request(win, spec.width, spec.height);
    gtk_window_set_decorated(gw, spec.decorated);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_keep_below(gw, FALSE);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    gtk_window_set_focus_on_map(gw, spec.focus_on_show);
    if (spec.position) {
        gtk_window_move(gw, spec.position->first, spec.position->second);
    } else {
        gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    }
    std::string role = "kelvarin-" + spec.label;
    gtk_window_set_role(gw, role.c_str());
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_cb), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy_cb), w.get());
    g_signal_connect(win, "show", G_CALLBACK(on_show_cb), w.get());
    g_signal_connect(win, "hide", G_CALLBACK(on_hide_cb), w.get());

    Window* raw = w.get();
    {
        std::lock_guard lock(windows_mutex_);
        windows_.emplace(spec.label, std::move(w));
    }
    log::debug(kTarget, "okno {} vytvořeno", spec.label);
    // Showing builds the page (on_window_shown); a hidden window costs no web process.
    if (spec.visible) gtk_widget_show(raw->window);
    return std::nullopt;
}

void GtkShell::build_page(Window& w) {
    if (!context_) {
        // One ephemeral context: WebKit keeps no website data of its own on disk.
        context_ = webkit_web_context_new_ephemeral();
        webkit_web_context_register_uri_scheme(context_, kScheme, serve_page, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    }
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kelvarin",
                                                                           nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::kelvarin", G_CALLBACK(on_message_cb),
                     &w);

    WebKitSettings* settings = webkit_settings_new();
    const char* devtools = std::getenv(kDevtoolsEnv);
    webkit_settings_set_enable_developer_extras(settings,
                                                devtools && std::strcmp(devtools, "1") == 0);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Simple pages: software drawing costs less than a GPU process and works everywhere.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                     "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    w.view = view;
    w.page_loaded = false;
    w.page_started = std::chrono::steady_clock::now();
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &w);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &w);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
    if (!w.spec.focus_on_show) gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    std::string uri = std::string(kPageOrigin) + w.spec.page;
    webkit_web_view_load_uri(view, uri.c_str());
    log::info(kTarget, "stránka okna {} se načítá ({})", w.label, uri);
}

void GtkShell::release_page(Window& w) {
    if (!w.view) return;
    GtkWidget* view = GTK_WIDGET(w.view);
    w.view = nullptr;
    w.page_loaded = false;
    // The window holds the only reference: the view, its content manager and its web
    // process go with it.
    gtk_widget_destroy(view);
    drop_unused_context();
    update_shown();
    log::info(kTarget, "stránka skrytého okna {} uvolněna", w.label);
}

void GtkShell::drop_unused_context() {
    if (!context_) return;
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, w] : windows_) {
            if (w->view) return;
        }
    }
    // Its network process ends with it; the next page makes a new one.
    g_object_unref(context_);
    context_ = nullptr;
}

void GtkShell::stop_release_timer(Window& w) {
    if (w.release_timer) g_source_remove(w.release_timer);
    w.release_timer = 0;
}

void GtkShell::on_window_shown(Window& w) {
    stop_release_timer(w);
    update_shown();
    if (!w.view) {
        build_page(w);  // on_page_loaded hands the fresh page to the application
    } else if (w.page_loaded && hooks_.on_page_shown) {
        hooks_.on_page_shown(w.label);
    }
}

void GtkShell::on_window_hidden(Window& w) {
    update_shown();
    if (!w.view || !w.spec.release_page_when_hidden || w.release_timer) return;
    const auto delay = std::max<std::int64_t>(w.spec.release_page_when_hidden->count(), 1);
    w.release_timer = g_timeout_add_seconds(static_cast<guint>(delay), on_release_timer, &w);
}

bool GtkShell::on_release_due(Window& w) {
    if (gtk_widget_get_visible(w.window) || !w.view) {
        w.release_timer = 0;
        return false;
    }
    if (hooks_.keep_hidden_page && hooks_.keep_hidden_page(w.label)) {
        log::debug(kTarget, "stránka skrytého okna {} ještě pracuje, nechávám ji", w.label);
        return true;
    }
    w.release_timer = 0;
    release_page(w);
    return false;
}

void GtkShell::on_page_loaded(Window& w, bool finished) {
    if (!finished && w.page_loaded) w.page_started = std::chrono::steady_clock::now();  // a reload
    if (finished && !w.page_loaded) {
        const auto took = std::chrono::steady_clock::now() - w.page_started;
        log::info(kTarget, "stránka okna {} načtena za {} ms", w.label,
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
    w.page_loaded = finished;
    update_shown();
    if (finished && gtk_widget_get_visible(w.window) && hooks_.on_page_shown)
        hooks_.on_page_shown(w.label);
}

void GtkShell::update_shown() {
    bool any = false;
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, w] : windows_)
            any = any || (w->view && gtk_widget_get_visible(w->window));
    }
    any_shown_.store(any);
}

bool GtkShell::on_delete(Window& window) {
    bool keep = hooks_.on_close_requested && hooks_.on_close_requested(window.label);
    return keep;
}

void GtkShell::on_window_destroyed(Window& window) {
    stop_release_timer(window);
    window.view = nullptr;  // destroyed with the window
    std::unique_ptr<Window> gone;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(window.label);
        if (it != windows_.end() && it->second.get() == &window) {
            gone = std::move(it->second);
            windows_.erase(it);
        }
    }
    update_shown();
    drop_unused_context();
    log::debug(kTarget, "okno {} zavřeno", window.label);
}

void GtkShell::show(std::string_view label) {
    on_gui([this, l = std::string(label)] {
        if (auto* w = find_window(l)) gtk_widget_show(w->window);
    });
}

void GtkShell::unminimize(std::string_view label) {
    on_gui([this, l = std::string(label)] {
        if (auto* w = find_window(l)) gtk_window_deiconify(GTK_WINDOW(w->window));
    });
}

void GtkShell::focus(std::string_view label) {
    on_gui([this, l = std::string(label)] {
        if (auto* w = find_window(l)) {
            guint32 time = gtk_get_current_event_time();
            if (time == GDK_CURRENT_TIME) {
                GdkWindow* gdk = gtk_widget_get_window(w->window);
                if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
            }
            gtk_window_present_with_time(GTK_WINDOW(w->window), time);
        }
    });
}

void GtkShell::hide(std::string_view label) {
    on_gui([this, l = std::string(label)] {
        if (auto* w = find_window(l)) gtk_widget_hide(w->window);
    });
}

void GtkShell::destroy(std::string_view label) {
    on_gui([this, l = std::string(label)] {
        if (auto* w = find_window(l)) gtk_widget_destroy(w->window);
    });
}

std::optional<shell::Monitor> GtkShell::primary_monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    return shell::Monitor{r.x, r.y, r.width, r.height, gdk_monitor_get_scale_factor(monitor)};
}

// ---- the bridge ----------------------------------------------------------------------------

void GtkShell::on_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
    if (!uri || !std::string_view(uri).starts_with(kPageOrigin)) {
        log::warn(kTarget, "zpráva odmítnuta: okno {} nezobrazuje stránku aplikace", window.label);
        GtkReply(*this, jsc_value_get_context(value), reply, "?").err(kBadMessage);
        return;
    }
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
    }
    auto message = app::Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
        !message["cmd"].is_string()) {
        GtkReply(*this, jsc_value_get_context(value), reply, "?").err(kBadMessage);
        return;
    }
    shell::Invocation inv;
    inv.window = window.label;
    inv.command = message["cmd"].get<std::string>();
    auto args = message.value("args", app::Json());
    inv.args_json = args.is_null() ? "{}" : app::write_json(args);
    inv.reply = std::make_unique<GtkReply>(*this, jsc_value_get_context(value), reply, inv.command);
    log::trace(kTarget, "příkaz {} z okna {}", clip(inv.command), window.label);
    bool taken = false;
    try {
        taken = hooks_.invoke && hooks_.invoke(inv);
    } catch (const std::exception& e) {
        log::error(kTarget, "příkaz {} skončil výjimkou: {}", inv.command, e.what());
        if (inv.reply) inv.reply->err(fmt::format("Operace se nedokončila: {}", e.what()));
        return;
    }
    if (!taken && inv.reply) inv.reply->err(fmt::format(shell::kUnknownCommand, inv.command));
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
    log::trace(kTarget, "UI událost {}: {}", event, clip(payload_json));
    post([this, event = std::string(event), payload = std::move(payload_json)]() mutable {
        deliver(std::move(event), std::move(payload), false);
    });
}

void GtkShell::emit_shown(std::string_view event, std::string payload_json) {
    // A hidden page gets nothing and costs nothing: not even the GUI thread wakes.
    if (!any_shown_.load()) return;
    log::trace(kTarget, "UI událost {}: {}", event, clip(payload_json));
    post([this, event = std::string(event), payload = std::move(payload_json)]() mutable {
        deliver(std::move(event), std::move(payload), true);
    });
}

void GtkShell::deliver(std::string event, std::string payload, bool shown_only) {
    std::vector<WebKitWebView*> views;
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, w] : windows_) {
            if (!w->view || (shown_only && !gtk_widget_get_visible(w->window))) continue;
            views.push_back(w->view);
        }
    }
    for (auto* view : views) {
        // The payload travels as an argument, never as source text.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "n", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(payload.c_str()));
        webkit_web_view_call_async_javascript_function(view, kEmitFunction, -1,
                                                       g_variant_builder_end(&b), nullptr, nullptr,
                                                       nullptr, on_emit_done, nullptr);
    }
}

// ---- notifications, opener, colour scheme ----------------------------------------------------

void GtkShell::notify(std::string_view title, std::string_view body, std::string_view link) {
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
    GError* error = nullptr;
    std::string u(uri);
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "neznámá chyba";
        if (error) g_error_free(error);
        return text;
    }
    return std::nullopt;
}

std::optional<std::string> GtkShell::open_path(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    auto result = open_uri(uri);
    g_free(uri);
    return result;
}

void GtkShell::follow_colour_scheme() {
    GDBusConnection* connection = bus();
    if (!connection) return;
    g_dbus_connection_signal_subscribe(connection, "org.freedesktop.portal.Desktop",
                                       "org.freedesktop.portal.Settings", "SettingChanged",
                                       "/org/freedesktop/portal/desktop", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, this, nullptr);
    g_dbus_connection_call(
        connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_portal_read, this);
}

void GtkShell::apply_colour_scheme(GVariant* value) {
    // Read() wraps the value in one more variant than SettingChanged does.
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        bool dark = g_variant_get_uint32(v) == 1;
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     dark ? TRUE : FALSE, nullptr);
        log::debug(kTarget, "barevné schéma: {}", dark ? "tmavé" : "světlé");
    }
    g_variant_unref(v);
}

// ---- lifecycle -------------------------------------------------------------------------------

void GtkShell::request_exit(int code) {
    bool posted = post([this, code] {
        bool prevent = false;
        if (hooks_.on_exit_requested) prevent = hooks_.on_exit_requested(code);
        if (!prevent) quit(code);
    });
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
