"""The process that runs the fuzz test's solves (test_fuzz.py), so that a
crash of the engine ends this process rather than the test run.

It reads requests from standard input and writes replies to standard output,
each a pickled object preceded by its length (8 bytes, little endian). A
request is a dict: the class name, the solver and its settings (None: not
set) and the arrays. The reply is ("ok", ans) or ("raised", type name,
message). Whatever the engine prints goes to standard error."""
import os
import pickle
import struct
import sys

import numpy as np
import pyvorn

SETTERS = ("poly_ord", "Depth", "nrn_N", "trans_sym_flag")


def read_exactly(fd, size):
    data = bytearray()
    while len(data) < size:
        chunk = os.read(fd, size - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def solve(request):
    obj = getattr(pyvorn, request["cls"])()
    obj.set_solver_type(request["solver"])
    for name in SETTERS:
        if request.get(name) is not None:
            getattr(obj, "set_" + name)(request[name])
    dtype = np.dtype(request["dtype"])
    target = np.asarray(request["target"], dtype)
    source = np.asarray(request["source"], dtype)
    ans = np.zeros(len(target), dtype)
    if request["weights"] is None:
        obj.solve(target, source, ans)
    else:
        obj.solve(target, np.asarray(request["weights"], dtype), source, ans)
    return ans


def main():
    stdin, stdout = sys.stdin.fileno(), sys.stdout.fileno()
    sys.stdout = sys.stderr  # nothing else may write to the reply channel
    while True:
        header = read_exactly(stdin, 8)
        if header is None:
            return
        request = pickle.loads(read_exactly(stdin, struct.unpack("<Q", header)[0]))
        try:
            reply = ("ok", solve(request))
        except Exception as exc:  # reported to the parent, which judges it
            reply = ("raised", type(exc).__name__, str(exc))
        data = pickle.dumps(reply)
        os.write(stdout, struct.pack("<Q", len(data)) + data)


if __name__ == "__main__":
    main()
