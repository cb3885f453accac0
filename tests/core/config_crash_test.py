"""Crash safety of the configuration file: a process that flushes again and
again is killed (SIGKILL) at random moments; every time, "brv.txt" must read
back, in a fresh process, as exactly one complete set of settings, the old or
the new one, never a mixture or a shortened file."""

import os
import random
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brv_config_tool as tool  # noqa: E402

RUNS = 200
# The runs stop early when this is spent (a loaded machine flushes slowly); the
# property needs enough kills inside the flushing, counted below, not a speed.
TIME_BUDGET = 240.0
MIN_RUNS = 30


class ConfigCrashTest(unittest.TestCase):
    def test_killed_flush_leaves_old_or_new_file(self):
        with tempfile.TemporaryDirectory() as directory:
            keys = tool.saveable_keys(directory)
            self.assertEqual(len(keys), 130)
            sets = {"A": tool.settings(keys, "A"), "B": tool.settings(keys, "B")}
            files = {}
            for tag, values in sets.items():
                files[tag] = os.path.join(directory, f"set{tag}.txt")
                with open(files[tag], "wb") as f:
                    f.write(tool.as_lines(values))

            def current():
                got = dict(tool.values(directory))
                for tag, values in sets.items():
                    if all(got[k] == v for k, v in values.items()):
                        return tag
                return None

            tool.run(directory, "flush", "-", data=tool.as_lines(sets["A"]))
            self.assertEqual(current(), "A")
            mode = stat.S_IMODE(os.stat(os.path.join(directory, "brv.txt")).st_mode)
            self.assertEqual(mode, 0o600)

            # How long one process with 40 alternating flushes takes unkilled.
            args = [tool.TOOL, directory, "alternate", "40", files["B"], files["A"]]
            start = time.monotonic()
            subprocess.run(args, check=True, timeout=60)
            span = time.monotonic() - start
            self.assertEqual(current(), "A")

            rng = random.Random(8357)
            outcomes = {"A": 0, "B": 0}
            deadline = time.monotonic() + TIME_BUDGET
            runs = 0
            for run in range(RUNS):
                if time.monotonic() > deadline:
                    break
                runs += 1
                first = "B" if run % 2 == 0 else "A"
                second = "A" if first == "B" else "B"
                proc = subprocess.Popen([tool.TOOL, directory, "alternate", "40",
                                         files[first], files[second]])
                time.sleep(rng.uniform(0.0, span))
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=30)
                tag = current()
                self.assertIsNotNone(tag, f"run {run}: brv.txt holds neither set")
                outcomes[tag] += 1
                # The file of a killed flush is never read in place of the real one.
                names = set(os.listdir(directory)) - {"setA.txt", "setB.txt"}
                self.assertTrue(names <= {"brv.txt", "brv.txt.tmp"}, names)
            print(f"{runs} killed runs: old/new outcomes {outcomes}, span {span:.3f} s")
            self.assertGreaterEqual(runs, MIN_RUNS, "too few runs before the time budget was spent")
            # Both outcomes occur, so the kills landed inside the flushing.
            self.assertGreater(outcomes["A"], 0)
            self.assertGreater(outcomes["B"], 0)


if __name__ == "__main__":
    unittest.main()
