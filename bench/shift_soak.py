#!/usr/bin/env python3
"""A shift at the line, in minutes: one station process with --loop serves
emulated devices that are plugged in, upgraded, pulled out and plugged in
again as fresh devices, thousands of times; one device that this user may
not open stays in its slot all along, and one fails in the middle of every
few of its runs. The station's resident memory, threads and open
descriptors are sampled every few seconds.

Passes when, after the warm-up, memory grows less than 1 MB per 1,000 runs,
threads and descriptors come back to the same figures, the history holds
exactly one record per started unit run, every device that came out done
holds the image in its flash, and the device that cannot be opened was told
once per back-off step and never as removed.

usage: shift_soak.py --tool varlo-iap --emulator varlo-iap-emulator
                     [--runs 2000] [--devices 12] [--short] [--keep]
Not a test of the suite: a bench, run by hand (docs/reliability.md).
"""
import argparse
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

PAGE = 1024
# Runs before the figures count: the allocator and the thread pool settle.
WARM_UP_SHARE = 0.2


def parse():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--runs", type=int, default=2000, help="device runs to reach (default 2000)")
    parser.add_argument("--devices", type=int, default=20, help="healthy devices plugged in and out (default 20)")
    parser.add_argument("--sample-s", type=float, default=3.0, help="seconds between samples")
    parser.add_argument("--short", action="store_true", help="a try-out: 200 runs")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--json", help="write the samples and the verdict here")
    return parser.parse_args()


def padded_digest(image):
    data = image + b"\xff" * (-len(image) % PAGE)
    return hashlib.sha256(data).hexdigest()


