#!/usr/bin/env python3
"""Keeps the manual pages' commands true.

    page_commands.py --readme README.md PAGE...
        fails unless every command a page shows in bold (a chainjoin,
        chainjoin-sql, sqlite3, duckdb, psql or clickhouse-client command, or a
        loader script) appears in README.md as it stands there;
    page_commands.py --run EXAMPLE PAGE...
        runs every command of the pages' EXAMPLES sections, in order, in a
        new folder holding a copy of EXAMPLE as enrolment.txt, with the
        programs found on PATH, and fails at the first that fails.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

COMMAND_START = re.compile(
    r"^(chainjoin|chainjoin-sql|sqlite3|duckdb|psql|PGCLIENTENCODING=\S+ psql|clickhouse-client|"
    r"sh load-)\b")


def plain(roff):
    """The text a roff line shows: escapes undone, font changes dropped."""
    text = re.sub(r"\\f[BIRP]", "", roff)
    text = text.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
    return text


def bold_commands(page_text):
    """The quoted arguments of .B, .BR and .RB lines that are commands."""
    commands = []
    for line in page_text.splitlines():
        if not re.match(r"^\.(B|BR|RB) ", line):
            continue
        for quoted in re.findall(r'"([^"]+)"', line):
            command = plain(quoted)
            if COMMAND_START.match(command):
                commands.append(command)
    return commands


def example_commands(page_text):
    """The lines of the .EX blocks of the EXAMPLES section."""
    commands, section, inside = [], None, False
    for line in page_text.splitlines():
        if line.startswith(".SH "):
            section = line[4:].strip()
        elif line.startswith(".EX"):
            inside = True
        elif line.startswith(".EE"):
            inside = False
        elif inside and section == "EXAMPLES" and line.strip():
            commands.append(plain(line))
    return commands


def check_readme(readme_path, pages):
    readme = " ".join(open(readme_path, encoding="utf-8").read().split())
    missing = []
    for page in pages:
        for command in bold_commands(open(page, encoding="utf-8").read()):
            if " ".join(command.split()) not in readme:
                missing.append(f"{os.path.basename(page)}: {command}")
    if missing:
        print("commands of the manual pages that README.md does not show:\n  " +
              "\n  ".join(missing))
        return 1
    print(f"every command of {len(pages)} manual pages is in {readme_path}")
    return 0


def run_examples(example, pages):
    folder = tempfile.mkdtemp(prefix="chainjoin-page-examples-")
    try:
        shutil.copyfile(example, os.path.join(folder, "enrolment.txt"))
        count = 0
        for page in pages:
            for command in example_commands(open(page, encoding="utf-8").read()):
                print(f"$ {command}", flush=True)
                # Each command starts from the folder, as a reader would.
                if subprocess.run(["sh", "-c", command], cwd=folder).returncode != 0:
                    print(f"{os.path.basename(page)}: the example failed: {command}")
                    return 1
                count += 1
        if count == 0:
            print("no example found")
            return 1
        print(f"{count} examples ran")
        return 0
    finally:
        shutil.rmtree(folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--readme")
    mode.add_argument("--run", metavar="EXAMPLE")
    parser.add_argument("pages", nargs="+")
    args = parser.parse_args()
    if args.readme:
        return check_readme(args.readme, args.pages)
    return run_examples(args.run, args.pages)


if __name__ == "__main__":
    sys.exit(main())
