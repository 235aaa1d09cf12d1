#!/usr/bin/python3
"""The page zoom of the settings dialog in the real desktop window under Xvfb.

usage: page_zoom_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts `zav` (the real window, its own local service and worker) with a
fresh home and, in zh-CN as the self-verification checks drive it:
- clicks the header's "设置" with the mouse: a dialog (role=dialog) opens;
  "放大页面" makes the document's zoom style "1.1";
- a native Ctrl+wheel (the X server's wheel button with Control held, sent
  through XTEST to the window) reaches the page's own wheel listener
  already default-prevented, and neither the page's zoom nor the engine's
  view zoom changes (the page's device pixel ratio and inner width stay);
- Ctrl+= and Ctrl+- step the page's setting, not the view;
- "恢复 100%" gives "1"; "关闭对话框" removes the dialog;
- at 120 % a real click's coordinates are in the page's own pixels;
- a zoom chosen before the window closes is in the page settings file and
  is the document's zoom style at the next start; Escape closes the dialog.
Screenshots (the dialog at 110 %, the annotation page at 120 %) go to
ARTIFACTS_DIR (default BUILD_DIR/artifacts/page-zoom-window).
"""
import glob
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import window_road_test as road  # noqa: E402  (window start and close, Page)

from Xlib import X, XK, display as xdisplay  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

wt = road.wt
fail = road.fail
START_TIMEOUT = 60.0
WHEEL_UP = 4  # the X server's wheel button: angle delta (0, +120) in Qt

ZOOM = "document.documentElement.style.zoom"
# The page's own wheel listener, installed after the page's start as the
# desktop checks install theirs: it sees what every later listener sees.
LISTEN = """(() => { window.__zoomWheels = [];
  window.addEventListener('wheel', (e) => window.__zoomWheels.push({prevented: e.defaultPrevented, ctrl: e.ctrlKey,
    dy: e.deltaY}), {capture: true, passive: false}); return true; })()"""
# The title's centre in window pixels (the boxes' pixels times the
# document's own scale, which is 1 where an engine gives boxes in window
# pixels), and a listener that notes where a click lands by the box and by
# the offset within its target.
CLICK_TARGET = """(() => { const title = document.getElementById('title'), r = title.getBoundingClientRect();
  const k = window.innerWidth / document.documentElement.getBoundingClientRect().width;
  window.__zoomClick = null;
  title.addEventListener('mousedown', (e) => { window.__zoomClick = {fromBoxX: e.clientX - r.left, fromBoxY: e.clientY - r.top,
    centreX: r.width / 2, centreY: r.height / 2, offsetX: e.offsetX, offsetY: e.offsetY, target: e.target.id}; },
    {once: true});
  return [(r.left + r.width / 2) * k, (r.top + r.height / 2) * k]; })()"""
# What the engine's own zoom would change: the page's device pixel ratio
# and its inner width in CSS pixels (the view's width over its zoom factor).
VIEW = "[window.devicePixelRatio, window.innerWidth]"


def button(label):
    """A page expression: the first laid-out button whose trimmed text is
    `label`, as the desktop checks find buttons."""
    return ("[...document.querySelectorAll('button')].find((b) => b.offsetParent !== null && b.textContent.trim() === %s)"
            % json.dumps(label))


def labelled(label):
    return "document.querySelector('[aria-label=%s]')" % json.dumps(label)


class Native:
    """Input through the X server to the program's window, as a user's."""

    def __init__(self, display_name):
        self.d = xdisplay.Display(display_name)
        window = road.window_named(self.d, {road.WINDOW_TITLE})
        if window is None:
            fail("no window titled %r" % road.WINDOW_TITLE)
        self.window = window
        # No window manager: give the window the keyboard ourselves.
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.d.sync()

    def move(self, x, y):
        at = self.window.translate_coords(self.d.screen().root, int(x), int(y))
        xtest.fake_input(self.d, X.MotionNotify, x=at.x, y=at.y)
        self.d.sync()

    def click(self, x, y):
        self.move(x, y)
        xtest.fake_input(self.d, X.ButtonPress, 1)
        xtest.fake_input(self.d, X.ButtonRelease, 1)
        self.d.sync()

    def ctrl_wheel(self, x, y):
        self.move(x, y)
        control = self.d.keysym_to_keycode(XK.string_to_keysym("Control_L"))
        xtest.fake_input(self.d, X.KeyPress, control)
        xtest.fake_input(self.d, X.ButtonPress, WHEEL_UP)
        xtest.fake_input(self.d, X.ButtonRelease, WHEEL_UP)
        xtest.fake_input(self.d, X.KeyRelease, control)
        self.d.sync()

    def ctrl_key(self, name):
        road.press(self.d, XK.string_to_keysym(name), ("Control_L",))

    def close(self):
        self.d.close()


