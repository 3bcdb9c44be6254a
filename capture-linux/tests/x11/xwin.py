#!/usr/bin/python3
# Test windows on an X server, driven by JSON lines on stdin; answers "ok <id>" or "err <text>"
# per line. Without a window manager it can also play one, by writing the root's EWMH lists.
import json
import sys
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event

d = display.Display()
s = d.screen()
root = s.root
windows = {}
closed = {}  # destroyed windows, whose ids a sloppy window manager may still list


def atom(name):
    return d.intern_atom(name)


def set_title(w, cmd):
    if "wm_class_hex" in cmd:
        w.change_property(Xatom.WM_CLASS, Xatom.STRING, 8, bytes.fromhex(cmd["wm_class_hex"]))
    if "net_wm_name" in cmd:
        w.change_property(atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, cmd["net_wm_name"].encode())
    if "net_wm_name_hex" in cmd:
        w.change_property(atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, bytes.fromhex(cmd["net_wm_name_hex"]))
    if "wm_name_hex" in cmd:
        w.change_property(Xatom.WM_NAME, Xatom.STRING, 8, bytes.fromhex(cmd["wm_name_hex"]))


def root_list(name):
    p = root.get_full_property(atom(name), Xatom.WINDOW)
    return list(p.value) if p else []


def wait_for(pred, what, timeout=30, required=True):
    deadline = time.time() + timeout
    while time.time() < deadline:
        while d.pending_events():
            d.next_event()
        if pred():
            return
        time.sleep(0.02)
    if required:
        raise RuntimeError("timeout waiting for " + what)


def handle(cmd):
    op = cmd["op"]
    if op == "new":
        w = root.create_window(10, 10, 300, 200, 0, s.root_depth, X.InputOutput, X.CopyFromParent,
                               background_pixel=s.white_pixel)
        set_title(w, cmd)
        w.map()
        d.sync()
        windows[cmd["id"]] = w
        if cmd.get("managed", True):
            wait_for(lambda: w.id in root_list("_NET_CLIENT_LIST"), "the window manager")
            # openbox focuses a new window a little later; let that happen before the next command.
            wait_for(lambda: root_list("_NET_ACTIVE_WINDOW")[:1] == [w.id], "focus", 5, False)
        return w.id
    w = windows.get(cmd.get("id"))
    if op == "title":
        set_title(w, cmd)
        d.sync()
        return w.id
    if op == "activate":
        ev = event.ClientMessage(window=w, client_type=atom("_NET_ACTIVE_WINDOW"),
                                 data=(32, [2, X.CurrentTime, 0, 0, 0]))
        root.send_event(ev, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        d.flush()
        wait_for(lambda: root_list("_NET_ACTIVE_WINDOW")[:1] == [w.id], "activation")
        return w.id
    if op == "close":
        w.destroy()
        d.sync()
        closed[cmd["id"]] = windows.pop(cmd["id"])
        if cmd.get("managed", True):
            wait_for(lambda: w.id not in root_list("_NET_CLIENT_LIST"), "the window manager")
        return 0
    if op == "root":
        # Plays the window manager: ids are test ids, "0" is the literal 0, "none" deletes.
        prop = atom(cmd["prop"])
        if cmd["ids"] == "none":
            root.delete_property(prop)
        else:
            ids = [0 if i == "0" else (windows[i] if i in windows else closed[i]).id for i in cmd["ids"]]
            root.change_property(prop, Xatom.WINDOW, 32, ids)
        d.sync()
        return 0
    if op == "prop":
        # Any other property, of a window or of the root ("id": "root"): a cardinal or a text.
        target = root if cmd["id"] == "root" else w
        if "cardinal" in cmd:
            target.change_property(atom(cmd["prop"]), Xatom.CARDINAL, 32, [cmd["cardinal"]])
        else:
            target.change_property(atom(cmd["prop"]), atom("UTF8_STRING"), 8, cmd["text"].encode())
        d.sync()
        return 0
    raise RuntimeError("unknown op " + op)


for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    try:
        print("ok %d" % handle(json.loads(line)), flush=True)
    except Exception as e:  # answered, so the test sees why
        print("err %s" % str(e).replace("\n", " "), flush=True)
