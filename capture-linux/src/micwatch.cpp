#include "micwatch.hpp"

#include <algorithm>

#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"

namespace kelvarin::capture {

namespace {

constexpr const char* kTarget = log::target::kDetect;
constexpr std::chrono::seconds kSourceCacheAge{10};
constexpr std::string_view kOwnClientName = "kelvarin-recorder";

// A stream that may be another program's microphone, if its source is no monitor.
bool needs_source_kind(const PactlSourceOutput& s) {
    if (s.own || !s.source) return false;
    return !(s.application_name &&
             utf8::equals_ignore_ascii_case(*s.application_name, kOwnClientName));
}

}  // namespace

MicUsers mic_users_from(const std::vector<PactlSourceOutput>& streams,
                        const std::vector<PactlSource>& sources,
                        const std::vector<std::uint32_t>& own_pids) {
    MicUsers result;
    for (const auto& s : streams) {
        if (s.own) continue;
        if (s.application_name &&
            utf8::equals_ignore_ascii_case(*s.application_name, kOwnClientName))
            continue;
        if (s.process_id &&
            std::find(own_pids.begin(), own_pids.end(), *s.process_id) != own_pids.end())
            continue;
        if (s.source) {
            auto it = std::find_if(sources.begin(), sources.end(),
                                   [&](const PactlSource& src) { return src.index == *s.source; });
            if (it != sources.end() && it->is_monitor) {
                ++result.monitor_streams;
                continue;
            }
        }
        const auto& name_src = s.process_binary ? s.process_binary : s.application_name;
        std::string_view name = name_src ? utf8::trim_space(*name_src) : std::string_view();
        if (name.empty()) {
            result.unnamed = true;
            continue;
        }
        std::string key = utf8::ascii_lower(name);
        if (s.corked) ++result.corked;
        if (std::find(result.names.begin(), result.names.end(), key) != result.names.end())
            continue;
        const auto& label_src = s.application_name ? s.application_name : s.process_binary;
        std::string label(label_src ? utf8::trim_space(*label_src) : std::string_view());
        if (label.empty()) label = key;
        result.names.push_back(std::move(key));
        result.labels.push_back(std::move(label));
    }
    return result;
}

PactlMicWatch::PactlMicWatch(std::filesystem::path pactl, SharedCapturePids pids,
                             SharedServerEvents events, std::chrono::milliseconds safety)
    : pactl_(std::move(pactl)),
      pids_(std::move(pids)),
      cache_{{},
             AnswerAge(events, mask_of(ServerFacility::SourceOutput), safety),
             {},
             std::nullopt,
             AnswerAge(events, mask_of(ServerFacility::SourceSet), safety)} {}

bool PactlMicWatch::sources_stale(const std::vector<PactlSourceOutput>& streams,
                                  std::chrono::steady_clock::time_point now) const {
    // Under cache_mutex_.
    bool stale;
    if (cache_.sources_age.live()) {
        // Whether a source is a monitor never changes while it exists, so the list is asked
        // again only after a source came or went, or for a stream on a source it does not hold; the
        // streams' own safety query is what finds a stream that moved unannounced.
        auto known = [&](const PactlSourceOutput& s) {
            return std::any_of(cache_.sources.begin(), cache_.sources.end(),
                               [&](const PactlSource& src) { return src.index == *s.source; });
        };
        stale = cache_.sources.empty() || !cache_.sources_age.unchanged() ||
                std::any_of(streams.begin(), streams.end(), [&](const PactlSourceOutput& s) {
                    return needs_source_kind(s) && !known(s);
                });
    } else {
        // A clock reading before the last refresh counts as fresh.
        stale = !cache_.refreshed_at || cache_.sources.empty() ||
                (now > *cache_.refreshed_at && now - *cache_.refreshed_at >= kSourceCacheAge);
    }
    return stale;
}

std::vector<PactlSource> PactlMicWatch::current_sources(
    const std::vector<PactlSourceOutput>& streams,
    std::chrono::steady_clock::time_point now) const {
    // Under cache_mutex_.
    if (sources_stale(streams, now)) {
        const auto before = cache_.sources_age.before_query();
        auto listed = pactl_list_sources(pactl_);
        if (listed) {
            cache_.sources = std::move(*listed);
            cache_.refreshed_at = now;
            cache_.sources_age.answered(before, now);
        } else {
            log::debug(kTarget, "seznam zdrojů nelze načíst: {}", listed.error());
        }
    }
    return cache_.sources;
}

MicUsers PactlMicWatch::users() const {
    return users_at(std::chrono::steady_clock::now());
}

MicUsers PactlMicWatch::users_at(std::chrono::steady_clock::time_point now) const {
    std::vector<PactlSourceOutput> streams;
    std::vector<PactlSource> sources;
    {
        std::lock_guard lock(cache_mutex_);
        if (!cache_.streams_age.fresh(now)) {
            const auto before = cache_.streams_age.before_query();
            auto listed = pactl_list_source_outputs(pactl_);
            if (!listed) {
                cache_.streams_age.forget();
                MicUsers r;
                r.error = listed.error();
                return r;
            }
            cache_.streams = std::move(*listed);
            cache_.streams_age.answered(before, now);
        }
        streams = cache_.streams;
        // The sources only tell which streams record a monitor: without a foreign stream
        // there is nothing to tell, and no query runs.
        if (std::any_of(streams.begin(), streams.end(), needs_source_kind)) {
            sources = current_sources(streams, now);
        }
    }
    // The pids are read after the cache lock is released: the two are never held together. The
    // version is read first: a change in between shows as a version that moved since.
    if (pids_) pids_version_.store(pids_->version(), std::memory_order_relaxed);
    std::vector<std::uint32_t> own = pids_ ? pids_->get() : std::vector<std::uint32_t>{};
    return mic_users_from(streams, sources, own);
}

bool PactlMicWatch::unchanged(std::chrono::steady_clock::time_point now) const {
    if (pids_ && pids_->version() != pids_version_.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(cache_mutex_);
    if (!cache_.streams_age.fresh(now)) return false;
    return std::none_of(cache_.streams.begin(), cache_.streams.end(), needs_source_kind) ||
           !sources_stale(cache_.streams, now);
}

MicUsers UnavailableMicWatch::users() const {
    MicUsers r;
    r.error = text_;
    return r;
}

}  // namespace kelvarin::capture
