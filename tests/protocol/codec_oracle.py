#!/usr/bin/env python3
"""The number rules of the field codec worked out with Python's decimal module, for tst_codec_oracle.

Generates field texts (long digit strings, exact halves, negatives, leading and trailing points, values
on and around every clamp bound, junk) and prints, per line, the text and what the rules make of it:

  texts  mode: hex(text) TAB reading TAB mask "0" TAB "0.0" TAB "0.00" TAB "0.000"
               reading: the exact value in shortest plain form, or "-" for no number; a mask: "-" then too
  fields mode: hex(Text3),…,hex(Text13),hex(Combo6) TAB failed field (0 … 10) or "-" TAB the eleven
               normalised texts in hex TAB the thirteen register values of the set-all request, or
               "refused" when one is outside 0 … 65535, or "unstaged" when a whole number does not fit

Written from the register map and its rules only, not from the codec: a text is a number when it is an
optional minus sign and digits with at most one point; a mask rounds by the decimal digits with an exact
half away from zero; clamps test strictly above, then strictly below what the upper step left.
"""

import argparse
import decimal
import random
import re
import sys
from decimal import Decimal

decimal.getcontext().prec = 2000
decimal.getcontext().Emax = decimal.MAX_EMAX
decimal.getcontext().Emin = decimal.MIN_EMIN

NUMBER = re.compile(r"-?([0-9]+\.?[0-9]*|\.[0-9]+)")


def read(text):
    if NUMBER.fullmatch(text) is None:
        return None
    return Decimal(text)


