# Fixtures of the frame reader's tests.
import pytest

from support import BlockWriter, unique_base


@pytest.fixture
def writer():
    """Starts block writers: writer(width, height, channels, frames[, scans][, options][, base]); all
    stopped at the end."""
    started = []

    def start(width, height, channels, frames, scans=1, options=(), base=None):
        w = BlockWriter(base or unique_base(), width, height, channels, frames, scans, options)
        started.append(w)
        return w

    yield start
    for w in started:
        try:
            w.quit()
        finally:
            w.kill()
