import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def tv():
    import tavreldb_lite

    return tavreldb_lite


@pytest.fixture
def restore_logger(tv):
    yield tv.Logger.instance()
    tv.Logger.instance().configure("error")