def canonical(x):
    if x == 0:
        return "0"
    s = format(x, "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


def mask(x, places):
    q = x.quantize(Decimal(1).scaleb(-places), rounding=decimal.ROUND_HALF_UP)
    s = format(q, "f")
    if q == 0 and s.startswith("-"):
        s = s[1:]
    return s


def mask_text(text, places):
    x = read(text)
    return None if x is None else mask(x, places)


# Text3 … Text13: mask places, empty-field default, upper bound and replacement, lower bound (None: no
# lower test) and replacement. Scale of the register (power of ten) where the field is a real.
RULES = [
    (1, "10", 24, "24", 1, "1"),
    (0, "1000", 150000, "150000", 1, "1"),
    (0, "50", 100, "100", None, None),
    (3, "0", 60, "60", 0, "0"),
    (3, "0.01", 60, "60", 0, "0.01"),
    (3, "0.01", 60, "60", 0, "0.01"),
    (0, "50", 60000, "60000", 1, "1"),
    (2, "2", 10, "10", 2, "2"),
    (2, "4", 20, "20", 4, "4"),
    (0, "1", 4, "4", 0, "1"),
    (0, "50", 1005, "1005", 0, "1"),
]
BAUDS = ["4800", "9600", "19200", "38400", "57600", "115200"]


def normalise(texts):
    f = list(texts)
    for i, rule in enumerate(RULES):
        if f[i] == "":
            f[i] = rule[1]
    for i, (_, _, upper, upper_text, lower, lower_text) in enumerate(RULES):
        x = read(f[i])
        if x is None:
            return f, i
        if x > upper:
            f[i] = upper_text
        if lower is not None and read(f[i]) < lower:
            f[i] = lower_text
    for i in range(10):  # Text13 keeps its text
        f[i] = mask(read(f[i]), RULES[i][0])
    return f, None


def registers(f, combo6):
    def real(i, places, scale):
        return Decimal(mask_text(f[i], places)) * scale

    def whole(i, bits):
        v = int(Decimal(mask_text(f[i], 0)))
        limit = 1 << (bits - 1)
        return v if -limit <= v < limit else None

    freq = whole(1, 32)
    sine = whole(10, 16)
    mode = whole(9, 16)
    if freq is None or sine is None or mode is None:
        return "unstaged"
    high = 0
    for _ in range(2):
        if freq >= 65536:
            freq -= 65536
            high += 1
    regs = [
        real(0, 2, 10), high, freq, real(2, 0, 1),
        real(3, 3, 1000), real(4, 3, 1000), real(5, 3, 1000), real(6, 0, 1),
        real(7, 2, 100), real(8, 2, 100), sine, mode,
        BAUDS.index(combo6) if combo6 in BAUDS else 0,
    ]
    # Every product is exact here: the masked text has no more decimals than the scale has zeros.
    if any(not (0 <= r <= 65535) for r in regs):
        return "refused"
    return ",".join(str(int(r)) for r in regs)


def digits(rng, n):
    return "".join(rng.choice("0123456789") for _ in range(n))


JUNK = ["", " ", "-", ".", "-.", "..", "1.2.3", "+5", "1e3", "1E-2", " 5", "5 ", "1,5", "1 000", "--1",
        "0x10", "inf", "nan", "-nan", "\u0663", "\uff15", "5\t", "\n", "1-", "-+1", "٫5", "5%", "1_000"]


def some_text(rng):
    kind = rng.randrange(10)
    sign = "-" if rng.random() < 0.3 else ""
    if kind == 0:  # long digit strings, on both sides of the point, leading zeros included
        whole_part = ("0" * rng.randrange(0, 40)) + digits(rng, rng.randrange(1, 420))
        frac = digits(rng, rng.randrange(0, 60)) if rng.random() < 0.5 else ""
        return sign + whole_part + ("." + frac if frac or rng.random() < 0.2 else "")
    if kind == 1:  # an exact half of the last kept place, and the places around it
        places = rng.randrange(0, 4)
        tail = "5" + ("0" * rng.randrange(0, 3)) if rng.random() < 0.7 else rng.choice(["4999", "5001", "49", "51"])
        frac = digits(rng, places) + tail
        return sign + str(rng.randrange(0, 200)) + "." + frac
    if kind == 2:  # nines that carry into a new digit
        return sign + "9" * rng.randrange(0, 8) + "." + "9" * rng.randrange(1, 8)
    if kind == 3:  # leading and trailing points
        return sign + rng.choice([".", ""]) + digits(rng, rng.randrange(1, 6)) + rng.choice([".", ""])
    if kind == 4:  # junk
        return rng.choice(JUNK) if rng.random() < 0.6 else "".join(rng.choice("0123456789.-+e ,x\t") for _ in range(rng.randrange(0, 8)))
    if kind == 5:  # tiny magnitudes
        return sign + "0." + "0" * rng.randrange(0, 6) + digits(rng, rng.randrange(1, 4))
    # ordinary numbers with a few decimals
    return sign + str(rng.randrange(0, 300000)) + ("." + digits(rng, rng.randrange(1, 7)) if rng.random() < 0.6 else "")


def near_bound(rng, i):
    _, _, upper, _, lower, _ = RULES[i]
    bound = rng.choice([upper, 0 if lower is None else lower])
    step = Decimal(1).scaleb(-rng.randrange(0, 5))
    x = Decimal(bound) + step * Decimal(rng.choice(["-2", "-1", "-0.5", "0", "0.5", "1", "2"]))
    return canonical(x) if rng.random() < 0.7 else format(x, "f")


def field_text(rng, i):
    r = rng.random()
    if r < 0.02:
        return rng.choice(JUNK[1:])
    if r < 0.07:
        return ""
    if r < 0.45:
        return near_bound(rng, i)
    if r < 0.85:
        _, _, upper, _, lower, _ = RULES[i]
        low = -5 if lower is None else lower - 2
        x = Decimal(rng.randrange(low * 1000, (upper + 2) * 1000)) / 1000
        return format(x.quantize(Decimal(1).scaleb(-rng.randrange(0, 4))), "f")
    t = some_text(rng)
    return t if read(t) is not None or rng.random() < 0.1 else "1"


def hexed(text):
    return text.encode("utf-8").hex()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["texts", "fields"])
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--count", type=int, required=True)
    a = p.parse_args()
    rng = random.Random(a.seed)
    out = sys.stdout
    if a.mode == "texts":
        for _ in range(a.count):
            t = some_text(rng)
            x = read(t)
            cols = [hexed(t), "-" if x is None else canonical(x)]
            cols += ["-" if x is None else mask(x, d) for d in range(4)]
            out.write("\t".join(cols) + "\n")
    else:
        for _ in range(a.count):
            texts = [field_text(rng, i) for i in range(11)]
            combo6 = rng.choice(BAUDS + ["2400", "", " 9600", "9600 ", "115200.0"])
            f, failed = normalise(texts)
            regs = "-" if failed is not None else registers(f, combo6)
            out.write("\t".join([",".join(hexed(t) for t in texts + [combo6]),
                                 "-" if failed is None else str(failed),
                                 ",".join(hexed(t) for t in f), regs]) + "\n")


if __name__ == "__main__":
    main()
