#include "wlr.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>
#include <wayland-client.h>

#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"
#include "wlr-foreign-toplevel-client.h"

namespace kelvarin::capture {

namespace {

namespace txt = session_text;

constexpr std::string_view kTarget = log::target::kTitles;
constexpr std::string_view kManagerInterface = "zwlr_foreign_toplevel_manager_v1";
constexpr std::uint32_t kStateActivated = ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;

struct DisplayClose {
    void operator()(wl_display* d) const {
        if (d != nullptr) wl_display_disconnect(d);
    }
};
struct RegistryDestroy {
    void operator()(wl_registry* r) const {
        if (r != nullptr) wl_registry_destroy(r);
    }
};
struct ManagerDestroy {
    void operator()(zwlr_foreign_toplevel_manager_v1* m) const {
        if (m != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m));
    }
};
struct HandleDestroy {
    void operator()(zwlr_foreign_toplevel_handle_v1* h) const {
        if (h != nullptr) zwlr_foreign_toplevel_handle_v1_destroy(h);
    }
};
using Display = std::unique_ptr<wl_display, DisplayClose>;
using Registry = std::unique_ptr<wl_registry, RegistryDestroy>;
using Manager = std::unique_ptr<zwlr_foreign_toplevel_manager_v1, ManagerDestroy>;
using Handle = std::unique_ptr<zwlr_foreign_toplevel_handle_v1, HandleDestroy>;

struct Global {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
               std::uint32_t version) {
    static_cast<std::vector<Global>*>(data)->push_back({name, interface ? interface : "", version});
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

std::string os_text(int err) {
    return std::strerror(err != 0 ? err : EPROTO);
}

// The connection rule of the environment; libwayland alone would fall back to "wayland-0".
std::expected<Display, std::string> connect_display() {
    const char* socket = std::getenv("WAYLAND_SOCKET");
    const char* name = nullptr;
    if (socket == nullptr || *socket == '\0') {
        name = std::getenv("WAYLAND_DISPLAY");
        if (name == nullptr || *name == '\0')
            return std::unexpected("WAYLAND_DISPLAY není nastaveno");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (name[0] != '/' && (runtime == nullptr || *runtime == '\0'))
            return std::unexpected("XDG_RUNTIME_DIR není nastaveno");
    }
    errno = 0;
    Display display(wl_display_connect(name));
    if (!display) return std::unexpected(os_text(errno));
    return display;
}

int display_error(wl_display* d) {
    const int err = wl_display_get_error(d);
    return err != 0 ? err : errno;
}

}  // namespace

struct WlrTitles::State {
    struct Toplevel {
        Handle handle;
        ToplevelEntry entry;
    };

    Display display;
    Registry registry;
    std::vector<Global> globals;
    Manager manager;
    std::uint32_t version = 0;
    std::unordered_map<std::uint32_t, Toplevel> toplevels;
    bool finished = false;

    ToplevelEntry* entry_of(zwlr_foreign_toplevel_handle_v1* h) {
        auto it = toplevels.find(wl_proxy_get_id(reinterpret_cast<wl_proxy*>(h)));
        return it == toplevels.end() ? nullptr : &it->second.entry;
    }
};

namespace {

using State = WlrTitles::State;

void on_title(void* data, zwlr_foreign_toplevel_handle_v1* h, const char* title) {
    if (auto* e = static_cast<State*>(data)->entry_of(h))
        e->title = utf8::lossy(title ? title : "");
}
void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1* h, const char* app_id) {
    if (auto* e = static_cast<State*>(data)->entry_of(h))
        e->app_id = utf8::ascii_lower(utf8::lossy(app_id ? app_id : ""));
}
void on_output_enter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void on_output_leave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void on_state(void* data, zwlr_foreign_toplevel_handle_v1* h, wl_array* states) {
    auto* e = static_cast<State*>(data)->entry_of(h);
    if (e == nullptr) return;
    bool activated = false;
    if (states != nullptr) {
        const std::size_t n = states->size / sizeof(std::uint32_t);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t v = 0;
            std::memcpy(&v, static_cast<const char*>(states->data) + i * sizeof v, sizeof v);
            if (v == kStateActivated) activated = true;
        }
    }
    e->activated = activated;
}
void on_done(void*, zwlr_foreign_toplevel_handle_v1*) {}
void on_closed(void* data, zwlr_foreign_toplevel_handle_v1* h) {
    // Erasing the entry destroys the handle: the compositor expects that of a closed one.
    static_cast<State*>(data)->toplevels.erase(wl_proxy_get_id(reinterpret_cast<wl_proxy*>(h)));
}
void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
constexpr zwlr_foreign_toplevel_handle_v1_listener kHandleListener = {
    on_title, on_app_id, on_output_enter, on_output_leave, on_state, on_done, on_closed, on_parent};

void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                 zwlr_foreign_toplevel_handle_v1* h) {
    auto* state = static_cast<State*>(data);
    if (h == nullptr) return;
    const std::uint32_t id = wl_proxy_get_id(reinterpret_cast<wl_proxy*>(h));
    if (auto old = state->toplevels.find(id); old != state->toplevels.end()) {
        // The id now belongs to the new object; destroying the stale proxy would unmap it.
        (void)old->second.handle.release();
        state->toplevels.erase(old);
    }
    state->toplevels.emplace(id, State::Toplevel{Handle(h), {}});
    zwlr_foreign_toplevel_handle_v1_add_listener(h, &kHandleListener, state);
}
void on_finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
    auto* state = static_cast<State*>(data);
    state->finished = true;
    state->toplevels.clear();
    state->manager.reset();
}
constexpr zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {on_toplevel, on_finished};

}  // namespace

