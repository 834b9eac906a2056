"""The two files the agent writes, on a file system that runs out of space:
the write fails with one clear line and the previous file stays as it was,
byte for byte, with nothing left beside it.

Each test runs its agent calls in one private mount namespace in which the
file's folder is a tiny tmpfs (see run_on_tiny_tmpfs); every call then gets
the usual private root of system_root.sh inside it.
"""
import shlex
import subprocess

from conftest import STANDIN, SYSTEM_ROOT, needs_namespace
from test_login_agent import definition_text

pytestmark = needs_namespace

TOKEN_A = "kvp_" + "a" * 48
TOKEN_B = "kvp_" + "b" * 48


def run_on_tiny_tmpfs(world, folder, steps):
    """Runs `steps` in order with `folder` a 64 KiB tmpfs: each is a list of
    agent arguments, or "fill" (writes a file until the space runs out).
    Returns each agent call's (status, standard error) and the folder's files
    (but the filler) with their bytes at the end."""
    out = world.base / "full-disk"
    (out / "files").mkdir(parents=True)
    lines = ["set -u",
             f"mount -t tmpfs -o size=64k,mode=0755 kv-full {shlex.quote(str(folder))}"]
    calls = 0
    for step in steps:
        if step == "fill":
            lines.append(f"dd if=/dev/zero of={shlex.quote(str(folder / 'filler'))} bs=1024 2>/dev/null")
            continue
        command = ["unshare", "-m", "--propagation", "private", "/bin/sh", str(SYSTEM_ROOT), str(world.root),
                   str(STANDIN), "--", str(world.agent), *step]
        lines.append(f"{shlex.join(command)} </dev/null >/dev/null 2>{shlex.quote(str(out / f'err{calls}'))}; "
                     f"echo $? >{shlex.quote(str(out / f'status{calls}'))}")
        calls += 1
    lines.append(f"rm -f {shlex.quote(str(folder / 'filler'))}")
    lines.append(f"cp -a {shlex.quote(str(folder))}/. {shlex.quote(str(out / 'files'))}/")
    subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", "\n".join(lines)],
                   env=world.env(), check=True, timeout=60)
    results = [(int((out / f"status{i}").read_text()), (out / f"err{i}").read_text()) for i in range(calls)]
    files = {p.name: p.read_bytes() for p in (out / "files").iterdir()}
    return results, files


def test_provisioning_on_a_full_disk_keeps_the_previous_record(world):
    folder = world.record_folder
    folder.mkdir(parents=True)
    results, files = run_on_tiny_tmpfs(world, folder, [
        ["--provision", "--server", "https://kv.example", "--token", TOKEN_A],
        "fill",
        ["--provision", "--server", "https://kv.example", "--token", TOKEN_B, "--group", "Ventas"],
    ])
    assert results[0] == (0, "")
    record = "/Library/Application Support/Kestrovane/deployment.json"
    assert results[1] == (1, f"Kestrovane agent: write {record}: no space left on device\n")
    stored = '{"version":1,"server":"https://kv.example","token":"%s","hostOnly":false}' % TOKEN_A
    assert files == {"deployment.json": stored.encode()}


def test_installing_on_a_full_disk_keeps_the_previous_definition(world):
    folder = world.definition.parent
    folder.mkdir(parents=True)
    results, files = run_on_tiny_tmpfs(world, folder, [["--install"], "fill", ["--install"]])
    assert results[0] == (0, "")
    assert results[1] == (1, f"Kestrovane agent: write {world.definition}: no space left on device\n")
    assert files == {world.definition.name: definition_text(world.agent).encode()}