def start(build, temp, display_name, artifacts, seed=None):
    shell, lines, page = road.start_window(build, temp, display_name, artifacts, seed=seed)
    page.wait("document.querySelector('.app-shell') && document.fonts.status === 'loaded' && !!window.qt"
              " && document.querySelector('#settings-open') !== null", "the page", START_TIMEOUT)
    # The kept settings come with the channel's hello, before the first tab is usable.
    page.wait("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled",
              "the channel's files object", START_TIMEOUT)
    page.js("(() => { const s = document.getElementById('lang'); s.value = 'zh-CN';"
            " s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()")
    page.wait(button("设置") + " !== undefined", "the header's 设置 button")
    return shell, lines, page


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "page-zoom-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(road.SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-zoom-", dir="/tmp")
    shell = None
    try:
        shell, lines, page = start(build, temp, display_name, artifacts)
        native = Native(display_name)
        try:
            base_view = page.js(VIEW)
            if page.js(ZOOM) not in ("", "1"):
                fail("a fresh home starts zoomed: %r" % page.js(ZOOM))
            # The header's button, clicked with the mouse.
            x, y = page.js("(() => { const r = %s.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()"
                           % button("设置"))
            native.click(x, y)
            page.wait("document.querySelectorAll('[role=dialog]').length === 1 && %s !== null" % labelled("放大页面"),
                      "the settings dialog with 放大页面")
            page.js(labelled("放大页面") + ".click(); true")
            page.wait("%s === '1.1'" % ZOOM, "zoom style 1.1")
            if page.js("document.querySelector('[role=dialog] output').textContent") != "110 %":
                fail("the dialog shows %r" % page.js("document.querySelector('[role=dialog] output').textContent"))
            page.shot("settings-110.png")
            road.log(began, "zoom 1.1 from the dialog")

            # A native Ctrl+wheel: prevented before any later listener, no zoom of the page or the view.
            page.js(LISTEN)
            native.ctrl_wheel(400, 30)
            wheels = page.wait("window.__zoomWheels.length >= 1 && window.__zoomWheels", "the Ctrl+wheel in the page")
            last = wheels[-1]
            if not (last["prevented"] and last["ctrl"] and last["dy"] < 0):
                fail("the Ctrl+wheel reached the page as %r" % last)
            time.sleep(0.5)  # time for an engine zoom to show, were there one
            if page.js(ZOOM) != "1.1":
                fail("Ctrl+wheel changed the page zoom to %r" % page.js(ZOOM))
            if page.js(VIEW) != base_view:
                fail("Ctrl+wheel zoomed the view: device pixel ratio and inner width %r, before %r" % (page.js(VIEW), base_view))
            road.log(began, "Ctrl+wheel prevented: %r" % last)

            # The engine's zoom keys step the page's setting instead.
            native.ctrl_key("equal")
            page.wait("%s === '1.2'" % ZOOM, "Ctrl+= to step the zoom to 1.2")
            native.ctrl_key("minus")
            page.wait("%s === '1.1'" % ZOOM, "Ctrl+- to step the zoom back to 1.1")
            time.sleep(0.3)
            if page.js(VIEW) != base_view:
                fail("the zoom keys zoomed the view: %r, before %r" % (page.js(VIEW), base_view))

            page.js(button("恢复 100%") + ".click(); true")
            page.wait("%s === '1'" % ZOOM, "zoom style 1 after 恢复 100%")
            if not page.js(button("恢复 100%") + ".disabled"):
                fail("恢复 100% stays offered at 100 %")
            page.js(labelled("关闭对话框") + ".click(); true")
            page.wait("document.querySelector('[role=dialog]') === null", "the dialog to close")

            # A zoom chosen with the keys outside the dialog is kept for the next start.
            native.ctrl_key("equal")
            native.ctrl_key("equal")
            page.wait("%s === '1.2'" % ZOOM, "Ctrl+= twice to zoom to 1.2")
            # A real click at 120 %: the page reads its coordinates in the
            # same pixels as its boxes, as every plot's pointer needs.
            x, y = page.js(CLICK_TARGET)
            native.click(x, y)
            got = page.wait("window.__zoomClick", "the click on the title at 120 %")
            # By the box and by the offset within the target alike, the click
            # is at the title's centre.
            if got["target"] != "title":
                fail("the click missed the title: %r" % got)
            for axis in ("X", "Y"):
                for way in ("fromBox", "offset"):
                    if abs(got[way + axis] - got["centre" + axis]) > 1.5:
                        fail("a click at 120 %% reads %r" % got)
            road.log(began, "a click at 120 %%: %r" % got)
            page.js("(() => { const m = document.querySelector('#module'); m.value = 'M12';"
                    " m.dispatchEvent(new Event('change')); return true; })()")
            page.wait("document.querySelector('#view-annotation:not([hidden])') !== null", "the annotation page")
            time.sleep(1.0)  # the settings are written once typing rests
            page.shot("annotation-120.png")
        finally:
            native.close()
        road.close_window(page, shell, lines, display_name)
        shell = None
        kept = glob.glob(os.path.join(temp, "**", "page_settings*.json"), recursive=True)
        kept_scales = []
        for path in kept:
            with open(path, encoding="utf-8") as f:
                kept_scales.append(json.load(f).get("settings", {}).get("pageScale"))
        if 1.2 not in kept_scales:
            fail("no page settings file keeps pageScale 1.2 (%r: %r)" % (kept, kept_scales))

        # The next start, in a fresh home holding only that file.
        again = os.path.join(temp, "again")
        os.makedirs(again)

        def seed(env):
            for path in kept:
                target = os.path.join(again, os.path.relpath(path, temp))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(path, target)

        shell, lines, page = start(build, again, display_name, artifacts, seed=seed)
        page.wait("%s === '1.2'" % ZOOM, "the kept zoom 1.2 at the next start")
        page.js(button("设置") + ".click(); true")
        page.wait("document.querySelector('[role=dialog] output') && "
                  "document.querySelector('[role=dialog] output').textContent === '120 %'", "the dialog at 120 %")
        road.log(began, "zoom 1.2 kept across a restart")
        # Escape closes the dialog; focus goes back where it was.
        native = Native(display_name)
        try:
            page.js("document.querySelector('[role=dialog] .zoom-in').focus(); true")
            road.press(native.d, XK.string_to_keysym("Escape"))
            page.wait("document.querySelector('[role=dialog]') === null", "Escape to close the dialog")
        finally:
            native.close()
        road.close_window(page, shell, lines, display_name)
        shell = None
    finally:
        road.end_window_test(shell, xvfb, temp)
    print("page zoom window test passed")


if __name__ == "__main__":
    main()
