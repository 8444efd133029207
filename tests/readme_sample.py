"""Prints the Python sample under a heading of the README, so that the type checker can read it."""

import re
import sys
from pathlib import Path

README = (Path(__file__).parent.parent / "README.md").read_text("utf-8")

if __name__ == "__main__":
    section = README.partition(f"\n## {sys.argv[1]}\n")[2].partition("\n## ")[0]
    print(re.search(r"```python\n(.*?)```", section, re.DOTALL)[1], end="")
