#include "pactl.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_fixtures.hpp"
#include "kelvarin/core/log.hpp"

namespace kelvarin::capture {
namespace {

using testing::FakePactl;
using testing::TempDir;

TEST(capture_linux_pactl, InfoReadsLenientlyAndDropsAliases) {
    auto info = parse_pactl_info(
        R"({"server_name":" pulseaudio ","default_sink_name":"   ","default_source_name":"mic"})");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->server_name, "pulseaudio");
    EXPECT_EQ(info->server_version, "");
    EXPECT_EQ(info->default_sink_name, std::nullopt);
    EXPECT_EQ(info->default_source_name, "mic");

    // PipeWire names its own alias when there is no such device.
    auto pw = parse_pactl_info(
        R"({"default_sink_name":"@DEFAULT_SINK@","default_source_name":"@DEFAULT_SOURCE@"})");
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->default_sink_name, std::nullopt);
    EXPECT_EQ(pw->default_source_name, std::nullopt);
    // Only each field's own alias stands for "none"; any other name is a device name.
    struct AliasCase {
        const char* sink;
        const char* source;
        std::optional<std::string> sink_name, source_name;
    } alias_cases[] = {
        {"@DEFAULT_SOURCE@", "@DEFAULT_SINK@", "@DEFAULT_SOURCE@", "@DEFAULT_SINK@"},
        {"@DEFAULT_MONITOR@", "@DEFAULT_MONITOR@", "@DEFAULT_MONITOR@", "@DEFAULT_MONITOR@"},
        {" @DEFAULT_SINK@ ", "@DEFAULT_SOURCE@\\n", std::nullopt, std::nullopt},
        {"@default_sink@", "@DEFAULT_SOURCE@x", "@default_sink@", "@DEFAULT_SOURCE@x"},
    };
    for (const auto& c : alias_cases) {
        auto read = parse_pactl_info(fmt::format(
            R"({{"default_sink_name":"{}","default_source_name":"{}"}})", c.sink, c.source));
        ASSERT_TRUE(read) << c.sink;
        EXPECT_EQ(read->default_sink_name, c.sink_name) << c.sink;
        EXPECT_EQ(read->default_source_name, c.source_name) << c.source;
    }

    EXPECT_EQ(parse_pactl_info("[]").error(), "`pactl info` nevrátil objekt");
    auto empty = parse_pactl_info("");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("`pactl info` nelze přečíst: ")) << empty.error();
    EXPECT_FALSE(parse_pactl_info("{} x"));  // trailing text
    EXPECT_TRUE(parse_pactl_info(" {}\n"));
}

TEST(capture_linux_pactl, ChannelsFromSpecificationOrMap) {
    struct Case {
        std::optional<std::string_view> spec, map;
        unsigned expected;
    } cases[] = {
        {"float32le 6ch 48000Hz", std::nullopt, 6},
        {"s16le 0ch 44100Hz", "front-left,front-right,", 2},
        {"s16le +2ch 44100Hz", std::nullopt, 2},
        {"xch +ch ch", std::nullopt, 1},
        {std::nullopt, std::nullopt, 1},
        {std::nullopt, " , ,", 1},
        {std::nullopt, "mono", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_channels(c.spec, c.map), c.expected) << c.spec.value_or("-");
}

TEST(capture_linux_pactl, SinksAndSources) {
    auto sinks = parse_pactl_sinks(R"([
        {"name":"alsa_output.x"},
        {"name":"s2","description":"Repro","monitor_source":" ","monitor_source_name":"m1",
         "sample_specification":"float32le 6ch 48000Hz"},
        {"description":"no name"}, {"name":"  "}, 7, "x",
        {"name":"s3","monitor_source":"s3.mon"}])");
    ASSERT_EQ(sinks.size(), 3u);
    EXPECT_EQ(sinks[0], (PactlSink{"alsa_output.x", "alsa_output.x", "alsa_output.x.monitor", 1}));
    EXPECT_EQ(sinks[1], (PactlSink{"s2", "Repro", "m1", 6}));
    EXPECT_EQ(sinks[2].monitor_source, "s3.mon");

    auto sources = parse_pactl_sources(R"([
        {"name":"a","monitor_of_sink":"n/a","index":"7"},
        {"name":"foo.monitor","index":-1},
        {"name":"mic","index":3.5,"monitor_source":""},
        {"name":"b","index":" +12 "},
        {"name":"c","index":4294967296}])");
    ASSERT_EQ(sources.size(), 5u);
    EXPECT_EQ(sources[0].monitor_of, "n/a");
    EXPECT_TRUE(sources[0].is_monitor);
    EXPECT_EQ(sources[0].index, 7u);
    EXPECT_TRUE(sources[1].is_monitor);
    EXPECT_EQ(sources[1].index, kNoIndex);
    EXPECT_FALSE(sources[2].is_monitor);
    EXPECT_EQ(sources[2].index, kNoIndex);
    EXPECT_EQ(sources[3].index, 12u);
    EXPECT_EQ(sources[4].index, kNoIndex);
}

