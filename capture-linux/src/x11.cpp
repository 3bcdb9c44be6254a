#include "x11.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "kelvarin/core/utf8.hpp"

namespace kelvarin::capture {

namespace {

namespace txt = session_text;

// 32-bit units: at most 4096 bytes of any property.
constexpr std::uint32_t kPropertyLengthUnits = 1024;
constexpr std::uint32_t kAtomWmName = 39;
constexpr std::uint32_t kAtomWmClass = 67;
constexpr std::uint32_t kAtomString = 31;
constexpr std::uint32_t kAtomWindow = 33;
constexpr std::string_view kNoClientList =
    "správce oken nehlásí _NET_CLIENT_LIST (nepodporuje EWMH)";

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

std::string connection_error_text(int code) {
    const char* display = std::getenv("DISPLAY");
    const std::string shown = display ? fmt::format("DISPLAY={}", utf8::lossy(display))
                                      : std::string("DISPLAY není nastaveno");
    switch (code) {
        case XCB_CONN_ERROR:
            return fmt::format("spojení selhalo ({})", shown);
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "nepodporované rozšíření";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "nedostatek paměti";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "příliš dlouhý požadavek";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return fmt::format("neplatný název displeje ({})", shown);
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return fmt::format("neplatná obrazovka ({})", shown);
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            return "předání deskriptoru selhalo";
        default:
            return fmt::format("chyba spojení {}", code);
    }
}

std::vector<std::uint32_t> window_ids(const std::optional<X11Property>& prop) {
    std::vector<std::uint32_t> ids;
    if (!prop || prop->format != 32) return ids;
    ids.resize(prop->value.size() / 4);
    if (!ids.empty()) std::memcpy(ids.data(), prop->value.data(), ids.size() * 4);
    return ids;
}

std::string app_id_of(const std::optional<X11Property>& wm_class) {
    if (!wm_class) return {};
    const std::string text = utf8::lossy(wm_class->value);
    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    while (true) {
        const auto nul = rest.find('\0');
        const auto piece = rest.substr(0, nul);
        if (!piece.empty()) pieces.push_back(piece);
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    if (pieces.size() >= 2) return utf8::ascii_lower(pieces[1]);
    if (pieces.size() == 1) return utf8::ascii_lower(pieces[0]);
    return {};
}

}  // namespace

void XcbConnectionClose::operator()(xcb_connection_t* c) const {
    if (c != nullptr) xcb_disconnect(c);
}

namespace {

xcb_get_property_cookie_t request_property(xcb_connection_t* conn, std::uint32_t window,
                                           std::uint32_t property, std::uint32_t type) {
    return xcb_get_property(conn, 0, window, property, type, 0, kPropertyLengthUnits);
}

// Asks for the property changes of a window, or stops asking; its error, if any, is kept for
// xcb_request_check and never reaches the event queue.
xcb_void_cookie_t select_property_changes(xcb_connection_t* conn, std::uint32_t window, bool on) {
    const std::uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : XCB_EVENT_MASK_NO_EVENT;
    return xcb_change_window_attributes_checked(conn, window, XCB_CW_EVENT_MASK, &mask);
}

// Takes the error of a checked request without a reply, if it has one (a BadWindow of a window
// that is gone is no fault).
void collect_error(xcb_connection_t* conn, xcb_void_cookie_t cookie) {
    XcbReply<xcb_generic_error_t> ignored(xcb_request_check(conn, cookie));
}

std::optional<X11Property> take_property(xcb_connection_t* conn, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* err = nullptr;
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn, cookie, &err));
    if (err != nullptr) {
        std::free(err);
        return std::nullopt;
    }
    if (!reply) return std::nullopt;
    X11Property prop;
    prop.format = reply->format;
    const int len = xcb_get_property_value_length(reply.get());
    if (len > 0) {
        const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
        prop.value.assign(data, static_cast<std::size_t>(len));
    }
    return prop;
}

}  // namespace

std::optional<X11Property> get_window_property(xcb_connection_t* conn, std::uint32_t window,
                                               std::uint32_t property, std::uint32_t type) {
    return take_property(conn, request_property(conn, window, property, type));
}

