// The bridge: commands a page sends through its "kelvarin" message handler, the replies to
// them, and the UI events delivered to the pages.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gtk_shell.hpp"
#include "kelvarin/app/json.hpp"
#include "kelvarin/core/log.hpp"
#include "owned.hpp"
#include "text.hpp"

namespace kelvarin::gtk {

namespace {

constexpr const char* kTarget = log::target::kShell;
constexpr const char* kLostReply = "Operace se nedokončila: odpověď se ztratila";
constexpr const char* kBadMessage = "Neplatný požadavek stránky.";

using MessageReply = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// The answer to one page invocation; WebKit objects are only touched on the GUI thread.
class GtkReply final : public shell::Reply {
  public:
    GtkReply(GtkShell& shell, JSCContext* context, WebKitScriptMessageReply* reply,
             std::string command)
        : shell_(shell),
          context_(add_ref(context)),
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
        // The references travel as plain pointers and are taken back on the GUI thread: a post
        // that never runs leaks them rather than releasing them off that thread.
        auto deliver = [reply = reply_.release(), ctx = context_.release(),
                        envelope = std::move(envelope)] {
            MessageReply owned_reply(reply);
            Ref<JSCContext> owned_ctx(ctx);
            // A string value: the bridge parses it (a returned error message would reach the
            // page as an Error object, not as the bare text).
            Ref<JSCValue> value(jsc_value_new_string(ctx, envelope.c_str()));
            webkit_script_message_reply_return_value(reply, value.get());
        };
        if (shell_.on_gui_thread()) {
            deliver();
        } else {
            shell_.post(std::move(deliver));  // once the loop is gone, the page is gone too
        }
    }

    GtkShell& shell_;
    Ref<JSCContext> context_;
    MessageReply reply_;
    std::string command_;
    bool answered_ = false;
};

void on_emit_done(GObject* source, GAsyncResult* result, gpointer) {
    Error error;
    Ref<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(source), result, error.out()));
    if (error) log::debug(kTarget, "UI událost nedoručena: {}", error->message);
}

}  // namespace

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
        // A tick that missed its page is followed by the next one; for it the answer is not
        // even taken back (which would cost the program a script value per tick).
        webkit_web_view_call_async_javascript_function(
            view, kEmitFunction, -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
            shown_only ? nullptr : on_emit_done, nullptr);
    }
}

}  // namespace kelvarin::gtk
