"""The ask window of a detected meeting: a browser takes the microphone (a stand-in pactl
reports its stream) while the detection setting is "ask"; the window sits 24 px from the
bottom-right corner, above the others, off the taskbar, unfocused, and closes when the
meeting ends."""
import json
import os
import shutil
import sys

# The desktop fixture lives with the other peers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))
from desktop import SOURCE, check, main, wait_for  # noqa: E402

TOKEN = "tok-ask"
BROWSER_STREAM = [{
    "index": 9, "client": "12", "source": 1, "corked": False,
    "properties": {"application.name": "Chromium input", "application.process.binary": "chromium",
                   "application.process.id": "4242", "media.name": "RecordStream"},
}]


def test_ask_window(session):
    s = session()
    s.start_desktop()
    s.start_bus_fixture()
    s.start_server()
    s.server_post("/_test/config", {"token": TOKEN})
    s.seed_store({"server_url": s.server_url, "device_token": TOKEN, "auto_mode": "ask", "onboarding_done": "1"})
    tools = os.path.join(s.root, "tools")
    os.makedirs(tools)
    shutil.copy(os.path.join(SOURCE, "tests", "peers", "fake_pactl", "pactl"), tools)
    os.symlink("/bin/true", os.path.join(tools, "parec"))
    for tool in ["dirname", "tr", "cat", "sleep"]:  # what the stand-in script runs
        os.symlink(shutil.which(tool), os.path.join(tools, tool))
    for query, answer in [("list_sources", []), ("list_sinks", []), ("info", {})]:
        with open(os.path.join(tools, query + ".json"), "w") as f:
            json.dump(answer, f)
    streams = os.path.join(tools, "list_source-outputs.json")
    with open(streams, "w") as f:
        json.dump(BROWSER_STREAM, f)
    s.start_app("--minimized", extra_env={"PATH": tools})
    s.wait_registered()
    s.wait_log(r"detekce: schůzka bez titulku \(MicOnly\)", 30)
    wid = wait_for(lambda: s.window("Nahrát schůzku?"), 20, "the ask window")
    g = s.geometry(wid)
    check((g["x"], g["y"], g["w"], g["h"]) == ("896", "616", "360", "160"), f"ask window geometry: {g}")
    state = s.xprop(wid, "_NET_WM_STATE")
    check("_NET_WM_STATE_ABOVE" in state and "_NET_WM_STATE_SKIP_TASKBAR" in state, f"state: {state}")
    check("_NET_WM_USER_TIME(CARDINAL) = 0" in s.xprop(wid, "_NET_WM_USER_TIME"), "shown without focus")
    wait_for(lambda: "Nahrát schůzku?" not in s.run(["xdotool", "getactivewindow", "getwindowname"]) or None, 5,
             "the ask window did not take the focus")
    s.screenshot_drawn("ask-window", wid)
    s.screenshot("ask-window-desktop")
    # The browser lets go of the microphone: after 15 s without a signal the window closes.
    with open(streams, "w") as f:
        json.dump([], f)
    s.wait_log(r"detekce: schůzka skončila", 30)
    wait_for(lambda: not s.window("Nahrát schůzku?"), 10, "the ask window closed")
    check(s.app.poll() is None, "the program still runs")


if __name__ == "__main__":
    main([test_ask_window])
