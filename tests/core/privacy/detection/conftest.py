import pathlib
import sys

# The reference lanes live beside the tests (pytest runs in importlib mode).
sys.path.insert(0, str(pathlib.Path(__file__).parent))
