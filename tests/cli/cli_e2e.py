#!/usr/bin/env python3
"""End-to-end runs of varlo-iap against varlo-iap-emulator.

Each scenario starts its own emulator process in a private devices folder,
runs the tool as a user would and checks its exit code, its output and the
emulator's record of what it received. The scenarios live in the e2e
package beside this file, one module per theme, and the release trust
scenarios in tests/release/trust_e2e.py.

usage: cli_e2e.py TOOL EMULATOR SOURCE_DIR SCENARIO
"""
import os
import shutil
import sys
import tempfile

from e2e import claim, release, replay, station, tool, upgrade
from e2e.harness import SCENARIO, STARTED, Failure

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
import trust_e2e  # noqa: E402  (found once its folder is on the path)

SCENARIOS = {f.__name__: f for module in (upgrade, tool, claim, station, release, replay, trust_e2e)
             for f in module.SCENARIOS}


def main():
    work = tempfile.mkdtemp(prefix="varlo-cli-")
    try:
        SCENARIOS[SCENARIO](work)
    except Failure as e:
        print(f"FAIL {SCENARIO}: {e}")
        return 1
    finally:
        for proc in STARTED:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(f"PASS {SCENARIO}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
