"""The station: every attached device upgraded at once, one failing, none
there, and the loop interrupted or abandoned; a release on every device, and
each device's conversation recorded on its own."""
import hashlib
import json
import os
import signal
import subprocess
import time

from e2e.harness import (
    SOURCE_DIR, TOOL, RUN_TIMEOUT, check, make_image, STARTED, Emulator, EmulatorHub, run_tool,
    unit, no_violations, json_lines)
from e2e.release import RELEASE_VERSIONS, make_release, manifest, write_zip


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
    check(all(r["verified"] == "flash-crc" for r in results), "verified missing")
    check(all(r["restart"] == "confirmed" for r in results), f"restart missing: {results}")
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
    check("[vdev:emu-1] Varlo emulator-1: done: upgraded, restart confirmed" in proc.stderr,
          f"plain lines: {proc.stderr}")
    check("RESTART" in table and table.count("restart confirmed") == 3, f"table: {table}")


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



# --- the station with a release, and one recording per station device -------

def station_release(work):
    release = make_release(work)
    # Every device's master already runs the release: three units each.
    hub = EmulatorHub(work, 2, "--master-version", RELEASE_VERSIONS["master"], "--release-file", release,
                      "--erase-ms", "20")
    proc = run_tool(work, "--json", "--device", "all", "upgrade", release, devices=hub.devices, expect=0)
    records = hub.stop()
    objects = station_lines(proc.stdout)
    results = [o for o in objects if o["event"] == "result"]
    check(len(results) == 2 and all(r["ok"] and r["target"] == "release" for r in results), f"results: {results}")
    units = [o for o in objects if o["event"] == "unit"]
    for identity in {r["identity"] for r in results}:
        mine = {u["unit"]: u for u in units if u["identity"] == identity}
        check(list(mine) == ["master", "roll", "yaw", "panel"], f"{identity}: units in order: {list(mine)}")
        check(mine["master"]["result"] == "already current", f"{identity}: {mine['master']}")
        for name in ["roll", "yaw", "panel"]:
            u = mine[name]
            check(u["result"] == "upgraded" and u["confirmed"] and u["after"] == RELEASE_VERSIONS[name],
                  f"{identity}: {u}")
        check(mine["panel"]["verified"] == ["acknowledged-only", "version-confirmed"], mine["panel"])
        check(mine["roll"]["verified"] == ["flash-crc", "version-confirmed"], mine["roll"])
    check(objects[-1]["done"] == 2 and objects[-1]["exit"] == 0, f"summary: {objects[-1]}")
    for record in records:
        check(unit(record, "master")["pagesWritten"] == 0, "a current master was written")
        no_violations(record)

    # One history record per unit upgraded, on each device.
    p = run_tool(work, "--json", "history", expect=0)
    history = [o for o in json_lines(p.stdout) if o["event"] == "history"]
    check(len(history) == 6 and all(h["program"] == "varlo-iap station" and h["releaseName"] == "Spring 2026"
                                    for h in history), history)
    check(sorted(h["unit"] for h in history) == ["panel", "panel", "roll", "roll", "yaw", "yaw"], history)

    # The terminal shows each device's units as the tool's own release run does.
    hub = EmulatorHub(work, 2, "--release-file", release, "--erase-ms", "20", tag="again")
    proc = run_tool(work, "--device", "all", "upgrade", "--force", release, devices=hub.devices, expect=0)
    hub.stop()
    check("UNIT" in proc.stdout and "CONFIRMATION" in proc.stdout and "2 of 2 devices upgraded" in proc.stdout,
          proc.stdout)
    check(proc.stdout.count("upgraded ") >= 8, f"every unit upgraded with --force: {proc.stdout}")


def station_refuses_a_damaged_release(work):
    # One byte of the roll image changed after the manifest was written: no
    # device is asked anything.
    data = bytes([2]) * 3000
    units = {"roll": ("roll.bin", data[:100] + b"\x01" + data[101:], hashlib.sha256(data).hexdigest()),
             "yaw": ("yaw.bin", bytes([3]) * 3000, None)}
    path = os.path.join(work, "damaged.zip")
    write_zip(path, [("manifest.xml", manifest(units))] + [(e, d) for e, d, _ in units.values()])
    hub = EmulatorHub(work, 2)
    p = run_tool(work, "--device", "all", "upgrade", "--allow-unsigned", path, devices=hub.devices, expect=2)
    check("does NOT match the manifest" in p.stdout, p.stdout)
    for record in hub.stop():
        check(record["requests"] == {}, f"a device was asked {record['requests']}")


