"""Recording a run and replaying it: the same conversation, a changed reply,
a faulty run, a cut-off file, bad files and the emulator's own record."""
import json
import os
import shutil
import subprocess

from e2e.harness import (
    EMULATOR, RUN_TIMEOUT, Failure, check, make_image, Emulator, run_tool, json_lines, unit)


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


def replay_rerun_stops_early(work):
    # The recording goes on past where the rerun ends (its last exchange
    # once more, later): the rerun is not the recorded conversation.
    emu = Emulator(os.path.join(work, "recorded"))
    rec = os.path.join(work, "field.rec")
    run_tool(work, "--record", rec, "state", "--target", "master", devices=emu.devices, expect=0)
    emu.stop()
    p = run_tool(work, "replay-check", rec, expect=0)
    check("same conversation" in p.stdout, p.stdout + p.stderr)
    with open(rec) as f:
        lines = [line for line in f.read().split("\n") if line]
    events = [line.split(" ") for line in lines if not line.startswith("#")]
    last = max(int(words[0]) for words in events)
    host = [i for i, words in enumerate(events) if words[1] == "H"][-1]
    longer = os.path.join(work, "longer.rec")
    with open(longer, "w") as f:
        f.write("\n".join(lines + [" ".join([str(last + 100)] + words[1:]) for words in events[host:]]) + "\n")
    p = run_tool(work, "replay-check", longer, expect=1)
    check("the conversation differs" in p.stdout and "stopped inside the recording" in p.stdout, p.stdout + p.stderr)
    # The rerun prints as its recorded command did; replay-check's result is the last line.
    j = run_tool(work, "--json", "replay-check", longer, expect=1)
    result = json.loads(j.stdout.splitlines()[-1])
    check(result["ok"] is False and result["conversation"] == "following", f"{result}")


def replay_refuses_bad_files(work):
    good_header = "# varlo-iap recording\n# format=1\n# program=varlo-iap 0.1.0\n# command=varlo-iap state -t master\n"
    cases = {
        "garbage": ("\x00\x01garbage\n" * 3, "not a recording"),
        "version": ("# varlo-iap recording\n# format=9\n", "format version"),
        "truncated": ("# varlo-iap recording\n# for", "ends inside its header"),
        "other-device": (good_header + "# device=1234:5678:0100\n0 H " + "00" * 65 + "\n", "another device"),
        "bad-line": (good_header + "# device=0483:572B:0200\n0 H 00\n", "65 bytes"),
        "enormous": (good_header + "# device=0483:572B:0200\n0 H " + "0" * 200000 + "\n", "longer than"),
        "endless-header": (good_header + "# c=x\n" * 300, "header lines"),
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
    # Neither waits on a FIFO named as the recording.
    fifo = os.path.join(work, "fifo.rec")
    os.mkfifo(fifo)
    emu = subprocess.run([EMULATOR, "--devices-dir", os.path.join(work, "devices"), "--replay", fifo],
                         capture_output=True, text=True, timeout=RUN_TIMEOUT)
    check(emu.returncode == 2 and "not a regular file" in emu.stderr, f"emulator on a FIFO: {emu.stderr}")
    p = run_tool(work, "replay-check", fifo, expect=2)
    check("not a regular file" in p.stderr, f"replay-check on a FIFO: {p.stderr}")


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


SCENARIOS = [
    record_and_replay_upgrade, replay_changed_reply, replay_faulty_run, replay_cut_off,
    replay_rerun_stops_early, replay_refuses_bad_files, emulator_records_what_it_served]
