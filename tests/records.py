"""The records that tests expect a run to hold, with their keys in wire order."""


def step(name, output, position=1):
    return {"step_name": name, "output": output, "position": position}


def span(name, kind, **fields):
    """The first span of a run whose clock has not started, except for `fields`."""
    return {
        "name": name,
        "kind": kind,
        "status": "ok",
        "duration_ms": None,
        "position": 1,
        "start_offset_ms": 0,
        "parent_position": None,
        "attributes": {},
        "input_data": None,
        "output_data": None,
        **fields,
    }


def score(name, value, comment=""):
    return {"name": name, "data_type": "numeric", "comment": comment, "numeric_value": value}


def column(records, key):
    return [record[key] for record in records]
