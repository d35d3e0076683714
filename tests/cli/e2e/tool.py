"""The tool's other commands and its devices: maintenance, listing, exit
codes, the versions table, a device that vanishes, the Config found from
elsewhere and a device path waited for."""
import json
import os
import subprocess
import time

from e2e.harness import (
    SOURCE_DIR, TOOL, RUN_TIMEOUT, Failure, check, make_image, Emulator, run_tool, json_lines, unit,
    no_violations)
from e2e.release import RELEASE_VERSIONS


def maintenance_outputs(work):
    emu = Emulator(work, "--roll-state", "boot")
    d = emu.devices
    out = run_tool(work, "--json", "state", "--target", "roll", devices=d, expect=0).stdout
    check(json_lines(out)[-1]["state"] == "bootloader", f"state: {out}")
    out = run_tool(work, "state", "--target", "master", devices=d, expect=0).stdout
    check(out.strip().endswith(": application"), f"state text: {out}")
    out = run_tool(work, "--json", "probe", "--target", "master", devices=d, expect=0).stdout
    check(json_lines(out)[-1]["reply"] == "E6 E4 AA 03 00", f"probe: {out}")
    out = run_tool(work, "--json", "restart", "--target", "master", devices=d, expect=0).stdout
    lines = json_lines(out)
    check(lines[-1]["state"] == "application", f"restart: {out}")
    check(any(o.get("text") == "The control panel has entered command mode" for o in lines), out)
    out = run_tool(work, "--json", "command-mode", devices=d, expect=0).stdout
    check(json_lines(out)[-1]["ok"] is True, out)
    summary = emu.stop()
    check(unit(summary, "master")["runState"] == "bootloader", "restart did not send the master to its boot loader")
    no_violations(summary)


def list_devices(work):
    emu = Emulator(work)
    out = run_tool(work, "--json", "list", devices=emu.devices, expect=0).stdout
    devices = [o for o in json_lines(out) if o["event"] == "device"]
    check(any(o["path"] == emu.socket and o["vendor"] == "0483" and o["product"] == "572b"
              and o["version"] == "0200" for o in devices), f"list: {out}")
    emu.stop()


def exit_codes(work):
    fw = os.path.join(work, "fw.bin")
    make_image(fw, 1024)
    # No device: nothing in the devices folder, one look.
    run_tool(work, "upgrade", "--target", "master", fw, expect=3)
    # Missing and oversize files are usage errors, before any device is looked for.
    p = run_tool(work, "upgrade", "--target", "master", os.path.join(work, "missing.bin"), expect=2)
    check("[" in p.stdout, f"the file-open line is missing: {p.stdout}")
    big = os.path.join(work, "big.bin")
    with open(big, "wb") as f:
        f.truncate(1048577)
    run_tool(work, "upgrade", "--target", "master", big, expect=2)
    empty = os.path.join(work, "empty.bin")
    open(empty, "wb").close()
    run_tool(work, "upgrade", "--target", "master", empty, expect=2)
    # Usage errors.
    run_tool(work, "upgrade", "--target", "pitch", fw, expect=2)
    run_tool(work, "state", expect=2)
    run_tool(work, "--language", "Klingon", "list", expect=2)
    for wait in ["nan", "NaN", "inf", "-inf", "-1", "1e999"]:
        run_tool(work, "--wait", wait, "list", expect=2)
    # A path that is not a device, and one that does not exist.
    p = run_tool(work, "--device", fw, "state", "--target", "master", expect=3)
    check("not a device" in p.stderr, p.stderr)
    with open(fw, "rb") as f:
        check(len(f.read()) == 1024, "the tool wrote into a regular file")
    run_tool(work, "--device", os.path.join(work, "nothing"), "state", "--target", "master", expect=3)


def versions_table(work):
    emu = Emulator(work, "--yaw-state", "boot", "--yaw-version", "FF.FF.FF.FF.FF.FF", "--roll-version", "02.03.04.05.06.07")
    p = run_tool(work, "--device", emu.socket, "versions", expect=0)
    rows = {line.split()[0]: line for line in p.stdout.splitlines() if line.split() and line.split()[0] in RELEASE_VERSIONS}
    check("02.03.04.05.06.07" in rows["roll"] and "application" in rows["roll"], p.stdout)
    check("boot loader, no application" in rows["yaw"], p.stdout)
    p = run_tool(work, "--json", "--device", emu.socket, "versions", expect=0)
    result = json_lines(p.stdout)[-1]
    check(result["yawState"] == "bootloader" and result["yawHasApplication"] is False, result)
    check(result["rollHasApplication"] is True and result["panelVersion"] == "01.00.00.00.00.00", result)
    emu.stop()
    # A panel that cannot forward: only its own entry is answered.
    emu = Emulator(work, "--silent-unit", "panel")
    p = run_tool(work, "--device", emu.socket, "versions", expect=1)
    check("cannot enter command mode" in p.stdout, p.stdout)
    emu.stop()


