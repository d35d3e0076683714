"""One device, one host: the claim a second host meets, the claim that ends
with its process, and the name needed when several devices are attached."""
import fcntl
import os
import signal
import subprocess

from e2e.harness import (
    SOURCE_DIR, TOOL, RUN_TIMEOUT, check, make_image, Emulator, run_tool, json_lines, unit,
    no_violations)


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


def auto_takes_the_free_device(work):
    # Of two devices, one held by another program: auto is not left to
    # guess, it takes the one it may have.
    held = Emulator(work, "--name", "held", "--identity", "HELD-0001", summary="held.json")
    free = Emulator(work, "--name", "free", "--identity", "FREE-0002", summary="free.json")
    claim = os.open(held.socket + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = run_tool(work, "--json", "state", "--target", "master", devices=held.devices, expect=0)
        result = json_lines(r.stdout)[-1]
        check(result["location"] == "vdev:free" and result["identity"] == "FREE-0002", f"{result}\n{r.stderr}")
    finally:
        os.close(claim)
        held_summary = held.stop()
        free.stop()
    check(sum(held_summary["requests"].values()) == 0,
          f"the held device was asked: {held_summary['requests']}")


SCENARIOS = [two_hosts_one_device, claim_dies_with_its_process, two_devices_need_a_name, auto_takes_the_free_device]