TEST(capture_linux_pactl, SourceOutputs) {
    auto outs = parse_pactl_source_outputs(R"([
        {"source":5,"corked":true,"properties":{"application.name":"Firefox",
          "application.process.binary":"firefox","application.process.id":"1234","kelvarin.capture":"1"}},
        {"corked":"1","properties":{"application.process.id":1234}},
        {"corked":" yes ","properties":{"application.process.id":"+77"}},
        {"corked":"Yes","properties":{"application.process.id":"12a"}},
        {"corked":"TRUE"}, {"corked":1}, {"corked":"true"}, 3])");
    ASSERT_EQ(outs.size(), 7u);
    EXPECT_EQ(outs[0], (PactlSourceOutput{"Firefox", "firefox", 1234u, 5u, true, true}));
    EXPECT_EQ(outs[1].process_id, std::nullopt);  // a JSON number does not count
    EXPECT_TRUE(outs[1].corked);
    EXPECT_EQ(outs[2].process_id, 77u);
    EXPECT_TRUE(outs[2].corked);
    EXPECT_EQ(outs[3].process_id, std::nullopt);
    EXPECT_FALSE(outs[3].corked);
    EXPECT_FALSE(outs[4].corked);
    EXPECT_FALSE(outs[5].corked);
    EXPECT_TRUE(outs[6].corked);
    EXPECT_EQ(outs[4], (PactlSourceOutput{}));
}

TEST(capture_linux_pactl, QueriesThroughPactl) {
    TempDir t;
    FakePactl pactl(t / "fake");
    log::Capture logs;

    pactl.answer("list_sinks", "[]");
    ASSERT_TRUE(pactl_list_sinks(pactl.path()));
    EXPECT_TRUE(pactl_list_sinks(pactl.path())->empty());
    EXPECT_FALSE(logs.contains("nevrátil pole"));

    pactl.answer("list_sinks", "{}");
    pactl.answer("list_sources", "nonsense");
    pactl.answer("list_source-outputs", "{\"a\":1}");
    EXPECT_TRUE(pactl_list_sinks(pactl.path())->empty());
    EXPECT_TRUE(pactl_list_sources(pactl.path())->empty());
    EXPECT_TRUE(pactl_list_source_outputs(pactl.path())->empty());
    EXPECT_TRUE(logs.contains("capture: `pactl list sinks` nevrátil pole"));
    EXPECT_TRUE(logs.contains("`pactl list sources` nevrátil pole"));
    EXPECT_TRUE(logs.contains("`pactl list source-outputs` nevrátil pole"));

    pactl.exit_code("info", 1);
    pactl.error_output("info", "Connection failure: Connection refused\n");
    EXPECT_EQ(pactl_info(pactl.path()).error(),
              "`pactl info` skončilo s kódem 1: Connection failure: Connection refused");
    pactl.delay("list_sinks", "5");
    EXPECT_EQ(pactl_list_sinks(pactl.path()).error(), "`pactl list sinks` neodpovědělo včas");
}

// Output is read up to 4 MiB; more is an error of that query, not a list cut somewhere. The
// deadline is made long: what is proved is the size, not how fast 4 MiB pass a loaded machine.
TEST(capture_linux_pactl, OutputBeyondFourMebibytesIsAReadingError) {
    using namespace std::chrono_literals;
    TempDir t;
    FakePactl pactl(t / "fake");
    const std::size_t limit = 4u << 20;
    constexpr auto kUnhurried = 120s;
    auto array_of = [](std::size_t bytes) { return "[" + std::string(bytes - 2, ' ') + "]"; };
    pactl.answer("list_sources", array_of(limit));
    auto fits = pactl_list_sources(pactl.path(), kUnhurried);
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_TRUE(fits->empty());

    pactl.answer("list_sources", array_of(limit + 1));
    EXPECT_EQ(pactl_list_sources(pactl.path(), kUnhurried).error(),
              "`pactl list sources` nelze přečíst: výstup je delší než 4 MiB");
    pactl.answer("info", array_of(limit + 1));
    EXPECT_EQ(pactl_info(pactl.path(), kUnhurried).error(),
              "`pactl info` nelze přečíst: výstup je delší než 4 MiB");
}

