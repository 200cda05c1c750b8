#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the README's pictures: three demo runs recorded by procscope and drawn
by procscope-picture, into docs/pictures/. Run from the project root after a
build: python3 docs/pictures/make_pictures.py

cleavehusk and cleavetree run with input at end of file. cleavestray is played
on a terminal as a person would: once both processes wait for a key, Enter; if
the parent took it, its child is adopted, and a second Enter ends the child.
If the child took the first key, the run is dropped and played again. The keys
come a second or so apart, so that each span is wide enough to see."""
import os
import pty
import re
import select
import subprocess
import sys
import time

BIN = "build/bin"
OUT = "docs/pictures"


def record_with_input_ended(name):
    recording = f"{OUT}/{name}.json"
    with open(os.devnull, "rb") as nothing:
        subprocess.run([f"{BIN}/procscope", "--log=/dev/null", f"--record={recording}", f"{BIN}/{name}"],
                       stdin=nothing, stdout=subprocess.DEVNULL, check=True)
    return recording


class Terminal:
    """procscope --log on a pseudo-terminal: keys typed reach the command."""

    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(argv[0], argv)
        self.text = ""

    def wait_for(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(pattern, self.text)
            if found:
                return found
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    self.text += os.read(self.fd, 65536).decode(errors="replace")
                except OSError:  # the run is over and the terminal closed
                    break
        raise TimeoutError(f"no {pattern!r} in:\n{self.text}")

    def type(self, keys, after_seconds):
        time.sleep(after_seconds)  # a person's pause, so the picture shows the span
        os.write(self.fd, keys)

    def end(self):
        self.wait_for(r"procscope cpu")
        os.waitpid(self.pid, 0)


def record_stray_with_parent_first():
    recording = f"{OUT}/cleavestray.json"
    for _ in range(20):
        run = Terminal([f"{BIN}/procscope", "--log", f"--record={recording}", f"{BIN}/cleavestray"])
        root = run.wait_for(r"started \S+ as (\d+)").group(1)
        run.wait_for(r"(?s)paused, reading input.*paused, reading input")
        run.type(b"\n", 1.0)
        first = run.wait_for(r"event (\d+) cleavestray: ended").group(1)
        if first == root:
            run.wait_for(r"adopted by procscope")
            run.type(b"\n", 1.5)
            run.end()
            return recording
        run.type(b"\x03", 0)  # the child took the key: end this run, play it again
        run.end()
    sys.exit("the parent never took the first key")


def main():
    for recording in (record_with_input_ended("cleavehusk"), record_stray_with_parent_first(),
                      record_with_input_ended("cleavetree")):
        picture = recording.removesuffix(".json") + ".svg"
        subprocess.run([f"{BIN}/procscope-picture", recording, "-o", picture], check=True)
        os.remove(recording)
        print("wrote", picture)


if __name__ == "__main__":
    main()
