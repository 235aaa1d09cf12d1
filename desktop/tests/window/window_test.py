#!/usr/bin/python3
"""The desktop window under a real display (Xvfb), driven over DevTools.

usage: window_test.py BUILD_DIR PAGE_FOLDER

Starts Xvfb, opens the window on PAGE_FOLDER through build/zav_window_host
(the real window module and the real local service with its worker), then
checks through the page: the channel's `files` object answers hello, an
outside fetch is blocked and a blocked one to a listening loopback port never
connects, a `..` path is not found, a POST to the scheme is denied, a PDF
download is refused, a request the filter admits still gets the local
service's answer; takes a screenshot (build/artifacts/window-test.png); closes
the window as a user would (WM_DELETE_WINDOW) while the page keeps unsaved
edits (the native question is answered No and everything stays), then again,
expecting the page to be asked and the services to stop in order. Fails
loudly when Xvfb cannot start.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websocket
from Xlib import X, display as xdisplay, protocol

START_TIMEOUT = 60.0
# The longest a single DevTools call may take: a page computing a whole
# result in its Worker can need more than 20 s on a loaded test machine.
STEP_TIMEOUT = 60.0
EXIT_TIMEOUT = 30.0
# The question's title in the default locale (the catalogue's close.unsavedTitle).
UNSAVED_TITLE = "未保存的草稿"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    raise SystemExit(1)


LISTEN_BACKLOG = 8


def listening_port():
    """A loopback socket that takes connections and never answers them."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(LISTEN_BACKLOG)
    listener.setblocking(False)
    return listener


def connections_taken(listener):
    count = 0
    while True:
        try:
            connection, _ = listener.accept()
        except BlockingIOError:
            return count
        connection.close()
        count += 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


XVFB_FIRST_DISPLAY = 140
XVFB_DISPLAYS = 60
XVFB_START_TIMEOUT = 10.0


def lock_holder(number):
    """The process id in an X server's lock file, or None."""
    try:
        with open("/tmp/.X%d-lock" % number) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def start_xvfb():
    """Xvfb on the first free display number of a fixed range (a number taken
    by another server in the meantime makes this one exit: the next is tried)."""
    if shutil.which("Xvfb") is None:
        fail("Xvfb is not installed (scripts/install-deps.sh installs it)")
    for number in range(XVFB_FIRST_DISPLAY, XVFB_FIRST_DISPLAY + XVFB_DISPLAYS):
        socket_path = "/tmp/.X11-unix/X%d" % number
        if os.path.exists(socket_path) or os.path.exists("/tmp/.X%d-lock" % number):
            continue
        xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + XVFB_START_TIMEOUT
        while time.monotonic() < deadline and xvfb.poll() is None:
            if os.path.exists(socket_path) and lock_holder(number) == xvfb.pid:
                try:
                    xdisplay.Display(":%d" % number).close()
                    return xvfb, ":%d" % number
                except Exception:  # not accepting connections yet
                    pass
            time.sleep(0.05)
        if xvfb.poll() is None:
            xvfb.kill()
        xvfb.wait()
    fail("Xvfb did not start on any display from :%d" % XVFB_FIRST_DISPLAY)


