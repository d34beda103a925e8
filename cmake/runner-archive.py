"""Makes the run-on-device archive: python3 runner-archive.py STAGE ARCHIVE LAUNCHER.

The archive starts as the launcher does, through /bin/sh and its exec line (a zip's readers
find its contents from its end, past any lines before it), not through an env that must know
-S."""

import sys
import zipapp

stage, archive, launcher = sys.argv[1:]
with open(launcher) as text:
    start = next(line for line in text if line.startswith("exec python3 "))
zipapp.create_archive(stage, archive, interpreter="/bin/sh\n" + start.rstrip("\n"))
