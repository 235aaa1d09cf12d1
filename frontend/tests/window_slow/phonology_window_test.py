#!/usr/bin/python3
"""The phonology module inside the real desktop window, end to end under Xvfb.

usage: phonology_window_test.py BUILD_DIR [ARTIFACTS_DIR]

Starts Xvfb and `zav` (the real window, its own local service and worker)
with a fresh home, opens the phonology module through the start fragment
#M14 and drives the page as a user would: hands the table chooser a small
.xlsx syllabary (a title row, then characters, IPA and notes, ending in two
rows the induction cannot use), checks the sample and the columns it offers,
previews (the rows not used with their reasons, the initials × finals
matrix), edits merges, orders and tone names with the preview following
(refused edits show their code's text and hold the export back), exports
under the edited settings, and saves into a folder chosen in the window's folder
dialog: exactly the three documents must appear there. A second save into
the same folder is refused with the bridge's no-overwrite text and leaves
the first files byte for byte. Last, with "Compute in this window" on, the
preview runs in the page's computation host without a job and shows the
service's matrix. Then the window closes and every process ends.
"""
import base64
import hashlib
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

import openpyxl

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "tests", "window"))
sys.path.insert(0, HERE)

import window_test as wt  # noqa: E402
import window_road_test as road  # noqa: E402  (the page driver and the folder dialog)

TABLE_NAME = "同音字表.xlsx"
JOB_TIMEOUT = 120.0
TONE_NAME = "阴平"
DOCUMENTS = {"同音字表_韵母到声母.docx", "同音字表_声母到韵母.docx", "同音字表_二维表.xlsx"}
CONFLICT = ("The output folder already has a result with the same name. Choose another folder; "
            "the original file has been kept.")
# character, IPA, note
ROWS = [
    ("巴", "pa55", ""), ("拔", "pa35", ""), ("把", "pa214", ""), ("爸", "pa51", ""),
    ("趴", "pʰa55", ""), ("爬", "pʰa35", "又读"), ("他", "tʰa55", ""), ("大", "ta51", ""),
    ("资", "tsɿ55", ""), ("次", "tsʰɿ51", ""), ("知", "tʂʅ55", ""), ("吃", "tʂʰʅ55", ""),
    ("鸡", "tɕi55", ""), ("七", "tɕʰi55", ""), ("衣", "i55", ""), ("五", "u214", ""),
    ("妈", "ma55", ""), ("拿", "na35", ""), ("拉", "la55", ""), ("沙", "ʂa55", ""),
    ("？", "", "音节空"), ("怪", "55", "只有调值"),
]

# The text of the matrix cell of an initial and a final.
CELL = """(() => { const t = document.querySelector('#m14-matrix');
    const r = [...t.tBodies[0].rows].find((row) => row.cells[0].textContent === '%s');
    const k = [...t.tHead.rows[0].cells].findIndex((c) => c.textContent === '%s');
    return r && k > 0 ? r.cells[k].textContent : ''; })()"""
fail = wt.fail
log = road.log
_folder_titles = road.dialog_titles


def dialog_titles():
    """The folder dialog's titles for recordings and for results, in every locale."""
    with open(road.CATALOGUE, encoding="utf-8") as f:
        rows = {row[0]: row[1:] for row in json.load(f)["messages"]}
    return _folder_titles() | {title.replace("{purpose}", purpose)
                               for title, purpose in zip(rows["files.directory"], rows["files.results"])}


road.dialog_titles = dialog_titles  # the save asks for an output folder


def table_bytes():
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "声韵"
    sheet.append(["字", "音", "注"])
    for row in ROWS:
        sheet.append(list(row))
    book.create_sheet("说明").append(["这一页不用"])
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def digests(folder):
    out = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


def wait_idle(page, what):
    page.wait("!document.querySelector('#m14-busy')", what, JOB_TIMEOUT)
    failure = page.js("(document.querySelector('#m14-failure') || {}).textContent || ''")
    if failure:
        fail("%s: %s" % (what, failure))


