"""Shared by every black-box suite: whatever the four programs print and a
suite reads through subprocess (run, communicate) is checked against the
published schemas (docs/schema) before the test sees it. The session driver
checks the lines it reads from running transports the same way."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "devservice"))

import schema_check  # noqa: E402

_communicate = subprocess.Popen.communicate


def _checked_communicate(self, *args, **kwargs):
    out, err = _communicate(self, *args, **kwargs)
    program = schema_check.program_of(self.args)
    if program is not None and out:
        schema_check.check_output(program, out)
    return out, err


subprocess.Popen.communicate = _checked_communicate
