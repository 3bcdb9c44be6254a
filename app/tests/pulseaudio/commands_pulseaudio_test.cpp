// The test recording through the dispatcher against a private PulseAudio daemon: what is
// played into the microphone and the speakers shows in the peaks, the file decodes and the
// data: URL carries exactly its bytes.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "commands/test_recording.hpp"
#include "commands_fakes.hpp"
#include "kelvarin/app/commands.hpp"
#include "kelvarin/testing/sound_peer.hpp"
#include "test_app.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using namespace std::chrono_literals;
namespace cmd = kelvarin::app::commands;
using kelvarin::app::testing::Answered;
using kelvarin::app::testing::AnswerSlot;
using kelvarin::app::testing::err;
using kelvarin::app::testing::SlotReply;
using kelvarin::capture::testing::kMicTone;
using kelvarin::capture::testing::kSystemTone;
using kelvarin::capture::testing::SoundPeer;
using kelvarin::capture::testing::tone_level;
using kelvarin::testing::TestApp;

namespace {

Answered run(TestApp& t, std::string name, std::string args) {
    return kelvarin::app::testing::run_command(t.app, t.shell, std::move(name), std::move(args),
                                               60s);
}

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(TestRecordingPulseAudio, TonesShowInThePeaksAndTheFile) {
    SoundPeer peer(SoundPeer::Kind::PulseAudio);
    ASSERT_TRUE(peer.started()) << peer.start_error();
    kelvarin::testing::TestAppOptions o;
    o.paces.test_mic_start_deadline = kelvarin::capture::testing::kPeerMicStartDeadline;
    TestApp t(o);

    auto mic = peer.play("micsink", kMicTone, 4);
    auto sys = peer.play("speakers", kSystemTone, 4);
    ASSERT_TRUE(peer.wait_running({"micsink", "speakers"}));
    const Answered a = run(t, "test_recording", R"({"seconds":2})");
    ASSERT_TRUE(a.ok) << a;
    const Json r = Json::parse(a.text);
    const std::filesystem::path file = t.state->data_dir / "test" / "zkouska.ogg";
    EXPECT_EQ(r["file_path"], file.string());
    EXPECT_EQ(r["duration_ms"], 2000);
    // The tones play at half scale, about -6 dB.
    EXPECT_GT(r["mic_peak_db"].get<double>(), -20.0) << a.text.substr(0, 200);
    EXPECT_GT(r["system_peak_db"].get<double>(), -20.0);
    EXPECT_TRUE(r["warning"].is_null()) << r["warning"];

    const std::string bytes = file_bytes(file);
    EXPECT_EQ(r["file_size"], bytes.size());
    EXPECT_EQ(r["audio_url"],
              "data:audio/ogg;base64," +
                  cmd::base64_encode(
                      {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
    const auto decoded = kelvarin::capture::testing::decode_opus(file);
    EXPECT_GT(decoded.left.size(), 48000u);
    EXPECT_GT(tone_level(decoded.left, kMicTone), 0.2);
    EXPECT_GT(tone_level(decoded.right, kSystemTone), 0.2);
    kelvarin::capture::testing::wait_done(mic);
    kelvarin::capture::testing::wait_done(sys);

    // Only the speakers play: the microphone's silence is named.
    // parec's first data can come a second or more after its start: the test recording must
    // be long enough to hear the speakers after that, and the tone last beyond it.
    auto only_sys = peer.play("speakers", kSystemTone, 6);
    ASSERT_TRUE(peer.wait_running({"speakers"}));
    const Answered quiet = run(t, "test_recording", R"({"seconds":3})");
    ASSERT_TRUE(quiet.ok) << quiet;
    const Json q = Json::parse(quiet.text);
    EXPECT_LE(q["mic_peak_db"].get<double>(), -60.0);
    EXPECT_EQ(q["warning"], cmd::kTestMicSilent);
    kelvarin::capture::testing::wait_done(only_sys);
}
