#include "kelvarin/app/actions.hpp"

namespace kelvarin::app {

StatusSnapshot status_snapshot(const AppState& state) {
    return state.status.get();
}

std::optional<std::string> current_warning(const AppState& state) {
    const auto s = status_snapshot(state);
    if (s.problem_text) return s.problem_text;
    if (s.data_dir_problem) return s.data_dir_problem;
    if (s.server_problem) return s.server_problem;
    if (s.warning) return s.warning;
    if (s.detection_problem) return s.detection_problem;
    return state.capture_error;
}

}  // namespace kelvarin::app
