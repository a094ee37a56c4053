#!/usr/bin/env python3
"""Writes the hand-made part of the fuzzer's seed corpus: two bytes that
choose the read size (little-endian; below 0xf000 it is 1 + value % 1100,
else the default), then a checksum list. The other files in corpus/ are
inputs that a long fuzzing run found, merged in with -merge=1."""
import os

B = b"; @BEGIN_FILE_ID.DIZ\n"
E = b"; @END_FILE_ID.DIZ\n"
seeds = {
    "example": B + b"; First line\n;\n;Second line\n" + E + b"file.rar 0123abcd\n",
    "crlf": b"; @BEGIN_FILE_ID.DIZ\r\n; a line\r\n;\r\n; @END_FILE_ID.DIZ\r\n",
    "nul": B + b"; before\0after\n\0" + b"@END_FILE_ID.DIZ\n; more text here\n" + E,
    "two_blocks": B + b"; one\n" + E + b"x.rar 1\n" + B + b"; two\n" + E,
    "endless": B + b"".join(b"; line %d of text\n" % i for i in range(400)),
    "long_line": B + b";" + b"y" * 998 + b"; rest of it\n" + E,
    "straddle": b"x" * 982 + b"@BEGIN_FILE_ID.DIZ\n; a\n" + b"x" * 981 + B + b"; b\n",
    "end_straddle": B + b"z" * 985 + b"@END_FILE_ID.DIZ\n; c\n" + E,
    "both_markers": b"; @BEGIN_FILE_ID.DIZ @END_FILE_ID.DIZ\n; a\n" + E,
    "near_misses": b"".join(b"n%d @BEGIN_FILE_ID.DI @begin_file_id.diz\n" % i for i in range(50)),
    "cp437": B + b"; \xda\xc4\xc4\xbf \x1a\n" + E,
    "full": B + b"".join(b"; " + b"f" * 97 + b"\n" for _ in range(52)) + E,
}
sizes = [b"\x00\x00", b"\x10\x00", b"\xe6\x03", b"\xff\xff"]  # 1, 17, 999, default
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for i, (name, body) in enumerate(sorted(seeds.items())):
    with open(os.path.join(here, name), "wb") as f:
        f.write(sizes[i % len(sizes)] + body)
