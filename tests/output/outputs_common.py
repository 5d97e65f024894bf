"""Shared by the output checks: run telvo on a copy of a folder of inputs."""
import os
import shutil
import subprocess
import sys
import tempfile


def run_telvo(telvo, inputs, args):
    """Copies inputs into a fresh folder, runs telvo there with args and a fixed date
    stamp, and returns the folder. Ends the check when the run fails."""
    work = tempfile.mkdtemp(prefix="telvo-outputs-")
    shutil.copytree(inputs, work, dirs_exist_ok=True)
    env = dict(os.environ, SOURCE_DATE_EPOCH="0")
    run = subprocess.run([telvo] + args, cwd=work, env=env, capture_output=True)
    if run.returncode != 0:
        sys.exit("telvo failed (%d): %s" % (run.returncode, run.stderr.decode("latin-1")))
    return work

