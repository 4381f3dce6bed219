"""Where the `zarvo` package that the tests import lives: subprocesses get it on their
PYTHONPATH, so that they run the same package (the source tree with a developer build,
or the installed package, whose native module the source tree does not hold)."""
from pathlib import Path

import zarvo

PACKAGE_ROOT = str(Path(zarvo.__file__).resolve().parent.parent)
