// A private X server (tests/peers/x11.sh) and the python3-xlib window helper for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "x11/peer_process.hpp"

namespace kelvarin::testing {

using namespace std::chrono_literals;

inline std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class X11PeerTest : public ::testing::Test {
  protected:
    void start(bool wm) {
        std::vector<std::string> argv = {"/bin/bash", KELVARIN_SOURCE_DIR "/tests/peers/x11.sh"};
        if (!wm) argv.push_back("--no-wm");
        auto server = PeerProcess::start(argv, {{"PATH", kSystemPath}});
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        const auto line = server_.read_line(60s);
        ASSERT_TRUE(line && line->starts_with("DISPLAY=")) << "no X server";
        display_ = line->substr(8);
        setenv("DISPLAY", display_.c_str(), 1);
        auto helper = PeerProcess::start(
            {"/usr/bin/python3", KELVARIN_SOURCE_DIR "/capture-linux/tests/x11/xwin.py"},
            {{"PATH", kSystemPath}});
        ASSERT_TRUE(helper) << helper.error();
        helper_ = std::move(*helper);
    }

    // Sends one command to the window helper; its answer must be "ok".
    void cmd(const nlohmann::json& c) {
        const auto answer = helper_.ask(c.dump());
        ASSERT_TRUE(answer) << "no answer to " << c.dump();
        ASSERT_TRUE(answer->starts_with("ok")) << *answer << " for " << c.dump();
    }

    void window(const std::string& id, std::string_view title, std::string_view wm_class,
                bool managed = true) {
        nlohmann::json c = {
            {"op", "new"}, {"id", id}, {"net_wm_name", title}, {"managed", managed}};
        if (!wm_class.empty()) c["wm_class_hex"] = hex(wm_class);
        cmd(c);
    }

    PeerProcess server_;
    PeerProcess helper_;
    std::string display_;
};

}  // namespace kelvarin::testing
