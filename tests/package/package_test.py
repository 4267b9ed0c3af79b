#!/usr/bin/env python3
"""The Debian package, checked the way Debian checks one.

    package_test.py --source-dir DIR --build-dir DIR

Runs under tests/support/test-env (a display and private buses). Makes the
package of the build tree with CPack, as `make package` does for the optimised
tree, into this test's own directory; checks its control data, runs lintian,
unpacks it with dpkg-deb -x, validates the desktop entry and the AppStream
metadata with Debian's tools, checks the icons and the file list, and starts
the unpacked program until its main window maps, with the WM_CLASS that the
desktop entry names. Expectations are read from the application's
configuration, not from the build's variables.
"""

import argparse
import configparser
import json
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path


ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}", flush=True)
    return condition


def run(command, **kwargs):
    print("+ " + " ".join(str(part) for part in command), flush=True)
    return subprocess.run(command, text=True, capture_output=True, **kwargs)


_clock = {"wall": time.monotonic(), "cpu": 0.0, "title": None}


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def step(title):
    """Starts a step, and reports the cost of the one before."""
    now, cpu = time.monotonic(), children_cpu()
    if _clock["title"]:
        print(f"-- {_clock['title']}: {now - _clock['wall']:.1f} s, {cpu - _clock['cpu']:.1f} CPU-s", flush=True)
    _clock.update(wall=now, cpu=cpu, title=title)
    if title:
        print(f"\n== {title}", flush=True)


def png_size(path):
    with open(path, "rb") as png:
        head = png.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def read_entry(path):
    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str
    entry.read(path, encoding="utf-8")
    return entry["Desktop Entry"]


def build_package(build_dir, out_dir, version):
    step("the package")
    # gzip instead of xz: the sanitizer tree's program, ninety megabytes when
    # stripped, takes xz most of a minute, and the compression is not what
    # this test checks.
    made = run(["cpack", "--config", str(build_dir / "CPackConfig.cmake"), "-B", str(out_dir),
                "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip"])
    print(made.stdout[-4000:], made.stderr[-4000:], sep="\n")
    if not check(made.returncode == 0, f"cpack failed with status {made.returncode}"):
        return None
    deb = out_dir / f"zentrova-desktop_{version}_amd64.deb"
    if not check(deb.is_file(), f"cpack made no {deb.name}: {sorted(p.name for p in out_dir.iterdir())}"):
        return None
    return deb


def check_control(deb, version):
    step("control data")
    fields = {}
    for name in ["Package", "Version", "Architecture", "Depends", "Recommends", "Maintainer", "Description",
                 "Section"]:
        fields[name] = run(["dpkg-deb", "--field", str(deb), name]).stdout.strip()
    print(json.dumps(fields, indent=2))
    check(fields["Package"] == "zentrova-desktop", f"package name {fields['Package']!r}")
    check(fields["Version"] == version, f"version {fields['Version']!r}, the program's is {version}")
    check(fields["Architecture"] == "amd64", f"architecture {fields['Architecture']!r}")
    depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
    # dpkg-shlibdeps' share: the C library and the toolkit the program links;
    # and the tray library, which the program opens at run time.
    for needed in ["libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1"]:
        check(needed in depends, f"Depends lacks {needed}: {fields['Depends']}")
    # Saved Gateways keep their credentials in a Secret Service; a desktop may
    # bring its own, so the package only recommends one.
    recommends = [r.strip().split(" ")[0] for r in fields["Recommends"].split(",")]
    check("gnome-keyring" in recommends, f"Recommends lacks gnome-keyring: {fields['Recommends']}")
    check("gnome-keyring" not in depends, f"Depends names gnome-keyring: {fields['Depends']}")
    control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(deb)], capture_output=True)
    names = subprocess.run(["tar", "-t"], input=control.stdout, capture_output=True).stdout.decode().split()
    names = sorted(n.removeprefix("./") for n in names if n not in ("./", "."))
    check(names == ["control", "md5sums"],
          f"the control archive holds {names}: maintainer scripts are left to Debian's triggers")


