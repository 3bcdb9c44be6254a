#include "alignment.hpp"

#include <algorithm>

namespace kelvarin::audio {

Alignment decide_alignment(const SourceViews& seen) {
    // Leading sources prove the clock behind them. When every source leads (a stall all of
    // them sat out, or a clock that started late) the clock moves at once. Otherwise the rest
    // are in a stall (their burst may yet come: wait), late while delivering (they lost samples
    // upstream: once that has held for the grace the clock follows the leading ones and the
    // late ones' own lateness settles the rest), or on time (then the leading ones hold samples
    // of their own too many and drop them, again after the grace).
    bool any = false, all_leading = true, leading_long = false;
    bool others_stalled = false, others_on_time = false;
    bool all_lagging = true, others_late = false;
    // The smallest lead and the smallest lag among the sources that show one.
    std::int64_t lead = INT64_MAX, lag = INT64_MAX;
    for (const auto& v : seen) {
        if (!v.counts) continue;
        any = true;
        if (v.phase == Phase::Leading) {
            lead = std::min(lead, -v.owed);
            leading_long = leading_long || v.leading_long;
        } else {
            all_leading = false;
            if (v.stalled) {
                others_stalled = true;
            } else if (v.last_lag <= kArriveLateTolerance) {
                others_on_time = true;
            }
        }
        if (v.phase == Phase::Lagging) {
            lag = std::min(lag, v.owed);
        } else {
            all_lagging = false;
            if (v.late_windows > 0) others_late = true;
        }
    }
    Alignment a;
    if (!any) return a;
    const bool lead_found = lead != INT64_MAX;
    // A shared cause moves the frame clock for every source: nothing is dropped or padded.
    if (lead_found && (all_leading || (leading_long && !others_stalled && !others_on_time))) {
        a.shift = lead;
    } else if (all_lagging) {
        a.shift = -lag;
    }
    // What is left is each source's own: it drops what it holds ahead of the others once none
    // of them is in the middle of a stall (whose burst may yet come), and pads what it owes
    // once none of them is on the way to being late as well.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i].counts) continue;
        a.drop[i] = seen[i].leading_long && others_on_time && !others_stalled;
        a.pad[i] = !others_late;
    }
    return a;
}

}  // namespace kelvarin::audio
