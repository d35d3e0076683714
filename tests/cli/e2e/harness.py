"""What every scenario shares: the programs under test, the emulator process
(one device, or several from one process), the tool run as a user would run
it, images and the checks of outputs and records.

The programs come from the command line of cli_e2e.py:
TOOL EMULATOR SOURCE_DIR SCENARIO.
"""
import hashlib
import json
import os
import signal
import subprocess
import sys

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


def run_tool(work, *args, devices=None, expect=None, cwd=SOURCE_DIR):
    env = dict(os.environ)
    env["VARLO_IAP_DEVICES_DIR"] = devices or os.path.join(work, "no-devices")
    # The history of upgrades goes to the scenario's folder, not the user's.
    env["XDG_STATE_HOME"] = os.path.join(work, "state")
    # And the keys it trusts are the scenario's own.
    env["XDG_CONFIG_HOME"] = os.path.join(work, "config")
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
