"""Global switches of the zav DTW aligner (it always runs in one process)."""
USE_POSTGRES = False
AUTO_SERVER = False
NUM_JOBS = 1
USE_MP = False
USE_THREADING = True
BLAS_NUM_THREADS = 1
TEMPORARY_DIRECTORY = None


class _Profile:
    use_postgres = False
    auto_server = False
    use_threading = True
    use_mp = False
    num_jobs = 1
    blas_num_threads = 1


class _GlobalConfig:
    def __init__(self):
        self.current_profile = _Profile()


GLOBAL_CONFIG = _GlobalConfig()
