#!/usr/bin/python3
"""A local stand-in for the Kelvarin server API, for tests.

Listens on 127.0.0.1 only, on the given port (0: one chosen by the system), and prints
"PORT <n>" as its first line of standard output. Ends when its standard input closes or on
SIGTERM.

Without a script it answers the API itself: POST /api/pair/start and /api/pair/poll,
GET /api/me, POST /api/recordings (stored by client_id; a client_id seen before gets 409
client_id_conflict), GET /api/recordings/<id> and GET /api/app-version.
Tests steer it through /_test/ endpoints (JSON bodies), which are not recorded:

  POST /_test/reset        forget requests, scripts, uploads and statuses
  POST /_test/config       {"token": "..."|null}  the token the API accepts (null: any);
                           also "app_version", "app_url", "pair_expires_in", and
                           "read_trickle": [bytes, seconds] | null (read each API request's
                           body in pieces, as a slow uplink delivers it),
                           "read_stop_after": bytes | null (stop reading each API request's
                           body after this many bytes and never answer; the moment is
                           recorded as a request with "stopped_reading_at": bytes),
                           "rcvbuf": bytes (the receive buffer of connections accepted from
                           now on, so that a slow reader's window moves in small steps;
                           kept across a reset)
  POST /_test/approve      {"code", "token", "email", "name"}  approve a pairing code
  POST /_test/deny         {"code"}  refuse it (its next poll gets 410)
  POST /_test/script       queue one scripted answer, used by the first matching request:
                           {"method", "path", "prefix": bool, "status", "headers": [[k, v]],
                            "body": text, "body_b64": bytes, "delay": seconds before the head,
                            "body_delay": seconds between head and body,
                            "trickle": [bytes, seconds] (body in pieces),
                            "truncate": true (announce more body than is sent, then close),
                            "trailers": [[k, v]] (body sent chunked, these as its trailer),
                            "close": true (close without answering),
                            "hang": true (read the request, never answer),
                            "hold": name (answer only once /_test/release names it),
                            "repeat": n}
  POST /_test/release      {"hold": name}  let the answers held under that name go, now and
                           from now on
  POST /_test/set-status   {"id": server id, "status", "title", "web_url", "error"}
                           (without "status": the id answers 410)
  GET  /_test/requests     every recorded request: method, path, headers, body_b64, t
                           (monotonic seconds) and for multipart bodies its parts
"""

import base64
import http.server
import json
import os
import random
import secrets
import signal
import socket
import sys
import threading
import time

MAX_HANG_S = 600

lock = threading.Lock()
stopping = threading.Event()
state = {}
# Held answers wait on these, by name (kept across a reset).
holds = {}


def hold_event(name):
    with lock:
        return holds.setdefault(name, threading.Event())


def reset_state():
    state.clear()
    state.update(requests=[], scripts=[], token=None, uploads={}, statuses={}, next_id=1,
                 pairings={}, pair_expires_in=600, app_version=None, app_url=None,
                 read_trickle=None, read_stop_after=None)


reset_state()