std::expected<X11Titles, std::string> connect_x11_titles(std::chrono::seconds kept_life) {
    int screen_number = 0;
    XcbConnection conn(xcb_connect(nullptr, &screen_number));
    if (!conn || xcb_connection_has_error(conn.get()) != 0) {
        const int code = conn ? xcb_connection_has_error(conn.get()) : XCB_CONN_ERROR;
        return std::unexpected(
            fmt::format("k X serveru se nelze připojit: {}", connection_error_text(code)));
    }
    const xcb_setup_t* setup = xcb_get_setup(conn.get());
    auto screens = xcb_setup_roots_iterator(setup);
    if (screen_number < 0 || screen_number >= screens.rem)
        return std::unexpected("X server nemá obrazovku");
    for (int i = 0; i < screen_number; ++i)
        xcb_screen_next(&screens);

    X11Titles titles;
    titles.root_ = screens.data->root;
    titles.kept_life_ = kept_life;

    // Heard from before the first scan reads the root's lists, so no change of them is missed;
    // checked once the atom replies below have come, which costs no round trip of its own.
    const auto root_selected = select_property_changes(conn.get(), titles.root_, true);

    const std::pair<std::string_view, std::uint32_t X11Titles::*> atoms[] = {
        {"_NET_CLIENT_LIST", &X11Titles::net_client_list_},
        {"_NET_CLIENT_LIST_STACKING", &X11Titles::net_client_list_stacking_},
        {"_NET_ACTIVE_WINDOW", &X11Titles::net_active_window_},
        {"_NET_WM_NAME", &X11Titles::net_wm_name_},
        {"UTF8_STRING", &X11Titles::utf8_string_},
    };
    xcb_intern_atom_cookie_t cookies[std::size(atoms)];
    for (std::size_t i = 0; i < std::size(atoms); ++i)
        cookies[i] =
            xcb_intern_atom(conn.get(), 0, static_cast<std::uint16_t>(atoms[i].first.size()),
                            atoms[i].first.data());
    for (std::size_t i = 0; i < std::size(atoms); ++i) {
        xcb_generic_error_t* err = nullptr;
        XcbReply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(conn.get(), cookies[i], &err));
        if (!reply || err != nullptr) {
            std::string why = err != nullptr
                                  ? fmt::format("X chyba {}", static_cast<int>(err->error_code))
                                  : connection_error_text(xcb_connection_has_error(conn.get()));
            std::free(err);
            // Collect the remaining replies before the connection closes.
            xcb_discard_reply(conn.get(), root_selected.sequence);
            for (std::size_t k = i + 1; k < std::size(atoms); ++k)
                xcb_discard_reply(conn.get(), cookies[k].sequence);
            return std::unexpected(fmt::format("atom {} nelze získat: {}", atoms[i].first, why));
        }
        titles.*(atoms[i].second) = reply->atom;
    }
    if (XcbReply<xcb_generic_error_t> err(xcb_request_check(conn.get(), root_selected)); err)
        return std::unexpected(fmt::format("změny kořenového okna nelze sledovat: X chyba {}",
                                           static_cast<int>(err->error_code)));
    titles.conn_ = std::move(conn);
    return titles;
}

X11Titles::Traffic X11Titles::traffic() const {
    xcb_flush(conn_.get());
    return {xcb_total_written(conn_.get()), xcb_total_read(conn_.get())};
}

std::expected<std::vector<WindowInfo>, std::string> X11Titles::windows() {
    const auto now = std::chrono::steady_clock::now();
    // The events are taken also when the answer is old anyway: the scan below sees their changes.
    bool outdated = take_events();
    outdated = outdated || !kept_ || now - kept_since_ >= kept_life_;
    // A broken connection is never kept: every call reports it afresh.
    if (!outdated && xcb_connection_has_error(conn_.get()) == 0) return *kept_;
    kept_ = scan();
    kept_since_ = now;
    if (xcb_connection_has_error(conn_.get()) != 0) {
        auto lost = std::move(*kept_);
        kept_.reset();
        return lost;
    }
    return *kept_;
}

bool X11Titles::unchanged() {
    if (!kept_ || xcb_connection_has_error(conn_.get()) != 0) return false;
    if (take_events()) {
        // The next `windows()` scans: the events are taken and would not tell it again.
        kept_.reset();
        return false;
    }
    return std::chrono::steady_clock::now() - kept_since_ < kept_life_;
}

