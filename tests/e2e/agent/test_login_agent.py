"""Installing, stopping, removing and inspecting the login agent through the
stand-in service manager at /bin/launchctl."""
import os
import shutil
import stat
import time

from conftest import LABEL, needs_namespace

pytestmark = needs_namespace

USUAL = "Agente de inicio de sesión macOS"
FOREIGN = "Agente configurado desde otra instalación"


def definition_text(agent_path):
    escaped = str(agent_path).replace("&", "&amp;")
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">'
            f'<plist version="1.0"><dict><key>Label</key><string>{LABEL}</string>'
            f'<key>ProgramArguments</key><array><string>{escaped}</string><string>--run</string></array>'
            '<key>RunAtLoad</key><true/><key>KeepAlive</key><true/><key>AbandonProcessGroup</key><true/>'
            '<key>ThrottleInterval</key><integer>10</integer><key>ProcessType</key><string>Background</string>'
            '<key>StandardOutPath</key><string>/dev/null</string>'
            '<key>StandardErrorPath</key><string>/dev/null</string></dict></plist>')


def status(world):
    result = world.run("--status", system=True)
    assert (result.status, result.err) == (0, ""), result.err
    return result.json()


def test_install_twice_stop_and_uninstall(world):
    target = f"gui/{os.getuid()}/{LABEL}"
    assert status(world) == {"installed": False, "running": False, "kind": USUAL}

    for _ in range(2):
        result = world.run("--install", system=True)
        assert (result.status, result.out, result.err) == (0, "", "")
        assert world.definition.read_bytes() == definition_text(world.agent).encode()
        assert stat.S_IMODE(world.definition.stat().st_mode) == 0o600
        assert stat.S_IMODE(world.definition.parent.stat().st_mode) == 0o700
        assert world.calls()[-2:] == [
            {"args": ["bootout", target], "stdinEmpty": True},
            {"args": ["bootstrap", f"gui/{os.getuid()}", str(world.definition)], "stdinEmpty": True},
        ]
        assert status(world) == {"installed": True, "running": True, "kind": USUAL}
    # The status line carries the Spanish text as UTF-8.
    assert "sesi\u00f3n".encode() in world.run("--status", system=True).out.encode()
    assert sorted(p.name for p in world.definition.parent.iterdir()) == [f"{LABEL}.plist"]

    for _ in range(2):  # the second finds the job already unloaded
        result = world.run("--stop", system=True)
        assert (result.status, result.out, result.err) == (0, "", "")
        assert status(world) == {"installed": True, "running": False, "kind": USUAL}

    result = world.run("--uninstall", "ignored", system=True)
    assert (result.status, result.out, result.err) == (0, "", "")
    assert not world.definition.exists()
    assert status(world) == {"installed": False, "running": False, "kind": USUAL}
    assert all(call["stdinEmpty"] for call in world.calls())


def test_a_definition_of_another_installation_is_left_alone(world):
    other = world.base / "Other.app/Contents/Resources/kestrovane-native/kestrovane-agent"
    world.definition.parent.mkdir(parents=True)
    world.definition.write_text(definition_text(other))
    before = world.definition.read_bytes()

    assert status(world) == {"installed": False, "running": False, "kind": FOREIGN}
    result = world.run("--install", system=True)
    assert (result.status, result.out) == (1, "")
    assert result.err == "Kestrovane agent: agent installed at another location; remove that installation first\n"
    for operation in ("--stop", "--uninstall"):
        result = world.run(operation, system=True)
        assert (result.status, result.err) == (1, "Kestrovane agent: refusing to stop another installation\n")
    assert world.definition.read_bytes() == before
    assert world.calls() == []


def test_a_linked_definition_counts_as_foreign(world):
    real = world.base / "real.plist"
    real.write_text(definition_text(world.agent))
    world.definition.parent.mkdir(parents=True)
    world.definition.symlink_to(real)
    assert status(world) == {"installed": False, "running": False, "kind": FOREIGN}
    result = world.run("--install", system=True)
    assert result.status == 1
    assert world.definition.is_symlink()


def test_install_needs_the_packaged_application(world):
    loose = world.base / "loose" / "kestrovane-agent"
    loose.parent.mkdir()
    shutil.copy2(world.agent, loose)
    result = world.run("--install", agent=loose, system=True)
    assert (result.status, result.out) == (1, "")
    assert result.err == "Kestrovane agent: install the packaged application before enabling its agent\n"

    world.host.unlink()
    result = world.run("--install", system=True)
    assert result.status == 1
    assert result.err == f"Kestrovane agent: stat {world.host}: no such file or directory\n"
    assert not (world.home / "Library").exists()
    assert world.calls() == []


def test_install_again_while_the_service_manager_still_holds_the_label(world):
    assert world.run("--install", system=True).status == 0
    (world.state / "slow-release").write_text("0.5")  # freed half a second after each unload
    result = world.run("--install", system=True)
    assert (result.status, result.out, result.err) == (0, "", "")
    loads = [call["args"][0] for call in world.calls()].count("bootstrap")
    assert loads > 2  # the first install's, then the second's until the label came free
    assert status(world) == {"installed": True, "running": True, "kind": USUAL}


def test_install_again_after_an_unload_cut_off_by_its_time_limit(world):
    assert world.run("--install", system=True).status == 0
    # The job takes 11 s to stop: the unload is killed at its 10 s limit
    # while the label is still held, and the load waits for it like after
    # an unload that returned.
    (world.state / "slow-bootout").write_text("11")
    started = time.monotonic()
    result = world.run("--install", system=True)
    assert (result.status, result.out, result.err) == (0, "", "")
    assert 10.5 < time.monotonic() - started < 20
    loads = [call["args"][0] for call in world.calls()].count("bootstrap")
    assert loads > 2
    assert status(world) == {"installed": True, "running": True, "kind": USUAL}


def test_a_failed_load_keeps_the_written_definition(world):
    assert world.run("--install", system=True).status == 0
    (world.state / "fail-bootout").touch()  # the job cannot be unloaded, so loading again fails
    result = world.run("--install", system=True)
    assert (result.status, result.err) == (1, "Kestrovane agent: exit status 5\n")
    assert world.definition.read_bytes() == definition_text(world.agent).encode()
    result = world.run("--stop", system=True)
    assert (result.status, result.err) == (1, "Kestrovane agent: exit status 1\n")
