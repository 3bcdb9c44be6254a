// The command table and the argument decoding: what reaches a body and what the page gets back
// when an argument is missing or of the wrong kind.
#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "commands/table.hpp"
#include "kelvarin/app/commands.hpp"

namespace cmd = kelvarin::app::commands;
using kelvarin::app::command_names;

// The size alone would let a repeated name hide a lost one, so the names are also put in a set,
// which drops duplicates. The lane checks close the sum: 4 GUI, 2 quick and 18 blocking make 24,
// so no command can sit outside the three lanes.
TEST(CommandTable, HoldsTheTwentyFourNamesWithTheirLanes) {
    const auto names = command_names();
    ASSERT_EQ(names.size(), 24u);
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 24u);

    std::set<std::string_view> gui, quick;
    int blocking = 0;
    for (const cmd::Command& c : cmd::command_table()) {
        // A command without a body would be found by name and then have nothing to run.
        ASSERT_NE(c.body, nullptr) << c.name;
        if (c.lane == cmd::Lane::Gui) gui.insert(c.name);
        if (c.lane == cmd::Lane::Quick) quick.insert(c.name);
        if (c.lane == cmd::Lane::Blocking) ++blocking;
    }
    EXPECT_EQ(gui, (std::set<std::string_view>{"get_autostart", "ask_title", "ask_dismiss",
                                               "pair_cancel"}));
    EXPECT_EQ(quick, (std::set<std::string_view>{"get_state", "open_privacy_settings"}));
    EXPECT_EQ(blocking, 18);

    // Lookup is exact: other letter case or a trailing space finds nothing, and an unknown name
    // gives a null pointer instead of an error.
    EXPECT_EQ(cmd::find_command("Get_State"), nullptr);
    EXPECT_EQ(cmd::find_command("get_state "), nullptr);
    EXPECT_EQ(cmd::find_command("dev_set_meeting_signal"), nullptr);
}

// Pins the key and kind of each command that takes an argument. The pages send these keys
// literally, so a renamed key breaks them even when the command itself still works.
TEST(CommandArguments, KeysAndKindsAsThePagesSendThem) {
    struct Want {
        const char* name;
        const char* key;
        cmd::ArgKind kind;
    };
    const Want wants[] = {
        {"list_recordings", "limit", cmd::ArgKind::OptInt64},
        {"retry_recording", "recId", cmd::ArgKind::Text},
        {"set_auto_mode", "mode", cmd::ArgKind::Text},
        {"set_autostart", "enabled", cmd::ArgKind::Bool},
        {"permissions_status", "probe", cmd::ArgKind::OptBool},
        {"request_permissions", "key", cmd::ArgKind::Text},
        {"open_privacy_settings", "key", cmd::ArgKind::Text},
        {"test_recording", "seconds", cmd::ArgKind::OptUint64},
        {"pair_start", "serverUrl", cmd::ArgKind::Text},
        {"open_web", "url", cmd::ArgKind::Text},
    };
    int with_args = 0;
    for (const cmd::Command& c : cmd::command_table())
        with_args += c.kind != cmd::ArgKind::None;
    // Matches the ten rows above. A new command with an argument fails here until it gets its own
    // row, since the loop below looks only at listed names.
    EXPECT_EQ(with_args, 10);
    for (const Want& w : wants) {
        const cmd::Command* c = cmd::find_command(w.name);
        // ASSERT and not EXPECT, because the pointer is followed right after.
        ASSERT_NE(c, nullptr) << w.name;
        EXPECT_EQ(c->key, w.key) << w.name;
        EXPECT_EQ(c->kind, w.kind) << w.name;
    }
}

