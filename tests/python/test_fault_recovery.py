"""Servers killed while an index changes: after at most one retry or a new
load_index, every item get() reads is found by an exhaustive query, every
acknowledged item is among them, and an unfinished delete_index never leaves
an index that loads and finds nothing. A fixed sample of kill moments per
operation and store; scripts/fault_trials.py runs many more."""
import pytest

import fault_trials

# Where in the operation's undisturbed run time the server is killed.
KILL_AT = (0.5,)


@pytest.fixture(scope="module", params=["redis", "postgres"])
def side(request):
    import tavreldb_lite as tv

    made = fault_trials.RedisSide(tv) if request.param == "redis" else fault_trials.PostgresSide(tv)
    yield made
    made.close()


@pytest.mark.parametrize("operation", fault_trials.OPERATIONS)
def test_a_killed_server_leaves_every_acknowledged_item_found(side, operation):
    window = fault_trials.timed_call(side, operation)
    for fraction in KILL_AT:
        fault_trials.trial(side, operation, fraction * window)
