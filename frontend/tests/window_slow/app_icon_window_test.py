#!/usr/bin/python3
"""The settings view's application icon panel and colour field inside the
real desktop window, under Xvfb.

usage: app_icon_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts `zav` without arguments (fresh home) and drives the page over
DevTools: the panel lists the built-in icons of the front end's catalogue;
choosing one is saved in icons/preferences.json and becomes the window's
icon (_NET_WM_ICON); a 300 x 200 PNG given to the panel's file input is
imported as a 256 x 256 custom icon whose identity is the SHA-256 of the
stored PNG; the preview draws it at 16, 32 and 256 pixels; eight custom
icons are kept and the ninth is refused with the shell's text; removing
the chosen one falls back to the default. The colour field opens the
window's colour dialog (its title from the catalogue), which is accepted
with Enter, and the page takes the answer in lower case. Last, the camera
gate with the engine's fake capture devices: an unarmed camera request is
denied without a question; after m05_media the next one asks (answered No)
and the one after it is denied again. Screenshots go to ARTIFACTS_DIR
(default BUILD_DIR/artifacts/app-icon).
"""
import base64
import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

from Xlib import X, XK, display as xdisplay  # noqa: E402

import window_road_test as road  # noqa: E402
import window_test as wt  # noqa: E402

fail = wt.fail
LIMIT_TEXT = "最多保留 8 张自定义图标，请先移除不需要的图标。"


def catalogue_titles(key):
    """A catalogue text in every locale (the dialog titles)."""
    with open(road.CATALOGUE, encoding="utf-8") as f:
        rows = {row[0]: row[1:] for row in json.load(f)["messages"]}
    return set(rows[key])


def color_titles():
    return catalogue_titles("color.title")


# Calls the files object's invoke through a channel client of the test's own
# (the page's client stops hearing the channel afterwards: this comes last).
INVOKE = """(op) => new Promise((done) => new QWebChannel(qt.webChannelTransport,
    (channel) => channel.objects.files.invoke(JSON.stringify(op), (reply) => done(JSON.parse(reply)))))"""


def camera(page):
    """Starts a camera request in the page; its outcome lands in window.__camera."""
    page.js("""window.__camera = null; setTimeout(() => navigator.mediaDevices.getUserMedia({video: true})
        .then((s) => { s.getTracks().forEach((t) => t.stop()); window.__camera = 'granted'; },
              (e) => { window.__camera = e.name; }), 0); true""")


def call(page, expression):
    reply = page.tools.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
    return reply["result"].get("value")


