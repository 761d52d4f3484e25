#!/usr/bin/env python3
"""Tests of the layer check over a small tree built per case: the tree as given passes, and each
planted fault is reported with exactly the line that names it."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # the source tree stays as it is
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layercheck  # noqa: E402

TABLE = """\
# A fixture tree: two schema layers in one folder, three components, mqtt with the handler, tests.
src/utils/errors      | 1 |         | errors
src/api/broker        | 2 |         | the broker schema
src/log               | 3 |         | logging
src/api/broker/*grpc* | 4 |         | the broker service code
src/grpc/auth         | 4 |         | "
src/core/router       | 6 | router  | the router
src/core/broker       | 6 | broker  | the broker
src/core/handler      | 6 | handler | the handler and its MQTT client
src/mqtt              | 6 | handler | "
src/cmd               | 7 |         | the command
bench/**              | 6 |         | benchmarks
scripts/run           | - |         | a script
src/testing/schema    | test:2 |    | schema test support
src/testing           | test |      | test support
"""

README = """\
# Fixture

## Layout

Some words.

| layer | folder | what it holds |
|---|---|---|
| 1 | `src/utils/errors` | errors |
| 2 | `src/api/broker` | the broker schema |
| 3 | `src/log` | logging |
| 4 | `src/api/broker/*grpc*`, `src/grpc/auth` | the broker service code |
| 6 | `src/core/router` | the router |
| 6 | `src/core/broker` | the broker |
| 6 | `src/core/handler`, `src/mqtt` | the handler and its MQTT client |
| 7 | `src/cmd` | the command |
| 6 | `bench/` | benchmarks |
| - | `scripts/run` | a script |
| test:2 | `src/testing/schema` | schema test support |
| test | `src/testing` | test support |

## Next
"""

# Every include here is allowed: beside the file, generated (broker.crv.h, broker_grpc.crv.h),
# of other libraries (gtest, and grpc/grpc.h although src/grpc exists), components used by cmd and
# bench, mqtt by the handler, test support by tests of any layer and by its own test, layer-2 test
# support by layer-2 files' tests and using layer 2 and the layer-1 test support.
FILES = {
    "layers.txt": TABLE,
    "README.md": README,
    "scripts/run": "",
    "src/utils/errors/errors.h": "",
    "src/utils/errors/errors.cc": '#include "utils/errors/errors.h"\n',
    "src/api/broker/CMakeLists.txt": "",
    "src/api/broker/broker.proto": "",
    "src/api/broker/validation.cc":
        '#include "api/broker/broker.crv.h"\n#include "utils/errors/errors.h"\n',
    "src/log/log.h": '#include "utils/errors/errors.h"\n#include "gtest/gtest.h"\n',
    "src/log/log.cc": '#include "log.h"\n',
    "src/grpc/auth/auth.h":
        '#include "api/broker/broker_grpc.crv.h"\n#include "grpc/grpc.h"\n#include "log/log.h"\n',
    "src/core/router/router.h": '#include "api/broker/broker_grpc.crv.h"\n#include "log/log.h"\n',
    "src/core/broker/broker.h": "",
    "src/core/handler/handler.cc": '#  include "mqtt/mqtt.h"  // the client\n',
    "src/mqtt/mqtt.h": "",
    "src/cmd/main.h": "",
    "src/cmd/main.cc": '#include "core/router/router.h"\n#include "core/broker/broker.h"\n',
    "bench/router/router_bench.cc": '#include "core/router/router.h"\n#include "common/counter.h"\n',
    "bench/common/counter.h": "",
    "src/testing/hex.h": '#include "utils/errors/errors.h"\n',
    "src/testing/hex_test.cc": '#include "testing/hex.h"\n',
    "src/utils/errors/errors_test.cc": '#include "testing/hex.h"\n',
    "src/log/log_test_util.h": '#include "testing/hex.h"\n',
    "src/testing/schema/schema.h": '#include "api/broker/broker.crv.h"\n#include "testing/hex.h"\n',
    "src/api/broker/broker_test.cc": '#include "testing/schema/schema.h"\n',
}

# (what is planted, files to append to, offences expected). Appended lines follow the file's own,
# so their line numbers are known.
FAULTS = [
    ("an include of a higher layer",
     {"src/log/log.h": '#include "core/router/router.h"\n'},
     ['src/log/log.h:3: #include "core/router/router.h": src/core/router is layer 6, '
      'src/log layer 3']),
    ("an include of a higher layer found beside the file",
     {"src/api/broker/validation.cc": '#include "../../log/log.h"\n'},
     ['src/api/broker/validation.cc:3: #include "../../log/log.h": src/log is layer 3, '
      'src/api/broker layer 2']),
    ("a schema package's messages using its own service code",
     {"src/api/broker/validation.cc": '#include "api/broker/broker_grpc.crv.h"\n'},
     ['src/api/broker/validation.cc:3: #include "api/broker/broker_grpc.crv.h": '
      'src/api/broker/*grpc* is layer 4, src/api/broker layer 2']),
    ("a component using another",
     {"src/core/router/router.h": '#include "core/broker/broker.h"\n'},
     ['src/core/router/router.h:3: #include "core/broker/broker.h": src/core/broker belongs to '
      'component broker, src/core/router to router']),
    ("a component using the handler's mqtt",
     {"src/core/router/router.h": '#include "mqtt/mqtt.h"\n'},
     ['src/core/router/router.h:3: #include "mqtt/mqtt.h": src/mqtt belongs to component '
      'handler, src/core/router to router']),
    ("a benchmark using cmd",
     {"bench/router/router_bench.cc": '#include "cmd/main.h"\n'},
     ['bench/router/router_bench.cc:3: #include "cmd/main.h": src/cmd is layer 7, bench/** '
      'layer 6']),
    ("production code using test support",
     {"src/log/log.cc": '#include "testing/hex.h"\n'},
     ['src/log/log.cc:2: #include "testing/hex.h": src/testing is test support, for tests only']),
    ("test support using more than layer 1",
     {"src/testing/hex.h": '#include "log/log.h"\n'},
     ['src/testing/hex.h:2: #include "log/log.h": src/log is layer 3, src/testing layer test']),
    ("layer-2 test support using layer 3, and a layer-1 test using it",
     {"src/testing/schema/schema.h": '#include "log/log.h"\n',
      "src/utils/errors/errors_test.cc": '#include "testing/schema/schema.h"\n'},
     ['src/testing/schema/schema.h:3: #include "log/log.h": src/log is layer 3, src/testing/schema '
      'layer test:2',
      'src/utils/errors/errors_test.cc:2: #include "testing/schema/schema.h": src/testing/schema is '
      'layer test:2, src/utils/errors layer 1']),
    ("a folder not in the table",
     {"src/core/clock/clock.h": ""},
     ["src/core/clock: folder is not in layers.txt"]),
    ("a folder of generated code only, not in the table",
     {"src/api/router/CMakeLists.txt": "",
      "src/cmd/main.cc": '#include "api/router/router.crv.h"\n'},
     ["src/api/router: folder is not in layers.txt",
      'src/cmd/main.cc:3: #include "api/router/router.crv.h": src/api/router is not in '
      'layers.txt']),
    ("a row of a folder that is gone",
     {"layers.txt": "src/core/gone | 6 | gone | gone\n"},
     ["layers.txt:16: src/core/gone does not exist",
      "README.md:7: the Layout table is not the one layers.txt gives; run "
      "tools/layercheck/layercheck.py --write-readme"]),
    ("an allowed include that is gone",
     {"layers.txt": "allow | src/log/log.h | core/router/router.h | until the clock moves\n"},
     ['layers.txt:16: "core/router/router.h" from src/log/log.h is allowed but not included any '
      'more']),
    ("a README table that is not the table's",
     {"layers.txt": "src/core/handler/*.pb.* | 6 | handler | the handler's messages\n"},
     ["README.md:7: the Layout table is not the one layers.txt gives; run "
      "tools/layercheck/layercheck.py --write-readme"]),
]

# Rows that the table refuses, appended to it.
BAD_ROWS = [
    ("src/core/x | 8 | | x", "layers.txt:16: layer '8' is not 1..7, test, test:1..7 or -"),
    ('src/core/x | 1 | | "', "layers.txt:16: src/core/x joins the row above but has another layer"),
    ("src/log | 3 | | again", "layers.txt:16: src/log already has a row (line 4)"),
    ("src/core/x | 5 | router | x", "layers.txt:16: only layer 6 has components (src/core/x is layer 5)"),
    ('src/core/x | 7 | | "', "layers.txt:16: src/core/x joins the row above but has another layer"),
    ("src/core/x | 3 | x", "layers.txt:16: a row is: folder | layer | component | what it holds"),
    ("src/core/x | 3 | |", "layers.txt:16: src/core/x says nothing about what it holds"),
    ("lib/x | 3 | | x", "layers.txt:16: lib/x is not under src, tools, bench, tests"),
    ("allow | src/log/log.h | core/router/router.h", "layers.txt:16: an allow line is: allow | "
     "file or folder | include | why"),
]


class LayerCheckTest(unittest.TestCase):
    def tree(self, plant=None):
        """The fixture tree in a fresh folder, with the planted lines appended."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        files = dict(FILES)
        for path, text in (plant or {}).items():
            files[path] = files.get(path, "") + text
        for path, text in files.items():
            full = os.path.join(tmp.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return tmp.name

    @staticmethod
    def offences(root):
        # The README diff lines are indented under their offence.
        return [o for o in layercheck.check(root) if not o.startswith("  ")]

    def test_tree_as_given_passes(self):
        self.assertEqual(self.offences(self.tree()), [])

    def test_each_fault_is_reported(self):
        for name, plant, want in FAULTS:
            with self.subTest(name):
                self.assertEqual(self.offences(self.tree(plant)), want)

    def test_bad_rows_are_refused(self):
        for row, want in BAD_ROWS:
            with self.subTest(row):
                self.assertEqual(self.offences(self.tree({"layers.txt": row + "\n"})), [want])

    def test_allowed_include_passes(self):
        root = self.tree({
            "src/log/log.h": '#include "core/router/router.h"\n',
            "layers.txt": "allow | src/log/log.h | core/router/router.h | until the clock moves\n"})
        self.assertEqual(self.offences(root), [])

    def test_write_readme_replaces_only_the_table(self):
        root = self.tree({"layers.txt": "src/core/handler/*.pb.* | 6 | handler | its messages\n"})
        self.assertEqual(layercheck.main(["--root", root, "--write-readme"]), 0)
        with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
            got = f.read()
        row = "| 6 | `src/core/handler/*.pb.*` | its messages |\n"
        want = README.replace("| test support |\n", "| test support |\n" + row)
        self.assertEqual(got, want)
        self.assertEqual(self.offences(root), [])

    def test_command_fails_on_an_offence(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layercheck.py")
        run = lambda root: subprocess.run([sys.executable, script, "--root", root],
                                          capture_output=True, text=True)
        self.assertEqual(run(self.tree()).returncode, 0)
        bad = run(self.tree({"src/utils/errors/errors.h": '#include "log/log.h"\n'}))
        self.assertEqual(bad.returncode, 1)
        self.assertIn('src/utils/errors/errors.h:1: #include "log/log.h"', bad.stdout)


if __name__ == "__main__":
    unittest.main()
