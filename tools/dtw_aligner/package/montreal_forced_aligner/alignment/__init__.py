"""PretrainedAligner of the zav DTW aligner.

`setup` reads the dictionary, the transcripts and the recordings; `align`
runs the alignment program (MFCC + dynamic time warping against espeak-ng
renderings in the model's voice), aligning as many recordings at once as
the configured number of jobs (the results do not depend on it);
`export_files` writes one long-format TextGrid with "words" and "phones"
tiers per recording. A model that lists its phone set (`phones`) excludes
every pronunciation of the dictionary that uses another phone, as the
outside aligner does; the bootstrap refuses such a pair as a mismatch.

Test knobs, read from the environment variable ZAV_DTW_KNOBS (comma
separated): sleep=<seconds>, crash, no_response, temp_bytes=<n>, symlink,
fewer_outputs, point_tier, no_labels (every interval written unlabelled).
"""
import json
import os
import subprocess
import time
import wave
import zipfile

from montreal_forced_aligner import config
from montreal_forced_aligner.exceptions import (AcousticModelError, CorpusError, DictionaryError,
                                                FeatureGenerationError, KaldiProcessingError,
                                                NoAlignmentsError)
import _kalpy

MODEL_MEMBER = "zav-dtw-model.json"
MODEL_SCHEMA = "zav-dtw-model/1"
TRANSCRIPT_SUFFIXES = (".lab", ".txt")


def knobs():
    found = {}
    for item in os.environ.get("ZAV_DTW_KNOBS", "").split(","):
        if item:
            name, _, value = item.partition("=")
            found[name] = value
    return found


def read_utterance_tier(path):
    """Labels of the "utterance" tier (or of every interval tier) of a TextGrid."""
    with open(path, encoding="utf-8-sig") as handle:
        text = handle.read()
    labels = []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("text = "):
            labels.append(line[len("text = "):].strip().strip('"').replace('""', '"'))
    return " ".join(l for l in labels if l.strip())


def quote(text):
    return '"' + text.replace('"', '""') + '"'


def job_count():
    """Recordings aligned at once: the configured number of jobs (at least one)."""
    profile = getattr(getattr(config, "GLOBAL_CONFIG", None), "current_profile", None)
    value = getattr(profile, "num_jobs", config.NUM_JOBS)
    try:
        return max(1, int(value))
    except (TypeError, ValueError):
        return 1