bool X11Titles::take_events() {
    bool outdated = false;
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(conn_.get())}) {
        const std::uint8_t type = event->response_type & 0x7f;  // without the SendEvent bit
        if (type == XCB_MAPPING_NOTIFY) continue;               // sent to every client unasked
        if (type != XCB_PROPERTY_NOTIFY) {
            // Nothing else is asked for, and every error is collected by its request: rescan
            // rather than guess what an unforeseen one means.
            outdated = true;
            continue;
        }
        const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (p->window == root_)
            outdated = outdated || p->atom == net_client_list_ ||
                       p->atom == net_client_list_stacking_ || p->atom == net_active_window_;
        else
            // Other properties (_NET_WM_USER_TIME on every key press, _NET_WM_STATE, …) cannot
            // change the answer. Windows that have left the lists are heard no longer.
            outdated = outdated || p->atom == net_wm_name_ || p->atom == kAtomWmName ||
                       p->atom == kAtomWmClass;
    }
    return outdated;
}

std::expected<std::vector<WindowInfo>, std::string> X11Titles::scan() {
    // All requests of a stage go out before the first reply is read: a scan costs two round
    // trips to the X server however many windows there are.
    xcb_connection_t* c = conn_.get();
    const auto stacking = request_property(c, root_, net_client_list_stacking_, kAtomWindow);
    const auto client_list = request_property(c, root_, net_client_list_, kAtomWindow);
    const auto active_window = request_property(c, root_, net_active_window_, kAtomWindow);
    auto ids = window_ids(take_property(c, stacking));
    auto listed = take_property(c, client_list);
    if (ids.empty()) ids = window_ids(listed);
    const auto active_ids = window_ids(take_property(c, active_window));
    if (ids.empty()) return std::unexpected(std::string(kNoClientList));

    std::optional<std::uint32_t> active;
    if (!active_ids.empty() && active_ids.front() != 0) active = active_ids.front();

    std::vector<std::uint32_t> heard = ids;
    std::sort(heard.begin(), heard.end());
    heard.erase(std::unique(heard.begin(), heard.end()), heard.end());
    std::vector<std::uint32_t> departed;
    std::set_difference(selected_.begin(), selected_.end(), heard.begin(), heard.end(),
                        std::back_inserter(departed));
    // Windows off the lists are no longer heard; most are gone already (BadWindow, collected).
    std::vector<xcb_void_cookie_t> unselected;
    unselected.reserve(departed.size());
    for (const std::uint32_t id : departed)
        unselected.push_back(select_property_changes(c, id, false));

    // Each window is selected on before its properties are read: the server handles our
    // requests in order, so a change after the read always sends us an event. Selected again
    // on every scan, as an id may have been freed and taken by a new window meanwhile.
    struct Cookies {
        xcb_void_cookie_t selected;
        xcb_get_property_cookie_t name, legacy, wm_class;
    };
    std::vector<Cookies> cookies;
    cookies.reserve(ids.size());
    for (const std::uint32_t id : ids) {
        cookies.push_back({select_property_changes(c, id, true),
                           request_property(c, id, net_wm_name_, utf8_string_),
                           request_property(c, id, kAtomWmName, kAtomString),
                           request_property(c, id, kAtomWmClass, kAtomString)});
    }
    selected_ = std::move(heard);

    // A property request follows every select, so checking one waits for no extra round trip.
    for (const auto cookie : unselected)
        collect_error(c, cookie);
    std::vector<WindowInfo> result;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Every reply and error is taken, also of a window that is skipped or gone, so none is
        // left queued.
        collect_error(c, cookies[i].selected);
        auto name = take_property(c, cookies[i].name);
        auto legacy = take_property(c, cookies[i].legacy);
        auto wm_class = take_property(c, cookies[i].wm_class);
        std::string title;
        if (name && !name->value.empty())
            title = utf8::lossy(name->value);
        else if (legacy && !legacy->value.empty())
            title = txt::latin1_to_utf8(legacy->value);
        else
            continue;
        if (txt::is_blank(title)) continue;
        WindowInfo w;
        w.title = std::move(title);
        w.app_id = app_id_of(wm_class);
        w.source = std::string(kName);
        w.active = active && *active == ids[i];
        w.active_known = true;
        result.push_back(std::move(w));
    }
    return result;
}

}  // namespace kelvarin::capture
