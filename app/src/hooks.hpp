// The shell's hooks, wired to the application logic.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin/app/shell.hpp"
#include "kelvarin/app/state.hpp"

namespace kelvarin::app {

using SetupFn = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
shell::Hooks make_hooks(App& app, SetupFn setup);

}  // namespace kelvarin::app
