#!/usr/bin/python3
"""The settings view's "Updates" panel inside the real desktop window, under
Xvfb, over the program's own updater.

usage: updates_window_test.py BUILD_DIR [ARTIFACTS_DIR]

The panel reads the updater's preferences through the window's `updates`
object; changing the channel is written to the updater's state file;
"Check now" runs a real check of both release sources (in the test machine
the sources are out of reach, so the check ends incomplete with each
source's failure shown) and records the check in the state file.
"Manual languages" imports a translated manual pack through the window's
`files` object in chunks: the pack is listed and its index written, and a
pack for another manual, or a link outside the allowed sources, is refused
in the page's language.
"Clear every cache" of the "Storage and caches" panel then closes the
window through the same object: the shell asks the page (prepareClose), the
page agrees, the window closes by itself, the result caches of the window's
workspace are cleared through its own service and the start-up cache's clear
is recorded. Screenshots go to
ARTIFACTS_DIR (default BUILD_DIR/artifacts/updates).
"""
import base64
import hashlib
import io
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

import window_road_test as road  # noqa: E402
import window_test as wt  # noqa: E402

fail = wt.fail


def manual_pack(version):
    """A small English manual pack as ZIP bytes; (bytes, sha256)."""
    files = {
        "project.json": json.dumps({"schemaVersion": "zav-manual/1", "id": "manual", "language": "en",
                                    "chapters": [{"path": "chapters/intro.json"}]}),
        "chapters/intro.json": json.dumps({"title": "Introduction"}),
        "assets/figure.png": b"\x89PNG" + bytes(range(256)) * 8,
    }
    as_bytes = {k: v if isinstance(v, bytes) else v.encode() for k, v in files.items()}
    manifest = {"schemaVersion": "zav-manual-language-pack/1", "locale": "en", "version": version,
                "sourceDigest": "c" * 64, "projectId": "manual",
                "hashes": {k: hashlib.sha256(v).hexdigest() for k, v in as_bytes.items()},
                "assetOverrides": {}, "distribution": "public"}
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in as_bytes.items():
            z.writestr(name, data)
        z.writestr("language-pack.json", json.dumps(manifest))
    data = out.getvalue()
    return data, hashlib.sha256(data).hexdigest()


