#!/usr/bin/python3
"""The settings view's "Storage and caches" panel inside the real desktop
window, under Xvfb.

usage: caches_window_test.py BUILD_DIR [ARTIFACTS_DIR]

A portable copy (ZAV_CACHE_DIRECTORY names a Corvane-cache folder) whose
former start-up cache under the user data root still exists with its owner
marker: the panel shows the portable folder and lists the former cache with
its size; "open" hands the folder to the desktop's opener (a stand-in
`xdg-open` on PATH that records what it was asked); "clean" asks for a
confirmation naming the folder and its size, and confirming removes the
folder. A graphics-cache clear recorded before the start is carried out by
the window before it opens its web profile, and the window holds its lease on
the profile while it runs. Screenshots go to ARTIFACTS_DIR (default
BUILD_DIR/artifacts/caches).
"""
import json
import os
import shutil
import signal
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


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "caches")
    os.makedirs(artifacts, exist_ok=True)
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-caches-", dir="/tmp")
    shell = None
    try:
        data = os.path.join(temp, "xdg_data_home", "Corvane", "v3")
        former = os.path.join(data, "startup-cache")
        os.makedirs(os.path.join(former, "apps", "0123456789abcdef0123456789abcdef"))
        with open(os.path.join(former, "owner.json"), "w") as f:
            f.write('{"schema":"zav-startup-cache/1"}')
        with open(os.path.join(former, "apps", "0123456789abcdef0123456789abcdef", "old.bin"), "wb") as f:
            f.write(b"x" * 300000)
        portable = os.path.join(temp, "portable", "Corvane-cache")
        os.makedirs(portable)
        with open(os.path.join(portable, "cache-directory.json"), "w") as f:
            f.write('{"schema":"zav-portable-cache/1"}')
        # start_window makes the XDG folders itself: the data folder must not exist yet.
        staged = os.path.join(temp, "staged-data")
        shutil.move(os.path.join(temp, "xdg_data_home"), staged)
        # The desktop's folder opener: records each folder it is asked for.
        opener_bin = os.path.join(temp, "opener-bin")
        asked = os.path.join(temp, "opened.txt")
        os.makedirs(opener_bin)
        with open(os.path.join(opener_bin, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % asked)
        os.chmod(os.path.join(opener_bin, "xdg-open"), 0o755)

        def record_graphics_clear(env):
            # A graphics-cache clear recorded by an earlier run.
            workbench = os.path.join(env["XDG_DATA_HOME"], "Corvane-v3", "workbench")
            os.makedirs(os.path.join(workbench, "ShaderCache"))
            with open(os.path.join(workbench, "ShaderCache", "data_0"), "wb") as f:
                f.write(b"shader")
            data = os.path.join(env["XDG_DATA_HOME"], "Corvane", "v3")
            os.makedirs(data)
            with open(os.path.join(data, "graphics-cache-clear.json"), "w") as f:
                f.write('{"schema":"zav-graphics-cache-clear/1","names":["ShaderCache"]}')

        shell, lines, page = road.start_window(build, temp, display_name, artifacts,
                                               extra_env={"ZAV_CACHE_DIRECTORY": portable,
                                                          "PATH": opener_bin + os.pathsep + os.environ["PATH"]},
                                               wait_service=False, own_runtime=True, seed=record_graphics_clear)
        lines.wait_for('graphics_cache_clear {"complete":true,"retained":[]}', road.START_TIMEOUT)
        user_data = os.path.join(temp, "xdg_data_home", "Corvane", "v3")
        if os.path.exists(os.path.join(temp, "xdg_data_home", "Corvane-v3", "workbench", "ShaderCache")):
            fail("the recorded graphics cache was not cleared at the start")
        if os.path.exists(os.path.join(user_data, "graphics-cache-clear.json")):
            fail("the graphics clear request is still there")
        leases = os.listdir(os.path.join(user_data, "browser-cache-usage", "leases"))
        if len(leases) != 1:
            fail("the window's profile lease: %r" % leases)
        page.wait("document.querySelector('.app-shell') && !!window.qt", "the page", road.START_TIMEOUT)
        # The staged former cache goes into the window's data folder.
        shutil.copytree(os.path.join(staged, "Corvane"), os.path.join(temp, "xdg_data_home", "Corvane"),
                        dirs_exist_ok=True)
        page.wait("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled",
                  "the channel's files object")
        page.click("nav button[data-view=settings]")
        rows = page.wait("""(() => {
            const rows = [...document.querySelectorAll('#caches-candidates .caches-row')];
            return rows.length ? rows.map((r) => r.textContent) : null; })()""", "the former cache row")
        # The former start-up cache with its size (the engine's own graphics
        # cache of this window may be listed too, cleaned only on exit).
        runtime = [r for r in rows if former in r]
        if len(runtime) != 1 or "293.0 KB" not in runtime[0]:
            fail("former cache rows: %r" % rows)
        place = page.js("document.querySelector('#caches-location').textContent")
        if portable not in place:
            fail("cache location shown: %r" % place)
        page.js("document.querySelector('#storage-caches').scrollIntoView()")
        page.shot("caches-panel.png")
        index = rows.index(runtime[0])
        page.click("#caches-open-current")
        page.js("document.querySelectorAll('#caches-candidates .caches-row')[%d].querySelector('.caches-open').click()"
                % index)
        deadline = time.monotonic() + road.STEP_TIMEOUT
        while time.monotonic() < deadline:
            if os.path.exists(asked) and len(open(asked).read().splitlines()) >= 2:
                break
            time.sleep(0.1)
        opened = open(asked).read().splitlines() if os.path.exists(asked) else []
        if sorted(opened) != sorted([portable, former]):
            fail("folders handed to the opener: %r" % opened)
        page.js("document.querySelectorAll('#caches-candidates .caches-row')[%d]"
                ".querySelector('button:not(.caches-open)').click()" % index)
        question = page.wait("(document.querySelector('.caches-confirm') || {}).textContent", "the confirmation")
        if former not in question:
            fail("the confirmation does not name the folder: %r" % question)
        page.shot("caches-confirm.png")
        page.click("#caches-candidates .caches-row button.danger")
        page.wait("document.querySelector('#caches-message').textContent.length > 0", "the cleaning message")
        if os.path.exists(former):
            fail("the former cache is still there")
        page.shot("caches-cleaned.png")
        print("caches window: former cache listed, confirmed and cleaned; screenshots in " + artifacts)
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    main()
