// A PATH of stand-in sound tools for one test: a capture tool that is only found, never run
// successfully, and a pactl that answers each query from a file (or fails with a text).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kelvarin/core/meeting.hpp"
#include "kelvarin/testing/support.hpp"

namespace kelvarin::testing {

class FakeSoundTools {
  public:
    FakeSoundTools() {
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
        setenv("PATH", dir_.c_str(), 1);
    }
    ~FakeSoundTools() {
        if (saved_path_)
            setenv("PATH", saved_path_->c_str(), 1);
        else
            unsetenv("PATH");
    }
    FakeSoundTools(const FakeSoundTools&) = delete;
    FakeSoundTools& operator=(const FakeSoundTools&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    void capture_tool(const std::string& name = "parec") {
        executable(name, "#!/bin/sh\nexit 1\n");
    }

    // Queries are "info", "sinks", "sources" and "source-outputs".
    void pactl() {
        executable("pactl",
                   "#!/bin/sh\ncase \"$2\" in info) n=info;; list) n=\"$3\";; *) n=other;; esac\n"
                   "d='" +
                       dir_.string() +
                       "'\n"
                       "if [ -f \"$d/$n.fail\" ]; then /bin/cat \"$d/$n.fail\" >&2; exit 1; fi\n"
                       "if [ -f \"$d/$n.json\" ]; then exec /bin/cat \"$d/$n.json\"; fi\n"
                       "echo '[]'\n");
    }
    void answer(const std::string& query, const std::string& json) {
        std::ofstream(dir_ / (query + ".json")) << json;
    }
    void fail(const std::string& query, const std::string& text) {
        std::ofstream(dir_ / (query + ".fail")) << text;
    }
    // A server with one output "speakers" and one input "mic".
    void answering_server() {
        pactl();
        answer(
            "info",
            R"({"server_name":"pulseaudio","server_version":"17.0","default_sink_name":"speakers",)"
            R"("default_source_name":"mic"})");
        answer(
            "sinks",
            R"([{"name":"speakers","description":"Speakers","monitor_source":"speakers.monitor",)"
            R"("sample_specification":"float32le 2ch 48000Hz"}])");
        answer("sources",
               R"([{"name":"mic","description":"Microphone","monitor_source":"","index":3,)"
               R"("sample_specification":"float32le 1ch 48000Hz"}])");
    }
    // Firefox records from the microphone.
    void firefox_on_mic() {
        answer(
            "source-outputs",
            R"([{"index":7,"source":3,"corked":false,"properties":{"application.name":"Firefox",)"
            R"("application.process.binary":"firefox","application.process.id":"4242"}}])");
    }

  private:
    void executable(const std::string& name, const std::string& body) {
        std::ofstream(dir_ / name) << body;
        std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
    }

    TempDir tmp_{"kelvarin-tools-test"};
    std::filesystem::path dir_ = tmp_.path();
    std::optional<std::string> saved_path_;
};

// The readiness report's JSON when the stand-in server answers with its "Microphone" and
// "Speakers" devices: both audio items granted, then a degraded detection item with
// `detection_detail`, or no detection item at all.
inline std::string granted_report_json(std::string_view os_version,
                                       const std::optional<std::string>& detection_detail) {
    std::string json = "{\"os_supported\":true,\"os_version\":\"" + std::string(os_version) +
                       "\",\"items\":["
                       "{\"key\":\"microphone\",\"label\":\"Mikrofon\",\"state\":\"granted\","
                       "\"detail\":\"Nahrává se z „Microphone“ — Linux na nahrávání zvuku "
                       "nepotřebuje žádné oprávnění.\",\"can_request\":false,"
                       "\"can_open_settings\":false,\"optional\":false},"
                       "{\"key\":\"system_audio\",\"label\":\"Zvuk systému (ostatní účastníci)\","
                       "\"state\":\"granted\",\"detail\":\"Nahrává se z monitoru výchozího "
                       "výstupu „monitor „Speakers““ — na Linuxu k tomu není potřeba žádné "
                       "oprávnění ani portál.\",\"can_request\":false,"
                       "\"can_open_settings\":false,\"optional\":true}";
    if (detection_detail)
        json +=
            ",{\"key\":\"detection\",\"label\":\"Detekce schůzky\",\"state\":\"degraded\","
            "\"detail\":\"" +
            *detection_detail +
            "\",\"can_request\":false,\"can_open_settings\":false,\"optional\":true}";
    json += "],\"message\":null,\"ready\":true,\"mic_peak_db\":-120.0,\"sys_peak_db\":-120.0}";
    return json;
}

// Polls like the detection worker (every 250 ms here) until a signal with a window title
// comes, or `timeout` passes; returns the last answer.
inline std::optional<MeetingSignal> poll_until_titled(MeetingDetector& detector,
                                                      std::chrono::seconds timeout) {
    std::optional<MeetingSignal> signal;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        signal = detector.poll();
        if (signal && signal->title) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return signal;
}

}  // namespace kelvarin::testing
