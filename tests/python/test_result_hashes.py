"""Every solver, class and kernel kind gives the recorded bits
(result_hashes.py says how they were recorded)."""
import json

import pytest

import result_hashes
from reference import outputs_for_thread_counts


@pytest.fixture(scope="module")
def recorded():
    with open(result_hashes.RECORD) as f:
        return json.load(f)


@pytest.mark.parametrize("cls", result_hashes.CLASSES)
def test_results_keep_their_recorded_bits(cls, recorded):
    changed = []
    for case in result_hashes.all_cases():
        if case[0] != cls:
            continue
        key = result_hashes.case_key(*case)
        if result_hashes.digest(*case) != recorded[key]:
            changed.append(key)
    assert not changed, "results changed bits: " + ", ".join(changed)


def test_clustered_cases_keep_their_bits_on_one_and_two_threads(recorded):
    # A box holding most sources is read in place by the boxes beside it,
    # set up once before the threads share it.
    code = (
        "import result_hashes\n"
        "for case in result_hashes.all_cases():\n"
        "    if len(case) == 6:\n"
        "        print(result_hashes.case_key(*case), result_hashes.digest(*case))\n"
    )
    for output in outputs_for_thread_counts(code):
        lines = output.splitlines()
        assert len(lines) == len(result_hashes.CLASSES) * len(result_hashes.CLUSTERED_SOLVES)
        for line in lines:
            key, value = line.rsplit(" ", 1)
            assert value == recorded[key], key
