#!/usr/bin/python3
"""The settings view's "Feedback" panel inside the real desktop window, under
Xvfb, with a keyring of its own (run through scripts/keyring-session.sh).

usage: keyring-session.sh feedback_window_test.py BUILD_DIR [ARTIFACTS_DIR]

The window registers the `feedback` object; starting a conversation with an
address saves the pending device identity before any network call, sealed
in identity.bin under the user data root (the address and token never in
clear), and, the maker's service being out of reach on the test machine,
the panel shows the connection failure in the page's language and keeps
the form. Screenshots in three languages go to ARTIFACTS_DIR (default
BUILD_DIR/artifacts/feedback).
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

import window_road_test as road  # noqa: E402
import window_test as wt  # noqa: E402

fail = wt.fail

CONNECTION_FAILED = ("无法连接反馈服务器", "Could not connect to the feedback server", "フィードバックサーバーに接続できません")


def main():
    if not os.environ.get("ZAV_KEYRING_SESSION"):
        fail("run this test through scripts/keyring-session.sh")
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "feedback")
    os.makedirs(artifacts, exist_ok=True)
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-feedback-", dir="/tmp")
    shell = None
    try:
        shell, lines, page = road.start_window(build, temp, display_name, artifacts, wait_service=False)
        page.wait("document.querySelector('.app-shell') && !!window.qt", "the page", road.START_TIMEOUT)
        page.wait("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled",
                  "the channel's files object")
        page.click("nav button[data-view=settings]")
        page.wait("!!document.querySelector('#feedback-email')", "the feedback panel's form")
        page.js("document.querySelector('#feedback-panel').scrollIntoView()")
        page.js("""(() => { const e = document.querySelector('#feedback-email'); e.value = ' Someone@Example.org ';
                     e.dispatchEvent(new Event('input')); })()""")
        page.click("#feedback-connect")
        error = page.wait("(document.querySelector('#feedback-error') || {}).textContent", "the connection's failure",
                          road.START_TIMEOUT)
        if not any(text in error for text in CONNECTION_FAILED):
            fail("failure shown: %r" % error)
        if not page.js("!!document.querySelector('#feedback-email')"):
            fail("the form was not kept after the failure")
        identity = os.path.join(temp, "xdg_data_home", "Corvane", "v3", "feedback", "identity.bin")
        if not os.path.exists(identity):
            found = [os.path.join(d, f) for d, _, files in os.walk(temp) for f in files if f.endswith(".bin")]
            fail("no sealed identity file; found %r" % found)
        with open(identity, "rb") as f:
            sealed = f.read()
        if not sealed.startswith(b"ZAVCRED1") or b"someone@example.org" in sealed or b"deviceToken" in sealed:
            fail("identity.bin is not sealed: %r" % sealed[:40])
        page.shot("feedback-panel.png")
        for locale, title in (("zh-CN", "反馈"), ("ja", "フィードバック")):
            page.js("(() => { const s = document.querySelector('#lang'); s.value = '%s';"
                    " s.dispatchEvent(new Event('change')); })()" % locale)
            page.wait("(document.querySelector('#feedback-panel legend') || {}).textContent === '%s'" % title,
                      "the panel in " + locale)
            shown = page.js("(document.querySelector('#feedback-error') || {}).textContent")
            if shown != CONNECTION_FAILED[0 if locale == "zh-CN" else 2] + {"zh-CN": "，请检查网络。未发送内容仍保留在此设备。",
                                                                               "ja": "。ネットワークを確認してください。未送信の内容はこの端末に保持しています。"}[locale]:
                fail("failure in %s: %r" % (locale, shown))
            page.js("document.querySelector('#feedback-panel').scrollIntoView()")
            page.shot("feedback-panel-%s.png" % locale)
        print("feedback window: the pending identity sealed, failure %r shown; screenshots in %s" % (error, artifacts))
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    main()