PactlInfo info_with(std::optional<std::string> sink, std::optional<std::string> source) {
    return PactlInfo{"pulseaudio", "16.1", std::move(sink), std::move(source)};
}

TEST(capture_linux_pactl, PlanWithoutInformationUsesTheAliases) {
    auto plan = resolve_devices(std::nullopt, {PactlSink{"s", "S", "s.monitor", 2}}, {});
    EXPECT_EQ(plan.mic, (CaptureDevice{{DeviceTarget::Source{"@DEFAULT_SOURCE@"}}, "mic", 1}));
    EXPECT_EQ(plan.mic_description, "výchozí mikrofon");
    EXPECT_EQ(plan.system,
              (CaptureDevice{
                  {DeviceTarget::Monitor{"@DEFAULT_MONITOR@", "@DEFAULT_MONITOR@"}}, "system", 2}));
    EXPECT_EQ(plan.system_description, "výchozí výstup");
    EXPECT_TRUE(plan.server_aliases);
    EXPECT_EQ(plan.warning, std::nullopt);
    EXPECT_EQ(plan.default_sink, std::nullopt);
}

TEST(capture_linux_pactl, PlanFromTheServersDefaults) {
    std::vector<PactlSink> sinks = {{"spk", "Speakers", "spk.monitor", 1},
                                    {"big", "Big", "big.mon", 12}};
    std::vector<PactlSource> sources = {{"mic", "Microphone", std::nullopt, 10, 1, false},
                                        {"mic", "Second", std::nullopt, 2, 2, false}};

    auto plan = resolve_devices(info_with("spk", "mic"), sinks, sources);
    EXPECT_EQ(plan.mic, (CaptureDevice{{DeviceTarget::Source{"mic"}}, "mic", 8}));
    EXPECT_EQ(plan.mic_description, "Microphone");
    EXPECT_EQ(plan.system,
              (CaptureDevice{{DeviceTarget::Monitor{"spk", "spk.monitor"}}, "system", 1}));
    EXPECT_EQ(plan.system_description, "monitor „Speakers“");
    EXPECT_EQ(plan.default_source, "mic");
    EXPECT_EQ(plan.default_sink, "spk");
    EXPECT_FALSE(plan.server_aliases);
    EXPECT_EQ(plan.warning, std::nullopt);

    auto unknown = resolve_devices(info_with("gone", "lost"), {}, {});
    EXPECT_EQ(unknown.mic, (CaptureDevice{{DeviceTarget::Source{"lost"}}, "mic", 1}));
    EXPECT_EQ(unknown.mic_description, "lost");
    EXPECT_EQ(unknown.system,
              (CaptureDevice{{DeviceTarget::Monitor{"gone", "gone.monitor"}}, "system", 2}));
    EXPECT_EQ(unknown.system_description, "monitor gone");

    auto none = resolve_devices(info_with(std::nullopt, std::nullopt), sinks, sources);
    EXPECT_EQ(none.mic, (CaptureDevice{{DeviceTarget::Source{"@DEFAULT_SOURCE@"}}, "mic", 1}));
    EXPECT_EQ(none.mic_description, "výchozí mikrofon");
    EXPECT_EQ(none.system, std::nullopt);
    EXPECT_EQ(none.system_description, std::nullopt);
    EXPECT_EQ(none.warning, kNoDefaultSinkWarning);
    EXPECT_FALSE(none.server_aliases);

    auto big = resolve_devices(info_with("big", std::nullopt), sinks, sources);
    EXPECT_EQ(big.system->channels, 8u);
    EXPECT_EQ(big.system->source_name(), "big.mon");
}

TEST(capture_linux_pactl, PipeWireWithoutDevicesWarnsAboutTheMissingOutput) {
    auto info = parse_pactl_info(
        R"({"default_sink_name":"@DEFAULT_SINK@","default_source_name":"@DEFAULT_SOURCE@"})");
    ASSERT_TRUE(info);
    auto plan = resolve_devices(*info, {}, {});
    EXPECT_EQ(plan.system, std::nullopt);
    EXPECT_EQ(plan.warning, kNoDefaultSinkWarning);
    EXPECT_EQ(plan.mic_description, "výchozí mikrofon");
}

}  // namespace
}  // namespace kelvarin::capture
