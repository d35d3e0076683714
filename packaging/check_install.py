#!/usr/bin/env python3
"""Checks what `cmake --install` delivers; run by CTest (label packaging).

    check_install.py install --build DIR --data-dir DIR --desktop FILE
                             --metainfo FILE --expect PATH...
        Installs the build into a fresh temporary prefix, fails on every
        expected file that is missing, and validates the desktop entry and
        the AppStream metadata (installed, or the build's own copies when the
        window is not built) with desktop-file-validate and
        appstreamcli validate --no-net.

    check_install.py man --tool EXE --page FILE
        Fails on every subcommand of `EXE --help` that the manual page
        does not describe.

    check_install.py postinst --script FILE
        Runs the package's postinst with a stand-in udevadm: on configure it
        must reload the rules and re-trigger the hidraw nodes; without a
        udev daemon it must not trigger; without udevadm it must succeed.

Exit status 0 passed, 1 failed, 77 skipped (a validator is not installed).
"""

import argparse
import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def check_install(args):
    validators = ("desktop-file-validate", "appstreamcli")
    missing = [tool for tool in validators if shutil.which(tool) is None]
    if missing:
        print("skipped: %s not installed (scripts/setup.sh installs them)" % ", ".join(missing))
        return SKIP
    failures = []
    with tempfile.TemporaryDirectory(prefix="varlo-install-") as prefix:
        code, output = run(["cmake", "--install", args.build, "--prefix", prefix])
        if code != 0:
            print(output)
            print("FAIL: cmake --install exited with %d" % code)
            return 1
        for path in args.expect:
            if not os.path.isfile(os.path.join(prefix, path)):
                failures.append("not installed: " + path)
        executables = [p for p in args.expect if p.startswith("bin/")]
        for path in executables:
            full = os.path.join(prefix, path)
            if os.path.isfile(full) and not os.access(full, os.X_OK):
                failures.append("not executable: " + path)

        desktop = [p for p in args.expect if p.endswith(".desktop")]
        metainfo = [p for p in args.expect if p.endswith(".metainfo.xml")]
        desktop_file = os.path.join(prefix, desktop[0]) if desktop else args.desktop
        metainfo_file = os.path.join(prefix, metainfo[0]) if metainfo else args.metainfo
        if os.path.isfile(desktop_file):
            code, output = run(["desktop-file-validate", desktop_file])
            if code != 0 or output.strip():
                failures.append("desktop-file-validate %s:\n%s" % (desktop_file, output))
            entry = configparser.ConfigParser(interpolation=None)
            entry.optionxform = str
            entry.read(desktop_file, encoding="utf-8")
            fields = entry["Desktop Entry"]
            if fields.get("Path") != args.data_dir:
                failures.append("desktop entry starts in %r, not in the data folder %r"
                                % (fields.get("Path"), args.data_dir))
            if fields.get("Exec") != "Varlo_IAP":
                failures.append("desktop entry runs %r" % fields.get("Exec"))
        if os.path.isfile(metainfo_file):
            code, output = run(["appstreamcli", "validate", "--no-net", metainfo_file])
            if code != 0:
                failures.append("appstreamcli validate %s:\n%s" % (metainfo_file, output))

    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print("installed and valid: %d files" % len(args.expect))
    return 1 if failures else 0


def subcommands(help_text):
    """The names under the Subcommands heading of the tool's help."""
    names, inside = [], False
    for line in help_text.splitlines():
        if re.match(r"^\S.*:\s*$", line):
            inside = line.strip().lower() == "subcommands:"
            continue
        match = re.match(r"^\s+([a-z][a-z0-9-]*)\b", line)
        if inside and match:
            names.append(match.group(1))
    return names