def parse_multipart(content_type, body):
    marker = "boundary="
    if marker not in content_type:
        return None
    boundary = content_type.split(marker, 1)[1].split(";")[0].strip().strip('"').encode()
    parts = []
    chunks = body.split(b"--" + boundary)
    for chunk in chunks[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        if chunk.endswith(b"\r\n"):
            chunk = chunk[:-2]
        head, _, data = chunk.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        part = {"header_lines": lines, "data_b64": base64.b64encode(data).decode()}
        for line in lines:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            value = value.strip()
            if name == "content-disposition":
                for item in value.split(";")[1:]:
                    key, _, val = item.strip().partition("=")
                    part[key] = val.strip('"')
            elif name == "content-type":
                part["content_type"] = value
        parts.append(part)
    return parts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def read_exact(self, length):
        with lock:
            api = not self.path.startswith("/_test/")
            trickle = state["read_trickle"] if api else None
            stop_after = state["read_stop_after"] if api else None
        if not trickle and stop_after is None:
            return self.rfile.read(length)
        step, pause = (int(trickle[0]), float(trickle[1])) if trickle else (length, 0)
        data = b""
        while len(data) < length:
            want = min(step, length - len(data))
            if stop_after is not None:
                want = min(want, stop_after - self.body_seen)
                if want <= 0:
                    self.stop_reading()
                    break
            piece = self.rfile.read(want)
            if not piece:
                break
            data += piece
            self.body_seen += len(piece)
            if pause and stopping.wait(pause):
                break
        return data

    def stop_reading(self):
        with lock:
            state["requests"].append({
                "method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": "", "t": time.monotonic(),
                "stopped_reading_at": self.body_seen})
        self.stalled = True
        self.close_connection = True
        stopping.wait(MAX_HANG_S)

    def read_body(self):
        self.body_seen = 0
        self.stalled = False
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while not self.stalled:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.read_exact(size)
                if self.stalled:
                    break
                self.rfile.readline()
            return data
        length = int(self.headers.get("Content-Length") or 0)
        return self.read_exact(length) if length else b""

    def send(self, status, obj=None, headers=(), raw=None):
        body = raw if raw is not None else (b"" if obj is None else json.dumps(obj).encode())
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if obj is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def handle_any(self):
        body = self.read_body()
        if self.stalled:
            return
        if self.path.startswith("/_test/"):
            self.control(body)
            return
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode(),
            "t": time.monotonic(),
        }
        parts = parse_multipart(self.headers.get("Content-Type", ""), body)
        if parts is not None:
            record["parts"] = parts
        with lock:
            state["requests"].append(record)
            script = self.take_script()
        try:
            if script is not None:
                self.scripted(script)
            else:
                self.api(body, parts)
        except (BrokenPipeError, ConnectionResetError):
            # The client gave up (a time limit in a test); nothing to answer any more.
            self.close_connection = True

    def take_script(self):
        for i, s in enumerate(state["scripts"]):
            if s.get("method", self.command) != self.command:
                continue
            path = s.get("path", self.path)
            if self.path == path or (s.get("prefix") and self.path.startswith(path)):
                left = s.get("repeat", 1) - 1
                if left <= 0:
                    del state["scripts"][i]
                else:
                    s["repeat"] = left
                return s
        return None

    def scripted(self, s):
        if s.get("delay"):
            stopping.wait(s["delay"])
        if s.get("hold") is not None:
            released = hold_event(s["hold"])
            for _ in range(MAX_HANG_S * 10):
                if released.wait(0.1) or stopping.is_set():
                    break
        if s.get("hang"):
            stopping.wait(MAX_HANG_S)
            self.close_connection = True
            return
        if s.get("close"):
            self.close_connection = True
            return
        if "body_b64" in s:
            body = base64.b64decode(s["body_b64"])
        else:
            body = s.get("body", "").encode()
        self.send_response(s.get("status", 200))
        headers = s.get("headers", [])
        for k, v in headers.items() if isinstance(headers, dict) else headers:
            self.send_header(k, v)
        trailers = s.get("trailers")
        if trailers is not None:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if body:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(body), body))
            self.wfile.write(b"0\r\n")
            for k, v in trailers:
                self.wfile.write(("%s: %s\r\n" % (k, v)).encode())
            self.wfile.write(b"\r\n")
            self.wfile.flush()
            return
        announced = len(body) + (10 if s.get("truncate") else 0)
        self.send_header("Content-Length", str(announced))
        self.end_headers()
        self.wfile.flush()
        if s.get("body_delay"):
            stopping.wait(s["body_delay"])
        trickle = s.get("trickle")
        if trickle:
            step, pause = int(trickle[0]), float(trickle[1])
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                if stopping.wait(pause):
                    break
        else:
            self.wfile.write(body)
            self.wfile.flush()
        if s.get("truncate"):
            self.close_connection = True

    def authorized(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return False
        with lock:
            token = state["token"]
        return token is None or auth[len("Bearer "):] == token

    def api(self, body, parts):
        if self.command == "POST" and self.path in ("/api/pair/start", "/api/pair/poll"):
            self.pairing(body)
            return
        if self.command == "GET" and self.path == "/api/app-version":
            with lock:
                reply = {"version": state["app_version"], "url": state["app_url"]}
            self.send(200, reply)
            return
        if not self.authorized():
            self.send(401, {"error": "unauthorized"})
            return
        if self.command == "GET" and self.path == "/api/me":
            self.send(200, {"email": "tester@example.cz", "name": None, "device_name": "test"})
            return
        if self.command == "POST" and self.path == "/api/recordings":
            meta = None
            for p in parts or []:
                if p.get("name") == "meta":
                    meta = json.loads(base64.b64decode(p["data_b64"]))
            if not meta or "client_id" not in meta:
                self.send(400, {"error": "bad_form"})
                return
            with lock:
                if meta["client_id"] in state["uploads"]:
                    conflict = True
                else:
                    conflict = False
                    server_id = "srv-%d" % state["next_id"]
                    state["next_id"] += 1
                    state["uploads"][meta["client_id"]] = server_id
                    state["statuses"].setdefault(server_id, {"status": "processing"})
            if conflict:
                self.send(409, {"error": "client_id_conflict"})
            else:
                self.send(201, {"id": server_id, "status": "processing"})
            return
        prefix = "/api/recordings/"
        if self.command == "GET" and self.path.startswith(prefix):
            server_id = self.path[len(prefix):]
            with lock:
                entry = state["statuses"].get(server_id)
            if entry is None:
                self.send(404, {"error": "not_found"})
            elif "status" not in entry:
                self.send(410, {"error": "gone"})
            else:
                reply = {"id": server_id, "title": "", "web_url": ""}
                reply.update(entry)
                self.send(200, reply)
            return
        self.send(404, {"error": "not_found"})

    def pairing(self, body):
        try:
            arg = json.loads(body) if body else {}
        except ValueError:
            self.send(400, {"error": "bad_json"})
            return
        host = self.headers.get("Host", "127.0.0.1")
        with lock:
            if self.path == "/api/pair/start":
                code = "%04d-%04d" % (random.randrange(10000), random.randrange(10000))
                secret = secrets.token_hex(16)
                state["pairings"][secret] = {"code": code, "state": "pending"}
                reply = (200, {"code": code, "poll_secret": secret,
                               "verify_url": "http://%s/pair?code=%s" % (host, code),
                               "expires_in": state["pair_expires_in"]})
            else:
                entry = state["pairings"].get(arg.get("poll_secret"))
                if entry is None or entry["state"] == "denied":
                    reply = (410, {"error": "gone"})
                elif entry["state"] == "approved":
                    reply = (200, {"status": "approved", "device_token": entry["token"],
                                   "user": entry["user"], "device_id": 1})
                else:
                    reply = (200, {"status": "pending"})
        self.send(*reply)

    def control(self, body):
        try:
            arg = json.loads(body) if body else {}
        except ValueError:
            self.send(400, {"error": "bad json"})
            return
        self.close_connection = True
        with lock:
            if self.path == "/_test/reset":
                reset_state()
                reply = {}
            elif self.path == "/_test/config":
                if arg.get("rcvbuf"):
                    self.server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                                  int(arg["rcvbuf"]))
                for key in ("token", "app_version", "app_url", "pair_expires_in", "read_trickle",
                            "read_stop_after"):
                    if key in arg:
                        state[key] = arg[key]
                reply = {}
            elif self.path in ("/_test/approve", "/_test/deny"):
                reply = {}
                for entry in state["pairings"].values():
                    if entry["code"] == arg.get("code"):
                        if self.path == "/_test/deny":
                            entry["state"] = "denied"
                        else:
                            entry.update(state="approved", token=arg.get("token", "tok"),
                                         user={"email": arg.get("email", "tester@example.cz"),
                                               "name": arg.get("name")})
                            state["token"] = entry["token"]
            elif self.path == "/_test/script":
                state["scripts"].append(arg)
                reply = {}
            elif self.path == "/_test/release":
                holds.setdefault(arg.get("hold"), threading.Event()).set()
                reply = {}
            elif self.path == "/_test/set-status":
                entry = {k: v for k, v in arg.items() if k != "id"}
                state["statuses"][arg["id"]] = entry
                reply = {}
            elif self.path == "/_test/requests":
                reply = state["requests"]
            else:
                reply = None
        if reply is None:
            self.send(404, {"error": "unknown control"}, headers=[("Connection", "close")])
        else:
            self.send(200, reply, headers=[("Connection", "close")])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port = 0
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--port":
        port = int(args[1])
    server = Server(("127.0.0.1", port), Handler)
    print("PORT %d" % server.server_address[1], flush=True)

    def stop(*_):
        stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)

    def watch_stdin():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    main()
