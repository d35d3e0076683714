#!/usr/bin/env python3
"""End-to-end runs of varlo-iap against varlo-iap-emulator.

Each scenario starts its own emulator process in a private devices folder,
runs the tool as a user would and checks its exit code, its output and the
emulator's record of what it received.

usage: cli_e2e.py TOOL EMULATOR SOURCE_DIR SCENARIO
"""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOOL, EMULATOR, SOURCE_DIR, SCENARIO = sys.argv[1:5]
RUN_TIMEOUT = 240


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def make_image(path, size, seed=7):
    data = bytes((i * 31 + seed + (i >> 10)) & 0xFF for i in range(size))
    with open(path, "wb") as f:
        f.write(data)
    padded = data + b"\xff" * ((-len(data)) % 1024)
    return hashlib.sha256(padded).hexdigest()


def crc16_modbus(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def demo_image():
    # The sample image of scripts/demo.sh: 24 pages and a bit.
    return bytes((i * 7 + (i >> 8)) & 0xFF for i in range(24 * 1024 + 300))


def phases_in_order(objects):
    seen = []
    for o in objects:
        if o["event"] == "progress" and "phase" in o and (not seen or seen[-1] != o["phase"]):
            seen.append(o["phase"])
    return seen


# Every emulator process a scenario starts, so that a failed scenario leaves none behind.
STARTED = []


class Emulator:
    def __init__(self, work, *args, summary="summary.json"):
        self.devices = os.path.join(work, "devices")
        self.summary = os.path.join(work, summary)
        cmd = [EMULATOR, "--devices-dir", self.devices, "--summary", self.summary, *args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        STARTED.append(self.proc)
        line = self.proc.stdout.readline().strip()
        if not line.endswith(".sock"):
            raise Failure(f"emulator did not announce its socket: {line!r} {self.proc.stderr.read()}")
        self.socket = line.split()[-1]
        check(os.path.exists(self.socket), f"no socket at {self.socket}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        with open(self.summary) as f:
            return json.load(f)


def run_tool(work, *args, devices=None, expect=None, cwd=SOURCE_DIR):
    env = dict(os.environ)
    env["VARLO_IAP_DEVICES_DIR"] = devices or os.path.join(work, "no-devices")
    # The history of upgrades goes to the scenario's folder, not the user's.
    env["XDG_STATE_HOME"] = os.path.join(work, "state")
    env.pop("NO_COLOR", None)
    proc = subprocess.run([TOOL, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=RUN_TIMEOUT)
    if expect is not None and proc.returncode != expect:
        raise Failure(f"varlo-iap {' '.join(args)} exited {proc.returncode}, expected {expect}\n"
                      f"--- stdout\n{proc.stdout}--- stderr\n{proc.stderr}")
    return proc


def json_lines(stdout):
    objects = []
    for line in stdout.splitlines():
        try:
            objects.append(json.loads(line))
        except json.JSONDecodeError as e:
            raise Failure(f"not a JSON line: {line!r} ({e})")
    check(objects and objects[-1].get("event") == "result", f"last line is not the result: {stdout}")
    return objects


def unit(summary, name):
    return next(u for u in summary["units"] if u["name"] == name)


def no_violations(summary):
    check(summary["violations"] == [], f"protocol violations: {summary['violations']}")


# --- scenarios ---------------------------------------------------------------

def master_upgrade_socket(work):
    digest = make_image(os.path.join(work, "fw.bin"), 5 * 1024 + 100)
    emu = Emulator(work)
    proc = run_tool(work, "--wait", "5", "upgrade", "--target", "master", os.path.join(work, "fw.bin"),
                    devices=emu.devices, expect=0)
    summary = emu.stop()
    master = unit(summary, "master")
    check(master["imageSha256"] == digest, f"flash differs from the image: {master}")
    check(master["runState"] == "application", "master did not restart into its application")
    no_violations(summary)
    check("fw.bin" in proc.stdout, "the file-loaded line is missing")
    check("verified: " in proc.stdout and "restart confirmed: " in proc.stdout, f"guarantees: {proc.stdout}")
    # Piped progress names each phase as the run reaches it.
    for phase in ["(erase)", "(writing page 1 of 6)", "(flash check)", "(restart)"]:
        check(f"% {phase}" in proc.stderr, f"no progress line for {phase}: {proc.stderr}")


def panel_upgrade_socket(work):
    digest = make_image(os.path.join(work, "panel.bin"), 3 * 1024 - 10)
    emu = Emulator(work)
    run_tool(work, "upgrade", "--target", "panel", os.path.join(work, "panel.bin"),
             devices=emu.devices, expect=0)
    summary = emu.stop()
    check(unit(summary, "panel")["imageSha256"] == digest, f"panel flash differs: {unit(summary, 'panel')}")
    no_violations(summary)


def master_upgrade_in_process_json(work):
    make_image(os.path.join(work, "fw.bin"), 2 * 1024)
    proc = run_tool(work, "--device", "emulator", "--json", "upgrade", "--target", "1",
                    os.path.join(work, "fw.bin"), expect=0)
    objects = json_lines(proc.stdout)
    result = objects[-1]
    with open(os.path.join(work, "fw.bin"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    duration = result.pop("durationMs", None)
    check(isinstance(duration, int) and duration > 0, f"duration: {duration}")
    version = "01 00 00 00 00 00"
    check(result == {"event": "result", "ok": True, "command": "upgrade", "target": "master",
                     "masterVersion": version, "rollVersion": version, "yawVersion": version,
                     "imageSha256": digest, "pages": 2, "verified": "flash-crc", "restart": "confirmed",
                     "location": "emulated:0", "identity": "Varlo emulator", "exit": 0},
          f"result line: {result}")
    # From the link on, every event says which device it is about.
    linked = next(i for i, o in enumerate(objects) if "location" in o)
    check(all(o.get("location") == "emulated:0" and o.get("identity") == "Varlo emulator"
              for o in objects[linked:]), f"events without the device: {objects[linked:]}")
    check(linked <= 1, f"the run's events began before the device was named: {objects[:linked + 1]}")
    phases = phases_in_order(objects)
    check(phases == ["command-mode", "versions", "boot-loader", "erase", "write", "flash-check", "restart"],
          f"phases: {phases}")
    pages = [(o["page"], o["pages"]) for o in objects if o.get("phase") == "write"]
    check(pages[0] == (1, 2) and pages[-1] == (2, 2), f"pages: {pages}")
    codes = [o.get("code") for o in objects if o["event"] == "log"]
    check(codes.count(10) == 1 and 9 not in codes, f"log codes: {codes}")
    ranges = [o["range"] for o in objects if o["event"] == "progress" and "range" in o]
    positions = [o["position"] for o in objects if o["event"] == "progress" and "position" in o]
    check(ranges and ranges[-1] == 2 + 5 and positions[-1] == 2 + 5, f"progress {ranges} {positions[-5:]}")
    check(all(o["time"].count(":") == 2 for o in objects if o["event"] == "log" and "code" in o), "timestamps")


def upgrade_guarantees(work):
    # The panel's pages are only acknowledged: its result never says verified.
    panel_fw = os.path.join(work, "panel.bin")
    make_image(panel_fw, 2 * 1024)
    emu = Emulator(work)
    proc = run_tool(work, "--json", "upgrade", "--target", "panel", panel_fw, devices=emu.devices, expect=0)
    emu.stop()
    result = json_lines(proc.stdout)[-1]
    check(result["verified"] == "acknowledged-only" and result["restart"] == "confirmed", f"panel: {result}")
    emu = Emulator(work)
    proc = run_tool(work, "upgrade", "--target", "panel", panel_fw, devices=emu.devices, expect=0)
    emu.stop()
    check("not verified: " in proc.stdout and "\nverified" not in proc.stdout, f"panel text: {proc.stdout}")
    # A unit that stays silent after its restart: done and verified, but the
    # restart is not confirmed, and that is no failure.
    fw = os.path.join(work, "fw.bin")
    digest = make_image(fw, 2 * 1024)
    emu = Emulator(work, "--master-state", "boot", "--master-version", "FF.FF.FF.FF.FF.FF", "--restart-ms", "60000")
    proc = run_tool(work, "--json", "upgrade", "--target", "master", fw, devices=emu.devices, expect=0)
    summary = emu.stop()
    result = json_lines(proc.stdout)[-1]
    check(result["verified"] == "flash-crc" and result["restart"] == "not-confirmed", f"silent restart: {result}")
    check(unit(summary, "master")["imageSha256"] == digest, "flash differs")
    # A failed run claims nothing: the panel's start is never acknowledged.
    emu = Emulator(work, "--drop-reply", "1", "--drop-reply-after-request", "PANEL_START")
    proc = run_tool(work, "--json", "upgrade", "--target", "panel", panel_fw, devices=emu.devices, expect=1)
    emu.stop()
    result = json_lines(proc.stdout)[-1]
    check(result["verified"] == "none" and "restart" not in result, f"failed run: {result}")


def upgrade_report_json(work):
    # Each unit's version where it belongs, and the image the unit's flash holds.
    digest = make_image(os.path.join(work, "fw.bin"), 3 * 1024 + 5)
    emu = Emulator(work, "--master-version", "01.02.03.04.05.06", "--roll-version", "11.12.13.14.15.16",
                   "--yaw-version", "21.22.23.24.25.26")
    proc = run_tool(work, "--json", "upgrade", "--target", "roll", os.path.join(work, "fw.bin"),
                    devices=emu.devices, expect=0)
    summary = emu.stop()
    result = json_lines(proc.stdout)[-1]
    check(result["masterVersion"] == "01 02 03 04 05 06" and result["rollVersion"] == "11 12 13 14 15 16"
          and result["yawVersion"] == "21 22 23 24 25 26", f"versions: {result}")
    check(result["imageSha256"] == digest == unit(summary, "roll")["imageSha256"], f"digest: {result}")
    check(result["pages"] == 4, f"pages: {result}")
    no_violations(summary)


def check_firmware_files(work):
    # No device anywhere: a file is checked before it reaches the line.
    demo = os.path.join(work, "demo.bin")
    data = demo_image()
    with open(demo, "wb") as f:
        f.write(data)
    padded = data + b"\xff" * ((-len(data)) % 1024)
    pages = [padded[i:i + 1024] for i in range(0, len(padded), 1024)]
    page_crcs = [crc16_modbus(p) for p in pages]
    carried = b"".join(c.to_bytes(2, "little") for c in page_crcs)
    segments = [crc16_modbus(padded[i:i + 32 * 1024]) for i in range(0, len(padded), 32 * 1024)]

    p = run_tool(work, "--device", os.path.join(work, "nothing"), "--json", "check", "--target", "master", demo,
                 expect=0)
    objects = json_lines(p.stdout)
    image = next(o for o in objects if o["event"] == "image")
    expected = {"size": len(data), "pages": 25, "padding": 724,
                "fileSha256": hashlib.sha256(data).hexdigest(), "imageSha256": hashlib.sha256(padded).hexdigest(),
                "firstPageCrc": f"{page_crcs[0]:04X}", "lastPageCrc": f"{page_crcs[-1]:04X}",
                "pageCrcsCrc": f"{crc16_modbus(carried):04X}", "segmentCrcs": [f"{c:04X}" for c in segments]}
    for key, value in expected.items():
        check(image.get(key) == value, f"{key}: {image.get(key)!r}, expected {value!r}")
    check(objects[-1]["accepted"] is True and objects[-1]["command"] == "check", objects[-1])

    p = run_tool(work, "check", "--target", "master", demo, expect=0)
    check(f"{segments[0]:04X}" in p.stdout and "accepted" in p.stdout, p.stdout)
    p = run_tool(work, "--json", "check", "--target", "panel", demo, expect=0)
    image = next(o for o in json_lines(p.stdout) if o["event"] == "image")
    check(image["firstPageSum"] == f"{sum(pages[0]):08X}" and image["lastPageSum"] == f"{sum(pages[-1]):08X}",
          f"page sums: {image}")

    def sized(name, size):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(b"\x5a" * size)
        return path

    unit_line = "The firmware file is too large to verify: at most 704 pages"
    panel_line = "The firmware file is too large for the control panel: at most 255 pages"
    # The largest each target takes, and one page more.
    run_tool(work, "check", "--target", "yaw", sized("704.bin", 704 * 1024), expect=0)
    p = run_tool(work, "check", "--target", "yaw", sized("705.bin", 704 * 1024 + 1), expect=1)
    check(unit_line in p.stdout, p.stdout)
    run_tool(work, "check", "--target", "panel", sized("255.bin", 255 * 1024), expect=0)
    p = run_tool(work, "--json", "check", "--target", "panel", sized("256.bin", 256 * 1024), expect=1)
    lines = json_lines(p.stdout)
    check(any(o.get("text") == panel_line and o.get("color") == "red" for o in lines), p.stdout)
    check(lines[-1]["accepted"] is False and lines[-1]["exit"] == 1, lines[-1])
    p = run_tool(work, "check", "--target", "master", sized("1mib.bin", 1024 * 1024), expect=1)
    check(unit_line in p.stdout, p.stdout)
    # Files no target can take.
    run_tool(work, "check", "--target", "master", sized("empty.bin", 0), expect=2)
    run_tool(work, "check", "--target", "master", sized("over.bin", 1024 * 1024 + 1), expect=2)
    run_tool(work, "check", "--target", "master", os.path.join(work, "missing.bin"), expect=2)
    run_tool(work, "check", "--target", "master", work, expect=2)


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


def failed_upgrade(work):
    fw = os.path.join(work, "fw.bin")
    make_image(fw, 4096)
    emu = Emulator(work, "--silent-unit", "roll")
    p = run_tool(work, "upgrade", "--target", "roll", fw, devices=emu.devices, expect=1)
    check("Not in BOOT state" in p.stdout, p.stdout)
    summary = emu.stop()
    check(unit(summary, "roll")["pagesWritten"] == 0, "a silent unit was written")


def oversize_refused(work):
    fw = os.path.join(work, "fw.bin")
    make_image(fw, 705 * 1024)
    emu = Emulator(work)
    p = run_tool(work, "upgrade", "--target", "yaw", fw, devices=emu.devices, expect=1)
    check("too large to verify" in p.stdout, p.stdout)
    summary = emu.stop()
    check(summary["requests"].get("ORDER_ERASE", 0) == 0, "an unverifiable image was erased for")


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


def two_hosts_one_device(work):
    # Two tools started together on one device: the claim lets one through
    # and refuses the other at once, naming the device as in use.
    fw = os.path.join(work, "fw.bin")
    digest = make_image(fw, 6 * 1024 + 200)
    emu = Emulator(work)
    env = dict(os.environ, VARLO_IAP_DEVICES_DIR=emu.devices)
    tools = [subprocess.Popen([TOOL, "upgrade", "--target", "master", fw], cwd=SOURCE_DIR, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    results = []
    for tool in tools:
        out, err = tool.communicate(timeout=RUN_TIMEOUT)
        results.append((tool.returncode, out, err))
    summary = emu.stop()
    codes = sorted(code for code, _, _ in results)
    check(codes == [0, 3], f"exit codes {codes}: {results}")
    refused = next(r for r in results if r[0] == 3)
    check(f"{emu.socket} cannot be opened: it is in use by pid " in refused[2],
          f"the refusal does not name the device as in use: {refused}")
    check("Firmware file loaded" in refused[1] and "Device connected" not in refused[1],
          f"the refused tool reached the device: {refused[1]}")
    master = unit(summary, "master")
    check(master["imageSha256"] == digest, f"flash differs from the image: {master}")
    no_violations(summary)
    check(os.listdir(emu.devices) == [], f"left behind: {os.listdir(emu.devices)}")


def claim_dies_with_its_process(work):
    # A tool killed in the middle of a run leaves no claim behind.
    fw = os.path.join(work, "fw.bin")
    make_image(fw, 40 * 1024)
    emu = Emulator(work)
    env = dict(os.environ, VARLO_IAP_DEVICES_DIR=emu.devices)
    tool = subprocess.Popen([TOOL, "upgrade", "--target", "master", fw], cwd=SOURCE_DIR, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in tool.stdout:
            if "Device connected" in line:
                break
        listed = json_lines(run_tool(work, "--json", "list", devices=emu.devices, expect=0).stdout)
        held = next(o for o in listed if o["event"] == "device")
        check(held["inUse"] and held["holder"] == f"pid {tool.pid} (varlo-iap)", f"list: {held}")
        tool.send_signal(signal.SIGKILL)
        tool.wait(timeout=10)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
        tool.stdout.close()
    run_tool(work, "--wait", "5", "state", "--target", "master", devices=emu.devices, expect=0)
    emu.stop()


def two_devices_need_a_name(work):
    first = Emulator(work, "--name", "left", "--identity", "LEFT-0001", summary="left.json")
    second = Emulator(work, "--name", "right", "--identity", "RIGHT-0002", summary="right.json")
    try:
        # auto never guesses: both are offered, each with the text naming it.
        p = run_tool(work, "state", "--target", "master", devices=first.devices, expect=2)
        for name in ["left", "right"]:
            check(f"--device vdev:{name}" in p.stderr, f"vdev:{name} not offered: {p.stderr}")
        j = run_tool(work, "--json", "state", "--target", "master", devices=first.devices, expect=2)
        error = next(o for o in json_lines(j.stdout) if o["event"] == "error")
        check(error["candidates"] == ["vdev:left", "vdev:right"], f"candidates: {error}")

        listed = json_lines(run_tool(work, "--json", "list", devices=first.devices, expect=0).stdout)
        devices = {o["location"]: o for o in listed if o["event"] == "device"}
        check(devices["vdev:left"]["identity"] == "LEFT-0001" and devices["vdev:right"]["identity"] == "RIGHT-0002"
              and not devices["vdev:left"]["inUse"], f"list: {listed}")

        # Named by identity or by location, the right one answers.
        for spec, location, identity in [("id:RIGHT-0002", "vdev:right", "RIGHT-0002"),
                                         ("vdev:left", "vdev:left", "LEFT-0001")]:
            r = run_tool(work, "--json", "--device", spec, "state", "--target", "master", devices=first.devices,
                         expect=0)
            result = json_lines(r.stdout)[-1]
            check(result["location"] == location and result["identity"] == identity, f"{spec}: {result}")
        run_tool(work, "--device", "id:NOBODY", "state", "--target", "master", devices=first.devices, expect=3)
    finally:
        left = first.stop()
        right = second.stop()
    # Two devices answering with one identity: that name does not choose.
    twin_a = Emulator(work, "--name", "a", "--identity", "TWIN", summary="a.json")
    twin_b = Emulator(work, "--name", "b", "--identity", "TWIN", summary="b.json")
    try:
        p = run_tool(work, "--device", "id:TWIN", "state", "--target", "master", devices=twin_a.devices, expect=2)
        check("--device vdev:a" in p.stderr and "--device vdev:b" in p.stderr, f"twins not offered: {p.stderr}")
    finally:
        twin_a.stop()
        twin_b.stop()
    # Only the named devices were asked for their run state.
    check(left["requests"].get("ORDER_RUN_STATE_REQ", 0) == 1 and right["requests"].get("ORDER_RUN_STATE_REQ", 0) == 1,
          f"run-state requests: left {left['requests']} right {right['requests']}")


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


class EmulatorHub:
    """Several devices served by one emulator process (--count)."""

    def __init__(self, work, count, *args, devices=None, tag="hub"):
        self.devices = devices or os.path.join(work, "devices")
        self.summary = os.path.join(work, f"{tag}-summary.json")
        cmd = [EMULATOR, "--devices-dir", self.devices, "--summary", self.summary, "--count", str(count), *args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        STARTED.append(self.proc)
        self.sockets = [self.proc.stdout.readline().strip() for _ in range(count)]
        for sock in self.sockets:
            check(sock.endswith(".sock") and os.path.exists(sock), f"no socket announced: {self.sockets}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        with open(self.summary) as f:
            records = json.load(f)
        return records if isinstance(records, list) else [records]


def station_lines(stdout):
    objects = [json.loads(line) for line in stdout.splitlines()]
    check(objects and objects[-1]["event"] == "summary", f"last line is not the summary: {stdout}")
    # Only the file's own line comes before the devices.
    first = next(i for i, o in enumerate(objects) if o["event"] == "device")
    for o in objects[first:]:
        if o["event"] in ("device", "progress", "log", "result"):
            check("location" in o and "identity" in o, f"an event without its device: {o}")
    return objects


def station_all_devices(work):
    digest = make_image(os.path.join(work, "fw.bin"), 7 * 1024 + 11)
    hub = EmulatorHub(work, 4)
    logs = os.path.join(work, "logs")
    proc = run_tool(work, "--json", "--device", "all", "upgrade", "--target", "master", "--log-dir", logs,
                    os.path.join(work, "fw.bin"), devices=hub.devices, expect=0)
    records = hub.stop()
    objects = station_lines(proc.stdout)
    results = [o for o in objects if o["event"] == "result"]
    check(len(results) == 4 and all(r["ok"] for r in results), f"not four successes: {results}")
    check(sorted(r["identity"] for r in results) == [f"Varlo emulator-{k}" for k in range(1, 5)],
          f"identities: {results}")
    check(all(r["verified"] == "flash CRC confirmed by the unit" for r in results), "verified missing")
    check(objects[-1]["done"] == 4 and objects[-1]["exit"] == 0 and objects[-1]["imageSha256"] == digest,
          f"summary: {objects[-1]}")
    for record in records:
        check(unit(record, "master")["imageSha256"] == digest, "a flash differs from the image")
        no_violations(record)
    names = sorted(os.listdir(logs))
    runs = [n for n in names if n.endswith(".log")]
    check(len(runs) == 4, f"per-run records: {names}")
    check(not [n for n in names if n.endswith(".tmp")], f"temporary files left: {names}")
    with open(os.path.join(logs, runs[0])) as f:
        text = f.read()
    check("result: upgraded" in text and "--- debug trace ---" in text, f"run record: {text[:400]}")
    csv_name = next(n for n in names if n.endswith(".csv"))
    import csv
    with open(os.path.join(logs, csv_name), newline="") as f:
        rows = list(csv.DictReader(f))
    check(len(rows) == 4 and all(r["state"] == "done" for r in rows), f"csv: {rows}")
    jsonl = next(n for n in names if n.endswith(".jsonl"))
    with open(os.path.join(logs, jsonl)) as f:
        lines = [json.loads(line) for line in f]
    check(lines[-1]["event"] == "summary" and lines[-1]["done"] == 4, f"jsonl: {lines[-1]}")


def station_one_fails(work):
    # Three good devices and one whose master never answers, in one folder.
    digest = make_image(os.path.join(work, "fw.bin"), 4 * 1024)
    hub = EmulatorHub(work, 3)
    silent = Emulator(work, "--name", "silent", "--silent-unit", "master")
    proc = run_tool(work, "--device", "all", "upgrade", "--target", "master", os.path.join(work, "fw.bin"),
                    devices=hub.devices, expect=1)
    records = hub.stop()
    silent_record = silent.stop()
    for record in records:
        check(unit(record, "master")["imageSha256"] == digest, "a good device was disturbed")
        no_violations(record)
    check(unit(silent_record, "master")["upgradesCompleted"] == 0, "the silent unit was upgraded?")
    table = proc.stdout
    check(table.count(" done") >= 3 and "failed" in table and "3 of 4 devices upgraded" in table,
          f"table: {table}")
    # Without a terminal: one plain line per device and event.
    check("[vdev:silent] Varlo emulator: failed: Master Not in BOOT state" in proc.stderr, f"plain lines: {proc.stderr}")
    check("[vdev:emu-1] Varlo emulator-1: done: upgraded" in proc.stderr, f"plain lines: {proc.stderr}")


def station_no_device(work):
    make_image(os.path.join(work, "fw.bin"), 1024)
    proc = run_tool(work, "--device", "all", "upgrade", "--target", "master", os.path.join(work, "fw.bin"), expect=3)
    check("no device found" in proc.stderr, proc.stderr)
    run_tool(work, "upgrade", "--loop", "--target", "master", os.path.join(work, "fw.bin"), expect=2)
    run_tool(work, "--device", "all", "state", "--target", "master", expect=2)


def start_station_loop(work, hub, image):
    env = dict(os.environ, VARLO_IAP_DEVICES_DIR=hub.devices)
    proc = subprocess.Popen([TOOL, "--device", "all", "upgrade", "--loop", "--target", "master", image],
                            cwd=SOURCE_DIR, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    STARTED.append(proc)
    started = 0
    while started < 2:
        line = proc.stderr.readline()
        check(line, "the station ended before both runs started")
        started += "upgrade started" in line
    return proc


def station_interrupted(work):
    # Slow page writes keep both runs going while Ctrl-C comes.
    digest = make_image(os.path.join(work, "fw.bin"), 12 * 1024)
    hub = EmulatorHub(work, 2, "--page-write-ms", "150")
    proc = start_station_loop(work, hub, os.path.join(work, "fw.bin"))
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=RUN_TIMEOUT)
    check(proc.returncode == 0, f"exit {proc.returncode}\n{out}{err}")
    check("running upgrades finish first" in err, err)
    check("2 of 2 devices upgraded (stopped by the user)" in out, out)
    for record in hub.stop():
        check(unit(record, "master")["imageSha256"] == digest, "a run was cut short by the first Ctrl-C")


def station_abandoned(work):
    make_image(os.path.join(work, "fw.bin"), 12 * 1024)
    hub = EmulatorHub(work, 2, "--page-write-ms", "150")
    proc = start_station_loop(work, hub, os.path.join(work, "fw.bin"))
    proc.send_signal(signal.SIGINT)
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=RUN_TIMEOUT)
    check(proc.returncode == 1, f"exit {proc.returncode}\n{out}{err}")
    check(out.count("ABANDONED (abandoned:") == 2 and "running upgrades ABANDONED" in out, out)
    for record in hub.stop():
        check(unit(record, "master")["upgradesCompleted"] == 0, "an abandoned run completed")


RELEASE_VERSIONS = {"panel": "04.00.00.00.00.01", "master": "01.02.03.04.05.06",
                    "roll": "02.00.00.00.00.01", "yaw": "03.00.00.00.00.01"}


def make_release(work, sizes=None):
    """Four images and the release `release create` makes of them."""
    sizes = sizes or {"panel": 3 * 1024, "master": 5 * 1024 + 100, "roll": 2 * 1024 + 7, "yaw": 4 * 1024}
    args = ["release", "create", "--name", "Spring 2026", "-o", os.path.join(work, "spring.zip")]
    for seed, (name, size) in enumerate(sizes.items()):
        path = os.path.join(work, f"{name}.bin")
        make_image(path, size, seed=seed)
        args += [f"--{name}", path, f"--{name}-version", RELEASE_VERSIONS[name]]
    run_tool(work, *args, expect=0)
    return os.path.join(work, "spring.zip")


def write_zip(path, entries):
    import zipfile
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)


def manifest(units):
    lines = ['<release format="1" name="crafted">']
    for name, (entry, data, sha) in units.items():
        lines.append(f'<unit name="{name}" image="{entry}" version="{RELEASE_VERSIONS[name]}" '
                     f'sha256="{sha or hashlib.sha256(data).hexdigest()}"/>')
    return "\n".join(lines + ["</release>"])


def nothing_written(summary):
    for name in ["ORDER_ERASE", "ORDER_BOOTLOADER", "PANEL_START"]:
        check(summary["requests"].get(name, 0) == 0, f"{name} was sent: {summary['requests']}")


def release_upgrade_plan(work):
    release = make_release(work)
    emu = Emulator(work, "--master-version", RELEASE_VERSIONS["master"], "--release-file", release,
                   "--erase-ms", "20")
    p = run_tool(work, "--json", "--device", emu.socket, "check", release, expect=0)
    plan = {o["unit"]: o["action"] for o in json_lines(p.stdout) if o["event"] == "plan"}
    check(plan == {"master": "already current", "roll": "upgrade", "yaw": "upgrade", "panel": "upgrade"}, plan)

    p = run_tool(work, "--json", "--device", emu.socket, "upgrade", release, expect=0)
    objects = json_lines(p.stdout)
    units = {o["unit"]: o for o in objects if o["event"] == "unit"}
    check(len(units) == 4 and all(u["confirmed"] for u in units.values()), units)
    check(units["master"]["result"] == "already current", units["master"])
    for name in ["roll", "yaw", "panel"]:
        check(units[name]["result"] == "upgraded" and units[name]["after"] == RELEASE_VERSIONS[name], units[name])
    check(objects[-1]["upgraded"] == 3 and objects[-1]["release"] == "Spring 2026", objects[-1])

    # The units now hold the release, so the plan is empty.
    p = run_tool(work, "--json", "--device", emu.socket, "check", release, expect=0)
    check(json_lines(p.stdout)[-1]["upgrades"] == 0, p.stdout)
    p = run_tool(work, "--json", "--device", emu.socket, "versions", expect=0)
    result = json_lines(p.stdout)[-1]
    for name, version in RELEASE_VERSIONS.items():
        check(result[f"{name}Version"] == version, result)
    summary = emu.stop()
    check(unit(summary, "master")["pagesWritten"] == 0, "a current unit was written")
    no_violations(summary)

    p = run_tool(work, "--json", "history", expect=0)
    records = [o for o in json_lines(p.stdout) if o["event"] == "history"]
    check([r["unit"] for r in records] == ["roll", "yaw", "panel"], records)
    check(all(r["outcome"] == "done" and "version confirmed" in r["verified"] and r["releaseName"] == "Spring 2026"
              and r["deviceLocation"] == "vdev:emu" and r["rollVersionBefore"] == "01.00.00.00.00.00"
              for r in records), records)
    p = run_tool(work, "--json", "--device", "elsewhere", "history", expect=0)
    check(json_lines(p.stdout)[-1]["records"] == 0, p.stdout)


def release_without_known_versions(work):
    # The emulator is not told what the images are: the upgrade runs, but
    # nothing confirms it.
    release = make_release(work, {"yaw": 2048})
    emu = Emulator(work, "--erase-ms", "20")
    p = run_tool(work, "--device", emu.socket, "upgrade", release, expect=1)
    check("version not confirmed" in p.stdout, p.stdout)
    emu.stop()


def release_refused(work):
    images = {name: (f"{name}.bin", bytes([seed]) * 3000, None) for seed, name in enumerate(RELEASE_VERSIONS)}
    cases = {}
    # One byte of the roll image changed after the manifest was written.
    damaged = dict(images)
    entry, data, _ = damaged["roll"]
    damaged["roll"] = (entry, data[:100] + b"\x01" + data[101:], hashlib.sha256(data).hexdigest())
    cases["damaged"] = (damaged, "does NOT match the manifest")
    large = dict(images)
    large["yaw"] = ("yaw.bin", b"\x00" * (705 * 1024), None)
    cases["too_large"] = (large, "too large to verify")
    for case, (units, expected) in cases.items():
        path = os.path.join(work, f"{case}.zip")
        write_zip(path, [("manifest.xml", manifest(units))] + [(e, d) for e, d, _ in units.values()])
        p = run_tool(work, "check", path, expect=1)
        check(expected in p.stdout, f"{case}: {p.stdout}")
        emu = Emulator(work)
        p = run_tool(work, "--device", emu.socket, "upgrade", path, expect=2)
        check(expected in p.stdout, f"{case}: {p.stdout}")
        summary = emu.stop()
        check(summary["requests"] == {}, f"{case}: the device was asked {summary['requests']}")

    # An archive whose bytes were damaged after it was made.
    release = make_release(work)
    with open(release, "r+b") as f:
        f.seek(200)
        byte = f.read(1)
        f.seek(200)
        f.write(bytes([byte[0] ^ 0x40]))
    p = run_tool(work, "check", release, expect=2)
    check("damaged" in p.stderr or "not a release" in p.stderr, p.stderr)
    # A firmware file still needs its target.
    p = run_tool(work, "check", os.path.join(work, "roll.bin"), expect=2)
    check("--target" in p.stderr, p.stderr)


def release_stops_at_failure(work):
    release = make_release(work)
    emu = Emulator(work, "--release-file", release, "--invalid-state-unit", "roll", "--erase-ms", "20")
    p = run_tool(work, "--json", "--device", emu.socket, "upgrade", release, expect=1)
    objects = json_lines(p.stdout)
    units = {o["unit"]: o for o in objects if o["event"] == "unit"}
    check(units["master"]["result"] == "upgraded" and units["master"]["confirmed"], units["master"])
    check(units["roll"]["result"] == "failed", units["roll"])
    for name in ["yaw", "panel"]:
        check(units[name]["result"] == "not started" and units[name]["after"] == "01.00.00.00.00.00", units[name])
    check(objects[-1]["failed"] and objects[-1]["upgraded"] == 1, objects[-1])
    summary = emu.stop()
    for name in ["roll", "yaw", "panel"]:
        check(unit(summary, name)["pagesWritten"] == 0, f"{name} was written after the failure")
    p = run_tool(work, "--json", "history", expect=0)
    outcomes = [(o["unit"], o["outcome"]) for o in json_lines(p.stdout) if o["event"] == "history"]
    check(outcomes == [("master", "done"), ("roll", "failed")], outcomes)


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


def history_survives_concurrency(work):
    # Several upgrades end at once, and one writer crashed mid-line before.
    state = os.path.join(work, "state", "varlo-iap")
    os.makedirs(state)
    with open(os.path.join(state, "history.jsonl"), "w") as f:
        f.write('{"time": "2026-01-01T00:00:00Z", "unit": "master", "outc')
    images = []
    emus = []
    for i in range(3):
        sub = os.path.join(work, f"d{i}")
        os.makedirs(sub)
        fw = os.path.join(sub, "fw.bin")
        make_image(fw, 2048, seed=i)
        emus.append(Emulator(sub, "--erase-ms", "20"))
        images.append(fw)
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"))
    procs = [subprocess.Popen([TOOL, "--device", emu.socket, "upgrade", "--target", "yaw", fw], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=SOURCE_DIR)
             for emu, fw in zip(emus, images)]
    check(all(p.wait(timeout=RUN_TIMEOUT) == 0 for p in procs), "an upgrade failed")
    for emu in emus:
        emu.stop()
    p = run_tool(work, "--json", "history", expect=0)
    records = [o for o in json_lines(p.stdout) if o["event"] == "history"]
    # One record per process, each of its own image, each naming the device
    # by its stable location rather than by the node it happened to have.
    check(sorted(r["imageSha256"] for r in records) == sorted(hashlib.sha256(open(fw, "rb").read()).hexdigest() for fw in images), records)
    check(all(r["deviceLocation"].startswith("vdev:") for r in records), records)
    with open(os.path.join(state, "history.jsonl")) as f:
        check(len(f.read().splitlines()) == 4, "records were merged or lost")

    # A history that cannot be written fails no upgrade, and is said once.
    blocked = os.path.join(work, "blocked")
    os.makedirs(blocked)
    open(os.path.join(blocked, "state"), "w").close()
    release = make_release(blocked, {"master": 2048, "roll": 2048})
    emu = Emulator(blocked, "--release-file", release, "--erase-ms", "20")
    p = run_tool(blocked, "--device", emu.socket, "upgrade", release, expect=0)
    check(p.stderr.count("history was not written") == 1, p.stderr)
    emu.stop()


# --- recording and replay ----------------------------------------------------

def recorded_upgrade(work, *emulator_args, pages=4):
    fw = os.path.join(work, "fw.bin")
    digest = make_image(fw, pages * 1024 - 30)
    rec = os.path.join(work, "field.rec")
    os.makedirs(os.path.join(work, "recorded"))
    emu = Emulator(os.path.join(work, "recorded"), *emulator_args)
    proc = run_tool(work, "--record", rec, "--json", "upgrade", "--target", "master", fw, devices=emu.devices)
    summary = emu.stop()
    return fw, digest, rec, proc, summary


def change_erase_reply(rec, out):
    # Spoils the sum of the first device report after the erase request.
    with open(rec) as f:
        lines = f.read().split("\n")
    erase_seen = False
    for i, line in enumerate(lines):
        words = line.split(" ")
        if len(words) == 3 and words[1] == "H" and words[2][2:8] == "aa5506" and words[2][16:20] == "aa05":
            erase_seen = True  # a command frame carrying the boot request 05, the erase
        elif erase_seen and len(words) == 3 and words[1] == "D" and len(words[2]) == 128:
            last = int(words[2][-2:], 16) ^ 1
            lines[i] = f"{words[0]} D {words[2][:-2]}{last:02x}"
            break
    else:
        raise Failure("no reply after the erase in the recording")
    with open(out, "w") as f:
        f.write("\n".join(lines))


def result_without_time(proc):
    result = json_lines(proc.stdout)[-1]
    result.pop("durationMs", None)
    return result


def record_and_replay_upgrade(work):
    fw, digest, rec, proc, summary = recorded_upgrade(work)
    check(proc.returncode == 0, f"recorded run failed: {proc.stdout}{proc.stderr}")
    original = result_without_time(proc)
    check(original["imageSha256"] == digest == unit(summary, "master")["imageSha256"], f"{original}")
    with open(rec) as f:
        text = f.read()
    check(text.startswith("# varlo-iap recording\n# format=1\n"), text[:200])
    for key in ["# program=varlo-iap ", "# command=", "# os=", "# device=0483:572B:0200", "# path=",
                "# location=", "# identity=Varlo emulator"]:
        check(key in text, f"header lacks {key}")
    # The emulator answers from the recording: the tool reaches the same end.
    emu = Emulator(work, "--replay", rec)
    replayed = run_tool(work, "--json", "upgrade", "--target", "master", fw, devices=emu.devices, expect=0)
    report = emu.stop()["replay"]
    check(result_without_time(replayed) == original, f"{result_without_time(replayed)} != {original}")
    check(report["outcome"] == "complete" and report["hostReportsMatched"] == report["hostReportsRecorded"],
          f"replay report: {report}")
    p = run_tool(work, "replay-check", rec, expect=0)
    check("same conversation" in p.stdout, p.stdout + p.stderr)
    # The engineer's copy of the firmware lives elsewhere.
    moved = os.path.join(work, "engineer", "fw copy.bin")
    os.makedirs(os.path.dirname(moved))
    shutil.copy(fw, moved)
    os.remove(fw)
    p = run_tool(work, "replay-check", "--firmware", moved, rec, expect=0)
    check("same conversation" in p.stdout and "fw copy.bin" in p.stderr, p.stdout + p.stderr)


def replay_changed_reply(work):
    fw, _, rec, proc, _ = recorded_upgrade(work)
    check(proc.returncode == 0, proc.stderr)
    changed = os.path.join(work, "changed.rec")
    change_erase_reply(rec, changed)
    emu = Emulator(work, "--replay", changed)
    run_tool(work, "upgrade", "--target", "master", fw, devices=emu.devices, expect=3)
    # The replay ended by itself at the difference.
    emu.proc.wait(timeout=30)
    check(emu.proc.returncode == 1, f"emulator exit {emu.proc.returncode}")
    stderr = emu.proc.stderr.read()
    for part in ["differs from the recording", "expected: command ORDER_", "received: command ORDER_",
                 "first difference at byte", "before it:", "ORDER_ERASE to master"]:
        check(part in stderr, f"no {part!r} in:\n{stderr}")
    report = emu.stop()["replay"]
    check(report["outcome"] == "mismatch" and report["mismatchIndex"] > 0, f"{report}")
    p = run_tool(work, "replay-check", changed, expect=1)
    check("the conversation differs" in p.stdout and "expected: command ORDER_" in p.stdout, p.stdout)


def replay_faulty_run(work):
    fw, _, rec, proc, summary = recorded_upgrade(work, "--seed", "5", "--drop-chunk", "0.04", "--refuse-erase", "1")
    check(summary["faults"]["refusedErases"] == 1 and summary["faults"]["droppedChunks"] > 0, f"{summary['faults']}")
    original = result_without_time(proc)
    emu = Emulator(work, "--replay", rec)
    replayed = run_tool(work, "--json", "upgrade", "--target", "master", fw, devices=emu.devices)
    report = emu.stop()["replay"]
    check(replayed.returncode == proc.returncode and result_without_time(replayed) == original,
          f"{result_without_time(replayed)} != {original}")
    check(report["outcome"] == "complete", f"{report}")
    p = run_tool(work, "replay-check", rec, expect=0)
    check("same conversation" in p.stdout, p.stdout + p.stderr)


def replay_cut_off(work):
    emu = Emulator(os.path.join(work, "recorded"))
    rec = os.path.join(work, "field.rec")
    run_tool(work, "--record", rec, "restart", "--target", "roll", devices=emu.devices, expect=0)
    emu.stop()
    with open(rec, "rb") as f:
        lines = f.read().split(b"\n")
    # Cut inside the line after the probe's answer, as a crash leaves it: the
    # replay plays up to there, then the device says nothing more.
    at = next(i for i, line in enumerate(lines) if line.startswith(b"# identity=")) + 2
    cut = os.path.join(work, "cut.rec")
    with open(cut, "wb") as f:
        f.write(b"\n".join(lines[:at]) + b"\n" + lines[at][:21])
    emu = Emulator(work, "--replay", cut)
    p = run_tool(work, "restart", "--target", "roll", devices=emu.devices, expect=1)
    report = emu.stop()["replay"]
    check(report["outcome"] == "recording-ended" and report["hostReportsAfterEnd"] > 0 and report["cutOff"],
          f"{report}\n{p.stdout}{p.stderr}")
    stderr = emu.proc.stderr.read()
    check("the device is silent from now on" in stderr and "the recording ended" in stderr, stderr)
    p = run_tool(work, "replay-check", cut, expect=1)
    check("the conversation differs" in p.stdout and "the recording ended" in p.stdout, p.stdout)


def replay_refuses_bad_files(work):
    good_header = "# varlo-iap recording\n# format=1\n# program=varlo-iap 0.1.0\n# command=varlo-iap state -t master\n"
    cases = {
        "garbage": ("\x00\x01garbage\n" * 3, "not a recording"),
        "version": ("# varlo-iap recording\n# format=9\n", "format version"),
        "truncated": ("# varlo-iap recording\n# for", "ends inside its header"),
        "other-device": (good_header + "# device=1234:5678:0100\n0 H " + "00" * 65 + "\n", "another device"),
        "bad-line": (good_header + "# device=0483:572B:0200\n0 H 00\n", "65 bytes"),
        "enormous": (good_header + "# device=0483:572B:0200\n0 H " + "0" * 200000 + "\n", "longer than"),
    }
    for name, (text, message) in cases.items():
        path = os.path.join(work, name + ".rec")
        with open(path, "w") as f:
            f.write(text)
        emu = subprocess.run([EMULATOR, "--devices-dir", os.path.join(work, "devices"), "--replay", path],
                             capture_output=True, text=True, timeout=RUN_TIMEOUT)
        check(emu.returncode == 2 and message in emu.stderr, f"emulator on {name}: {emu.returncode} {emu.stderr}")
        p = run_tool(work, "replay-check", path, expect=2)
        check(message in p.stderr, f"replay-check on {name}: {p.stderr}")


def emulator_records_what_it_served(work):
    fw = os.path.join(work, "fw.bin")
    make_image(fw, 2 * 1024)
    served = os.path.join(work, "served.rec")
    emu = Emulator(work, "--record", served, "--seed", "9", "--drop-chunk", "0.05")
    first = run_tool(work, "--json", "upgrade", "--target", "roll", fw, devices=emu.devices, expect=0)
    emu.stop()
    with open(served) as f:
        check("# program=varlo-iap-emulator " in f.read(), "not the emulator's record")
    emu = Emulator(work, "--replay", served)
    again = run_tool(work, "--json", "upgrade", "--target", "roll", fw, devices=emu.devices, expect=0)
    report = emu.stop()["replay"]
    check(result_without_time(again) == result_without_time(first), "another end")
    check(report["outcome"] == "complete", f"{report}")
    # It holds no command of the tool to run again.
    p = run_tool(work, "replay-check", served, expect=2)
    check("varlo-iap-emulator --replay" in p.stderr, p.stderr)


SCENARIOS = {f.__name__: f for f in [
    station_all_devices, station_one_fails, station_no_device, station_interrupted, station_abandoned,
    release_upgrade_plan, release_without_known_versions, release_refused, release_stops_at_failure,
    history_survives_concurrency, versions_table,
    master_upgrade_socket, panel_upgrade_socket, master_upgrade_in_process_json, maintenance_outputs,
    list_devices, exit_codes, failed_upgrade, oversize_refused, device_vanishes, device_vanishes_says_so_once,
    two_hosts_one_device, claim_dies_with_its_process, two_devices_need_a_name, config_found_from_elsewhere,
    wait_for_device_path, upgrade_report_json, check_firmware_files, upgrade_guarantees,
    record_and_replay_upgrade, replay_changed_reply, replay_faulty_run, replay_cut_off, replay_refuses_bad_files,
    emulator_records_what_it_served]}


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
