#!/usr/bin/python3
"""The paper library (M18) inside the real desktop window under Xvfb, over
the window's `papers` object and a loopback paper host (nginx with TLS on a
private authority, the real host name sent to loopback by the program's test
setting).

usage: papers_window_test.py BUILD_DIR [ARTIFACTS_DIR]

"Receive new papers" fetches the catalogue and downloads its PDFs, verified,
into the store; a dismissed paper's files go and come back when it is
downloaded again. The reader shows a rendered page with its text lines; a
highlight over selected words raises the annotations' revision, and a save
after another writer's change shows the conflict notice. "My library" is
chosen through the folder dialog, gets a new folder, a PDF moved into it, an
import of two PDFs of which the encrypted one is refused and named, another
PDF sent to the recycle bin and the folder dissolved. The annotated export is written where the
save dialog says. Every PDF is generated here. Screenshots go to
ARTIFACTS_DIR (default BUILD_DIR/artifacts/papers-window).
"""
import hashlib
import json
import os
import shutil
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
HOST = "papers.corvane.org"
CATALOGUE = os.path.join(SOURCE, "desktop", "src", "zav_desktop", "native_messages.json")


def pdf_bytes(lines_per_page):
    """A small PDF whose pages show the given lines in Helvetica."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None,
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]
    kids = []
    for lines in lines_per_page:
        content = "BT /F1 20 Tf 72 720 Td 26 TL " + " ".join("(%s) Tj T*" % line for line in lines) + " ET\n"
        kids.append(len(objects) + 1)
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                       "/Contents %d 0 R >>" % (len(objects) + 2))
        objects.append("<< /Length %d >>\nstream\n%sendstream" % (len(content), content))
    objects[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % k for k in kids), len(kids))
    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += ("%d 0 obj\n%s\nendobj\n" % (i + 1, body)).encode("latin-1")
    xref = len(out)
    out += ("xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)).encode()
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)).encode()
    return out


def serve_catalogue(root):
    """Writes two papers with original and translation PDFs; answers the
    digests of p1's two files and of p2's."""
    records, digests = [], {}
    for pid in ("p1", "p2"):
        record = {"id": pid, "title": "Vowel space of %s" % pid, "titleZh": "元音空间 %s" % pid, "authors": "A. Author",
                  "version": "v1", "translationNote": "机器初译，人工校对。", "guide": "阅读提示",
                  "publishedAt": "2024-03-01", "submittedAt": "2024-02-20",
                  "license": {"id": "CC-BY-4.0", "url": "https://creativecommons.org/licenses/by/4.0/"},
                  "sourceUrl": "https://arxiv.org/abs/2403.0123%sv2" % pid[1]}
        for kind, tag in (("original", "en"), ("translation", "zh")):
            data = pdf_bytes([["Formant frequencies of %s %s" % (pid, tag), "second line of the page"],
                              ["page two of %s" % pid]])
            path = "p/%s-%s.pdf" % (pid, tag)
            os.makedirs(os.path.join(root, "p"), exist_ok=True)
            with open(os.path.join(root, path), "wb") as f:
                f.write(data)
            digest = hashlib.sha256(data).hexdigest()
            record[kind] = {"path": path, "size": len(data), "sha256": digest}
            digests.setdefault(pid, []).append(digest)
        records.append(record)
    with open(os.path.join(root, "catalog.json"), "w", encoding="utf-8") as f:
        json.dump({"schema": "zav-papers/1", "papers": records}, f, ensure_ascii=False)
    return digests


def start_host(root):
    out = subprocess.run([os.path.join(SOURCE, "scripts", "paper-test-host.sh"), "start", root, HOST,
                          "--watch", str(os.getpid())], check=True, capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return values["dir"], values["port"], values["ca"]


def titles(key):
    with open(CATALOGUE, encoding="utf-8") as f:
        rows = {row[0]: row[1:] for row in json.load(f)["messages"]}
    return set(rows[key])


def answer(display_name, key, path, folder):
    road.dialog_titles = lambda: titles(key)
    if folder:
        road.answer_folder_dialog(display_name, path)
        return
    d = road.xdisplay.Display(display_name)
    try:
        deadline = time.monotonic() + road.STEP_TIMEOUT
        dialog = road.window_named(d, titles(key))
        while dialog is None:
            if time.monotonic() > deadline:
                fail("no dialog titled one of %r" % sorted(titles(key)))
            time.sleep(0.1)
            dialog = road.window_named(d, titles(key))
        time.sleep(0.5)
        dialog.set_input_focus(road.X.RevertToParent, road.X.CurrentTime)
        d.sync()
        time.sleep(0.2)
        road.press(d, road.XK.string_to_keysym("a"), ("Control_L",))
        road.type_text(d, path)
        for _ in range(road.DIALOG_ACCEPT_TRIES):
            time.sleep(0.4)
            road.press(d, road.XK.string_to_keysym("Return"))
            time.sleep(0.6)
            if road.window_named(d, titles(key)) is None:
                return
        fail("the dialog stayed open after typing %r" % path)
    finally:
        d.close()


def answer_import(display_name, folder, names):
    """Answers the multi-file import dialog: goes to `folder`, then selects
    the quoted `names` there."""
    key = "papers.import"
    road.KEY_NAMES['"'] = "quotedbl"
    d = road.xdisplay.Display(display_name)
    try:
        deadline = time.monotonic() + road.STEP_TIMEOUT
        dialog = road.window_named(d, titles(key))
        while dialog is None:
            if time.monotonic() > deadline:
                fail("no import dialog")
            time.sleep(0.1)
            dialog = road.window_named(d, titles(key))
        time.sleep(0.5)
        dialog.set_input_focus(road.X.RevertToParent, road.X.CurrentTime)
        d.sync()
        time.sleep(0.2)
        road.press(d, road.XK.string_to_keysym("a"), ("Control_L",))
        road.type_text(d, folder.rstrip("/") + "/")
        time.sleep(0.4)
        road.press(d, road.XK.string_to_keysym("Return"))
        time.sleep(0.8)
        road.press(d, road.XK.string_to_keysym("a"), ("Control_L",))
        road.type_text(d, " ".join('"%s"' % n for n in names))
        for _ in range(road.DIALOG_ACCEPT_TRIES):
            time.sleep(0.4)
            road.press(d, road.XK.string_to_keysym("Return"))
            time.sleep(0.6)
            if road.window_named(d, titles(key)) is None:
                return
        fail("the import dialog stayed open")
    finally:
        d.close()


def click_later(page, selector):
    """Clicks without waiting for the page: the click opens a modal dialog."""
    page.js("setTimeout(() => document.querySelector(%s).click(), 0); true" % json.dumps(selector))


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "papers-window")
    os.makedirs(artifacts, exist_ok=True)
    began = time.monotonic()
    temp = tempfile.mkdtemp(prefix="zav-papers-window-", dir="/tmp")
    host_root = os.path.join(temp, "host")
    os.makedirs(host_root)
    digests = serve_catalogue(host_root)
    host_dir, port, ca = start_host(host_root)
    xvfb, display_name = wt.start_xvfb()
    shell = None
    try:
        env = {"ZAV_PAPER_HOST_CA": ca, "ZAV_PAPER_HOST_CONNECT": "%s:443:127.0.0.1:%s" % (HOST, port)}
        shell, lines, page = road.start_window(build, temp, display_name, artifacts, extra_env=env, wait_service=False)
        page.wait("!!document.querySelector('#module') && [...document.querySelectorAll('#module option')].some((o) => o.value === 'M18')",
                  "the paper library in the module switcher", road.START_TIMEOUT)
        page.js("(() => { const s = document.querySelector('#module'); s.value = 'M18'; s.dispatchEvent(new Event('change')); })()")
        page.wait("!!document.querySelector('#papers-receive')", "the paper library's status")
        store = os.path.join(temp, "xdg_data_home", "Corvane", "v3", "papers")
        road.log(began, "paper view open")

        # Receive: the catalogue (papers older than the first launch wait
        # for the user), then each paper's PDFs, verified by digest.
        page.click("#papers-receive")
        page.wait("document.querySelectorAll('#papers-list [data-state=notDownloaded]').length === 2", "the catalogue's two papers")
        for pid in ("p1", "p2"):
            page.wait("!!document.querySelector('[data-download=%s]') && !document.querySelector('[data-download=%s]').disabled" % (pid, pid),
                      "the download button of %s" % pid)
            page.click("[data-download=%s]" % pid)
            page.wait("document.querySelector('[data-paper=%s]')?.dataset.state === 'downloaded'" % pid, "%s downloaded" % pid)
        files = lambda: sorted(n for n in os.listdir(os.path.join(store, "files")) if n.endswith(".pdf"))
        want = sorted("%s.pdf" % d for ds in digests.values() for d in ds)
        if files() != want:
            fail("store files %r, expected %r" % (files(), want))
        for name in files():
            with open(os.path.join(store, "files", name), "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() + ".pdf" != name:
                    fail("stored file %s does not match its digest" % name)
        page.shot("papers-catalogue.png")
        road.log(began, "received")

        # Dismiss p2: its files go; downloading it brings them back.
        page.click("[data-dismiss=p2]")
        page.wait("document.querySelector('[data-paper=p2]')?.dataset.state === 'dismissed'", "p2 dismissed")
        if any(n[:-4] in digests["p2"] for n in files()):
            fail("p2's files stayed after the dismissal: %r" % files())
        page.click("[data-download=p2]")
        page.wait("document.querySelector('[data-paper=p2]')?.dataset.state === 'downloaded'", "p2 downloaded again")
        if files() != want:
            fail("after downloading p2 again the store holds %r" % files())

        # The reader: a page with its text lines; a highlight, then a conflict.
        page.click("[data-read='p1:original']")
        page.wait("document.querySelectorAll('#papers-text-layer span').length >= 2 && !!document.querySelector('#papers-revision')",
                  "the rendered page and its annotations")
        first = page.js("document.querySelector('#papers-text-layer span').textContent")
        if "Formant frequencies of p1 en" not in first:
            fail("first text line %r" % first)
        page.js("""(() => { const span = document.querySelector('#papers-text-layer span'); const r = document.createRange();
                 r.setStart(span.firstChild, 0); r.setEnd(span.firstChild, 8); const s = getSelection(); s.removeAllRanges(); s.addRange(r); })()""")
        page.js("(() => { const s = document.querySelector('#papers-color'); s.value = 'green'; s.dispatchEvent(new Event('change')); })()")
        page.click("#papers-highlight")
        page.wait("document.querySelector('#papers-revision')?.dataset.revision === '1' && !!document.querySelector('.papers-mark-green')",
                  "the highlight saved at revision 1")
        record_path = os.path.join(store, "annotations-%s.json" % digests["p1"][0])
        with open(record_path, encoding="utf-8") as f:
            record = json.load(f)
        item = record["items"][0]
        if record["revision"] != 1 or item["quote"] != "Formant " or item["color"] != "green" or not item["rects"]:
            fail("annotation record %r" % record)
        page.shot("papers-reader.png")
        # Another writer's save, then ours at the old revision.
        record["revision"] = 2
        with open(record_path, "w", encoding="utf-8") as f:
            json.dump(record, f)
        page.js("document.querySelector('#papers-note').value = 'check'; document.querySelector('#papers-note').dispatchEvent(new Event('input'))")
        page.click("#papers-add-note")
        page.wait("!!document.querySelector('#papers-conflict')", "the revision conflict notice")
        page.shot("papers-conflict.png")

        # The annotated export, written where the save dialog says.
        exported = os.path.join(temp, "exported.pdf")
        click_later(page, "#papers-export")
        answer(display_name, "papers.export", exported, folder=False)
        page.wait("!!document.querySelector('#papers-message')", "the export's message")
        info = subprocess.run(["qpdf", "--json", exported], check=True, capture_output=True, text=True).stdout
        if "/Highlight" not in info:
            fail("the exported copy has no highlight")
        road.log(began, "exported")

        # My library: chosen in the folder dialog, a new folder, a move, the recycle bin.
        library = os.path.join(temp, "mylibrary")
        os.makedirs(library)
        for name in ("alpha", "beta"):
            with open(os.path.join(library, name + ".pdf"), "wb") as f:
                f.write(pdf_bytes([["local paper %s" % name]]))
        click_later(page, "#papers-choose-library")
        answer(display_name, "papers.library", library, folder=True)
        page.wait("document.querySelectorAll('#papers-tree [data-doc]').length === 2", "the library's two PDFs")
        page.js("document.querySelector('#papers-library-folder-name').value = 'reading'")
        page.click("#papers-library-folder-create")
        page.wait("!!document.querySelector(\"[data-tree-folder='reading']\")", "the new folder")
        page.js("""(() => { const s = [...document.querySelectorAll('[data-move]')][0]; s.value = 'reading';
                 s.dispatchEvent(new Event('change')); })()""")
        page.wait("""(() => { const tree = document.querySelector('#papers-tree'); return tree &&
                 [...tree.children].map((li) => li.dataset.treeFolder ?? 'doc').join(',') === ',doc,reading,doc'; })()""",
                  "one PDF moved into the folder")
        if not os.path.exists(os.path.join(library, "reading", "alpha.pdf")) or os.path.exists(os.path.join(library, "alpha.pdf")):
            fail("alpha.pdf was not moved: %r" % sorted(os.listdir(library)))
        # Import two PDFs into the new folder; the encrypted one is refused and named.
        sources = os.path.join(temp, "sources")
        os.makedirs(sources)
        with open(os.path.join(sources, "gamma.pdf"), "wb") as f:
            f.write(pdf_bytes([["local paper gamma"]]))
        with open(os.path.join(sources, "plain.pdf"), "wb") as f:
            f.write(pdf_bytes([["local paper secret"]]))
        subprocess.run(["qpdf", "--encrypt", "reader", "owner", "256", "--", os.path.join(sources, "plain.pdf"),
                        os.path.join(sources, "secret.pdf")], check=True)
        page.js("(() => { const s = document.querySelector('#papers-import-target'); s.value = 'reading'; s.dispatchEvent(new Event('change')); })()")
        click_later(page, "#papers-import")
        answer_import(display_name, sources, ["gamma.pdf", "secret.pdf"])
        page.wait("document.querySelectorAll('#papers-tree [data-doc]').length === 3", "the imported PDF")
        failures = page.wait("document.querySelector('#papers-error')?.textContent", "the import's failure")
        if "secret.pdf" not in failures or "gamma" in failures:
            fail("import failures shown as %r" % failures)
        if sorted(os.listdir(os.path.join(library, "reading"))) != ["alpha.pdf", "gamma.pdf"]:
            fail("the folder holds %r" % sorted(os.listdir(os.path.join(library, "reading"))))
        page.click("[data-trash]")
        page.wait("document.querySelectorAll('#papers-tree [data-doc]').length === 2", "one PDF in the recycle bin")
        trash = os.path.join(temp, "xdg_data_home", "Trash", "files")
        if not os.path.isdir(trash) or not os.listdir(trash):
            fail("nothing arrived in the recycle bin")
        page.shot("papers-library.png")
        # Dissolving the folder brings its PDFs up to the top folder.
        page.click("[data-dissolve=reading]")
        page.wait("!document.querySelector(\"[data-tree-folder='reading']\") && document.querySelectorAll('#papers-tree [data-doc]').length === 2",
                  "the folder dissolved")
        if sorted(n for n in os.listdir(library)) != ["alpha.pdf", "gamma.pdf"]:
            fail("after the dissolution the library holds %r" % sorted(os.listdir(library)))
        # The same view in English and Japanese (the page opened in Chinese).
        for locale in ("en", "ja"):
            page.js("(() => { const s = document.querySelector('#lang'); s.value = %s; s.dispatchEvent(new Event('change')); })()" % json.dumps(locale))
            page.wait("document.documentElement.lang === %s" % json.dumps(locale), "the %s page" % locale)
            page.shot("papers-%s.png" % locale)
        road.log(began, "library done")
        road.close_window(page, shell, lines, display_name)
        shell = None
    finally:
        road.end_window_test(shell, xvfb, temp)
        subprocess.run([os.path.join(SOURCE, "scripts", "paper-test-host.sh"), "stop", host_dir], check=False)
    print("papers window test passed in %.1f s" % (time.monotonic() - began))


if __name__ == "__main__":
    main()
