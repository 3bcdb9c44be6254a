// The page of a window and its lazy life: built when the window first comes on screen, let go
// a while after the window is hidden, and the web context shared by the pages ended with the
// last of them. Also what a page may do in its view: navigate within our origin only, no new
// windows, no subframes, no context menu.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gtk_shell.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/gtk/run.hpp"
#include "owned.hpp"
#include "scheme.hpp"
#include "text.hpp"

namespace kelvarin::gtk {

namespace {

constexpr const char* kTarget = log::target::kShell;

gboolean on_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    w->shell->on_message(*w, value, reply);
    // TRUE tells WebKit that the message is taken care of. The answer may come later, as GtkReply
    // holds its own reference to the reply.
    return TRUE;
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(nav);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const char* uri = webkit_uri_request_get_uri(request);
            // A request without an address is blocked like a foreign one.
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
            // The main document has already passed the navigation check above, so its response is
            // left to WebKit.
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
    // No view is handed back, so a script's request for a new window yields none.
    return nullptr;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    // TRUE suppresses the menu.
    return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    log::warn(kTarget, "webový proces okna {} skončil ({}), načítám stránku znovu", w->label,
              static_cast<int>(reason));
    // Reloads the window's configured page, not the address it had reached. The view and its
    // signal handlers survive the process, so the new load reports through on_load_changed as
    // usual.
    std::string uri = std::string(kPageOrigin) + w->spec.page;
    webkit_web_view_load_uri(view, uri.c_str());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    // The stages in between, such as a redirect or commit, do not change whether the page can take
    // events.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) {
        w->shell->on_page_loaded(*w, event == WEBKIT_LOAD_FINISHED);
    }
}

gboolean on_release_timer(gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    // When on_release_due returns false it has already zeroed release_timer, so stop_release_timer
    // never removes a source that GLib has dropped itself.
    return w->shell->on_release_due(*w) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// The bridge script in every page and the page's messages to the shell.
Ref<WebKitUserContentManager> new_content_manager(GtkShell::Window& w) {
    Ref<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    // Injected at document start so that the bridge exists before the page's own scripts run, and
    // in the top frame only.
    Owned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm.get(), script.get());
    script.reset();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "kelvarin",
                                                                           nullptr);
    // The signal detail after "::" must equal the registered handler name. The handler keeps a
    // plain pointer to the window, which must outlive the manager.
    g_signal_connect(ucm.get(), "script-message-with-reply-received::kelvarin",
                     G_CALLBACK(on_message_cb), &w);
    return ucm;
}

Ref<WebKitSettings> new_settings() {
    Ref<WebKitSettings> settings(webkit_settings_new());
    WebKitSettings* s = settings.get();
    const char* devtools = std::getenv(kDevtoolsEnv);
    // Only the exact value "1" counts; "true" or an unset variable leaves the inspector off.
    webkit_settings_set_enable_developer_extras(s, devtools && std::strcmp(devtools, "1") == 0);
    webkit_settings_set_javascript_can_access_clipboard(s, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    // Simple pages: software drawing costs less than a GPU process and works everywhere.
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

}  // namespace

// Call only while the window has no page: w.view is overwritten without a look at the old one.
void GtkShell::build_page(Window& w) {
    if (!context_) context_ = new_page_context();
    auto ucm = new_content_manager(w);
    auto settings = new_settings();
    // The web context and the content manager can be given only at construction, hence
    // g_object_new. The view takes its own references, so the local ones are dropped right after.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", ucm.get(), "settings",
                                              settings.get(), nullptr));
    ucm.reset();
    settings.reset();
    w.view = view;
    w.page_loaded = false;
    w.page_started = std::chrono::steady_clock::now();
    // Connected before the load starts, so that the policy check and the first load event are not
    // missed.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &w);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &w);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
    // Such a window's view never accepts keyboard focus.
    if (!w.spec.focus_on_show) gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
    // The new view's reference is floating; the container takes it over, which makes the window
    // the owner.
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    std::string uri = std::string(kPageOrigin) + w.spec.page;
    webkit_web_view_load_uri(view, uri.c_str());
    log::info(kTarget, "stránka okna {} se načítá ({})", w.label, uri);
}

