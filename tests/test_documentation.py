"""What a newcomer reads is true: the samples and the demo run, and `help()` has answers."""

import os
import re
import shutil
import sqlite3
import subprocess
from contextlib import closing
from importlib.resources import files
from pathlib import Path

import pytest

import tarvon_observe
from support import run_script
from tarvon_observe import HumanTurn, TarvonContext

ROOT = Path(__file__).parent.parent
README = (ROOT / "README.md").read_text("utf-8")
SAMPLES = re.findall(r"```python\n(.*?)```", README, re.DOTALL)
[RUN_TREE] = re.findall(r"```sql\n(.*?)```", README, re.DOTALL)
# For each sample: something it prints, and the status that it leaves in the store.
OUTCOMES = [
    (r"^[0-9a-f]{32}$", "success"),
    (r"^stopped: the shell is off limits$", "blocked"),
    (r"^finished: success$", "success"),
    (r'"name": "invoke_agent researcher"', "success"),
]


@pytest.mark.parametrize(
    ("sample", "outcome"), list(zip(SAMPLES, OUTCOMES, strict=True)), ids=range(len(SAMPLES))
)
def test_readme_samples(sample, outcome, stored):
    printed, status = outcome
    done = run_script(sample)
    assert (done.returncode, done.stderr) == (0, "")
    assert re.search(printed, done.stdout, re.MULTILINE)
    assert stored("SELECT status FROM runs") == [{"status": status}]


def test_the_demo():
    done = run_script((ROOT / "examples" / "demo.py").read_text("utf-8"))
    assert (done.returncode, done.stderr) == (0, "")
    assert "Run of support: blocked" in done.stdout and "paid" not in done.stdout
    assert "\n      orders.look_up [agent]" in done.stdout
    assert "[REDACTED:card]" in done.stdout and "4111" not in done.stdout


def test_every_public_operation_has_a_signature_and_a_description():
    operations = {
        name: member
        for owner in (tarvon_observe, TarvonContext, HumanTurn)
        for name, member in vars(owner).items()
        if not name.startswith("_") and hasattr(member, "__nb_signature__")
    }
    assert {"record_step", "set_response", "session_scope"} <= set(operations)
    for name, operation in operations.items():
        signature, _, description = operation.__doc__.partition("\n\n")
        assert signature.startswith(f"{name}(") and not re.search(r"\barg\d*:|::", signature)
        assert description, name
    assert files(tarvon_observe).joinpath("py.typed").is_file()


@pytest.fixture
def run_tree():
    """A run with a child and a grandchild in another process, beside a stranger's run."""
    script = (
        "from tarvon_observe import TarvonContext as T\nwith T({!r}) as run: run.record_step({!r})"
    )
    with TarvonContext("root") as root:
        root.record_step("plan")
        with TarvonContext("nested"):
            assert run_script(script.format("grandchild", "fetch")).stderr == ""
    assert run_script(script.format("stranger", "wander")).stderr == ""
    return root.run_id


def test_the_query_of_a_run_tree(run_tree):
    with closing(sqlite3.connect(os.environ["TARVON_STORE"])) as db:
        rows = db.execute(RUN_TREE, {"run_id": run_tree}).fetchall()
    assert [(depth, agent, step) for depth, agent, _, step in rows] == [
        (0, "root", "plan"),
        (0, "root", "delegate:nested"),
        (1, "nested", None),
        (2, "grandchild", "fetch"),
    ]


@pytest.mark.skipif(shutil.which("sqlite3") is None, reason="needs the sqlite3 shell")
def test_the_query_of_a_run_tree_in_the_sqlite3_shell(run_tree):
    [binding] = re.findall(r"`(\.parameter set :run_id [^`]*)`", README)

    def shell(run_id, query):
        commands = f"{binding.replace('…', run_id)}\n{query};\n"
        done = subprocess.run(
            ["sqlite3", os.environ["TARVON_STORE"]],
            input=commands,
            capture_output=True,
            text=True,
            check=False,
        )
        assert (done.returncode, done.stderr) == (0, "")
        return [line.split("|") for line in done.stdout.splitlines()]

    with closing(sqlite3.connect(os.environ["TARVON_STORE"])) as db:
        rows = db.execute(RUN_TREE, {"run_id": run_tree}).fetchall()
    assert shell(run_tree, RUN_TREE) == [["" if v is None else str(v) for v in row] for row in rows]
    # An id that reads as a number stays text.
    assert shell("1234e5", "SELECT typeof(:run_id), :run_id") == [["text", "1234e5"]]


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_make_names_an_interpreter_that_is_not_there_at_once():
    def make(*goals):
        command = ["make", "--no-print-directory", "--dry-run", *goals, "PYTHON=no-such-python3"]
        return subprocess.run(command, cwd=ROOT, capture_output=True, text=True, check=False)

    for goals in [("test",), ("format", "lint"), ()]:
        refused = make(*goals)
        assert refused.returncode != 0 and refused.stdout == ""
        assert "PYTHON=no-such-python3 was not found" in refused.stderr
        assert "by its full path" in refused.stderr
    assert make("clean").returncode == 0
