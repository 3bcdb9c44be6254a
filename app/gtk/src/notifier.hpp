// Desktop notifications through org.freedesktop.Notifications: the program's own icon in each,
// the daemon's capabilities asked once (notes wait until they are known), and a default action
// that opens a notification's link where the daemon offers actions, on a click that the
// daemon itself reports. GUI thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include <gio/gio.h>

#include "kelvarin/app/shell.hpp"
#include "owned.hpp"

namespace kelvarin::gtk {

class Notifier {
  public:
    struct Note {
        std::string title;
        std::string body;
        std::string link;  // opened by the default action; empty: none
    };
    using Open = std::function<void(const std::string& uri)>;

    Notifier(std::string app_name, std::string desktop_entry, shell::RgbaImage icon, Open open);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void send(GDBusConnection* bus, Note note);

    // Called back by the bus (private to the callbacks in the source file).
    void on_capabilities(GDBusConnection* bus, bool markup, bool actions);
    void on_shown(std::uint32_t id, std::string link);
    void on_signal(const char* sender, const char* name, GVariant* parameters);
    // The unique name that owns the daemon's well-known name now; nullptr: none.
    void on_owner(const char* owner);

  private:
    void watch(GDBusConnection* bus);
    GVariant* icon_hint() const;

    std::string app_name_;
    std::string desktop_entry_;
    shell::RgbaImage icon_;
    Open open_;

    enum class Caps { Unknown, Asking, Known };
    Caps caps_ = Caps::Unknown;
    bool markup_ = false;
    bool actions_ = false;
    std::deque<Note> pending_;
    // Notifications on screen that a click opens, by the daemon's id.
    std::map<std::uint32_t, std::string> links_;
    Ref<GDBusConnection> watched_;
    unsigned name_watch_ = 0;
    std::string owner_;  // the daemon's unique name; empty: not known (yet)
    unsigned subscription_ = 0;
};

}  // namespace kelvarin::gtk
