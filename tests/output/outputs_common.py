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



def generate(folder):
    """One module defining 3000 global PROCs and 3000 locals, each referenced 30 times
    from PROCs all over the module, 300 names defined nowhere, referenced 60 times each,
    and one name referenced 40,000 times; and its source, of 20,000 lines."""
    defs, refs = [b"#BIG.ASM", b"CODE S G % % 1"], [b"%"]
    for i in range(3000):
        defs.append(b"A%04d P G CODE %% %d" % (i, 10 + i))
        defs.append(b"L%04d L M CODE A%04d %d" % (i, i, 4000 + i))
    for i in range(3000):
        for j in range(30):
            refs.append(b"A%04d %d CODE A%04d" % (i, 8000 + j, (i * 7 + j) % 3000))
            refs.append(b"L%04d %d CODE A%04d" % (i, 9000 + j, (i + j) % 3000))
    for i in range(300):
        for j in range(60):
            refs.append(b"X%03d %d CODE A%04d" % (i, 100 + j, j))
    # A name referred to so often that its references go on over pages of their own.
    defs.append(b"HOTNAME V G CODE % 7")
    for j in range(40000):
        refs.append(b"HOTNAME %d CODE A%04d" % (100 + j % 9000, j % 3000))
    with open(os.path.join(folder, "big.xrf"), "wb") as f:
        f.write(b"\r\n".join(defs + refs) + b"\r\n")
    # The source, long enough that its page is cut into parts too; every reference then
    # shows its line.
    with open(os.path.join(folder, "BIG.ASM"), "wb") as f:
        for n in range(1, 20001):
            f.write(b"A%04d:  CALL    L%04d    ; line %d of a long source file\r\n" % (
                n % 3000, n % 3000, n))
