"""Failure kinds of the zav DTW aligner."""


class AlignerError(Exception):
    pass


class DictionaryError(AlignerError):
    pass


class CorpusError(AlignerError):
    pass


class AcousticModelError(AlignerError):
    pass


class FeatureGenerationError(AlignerError):
    pass


class KaldiProcessingError(AlignerError):
    """The alignment program failed (named as the bootstrap knows it)."""


class NoAlignmentsError(AlignerError):
    pass
