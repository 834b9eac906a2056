"""The deployment record at its fixed path under /Library, inside a private
root (see system_root.sh)."""
import base64
import json
import stat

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
