# Fixtures of the frame reader's tests.
import pytest

from support import BlockWriter, unique_base


@pytest.fixture
def writer():
    """Starts block writers: writer(width, height, channels, frames[, scans]); all stopped at the end."""
    started = []

    def start(width, height, channels, frames, scans=1):
        w = BlockWriter(unique_base(), width, height, channels, frames, scans)
        started.append(w)
        return w

    yield start
    for w in started:
        try:
            w.quit()
        finally:
            w.kill()
