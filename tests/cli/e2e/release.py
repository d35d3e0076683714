"""Release files: the upgrade plan, unknown versions, refused files and the
stop at the first failure."""
import hashlib
import os

from e2e.harness import check, make_image, Emulator, run_tool, json_lines, unit, no_violations


RELEASE_VERSIONS = {"panel": "04.00.00.00.00.01", "master": "01.02.03.04.05.06",
                    "roll": "02.00.00.00.00.01", "yaw": "03.00.00.00.00.01"}


def trusted_key(work, name="line", comment="Line 3 release key"):
    """A key pair made by `release keygen`, its public key in the keys folder
    the scenario's tool trusts; the secret key's path."""
    secret = os.path.join(work, f"{name}.key")
    if not os.path.exists(secret):
        run_tool(work, "release", "keygen", "-o", os.path.join(work, name), "--comment", comment, expect=0)
        keys = os.path.join(work, "config", "varlo-iap", "keys")
        os.makedirs(keys, exist_ok=True)
        with open(os.path.join(work, f"{name}.pub")) as src, open(os.path.join(keys, f"{name}.pub"), "w") as dst:
            dst.write(src.read())
    return secret


def make_release(work, sizes=None, versions=None, output="spring.zip", sign=True):
    """Four images and the release `release create` makes of them, signed
    by the scenario's trusted key unless `sign` is false."""
    sizes = sizes or {"panel": 3 * 1024, "master": 5 * 1024 + 100, "roll": 2 * 1024 + 7, "yaw": 4 * 1024}
    versions = versions or RELEASE_VERSIONS
    args = ["release", "create", "--name", "Spring 2026", "-o", os.path.join(work, output)]
    if sign:
        args += ["--sign", trusted_key(work)]
    for seed, (name, size) in enumerate(sizes.items()):
        path = os.path.join(work, f"{name}.bin")
        make_image(path, size, seed=seed)
        args += [f"--{name}", path, f"--{name}-version", versions[name]]
    run_tool(work, *args, expect=0)
    return os.path.join(work, output)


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
    # Each written as its unit's run ended: the read-back after the last unit
    # confirms the release in its result, not in the units' records.
    check(all(r["outcome"] == "done" and r["verified"] == (["acknowledged-only"] if r["unit"] == "panel" else
                                                           ["flash-crc"]) and r["releaseName"] == "Spring 2026"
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
        # Crafted, so unsigned: what is refused here is the content.
        p = run_tool(work, "check", "--allow-unsigned", path, expect=1)
        check(expected in p.stdout, f"{case}: {p.stdout}")
        emu = Emulator(work)
        p = run_tool(work, "--device", emu.socket, "upgrade", "--allow-unsigned", path, expect=2)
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


def history_of(work):
    p = run_tool(work, "--json", "history", expect=0)
    return [(o["unit"], o["outcome"]) for o in json_lines(p.stdout) if o["event"] == "history"]


def release_cut_short_keeps_what_it_finished(work):
    # The device leaves in the middle of the panel's transfer, the last unit:
    # master and roll were written and stay on record, the table is printed
    # and the tool ends as for a device gone.
    release = make_release(work, {"master": 2048, "roll": 2048, "panel": 24 * 1024})
    whole = Emulator(work, "--release-file", release, "--erase-ms", "20", summary="whole.json")
    run_tool(work, "--device", whole.socket, "upgrade", release, expect=0)
    reports = whole.stop()["hostReports"]
    os.remove(os.path.join(work, "state", "varlo-iap", "history.jsonl"))
    # Past master's and roll's runs, well before the panel's 384 pages end.
    emu = Emulator(work, "--release-file", release, "--erase-ms", "20", "--unplug-after", str(reports - 250),
                   summary="cut.json")
    p = run_tool(work, "--device", emu.socket, "upgrade", release, expect=3)
    summary = emu.stop()
    check(summary["faults"]["unplugged"] and unit(summary, "roll")["upgradesCompleted"] == 1, summary)
    check("the device was removed during the upgrade of the panel" in p.stderr, p.stderr)
    rows = {line.split()[0]: line for line in p.stdout.splitlines() if line.split()}
    check("upgraded" in rows.get("master", "") and "upgraded" in rows.get("roll", "") and
          "failed" in rows.get("panel", ""), p.stdout)
    check(history_of(work) == [("master", "done"), ("roll", "done"), ("panel", "failed")], history_of(work))


def release_unconfirmed_when_the_unit_stays_silent(work):
    # The yaw restarts into an application that does not answer in time: its
    # upgrade itself went through, but nothing confirms the release's version.
    release = make_release(work, {"yaw": 2048})
    emu = Emulator(work, "--release-file", release, "--erase-ms", "20", "--yaw-state", "boot",
                   "--yaw-version", "FF.FF.FF.FF.FF.FF", "--restart-ms", "60000")
    p = run_tool(work, "--json", "--device", emu.socket, "upgrade", release, expect=1)
    emu.stop()
    objects = json_lines(p.stdout)
    units = {o["unit"]: o for o in objects if o["event"] == "unit"}
    check(units["yaw"]["result"] == "upgraded" and not units["yaw"]["confirmed"], units)
    check(objects[-1]["confirmed"] is False and objects[-1]["ok"] is False, objects[-1])
    check(history_of(work) == [("yaw", "done")], history_of(work))


SCENARIOS = [release_upgrade_plan, release_without_known_versions, release_refused, release_stops_at_failure,
             release_cut_short_keeps_what_it_finished, release_unconfirmed_when_the_unit_stays_silent]
