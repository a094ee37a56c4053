#!/usr/bin/env python3
"""Makes the benchmark's checksum lists in a folder.

usage: make_lists.py FOLDER BIG_MIB SMALL_MIB [NAME...]
BIG_MIB sizes the ordinary lists, SMALL_MIB the ones built to defeat a skip.
"""
import random
import sys

BEGIN = b"; @BEGIN_FILE_ID.DIZ\n"
END = b"; @END_FILE_ID.DIZ\n"
MIB = 1 << 20
rng = random.Random(1222)
NAME = "abcdefghijklmnopqrstuvwxyz0123456789_-."


def entry(length, middle=""):
    """A checksum line of `length` bytes, holding `middle` in its name."""
    name_len = max(1, length - 10 - len(middle))
    head = "".join(rng.choice(NAME) for _ in range(name_len // 2))
    tail = "".join(rng.choice(NAME) for _ in range(name_len - name_len // 2))
    return f"{head}{middle}{tail} {rng.getrandbits(32):08x}\n".encode()


def chunk(make_line):
    out = bytearray()
    while len(out) < MIB:
        out += make_line()
    return bytes(out)


def whole_lines(data, size):
    """The lines of `data` that lie whole in its first `size` bytes."""
    return data[: data.rindex(b"\n", 0, size) + 1]


def write(path, head, body, size, tail=b""):
    with open(path, "wb") as f:
        f.write(head)
        written = len(head)
        while written + len(body) <= size:
            f.write(body)
            written += len(body)
        rest = body[: max(0, size - written - len(tail))]
        if b"\n" in rest:
            rest = rest[: rest.rindex(b"\n") + 1]  # end on a whole line
        f.write(rest)
        f.write(tail)


def main():
    folder, big, small = sys.argv[1], int(sys.argv[2]) * MIB, int(sys.argv[3]) * MIB
    wanted = set(sys.argv[4:])
    block = BEGIN + b"; A small block of description text\n" + END
    lines = chunk(lambda: entry(rng.randint(40, 70)))
    makers = {
        # Ordinary lists: a block at the very start and one at the very end.
        "lines": lambda p: write(p, block, lines, big, block),
        # One line, no line feed at all.
        "oneline": lambda p: write(p, b"", b"x" * MIB, big),
        # A block that never ends: the description fills and the scan stops.
        "endless": lambda p: write(
            p, BEGIN, chunk(lambda: b"; " + entry(rng.randint(40, 70))), big),
        # Built to defeat a skip: an '@' on every line ...
        "at": lambda p: write(p, b"", chunk(lambda: entry(rng.randint(40, 70), "@")),
                              small),
        # ... a near miss of the start marker on every line ...
        "nearmiss": lambda p: write(
            p, b"", chunk(lambda: entry(rng.randint(50, 80), "@BEGIN_FILE_ID.DI")),
            small),
        # ... and every line inside a block.
        "inblock": lambda p: write(
            p, BEGIN, chunk(lambda: b"; " + entry(rng.randint(40, 70), "@")), small),
        # A small list for start-up costs.
        "small": lambda p: write(p, block, lines[:2048 - 2 * len(block)], 2048,
                                 block),
        # Built to defeat a skip that keeps what it gave up: 32 KiB where '@'
        # and 'Z' are both on every line, within the first read, then
        # ordinary lines.
        "mixed": lambda p: write(
            p, whole_lines(chunk(lambda: entry(rng.randint(40, 70), "@Z")), 32 << 10),
            lines, small),
    }
    for name, make in makers.items():
        if not wanted or name in wanted:
            make(f"{folder}/{name}.sfv")


if __name__ == "__main__":
    main()
