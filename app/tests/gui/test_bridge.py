"""The bridge between our pages and the program, seen from a page of the test tree: replies
arrive as values or as bare-string rejections, unknown commands get the shell's text, the
bridge object cannot be replaced, foreign addresses never load, and a page of ours in a
subframe is refused, so it never reaches the bridge."""
import json
import os
import signal
import sys

# The desktop fixture lives with the other peers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))
from desktop import check, main, wait_for  # noqa: E402


def report(s, prefix):
    """The report the test page sends as the name of an unknown command."""
    check(s.app.poll() is None, f"the program ended ({s.app.returncode})")
    marker = f"odpověď na {prefix}"
    for line in s.log().splitlines():
        if marker in line:
            envelope = json.loads(line[line.rindex(': {"ok":') + 2:])
            check(envelope["ok"] is False, f"report envelope: {envelope}")
            text = envelope["error"]
            head = f"Neznámý příkaz: {prefix}"
            check(text.startswith(head), f"report text: {text}")
            return json.loads(text[len(head):])
    return None


def test_bridge_from_a_page(session):
    s = session()
    s.bin = os.environ["KELVARIN_TESTPAGES_BIN"]
    s.start_desktop()
    s.start_bus_fixture()
    s.start_server()
    s.server_post("/_test/config", {"token": "tok-b"})
    s.seed_store({"server_url": s.server_url, "device_token": "tok-b"})
    s.nobin = os.path.join(s.root, "nobin")
    os.makedirs(s.nobin)
    # The page exists once the window is shown.
    s.start_app(extra_env={"PATH": s.nobin})
    s.require(r"\[trace\]", "the program does not log at trace level yet")
    r = wait_for(lambda: report(s, "report:"), 40, "the test page's report")
    check(r["bridge"] == "object" and r["frozen"] and not r["replaced"], f"bridge object: {r}")
    # An unknown command: a rejection with the bare text, not an Error object.
    check(r["unknown"] == {"ok": False, "type": "string", "isError": False,
                           "value": "Neznámý příkaz: no_such_command"}, f"unknown: {r['unknown']}")
    # get_state resolves with the snapshot object.
    g = r["get_state"]
    check(g["ok"] and g["type"] == "object" and g["value"][:3] == ["state", "rec_id", "elapsed_ms"], f"get_state: {g}")
    # A bad argument is refused with the dispatcher's bare text.
    b = r["bad_arg"]
    check(b == {"ok": False, "type": "string", "isError": False, "value": "Neplatný argument limit."},
          f"bad argument: {b}")
    # Arguments that cannot be sent are refused in the page, with a text as well.
    u = r["unserialisable"]
    check(u["ok"] is False and u["type"] == "string", f"unserialisable: {u}")
    # The envelope on the wire, as the program logs it at trace level.
    check('odpověď na no_such_command: {"ok":false,"error":"Neznámý příkaz: no_such_command"}' in s.log(),
          "envelope of a refusal")
    check(r["stayed"], f"navigation: {r}")
    # The subframe's document was refused: nothing of it ran, and no command came from it.
    s.wait_log(r"podrámec zablokován: kelvarin://app/frame\.html")
    check(r["frame_loaded"] is False, f"subframe: {r}")
    check("subframe-" not in s.log(), "a command from the subframe reached the bridge")
    s.wait_log(r"navigace mimo aplikaci zablokována: http://127\.0\.0\.1:48123/elsewhere")
    s.wait_log(r"navigace mimo aplikaci zablokována: http://127\.0\.0\.1:48123/assigned")
    s.wait_log(r"odpověď na still-here:kelvarin://app/index\.html")
    # Events reach the page with their payload as an object: a start from the tray.
    s.click("Nahrát teď")
    s.wait_log(r'odpověď na event:\{"type":"state_changed","state":"recording","rec_id":"[0-9a-f-]+","elapsed_ms":0\}')
    # A crashed web process: the page is loaded again and works as before.
    web = [p for p in s.run(["pgrep", "-P", str(s.app.pid), "-f", "WebKitWebProcess"]).split()]
    check(web, "the web process of the page")
    for pid in web:
        os.kill(int(pid), signal.SIGKILL)
    s.wait_log(r"webový proces okna main skončil")
    wait_for(lambda: s.log().count("odpověď na report:") >= 2 or None, 40, "the page's report after the reload")
    check(s.app.poll() is None, "the program survived its web process")
    check("subframe-" not in s.log(), "a command from the subframe reached the bridge")


if __name__ == "__main__":
    main([test_bridge_from_a_page])
