"""The deployment record at its fixed path under /Library, inside a private
root (see system_root.sh)."""
import base64
import json
import os
import shlex
import stat
import threading
import time

from conftest import NOBODY, needs_namespace

pytestmark = needs_namespace

TOKEN = "kvp_" + "0123456789abcdef" * 3
PROFILE = {"version": 1, "deploymentId": "dpl_" + "f" * 48, "workspaceId": "ws_Team-0042",
           "displayName": "Oficina Güell <Norte>".replace("<Norte>", "Norte"), "group": "Ventas", "hostOnly": True}


def provision(world, *args, uid=None):
    return world.run("--provision", *args, system=True, uid=uid)


def deployment(world, uid=None):
    return world.run("--deployment", system=True, uid=uid)


def test_provision_report_and_deprovision_twice(world):
    profile = base64.b64encode(json.dumps(PROFILE).encode()).decode()
    result = provision(world, "--server", " HTTPS://Kv.Example:8443/ ", "-token=" + TOKEN,
                       "--group", "  Ventas   Madrid ", "--host-only", "1", "--profile", profile)
    assert (result.status, result.out, result.err) == (0, "", "")

    stored = ('{"version":1,"server":"https://Kv.Example:8443","token":"%s","group":"Ventas Madrid",'
              '"hostOnly":true,"profile":{"version":1,"deploymentId":"%s","workspaceId":"ws_Team-0042",'
              '"displayName":"Oficina Güell Norte","group":"Ventas","hostOnly":true}}') % (TOKEN, PROFILE["deploymentId"])
    assert world.record.read_text(encoding="utf-8") == stored
    assert stat.S_IMODE(world.record.stat().st_mode) == 0o644
    assert stat.S_IMODE(world.record_folder.stat().st_mode) == 0o755
    assert sorted(p.name for p in world.record_folder.iterdir()) == ["deployment.json"]

    for uid in (None, NOBODY):  # reading needs no administrator
        result = deployment(world, uid=uid)
        assert (result.status, result.err) == (0, "")
        assert result.out == '{"present":true,' + stored[1:] + "\n"

    for _ in range(2):
        result = world.run("--deprovision", system=True)
        assert (result.status, result.out, result.err) == (0, "", "")
    assert not world.record.exists()
    assert deployment(world).out == '{"present":false}\n'


def test_an_installer_umask_leaves_the_record_readable_by_every_user(world):
    result = world.run("--provision", "--token", TOKEN, system=True, umask=0o077)
    assert (result.status, result.out, result.err) == (0, "", "")
    assert stat.S_IMODE(world.record_folder.stat().st_mode) == 0o755
    assert stat.S_IMODE(world.record_folder.parent.stat().st_mode) == 0o755
    assert stat.S_IMODE(world.record.stat().st_mode) == 0o644
    result = deployment(world, uid=NOBODY)
    assert (result.status, result.err) == (0, "")
    assert result.json()["present"] is True


def test_provisioning_without_a_token_changes_nothing(world):
    assert provision(world).status == 0
    assert provision(world, "--token", "  ", "--server", "http://insecure").status == 0
    assert not world.record_folder.exists()
    assert deployment(world).out == '{"present":false}\n'


def test_only_the_administrator_writes_or_removes(world):
    result = provision(world, "--token", TOKEN, uid=NOBODY)
    assert (result.status, result.err) == (1, "Kestrovane agent: provisioning requires root (the installer)\n")
    result = world.run("--deprovision", system=True, uid=NOBODY)
    assert (result.status, result.err) == (1, "Kestrovane agent: removing the deployment requires root\n")
    assert not world.record_folder.exists()


def test_refuses_an_unprotected_folder_and_an_oversized_record(world):
    assert provision(world, "--token", TOKEN).status == 0
    before = world.record.read_bytes()

    world.record_folder.chmod(0o775)
    refusal = "Kestrovane agent: deployment record is not owned and protected by the system\n"
    result = deployment(world)
    assert (result.status, result.out, result.err) == (1, "", refusal)
    result = provision(world, "--token", "kvp_" + "1" * 48)
    assert (result.status, result.err) == (1, refusal)
    assert world.record.read_bytes() == before
    world.record_folder.chmod(0o755)

    world.record.write_bytes(before + b" " * (16385 - len(before)))
    result = deployment(world)
    assert (result.status, result.out, result.err) == (1, "", "Kestrovane agent: deployment record unreadable\n")
    world.record.write_bytes(before + b" " * (16384 - len(before)))
    assert deployment(world).status == 0