def png(width, height, seed):
    """An opaque RGB PNG whose pixels depend on `seed`."""
    rows = b"".join(b"\0" + bytes(v for x in range(width)
                                   for v in ((x * 3 + seed * 40) % 256, (y * 2 + seed * 17) % 256, (seed * 90) % 256))
                    for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def preferences(home):
    path = os.path.join(home, "xdg_data_home")
    for root, _, files in os.walk(path):
        if "preferences.json" in files and os.path.basename(root) == "icons":
            with open(os.path.join(root, "preferences.json"), encoding="utf-8") as f:
                return json.load(f)
    return None


def window_icon_sizes(display_name):
    """The sizes in _NET_WM_ICON of the workbench's window."""
    d = xdisplay.Display(display_name)
    try:
        window = road.window_named(d, {road.WINDOW_TITLE})
        if window is None:
            return []
        prop = window.get_full_property(d.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
        values = list(prop.value) if prop else []
        sizes = []
        while len(values) >= 2:
            w, h = values[0], values[1]
            sizes.append((w, h))
            values = values[2 + w * h:]
        return sizes
    finally:
        d.close()


def import_file(page, path):
    tools = page.tools
    root = tools.call("DOM.getDocument")["root"]["nodeId"]
    node = tools.call("DOM.querySelector", nodeId=root, selector="#icon-file")["nodeId"]
    if not node:
        fail("no file input in the icon panel")
    tools.call("DOM.setFileInputFiles", nodeId=node, files=[path])


def accept_color_dialog(display_name):
    titles = color_titles()
    d = xdisplay.Display(display_name)
    try:
        deadline = time.monotonic() + road.STEP_TIMEOUT
        dialog = road.window_named(d, titles)
        while dialog is None:
            if time.monotonic() > deadline:
                fail("no colour dialog titled one of %r" % sorted(titles))
            time.sleep(0.1)
            dialog = road.window_named(d, titles)
        time.sleep(0.5)
        dialog.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        time.sleep(0.2)
        road.press(d, XK.string_to_keysym("Return"))
        deadline = time.monotonic() + road.STEP_TIMEOUT
        while road.window_named(d, titles) is not None:
            if time.monotonic() > deadline:
                fail("the colour dialog stayed open")
            time.sleep(0.1)
    finally:
        d.close()


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "app-icon")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "app-icons", "catalog.json")):
        fail("the front end is not built with its icons (frontend/dist/app-icons)")
    with open(os.path.join(SOURCE, "frontend", "dist", "app-icons", "catalog.json"), encoding="utf-8") as f:
        builtins = [e["id"] for e in json.load(f)["icons"]]
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-icon-", dir="/tmp")
    shell = None
    try:
        pictures = []
        for seed in range(10):
            path = os.path.join(temp, "picture-%d.png" % seed)
            with open(path, "wb") as f:
                f.write(png(300, 200, seed))
            pictures.append(path)
        shell, lines, page = road.start_window(build, temp, display_name, artifacts, extra_env={
            # capture devices of the engine's own, so that requests reach the gate
            "QTWEBENGINE_CHROMIUM_FLAGS": "--use-fake-device-for-media-stream"},
            wait_service=False)
        page.wait("document.querySelector('.app-shell') && !!window.qt", "the page", road.START_TIMEOUT)
        page.wait("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled",
                  "the channel's files object")
        # The window starts with the build's default icon at the seven sizes.
        sizes = window_icon_sizes(display_name)
        if not {(16, 16), (32, 32), (256, 256)} <= set(sizes):
            fail("window icon sizes at start: %r" % sizes)

        page.click("nav button[data-view=settings]")
        tiles = page.wait("""(() => {
            const ids = [...document.querySelectorAll('#icon-builtins .icon-tile')].map((t) => t.dataset.icon);
            return ids.length ? ids : null; })()""", "the built-in icons")
        if tiles != builtins:
            fail("built-in tiles %r, catalogue %r" % (tiles, builtins))
        if preferences(temp) is not None:
            fail("the status request wrote the preference file")

        page.click("#icon-builtins [data-icon='%s'] .icon-choice" % builtins[2])
        page.wait("document.querySelector(\"[data-icon='%s'] .icon-choice\").getAttribute('aria-pressed') === 'true'"
                  % builtins[2], "the chosen built-in")
        stored = preferences(temp)
        if not stored or stored["selected"] != builtins[2] or stored["custom"] != []:
            fail("preferences after choosing a built-in: %r" % stored)

        import_file(page, pictures[0])
        page.wait("document.querySelectorAll('#icon-customs .icon-tile').length === 1", "the imported icon")
        stored = preferences(temp)
        entry = stored["custom"][0]
        data = base64.b64decode(entry["dataUrl"].split(",", 1)[1])
        if entry["id"] != "custom-" + hashlib.sha256(data).hexdigest() or stored["selected"] != entry["id"]:
            fail("stored custom icon: id %r selected %r" % (entry["id"], stored["selected"]))
        if struct.unpack(">II", data[16:24]) != (256, 256) or entry["name"] != "picture-0.png":
            fail("stored picture %r named %r" % (struct.unpack(">II", data[16:24]), entry["name"]))
        sizes = window_icon_sizes(display_name)
        if (256, 256) not in sizes:
            fail("window icon after the import: %r" % sizes)
        # The preview draws the chosen picture at three sizes.
        drawn = page.wait("""(() => {
            const out = [...document.querySelectorAll('#icon-preview canvas')].map((c) => {
                const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                let lit = 0; for (let i = 3; i < d.length; i += 4) if (d[i] > 0) lit++;
                return [c.width, lit === c.width * c.height];
            });
            return out.length === 3 && out.every((x) => x[1]) ? out.map((x) => x[0]) : null; })()""",
                          "the preview at three sizes")
        if drawn != [16, 32, 256]:
            fail("preview sizes %r" % drawn)
        page.js("document.querySelector('#app-icon').scrollIntoView(); true")
        page.shot("icon-panel.png")

        for seed in range(1, 8):
            import_file(page, pictures[seed])
            page.wait("document.querySelectorAll('#icon-customs .icon-tile').length === %d" % (seed + 1),
                      "custom icon %d" % (seed + 1))
        before = preferences(temp)
        import_file(page, pictures[8])
        page.wait("(document.querySelector('#banner:not([hidden]) #banner-text') || {}).textContent === %s"
                  % json.dumps(LIMIT_TEXT),
                  "the ninth icon refused")
        if preferences(temp) != before or page.js("document.querySelectorAll('#icon-customs .icon-tile').length") != 8:
            fail("the ninth icon changed the preferences")

        chosen = before["selected"]
        page.click("[data-remove='%s']" % chosen)
        page.wait("document.querySelectorAll('#icon-customs .icon-tile').length === 7", "the removal")
        stored = preferences(temp)
        if stored["selected"] != "default" or any(c["id"] == chosen for c in stored["custom"]):
            fail("after removing the chosen icon: selected %r" % stored["selected"])
        page.js("document.querySelector('#app-icon').scrollIntoView(); true")
        page.shot("icon-panel-eight.png")

        # The colour field: the window's dialog starts at the typed colour,
        # Enter accepts it, the page takes the answer in lower case.
        page.js("""(() => { const f = document.querySelector('#surface-color'); f.value = '#1A2B3C'; return true; })()""")
        page.js("setTimeout(() => document.querySelector(\"[data-color-for='surface-color']\").click(), 0); true")
        accept_color_dialog(display_name)
        page.wait("document.querySelector('#surface-color').value === '#1a2b3c'", "the picked colour")
        background = page.js("getComputedStyle(document.body).backgroundColor")
        if background != "rgb(26, 43, 60)":
            fail("page background after the pick: %r" % background)
        page.shot("colour-picked.png")

        # The camera gate.
        question = catalogue_titles("permission.captureTitle")
        camera(page)
        if page.wait("window.__camera", "the unarmed camera request") != "NotAllowedError":
            fail("unarmed camera request: %r" % page.js("window.__camera"))
        status = call(page, "(%s)({op: 'm05_media_status'})" % INVOKE)
        if status != {"ok": True, "value": {"type": "MediaVideoCapture", "origin": "cvnapp://app/", "armed": False,
                                             "decision": "denied_gate"}}:
            fail("status after the unarmed request: %r" % status)
        if call(page, "(%s)({op: 'm05_media', purpose: 'capture'})" % INVOKE) != {"ok": True, "value": True}:
            fail("the gate did not arm")
        camera(page)
        d = xdisplay.Display(display_name)
        try:
            deadline = time.monotonic() + road.STEP_TIMEOUT
            while road.window_named(d, question) is None:
                if time.monotonic() > deadline:
                    fail("no question titled one of %r after arming" % sorted(question))
                time.sleep(0.1)
        finally:
            d.close()
        time.sleep(0.3)
        for title in question:
            d = xdisplay.Display(display_name)
            found = road.window_named(d, {title})
            d.close()
            if found is not None:
                wt.press_escape(display_name, title)
        if page.wait("window.__camera", "the answered camera request") != "NotAllowedError":
            fail("camera request answered No: %r" % page.js("window.__camera"))
        status = call(page, "(%s)({op: 'm05_media_status'})" % INVOKE)
        if status["value"].get("decision") != "denied_user" or status["value"].get("armed") is not True:
            fail("status after the question: %r" % status)
        camera(page)
        page.wait("window.__camera", "the camera request after the answer")
        status = call(page, "(%s)({op: 'm05_media_status'})" % INVOKE)
        if status["value"].get("decision") != "denied_gate":
            fail("one arming admitted two questions: %r" % status)

        page.tools.ws.close()
        wt.close_like_a_user(display_name, road.WINDOW_TITLE)
        try:
            status = shell.wait(road.EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("the window did not close:\n" + "\n".join(lines.snapshot()[-30:]))
        lines.thread.join()
        if status != 0:
            fail("exit status %d:\n%s" % (status, "\n".join(lines.snapshot()[-30:])))
        road.log(began, "icon panel checked; screenshots in " + artifacts)
        print("app icon window test passed")
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    main()
