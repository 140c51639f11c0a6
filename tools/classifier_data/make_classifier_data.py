#!/usr/bin/env python3
"""Writes the embedded image classifier's data from the ImageNet label list.

  make_classifier_data.py LABELS OUT_DIR

LABELS is the 1001-line label file of the quantized MobileNet v2 classifier
(line i names output i). Writes into OUT_DIR:
  mobile_ica_8bit_v2_gather.txt      the kept output indices, for model_tool
  mobile_ica_8bit_v2_classes.tsv     class index, source index, mid, name
  mobile_ica_8bit_v2_labelmap.binarypb           ClassifierHeads
  mobile_ica_8bit_v2_labelmap_<code>.binarypb    AnnotationTranslationList
The translated names are read from names/<code>.txt beside this script, one
line per class: "<slug> <name>[|<second name>]" (the slug is the
machine identifier without its "/t/" prefix).
"""

import os
import re
import struct
import sys

# Animal classes kept (source indices); the rest of 1..398 are dropped as
# near-duplicates (most dog breeds, snakes, beetles, shorebirds, ...).
ANIMALS = [
    2, 3, 5, 7, 8, 9, 10, 12, 16, 18, 19, 23, 24, 25, 26, 30, 31, 32, 34, 35,
    38, 39, 40, 41, 44, 46, 49, 50, 51, 52, 58, 62, 63, 64, 65, 66, 68, 72, 75,
    76, 77, 79, 80, 85, 86, 87, 88, 89, 90, 91, 93, 94, 95, 97, 98, 100, 101,
    103, 104, 105, 106, 107, 108, 109, 110, 113, 114, 115, 116, 118, 119, 122,
    123, 125, 126, 128, 130, 131, 133, 145, 146, 147, 148, 149, 150, 151,
    # Dogs: one or two of each common kind.
    152, 154, 156, 162, 163, 164, 179, 188, 196, 197, 204, 208, 209, 220, 230,
    232, 233, 235, 236, 237, 243, 246, 247, 248, 251, 252, 255, 259, 260, 261,
    264, 268,
    270, 273, 274, 277, 278, 280,
    # Cats, domestic and wild.
    282, 283, 284, 285, 286, 287, 288, 289, 290, 291, 292, 293, 294,
    295, 296, 297, 299, 300, 302, 307, 309, 310, 311, 312, 313, 314, 315, 316,
    317, 320, 324, 325, 328, 329, 330, 331, 332, 333, 334, 335, 336, 337, 338,
    339, 340, 341, 342, 343, 344, 345, 346, 347, 348, 349, 350, 351, 353, 354,
    355, 356, 357, 360, 361, 362, 363, 364, 365, 366, 367, 368, 369, 373, 374,
    378, 379, 382, 383, 384, 386, 387, 388, 389, 391, 394, 395, 397, 398,
]

# Objects, places and food dropped: rare, specialised or duplicated classes.
DROPPED_OBJECTS = {
    400, 401, 407, 409, 411, 417, 420, 422, 424, 427, 429, 432, 433, 434, 437,
    439, 440, 443, 444, 445, 447, 450, 451, 452, 453, 456, 459, 461, 462, 465,
    466, 468, 470, 474, 476, 478, 479, 482, 483, 486, 491, 493, 494, 495, 496,
    501, 502, 503, 504, 507, 508, 510, 513, 514, 517, 522, 523, 524, 525, 529,
    530, 534, 536, 537, 538, 539, 540, 541, 543, 545, 549, 551, 552, 553, 554,
    555, 557, 558, 565, 566, 567, 571, 572, 573, 577, 578, 579, 582, 585, 586,
    587, 589, 590, 591, 592, 593, 594, 596, 598, 599, 600, 601, 602, 603, 604,
    605, 606, 611, 613, 616, 617, 618, 623, 624, 625, 626, 629, 631, 632, 634,
    635, 636, 637, 639, 640, 641, 642, 643, 645, 646, 647, 648, 649, 650, 653,
    654, 656, 661, 662, 663, 664, 666, 667, 668, 670, 675, 676, 677, 678, 679,
    681, 683, 685, 686, 687, 688, 689, 690, 691, 692, 693, 694, 695, 698, 700,
    701, 703, 705, 706, 707, 708, 709, 710, 711, 713, 714, 715, 716, 719, 721,
    724, 725, 727, 728, 730, 731, 732, 734, 735, 736, 740, 742, 744, 747, 748,
    750, 752, 754, 756, 757, 759, 767, 768, 770, 772, 773, 774, 776, 778, 779,
    781, 782, 783, 784, 786, 788, 790, 794, 795, 797, 798, 799, 800, 801, 802,
    804, 805, 808, 811, 812, 817, 819, 820, 822, 823, 825, 826, 827, 829, 831,
    833, 836, 837, 839, 841, 845, 849, 854, 855, 856, 857, 858, 859, 861, 862,
    863, 864, 866, 869, 870, 872, 873, 874, 878, 882, 885, 886, 888, 889, 902,
    905, 906, 907, 909, 912, 913, 914, 915, 916, 917, 919, 922, 926, 927, 928,
    947, 957, 961, 963, 965, 970, 982, 983, 987, 990, 991, 992, 993, 994, 995,
    996, 997, 998,
}