void GtkShell::release_page(Window& w) {
    if (!w.view) return;
    GtkWidget* view = GTK_WIDGET(w.view);
    // Cleared before the widget is destroyed, so that drop_unused_context and update_shown no
    // longer count this page.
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
        // The lock covers the scan only; the context is released after it.
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, w] : windows_) {
            if (w->view) return;
        }
    }
    // Its network process ends with it; the next page makes a new one.
    context_.reset();
}

void GtkShell::stop_release_timer(Window& w) {
    // GLib complains about removing an unknown source id, so 0 stands for no timer.
    if (w.release_timer) g_source_remove(w.release_timer);
    w.release_timer = 0;
}

void GtkShell::on_window_shown(Window& w) {
    // Comes first, so a window shown again before the countdown ends keeps its page and state.
    stop_release_timer(w);
    update_shown();
    // Three cases: no page builds one, a loaded page is announced at once, and a page still
    // loading is left for on_page_loaded to announce.
    if (!w.view) {
        build_page(w);  // on_page_loaded hands the fresh page to the application
    } else if (w.page_loaded && hooks_.on_page_shown) {
        hooks_.on_page_shown(w.label);
    }
}

void GtkShell::on_window_hidden(Window& w) {
    update_shown();
    // A window without a release delay keeps its page for good. A countdown already running is not
    // restarted by a second hide.
    if (!w.view || !w.spec.release_page_when_hidden || w.release_timer) return;
    // At least one second: 0 and negative delays become 1, where a negative one cast to unsigned
    // would become a huge wait.
    const auto delay = std::max<std::int64_t>(w.spec.release_page_when_hidden->count(), 1);
    w.release_timer = g_timeout_add_seconds(static_cast<guint>(delay), on_release_timer, &w);
}

bool GtkShell::on_release_due(Window& w) {
    // The source ends with the false returned here, so its id must be forgotten too.
    if (gtk_widget_get_visible(w.window) || !w.view) {
        w.release_timer = 0;
        return false;
    }
    // Returning true repeats the same interval: with a delay of 60 seconds, a page busy at 60 is
    // asked about again at 120.
    if (hooks_.keep_hidden_page && hooks_.keep_hidden_page(w.label)) {
        log::debug(kTarget, "stránka skrytého okna {} ještě pracuje, nechávám ji", w.label);
        return true;
    }
    w.release_timer = 0;
    release_page(w);
    return false;
}

void GtkShell::on_page_loaded(Window& w, bool finished) {
    // On a first load page_loaded is still false, so the clock keeps the start set in build_page
    // and the logged time includes setting up the view.
    if (!finished && w.page_loaded) w.page_started = std::chrono::steady_clock::now();  // a reload
    if (finished && !w.page_loaded) {
        const auto took = std::chrono::steady_clock::now() - w.page_started;
        log::info(kTarget, "stránka okna {} načtena za {} ms", w.label,
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
    w.page_loaded = finished;
    update_shown();
    // A page that finishes while hidden is not announced here; on_window_shown does it at the next
    // showing, since page_loaded is then true.
    if (finished && gtk_widget_get_visible(w.window) && hooks_.on_page_shown)
        hooks_.on_page_shown(w.label);
}

// A page still loading counts as shown. The flag is a snapshot that other threads read without the
// lock, so it must be refreshed whenever a window's visibility or page changes; deliver() checks
// visibility again on the GUI thread.
void GtkShell::update_shown() {
    bool any = false;
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, w] : windows_)
            any = any || (w->view && gtk_widget_get_visible(w->window));
    }
    any_shown_.store(any);
}

}  // namespace kelvarin::gtk
