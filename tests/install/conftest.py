"""The helpers both Python suites share (tests/*.py) are imported from
tests/."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
