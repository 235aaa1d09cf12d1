"""Renders the phonology documents with LibreOffice (headless, a private
profile) to PDF and checks the faces it embedded: the IPA runs must come out
in Doulos SIL and the Chinese in the CJK face, never a substitute, and the
text must survive (IPA and Chinese extracted back from the PDF). The first
page of each PDF is also drawn to PNG, which must not be blank.

usage: render.py <folder holding the three files>
Prints one line per failed check and exits 1 when any failed."""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

folder = Path(sys.argv[1])
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


soffice = shutil.which("soffice")
if soffice is None:
    print("soffice is missing: LibreOffice (libreoffice-writer-nogui, libreoffice-calc-nogui) is needed")
    sys.exit(1)

documents = sorted(p for p in folder.iterdir() if p.suffix in (".docx", ".xlsx"))
check(len(documents) == 3, f"expected three documents, found {[p.name for p in documents]}")
out = folder / "pdf"
out.mkdir(exist_ok=True)
with tempfile.TemporaryDirectory(prefix="zav-lo-profile-") as profile:
    run = subprocess.run(
        [soffice, f"-env:UserInstallation=file://{profile}", "--headless", "--norestore",
         "--convert-to", "pdf", "--outdir", str(out)] + [str(p) for p in documents],
        capture_output=True, text=True, timeout=300)
    check(run.returncode == 0, f"soffice failed: {run.stdout} {run.stderr}")

for document in documents:
    pdf = out / (document.stem + ".pdf")
    if not pdf.exists():
        failures.append(f"{document.name}: no PDF")
        continue
    fonts = subprocess.run(["pdffonts", str(pdf)], capture_output=True, text=True, check=True).stdout
    names = [line.split()[0] for line in fonts.splitlines()[2:] if line.strip()]
    faces = [n.split("+", 1)[-1] for n in names]
    check(any(f.startswith("DoulosSIL") for f in faces), f"{document.name}: no Doulos SIL in {faces}")
    check(any(f.startswith("NotoSerifCJK") or f.startswith("NotoSansCJK") for f in faces),
          f"{document.name}: no CJK face in {faces}")
    for line in fonts.splitlines()[2:]:
        if line.strip():
            check(" yes " in line.split(None, 1)[1], f"{document.name}: font not embedded: {line}")
    text = subprocess.run(["pdftotext", "-enc", "UTF-8", str(pdf), "-"], capture_output=True, text=True,
                          check=True).stdout
    check("tɕʰ" in text or "tʂʰ" in text, f"{document.name}: no aspirated affricate in the PDF's text")
    check(any(0x4E00 <= ord(c) <= 0x9FFF for c in text), f"{document.name}: no Chinese in the PDF's text")
    png = out / document.stem
    subprocess.run(["pdftoppm", "-png", "-r", "40", "-f", "1", "-l", "1", "-singlefile", str(pdf), str(png)],
                   check=True)
    data = Path(str(png) + ".png").read_bytes()
    # A drawn page holds ink: its PNG compresses far worse than a blank one.
    check(len(data) > 3000, f"{document.name}: the first page looks blank ({len(data)} bytes of PNG)")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