def check_lintian(deb):
    step("lintian")
    result = run(["lintian", "--tag-display-limit", "0", "--display-info", str(deb)])
    print(result.stdout, result.stderr, sep="\n")
    tags = []
    for line in result.stdout.splitlines():
        match = re.match(r"^([EWIPXO]): zentrova-desktop(?: [a-z]+)?: (\S+)", line)
        if match:
            tags.append((match.group(1), match.group(2)))
    # 1 says that it found errors, 2 that it could not check the package.
    check(result.returncode in (0, 1), f"lintian could not check the package (status {result.returncode})")
    errors = sorted({tag for kind, tag in tags if kind == "E"})
    check(not errors, f"lintian reports errors: {errors}")
    warnings = sorted({tag for kind, tag in tags if kind == "W"})
    check(not warnings, f"lintian reports warnings: {warnings}")


def check_files(root, app_id):
    step("the files")
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink())
    print("\n".join(files))
    allowed = re.compile(
        r"^usr/bin/zentrova-desktop$"
        rf"|^usr/share/applications/{re.escape(app_id)}\.desktop$"
        rf"|^usr/share/icons/hicolor/(?:\d+x\d+/apps/{re.escape(app_id)}\.png|scalable/apps/{re.escape(app_id)}\.svg)$"
        rf"|^usr/share/metainfo/{re.escape(app_id)}\.metainfo\.xml$"
        r"|^usr/share/man/man1/zentrova-desktop\.1\.gz$"
        r"|^usr/share/doc/zentrova-desktop/(?:copyright|changelog\.gz)$")
    strays = [f for f in files if not allowed.match(f)]
    check(not strays, f"the package holds files it should not (tests, the development CLI?): {strays}")
    check((root / "usr/bin/zentrova-desktop").is_file(), "no usr/bin/zentrova-desktop")
    for size in ICON_SIZES:
        icon = root / f"usr/share/icons/hicolor/{size}x{size}/apps/{app_id}.png"
        if check(icon.is_file(), f"no {size}x{size} icon"):
            check(png_size(icon) == (size, size), f"{icon.name} at {size}x{size} is {png_size(icon)}")
    svg = root / f"usr/share/icons/hicolor/scalable/apps/{app_id}.svg"
    if check(svg.is_file(), "no scalable icon"):
        check(ET.parse(svg).getroot().tag.endswith("svg"), "the scalable icon is no SVG")


def check_entry(root, config):
    step("the desktop entry")
    app_id = config["identifier"]
    path = root / f"usr/share/applications/{app_id}.desktop"
    if not check(path.is_file(), f"no {path.name}"):
        return None
    result = run(["desktop-file-validate", str(path)])
    print(result.stdout, result.stderr, sep="\n")
    check(result.returncode == 0 and not result.stdout.strip(), "desktop-file-validate finds faults")
    entry = read_entry(path)
    check(entry.get("Name") == config["productName"], f"Name={entry.get('Name')}")
    check(entry.get("Exec") == "/usr/bin/zentrova-desktop %u", f"Exec={entry.get('Exec')}")
    check(entry.get("Icon") == app_id, f"Icon={entry.get('Icon')}")
    # The program's windows carry the app id as their class; the entry says so.
    check(entry.get("StartupWMClass") == app_id, f"StartupWMClass={entry.get('StartupWMClass')}")
    schemes = config["plugins"]["deep-link"]["desktop"]["schemes"]
    check(entry.get("MimeType") == "".join(f"x-scheme-handler/{s};" for s in schemes), f"MimeType={entry.get('MimeType')}")
    check(entry.get("Categories", "").endswith(";") and entry.get("Keywords", "").endswith(";"),
          "Categories and Keywords are lists")
    return entry


