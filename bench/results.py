"""Figures a benchmark hands to the report that `bench/run` writes.

A benchmark calls `record` once per figure with every sample it took. When
the environment names a results file (TAVRO_BENCH_RESULTS, set by
`bench/run`) the figure is appended to it as one JSON line; run by hand, a
benchmark prints as it always did and records nothing.

A figure holds our samples and, when it has one, the peer's samples taken
in the same run, each with the number of runs that failed (gave no sample):
a figure with a failed run misses its target. Its target is one of:

  {"ratio_max": r}   median ours / median peer at most r
  {"ratio_min": r}   median ours / median peer at least r
  {"more_max": v}    median ours less median peer at most v (in the figure's unit)
  {"max": v}         median ours at most v (in the figure's unit)
  {"min": v}         median ours at least v
"""

import json
import os

ENV = "TAVRO_BENCH_RESULTS"


def record(section, figure, unit, ours, samples, peer=None, peer_samples=None, target=None,
           chart=None, note=None, failed=0, peer_failed=0):
    """Appends one figure to the results file, if there is one.

    section        the report's heading the figure goes under
    figure         what is measured, e.g. "time to a visible window"
    unit           "ms", "MiB", "MB/s", "calls/s", ...
    ours, samples  our contestant's name and its samples
    peer, peer_samples
                   the peer's name and samples from the same run, if any
    target         see the module's text
    chart          the name of a chart the figure belongs in, if any
    note           one short line shown under the figure, if any
    failed, peer_failed
                   how many runs of each contestant failed
    """
    path = os.environ.get(ENV)
    if not path:
        return
    def contestant(name, values, failures):
        entry = {"name": name, "samples": [float(v) for v in values]}
        if failures:
            entry["failed"] = failures
        return entry

    entry = {"section": section, "figure": figure, "unit": unit,
             "ours": contestant(ours, samples, failed)}
    if peer is not None:
        entry["peer"] = contestant(peer, peer_samples, peer_failed)
    if target:
        entry["target"] = target
    if chart:
        entry["chart"] = chart
    if note:
        entry["note"] = note
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry, ensure_ascii=False) + "\n")
