// Links out of the program: a web address in the browser, the log folder in the file manager.
#include <system_error>

#include <fmt/format.h>

#include "commands/table.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/shell.hpp"
#include "kelvarin/core/private_files.hpp"
#include "kelvarin/core/utf8.hpp"

namespace kelvarin::app::commands {

Outcome open_web(App& app, const Arg& arg) {
    need_state(app);
    if (auto failed = open_url(app, *arg.text)) return std::unexpected(std::move(*failed));
    return nullptr;
}

Outcome open_logs(App& app, const Arg&) {
    const std::shared_ptr<AppState> st = need_state(app);
    if (st->data_dir.empty())
        return std::unexpected(std::string("Adresář s logy nelze najít: neznámý datový adresář"));
    const std::filesystem::path dir = st->data_dir / "logs";
    if (auto d = create_private_dirs(dir); !d)
        return std::unexpected(
            fmt::format("Adresář s logy nelze vytvořit: {}", d.error().display()));
    if (auto failed = app.shell().open_path(dir))
        return std::unexpected(fmt::format("Adresář s logy nelze otevřít: {}", *failed));
    return nullptr;
}

}  // namespace kelvarin::app::commands
