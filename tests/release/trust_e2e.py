"""Releases a line can trust, as a user meets them: a release given as a
unit's image, keys and signatures from keygen to the history, the refusals
before any report reaches the device, the downgrade guard and a replay that
reruns only device commands."""
import hashlib
import os
import zipfile

from e2e.harness import check, make_image, Emulator, EmulatorHub, run_tool, json_lines, unit
from e2e.release import RELEASE_VERSIONS, make_release, trusted_key
from e2e.replay import recorded_upgrade


def untouched(summary, what):
    check(summary["requests"] == {} and summary["hostReports"] == 0,
          f"{what}: the device was asked {summary['requests']}")


def history_text(work):
    path = os.path.join(work, "state", "varlo-iap", "history.jsonl")
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def rewrite_zip(path, out, change):
    """Copies the archive at `path` to `out`, each entry's bytes through
    `change(name, data)`."""
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            dst.writestr(info.filename, change(info.filename, src.read(info.filename)))


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


def release_given_as_image(work):
    release = make_release(work)
    # Told by its content, whatever its name.
    renamed = os.path.join(work, "spring.bin")
    with open(release, "rb") as src, open(renamed, "wb") as dst:
        dst.write(src.read())
    for path in (release, renamed):
        p = run_tool(work, "check", "--target", "roll", path, expect=2)
        check("is a release file, not a unit's image" in p.stderr and "upgrade RELEASE" in p.stderr, p.stderr)
        check("accepted" not in p.stdout, p.stdout)
        emu = Emulator(work)
        p = run_tool(work, "--device", emu.socket, "upgrade", "--target", "master", path, expect=2)
        check("is a release file" in p.stderr and "Upgrade complete" not in p.stdout, p.stdout + p.stderr)
        untouched(emu.stop(), "upgrade --target")
        hub = EmulatorHub(work, 2, tag=os.path.basename(path))
        p = run_tool(work, "--device", "all", "upgrade", "--target", "master", path, devices=hub.devices, expect=2)
        check("is a release file" in p.stderr, p.stderr)
        for record in hub.stop():
            untouched(record, "station --target")
    check(history_text(work) == "", "a refused release was recorded")


def signed_release_end_to_end(work):
    secret = trusted_key(work)
    check(oct(os.stat(secret).st_mode & 0o777) == "0o600", oct(os.stat(secret).st_mode))
    # A key file is never written over.
    p = run_tool(work, "release", "keygen", "-o", os.path.join(work, "line"), expect=2)
    check("never written over" in p.stderr, p.stderr)
    with open(secret) as f:
        seed = f.read().split()[2]
    release = make_release(work)
    p = run_tool(work, "check", release, expect=0)
    check(p.stdout.startswith("Signature: "), p.stdout)
    key_id = p.stdout.split()[1]
    signer = f"{key_id} (Line 3 release key)"
    check(p.stdout.splitlines()[0] == f"Signature: {signer}", p.stdout)
    with open(os.path.join(work, "line.pub")) as f:
        check(f.read().split()[1] == key_id, "the key id is not the public key's")
    emu = Emulator(work, "--release-file", release, "--erase-ms", "20")
    p = run_tool(work, "--json", "--device", emu.socket, "upgrade", release, expect=0)
    objects = json_lines(p.stdout)
    check(objects[0] == {"event": "signature", "signer": signer}, objects[0])
    check(objects[-1]["signer"] == signer and objects[-1]["upgraded"] == 4, objects[-1])
    emu.stop()
    p = run_tool(work, "--json", "history", expect=0)
    records = [o for o in json_lines(p.stdout) if o["event"] == "history"]
    check(len(records) == 4 and all(r["signer"] == signer for r in records), records)
    p = run_tool(work, "history", expect=0)
    check(f"signed: {signer}" in p.stdout, p.stdout)
    # `release sign` signs a release made unsigned, in place.
    unsigned = make_release(work, output="later.zip", sign=False)
    run_tool(work, "check", unsigned, expect=2)
    p = run_tool(work, "release", "sign", secret, unsigned, expect=0)
    p = run_tool(work, "check", unsigned, expect=0)
    check(p.stdout.splitlines()[0] == f"Signature: {signer}", p.stdout)
    # The secret is never shown.
    for out in (p.stdout, p.stderr):
        check(seed not in out, "the secret key was printed")


