#!/usr/bin/python3
"""The feedback-manager window (zav --feedback-manager) under Xvfb.

usage: feedback_manager_window_test.py BUILD_DIR [ARTIFACTS_DIR]

The window shows the manager page with the staff-side `feedback` object on
its channel: the object answers the page's status request; connecting with
a credential one character short is refused before any network call and
writes no credential file. Under Xvfb there is no tray, so no tray icon.
A second start for the same user and data root raises the first window and
ends with status 0 while the first keeps running. After a manager is killed,
the next start is not refused by its leftover socket; the page's "quit" then
ends it. Screenshots go to
ARTIFACTS_DIR (default BUILD_DIR/artifacts/feedback-manager).
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

import window_road_test as road  # noqa: E402
import window_test as wt  # noqa: E402

fail = wt.fail
INCOMPLETE = ("请输入完整的管理员凭据。", "Enter the complete administrator credentials.", "管理者の認証情報をすべて入力してください。")


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "feedback-manager")
    os.makedirs(artifacts, exist_ok=True)
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-feedback-manager-", dir="/tmp")
    shell = None
    try:
        env = {k: v for k, v in os.environ.items() if k not in road.DESKTOP_VARIABLES}
        for name in ("XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"):
            path = os.path.join(temp, name.lower())
            os.makedirs(path, mode=0o700)
            env[name] = path
        # The single instance's socket goes under TMPDIR: this test's folder.
        env.update({"DISPLAY": display_name, "QT_QPA_PLATFORM": "xcb", "QTWEBENGINE_DISABLE_SANDBOX": "1", "TMPDIR": temp})
        port = wt.free_port()
        first = dict(env, QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % port)
        shell = subprocess.Popen([os.path.join(build, "zav"), "--feedback-manager"], env=first, cwd=temp,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        lines = wt.Lines(shell.stderr)
        lines.wait_for("DevTools listening on", road.START_TIMEOUT)
        page = road.Page(wt.DevTools(port), artifacts)
        page.wait("!!document.querySelector('#manager-connect')", "the manager's connect form", road.START_TIMEOUT)
        page.wait("!!window.qt && document.querySelector('#manager-base').value.endsWith('/api/v1/feedback')",
                  "the status answered by the window's feedback object")
        page.js("""(() => { const b = document.querySelector('#manager-token'); b.value = '%s';
                     b.dispatchEvent(new Event('input')); })()""" % ("t" * 31))
        page.click("#manager-connect")
        shown = page.wait("(document.querySelector('#manager-error') || {}).textContent", "the refused credential")
        if shown not in INCOMPLETE:
            fail("refusal shown: %r" % shown)
        written = [os.path.join(d, f) for d, _, files in os.walk(temp) for f in files if f.endswith(".bin")]
        if written:
            fail("a refused connect wrote credentials: %r" % written)
        page.shot("feedback-manager.png")

        began = time.monotonic()
        second = subprocess.run([os.path.join(build, "zav"), "--feedback-manager"], env=env, cwd=temp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        took = time.monotonic() - began
        if second.returncode != 0:
            fail("a second start ended with %d: %s" % (second.returncode, second.stderr.decode(errors="replace")[-400:]))
        if shell.poll() is not None:
            fail("the first manager ended when the second started")
        if page.js("document.querySelector('#manager-error').textContent") != shown:
            fail("the first manager's page changed")
        # A manager that died without removing its socket does not block the
        # next start: nobody answers on the name, so the new one takes it.
        shell.kill()
        shell.wait()
        port = wt.free_port()
        shell = subprocess.Popen([os.path.join(build, "zav"), "--feedback-manager"],
                                 env=dict(env, QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % port), cwd=temp,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        lines = wt.Lines(shell.stderr)
        lines.wait_for("DevTools listening on", road.START_TIMEOUT)
        page = road.Page(wt.DevTools(port), artifacts)
        page.wait("!!window.qt && !!document.querySelector('#manager-connect')", "the manager after a crashed one",
                  road.START_TIMEOUT)
        # The page's "quit" through the staff object ends the application.
        page.js("""new QWebChannel(qt.webChannelTransport, (c) => c.objects.feedback.request('quit-1',
                     JSON.stringify({operation: 'windowAction', args: {action: 'quit'}})))""")
        try:
            status = shell.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the manager did not quit when the page asked")
        if status != 0:
            fail("the manager quit with status %d" % status)
        print("feedback manager window: page and object up, short credential refused, second start raised the first "
              "and ended in %.1f s; screenshot in %s" % (took, artifacts))
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    main()