bool probe_wlr_toplevel() {
    auto display = connect_display();
    if (!display) {
        log::debug(kTarget, "k Waylandu se nelze připojit: {}", display.error());
        return false;
    }
    std::vector<Global> globals;
    Registry registry(wl_display_get_registry(display->get()));
    if (!registry) {
        log::debug(kTarget, "kompozitor neodpověděl: {}", os_text(display_error(display->get())));
        return false;
    }
    wl_registry_add_listener(registry.get(), &kRegistryListener, &globals);
    if (wl_display_roundtrip(display->get()) < 0) {
        log::debug(kTarget, "kompozitor neodpověděl: {}", os_text(display_error(display->get())));
        return false;
    }
    for (const auto& g : globals)
        if (g.interface == kManagerInterface) return true;
    return false;
}

WlrTitles::WlrTitles(std::unique_ptr<State> state) : state_(std::move(state)) {}
WlrTitles::WlrTitles(WlrTitles&&) noexcept = default;
WlrTitles& WlrTitles::operator=(WlrTitles&&) noexcept = default;
WlrTitles::~WlrTitles() = default;

std::uint32_t WlrTitles::bound_version() const {
    return state_ ? state_->version : 0;
}
std::size_t WlrTitles::handle_count() const {
    return state_ ? state_->toplevels.size() : 0;
}

std::expected<WlrTitles, std::string> connect_wlr_titles() {
    auto display = connect_display();
    if (!display)
        return std::unexpected(
            fmt::format("ke kompozitoru se nelze připojit: {}", display.error()));
    auto state = std::make_unique<State>();
    state->display = std::move(*display);
    wl_display* d = state->display.get();
    state->registry.reset(wl_display_get_registry(d));
    if (!state->registry)
        return std::unexpected(
            fmt::format("kompozitor neodpověděl: {}", os_text(display_error(d))));
    wl_registry_add_listener(state->registry.get(), &kRegistryListener, &state->globals);
    if (wl_display_roundtrip(d) < 0)
        return std::unexpected(
            fmt::format("kompozitor neodpověděl: {}", os_text(display_error(d))));

    const Global* manager = nullptr;
    for (const auto& g : state->globals) {
        if (g.interface == kManagerInterface) {
            manager = &g;
            break;
        }
    }
    if (manager == nullptr)
        return std::unexpected(
            "kompozitor nenabízí wlr-foreign-toplevel-management (GNOME ani KDE ho "
            "neimplementují)");
    if (manager->version == 0)
        return std::unexpected("wlr-foreign-toplevel nelze navázat: kompozitor nabízí verzi 0");
    state->version = std::min(manager->version, WlrTitles::kMaxVersion);
    state->manager.reset(static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(state->registry.get(), manager->name,
                         &zwlr_foreign_toplevel_manager_v1_interface, state->version)));
    if (!state->manager)
        return std::unexpected(
            fmt::format("wlr-foreign-toplevel nelze navázat: {}", os_text(display_error(d))));
    zwlr_foreign_toplevel_manager_v1_add_listener(state->manager.get(), &kManagerListener,
                                                  state.get());

    WlrTitles titles(std::move(state));
    // The first round trip brings the existing windows, the second their titles and states.
    if (auto r = titles.roundtrip(); !r) return std::unexpected(r.error());
    if (auto r = titles.roundtrip(); !r) return std::unexpected(r.error());
    return titles;
}

std::expected<void, std::string> WlrTitles::roundtrip() {
    if (!state_) return std::unexpected("kompozitor ukončil wlr-foreign-toplevel");
    wl_display* d = state_->display.get();
    if (wl_display_flush(d) < 0 && errno != EAGAIN)
        return std::unexpected(fmt::format("Wayland: zápis selhal: {}", os_text(display_error(d))));
    if (wl_display_roundtrip(d) < 0)
        return std::unexpected(
            fmt::format("Wayland: kompozitor neodpověděl: {}", os_text(display_error(d))));
    if (wl_display_dispatch_pending(d) < 0)
        return std::unexpected(
            fmt::format("Wayland: kompozitor neodpověděl: {}", os_text(display_error(d))));
    // Handlers may have queued requests (destroying closed handles): send them now.
    if (wl_display_flush(d) < 0 && errno != EAGAIN)
        return std::unexpected(fmt::format("Wayland: zápis selhal: {}", os_text(display_error(d))));
    if (state_->finished) return std::unexpected("kompozitor ukončil wlr-foreign-toplevel");
    return {};
}

std::expected<std::vector<WindowInfo>, std::string> WlrTitles::windows() {
    if (auto r = roundtrip(); !r) return std::unexpected(r.error());
    std::vector<WindowInfo> result;
    for (const auto& [id, top] : state_->toplevels) {
        const auto& e = top.entry;
        if (txt::is_blank(e.title)) continue;
        result.push_back({e.title, e.app_id, std::string(kName), e.activated, true});
    }
    return result;
}

}  // namespace kelvarin::capture