def release_trust_refusals(work):
    release = make_release(work)
    unsigned = make_release(work, output="unsigned.zip", sign=False)
    # Signed by a key this computer does not trust.
    run_tool(work, "release", "keygen", "-o", os.path.join(work, "stranger"), expect=0)
    stranger = os.path.join(work, "stranger.zip")
    run_tool(work, "release", "create", "--name", "Stranger", "--roll", os.path.join(work, "roll.bin"),
             "--roll-version", RELEASE_VERSIONS["roll"], "-o", stranger, "--sign", os.path.join(work, "stranger.key"),
             expect=0)
    with open(os.path.join(work, "stranger.pub")) as f:
        stranger_id = f.read().split()[1]

    def changed(name, entry, change):
        out = os.path.join(work, f"{name}.zip")
        rewrite_zip(release, out, lambda n, d: change(d) if n == entry else d)
        return out

    def other_hex_digit(data):
        at = len(data) - 10  # inside the signature's hex digits
        return data[:at] + (b"1" if data[at:at + 1] == b"0" else b"0") + data[at + 1:]

    mismatch = "signature does not match: the release was changed after signing"
    cases = [
        # name, file, the line that refuses it, exit of check, refused also with --allow-unsigned
        ("manifest", changed("manifest", "manifest.xml", lambda d: d.replace(b"Spring", b"Sprinf")), mismatch, 2, True),
        ("signature", changed("signature", "manifest.sig", other_hex_digit), mismatch, 2, True),
        ("unknown key", stranger, f"signed by an unknown key {stranger_id}", 2, False),
        ("unsigned", unsigned, "the release is refused: unsigned", 2, False),
    ]
    for entry in ["panel/panel.bin", "master/master.bin", "roll/roll.bin", "yaw/yaw.bin"]:
        # The signature stands; the image no longer matches the signed manifest.
        cases.append((entry, changed(entry.split("/")[0], entry, lambda d: flip(d, 100)), "does NOT match the manifest",
                      1, True))
    for name, path, line, check_exit, always in cases:
        p = run_tool(work, "check", path, expect=check_exit)
        check(line in p.stdout + p.stderr, f"{name}: {p.stdout}{p.stderr}")
        emu = Emulator(work)
        p = run_tool(work, "--device", emu.socket, "upgrade", path, expect=2)
        check(line in p.stdout + p.stderr, f"{name}: {p.stdout}{p.stderr}")
        untouched(emu.stop(), name)
        hub = EmulatorHub(work, 2, tag=name.replace("/", "-"))
        p = run_tool(work, "--device", "all", "upgrade", path, devices=hub.devices, expect=2)
        check(line in p.stdout + p.stderr, f"station, {name}: {p.stdout}{p.stderr}")
        for record in hub.stop():
            untouched(record, f"station, {name}")
        p = run_tool(work, "check", "--allow-unsigned", path, expect=check_exit if always else 0)
        if not always:
            check(p.stdout.splitlines()[0].endswith("(allowed)"), f"{name}: {p.stdout}")
    check(history_text(work) == "", "a refused release was recorded")

    # Allowed, an unsigned release is named so in every result and record.
    emu = Emulator(work, "--release-file", unsigned, "--erase-ms", "20")
    p = run_tool(work, "--json", "--device", emu.socket, "upgrade", "--allow-unsigned", unsigned, expect=0)
    check(json_lines(p.stdout)[-1]["signer"] == "unsigned (allowed)", p.stdout)
    emu.stop()
    p = run_tool(work, "--json", "history", expect=0)
    records = [o for o in json_lines(p.stdout) if o["event"] == "history"]
    check(records and all(r["signer"] == "unsigned (allowed)" for r in records), records)