def check_metainfo(root, source_dir, config):
    step("the AppStream metadata")
    app_id = config["identifier"]
    path = root / f"usr/share/metainfo/{app_id}.metainfo.xml"
    if not check(path.is_file(), f"no {path.name}"):
        return
    result = run(["appstreamcli", "validate", "--no-net", "--pedantic", str(path)])
    print(result.stdout, result.stderr, sep="\n")
    check(result.returncode == 0, "appstreamcli validate fails")
    component = ET.parse(path).getroot()
    check(component.findtext("id") == app_id, "the component id is not the app id")
    check(component.findtext("launchable") == f"{app_id}.desktop", "the launchable is not the desktop entry")
    versions = [r.get("version") for r in component.iter("release")]
    check(versions[:1] == [config["version"]], f"the newest release is {versions[:1]}, the program is {config['version']}")
    check(component.find("content_rating") is not None, "no content rating")
    images = [i.text for i in component.iter("image")]
    check(len(images) >= 2, f"screenshots: {images}")
    for image in images:
        name = image.rsplit("/", 1)[-1]
        shot = source_dir / "docs" / "screenshots" / name
        check(shot.is_file() and png_size(shot), f"the screenshot {name} is not kept in docs/screenshots/")


def xdotool_windows(class_name):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", f"^{re.escape(class_name)}$"],
                           text=True, capture_output=True)
    return found.stdout.split()


def check_start(root, entry, config):
    step("the unpacked program under Xvfb")
    program = root / "usr/bin/zentrova-desktop"
    wm_class = entry.get("StartupWMClass") if entry else None
    check(bool(wm_class), "the entry names no StartupWMClass")
    if not wm_class:
        return
    log = open(Path(os.environ["TMPDIR"]) / "program.stderr", "w")
    child = subprocess.Popen([str(program)], stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        # Bounded only so that a program that never maps ends the test; the
        # window appears within seconds.
        deadline = time.monotonic() + 180
        windows = []
        while time.monotonic() < deadline and child.poll() is None:
            windows = xdotool_windows(wm_class)
            if windows:
                break
            time.sleep(0.1)
        if not check(windows, f"no mapped window of WM_CLASS {wm_class} (program status {child.poll()})"):
            return
        title = subprocess.run(["xdotool", "getwindowname", windows[0]], text=True, capture_output=True).stdout.strip()
        main_title = config["app"]["windows"][0]["title"]
        check(title == main_title, f"the mapped window is {title!r}, not the main window {main_title!r}")
        # The entry the program writes for its links names the program as it
        # runs here, unpacked, not any other build of it.
        handler = Path(os.environ["XDG_DATA_HOME"]) / "applications" / f"{config['identifier']}-handler.desktop"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not handler.is_file():
            time.sleep(0.1)
        if check(handler.is_file(), "the program wrote no link handler entry"):
            exec_line = read_entry(handler).get("Exec", "")
            check(exec_line == f"{program} %u", f"the link handler runs {exec_line!r}, not {program}")
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGTERM)
            try:
                child.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        log.close()
        if failures:
            print(Path(log.name).read_text()[-4000:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", type=Path, required=True)
    parser.add_argument("--build-dir", type=Path, required=True)
    args = parser.parse_args()
    config = json.loads((args.source_dir / "config" / "korvi.conf.json").read_text())
    work = Path(tempfile.mkdtemp(prefix="package-", dir=os.environ.get("TMPDIR")))

    deb = build_package(args.build_dir, work / "out", config["version"])
    if deb:
        check_control(deb, config["version"])
        check_lintian(deb)
        root = work / "root"
        unpacked = run(["dpkg-deb", "-x", str(deb), str(root)])
        if check(unpacked.returncode == 0, f"dpkg-deb -x failed: {unpacked.stderr}"):
            check_files(root, config["identifier"])
            entry = check_entry(root, config)
            check_metainfo(root, args.source_dir, config)
            check_start(root, entry, config)
    step(None)
    shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"\n{len(failures)} check(s) failed:\n  " + "\n  ".join(failures))
        return 1
    print("\nthe package passes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
