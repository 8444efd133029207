"""How long a process with a large backlog takes to die by SIGTERM, against a normal exit.

Supervisors send SIGKILL some seconds after SIGTERM, 10 by default, which loses everything. The
finalizer must have stored the run by then. Run it with the release build's interpreter:

    python benchmarks/dying.py [steps] [--with-output]

It is not a row of `make bench`: one round takes half a minute.

On the release build, on a machine shared with other work, a million steps with outputs take 6.3
to 6.7 s to die by SIGTERM, and 5.3 to 6.6 s to end by a normal exit; without outputs, 4.0 to 4.3 s
and 3.6 to 4.5 s. A dying run stores a span row for each step too, as it applies no span cap. Of its
time, about a third is SQLite's, a fifth goes on reading the records' fields, and a sixth on
writing their outputs as JSON.
"""

import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from contextlib import closing
from pathlib import Path

BUDGET_S = 8.0

AGENT = """
import os, sys, time
from tarvon_observe import TarvonContext

steps, with_output, ending = int(sys.argv[1]), sys.argv[2] == "True", sys.argv[3]
with TarvonContext("agent", mid_execution_governance=False) as run:
    for number in range(steps):
        run.record_step("plan", {"number": number} if with_output else None)
    os.write(1, b"recorded\\n")
    if ending == "sigterm":
        time.sleep(600)
"""


def seconds_to_end(steps, with_output, ending):
    """From the moment the backlog is complete to the death of the process, and what it stored."""
    with tempfile.TemporaryDirectory() as folder:
        store = Path(folder, "observe.db")
        environment = {**os.environ, "TARVON_STORE": str(store)}
        command = [sys.executable, "-c", AGENT, str(steps), str(with_output), ending]
        with subprocess.Popen(command, stdout=subprocess.PIPE, env=environment) as process:
            assert process.stdout.readline() == b"recorded\n"
            start = time.perf_counter()
            if ending == "sigterm":
                process.send_signal(signal.SIGTERM)
            status = process.wait()
            took = time.perf_counter() - start
        with closing(sqlite3.connect(store)) as db:
            (stored,) = db.execute("SELECT count(*) FROM steps").fetchone()
            (run_status,) = db.execute("SELECT status FROM runs").fetchone()
    assert stored == steps, f"{stored} of {steps} steps stored"
    return took, status, run_status


def main(arguments):
    with_output = "--with-output" in arguments
    counts = [int(word) for word in arguments if word.isdigit()] or [1_000_000]
    print("| steps | outputs | ending | seconds | exit status | run |\n|--:|---|---|--:|--:|---|")
    for steps in counts:
        for ending in "sigterm", "exit":
            took, status, run_status = seconds_to_end(steps, with_output, ending)
            missed = " (missed)" if ending == "sigterm" and took > BUDGET_S else ""
            print(
                f"| {steps:,} | {'yes' if with_output else 'no'} | {ending} | {took:.1f}{missed} "
                f"| {status} | {run_status} |"
            )


if __name__ == "__main__":
    main(sys.argv[1:])
