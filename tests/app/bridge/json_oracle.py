# Reads our JSON texts with Python's json and reports every line it does not write back byte for byte.
#   json_oracle.py texts FILE: each line is one compact JSON text; each must parse, hold no key twice, start
#     with "type" when it is an object, and equal json.dumps(value, ensure_ascii=False) compactly.
#   json_oracle.py floats FILE: each line is "<8 hex digits of a float32> <text>"; the text must read back to
#     the same 32-bit value and be no longer than the shortest form that does: the fewest significant
#     digits, or a whole number written out that is no longer than those digits in exponent form.
import json
import struct
import sys


def f32(x):
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:  # beyond the largest float32
        return None


def shortest_digits(value):
    for digits in range(1, 10):
        if f32(float("%.*g" % (digits, value))) == value:
            return digits
    return 9


def significant_digits(text):
    mantissa = text.lower().split("e")[0].replace(".", "").replace("-", "").lstrip("0")
    return len(mantissa.rstrip("0")) or 1


failures = []
mode, path = sys.argv[1], sys.argv[2]
for number, line in enumerate(open(path, encoding="utf-8").read().split("\n")):
    if not line:
        continue
    if mode == "texts":
        pairs = json.loads(line, object_pairs_hook=list)
        value = json.loads(line)
        if isinstance(value, dict):
            if not pairs or pairs[0][0] != "type":
                failures.append("%d: first key is not type" % number)
            if len(pairs) != len(value):
                failures.append("%d: a key appears twice" % number)
        again = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        if again != line:
            failures.append("%d: %s\n   python writes %s" % (number, line, again))
    else:
        bits, text = line.split(" ")
        value = struct.unpack("<f", bytes.fromhex(bits))[0]
        if f32(float(text)) != value:
            failures.append("%d: %s reads back as another float (%r)" % (number, text, value))
        else:
            digits = shortest_digits(value)
            exponent_form = "%.*e" % (digits - 1, value)
            whole = text[:-2] if text.endswith(".0") else text
            if significant_digits(text) > digits and ("." in whole or len(whole) > len(exponent_form)):
                failures.append("%d: %s is longer than the shortest form" % (number, text))
        if "." not in text and "e" not in text:
            failures.append("%d: %s has neither a point nor an exponent" % (number, text))
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
