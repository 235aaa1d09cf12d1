"""zav DTW aligner 1.0.0: this project's own forced aligner.

It offers, under the import names the project's aligner bootstrap uses, the
calls that bootstrap makes. It is not the Montreal Forced Aligner: it aligns
by dynamic time warping of MFCC features against espeak-ng renderings of the
transcript, which is coarser than an acoustic-model aligner.
"""
__version__ = "1.0.0"
NAME = "zav DTW aligner"