def test_refuses_bad_provisioning_arguments(world):
    cases = [
        (["--token", TOKEN, "--help"], "invalid provisioning arguments"),
        (["--token", TOKEN, "leftover"], "invalid provisioning arguments"),
        (["--token", TOKEN, "--server", "https://kv.example/path"],
         "server must be an origin such as https://app.kestrovane.com"),
        (["--token", TOKEN, "--profile", "%%"], "deployment profile must be base64 JSON"),
    ]
    for args, message in cases:
        result = provision(world, *args)
        assert (result.status, result.out, result.err) == (1, "", f"Kestrovane agent: {message}\n"), args
    assert not world.record_folder.exists()


def record_text(server):
    return '{"version":1,"server":"%s","token":"%s","hostOnly":false}' % (server, TOKEN)


def test_refuses_a_record_too_large_to_read_back(world):
    # The server origin is the one field without a length rule of its own.
    fits = "https://" + "a" * (16384 - len(record_text("https://")))
    assert len(record_text(fits)) == 16384
    result = provision(world, "--token", TOKEN, "--server", fits + "a")
    assert (result.status, result.out, result.err) == (
        1, "", "Kestrovane agent: deployment record is larger than 16384 bytes\n")
    assert not world.record_folder.exists()  # refused before anything was written

    assert provision(world, "--token", TOKEN, "--server", fits).status == 0
    result = deployment(world)
    assert (result.status, result.err) == (0, "")
    assert result.out == '{"present":true,' + record_text(fits)[1:] + "\n"


def test_a_fifo_at_an_old_temporary_name_does_not_block_provisioning(world):
    assert provision(world, "--token", TOKEN).status == 0
    os.mkfifo(world.record_folder / "deployment.json.tmp")
    result = world.run("--provision", "--token", TOKEN, "--group", "Ventas", system=True, timeout=10)
    assert (result.status, result.out, result.err) == (0, "", "")
    assert json.loads(world.record.read_text())["group"] == "Ventas"
    assert sorted(p.name for p in world.record_folder.iterdir()) == ["deployment.json", "deployment.json.tmp"]


def test_concurrent_provisioning_never_shows_a_torn_or_mixed_record(world):
    # Records of very different lengths, so that a mix of two is never one of them.
    servers = ["https://s%02d.%s.example" % (i, "x" * (700 * i)) for i in range(1, 13)]
    records = {record_text(server) for server in servers}
    assert provision(world, "--token", TOKEN, "--server", servers[0]).status == 0

    reads = 0
    torn = []
    done = threading.Event()

    def reader():
        nonlocal reads
        deadline = time.monotonic() + 120
        while not done.is_set() and time.monotonic() < deadline:
            text = world.record.read_text()
            reads += 1
            if text not in records:
                torn.append((len(text), text[-40:]))

    # One namespace for every writer; each round starts all of them at once.
    agent = shlex.quote(str(world.agent))
    runs = " ".join(shlex.quote(f"{agent} --provision --token {TOKEN} --server {s} || echo failed")
                    for s in servers)
    script = f"for round in 1 2 3 4 5 6 7 8; do for run in {runs}; do sh -c \"$run\" & done; wait; done"
    watcher = threading.Thread(target=reader)
    watcher.start()
    try:
        result = world.run("-c", script, agent="/bin/sh", system=True, timeout=120)
    finally:
        done.set()
        watcher.join()
    assert reads > 100
    assert not torn, f"{len(torn)} of {reads} reads: {torn[:3]}"
    assert (result.status, result.out, result.err) == (0, "", "")
    assert world.record.read_text() in records
    assert sorted(p.name for p in world.record_folder.iterdir()) == ["deployment.json"]
    assert stat.S_IMODE(world.record.stat().st_mode) == 0o644