def versions_every_device(work):
    # Two devices in one folder: a plain one, and one whose yaw sits in its
    # boot loader without an application and whose roll runs another version.
    plain = Emulator(work, "--name", "one", summary="one.json")
    mixed = Emulator(work, "--name", "two", "--yaw-state", "boot", "--yaw-version", "FF.FF.FF.FF.FF.FF",
                     "--roll-version", "02.03.04.05.06.07", summary="two.json")
    p = run_tool(work, "--device", "all", "versions", devices=plain.devices, expect=0)
    text = p.stdout
    check(text.index("== vdev:one ==") < text.index("== vdev:two =="), text)
    second = text[text.index("== vdev:two =="):]
    check("boot loader, no application" in second and "boot loader" not in text[:text.index("== vdev:two ==")],
          text)
    check("02.03.04.05.06.07" in second, text)
    check("2 devices read, 0 incomplete or unreachable" in text, text)
    p = run_tool(work, "--json", "--device", "all", "versions", devices=plain.devices, expect=0)
    objects = [json.loads(line) for line in p.stdout.splitlines()]
    results = {o["location"]: o for o in objects if o["event"] == "result"}
    check(sorted(results) == ["vdev:one", "vdev:two"], p.stdout)
    check(all(r["identity"] == "Varlo emulator" and r["exit"] == 0 for r in results.values()), p.stdout)
    check(results["vdev:one"]["yawHasApplication"] is True, results)
    check(results["vdev:two"]["yawState"] == "bootloader" and results["vdev:two"]["yawHasApplication"] is False,
          results)
    check(results["vdev:two"]["rollVersion"] == "02.03.04.05.06.07", results)
    check(objects[-1] == {"event": "summary", "ok": True, "command": "versions", "devices": 2, "complete": 2,
                          "incomplete": 0, "inUse": 0, "exit": 0}, objects[-1])
    for emu in (plain, mixed):
        no_violations(emu.stop())
    # None left: the no-device exit, with the summary as the JSON result.
    p = run_tool(work, "--json", "--device", "all", "versions", devices=plain.devices, expect=3)
    check(json_lines(p.stdout)[-1]["devices"] == 0, p.stdout)


def device_vanishes(work):
    fw = os.path.join(work, "fw.bin")
    make_image(fw, 20 * 1024)
    emu = Emulator(work, "--master-state", "boot", "--unplug-after", "400")
    p = run_tool(work, "upgrade", "--target", "master", fw, devices=emu.devices, expect=3)
    emu.stop()
    check("\x1b" not in p.stdout, "colour codes on a pipe")


def device_vanishes_says_so_once(work):
    # The run ends as soon as its device goes, with one line saying why, and
    # the tool ends normally (its JSON result last) instead of being cut off.
    fw = os.path.join(work, "fw.bin")
    make_image(fw, 20 * 1024)
    emu = Emulator(work, "--master-state", "boot", "--unplug-after", "400")
    p = run_tool(work, "--json", "upgrade", "--target", "master", fw, devices=emu.devices, expect=3)
    emu.stop()
    objects = json_lines(p.stdout)
    errors = [o["message"] for o in objects if o["event"] == "error"]
    check(errors == ["the device was removed during the upgrade"], f"errors: {errors}")
    check(objects[-1]["ok"] is False and objects[-1]["location"] == "vdev:emu", f"result: {objects[-1]}")
    check([o.get("code") for o in objects].count(9) == 1, f"not one failure line: {p.stdout}")


def config_found_from_elsewhere(work):
    # The build puts Config/ beside the tool, so any working directory will do.
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere)
    emu = Emulator(work)
    p = run_tool(work, "state", "--target", "master", devices=emu.devices, expect=0, cwd=elsewhere)
    emu.stop()
    check("could not be read" not in p.stdout + p.stderr, f"Config.xml not found: {p.stdout}{p.stderr}")


def wait_for_device_path(work):
    # The path is named before the device exists: the user plugs it in after
    # typing the command.
    devices = os.path.join(work, "devices")
    path = os.path.join(devices, "0483-572b-0200-emu.sock")
    env = dict(os.environ, VARLO_IAP_DEVICES_DIR=os.path.join(work, "no-devices"))
    tool = subprocess.Popen([TOOL, "--wait", "5", "--device", path, "state", "--target", "master"],
                            cwd=SOURCE_DIR, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    emu = None
    try:
        time.sleep(1.0)
        if tool.poll() is not None:
            raise Failure(f"the tool did not wait for {path}: {tool.communicate()}")
        emu = Emulator(work)
        check(emu.socket == path, f"the emulator offers {emu.socket}, not {path}")
        out, err = tool.communicate(timeout=RUN_TIMEOUT)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
        if emu:
            emu.stop()
    check(tool.returncode == 0, f"exit {tool.returncode}\n--- stdout\n{out}--- stderr\n{err}")
    check(out.strip().endswith(": application"), f"state text: {out}")
    # Without --wait a missing path is refused at once.
    p = run_tool(work, "--device", os.path.join(work, "nothing"), "state", "--target", "master", expect=3)
    check("no such device" in p.stderr, p.stderr)
    # A path that never comes is named once the wait is over.
    p = run_tool(work, "--wait", "1", "--device", os.path.join(work, "nothing"), "state", "--target", "master",
                 expect=3)
    check("no such device" in p.stderr, p.stderr)


SCENARIOS = [
    versions_table, versions_every_device, maintenance_outputs, list_devices, exit_codes, device_vanishes,
    device_vanishes_says_so_once, config_found_from_elsewhere, wait_for_device_path]