class Lines:
    """Collects a process's standard error lines on a thread of its own."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,))
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\n")
            with self.lock:
                self.lines.append(line)

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for line in self.lines:
                    if text in line:
                        return line
            time.sleep(0.05)
        fail("no line containing %r; got:\n%s" % (text, "\n".join(self.snapshot())))

    def snapshot(self):
        with self.lock:
            return list(self.lines)


class DevTools:
    def __init__(self, port):
        deadline = time.monotonic() + START_TIMEOUT
        target = None
        while time.monotonic() < deadline and target is None:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/json" % port, timeout=2) as reply:
                    pages = [t for t in json.load(reply) if t.get("type") == "page"]
                    target = pages[0] if pages else None
            except OSError:
                pass
            if target is None:
                time.sleep(0.1)
        if target is None:
            fail("no DevTools page")
        self.ws = websocket.create_connection(target["webSocketDebuggerUrl"], timeout=STEP_TIMEOUT,
                                              suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    fail("%s: %s" % (method, message["error"]))
                return message["result"]
            self.events.append(message)

    def evaluate(self, expression):
        # Scripts stand for what a user does (a click, a key), so they run as a
        # user gesture: a player started long after the last real input is
        # otherwise refused by the page's autoplay rule.
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True,
                           userGesture=True)
        if "exceptionDetails" in result:
            fail("script failed: %s" % json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def failures(self):
        """Network failures seen so far: url -> error text."""
        out = {}
        requests = {}
        for event in self.events:
            if event.get("method") == "Network.requestWillBeSent":
                requests[event["params"]["requestId"]] = event["params"]["request"]["url"]
            if event.get("method") == "Network.loadingFailed":
                params = event["params"]
                out[requests.get(params["requestId"], "?")] = params.get("errorText", "")
        return out

    def drain(self, seconds):
        self.ws.settimeout(0.2)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                self.events.append(json.loads(self.ws.recv()))
            except websocket.WebSocketTimeoutException:
                pass
        self.ws.settimeout(STEP_TIMEOUT)


def children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def close_like_a_user(display_name, title):
    """Sends WM_DELETE_WINDOW to the top-level window with this title."""
    d = xdisplay.Display(display_name)
    root = d.screen().root
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    net_name = d.intern_atom("_NET_WM_NAME")
    utf8 = d.intern_atom("UTF8_STRING")
    for window in root.query_tree().children:
        prop = window.get_full_property(net_name, utf8)
        name = prop.value.decode() if prop else (window.get_wm_name() or "")
        if name == title:
            event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(event, event_mask=X.NoEventMask)
            # A round trip before closing: an X server that sees the hang-up
            # of a connection together with its last requests may drop them
            # unread, and the message would never be sent.
            d.sync()
            d.close()
            return
    d.close()
    fail("no window titled %r" % title)


def press_escape(display_name, title):
    """Focuses the mapped top-level window with this title (there is no window
    manager to do it) and presses Escape through the XTEST extension."""
    from Xlib.ext import xtest
    from Xlib import XK
    d = xdisplay.Display(display_name)
    net_name = d.intern_atom("_NET_WM_NAME")
    utf8 = d.intern_atom("UTF8_STRING")
    found = None
    for window in d.screen().root.query_tree().children:
        if window.get_attributes().map_state != X.IsViewable:
            continue
        prop = window.get_full_property(net_name, utf8)
        name = prop.value.decode() if prop else (window.get_wm_name() or "")
        if name == title:
            found = window
    if found is None:
        d.close()
        fail("no window titled %r" % title)
    found.set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()
    time.sleep(0.2)
    code = d.keysym_to_keycode(XK.string_to_keysym("Escape"))
    xtest.fake_input(d, X.KeyPress, code)
    xtest.fake_input(d, X.KeyRelease, code)
    d.sync()
    d.close()


def main():
    build, page = sys.argv[1], os.path.abspath(sys.argv[2])
    artifacts = os.path.join(build, "artifacts")
    os.makedirs(artifacts, exist_ok=True)
    xvfb, display_name = start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-window-test-")
    host = None
    try:
        # A file beside the page folder that no path of the scheme may reach.
        site = os.path.join(temp, "site")
        shutil.copytree(page, os.path.join(site, "page"))
        with open(os.path.join(site, "secret.txt"), "w") as f:
            f.write("not for the page")
        port = free_port()
        env = dict(os.environ)
        for name in ("XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"):
            path = os.path.join(temp, name.lower())
            os.makedirs(path, mode=0o700)
            env[name] = path
        env.update({"DISPLAY": display_name, "QT_QPA_PLATFORM": "xcb", "QTWEBENGINE_DISABLE_SANDBOX": "1",
                    "QTWEBENGINE_REMOTE_DEBUGGING": "127.0.0.1:%d" % port})
        host = subprocess.Popen([os.path.join(build, "zav_window_host"), os.path.join(site, "page"),
                                 os.path.join(temp, "workspace")], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        lines = Lines(host.stderr)
        lines.wait_for("DevTools listening on", START_TIMEOUT)
        ready = lines.wait_for("desktop_service_ready url=http://127.0.0.1:", START_TIMEOUT)
        service_url = ready.split("url=", 1)[1].strip()
        tools = DevTools(port)
        tools.call("Network.enable")
        deadline = time.monotonic() + STEP_TIMEOUT
        while tools.evaluate("document.readyState") != "complete":
            if time.monotonic() > deadline:
                fail("the page did not load")
            time.sleep(0.05)
        if tools.evaluate("location.href") != "cvnapp://app/index.html":
            fail("unexpected page address")
        if tools.evaluate("typeof QWebChannel") != "function":
            fail("no web-channel script in the page: " + str(tools.evaluate("document.head.innerHTML")))
        tools.evaluate("window.channelReady")
        objects = tools.evaluate("window.channelObjects")
        if objects != ["feedback", "files", "papers", "updates"]:
            fail("channel objects: %r" % objects)

        hello = json.loads(tools.evaluate("""invoke('{"op":"hello"}')"""))
        if not hello.get("ok") or hello["value"]["kind"] != "desktop" or hello["value"]["api_version"] != "1.1.0":
            fail("hello: %r" % hello)
        if hello["value"]["integrated_titlebar"] is not False:
            fail("hello on Linux draws no title row: %r" % hello)
        too_long = json.loads(tools.evaluate("invoke(' '.repeat(8193))"))
        unknown = json.loads(tools.evaluate("""invoke('{"op":"nothing"}')"""))
        if too_long != {"ok": False, "error": "请求过长。"} or unknown["error"] != "不支持的操作。":
            fail("refusals: %r %r" % (too_long, unknown))
        # An over-long task id is never answered; a task answers on its signal.
        answered = tools.evaluate("""new Promise((resolve) => {
            const seen = [];
            files.taskReady.connect((id, reply) => seen.push([id, JSON.parse(reply)]));
            files.task('x'.repeat(65), '{"op":"list"}');
            files.task('t1', '{"op":"no_such_task"}');
            setTimeout(() => resolve(seen), 1500);
        })""")
        if len(answered) != 1 or answered[0][0] != "t1" or answered[0][1]["error"] != "不支持的任务操作。":
            fail("task answers: %r" % answered)

        # XMLHttpRequest reaches the private scheme in this engine (fetch does
        # not before Qt 6.6); the outside requests go through fetch. The
        # loopback port listens but is not the service's: had the filter let
        # the request out, it would have connected.
        listener = listening_port()
        trap = "http://127.0.0.1:%d/" % listener.getsockname()[1]
        outcome = tools.evaluate("""(() => {
            const xhr = (method, url) => new Promise((resolve) => {
                const request = new XMLHttpRequest();
                request.open(method, url);
                request.onload = () => resolve('status ' + request.status + ' ' + request.responseText.length);
                request.onerror = () => resolve('failed');
                request.send(method === 'POST' ? 'x' : null);
            });
            return Promise.all([
                fetch('https://example.com/').then(() => 'loaded', () => 'failed'),
                fetch('TRAP').then(() => 'loaded', () => 'failed'),
                xhr('GET', 'cvnapp://app/%2e%2e/secret.txt'),
                xhr('GET', 'cvnapp://app/page%2f..%2f..%2fsecret.txt'),
                xhr('POST', 'cvnapp://app/index.html'),
                new Promise((resolve) => {
                    const request = new XMLHttpRequest();
                    request.open('GET', 'cvnapp://app/index.html');
                    request.onload = () => resolve(request.responseText);
                    request.onerror = () => resolve('failed');
                    request.send();
                }),
            ]);
        })()""".replace("TRAP", trap))
        tools.drain(0.5)
        failures = tools.failures()
        taken = connections_taken(listener)
        listener.close()
        if taken:
            fail("a blocked request connected to the listening port %d time(s)" % taken)
        if outcome[:5] != ["failed"] * 5:
            fail("fetch outcomes: %r" % outcome)
        if "qwebchannel.js" not in outcome[5]:
            fail("index.html without the channel script")
        expected = {"https://example.com/": "net::ERR_BLOCKED_BY_CLIENT", trap: "net::ERR_BLOCKED_BY_CLIENT",
                    "cvnapp://app/page%2f..%2f..%2fsecret.txt": "net::ERR_FILE_NOT_FOUND",
                    "cvnapp://app/index.html": "net::ERR_ACCESS_DENIED"}
        for url, error in expected.items():
            if failures.get(url) != error:
                fail("%s: %r (all failures: %r)" % (url, failures.get(url), failures))
        dotted = [e for u, e in failures.items() if "secret.txt" in u and "%2f" not in u]
        if dotted != ["net::ERR_FILE_NOT_FOUND"]:
            fail("%%2e%%2e path: %r" % failures)

        # A download of a type the program does not save is refused without a dialog.
        tools.evaluate("""(() => {
            const link = document.createElement('a');
            link.href = URL.createObjectURL(new Blob(['%PDF-1.4'], {type: 'application/pdf'}));
            link.download = 'paper.pdf';
            document.body.appendChild(link);
            link.click();
            link.remove();
            return true;
        })()""")
        lines.wait_for("download_refused name=paper.pdf", STEP_TIMEOUT)

        # The page's own network path still works once everything above has
        # run: a request the filter admits gets its answer from the service
        # (no-cors: the answer is opaque, but only an answer resolves it).
        health = tools.evaluate("""fetch('%s/api/v1/health', {mode: 'no-cors'})
            .then(() => 'answered', () => 'failed')""" % service_url)
        if health != "answered":
            fail("the local service's health: %r (failures: %r)" % (health, tools.failures()))

        shot = tools.call("Page.captureScreenshot", format="png")
        path = os.path.join(artifacts, "window-test.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        print("screenshot: " + path)

        service = [p for p in children(host.pid) if "--local-service" in open("/proc/%d/cmdline" % p).read()]
        if len(service) != 1:
            fail("expected one service child, found %r" % service)
        workers = children(service[0])
        if len(workers) != 1:
            fail("expected one worker under the service, found %r" % workers)
        # A page with unsaved edits: closing asks it, the native question is
        # answered No, and the window and its services stay.
        tools.evaluate("""(() => {
            window.keepEdits = true;
            window.addEventListener('beforeunload', (event) => {
                if (window.keepEdits) { event.preventDefault(); event.returnValue = ''; }
            });
            return true;
        })()""")
        for kind in ("mousePressed", "mouseReleased"):  # a real click gives the page its user activation
            tools.call("Input.dispatchMouseEvent", type=kind, x=200, y=300, button="left", clickCount=1)
        tools.ws.close()
        close_like_a_user(display_name, "Corvane 3.0")
        lines.wait_for("window_close_question", STEP_TIMEOUT)
        time.sleep(0.5)
        press_escape(display_name, UNSAVED_TITLE)
        time.sleep(1.0)
        if host.poll() is not None or not alive(service[0]):
            fail("the window closed although the page kept its edits")
        if any(l.startswith("window_close_agreed") for l in lines.snapshot()):
            fail("the page was taken to agree")
        tools = DevTools(port)
        tools.evaluate("window.keepEdits = false; true")
        tools.ws.close()

        close_like_a_user(display_name, "Corvane 3.0")
        try:
            status = host.wait(EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("the window did not close:\n" + "\n".join(lines.snapshot()))
        lines.thread.join()
        order = [l for l in lines.snapshot() if l.startswith("window_clos")]
        wanted = ["window_close_requested", "window_close_question",  # kept its edits: answered No
                  "window_close_requested", "window_close_agreed", "window_closed part=updates",
                  "window_closed part=papers", "window_closed part=task_bridge",
                  "window_closed part=file_provider", "window_closed part=local_service"]
        if order != wanted:
            fail("close order: %r" % order)
        if status != 0:
            fail("exit status %d" % status)
        for pid in service + workers:
            if alive(pid):
                fail("process %d outlived the window" % pid)
        print("window test passed")
    finally:
        if host is not None and host.poll() is None:
            host.send_signal(signal.SIGKILL)
            host.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()
