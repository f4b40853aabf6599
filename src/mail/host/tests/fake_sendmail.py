#!/usr/bin/env python3
"""A sendmail stand-in: writes its arguments, environment names and standard input beside the path
in FAKE_SENDMAIL_OUT (taken from the file fake_sendmail.cfg next to this script, since the transport
clears the environment), then exits with the code the file names."""
import os
import sys

here = os.path.dirname(os.path.abspath(sys.argv[0]))
with open(os.path.join(here, "fake_sendmail.cfg")) as f:
    out, code, message = f.read().split("\n")[:3]
data = sys.stdin.buffer.read()
with open(out + ".args", "w") as f:
    f.write("\n".join(sys.argv[1:]))
with open(out + ".env", "w") as f:
    f.write("\n".join(sorted(os.environ.keys())))
with open(out + ".msg", "wb") as f:
    f.write(data)
if message:
    sys.stderr.write(message + "\n")
sys.exit(int(code))