class PretrainedAligner:
    def __init__(self, corpus_directory, dictionary_path, acoustic_model_path, beam=10, retry_beam=40, **_):
        self.corpus_directory = corpus_directory
        self.dictionary_path = dictionary_path
        self.acoustic_model_path = acoustic_model_path
        self.beam = beam
        self.retry_beam = retry_beam
        self.excluded_phones = set()
        self.excluded_pronunciation_count = 0
        self.lexicon = {}
        self.utterances = []
        self.oovs = set()
        self.results = None
        self.model = None

    # ---- setup phases
    def dictionary_setup(self):
        with open(self.dictionary_path, encoding="utf-8-sig") as handle:
            for line in handle:
                fields = line.split()
                if fields:
                    self.lexicon.setdefault(fields[0].casefold(), fields[1:])
        if not self.lexicon:
            raise DictionaryError("the dictionary is empty")

    def exclude_pronunciations(self):
        phones = self.model.get("phones")
        if phones is None:
            return
        known = set(phones)
        for pronunciation in self.lexicon.values():
            unknown = [p for p in pronunciation if p not in known]
            if unknown:
                self.excluded_phones.update(unknown)
                self.excluded_pronunciation_count += 1

    def normalize_text(self):
        for base, dirs, files in os.walk(self.corpus_directory):
            dirs.sort()
            for name in sorted(files):
                if not name.lower().endswith(".wav"):
                    continue
                stem = os.path.join(base, name[:-4])
                words = None
                for suffix in TRANSCRIPT_SUFFIXES:
                    if os.path.isfile(stem + suffix):
                        with open(stem + suffix, encoding="utf-8-sig") as handle:
                            words = handle.read().split()
                        break
                if words is None and os.path.isfile(stem + ".TextGrid"):
                    words = read_utterance_tier(stem + ".TextGrid").split()
                if not words:
                    continue
                words = [w.casefold() for w in words]
                self.oovs.update(w for w in words if w not in self.lexicon)
                self.utterances.append((os.path.join(base, name), words))
        if not self.utterances:
            raise CorpusError("no recording has a transcript")

    def generate_features(self):
        for path, _ in self.utterances:
            try:
                with wave.open(path, "rb") as handle:
                    if handle.getnframes() <= 0:
                        raise FeatureGenerationError(path)
            except (wave.Error, EOFError) as error:
                raise FeatureGenerationError(str(error))

    def setup(self):
        with zipfile.ZipFile(self.acoustic_model_path) as archive:
            try:
                model = json.loads(archive.read(MODEL_MEMBER).decode("utf-8"))
            except KeyError:
                raise AcousticModelError("not a zav DTW aligner model")
        if model.get("schema") != MODEL_SCHEMA:
            raise AcousticModelError("unknown model schema")
        self.model = model
        self.dictionary_setup()
        self.exclude_pronunciations()
        self.normalize_text()
        self.generate_features()

    def save_oovs_found(self, folder):
        name = os.path.splitext(os.path.basename(self.dictionary_path))[0]
        with open(os.path.join(folder, "oovs_found_%s.txt" % name), "w", encoding="utf-8") as out:
            out.write("".join(w + "\n" for w in sorted(self.oovs)))

    # ---- alignment
    def align(self):
        k = knobs()
        temp = config.TEMPORARY_DIRECTORY or os.environ.get("TMPDIR", "/tmp")
        os.makedirs(temp, exist_ok=True)
        if "sleep" in k:
            time.sleep(float(k["sleep"]))
        if "temp_bytes" in k:
            with open(os.path.join(temp, "knob.bin"), "wb") as out:
                out.write(b"\0" * int(k["temp_bytes"]))
            time.sleep(1.0)
        if "symlink" in k:
            os.symlink("/", os.path.join(temp, "knob-link"))
            time.sleep(1.0)
        if "crash" in k:
            os._exit(3)
        if "no_response" in k:
            os._exit(0)
        jobs = os.path.join(temp, "zav-dtw-jobs.json")
        results = os.path.join(temp, "zav-dtw-results.json")
        with open(jobs, "w", encoding="utf-8") as out:
            json.dump({"voice": self.model["voice"], "rate": self.model["rate"],
                       "items": [{"wav": p, "words": w} for p, w in self.utterances]}, out, ensure_ascii=False)
        done = subprocess.run([_kalpy.PROGRAM, "align", "--jobs", str(job_count()), jobs, results])
        if done.returncode != 0:
            raise KaldiProcessingError("zav-dtw-align ended with status %d" % done.returncode)
        with open(results, encoding="utf-8") as handle:
            self.results = json.load(handle)
        if not self.results:
            raise NoAlignmentsError("nothing aligned")

    def export_files(self, folder):
        k = knobs()
        items = list(zip(self.utterances, self.results))
        if "fewer_outputs" in k:
            items = items[:-1]
        for (path, _), result in items:
            relative = os.path.relpath(path, self.corpus_directory)[:-4] + ".TextGrid"
            target = os.path.join(folder, relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if "no_labels" in k:
                result = dict(result, words=[(a, b, "") for a, b, _ in result["words"]],
                              phones=[(a, b, "") for a, b, _ in result["phones"]])
            self._write(target, result, "point_tier" in k)

    @staticmethod
    def _write(path, result, point_tier):
        end = result["end"]
        lines = ['File type = "ooTextFile"', 'Object class = "TextGrid"', "", "xmin = 0 ",
                 "xmax = %r " % end, "tiers? <exists> ", "size = %d " % (3 if point_tier else 2), "item []: "]
        for index, name in enumerate(("words", "phones"), 1):
            filled, at = [], 0.0
            for start, stop, label in result[name]:
                if start > at:
                    filled.append((at, start, ""))
                filled.append((start, stop, label))
                at = stop
            if at < end or not filled:
                filled.append((at, end, ""))
            lines += ["    item [%d]:" % index, '        class = "IntervalTier" ', '        name = "%s" ' % name,
                      "        xmin = 0 ", "        xmax = %r " % end, "        intervals: size = %d " % len(filled)]
            for n, (start, stop, label) in enumerate(filled, 1):
                lines += ["        intervals [%d]:" % n, "            xmin = %r " % start,
                          "            xmax = %r " % stop, "            text = %s " % quote(label)]
        if point_tier:
            lines += ["    item [3]:", '        class = "TextTier" ', '        name = "events" ', "        xmin = 0 ",
                      "        xmax = %r " % end, "        points: size = 1 ", "        points [1]:",
                      "            number = 0.5 ", '            mark = "x" ']
        with open(path, "w", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")
