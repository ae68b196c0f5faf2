#!/usr/bin/env python3
"""Writes the benchmarks' Windows-1252 pages: ordinary European-language HTML,
mostly ASCII, an accented letter in about one word of eight, CR LF line breaks.

Usage: bench-data.py FOLDER PAGES SIZE_KB [BIG_MB]
  FOLDER/pages/pNNNNN.htm: PAGES pages of SIZE_KB each
  FOLDER/big.htm: one page of BIG_MB, when given
"""
import os
import random
import sys


def main():
    folder, pages, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) << 10
    big = int(sys.argv[4]) << 20 if len(sys.argv) > 4 else 0
    rng = random.Random(1998)
    plain = "the of and to in is for that with on as by this are from at or page menu home news".split()
    accented = ["caf\u00e9", "Malm\u00f6", "\u00e5r", "se\u00f1or", "cr\u00e8me", "\u00a9", "na\u00efve"]
    lines = []
    while sum(map(len, lines)) < (1 << 20):
        words = [rng.choice(accented) if rng.random() < 0.125 else rng.choice(plain)
                 for _ in range(rng.randint(6, 14))]
        lines.append("<p>" + " ".join(words) + "</p>")
    chunk = "\r\n".join(lines).encode("cp1252") + b"\r\n"
    if big:
        with open(os.path.join(folder, "big.htm"), "wb") as f:
            for _ in range(big // len(chunk) + 1):
                f.write(chunk)
            f.truncate(big)
    os.makedirs(os.path.join(folder, "pages"))
    for i in range(pages):
        with open(os.path.join(folder, "pages", f"p{i:05}.htm"), "wb") as f:
            f.write(chunk[(i * 997) % (1 << 19):][:size])


if __name__ == "__main__":
    main()
