"""Choosing the operation and the program's outcome lines."""
import re

import pytest


@pytest.mark.parametrize("first", ["", "--STATUS", "-status", "---status", "status", "--status=1", "--Build-Info"])
def test_unknown_operations_fail_with_one_line(world, first):
    result = world.run(first, "--status")
    assert (result.status, result.out, result.err) == (1, "", "Kestrovane agent: unknown agent operation\n")


def test_build_information(world):
    result = world.run("--build-info", "extra")
    assert (result.status, result.err) == (0, "")
    assert re.fullmatch(r'\{"arch":"amd64","platform":"linux","product":"kestrovane-agent",'
                        r'"sourceSha256":"[0-9a-f]{64}"\}\n', result.out)


def test_no_argument_means_status(world):
    plain = world.run()
    assert plain.status == 0
    assert plain.out == world.run("--status", "--install").out
    assert plain.out.encode() == '{"installed":false,"running":false,"kind":"Agente de inicio de sesión macOS"}\n'.encode()
