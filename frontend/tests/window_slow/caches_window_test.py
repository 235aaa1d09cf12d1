#!/usr/bin/python3
"""The settings view's "Storage and caches" panel inside the real desktop
window, under Xvfb.

usage: caches_window_test.py BUILD_DIR [ARTIFACTS_DIR]

A portable copy (ZAV_CACHE_DIRECTORY names a Corvane-cache folder) whose
former start-up cache under the user data root still exists with its owner
marker: the panel shows the portable folder and lists the former cache with
its size; "clean" asks for a confirmation naming the folder and its size,
and confirming removes the folder. Screenshots go to ARTIFACTS_DIR (default
BUILD_DIR/artifacts/caches).
"""
import json
import os
import shutil
import signal
import sys
import tempfile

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
        shell, lines, page = road.start_window(build, temp, display_name, artifacts,
                                               extra_env={"ZAV_CACHE_DIRECTORY": portable}, wait_service=False,
                                               own_runtime=True)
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
        page.js("document.querySelectorAll('#caches-candidates .caches-row')[%d].querySelector('button').click()" % index)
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
        if shell is not None and shell.poll() is None:
            shell.send_signal(signal.SIGKILL)
            shell.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()