def check_man(args):
    code, help_text = run([args.tool, "--help"])
    if code != 0:
        print(help_text)
        print("FAIL: %s --help exited with %d" % (args.tool, code))
        return 1
    names = subcommands(help_text)
    if not names:
        print(help_text)
        print("FAIL: no subcommands found in the help")
        return 1
    with open(args.page, encoding="utf-8") as page:
        # troff writes a hyphen in a name as \-
        text = page.read().replace("\\-", "-")
    section = re.search(r"^\.SH COMMANDS\s*$(.*?)^\.SH ", text, re.MULTILINE | re.DOTALL)
    text = section.group(1) if section else ""
    described = set(re.findall(r"^\.B[I]?\s+\"?([a-z][a-z0-9-]*)", text, re.MULTILINE))
    missing = [name for name in names if name not in described]
    for name in missing:
        print("FAIL: the manual page does not describe the command %r" % name)
    if not missing:
        print("the manual page describes every command: %s" % ", ".join(names))
    return 1 if missing else 0


FAKE_UDEVADM = """#!/bin/sh
echo "$*" >> "$UDEVADM_LOG"
case "$1" in control) exit "${UDEVADM_CONTROL_EXIT:-0}" ;; esac
exit 0
"""


def check_postinst(args):
    failures = []
    with tempfile.TemporaryDirectory(prefix="varlo-postinst-") as work:
        fake_bin = os.path.join(work, "bin")
        os.mkdir(fake_bin)
        udevadm = os.path.join(fake_bin, "udevadm")
        with open(udevadm, "w") as f:
            f.write(FAKE_UDEVADM)
        os.chmod(udevadm, 0o755)
        # The shell alone: no udevadm.
        bare_bin = os.path.join(work, "bare")
        os.mkdir(bare_bin)
        os.symlink(shutil.which("sh"), os.path.join(bare_bin, "sh"))
        log = os.path.join(work, "udevadm.log")
        cases = [
            # name, PATH, control exit, expected udevadm calls
            ("configure", fake_bin, "0", ["control --reload-rules",
                                           "trigger --subsystem-match=hidraw --action=change"]),
            ("no udev daemon", fake_bin, "1", ["control --reload-rules"]),
            ("no udevadm", bare_bin, "0", []),
        ]
        for name, path, control_exit, expected in cases:
            if os.path.exists(log):
                os.remove(log)
            env = {"PATH": path, "UDEVADM_LOG": log, "UDEVADM_CONTROL_EXIT": control_exit}
            result = subprocess.run([shutil.which("sh"), args.script, "configure"], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            calls = open(log).read().splitlines() if os.path.exists(log) else []
            if result.returncode != 0:
                failures.append("%s: postinst exited with %d: %s" % (name, result.returncode, result.stdout))
            if calls != expected:
                failures.append("%s: udevadm called as %r, expected %r" % (name, calls, expected))
        # Only configure acts: an abort-upgrade must not touch udev.
        if os.path.exists(log):
            os.remove(log)
        subprocess.run([shutil.which("sh"), args.script, "abort-upgrade"],
                       env={"PATH": fake_bin, "UDEVADM_LOG": log})
        if os.path.exists(log):
            failures.append("abort-upgrade called udevadm")
    if not os.access(args.script, os.X_OK):
        failures.append("the postinst is not executable")
    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print("postinst reloads the udev rules and re-triggers the hidraw nodes on configure")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    install = sub.add_parser("install")
    install.add_argument("--build", required=True)
    install.add_argument("--data-dir", required=True)
    install.add_argument("--desktop", required=True)
    install.add_argument("--metainfo", required=True)
    install.add_argument("--expect", nargs="+", required=True)
    man = sub.add_parser("man")
    man.add_argument("--tool", required=True)
    man.add_argument("--page", required=True)
    postinst = sub.add_parser("postinst")
    postinst.add_argument("--script", required=True)
    args = parser.parse_args()
    if args.mode == "postinst":
        return check_postinst(args)
    return check_install(args) if args.mode == "install" else check_man(args)


if __name__ == "__main__":
    sys.exit(main())