def main():
    build = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts", "phonology-window")
    os.makedirs(artifacts, exist_ok=True)
    if not os.path.isfile(os.path.join(SOURCE, "frontend", "dist", "index.html")):
        fail("the front end is not built (frontend/dist/index.html)")
    road.ensure_computation_module(build)
    began = time.monotonic()
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-m14-", dir="/tmp")
    shell = None
    try:
        output = os.path.join(temp, "report")
        os.makedirs(output)
        shell, lines, page = road.start_window(build, temp, display_name, artifacts)
        page.wait("document.querySelector('.app-shell') && performance.getEntriesByName('zav-modules').length === 1",
                  "the service's modules", road.START_TIMEOUT)
        modules = page.js("[...document.querySelectorAll('#module option')].map((o) => o.value)")
        if "M14" not in modules:
            fail("the local service does not list phonology_induction (modules %r)" % modules)
        page.js("(() => { const s = document.querySelector('#lang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true; })()")
        page.js("location.hash = '#M14'; true")
        page.wait("document.querySelector('#title').textContent === 'Phonology induction' && "
                  "!document.querySelector('#view-phonology').hidden", "the phonology module")
        log(began, "phonology module open")

        # What the file chooser hands the page: the table's bytes under its name.
        page.js("""(() => { const bytes = Uint8Array.from(atob(%s), (c) => c.charCodeAt(0));
            const input = document.querySelector('#m14-file'); const dt = new DataTransfer();
            dt.items.add(new File([bytes], %s)); input.files = dt.files; input.dispatchEvent(new Event('change')); return true; })()"""
                % (json.dumps(base64.b64encode(table_bytes()).decode()), json.dumps(TABLE_NAME)))
        page.wait("!!(document.querySelector('#m14-sample') || document.querySelector('#m14-failure'))", "the table's sample", JOB_TIMEOUT)
        wait_idle(page, "the inspection")
        if not page.js("!!document.querySelector('#m14-sample')"):
            fail("no sample shown")
        sheets = page.js("[...document.querySelectorAll('#m14-sheet option')].map((o) => o.textContent)")
        columns = page.js("document.querySelectorAll('#m14-ipa-column option').length")
        first = page.js("[...document.querySelectorAll('#m14-sample tbody tr')].slice(0, 2).map((r) => [...r.cells].map((c) => c.textContent))")
        if sheets != ["声韵", "说明"] or columns != 3 or first != [["1", "字", "音", "注"], ["2", "巴", "pa55", ""]]:
            fail("inspection: sheets %r, %r columns, first rows %r" % (sheets, columns, first))
        # The syllables are in column 2, the characters in column 1: the defaults.
        chosen = page.js("['#m14-ipa-column', '#m14-character-column', '#m14-note-column', '#m14-start-row'].map((s) => document.querySelector(s).value)")
        if chosen != ["2", "1", "3", "2"]:
            fail("the form's defaults %r" % chosen)
        page.shot("phonology-sample.png")

        page.click("#m14-preview")
        page.wait("!!(document.querySelector('#m14-matrix') || document.querySelector('#m14-failure'))", "the preview", JOB_TIMEOUT)
        wait_idle(page, "the preview")
        counts = page.js("document.querySelector('#m14-counts').textContent")
        rejected = page.js("[...document.querySelectorAll('#m14-rejected tbody tr')].map((r) => Number(r.cells[0].textContent))")
        # The title row lies before the start row; the last two rows have no syllable to use.
        if not counts.startswith("%d of %d rows accepted" % (len(ROWS) - 2, len(ROWS) + 1)) or rejected != [1, len(ROWS), len(ROWS) + 1]:
            fail("preview: %r, rows not used %r" % (counts, rejected))
        reasons = page.js("[...document.querySelectorAll('#m14-rejected tbody tr')].map((r) => r.cells[1].textContent)")
        # The page is in English: the induction's reasons come in its words.
        if reasons[0] != "Before the start row" or "no segments" not in reasons[2]:
            fail("reasons of the rows not used: %r" % reasons)
        initials = page.js("[...document.querySelectorAll('#m14-matrix tbody th')].map((c) => c.textContent)")
        finals = page.js("[...document.querySelectorAll('#m14-matrix thead th')].slice(1).map((c) => c.textContent)")
        for symbol in ("p", "pʰ", "tɕʰ", "tʂ"):
            if symbol not in initials:
                fail("initial %s missing from %r" % (symbol, initials))
        for symbol in ("a", "ɿ", "ʅ", "i"):
            if symbol not in finals:
                fail("final %s missing from %r" % (symbol, finals))
        cell = page.js(CELL % ("p", "a"))
        for part in ("巴55", "拔35", "把214", "爸51"):
            if part not in cell:
                fail("the cell p × a reads %r" % cell)
        service_matrix = page.js("document.querySelector('#m14-matrix').innerText")
        page.js("document.querySelector('.m14-preview').scrollIntoView({ block: 'start' }); true")
        page.shot("phonology-preview.png")
        log(began, "preview shown")

        # Edits the preview follows: a merge of two finals (the order drops the
        # merged one), a cycle and an incomplete order refused with their
        # codes' texts, then a tone order of the user's.
        def set_field(selector, value):
            page.js("""(() => { const i = document.querySelector(%s); i.focus(); i.value = %s;
                i.dispatchEvent(new Event('input')); i.dispatchEvent(new Event('change')); return true; })()"""
                    % (json.dumps(selector), json.dumps(value)))

        def settled(condition, what):
            page.wait("!document.querySelector('#m14-busy') && (%s)" % condition, what, JOB_TIMEOUT)

        def refused(code, wording, what):
            settled("(document.querySelector('#m14-failure') || {dataset: {}}).dataset.code === %s" % json.dumps(code), what)
            texts = page.js("['#m14-failure', '#m14-settings-refused'].map((s) => (document.querySelector(s) || {}).textContent || '')")
            if not all(text.startswith(wording) for text in texts) or not page.js("document.querySelector('#m14-export').disabled"):
                fail("%s: %r, export enabled %r" % (what, texts, not page.js("document.querySelector('#m14-export').disabled")))

        finals_shown = "[...document.querySelectorAll('#m14-matrix thead th')].slice(1).map((c) => c.textContent)"
        set_field("#m14-final-map", "ʅ → ɿ")
        settled("!%s.includes('ʅ')" % finals_shown, "the preview to follow the merge")
        counts = page.js("document.querySelector('#m14-counts').textContent")
        final_order = page.js("document.querySelector('#m14-final-order').value")
        merged_cell = page.js(CELL % ("tʂ", "ɿ"))
        if "4 finals" not in counts or "ʅ" in final_order or "ɿ" not in final_order or "知" not in merged_cell:
            fail("after the merge: %r, final order %r, cell tʂ × ɿ %r" % (counts, final_order, merged_cell))
        if page.js("document.querySelector('#m14-final-map').value") != "ʅ→ɿ":
            fail("the merge reads back as %r" % page.js("document.querySelector('#m14-final-map').value"))
        set_field("#m14-initial-map", "tʂ→ts ts→tʂ")
        refused("m14_cyclic_merge", "The merges form a cycle", "the cyclic merge")
        if "ʅ" in page.js(finals_shown):
            fail("the refused edit replaced the last preview")
        page.js("document.querySelector('#m14-settings').scrollIntoView({ block: 'start' }); true")
        page.shot("phonology-refused.png")
        set_field("#m14-initial-map", "")
        settled("!document.querySelector('#m14-failure')", "the merge cleared")
        set_field("#m14-tone-order", "55 35 214")
        refused("m14_order_mismatch", "An order must hold exactly", "the incomplete tone order")
        set_field("#m14-tone-order", "51 214 35 55")
        settled("!document.querySelector('#m14-failure') && /爸.*把.*拔.*巴/.test(%s)" % (CELL % ("p", "a")),
                "the cell to follow the tone order")
        log(began, "merges and orders followed")

        # A tone named by the user: the tone line follows, a blank name holds the export back.
        set_name = """(() => { const i = document.querySelector('.m14-tone-name[data-tone="55"]'); i.value = %s;
            i.dispatchEvent(new Event('input')); return true; })()"""
        page.js(set_name % json.dumps(""))
        page.wait("document.querySelector('#m14-export').disabled && !document.querySelector('#m14-tone-problem').hidden",
                  "the blank tone name refused")
        page.js(set_name % json.dumps(TONE_NAME))
        page.wait("!document.querySelector('#m14-export').disabled && document.querySelector('#m14-tone-line').textContent.includes(%s)"
                  % json.dumps("55 " + TONE_NAME), "the tone line to follow the name")
        settled("(%s).includes(%s)" % (CELL % ("p", "a"), json.dumps("巴" + TONE_NAME)), "the matrix to follow the name")
        page.js("document.querySelector('#m14-settings').scrollIntoView({ block: 'start' }); true")
        page.shot("phonology-edited.png")
        page.click("#m14-export")
        page.wait("!!(document.querySelector('#m14-exported') || document.querySelector('#m14-failure'))", "the export", JOB_TIMEOUT)
        wait_idle(page, "the export")
        log(began, "exported")

        # The folder dialog is modal on the window's thread: the click is queued.
        page.js("setTimeout(() => document.querySelector('#m14-save').click(), 0); true")
        road.answer_folder_dialog(display_name, output)
        page.wait("!!document.querySelector('#m14-saved')", "the save", JOB_TIMEOUT)
        saved = digests(output)
        if set(saved) != DOCUMENTS:
            fail("saved %r, expected %r" % (sorted(saved), sorted(DOCUMENTS)))
        for name in DOCUMENTS:
            with open(os.path.join(output, name), "rb") as f:
                if f.read(4) != b"PK\x03\x04":
                    fail("%s is not a ZIP package" % name)
        with zipfile.ZipFile(os.path.join(output, "同音字表_韵母到声母.docx")) as package:
            document = package.read("word/document.xml").decode("utf-8")
            if TONE_NAME not in document or "ʅ" in document:
                fail("the Word table lacks the tone name %s or still holds the merged final ʅ" % TONE_NAME)
        page.js("window.scrollTo(0, 0); true")
        page.shot("phonology-saved.png")
        log(began, "saved %r" % sorted(saved))

        page.js("setTimeout(() => document.querySelector('#m14-save').click(), 0); true")
        road.answer_folder_dialog(display_name, output)
        banner = page.wait("(() => { const b = document.querySelector('#banner'); return b && !b.hidden ? b.textContent : ''; })()",
                           "the refusal of the second save")
        if CONFLICT not in banner:
            fail("second save: banner %r" % banner)
        if digests(output) != saved:
            fail("the second save changed the folder: %r" % sorted(digests(output)))
        page.shot("phonology-conflict.png")
        log(began, "second save refused")

        # A preview from a start row past the table fails with its code's own
        # text; the retry runs it again as a new job linked to the failed one.
        page.js("""(() => { const i = document.querySelector('#m14-start-row'); i.value = '10001';
            i.dispatchEvent(new Event('change')); return true; })()""")
        page.wait("!document.querySelector('#m14-exported')", "the start row to take")
        page.click("#m14-preview")
        page.wait("!!document.querySelector('#m14-failure') && !document.querySelector('#m14-busy')", "the failed preview", JOB_TIMEOUT)
        code, job, text = page.js("(() => { const p = document.querySelector('#m14-failure');"
                                  " return [p.dataset.code, p.dataset.job, p.textContent]; })()")
        wording = {"m14_start_row": "The start row lies outside the table.", "m14_no_valid_rows": "No row can be used."}
        if code not in wording or not text.startswith(wording[code]):
            fail("the failed preview: %r %r" % (code, text))
        page.shot("phonology-failed.png")
        page.click("#m14-retry")
        page.wait("(() => { const p = document.querySelector('#m14-failure');"
                  " return !!p && p.dataset.job !== %s && !document.querySelector('#m14-busy'); })()" % json.dumps(job),
                  "the retried preview", JOB_TIMEOUT)
        retried = page.js("document.querySelector('#m14-failure').dataset.job")
        page.js("window.__zavRetryView = null; (async () => { const { state } = await import('./views/state.js');"
                       " window.__zavRetryView = await state.client.task({ op: 'job', id: %s }); })(); true" % json.dumps(retried))
        linked = page.wait("window.__zavRetryView && window.__zavRetryView.retry_of", "the retried job's view")
        if linked != job or page.js("document.querySelector('#m14-failure').dataset.code") != code:
            fail("the retry: job %r retries %r (expected %r)" % (retried, linked, job))
        log(began, "failed preview retried")

        # Computing in the window: the preview runs in the page's host, no
        # job, the same matrix; a refused edit there has its code's text too.
        road.turn_on_computation(page)
        page.js("""(() => { const i = document.querySelector('#m14-start-row'); i.value = '2';
            i.dispatchEvent(new Event('change')); return true; })()""")
        page.click("#m14-preview")
        settled("(document.querySelector('#m14-counts') || {dataset: {}}).dataset.source === 'page'", "the preview in the window")
        in_page = page.js("document.querySelector('#m14-matrix').innerText")
        if in_page != service_matrix:
            fail("the window's matrix differs from the service's:\n%s\n---\n%s" % (in_page, service_matrix))
        set_field("#m14-final-map", "ʅ→ʅ")
        refused("m14_cyclic_merge", "The merges form a cycle", "the self-merge in the window")
        if page.js("document.querySelector('#m14-failure').dataset.job"):
            fail("the refusal in the window made a job")
        page.js("document.querySelector('#m14-settings').scrollIntoView({ block: 'start' }); true")
        page.shot("phonology-in-page.png")
        log(began, "previewed in the window")

        page.tools.ws.close()
        wt.close_like_a_user(display_name, road.WINDOW_TITLE)
        try:
            status = shell.wait(road.EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("the window did not close:\n" + "\n".join(lines.snapshot()[-30:]))
        if status not in (0,):
            fail("exit status %d:\n%s" % (status, "\n".join(lines.snapshot()[-30:])))
        print("phonology window test passed")
        return 0
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    sys.exit(main())
