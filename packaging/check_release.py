#!/usr/bin/env python3
"""Checks that a built tree names one release everywhere a user sees it.

    packaging/check_release.py BUILD_DIR

Four places state the version, and three of them the date: the program
(`flitzbox --version`), the Debian changelog's newest entry (version and the
RFC 5322 date of its trailer line), the AppStream metainfo's newest
<release> and the manual page's .TH line. The build fills them all in from
project(VERSION) and the two release dates in packaging/install.cmake; the
dates are written twice there (ISO 8601 and RFC 5322), and the changelog and
metainfo may gain entries by hand, so they can drift apart. Prints each
disagreement and exits 1; exits 0 in silence when all agree.
"""
import datetime
import email.utils
import pathlib
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

APP_ID = "de.flitzbox.Flitzbox"


def program_version(output: str):
    """The version from `flitzbox --version` output ("flitzbox 1.0.0")."""
    m = re.fullmatch(r"flitzbox (\S+)\n?", output)
    return m.group(1) if m else None


def changelog_release(text: str):
    """(version, date) of the newest entry of a Debian changelog.

    Debian policy 4.4: the entry opens with "package (version) dist;
    urgency=…" and closes with " -- maintainer  date", the date in RFC 5322
    form; the weekday must be the date's own (lintian:
    debian-changelog-has-wrong-day-of-week).
    """
    lines = text.splitlines()
    head = re.match(r"flitzbox \(([^)]+)\) \S+; urgency=\S+$", lines[0] if lines else "")
    trailer = next((l for l in lines if l.startswith(" -- ")), None)
    if not head or trailer is None or "  " not in trailer[4:]:
        return None, None
    stamp = trailer[4:].split("  ", 1)[1].strip()
    try:
        when = email.utils.parsedate_to_datetime(stamp)
    except (TypeError, ValueError):
        return head.group(1), None
    if not stamp.startswith(when.strftime("%a, ")):
        return head.group(1), None
    return head.group(1), when.date().isoformat()


def metainfo_release(text: str):
    """(version, date) of the first <release>; AppStream lists newest first."""
    try:
        release = ET.fromstring(text).find("releases/release")
    except ET.ParseError:
        return None, None
    if release is None:
        return None, None
    return release.get("version"), release.get("date")


def man_release(text: str):
    """(version, date) from the manual page's `.TH NAME 1 "date" "flitzbox version"`."""
    m = re.search(r'^\.TH FLITZBOX 1 "([^"]*)" "flitzbox ([^"]*)"', text, re.MULTILINE)
    return (m.group(2), m.group(1)) if m else (None, None)


def disagreements(version_output: str, changelog: str, metainfo: str, man: str):
    """One line for each place that states another release than the program."""
    version = program_version(version_output)
    if version is None:
        return [f"flitzbox --version: no version in {version_output!r}"]
    found = {
        "changelog": changelog_release(changelog),
        "metainfo": metainfo_release(metainfo),
        "man page": man_release(man),
    }
    out = []
    for place, (v, _) in found.items():
        if v != version:
            out.append(f"{place}: version {v!r}, the program says {version!r}")
    dates = {place: d for place, (_, d) in found.items()}
    for place, d in dates.items():
        try:
            datetime.date.fromisoformat(d or "")
        except ValueError:
            out.append(f"{place}: no valid release date ({d!r})")
    if len(set(dates.values())) > 1:
        out.append("release dates differ: " + ", ".join(f"{p} {d}" for p, d in dates.items()))
    return out


def main(argv):
    if len(argv) != 2:
        print("usage: packaging/check_release.py BUILD_DIR", file=sys.stderr)
        return 2
    build = pathlib.Path(argv[1])
    generated = build / "packaging"
    version = subprocess.run([str(build / "flitzbox"), "--version"], capture_output=True,
                             text=True, timeout=30).stdout
    problems = disagreements(
        version,
        (generated / "changelog").read_text(encoding="utf-8"),
        (generated / f"{APP_ID}.metainfo.xml").read_text(encoding="utf-8"),
        (generated / "flitzbox.1").read_text(encoding="utf-8"))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
