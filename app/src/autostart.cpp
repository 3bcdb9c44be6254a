#include "kelvarin/app/autostart.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "autostart_default.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/core/fd.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/private_files.hpp"
#include "paths.hpp"

namespace kelvarin::app {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
constexpr const char* kTarget = log::target::kApp;

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string desktop_exec_quote(std::string_view arg) {
    std::string exec;
    const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
    if (quote) exec.push_back('"');
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec.push_back('\\');
        if (c == '%') exec.push_back('%');
        exec.push_back(c);
    }
    if (quote) exec.push_back('"');
    // The key-file level: a value's own escapes.
    std::string value;
    for (char c : exec) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value.push_back(c);
        }
    }
    return value;
}

Autostart::Autostart(std::filesystem::path entry_file, std::filesystem::path program,
                     std::vector<std::string> args)
    : entry_file_(std::move(entry_file)), program_(std::move(program)), args_(std::move(args)) {}

std::filesystem::path Autostart::default_entry_file() {
    return config_home() / "autostart" / kAutostartFileName;
}

std::filesystem::path Autostart::running_program() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "kelvarin-recorder";
    std::string text = exe.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return text;
}

std::string Autostart::entry_text() const {
    std::string exec = desktop_exec_quote(program_.string());
    for (const auto& a : args_)
        exec += " " + desktop_exec_quote(a);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kelvarin Recorder\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> Autostart::enable() {
    const auto dir = entry_file_.parent_path();
    // Created 0700 whatever the umask: another user who could write here could add a login
    // entry of their own.
    if (auto d = create_private_dirs(dir); !d)
        return "adresář " + dir.string() + " nelze vytvořit: " + d.error().display();
    std::string tmp = (dir / ("." + entry_file_.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return "soubor v " + dir.string() + " nelze vytvořit: " + errno_text(errno);
    const std::string text = entry_text();
    if (::fchmod(fd.get(), 0644) != 0 || !write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return entry_file_.string() + " nelze zapsat: " + errno_text(err);
    }
    fd.reset();
    if (::rename(tmp.c_str(), entry_file_.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return entry_file_.string() + " nelze zapsat: " + errno_text(err);
    }
    return std::nullopt;
}

std::optional<std::string> Autostart::disable() {
    if (::unlink(entry_file_.c_str()) != 0 && errno != ENOENT) {
        return entry_file_.string() + " nelze smazat: " + errno_text(errno);
    }
    return std::nullopt;
}

std::expected<bool, std::string> Autostart::is_enabled() const {
    struct stat st {};
    if (::stat(entry_file_.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return std::unexpected(entry_file_.string() + ": " + errno_text(errno));
    }
    return S_ISREG(st.st_mode);
}

bool autostart_enabled(App& app) {
    auto r = app.autostart().is_enabled();
    return r && *r;
}

std::optional<std::string> apply_autostart(App& app, bool enabled) {
    auto& component = app.autostart();
    auto err = enabled ? component.enable() : component.disable();
    if (err) return "Spuštění po přihlášení se nepodařilo nastavit: " + *err;
    if (auto state = app.try_app_state()) state->autostart.exchange(autostart_enabled(app));
    return std::nullopt;
}

void mark_autostart_defaulted(const QueueDb& db) {
    if (auto r = set_setting(db, "autostart_defaulted", "1"); !r) {
        log::warn(kTarget, "příznak výchozího autostartu nelze uložit: {}", r.error().display());
    }
}

void default_autostart_once(App& app) {
    auto state = app.try_app_state();
    if (!state) return;
    if (auto v = get_setting(state->db, "autostart_defaulted"); v && *v) return;
    if (state->autostart.load()) {
        mark_autostart_defaulted(state->db);
        return;
    }
    if (auto err = apply_autostart(app, true)) {
        log::warn(kTarget, "spuštění po přihlášení nelze zapnout: {}", *err);
        return;
    }
    log::info(kTarget, "spuštění po přihlášení zapnuto (výchozí nastavení)");
    mark_autostart_defaulted(state->db);
    refresh_tray(app);
}

}  // namespace kelvarin::app
