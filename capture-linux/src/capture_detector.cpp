/*
 * Combines who uses the microphone, which Meet windows are open and whether a recording runs into
 * at most one meeting signal per poll. A poll first checks whether the last answer can be
 * repeated; otherwise it reads the microphone's users, rescans the windows when a scan is due,
 * picks one window and derives the detection mode. The same pass refreshes the obstacle and hint
 * slots and logs a decision that differs from the last. The scan, the start of the active spell
 * and the last answer are members without a lock, so polls on one detector must not overlap.
 */
#include "capture_detector.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"

namespace kelvarin::capture {

namespace {

using std::chrono::seconds;

constexpr std::string_view kTarget = log::target::kDetect;
// Rescan the windows this often while anything suggests a call, else less often.
constexpr seconds kBusyRescan{2};
constexpr seconds kIdleRescan{5};
// A Meet window that stays the active one this long counts as confirmed.
constexpr seconds kLongActive{30};
constexpr std::string_view kMicToolsPackage = "pulseaudio-utils";

// Entries must be lower case, because the name looked up is lowered first. The size is part of the
// type: a number above the count of names would add empty entries, and a blank program name would
// match those.
constexpr std::array<std::string_view, 21> kBrowserBinaries = {"brave",
                                                               "opera",
                                                               "chrome",
                                                               "chromium",
                                                               "firefox",
                                                               "vivaldi",
                                                               "epiphany",
                                                               "firefox-bin",
                                                               "firefox-esr",
                                                               "vivaldi-bin",
                                                               "google-chrome",
                                                               "google chrome",
                                                               "brave-browser",
                                                               "microsoft-edge",
                                                               "microsoft edge",
                                                               "mozilla firefox",
                                                               "chromium-browser",
                                                               "google-chrome-beta",
                                                               "google-chrome-stable",
                                                               "chromium web browser",
                                                               "microsoft-edge-stable"};

std::string mic_piece(const MicUsers& users) {
    if (users.error) return fmt::format("mikrofon: nelze zjistit ({})", *users.error);
    // Streams that record a monitor do not count as microphone use, so with nobody else there the
    // line says that the microphone is free and leaves them out.
    if (users.names.empty() && !users.unnamed) return "mikrofon nikdo nepoužívá";
    std::vector<std::string> parts;
    if (!users.labels.empty())
        parts.push_back(fmt::format("mikrofon: {}", fmt::join(users.labels, ", ")));
    else if (users.unnamed)
        parts.emplace_back("mikrofon používá neznámá aplikace");
    // The remaining parts are appended to the first, for example "mikrofon: Firefox, 1
    // pozastaveno" for one label and one corked stream.
    if (users.corked > 0) parts.push_back(fmt::format("{} pozastaveno", users.corked));
    if (users.monitor_streams > 0)
        parts.push_back(fmt::format("{} × záznam systému (nepočítám)", users.monitor_streams));
    return fmt::format("{}", fmt::join(parts, ", "));
}

// The window a meeting is taken from: an active one first, then one that may be active, then
// any.
const MeetWindow* pick_window(const std::vector<MeetWindow>& meets) {
    // The result points into the vector that was passed in, so it holds only until the next scan
    // replaces that vector.
    auto first = [&](auto pred) -> const MeetWindow* {
        auto it = std::find_if(meets.begin(), meets.end(), pred);
        return it == meets.end() ? nullptr : &*it;
    };
    const MeetWindow* w = first([](const MeetWindow& m) { return m.active && m.active_known; });
    if (w == nullptr) w = first([](const MeetWindow& m) { return m.active || !m.active_known; });
    // What is left at this point are windows known to be inactive, and the first of them is taken.
    if (w == nullptr && !meets.empty()) w = &meets.front();
    return w;
}

// The log line of one look: what it saw and what it decided, and why nothing when nothing.
std::string decision_line(const MicUsers& users, bool rec, const TitleScan& scan,
                          const MeetWindow* w, const std::optional<MeetingSignal>& result) {
    std::string window_piece;
    if (w != nullptr) {
        const char* active = !w->active_known ? "neznámo" : w->active ? "ano" : "ne";
        window_piece = fmt::format(" | okno {} aktivní={}", w->code.value_or(w->title), active);
    }
    std::string decision;
    if (result) {
        decision = std::string(detection_mode_name(result->mode));
    } else {
        // A chosen window always yields a result, so an empty result means that no Meet window was
        // found and the reason lies with the microphone or with unreadable titles.
        std::string why;
        if (users.error)
            why = fmt::format("nevím, kdo drží mikrofon: {}", *users.error);
        else if (!scan.blind)
            why = "žádné okno s Google Meet";
        else if (users.names.empty() && !users.unnamed)
            why = "nevidím titulky oken a mikrofon nikdo nepoužívá";
        else
            why = "nevidím titulky oken a mikrofon nedrží prohlížeč";
        decision = fmt::format("nic ({})", why);
    }
    return fmt::format("detekce: {} nahrávám={} | {}{} → {}", mic_piece(users), rec ? "ano" : "ne",
                       scan.summary, window_piece, decision);
}

}  // namespace

bool is_browser_binary(std::string_view name) {
    const std::string key = utf8::ascii_lower(utf8::trim_space(name));
    // The whole name has to match: " Firefox " is trimmed and lowered to "firefox" and found,
    // while "firefox-nightly" is not.
    return std::find(kBrowserBinaries.begin(), kBrowserBinaries.end(), key) !=
           kBrowserBinaries.end();
}

CaptureDetector::CaptureDetector(std::unique_ptr<MicWatch> mic_watch,
                                 std::unique_ptr<TitleScanner> titles, RecordingFlag recording,
                                 SharedTextSlot obstacle_slot, SharedTextSlot mic_hint_slot,
                                 Clock clock)
    : mic_watch_(std::move(mic_watch)),
      titles_(std::move(titles)),
      recording_(std::move(recording)),
      obstacle_slot_(std::move(obstacle_slot)),
      mic_hint_slot_(std::move(mic_hint_slot)),
      clock_(std::move(clock)) {}

bool CaptureDetector::scan_due(std::chrono::steady_clock::time_point now, const MicUsers& users,
                               bool rec) const {
    // A recording or any user of the microphone, named or not, selects the short interval.
    const seconds interval =
        (rec || !users.names.empty() || users.unnamed) ? kBusyRescan : kIdleRescan;
    // The elapsed time is cut to whole seconds, so 1.9 s counts as 1 and does not reach the 2 s
    // interval. A clock reading before the last scan is not due either.
    return !last_scan_ || (now >= *last_scan_ &&
                           std::chrono::duration_cast<seconds>(now - *last_scan_) >= interval);
}

// Most looks of an idle program find what the last one found. When nothing it depends on can
// have changed (no call window whose active spell is timed, the same recording flag, no
// debug line to write, the microphone's users and the windows unchanged as their sources
// know without asking), the last answer is given again: a wake-up that asks, copies, formats
// and writes nothing touches a fraction of the memory, which is most of what it costs.
bool CaptureDetector::quiet_repeat(std::chrono::steady_clock::time_point now) {
    const bool rec = recording_ && recording_->load();
    // An open Meet window rules out a repeat, since its active spell can reach the confirming
    // length without any source reporting a change.
    if (!looked_ || !last_key_ || !scan_.meet_windows.empty() || rec != last_key_->rec)
        return false;
    if (log::enabled(log::Level::Debug) || !mic_watch_->unchanged(now)) return false;
    if (scan_due(now, last_key_->users, rec)) {
        // last_scan_ stays untouched on this path, so the poll that follows still finds the scan
        // due and takes it.
        if (!titles_->unchanged()) return false;
        last_scan_ = now;  // the look was taken and found the last answer
    }
    return true;
}

std::optional<MeetingSignal> CaptureDetector::poll() {
    const auto now = clock_();
    if (quiet_repeat(now)) return last_result_;
    const MicUsers users = mic_watch_->users();
    const bool rec = recording_ && recording_->load();

    if (scan_due(now, users, rec)) {
        // A rescan that the sources know would find the same keeps the last one.
        if (scans_ == 0 || !titles_->unchanged()) {
            // The counter identifies this scan in LineKey. It has to change with scan_, because
            // the key holds only the window's position and not its title.
            scan_ = titles_->scan();
            ++scans_;
        }
        // Also moved on when the old scan is kept, otherwise each following poll would ask the
        // title source again.
        last_scan_ = now;
    }

    const MeetWindow* w = pick_window(scan_.meet_windows);

    // Times how long the same window has been active without a break, keyed by its meeting code or
    // else its title. A switch to another meeting restarts the clock, and a poll without a surely
    // active window clears it.
    if (w != nullptr && w->active && w->active_known) {
        std::string key = w->code.value_or(w->title);
        if (active_key_ != key) {
            active_key_ = std::move(key);
            active_since_ = now;
        }
    } else {
        active_key_.reset();
    }

    // The iterator is kept beyond the test, because its position later selects the matching label
    // for the hint.
    const auto browser = std::find_if(users.names.begin(), users.names.end(),
                                      [](const std::string& n) { return is_browser_binary(n); });
    const bool browser_on_mic = browser != users.names.end();

    std::optional<MeetingSignal> result;
    if (w == nullptr) {
        if (browser_on_mic) result = MeetingSignal{std::nullopt, DetectionMode::MicOnly};
    } else {
        // With the same window active since second 0, a poll at 29.9 s still counts 29 whole
        // seconds and is not enough, while one at 30 s is.
        const bool long_active =
            w->active && w->active_known && active_key_ && now >= active_since_ &&
            std::chrono::duration_cast<seconds>(now - active_since_) >= kLongActive;
        const bool known_inactive = w->active_known && !w->active;
        const bool confirmed = !known_inactive && (browser_on_mic || long_active);
        // A window known to be inactive is not confirmed by a browser on the microphone, which may
        // belong to another page. A running recording gives TitleAndMic in either case.
        result = MeetingSignal{
            w->title, (confirmed || rec) ? DetectionMode::TitleAndMic : DetectionMode::TitleOnly};
    }

    if (obstacle_slot_) {
        // A microphone error takes precedence over the obstacle found by the window scan. The slot
        // is written on each full poll, so an old message does not stay.
        if (users.error)
            obstacle_slot_->set(fmt::format(
                "Nemohu zjistit, kdo používá mikrofon ({}), takže schůzku nepoznám. Zkontroluj, "
                "že běží PipeWire nebo PulseAudio a že je nainstalovaný balíček `{}`.",
                *users.error, kMicToolsPackage));
        else
            obstacle_slot_->set(scan_.obstacle);
    }

    std::optional<std::string> hint;
    if (result && result->mode == DetectionMode::MicOnly) {
        const auto pos = static_cast<std::size_t>(browser - users.names.begin());
        // Labels are matched to names by position, and a name without a label gives no hint. In
        // the other modes an empty hint replaces the earlier one.
        if (pos < users.labels.size()) hint = fmt::format("{} používá mikrofon", users.labels[pos]);
    }
    if (mic_hint_slot_) mic_hint_slot_->set(std::move(hint));

    LineKey key{std::move(users), rec, scans_, w != nullptr ? w - scan_.meet_windows.data() : -1,
                result ? std::optional(result->mode) : std::nullopt};
    // An equal key means the line would come out the same, so formatting is skipped unless debug
    // logging wants a line per look. A changed key can still give the same text, which the
    // comparison with last_line_ keeps out of the info log.
    if (!last_key_ || !(*last_key_ == key) || log::enabled(log::Level::Debug)) {
        std::string line = decision_line(key.users, rec, scan_, w, result);
        log::debug(kTarget, "{}", line);
        if (last_line_ != line) {
            log::info(kTarget, "{}", line);
            last_line_ = std::move(line);
        }
        last_key_ = std::move(key);
    }
    // Set only at the end of a full look, so quiet_repeat has an answer, a key and a scan that
    // belong together.
    looked_ = true;
    last_result_ = result;
    return result;
}

}  // namespace kelvarin::capture
