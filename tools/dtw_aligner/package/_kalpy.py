"""The zav DTW aligner's native part: the alignment program beside the interpreter."""
import os

PROGRAM = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bin",
                       "zav-dtw-align")
if not os.access(PROGRAM, os.X_OK):
    raise ImportError("zav-dtw-align is missing from the runtime")
