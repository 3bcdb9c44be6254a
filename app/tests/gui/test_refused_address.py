"""A stored server address that the address rules refuse, with a device token beside it: the
program starts unpaired, the default server (a local test server that would take the token)
never sees the token, the window says why, and both settings stay stored."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))
from desktop import Skip, check, main, wait_for  # noqa: E402
from test_app import TOKEN, title  # noqa: E402
from test_window_page import ocr  # noqa: E402

WINDOW = "Kelvarin Recorder"


def test_a_token_of_a_refused_address_goes_nowhere(session):
    s = session()
    binary = os.environ.get("KELVARIN_TESTDEFAULT_BIN")
    if not binary or not os.path.exists(binary):
        raise Skip("the program with a test default server is not built")
    s.bin = binary
    s.start_desktop()
    s.start_bus_fixture()
    default = s.start_server()
    # The default server would accept the token: before, this start reported itself paired.
    s.server_post("/_test/config", {"token": TOKEN})
    port = default.rsplit(":", 1)[1]
    stored = f"http://kelvarin:heslo@127.0.0.1:{port}"
    s.seed_store({"server_url": stored, "device_token": TOKEN, "onboarding_done": "1"})
    nobin = os.path.join(s.root, "nobin")
    os.makedirs(nobin, exist_ok=True)
    s.start_app(extra_env={"PATH": nobin, "KELVARIN_TEST_DEFAULT_SERVER": default})
    s.wait_registered()
    # The version check at the default server: its start-up requests are under way.
    wait_for(lambda: any(r["path"] == "/api/app-version" for r in s.server_requests()), 30,
             "the version check at the default server")
    s.wait_log(r"device token patří odmítnuté adrese serveru, nikam ho neposílám")
    for r in s.server_requests():
        check(r["path"] != "/api/me", "the token was checked at the default server")
        check(not any(k.lower() == "authorization" for k, _ in r["headers"]), f"credentials sent to {r['path']}")
    check("heslo" not in s.log(), "the stored password in the log")
    wait_for(lambda: title(s) == "Kelvarin Recorder — Nespárováno — připoj k Kelvarin" or None, 20,
             "the tray unpaired")

    # The window tells why it is not paired.
    wid = wait_for(lambda: s.window(WINDOW), 30, "the main window")
    wait_for(lambda: (lambda t: t if "adresaserveruneniplatna" in t and "nenisparovane" in t else None)(
        ocr(s, wid, "refused-address")), 60, "the reason in the window")
    check(s.query("select key, value from settings where key in ('server_url', 'device_token') order by key")
          == [("device_token", TOKEN), ("server_url", stored)], "the stored address and token kept")


if __name__ == "__main__":
    main([test_a_token_of_a_refused_address_goes_nowhere])