def station_records_each_device(work):
    # A station's run on a device is the tool's own run on it: a release's,
    # or a single image's with the question whether the unit restarted; so
    # replay-check can run each device's file again as one device's run.
    release = make_release(work, {"yaw": 2048})
    image = os.path.join(work, "fw.bin")
    make_image(image, 3 * 1024)
    cases = [
        ("release", ["--release-file", release], [release]),
        ("image", [], ["--target", "master", image]),
    ]
    for name, emulator_args, command in cases:
        hub = EmulatorHub(work, 2, *emulator_args, "--erase-ms", "20", devices=os.path.join(work, f"dev-{name}"),
                          tag=name)
        rec = os.path.join(work, f"{name}.txt")
        # With its own log folder: a replay reruns the device's run, not the station's files.
        logs = os.path.join(work, f"logs-{name}")
        run_tool(work, "--record", rec, "--device", "all", "upgrade", "--log-dir", logs, *command, devices=hub.devices,
                 expect=0)
        logged = sorted(os.listdir(logs))
        history = os.path.join(work, "state", "varlo-iap", "history.jsonl")
        with open(history) as f:
            recorded = f.read()
        records = hub.stop()
        check(not os.path.exists(rec), f"{name}: one file for the whole station")
        identities = set()
        for n in (1, 2):
            path = os.path.join(work, f"{name}-{n}.txt")
            check(os.path.exists(path), f"no {path}: {os.listdir(work)}")
            with open(path) as f:
                lines = f.read().splitlines()
            header = dict(line[2:].split("=", 1) for line in lines if line.startswith("# ") and "=" in line)
            check(header.get("device") == "0483:572B:0200" and header.get("location", "").startswith("vdev:"), header)
            identities.add(header.get("identity"))
            opened = {line.split(" ", 2)[2] for line in lines if line.split(" ")[1:2] == ["O"]}
            check(opened == {header["path"]}, f"another device's conversation in {path}: {opened}")
            hosts = sum(1 for line in lines if line.split(" ")[1:2] == ["H"])
            check(any(r["hostReports"] == hosts for r in records),
                  f"{path}: {hosts} host reports, the devices had {[r['hostReports'] for r in records]}")
            p = run_tool(work, "replay-check", path, expect=0)
            check("same conversation" in p.stdout, f"{name}: {p.stdout}")
            check(sorted(os.listdir(logs)) == logged, f"{name}: the replay wrote into the station's log folder")
            with open(history) as f:
                check(f.read() == recorded, f"{name}: the replay wrote the history")
        check(len(identities) == 2, f"{name}: both files name one device: {identities}")


def station_two_share_a_log_dir(work):
    # Two stations started at once on one folder: each keeps its own
    # summaries whole, and every file is the user's alone.
    image = os.path.join(work, "fw.bin")
    make_image(image, 2 * 1024)
    logs = os.path.join(work, "logs")
    hubs = [EmulatorHub(work, 2, "--identity", f"=cmd|{tag}", devices=os.path.join(work, f"dev-{tag}"), tag=tag)
            for tag in ("a", "b")]
    procs = []
    for hub in hubs:
        env = dict(os.environ, VARLO_IAP_DEVICES_DIR=hub.devices, XDG_STATE_HOME=os.path.join(work, "state"))
        procs.append(subprocess.Popen([TOOL, "--json", "--device", "all", "upgrade", "--target", "master",
                                       "--log-dir", logs, image], cwd=SOURCE_DIR, env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        STARTED.append(procs[-1])
    for proc in procs:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
        check(proc.returncode == 0, f"exit {proc.returncode}\n{out}{err}")
    for hub in hubs:
        hub.stop()
    names = sorted(os.listdir(logs))
    summaries = [n for n in names if n.endswith(".jsonl")]
    check(len(summaries) == 2 and len([n for n in names if n.endswith(".csv")]) == 2, names)
    check(len([n for n in names if n.endswith(".log")]) == 4 and len(names) == 8, f"left over: {names}")
    import csv
    for name in summaries:
        with open(os.path.join(logs, name)) as f:
            objects = [json.loads(line) for line in f.read().splitlines()]
        results = [o for o in objects if o["event"] == "result"]
        check(len(results) == 2 and objects[-1]["event"] == "summary" and objects[-1]["done"] == 2, objects)
        with open(os.path.join(logs, name[:-len(".jsonl")] + ".csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        # The device's own text is data, never a formula.
        check(len(rows) == 2 and all(r["identity"].startswith("'=cmd|") for r in rows), rows)
    for name in names:
        mode = os.stat(os.path.join(logs, name)).st_mode & 0o777
        check(mode == 0o600, f"{name}: {oct(mode)}")


SCENARIOS = [
    station_all_devices, station_one_fails, station_no_device, station_interrupted,
    station_abandoned, station_release, station_refuses_a_damaged_release, station_records_each_device,
    station_two_share_a_log_dir]
