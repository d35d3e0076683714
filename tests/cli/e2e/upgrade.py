"""Upgrades through the tool: the master and the panel over the socket and in
process, the report and its guarantees, files checked and refused, a failed
run, and the history several runs write at once."""
import hashlib
import os
import subprocess

from e2e.harness import (
    SOURCE_DIR, TOOL, RUN_TIMEOUT, check, make_image, crc16_modbus, demo_image, phases_in_order,
    Emulator, run_tool, json_lines, unit, no_violations)
from e2e.release import make_release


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


def failed_and_removed_upgrades_leave_records(work):
    # A run that started leaves its record however it ended: one that failed
    # with its device still there, and one whose device went away.
    cases = [
        # The unit stops answering once asked for its flash check.
        ("failed", 2 * 1024, ["--drop-reply", "1", "--drop-reply-after-request", "ORDER_CRC_CHECK"], 1, "failed"),
        ("removed", 20 * 1024, ["--unplug-after", "400"], 3, "device removed"),
    ]
    for name, size, faults, code, outcome in cases:
        sub = os.path.join(work, name)
        os.makedirs(sub)
        fw = os.path.join(sub, "fw.bin")
        make_image(fw, size)
        emu = Emulator(sub, "--master-state", "boot", "--erase-ms", "20", *faults)
        run_tool(sub, "upgrade", "--target", "master", fw, devices=emu.devices, expect=code)
        emu.stop()
        p = run_tool(sub, "--json", "history", expect=0)
        records = [o for o in json_lines(p.stdout) if o["event"] == "history"]
        check([(r["unit"], r["outcome"]) for r in records] == [("master", outcome)], f"{name}: {records}")
        check(records[0]["imageSha256"] == hashlib.sha256(open(fw, "rb").read()).hexdigest(), records[0])


def record_refuses_links_and_is_private(work):
    # --record never writes through a symbolic link nor over a file that is
    # not a recording; the run goes on without it. What it writes is the
    # user's alone: it holds the whole image.
    emu = Emulator(work)
    victim = os.path.join(work, "victim.txt")
    with open(victim, "w") as f:
        f.write("precious\n")
    link = os.path.join(work, "rec-link.txt")
    os.symlink(victim, link)
    for target, said in [(link, "is a symbolic link"), (victim, "is not a file this program wrote")]:
        p = run_tool(work, "--record", target, "--device", emu.socket, "state", "--target", "master", expect=0)
        check(said in p.stderr, f"{target}: {p.stderr}")
        with open(victim) as f:
            check(f.read() == "precious\n", "the file behind --record was written")
    rec = os.path.join(work, "rec.txt")
    run_tool(work, "--record", rec, "--device", emu.socket, "state", "--target", "master", expect=0)
    run_tool(work, "--record", rec, "--device", emu.socket, "state", "--target", "roll", expect=0)
    emu.stop()
    check(os.stat(rec).st_mode & 0o777 == 0o600, oct(os.stat(rec).st_mode))
    with open(rec) as f:
        text = f.read()
    check("--target roll" in text and "--target master" not in text, text[:400])


# --- recording and replay ----------------------------------------------------


SCENARIOS = [
    history_survives_concurrency, master_upgrade_socket, panel_upgrade_socket,
    master_upgrade_in_process_json, failed_upgrade, oversize_refused, upgrade_report_json,
    check_firmware_files, upgrade_guarantees, failed_and_removed_upgrades_leave_records,
    record_refuses_links_and_is_private]