def start_emulator(emulator, devices, *args):
    proc = subprocess.Popen([emulator, "--devices-dir", devices, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    first = proc.stdout.readline().strip()
    if not first.endswith(".sock"):
        raise SystemExit(f"the emulator did not offer its device: {first!r}")
    # The replugging emulators print a socket per plug-in; nobody needs them.
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    return proc, first


def lock_out(socket_path):
    """Makes the device's claim file one this user may not open: owned by
    another user where this one may give files away, else a folder."""
    lock = socket_path + ".lock"
    if os.geteuid() == 0:
        with open(lock, "w"):
            pass
        os.chown(lock, 65534, 65534)
        return "this user may not open it"
    os.mkdir(lock)
    return "the system refused"


def sample(pid):
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return {
        "rssKiB": int(status["VmRSS"].split()[0]),
        "threads": int(status["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


class StationOutput:
    """The station's JSON lines as they come, from a thread of their own."""

    def __init__(self, stream, locked_location):
        self.lock = threading.Lock()
        self.results = []
        self.started = set()
        self.unopenable = []  # (seconds since start, text)
        self.locked_removed = 0
        self.locked_location = locked_location
        self.t0 = time.monotonic()
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in stream:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                kind = event.get("event")
                if kind == "result" and "device" in event:
                    self.results.append(event)
                elif kind == "device" and event.get("status") == "started":
                    self.started.add(event["device"])
                elif kind == "device" and event.get("location") == self.locked_location:
                    if event.get("status") == "unopenable":
                        self.unopenable.append((time.monotonic() - self.t0, event["reason"]))
                    elif event.get("status") == "removed":
                        self.locked_removed += 1

    def runs(self):
        with self.lock:
            return len(self.results)


def slope_kib_per_1000(points):
    """Least-squares growth of resident memory per 1,000 runs."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return 0.0
    return 1000.0 * sum((x - mx) * (y - my) for x, y in points) / sxx


# What one run in flight holds: its thread, and its channel's socket and
# claim file.
RUN_FOOTPRINT = {"threads": 1, "fds": 2}


def lows_hold(warm, key):
    """Runs come and go all the time, and a sample seldom falls on a moment
    with none in flight: the lowest figure of each half of the samples is
    the quiet between runs, give or take one run. A leak climbs with the
    runs, past that."""
    half = len(warm) // 2
    if not half:
        return {}, None
    early = min(s[key] for s in warm[:half])
    late = min(s[key] for s in warm[half:])
    figures = {"lowEarly": early, "lowLate": late, "highest": max(s[key] for s in warm)}
    if late > early + RUN_FOOTPRINT[key]:
        return figures, f"{key}: the lowest figure rose from {early} to {late}"
    return figures, None


def back_off_told_per_step(told):
    """Each line says when the next try comes; the next line comes then (the
    station looks twice a second), never sooner and never in a burst."""
    problems = []
    for (at, text), (next_at, _) in zip(told, told[1:]):
        step = int(text.rsplit("trying again in ", 1)[1].split()[0])
        gap = next_at - at
        if gap < step - 0.2 or gap > step + 3.0:
            problems.append(f"told again after {gap:.1f} s, announced {step} s")
    steps = [int(text.rsplit("trying again in ", 1)[1].split()[0]) for _, text in told]
    expected = [min(2 ** k, 30) for k in range(len(steps))]
    if steps != expected:
        problems.append(f"steps {steps[:10]}..., expected {expected[:10]}...")
    return problems


def main():
    args = parse()
    runs = 200 if args.short else args.runs
    work = tempfile.mkdtemp(prefix="varlo-shift-soak-")
    devices = os.path.join(work, "devices")
    state = os.path.join(work, "state")
    logs = os.path.join(work, "logs")
    image_path = os.path.join(work, "fw.bin")
    image = bytes((i * 7 + 3) & 0xFF for i in range(PAGE + 100))  # two pages
    with open(image_path, "wb") as f:
        f.write(image)
    digest = padded_digest(image)
    fast = ["--latency-ms", "0", "--erase-ms", "5", "--page-write-ms", "5", "--restart-ms", "50",
            "--exit-grace-ms", "2500"]
    emulators = []
    healthy, _ = start_emulator(args.emulator, devices, "--count", str(args.devices), "--identity", "soak",
                                "--replug-ms", "400", "--summary", os.path.join(work, "healthy.jsonl"), *fast)
    emulators.append(healthy)
    # Unplugs itself mid-upgrade on every fourth of its plug-ins.
    flaky, _ = start_emulator(args.emulator, devices, "--name", "flaky", "--identity", "flaky",
                              "--replug-ms", "400", "--fail-every", "4", "--unplug-after", "120",
                              "--summary", os.path.join(work, "flaky.jsonl"), *fast)
    emulators.append(flaky)
    locked, locked_socket = start_emulator(args.emulator, devices, "--name", "locked", "--identity", "locked")
    emulators.append(locked)
    locked_reason = lock_out(locked_socket)

    env = dict(os.environ, VARLO_IAP_DEVICES_DIR=devices, XDG_STATE_HOME=state)
    station = subprocess.Popen([args.tool, "--json", "--device", "all", "upgrade", "--loop", "--target", "master",
                                "--log-dir", logs, image_path], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    output = StationOutput(station.stdout, "vdev:locked")
    samples = []
    t0 = time.monotonic()
    try:
        while output.runs() < runs:
            if station.poll() is not None:
                raise SystemExit(f"the station ended by itself (exit {station.returncode})")
            figures = sample(station.pid)
            figures.update(seconds=round(time.monotonic() - t0, 1), runs=output.runs())
            samples.append(figures)
            print(f"{figures['seconds']:7.1f} s  {figures['runs']:5d} runs  {figures['rssKiB']:7d} KiB  "
                  f"{figures['threads']:3d} threads  {figures['fds']:3d} fds", flush=True)
            time.sleep(args.sample_s)
        # The last runs end; nothing new is taken.
        station.send_signal(signal.SIGINT)
        station.wait(timeout=120)
    finally:
        if station.poll() is None:
            station.kill()
        for proc in emulators:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in emulators:
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
    elapsed = time.monotonic() - t0

    verdict = {}
    problems = []
    warm = [s for s in samples if s["runs"] >= WARM_UP_SHARE * runs]
    growth = slope_kib_per_1000([(s["runs"], s["rssKiB"]) for s in warm])
    verdict["rssGrowthKiBPer1000Runs"] = round(growth, 1)
    if growth >= 1024:
        problems.append(f"memory grows {growth:.0f} KiB per 1,000 runs")
    for key in ("threads", "fds"):
        verdict[key], problem = lows_hold(warm, key)
        if problem:
            problems.append(problem)

    results = output.results
    started = output.started
    with open(os.path.join(state, "varlo-iap", "history.jsonl")) as f:
        history = [json.loads(line) for line in f if line.strip()]
    verdict.update(runs=len(results), started=len(started), history=len(history),
                   done=sum(1 for r in results if r["ok"]), seconds=round(elapsed))
    if len(history) != len(started):
        problems.append(f"{len(history)} history records for {len(started)} started runs")

    plug_ins = []
    for name in ("healthy.jsonl", "flaky.jsonl"):
        with open(os.path.join(work, name)) as f:
            plug_ins += [json.loads(line) for line in f if line.strip()]
    flash = {p["identity"]: next(u for u in p["record"]["units"] if u["name"] == "master")["imageSha256"]
             for p in plug_ins}
    wrong = [r["identity"] for r in results if r["ok"] and flash.get(r["identity"]) != digest]
    verdict["doneWithWrongFlash"] = len(wrong)
    if wrong:
        problems.append(f"done but another flash: {wrong[:5]}")

    told = output.unopenable
    verdict["unopenableTold"] = len(told)
    verdict["unopenableRemoved"] = output.locked_removed
    if not told or locked_reason not in told[0][1]:
        problems.append(f"the locked device was not told as such: {told[:2]}")
    if output.locked_removed:
        problems.append(f"the locked device was told removed {output.locked_removed} times")
    problems += back_off_told_per_step(told)

    verdict["problems"] = problems
    verdict["pass"] = not problems
    print(json.dumps(verdict, indent=2))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"samples": samples, "verdict": verdict}, f, indent=1)
    if args.keep:
        print(f"work folder: {work}")
    else:
        subprocess.run(["rm", "-rf", work])
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
