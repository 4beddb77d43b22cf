"""Every solver, class and kernel kind gives the recorded bits
(result_hashes.py says how they were recorded)."""
import json

import pytest

import result_hashes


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