def downgrade_guard(work):
    older = dict(RELEASE_VERSIONS, roll="02.00.00.00.00.00")
    release = make_release(work, {"master": 3 * 1024, "roll": 2 * 1024}, versions=older)
    # The roll runs 02.00.00.00.00.01, later than the release's.
    args = ["--release-file", release, "--roll-version", "02.00.00.00.00.01", "--erase-ms", "20"]
    emu = Emulator(work, *args)
    p = run_tool(work, "--json", "--device", emu.socket, "check", "--plan", release, expect=0)
    plan = {o["unit"]: o["action"] for o in json_lines(p.stdout) if o["event"] == "plan"}
    check(plan == {"master": "upgrade", "roll": "downgrade"}, plan)
    for extra in ([], ["--force"]):
        p = run_tool(work, "--json", "--device", emu.socket, "upgrade", *extra, release, expect=2)
        objects = json_lines(p.stdout)
        rows = {o["unit"]: o for o in objects if o["event"] == "unit"}
        check(rows["roll"]["plan"] == "downgrade" and rows["master"]["result"] == "not started", rows)
        check(any("downgrade refused" in o.get("message", "") and "--allow-older" in o["message"]
                  for o in objects if o["event"] == "error"), objects)
    p = run_tool(work, "--device", emu.socket, "upgrade", release, expect=2)
    check("downgrade refused (roll runs 02.00.00.00.00.01, the release has 02.00.00.00.00.00)" in p.stderr, p.stderr)
    summary = emu.stop()
    for name in ["master", "roll"]:
        check(unit(summary, name)["pagesWritten"] == 0, f"{name} was written")
    check(history_text(work) == "", "a refused downgrade was recorded")
    # A station refuses the device's run in the same way.
    hub = EmulatorHub(work, 1, *args, tag="station")
    p = run_tool(work, "--device", "all", "upgrade", release, devices=hub.devices, expect=1)
    check("downgrade refused" in p.stdout + p.stderr, p.stdout + p.stderr)
    hub.stop()

    emu = Emulator(work, *args, summary="allowed.json")
    p = run_tool(work, "--json", "--device", emu.socket, "upgrade", "--allow-older", release, expect=0)
    rows = {o["unit"]: o for o in json_lines(p.stdout) if o["event"] == "unit"}
    check(rows["roll"]["result"] == "upgraded" and rows["roll"]["after"] == "02.00.00.00.00.00", rows)
    emu.stop()


def replay_runs_only_device_commands(work):
    fw, _, rec, proc, _ = recorded_upgrade(work)
    check(proc.returncode == 0, proc.stdout + proc.stderr)
    with open(rec) as f:
        text = f.read()
    victim = os.path.join(work, "victim.zip")
    with open(victim, "w") as f:
        f.write("the engineer's own file\n")
    history = history_text(work)
    check(history != "", "the recorded upgrade left no history")
    hostile = {
        "release": (f"varlo-iap release create --name X --master {fw} --master-version 01.02.03.04.05.06 -o {victim}",
                    '"release" is not one a replay runs'),
        "history": ("varlo-iap history", '"history" is not one a replay runs'),
        "replay": (f"varlo-iap replay-check {rec}", '"replay-check" is not one a replay runs'),
        "unknown": ("varlo-iap frobnicate --now", '"frobnicate" is not one a replay runs'),
        "second": (f"varlo-iap upgrade --target master {fw} history", 'names a second command "history"'),
        "escaped": ("varlo-iap \\x1b[2Jwipe", '"\\x1B[2Jwipe"'),
    }
    for name, (command, line) in hostile.items():
        path = os.path.join(work, f"{name}.rec")
        with open(path, "w") as f:
            f.write("".join(l + "\n" if not l.startswith("# command=") else f"# command={command}\n"
                            for l in text.splitlines()))
        p = run_tool(work, "replay-check", path, expect=2)
        check(line in p.stderr and "\x1b" not in p.stderr, f"{name}: {p.stderr}")
    with open(victim) as f:
        check(f.read() == "the engineer's own file\n", "replay-check wrote the file the recording names")
    # A plain replay reruns the upgrade against the recording and records nothing.
    p = run_tool(work, "replay-check", rec, expect=0)
    check("same conversation" in p.stdout, p.stdout + p.stderr)
    check(history_text(work) == history, "replay-check changed the history")


SCENARIOS = [release_given_as_image, signed_release_end_to_end, release_trust_refusals, downgrade_guard,
             replay_runs_only_device_commands]