def import_pack(page, data, digest):
    """Fills the panel's form and hands the file to its input as a user's choice would."""
    page.js("""(() => {
      const set = (id, value) => { const e = document.querySelector(id); e.value = value;
        e.dispatchEvent(new Event('input')); };
      set('#manual-packs-version', '1.0.0');
      set('#manual-packs-digest', '%s');
      const bytes = Uint8Array.from(atob('%s'), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], 'manual-en.zip', { type: 'application/zip' }));
      const input = document.querySelector('#manual-packs-file');
      input.files = transfer.files;
      input.dispatchEvent(new Event('change'));
    })()""" % (digest, base64.b64encode(data).decode()))


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "updates")
    os.makedirs(artifacts, exist_ok=True)
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-updates-", dir="/tmp")
    shell = None
    try:
        shell, lines, page = road.start_window(build, temp, display_name, artifacts, wait_service=False)
        page.wait("document.querySelector('.app-shell') && !!window.qt", "the page", road.START_TIMEOUT)
        page.wait("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled",
                  "the channel's files object")
        page.click("nav button[data-view=settings]")
        current = page.wait("(document.querySelector('#updates-current') || {}).textContent", "the updater's preferences")
        if not current or "." not in current:
            fail("current version shown: %r" % current)
        page.js("document.querySelector('#updates-panel').scrollIntoView()")
        page.js("""(() => { const s = document.querySelector('#updates-channel'); s.value = 'preview';
                     s.dispatchEvent(new Event('change')); })()""")
        page.wait("document.querySelector('#updates-channel') && document.querySelector('#updates-channel').value === 'preview'"
                  " && !document.querySelector('#updates-error')", "the channel change")
        state_file = os.path.join(temp, "xdg_data_home", "Corvane", "v3", "updates", "state.json")
        deadline = time.monotonic() + 20
        while not (os.path.exists(state_file) and json.load(open(state_file, encoding="utf-8")).get("channel") == "preview"):
            if time.monotonic() > deadline:
                found = [os.path.join(d, f) for d, _, files in os.walk(temp) for f in files if f == "state.json"]
                fail("the channel was not written to the updater's state file; state files: %r" % found)
            time.sleep(0.1)
        page.click("#updates-check")
        status = page.wait("(document.querySelector('#updates-status[data-status]') || {}).dataset?.status", "the check",
                           road.START_TIMEOUT)
        if status not in ("incomplete", "up-to-date", "available"):
            fail("check status: %r" % status)
        if status == "incomplete":
            # Each unreachable source with its failure in the page's language.
            errors = page.js("[...document.querySelectorAll('.updates-source-error')].map((e) => [e.dataset.source, e.textContent])")
            known = ("连接失败或超时", "The connection failed", "接続に失敗", "HTTP")
            if not errors or not all(any(k in text for k in known) for _, text in errors):
                fail("source failures shown: %r" % errors)
        page.shot("updates-panel.png")
        # The same panel in English and Japanese.
        for locale, title in (("en", "Updates"), ("ja", "アップデート")):
            page.js("(() => { const s = document.querySelector('#lang'); s.value = '%s';"
                    " s.dispatchEvent(new Event('change')); })()" % locale)
            page.wait("(document.querySelector('#updates-panel legend') || {}).textContent === '%s'" % title,
                      "the panel in " + locale)
            page.js("document.querySelector('#updates-panel').scrollIntoView()")
            page.shot("updates-panel-%s.png" % locale)
        with open(state_file, encoding="utf-8") as f:
            saved = json.load(f)
        if saved.get("channel") != "preview" or not saved.get("lastCheck", {}).get("key", "").endswith("|preview|auto"):
            fail("updater state: %r" % saved)
        # A manual pack imported in chunks is listed; one for another manual is refused.
        data, digest = manual_pack("1.0.0")
        page.js("document.querySelector('#manual-packs').scrollIntoView()")
        import_pack(page, data, "c" * 64)
        page.wait("!!document.querySelector('#manual-packs-list li[data-locale=en]')", "the installed pack", 60)
        index_file = os.path.join(temp, "xdg_data_home", "Corvane", "v3", "manual-packs", "index.json")
        with open(index_file, encoding="utf-8") as f:
            index = json.load(f)
        if index.get("en", {}).get("archiveSha256") != hashlib.sha256(data).hexdigest():
            fail("manual pack index: %r" % index)
        page.shot("manual-packs.png")
        page.js("document.querySelector('#banner').hidden = true")
        import_pack(page, data, "d" * 64)
        refused = page.wait("!document.querySelector('#banner').hidden && document.querySelector('#banner-text').textContent",
                            "the refusal", 60)
        if refused != "マニュアル言語パックがこのマニュアルと一致しません。":
            fail("refusal shown: %r" % refused)
        # A link outside the allowed sources is refused before anything is fetched.
        page.js("document.querySelector('#banner').hidden = true")
        page.js("""(() => { for (const [id, value] of [['#manual-packs-url', 'http://example.org/en.zip'],
                                                    ['#manual-packs-sha256', '%s']]) {
                     const e = document.querySelector(id); e.value = value; e.dispatchEvent(new Event('input')); } })()"""
                % digest)
        page.click("#manual-packs-install")
        refused = page.wait("!document.querySelector('#banner').hidden && document.querySelector('#banner-text').textContent",
                            "the link refusal", 30)
        if refused != "このマニュアル言語パックのアドレスには対応していません。":
            fail("link refusal shown: %r" % refused)
        with open(index_file, encoding="utf-8") as f:
            if json.load(f) != index:
                fail("a refused pack changed the index")
        # "Clear every cache": the page hears prepareClose and answers; the
        # window then closes without a user closing it.
        page.click("#caches-clear-all")
        page.wait("!!document.querySelector('#caches-clear-all-yes')", "the clear-all confirmation")
        page.js("document.querySelector('#storage-caches').scrollIntoView()")
        page.shot("caches-clear-all-confirm.png")
        startup_clear = os.path.join(temp, "xdg_data_home", "Corvane", "v3", "startup-cache", "clear-request.json")
        if os.path.exists(startup_clear):
            fail("a start-up cache clear was recorded before the close")
        page.click("#caches-clear-all-yes")
        lines.wait_for("window_close_action ran=true", 60)
        cleared = lines.wait_for("result_caches_cleared ", 10)
        if "complete=true" not in cleared or "workspaces=0" in cleared:
            fail("result caches: %r" % cleared)
        try:
            exit_status = shell.wait(road.EXIT_TIMEOUT)
        except Exception:
            fail("the window did not close after the page agreed:\n" + "\n".join(lines.snapshot()[-30:]))
        if exit_status != 0:
            fail("exit status %d:\n%s" % (exit_status, "\n".join(lines.snapshot()[-30:])))
        with open(startup_clear, encoding="utf-8") as f:
            if "requested" not in json.load(f):
                fail("start-up cache clear request unreadable")
        order = [line for line in lines.snapshot() if "window_close" in line or "result_caches_cleared" in line]
        closed_at = next((i for i, line in enumerate(order) if "part=local_service" in line), None)
        cleared_at = next((i for i, line in enumerate(order) if "result_caches_cleared" in line), None)
        if closed_at is None or cleared_at is None or cleared_at > closed_at:
            fail("the caches must be cleared while the service still runs, before it closes: %r" % order)
        print("updates window: preferences read, channel saved, check %s, every cache cleared at the close; "
              "screenshots in %s" % (status, artifacts))
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    main()
