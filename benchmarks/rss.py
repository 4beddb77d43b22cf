"""Resident memory of this process from /proc (Linux).

ru_maxrss is not a process's own peak: a process started by fork and exec
(a subprocess, a spawned Dask worker) reports at least its parent's peak at
the fork. VmHWM is the peak of this process's own memory, and writing 5 to
clear_refs resets it to the current resident size, so a peak can be taken
over one stretch of work.
"""


def reset_peak_rss():
    """Reset VmHWM to the current resident size."""
    with open("/proc/self/clear_refs", "w") as handle:
        handle.write("5")


def rss_kib(field):
    """A /proc/self/status size field ("VmRSS", "VmHWM") in KiB."""
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def peak_rss_mb():
    """The peak resident size since the process started or the last reset, in MB."""
    return rss_kib("VmHWM") / 1024


def current_rss_mb():
    return rss_kib("VmRSS") / 1024
