#!/usr/bin/env python3
"""Checks the classifier data kept in the repository.

  make_classifier_data_test.py LABELS DATA_DIR

Regenerates everything into a scratch directory and compares it byte for
byte with DATA_DIR (so the kept files never drift from their sources), then
decodes the label map and the translation tables and checks their shape.
"""

import filecmp
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_classifier_data as gen  # noqa: E402

LABELS, DATA = None, None


def fields(data):
    """Decodes one message level into (field number, wire type, value)."""
    out, i = [], 0
    def varint():
        nonlocal i
        n, shift = 0, 0
        while True:
            if i >= len(data):
                raise ValueError("truncated varint")
            b = data[i]
            i += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return n
    while i < len(data):
        k = varint()
        field, wire = k >> 3, k & 7
        if wire == 0:
            out.append((field, wire, varint()))
        elif wire == 2:
            n = varint()
            out.append((field, wire, data[i:i + n]))
            i += n
        elif wire == 5:
            out.append((field, wire, gen.struct.unpack("<f", data[i:i + 4])[0]))
            i += 4
        else:
            raise ValueError(f"unexpected wire type {wire}")
    if i != len(data):
        raise ValueError("truncated field")
    return out


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def class_mids():
    with open(os.path.join(DATA, "mobile_ica_8bit_v2_classes.tsv"),
              encoding="utf-8") as f:
        return [line.split("\t")[2] for line in f if not line.startswith("#")]


class ClassifierDataTest(unittest.TestCase):

    def test_kept_files_match_the_generator(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable,
                            os.path.join(HERE, "make_classifier_data.py"),
                            LABELS, out], check=True)
            names = sorted(os.listdir(out))
            self.assertEqual(len(names), 3 + len(gen.LANGUAGES))
            match, mismatch, errors = filecmp.cmpfiles(out, DATA, names,
                                                       shallow=False)
            self.assertEqual((mismatch, errors), ([], []),
                             "regenerate with make_classifier_data.py")

    def test_label_map_has_511_items_and_504_curves(self):
        heads = fields(read("mobile_ica_8bit_v2_labelmap.binarypb"))
        self.assertEqual([f for f, _, _ in heads], [1])
        head = dict((f, v) for f, _, v in fields(heads[0][2]))
        self.assertEqual(sorted(head), [2, 5])  # no name, no threshold
        items = [dict((f, v) for f, _, v in fields(item))
                 for _, _, item in fields(head[2])]
        self.assertEqual(len(items), 511)
        self.assertEqual([item[2] for item in items], list(range(511)))
        mids = [item[1].decode() for item in items]
        self.assertEqual(mids, class_mids())
        self.assertEqual(len(set(mids)), 511)
        named = [item[1].decode() for item in items if 4 in item]
        self.assertEqual(len(named), 504)
        self.assertTrue(all(item.get(4, b"x") for item in items))

        calibration = fields(head[5])
        self.assertEqual([f for f, _, _ in calibration], [32149011])
        params = fields(calibration[0][2])
        self.assertEqual(params[-1][:1] + params[-1][2:], (6, 2))
        sigmoids = [dict((f, v) for f, _, v in fields(s))
                    for f, _, s in params if f == 1]
        self.assertEqual([s[1].decode() for s in sigmoids], named)
        for s in sigmoids:
            self.assertGreater(s[2], 0)  # slope: monotonic in the raw score
            self.assertTrue(0 < s[4] <= 1)
            self.assertTrue(0 <= s[5] < 0.1)

    def test_every_language_names_every_class_in_order(self):
        mids = class_mids()
        for code in gen.LANGUAGES:
            with self.subTest(code=code):
                entries = fields(read(
                    f"mobile_ica_8bit_v2_labelmap_{code}.binarypb"))
                self.assertEqual(len(entries), 511)
                got_mids = []
                for _, _, entry in entries:
                    parts = fields(entry)
                    self.assertEqual(parts[0][0], 1)
                    got_mids.append(parts[0][2].decode())
                    names = [v.decode() for f, _, v in parts[1:] if f == 2]
                    self.assertTrue(1 <= len(names) <= 2, got_mids[-1])
                    self.assertTrue(all(n.strip() == n and n for n in names))
                self.assertEqual(got_mids, mids)


if __name__ == "__main__":
    LABELS, DATA = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