// Each row feeds raw argument text to one command's decoder. Two refusals are kept apart: "Chybí"
// when the key is absent and "Neplatný" when it is there with the wrong kind. The third text,
// "Neplatné argumenty.", names no key, because no object could be read.
TEST(CommandArguments, DecodingCases) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;  // nullptr: decodes
    };
    // Null counts as absent only for optional kinds; for a required one it is a wrong kind. Empty
    // text decodes, so refusing it is up to the command's body. Integers are tried at their edges:
    // 2^63 is one too many for the signed kind and 2^64 for the unsigned one. 20.0 and 1e2 are
    // refused although their values are whole, because a fraction or exponent makes them
    // non-integers. Empty input and "null" pass for a command without an argument.
    const Case cases[] = {
        // Required text.
        {"retry_recording", R"({"recId":"abc"})", nullptr},
        {"retry_recording", R"({"recId":""})", nullptr},
        {"retry_recording", R"({})", "Chybí argument recId."},
        {"retry_recording", R"({"rec_id":"abc"})", "Chybí argument recId."},
        {"retry_recording", R"({"recId":null})", "Neplatný argument recId."},
        {"retry_recording", R"({"recId":5})", "Neplatný argument recId."},
        {"retry_recording", R"({"recId":["a"]})", "Neplatný argument recId."},
        {"retry_recording", R"({"recId":"a","extra":1,"more":{"x":[]}})", nullptr},
        // Required boolean.
        {"set_autostart", R"({"enabled":true})", nullptr},
        {"set_autostart", R"({"enabled":"true"})", "Neplatný argument enabled."},
        {"set_autostart", R"({"enabled":1})", "Neplatný argument enabled."},
        {"set_autostart", R"({})", "Chybí argument enabled."},
        // Optional boolean.
        {"permissions_status", R"({})", nullptr},
        {"permissions_status", R"({"probe":null})", nullptr},
        {"permissions_status", R"({"probe":false})", nullptr},
        {"permissions_status", R"({"probe":0})", "Neplatný argument probe."},
        // Signed 64-bit integer.
        {"list_recordings", R"({"limit":-9223372036854775808})", nullptr},
        {"list_recordings", R"({"limit":9223372036854775807})", nullptr},
        {"list_recordings", R"({"limit":9223372036854775808})", "Neplatný argument limit."},
        {"list_recordings", R"({"limit":20.0})", "Neplatný argument limit."},
        {"list_recordings", R"({"limit":2.5})", "Neplatný argument limit."},
        {"list_recordings", R"({"limit":1e2})", "Neplatný argument limit."},
        {"list_recordings", R"({"limit":"20"})", "Neplatný argument limit."},
        {"list_recordings", R"({"limit":true})", "Neplatný argument limit."},
        // Non-negative integer.
        {"test_recording", R"({"seconds":0})", nullptr},
        {"test_recording", R"({"seconds":18446744073709551615})", nullptr},
        {"test_recording", R"({"seconds":18446744073709551616})", "Neplatný argument seconds."},
        {"test_recording", R"({"seconds":-1})", "Neplatný argument seconds."},
        {"test_recording", R"({"seconds":1.5})", "Neplatný argument seconds."},
        // No argument: anything in the object is ignored.
        {"get_state", R"({"limit":"x"})", nullptr},
        {"get_state", "", nullptr},
        {"get_state", "null", nullptr},
        // The arguments are not an object at all.
        {"get_state", "[1]", "Neplatné argumenty."},
        {"retry_recording", "{", "Neplatné argumenty."},
        {"retry_recording", R"("abc")", "Neplatné argumenty."},
    };
    for (const Case& c : cases) {
        const cmd::Command* command = cmd::find_command(c.command);
        ASSERT_NE(command, nullptr);
        const auto arg = cmd::decode_arg(*command, c.args);
        if (c.error) {
            // Must hold before error() is read on the next line, so a wrongly decoded case stops
            // the test here with its command and input.
            ASSERT_FALSE(arg) << c.command << " " << c.args;
            EXPECT_EQ(arg.error(), c.error) << c.command << " " << c.args;
        } else {
            EXPECT_TRUE(arg) << c.command << " " << c.args << ": " << (arg ? "" : arg.error());
        }
    }
}

// The table above only tells success from failure; here the decoded values themselves are
// compared, mostly where a conversion could bend them.
TEST(CommandArguments, DecodedValues) {
    const auto limit = cmd::decode_arg(*cmd::find_command("list_recordings"), R"({"limit":-3})");
    ASSERT_TRUE(limit);
    // A negative limit passes through unchanged; decoding sets no lower bound.
    EXPECT_EQ(limit->int64, -3);
    const auto none = cmd::decode_arg(*cmd::find_command("list_recordings"), R"({"limit":null})");
    ASSERT_TRUE(none);
    // Null leaves the optional empty, so the body can tell "no limit given" from a limit of 0.
    EXPECT_FALSE(none->int64);
    const auto seconds = cmd::decode_arg(*cmd::find_command("test_recording"),
                                         R"({"seconds":18446744073709551615})");
    ASSERT_TRUE(seconds);
    // 2^64 - 1, the largest value of the kind; a detour through a signed or floating type would
    // lose it.
    EXPECT_EQ(seconds->uint64, 18446744073709551615ull);
    const auto url =
        cmd::decode_arg(*cmd::find_command("pair_start"), R"({"serverUrl":"  http://x \u0000"})");
    ASSERT_TRUE(url);
    // Text arrives untrimmed and with its zero character. The length is given because the literal
    // would otherwise end at that zero: 2 spaces, 8 characters, 1 space and the zero make 12.
    EXPECT_EQ(*url->text, std::string("  http://x \0", 12));
    const auto flag = cmd::decode_arg(*cmd::find_command("set_autostart"), R"({"enabled":false})");
    ASSERT_TRUE(flag);
    // A decoded false must not be mistaken for a failed decode, hence the check of the result
    // first and of the value second.
    EXPECT_EQ(flag->flag, false);
}
