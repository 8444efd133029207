"""A support agent, observed and governed. It needs no key and no network: run `make demo`.

The agent nests spans, hands work to a second agent, meets a secret, and is stopped by a policy.
Everything printed at the end is read back from the store.
"""

import json
import os
import sqlite3
import tempfile
from contextlib import closing
from pathlib import Path
from typing import Any

import tarvon_observe
from tarvon_observe import PolicyCheckResult, PolicyViolationError, TarvonContext

REFUND_LIMIT = 100


def refund_limit(checkpoint: str, facts: dict[str, Any]) -> PolicyCheckResult | None:
    """Stops a refund above the limit before it is made."""
    for action in (facts.get("conversation_state") or {}).get("pending_actions", []):
        if action["tool"] == "refund" and action["args"]["amount"] > REFUND_LIMIT:
            return PolicyCheckResult("block", f"refunds above ${REFUND_LIMIT} need a person")
    return None


def look_up_order(order: int) -> float:
    with TarvonContext("orders", "look_up", inputs={"order": order}) as run:
        run.record_tool_call(name="sql", input={"order": order}, output={"total": 250.0})
        run.record_llm_call(model="gpt-4o-mini", tokens_in=310, tokens_out=24)
        run.set_result({"total": 250.0})
        return 250.0


def handle_ticket(message: str) -> None:
    with TarvonContext("support", "ticket", session_id=tarvon_observe.generate_session_id()) as run:
        run.record_user_message(message)

        investigation = run.enter_span("investigate")
        run.record_llm_call(model="gpt-4o", tokens_in=1200, tokens_out=85, prompt_preview=message)
        total = look_up_order(1042)
        run.exit_span(investigation)

        run.record_decision(name="remedy", options=["refund", "replace"], chosen="refund")
        run.record_pending_action(kind="tool_call", tool="refund", args={"amount": total})
        print("The refund was paid.")  # never reached


def print_tree(spans: list[sqlite3.Row], span: sqlite3.Row, depth: int = 1) -> None:
    attributes = json.loads(span["attributes"])
    cost = f"  ${attributes['cost']:.5f}" if "cost" in attributes else ""
    given = f"  {span['input_data']}" if span["input_data"] else ""
    print(f"{'  ' * depth}{span['name']} [{span['kind']}]{cost}{given}")

    # The first span is the run itself, and the parent of those that name none.
    if span is spans[0] or span["position"] > 0:
        for child in spans[1:]:
            if (child["parent_position"] or 0) == span["position"]:
                print_tree(spans, child, depth + 1)


def print_store(path: Path) -> None:
    with closing(sqlite3.connect(path)) as db:
        db.row_factory = sqlite3.Row
        for run in db.execute("SELECT * FROM runs ORDER BY started_at").fetchall():
            why = f" ({run['error']})" if run["error"] else ""
            print(f"\nRun of {run['agent_name']}: {run['status']}{why}")
            query = "SELECT * FROM spans WHERE run_id = ? ORDER BY position, kind != 'agent'"
            spans = db.execute(query, [run["run_id"]]).fetchall()
            print_tree(spans, spans[0])


def main() -> None:
    tarvon_observe.init(policy=refund_limit)
    with tempfile.TemporaryDirectory() as folder:
        store = Path(folder, "observe.db")
        os.environ["TARVON_STORE"] = str(store)
        try:
            handle_ticket("Refund order 1042 to my card 4111 1111 1111 1111, please.")
        except PolicyViolationError as violation:
            print(f"The agent was stopped: {violation}")
        print_store(store)


if __name__ == "__main__":
    main()