# Kept in the label map but never reported: no display name, no calibration
# curve, so their calibrated score is the default 0.
UNREPORTED = {0, 414, 584, 658, 745, 764, 765}

# Second English names where the first is terse.
ENGLISH_SECOND = {282: "tabby cat", 935: "hot dog", 340: "horse",
                  333: "Angora rabbit", 297: "polar bear", 949: "apple"}

CLASSES = 511
CALIBRATED = 504
LANGUAGES = ["bn", "cs", "da", "de", "en", "es", "fi", "fil", "fr", "hi", "hu",
             "in", "it", "mr", "nb", "nl", "pl", "pt", "ro", "sk", "sv", "tr",
             "vi"]

# One curve for all classes keeps the order of raw scores across classes.
# On the inverse-logistic scale it lifts mid-range softmax scores a little,
# since related classes share the probability mass.
SLOPE, OFFSET, SCALE, MIN_SCORE = 1.0, 0.5, 1.0, 0.02


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def key(field, wire):
    return varint(field << 3 | wire)


def string_field(field, text):
    data = text.encode("utf-8") if isinstance(text, str) else text
    return key(field, 2) + varint(len(data)) + data


def float_field(field, value):
    return key(field, 5) + struct.pack("<f", value)


def int_field(field, value):
    return key(field, 0) + varint(value)


def slug(label):
    s = re.sub(r"[^a-z0-9]+", "_", label.lower()).strip("_")
    return s


def select(labels):
    kept = sorted(set(ANIMALS) | {0} |
                  (set(range(399, len(labels))) - DROPPED_OBJECTS))
    classes = []
    for index in kept:
        name = labels[index].split(",")[0].strip()
        classes.append({"source": index, "slug": slug(name), "name": name,
                        "named": index not in UNREPORTED})
    slugs = [c["slug"] for c in classes]
    assert len(set(slugs)) == len(slugs), "duplicate slugs"
    assert len(classes) == CLASSES, len(classes)
    assert sum(c["named"] for c in classes) == CALIBRATED
    return classes


def label_map(classes):
    items = b""
    sigmoids = b""
    for i, c in enumerate(classes):
        mid = "/t/" + c["slug"]
        item = string_field(1, mid) + int_field(2, i)
        if c["named"]:
            item += string_field(4, c["name"])
            sigmoid = (string_field(1, mid) + float_field(2, SLOPE) +
                       float_field(3, OFFSET) + float_field(4, SCALE) +
                       float_field(5, MIN_SCORE))
            sigmoids += string_field(1, sigmoid)
        items += string_field(1, item)
    # SigmoidScoreCalibrationParameters: the sigmoids, INVERSE_LOGISTIC.
    sigmoid_params = sigmoids + int_field(6, 2)
    calibration = string_field(32149011, sigmoid_params)
    head = string_field(2, items) + string_field(5, calibration)
    return string_field(1, head)


def read_names(path, classes):
    names = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            slug_text, sep, text = line.partition(" ")
            parts = [p.strip() for p in text.split("|")]
            if not sep or not all(parts):
                sys.exit(f"{path}:{number}: expected '<slug> <name>[|<name>]'")
            if slug_text in names:
                sys.exit(f"{path}:{number}: {slug_text} listed twice")
            names[slug_text] = parts
    wanted = {c["slug"] for c in classes}
    missing = sorted(wanted - names.keys())
    extra = sorted(names.keys() - wanted)
    if missing or extra:
        sys.exit(f"{path}: missing {missing[:5]}... ({len(missing)}), "
                 f"unknown {extra[:5]} ({len(extra)})")
    return names


def translations(classes, names):
    out = b""
    for c in classes:
        entry = string_field(1, "/t/" + c["slug"])
        for name in names[c["slug"]]:
            entry += string_field(2, name)
        out += string_field(1, entry)
    return out


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        labels = [line.rstrip("\n") for line in f]
    out = sys.argv[2]
    classes = select(labels)
    prefix = os.path.join(out, "mobile_ica_8bit_v2")
    with open(prefix + "_gather.txt", "w") as f:
        f.write("\n".join(str(c["source"]) for c in classes) + "\n")
    with open(prefix + "_classes.tsv", "w", encoding="utf-8") as f:
        f.write("# index\tsource\tmid\tname\n")
        for i, c in enumerate(classes):
            f.write(f"{i}\t{c['source']}\t/t/{c['slug']}\t"
                    f"{c['name'] if c['named'] else ''}\n")
    write(prefix + "_labelmap.binarypb", label_map(classes))
    here = os.path.dirname(os.path.abspath(__file__))
    for code in LANGUAGES:
        if code == "en":
            names = {c["slug"]: [c["name"]] + ([ENGLISH_SECOND[c["source"]]]
                                               if c["source"] in ENGLISH_SECOND
                                               else [])
                     for c in classes}
        else:
            names = read_names(os.path.join(here, "names", code + ".txt"),
                               classes)
        write(f"{prefix}_labelmap_{code}.binarypb", translations(classes, names))


if __name__ == "__main__":
    main()
