// The login-autostart entry: a desktop entry in the user's autostart directory that starts
// the program minimized at login. Enabled means the entry file exists.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::app {

inline constexpr const char* kAutostartFileName = "kelvarin-recorder.desktop";
inline constexpr const char* kMinimizedArg = "--minimized";

// One argument of an Exec line, quoted as desktop entries require: double quotes around an
// argument holding a reserved character, `"` ` $ \ escaped inside them, every backslash
// doubled once more for the key-file level and `%` written as `%%`.
std::string desktop_exec_quote(std::string_view arg);

class Autostart {
  public:
    // `entry_file` is the desktop entry; `program` and `args` form its Exec line.
    Autostart(std::filesystem::path entry_file, std::filesystem::path program,
              std::vector<std::string> args);
    virtual ~Autostart() = default;
    Autostart(const Autostart&) = delete;
    Autostart& operator=(const Autostart&) = delete;

    // <config>/autostart/kelvarin-recorder.desktop, where <config> is XDG_CONFIG_HOME when it
    // is absolute, else ~/.config; the running program with "--minimized".
    static std::filesystem::path default_entry_file();
    static std::filesystem::path running_program();

    // Error texts are the component's own (the caller adds its sentence).
    virtual std::optional<std::string> enable();   // atomic write, mode 0644
    virtual std::optional<std::string> disable();  // a missing entry is no error
    virtual std::expected<bool, std::string> is_enabled() const;

    const std::filesystem::path& entry_file() const { return entry_file_; }
    // The whole desktop entry as written.
    std::string entry_text() const;

  private:
    std::filesystem::path entry_file_;
    std::filesystem::path program_;
    std::vector<std::string> args_;
};

}  // namespace kelvarin::app
