#!/usr/bin/env python3
"""A mutation check for dizdig's C++ sources.

It makes small faults of the kinds real bugs take (a comparison flipped, an
operand of && dropped, an errno swapped, a constant moved by one, a call's
result ignored, a statement removed, a flag dropped from a mask), builds each
one in a worktree of its own, runs the suite, and prints each fault the suite
lets through. See README.md beside it.
"""

import argparse
import bisect
import concurrent.futures
import contextlib
import fcntl
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_EQUIVALENTS = os.path.join(HERE, "equivalent.txt")
LOCK_FILE = "/tmp/dizdig-mutation.lock"

# ---------------------------------------------------------------- tokens


@dataclass
class Token:
    kind: str  # "id", "num", "str", "punct"
    text: str
    start: int
    end: int


PUNCTS = sorted(
    """>>= <<= <=> ->* ... :: -> ++ -- << >> <= >= == != && || += -= *= /= %=
    &= |= ^= .* { } [ ] ( ) ; : , . ? ~ ! + - * / % & | ^ = < > #""".split(),
    key=len,
    reverse=True,
)
NUMBER = re.compile(
    r"(0[xX][0-9a-fA-F']+|0[bB][01']+|\d[\d']*(?:\.\d*)?(?:[eE][+-]?\d+)?)"
    r"([uUlLzZfF]*)"
)
IDENT = re.compile(r"[A-Za-z_]\w*")


def tokenize(src):
    """The tokens of `src`, without comments, string and character literals
    (kept as "str" tokens, never mutated) and preprocessor lines."""
    tokens = []
    i = 0
    n = len(src)
    line_start = True
    while i < n:
        c = src[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and src[i] != "\n":
                if src[i] == "\\" and i + 1 < n and src[i + 1] == "\n":
                    i += 2
                    continue
                i += 1
            continue
        line_start = False
        if src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
            continue
        if src.startswith("/*", i):
            j = src.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', src[i:])
        if m:
            close = ")" + m.group(1) + '"'
            j = src.find(close, i + m.end())
            j = n if j < 0 else j + len(close)
            tokens.append(Token("str", src[i:j], i, j))
            i = j
            continue
        m = re.match(r"(?:u8|u|U|L)?(['\"])", src[i:])
        if m and (m.end() == 1 or not IDENT.match(src[i + m.end() - 1:])):
            quote = m.group(1)
            j = i + m.end()
            while j < n and src[j] != quote:
                j += 2 if src[j] == "\\" else 1
            j += 1
            tokens.append(Token("str", src[i:j], i, j))
            i = j
            continue
        if c.isdigit() or (c == "." and i + 1 < n and src[i + 1].isdigit()):
            m = NUMBER.match(src, i)
            if m:
                tokens.append(Token("num", m.group(0), i, m.end()))
                i = m.end()
                continue
        m = IDENT.match(src, i)
        if m:
            tokens.append(Token("id", m.group(0), i, m.end()))
            i = m.end()
            continue
        for p in PUNCTS:
            if src.startswith(p, i):
                tokens.append(Token("punct", p, i, i + len(p)))
                i += len(p)
                break
        else:
            tokens.append(Token("punct", c, i, i + 1))
            i += 1
    return tokens


OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {")": "(", "]": "[", "}": "{"}


def match_brackets(tokens):
    """For each bracket token, the index of its partner."""
    partner = {}
    stack = []
    for k, t in enumerate(tokens):
        if t.kind != "punct":
            continue
        if t.text in OPEN:
            stack.append(k)
        elif t.text in CLOSE and stack:
            j = stack.pop()
            partner[j] = k
            partner[k] = j
    return partner


# ---------------------------------------------------------------- mutants


@dataclass
class Mutant:
    file: str
    operator: str
    start: int  # offsets into the file's text
    end: int
    replacement: str
    line: int = 0
    old_lines: tuple = ()
    new_lines: tuple = ()
    result: str = ""
    detail: str = ""
    failed_tests: list = field(default_factory=list)

    def key(self):
        return (
            self.file,
            self.operator,
            tuple(s.strip() for s in self.old_lines),
            tuple(s.strip() for s in self.new_lines),
        )

    def diff(self):
        out = [f"{self.file}:{self.line}: {self.operator}"]
        out += ["-" + s for s in self.old_lines]
        out += ["+" + s for s in self.new_lines]
        return "\n".join(out)


COMPARISONS = {
    "<": [">=", "<="],
    "<=": [">", "<"],
    ">": ["<=", ">="],
    ">=": ["<", ">"],
    "==": ["!="],
    "!=": ["=="],
}

# An errno constant and the others that the same calls can give instead.
# Pairs that are one value on Linux (EAGAIN and EWOULDBLOCK, EOPNOTSUPP and
# ENOTSUP) are not swapped.
ERRNOS = {
    "ENOSPC": ["EDQUOT", "EFBIG"],
    "EDQUOT": ["ENOSPC"],
    "EFBIG": ["ENOSPC"],
    "EINTR": ["EAGAIN"],
    "EAGAIN": ["EINTR", "ENXIO"],
    "ENXIO": ["EAGAIN"],
    "EOPNOTSUPP": ["ENOSYS", "EINVAL"],
    "ENOTSUP": ["ENOSYS", "EINVAL"],
    "ENOSYS": ["EOPNOTSUPP", "EINVAL"],
    "EINVAL": ["EOPNOTSUPP", "ENOSYS"],
    "ENOENT": ["ENOTDIR"],
    "ENOTDIR": ["ENOENT"],
    "EEXIST": ["ENOENT", "EISDIR"],
    "EISDIR": ["EEXIST"],
    "ELOOP": ["ENOENT"],
    "EACCES": ["EPERM"],
    "EPERM": ["EACCES"],
    "EIO": ["ENOSPC"],
    "ETXTBSY": ["EACCES"],
    "EBADF": ["EINVAL"],
}

CASTS = {
    "static_cast",
    "reinterpret_cast",
    "const_cast",
    "dynamic_cast",
    "sizeof",
    "alignof",
    "decltype",
    "noexcept",
}
DECL_START = {
    "const",
    "constexpr",
    "static",
    "auto",
    "int",
    "unsigned",
    "char",
    "bool",
    "long",
    "short",
    "double",
    "float",
    "struct",
    "class",
    "enum",
    "using",
    "typedef",
    "namespace",
    "template",
    "if",
    "for",
    "while",
    "switch",
    "do",
    "else",
    "case",
    "default",
    "try",
    "catch",
}


def spaced(src, t):
    """Whether the token has white space on both sides, as clang-format puts
    around a binary operator (and never inside a template's brackets)."""
    return (
        t.start > 0
        and src[t.start - 1] in " \n"
        and t.end < len(src)
        and src[t.end] in " \n"
    )


def moved_by_one(text):
    m = NUMBER.fullmatch(text)
    if not m or "." in m.group(1) or "e" in m.group(1).lower() and not \
            m.group(1).lower().startswith("0x"):
        return []
    digits, suffix = m.group(1).replace("'", ""), m.group(2)
    low = digits.lower()
    if low.startswith("0x"):
        value, fmt = int(low, 16), "0x{:x}"
    elif low.startswith("0b"):
        value, fmt = int(low[2:], 2), "0b{:b}"
    elif len(digits) > 1 and digits.startswith("0"):
        value, fmt = int(digits, 8), "0{:o}"
    else:
        value, fmt = int(digits), "{:d}"
    out = [fmt.format(value + 1) + suffix]
    if value > 0:
        out.append(fmt.format(value - 1) + suffix)
    return out


def code_braces(tokens, partner):
    """The indices of the `{` that open blocks of statements (function
    bodies, lambdas, the blocks of if, for, while, else), and for each, the
    kind: "function" or "block"."""
    kinds = {}
    for k, t in enumerate(tokens):
        if t.text != "{" or t.kind != "punct" or k == 0:
            continue
        prev = tokens[k - 1]
        if prev.text in ("else", "do", "try"):
            kinds[k] = "block"
        elif prev.text in ("{", ";", "}") and enclosing_code(k, kinds, tokens, partner):
            kinds[k] = "block"
        elif prev.text == ")" and (k - 1) in partner:
            opener = partner[k - 1]
            before = tokens[opener - 1].text if opener > 0 else ""
            if before in ("if", "for", "while", "switch", "catch"):
                kinds[k] = "block"
            else:
                kinds[k] = "function"
        elif prev.text in ("const", "noexcept", "override", "final", "mutable"):
            kinds[k] = "function"
    return kinds


def enclosing_code(k, kinds, tokens, partner):
    depth = 0
    for j in range(k - 1, -1, -1):
        t = tokens[j].text
        if tokens[j].kind != "punct":
            continue
        if t in CLOSE:
            depth += 1
        elif t in OPEN:
            if depth == 0:
                return t == "{" and j in kinds
            depth -= 1
    return False


def innermost_brace(k, tokens):
    depth = 0
    for j in range(k - 1, -1, -1):
        t = tokens[j]
        if t.kind != "punct":
            continue
        if t.text in CLOSE:
            depth += 1
        elif t.text in OPEN:
            if depth == 0:
                return j
            depth -= 1
    return None


def operand_bounds(tokens, partner, k, left, stops):
    """The first (left) or last (right) token index of the operand next to
    the binary operator at `k`, or None when it cannot be told."""
    step = -1 if left else 1
    j = k + step
    last = None
    while 0 <= j < len(tokens):
        t = tokens[j]
        if t.kind == "punct":
            if (left and t.text in CLOSE) or (not left and t.text in OPEN):
                if j not in partner:
                    return None
                last = partner[j]
                j = partner[j] + step
                continue
            if t.text in OPEN or t.text in CLOSE or t.text in stops:
                break
        elif t.text == "return":
            break
        last = j
        j += step
    return last


def mutants_of(path, src):
    tokens = tokenize(src)
    partner = match_brackets(tokens)
    kinds = code_braces(tokens, partner)
    found = []

    def add(op, start, end, text):
        found.append(Mutant(path, op, start, end, text))

    # Lines that hold a static_assert are left as they are.
    skip = set()
    for k, t in enumerate(tokens):
        if t.text == "static_assert" and k + 1 < len(tokens) and (k + 1) in partner:
            skip.update(range(k, partner[k + 1] + 1))

    for k, t in enumerate(tokens):
        if k in skip or t.kind == "str":
            continue
        x = t.text
        # A comparison flipped, or made strict or loose.
        if t.kind == "punct" and x in COMPARISONS and spaced(src, t):
            for y in COMPARISONS[x]:
                add("comparison", t.start, t.end, y)
        # && and || swapped, and one operand dropped.
        if t.kind == "punct" and x in ("&&", "||") and spaced(src, t):
            add("logical", t.start, t.end, "||" if x == "&&" else "&&")
            stops = {"||", "?", ":", ",", ";", "=", "return"}
            if x == "&&":
                stops.add("&&")
            first = operand_bounds(tokens, partner, k, True, stops)
            last = operand_bounds(tokens, partner, k, False, stops)
            if first is not None and k + 1 < len(tokens):
                add("operand", tokens[first].start, tokens[k + 1].start, "")
            if last is not None:
                add("operand", tokens[k - 1].end, tokens[last].end, "")
        # A flag dropped from a mask.
        if t.kind == "punct" and x == "|" and spaced(src, t):
            for left in (True, False):
                end = operand_bounds(tokens, partner, k, left, set(PUNCTS) - {"::"})
                if end is None:
                    continue
                span = tokens[end:k] if left else tokens[k + 1:end + 1]
                if not all(s.kind == "id" or s.text == "::" for s in span):
                    continue
                if left:
                    add("mask", tokens[end].start, tokens[k + 1].start, "")
                else:
                    add("mask", tokens[k - 1].end, tokens[end].end, "")
        # A negation dropped.
        if t.kind == "punct" and x == "!":
            add("negation", t.start, t.end, "")
        # An errno swapped for another the same call can give.
        if t.kind == "id" and x in ERRNOS:
            for y in ERRNOS[x]:
                add("errno", t.start, t.end, y)
        # An integer constant or an offset moved by one.
        if t.kind == "num":
            for y in moved_by_one(x):
                add("constant", t.start, t.end, y)
        # A condition negated, or the call in it ignored.
        if (
            t.kind == "id"
            and x in ("if", "while")
            and k + 1 < len(tokens)
            and tokens[k + 1].text == "("
            and (k + 1) in partner
            and not (k > 0 and tokens[k - 1].text == "}" and x == "while")
        ):
            o, c = k + 1, partner[k + 1]
            inner = src[tokens[o].end:tokens[c].start]
            add("negate", tokens[o].end, tokens[c].start, "!(" + inner + ")")
            if has_call(tokens, o + 1, c):
                add("ignored", tokens[o].end, tokens[c].start, "false")
        # An assigned call's result ignored.
        if t.kind == "punct" and x == "=" and innermost_kind(k, tokens, kinds) is not None:
            j = k + 1
            while j < len(tokens) and tokens[j].text not in (";", ",", ")", "}", "]"):
                if tokens[j].text in OPEN:
                    if tokens[j].text == "{" or j not in partner:
                        break
                    j = partner[j]
                j += 1
            if (
                j < len(tokens)
                and tokens[j].text == ";"
                and tokens[k + 1].text != "["
                and has_call(tokens, k + 1, j)
            ):
                inner = src[tokens[k + 1].start:tokens[j - 1].end]
                add("ignored", tokens[k + 1].start, tokens[j - 1].end,
                    "(" + inner + ", 0)")

    # Statements removed: expressions, early returns, continue and break.
    for k, t in enumerate(tokens):
        if k in skip or k == 0:
            continue
        prev = tokens[k - 1].text
        if prev not in ("{", ";", "}"):
            continue
        brace = innermost_brace(k, tokens)
        if brace is None or brace not in kinds:
            continue
        if prev == "}" and (k - 1) in partner and partner[k - 1] not in kinds:
            continue  # the end of a brace initialiser: not a statement's start
        if prev == ";" and in_parens(k, tokens, brace):
            continue  # inside a for's header
        if t.text in DECL_START or t.text in ("{", "}", ";"):
            continue
        j = k
        while j < len(tokens) and tokens[j].text != ";":
            if tokens[j].text in OPEN:
                if tokens[j].text == "{" or j not in partner:
                    j = None
                    break
                j = partner[j]
            elif tokens[j].text in CLOSE:
                j = None
                break
            j += 1
        if j is None or j >= len(tokens):
            continue
        if t.text == "return":
            if kinds[brace] == "function" and tokens[j + 1].text == "}":
                continue  # the function's last return
            op = "return"
        elif t.text in ("continue", "break"):
            op = t.text
        else:
            if is_declaration(tokens[k:j]):
                continue
            op = "statement"
        add(op, t.start, tokens[j].end, "")

    return finish(path, src, found)


def innermost_kind(k, tokens, kinds):
    b = innermost_brace(k, tokens)
    return kinds.get(b) if b is not None else None


def in_parens(k, tokens, brace):
    depth = 0
    for j in range(k - 1, brace, -1):
        t = tokens[j].text
        if t == ")":
            depth += 1
        elif t == "(":
            if depth == 0:
                return True
            depth -= 1
    return False


def has_call(tokens, lo, hi):
    for j in range(lo, hi):
        if tokens[j].text == "(" and j > lo:
            before = tokens[j - 1]
            if before.kind == "id" and before.text not in CASTS and before.text not in DECL_START:
                return True
            if before.text == ">":  # a template's call, as std::max<T>(...)
                depth, i = 0, j - 1
                while i > lo:
                    if tokens[i].text == ">":
                        depth += 1
                    elif tokens[i].text == "<":
                        depth -= 1
                        if depth == 0:
                            break
                    i -= 1
                if i > lo and tokens[i - 1].text not in CASTS:
                    return True
    return False


def is_declaration(span):
    """Whether the statement reads as `Type name ...`: two names in a row
    before the first (, =, { or [."""
    prev = None
    for t in span:
        if t.text in ("(", "=", "{", "[", "+=", "-=", "++", "--", "<<", ">>"):
            return False
        if t.kind == "id" and prev is not None and (
            prev.kind == "id" or prev.text in (">", "*", "&", "&&")
        ):
            return True
        prev = t
    return False


def finish(path, src, found):
    """Fills in each mutant's lines, drops those that change nothing or
    repeat another, and orders them by place."""
    starts = [0]
    for m in re.finditer("\n", src):
        starts.append(m.end())
    seen = set()
    out = []
    for m in found:
        new_src = src[:m.start] + m.replacement + src[m.end:]
        if new_src == src or new_src in seen:
            continue
        seen.add(new_src)
        first = bisect.bisect_right(starts, m.start) - 1
        last = bisect.bisect_right(starts, max(m.start, m.end - 1)) - 1
        line_end = src.find("\n", starts[last])
        line_end = len(src) if line_end < 0 else line_end
        old = src[starts[first]:line_end]
        new = src[starts[first]:m.start] + m.replacement + src[m.end:line_end]
        m.line = first + 1
        m.old_lines = tuple(old.split("\n"))
        m.new_lines = tuple(l for l in new.split("\n") if l.strip()) or ("",)
        out.append(m)
    out.sort(key=lambda m: (m.start, m.end, m.operator))
    # Ids that stay stable: the same key twice in one file gets a count.
    count = {}
    for m in out:
        key = m.key()
        count[key] = count.get(key, 0) + 1
        if count[key] > 1:
            m.operator = f"{m.operator}#{count[key]}"
    return out


# ---------------------------------------------------------------- equivalents


def read_equivalents(path):
    """Entries of the list: a header `file: operator` (a line number after
    the file is allowed and ignored), the `-` and `+` lines, and a `=` line
    with the reason. Returns {key: reason} and a list of problems."""
    entries = {}
    problems = []
    if not os.path.exists(path):
        return entries, problems
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    cur = None

    def close(at):
        if cur is None:
            return
        if not cur["reason"]:
            problems.append(f"{path}:{at}: an equivalent without a reason")
            return
        key = (cur["file"], cur["op"], tuple(cur["old"]), tuple(cur["new"]))
        entries[key] = cur["reason"]

    for n, raw in enumerate(lines, 1):
        line = raw.rstrip()
        if not line.strip() or line.startswith("#"):
            continue
        m = re.fullmatch(r"(\S+?)(?::\d+)?: (\S+)", line)
        if m and not line.startswith(("-", "+", "=")):
            close(n)
            cur = {"file": m.group(1), "op": m.group(2), "old": [], "new": [], "reason": ""}
            continue
        if cur is None:
            problems.append(f"{path}:{n}: a line outside an entry")
            continue
        if line.startswith("-"):
            cur["old"].append(line[1:].strip())
        elif line.startswith("+"):
            cur["new"].append(line[1:].strip())
        elif line.startswith("="):
            cur["reason"] = line[1:].strip()
        else:
            problems.append(f"{path}:{n}: not understood: {line}")
    close(len(lines))
    return entries, problems


# ---------------------------------------------------------------- running


def run(cmd, cwd=None, timeout=None, env=None):
    """Runs `cmd` in a process group of its own; on the time limit the whole
    group is killed. Returns (status or None on timeout, output)."""
    proc = subprocess.Popen(
        cmd,
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
        text=True,
        errors="replace",
    )
    with LIVE_LOCK:
        LIVE.add(proc.pid)
    try:
        out, _ = proc.communicate(timeout=timeout)
        return proc.returncode, out
    except subprocess.TimeoutExpired:
        kill_group(proc.pid)
        out, _ = proc.communicate()
        return None, out
    finally:
        with LIVE_LOCK:
            LIVE.discard(proc.pid)


LIVE = set()  # process groups running now
LIVE_LOCK = threading.Lock()
STOP = threading.Event()  # set on an interruption: workers take no more
KILLERS = set()  # the tests that have caught a mutant: they run first
KILLERS_LOCK = threading.Lock()


def interrupted(_signum, _frame):
    raise KeyboardInterrupt


def kill_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


FAILED_LINE = re.compile(r"^\s*\d+ - (\S+) \((.*)\)\s*$")


def failed_tests(output):
    names = []
    on = False
    for line in output.splitlines():
        if line.startswith("The following tests FAILED"):
            on = True
            continue
        if on:
            m = FAILED_LINE.match(line)
            if m:
                names.append((m.group(1), m.group(2)))
            elif line.strip():
                on = False
    return names


class Worker:
    def __init__(self, n, args, repo, scratch):
        self.n = n
        self.args = args
        self.repo = repo
        self.tree = os.path.join(scratch, f"w{n}")
        self.build = os.path.join(self.tree, "build", "mutation")

    def log(self, text):
        if self.args.verbose:
            print(f"[w{self.n}] {text}", file=sys.stderr, flush=True)

    def prepare(self, originals):
        git = ["git", "-C", self.repo]
        subprocess.run(git + ["worktree", "add", "--detach", "--quiet", self.tree, "HEAD"],
                       check=True)
        diff = subprocess.run(git + ["diff", "--binary", "HEAD"], check=True,
                              capture_output=True).stdout
        if diff:
            subprocess.run(["git", "-C", self.tree, "apply", "--whitespace=nowarn"],
                           input=diff, check=True)
        untracked = subprocess.run(
            git + ["ls-files", "-z", "--others", "--exclude-standard"],
            check=True, capture_output=True, text=True).stdout.split("\0")
        for rel in filter(None, untracked):
            dst = os.path.join(self.tree, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy2(os.path.join(self.repo, rel), dst)
        for rel, text in originals.items():
            with open(os.path.join(self.tree, rel), encoding="utf-8") as f:
                if f.read() != text:
                    raise RuntimeError(f"w{self.n}: {rel} differs from the tree's")
        status, out = run(["cmake", "--preset", "release", "-B", self.build,
                           "-DDIZDIG_WERROR=OFF"], cwd=self.tree)
        if status != 0:
            raise RuntimeError(f"w{self.n}: configure failed\n{out}")
        status, out = self.make()
        if status != 0:
            raise RuntimeError(f"w{self.n}: the unmutated tree does not build\n{out}")
        t0 = time.monotonic()
        status, out = self.suite(self.args.baseline_timeout)
        took = time.monotonic() - t0
        if status != 0:
            raise RuntimeError(
                f"w{self.n}: the unmutated suite fails or hangs; stopping\n{out[-4000:]}")
        return took

    def make(self):
        return run(["cmake", "--build", self.build, "-j", str(self.args.build_jobs)],
                   timeout=self.args.build_timeout)

    def ctest_cmd(self, regex=None, first=None, after=None):
        """ctest for one test alone (`regex`), or the suite: the tests named
        in `first`, or all but them (`after`), or all."""
        cmd = ["ctest", "--test-dir", self.build,
               "--timeout", str(int(self.args.timeout or self.args.baseline_timeout))]
        if regex:
            return cmd + ["--no-tests=error", "-R", regex]
        cmd += ["-j", str(self.args.test_jobs), "--stop-on-failure"]
        named = "^(" + "|".join(re.escape(n) for n in first or after or []) + ")$"
        include = [self.args.tests] if self.args.tests else []
        exclude = [self.args.exclude] if self.args.exclude else []
        if first:
            include = [named]
            cmd.append("--no-tests=error")
        elif after:
            exclude.append(named)
            cmd.append("--no-tests=ignore")
        else:
            cmd.append("--no-tests=error")
        if include:
            cmd += ["-R", include[0]]
        if exclude:
            cmd += ["-E", "|".join(f"({e})" for e in exclude)]
        return cmd

    def suite(self, limit):
        """Runs the suite within `limit` seconds: first the tests that have
        caught a mutant in this check, then the rest, so that a mutant that
        one of them catches is told quickly."""
        with KILLERS_LOCK:
            first = sorted(KILLERS)
        if not first:
            return run(self.ctest_cmd(), timeout=limit)
        deadline = time.monotonic() + limit
        status, out = run(self.ctest_cmd(first=first), timeout=limit)
        if status != 0:
            return status, out
        left = deadline - time.monotonic()
        if left <= 0:
            return None, out
        status, rest = run(self.ctest_cmd(after=first), timeout=left)
        return status, out + rest

    def write(self, rel, text):
        path = os.path.join(self.tree, rel)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def test(self, mutant, original):
        mutated = original[:mutant.start] + mutant.replacement + original[mutant.end:]
        self.write(mutant.file, mutated)
        try:
            status, out = self.make()
            if status != 0:
                mutant.result = "did not build"
                mutant.detail = "timeout" if status is None else ""
                return
            status, out = self.suite(self.args.timeout)
            if status is None:
                mutant.result = "caught"
                mutant.detail = "timeout"
                return
            if status == 0:
                mutant.result = "survived"
                return
            failing = failed_tests(out)
            if not failing:
                mutant.result = "caught"
                mutant.detail = "ctest failed"
                return
            mutant.failed_tests = [name for name, _ in failing]
            # A failure counts only if it comes again when the test runs
            # alone, one rerun at a time machine-wide.
            with open(LOCK_FILE, "a") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                try:
                    for name, why in failing:
                        regex = "^" + re.escape(name) + "$"
                        status, _ = run(self.ctest_cmd(regex),
                                        timeout=self.args.timeout)
                        if status != 0:
                            with KILLERS_LOCK:
                                KILLERS.add(name)
                            mutant.result = "caught"
                            mutant.detail = "timeout" if status is None or \
                                why == "Timeout" else name
                            return
                finally:
                    fcntl.flock(lock, fcntl.LOCK_UN)
            mutant.result = "flaky"
            mutant.detail = ", ".join(mutant.failed_tests)
        finally:
            self.write(mutant.file, original)
            self.reap()

    def reap(self):
        """Kills, by PID, what a fault's suite left running: the processes
        whose program lies in this worker's tree. A test starts the tool in
        a session of its own, so a mutant that spins outlives a suite that
        was killed at its time limit, and would take a core for good."""
        root = os.path.realpath(self.tree) + os.sep
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                program = os.readlink(f"/proc/{entry}/exe")
            except OSError:
                continue
            if program.startswith(root):
                try:
                    os.kill(int(entry), signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def remove(self):
        subprocess.run(["git", "-C", self.repo, "worktree", "remove", "--force", self.tree],
                       capture_output=True)


def on_each(workers, fn):
    """Runs `fn` on each worker in a thread of its own and returns the
    results. It waits in short steps, so that a signal is taken at once;
    then the workers take nothing more and what they run is killed."""
    pool = concurrent.futures.ThreadPoolExecutor(len(workers))
    futures = [pool.submit(fn, w) for w in workers]
    try:
        while not all(f.done() for f in futures):
            time.sleep(0.5)
    except BaseException:
        STOP.set()
        while not all(f.done() for f in futures):
            with LIVE_LOCK:
                for pid in list(LIVE):
                    kill_group(pid)
            time.sleep(0.2)
        raise
    finally:
        pool.shutdown(wait=True)
    return [f.result() for f in futures]


def diff_lines(repo, base, files):
    """The lines that `git diff BASE` adds, by file."""
    out = subprocess.run(["git", "-C", repo, "diff", "-U0", "--no-color", base, "--"] + files,
                         check=True, capture_output=True, text=True).stdout
    lines = {}
    cur = None
    for line in out.splitlines():
        if line.startswith("+++ "):
            cur = line[6:] if line.startswith("+++ b/") else None
            if cur is not None:
                lines.setdefault(cur, set())
        elif line.startswith("@@") and cur is not None:
            m = re.search(r"\+(\d+)(?:,(\d+))?", line)
            start, count = int(m.group(1)), int(m.group(2) or "1")
            lines[cur].update(range(start, start + count))
    return lines


def main():
    p = argparse.ArgumentParser(
        description="Mutation check: faults put into C++ sources one at a time, each "
        "built and run against the suite.")
    p.add_argument("files", nargs="*", help="files to mutate whole (paths from the tree's root)")
    p.add_argument("--diff", metavar="BASE",
                   help="mutate only the lines that `git diff BASE` adds (in FILES, or in src/)")
    p.add_argument("-j", "--jobs", type=int, default=3, help="workers (default 3)")
    p.add_argument("--build-jobs", type=int, default=2, help="make -j per worker (default 2)")
    p.add_argument("--test-jobs", type=int, default=2, help="ctest -j per worker (default 2)")
    p.add_argument("--timeout", type=float, default=None,
                   help="time limit of a mutant's suite in seconds (default: 3 times the "
                   "unmutated suite's time, at least 60)")
    p.add_argument("--baseline-timeout", type=float, default=900)
    p.add_argument("--build-timeout", type=float, default=600)
    p.add_argument("--tests", metavar="REGEX", help="run only the tests that match (ctest -R)")
    p.add_argument("--exclude", metavar="REGEX", help="leave out the tests that match (ctest -E)")
    p.add_argument("--equivalents", default=DEFAULT_EQUIVALENTS,
                   help="the list of equivalent mutants (default: equivalent.txt beside this script)")
    p.add_argument("--operators", help="only these operators, comma-separated")
    p.add_argument("--lines", help="only mutants starting on these lines, as 10-20,33")
    p.add_argument("--survivors", metavar="FILE",
                   help="write each survivor into FILE as it is found, and the report at the end")
    p.add_argument("--list", action="store_true", help="print the mutants and stop")
    p.add_argument("--scratch", help="where the worktrees go (default: a new folder in $TMPDIR)")
    p.add_argument("--keep", action="store_true", help="keep the worktrees")
    p.add_argument("-v", "--verbose", action="store_true", help="print each mutant's result")
    args = p.parse_args()

    repo = subprocess.run(["git", "-C", HERE, "rev-parse", "--show-toplevel"], check=True,
                          capture_output=True, text=True).stdout.strip()
    files = [os.path.relpath(os.path.abspath(f), repo) if os.path.exists(f) else f
             for f in args.files]
    wanted = None
    if args.diff:
        wanted = diff_lines(repo, args.diff, files or ["src"])
        files = sorted(f for f in wanted if f.endswith((".cc", ".h")))
    if not files:
        p.error("no file to mutate")

    only_lines = None
    if args.lines:
        only_lines = set()
        for part in args.lines.split(","):
            a, _, b = part.partition("-")
            only_lines.update(range(int(a), int(b or a) + 1))

    originals = {}
    mutants = []
    for rel in files:
        with open(os.path.join(repo, rel), encoding="utf-8") as f:
            originals[rel] = f.read()
        for m in mutants_of(rel, originals[rel]):
            span = set(range(m.line, m.line + len(m.old_lines)))
            if wanted is not None and not span & wanted.get(rel, set()):
                continue
            if only_lines is not None and m.line not in only_lines:
                continue
            if args.operators and m.operator.split("#")[0] not in args.operators.split(","):
                continue
            mutants.append(m)

    equivalents, problems = read_equivalents(args.equivalents)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 2

    if args.list:
        for m in mutants:
            print(m.diff())
        print(f"{len(mutants)} mutants", file=sys.stderr)
        return 0

    # SIGTERM stops the check as Ctrl-C does: workers are killed, trees removed.
    signal.signal(signal.SIGTERM, interrupted)
    if args.survivors:
        with open(args.survivors, "w", encoding="utf-8") as f:
            f.write(f"# Survivors of the mutation check over {', '.join(files)}, as found;\n"
                    "# the report replaces this list when the check ends.\n")
    scratch = args.scratch or tempfile.mkdtemp(prefix="dizdig-mutation.")
    os.makedirs(scratch, exist_ok=True)
    print(f"{len(mutants)} mutants of {', '.join(files)}; {args.jobs} workers in {scratch}",
          file=sys.stderr, flush=True)
    workers = [Worker(n, args, repo, scratch) for n in range(args.jobs)]
    started = time.monotonic()
    status = 2
    try:
        baselines = on_each(workers, lambda w: w.prepare(originals))
        slowest = max(baselines)
        if args.timeout is None:
            args.timeout = max(60.0, 3 * slowest)
        print(f"unmutated suite: {slowest:.0f} s at most; a mutant's limit {args.timeout:.0f} s",
              file=sys.stderr, flush=True)
        todo = queue.Queue()
        for m in mutants:
            todo.put(m)
        done = [0]
        done_lock = threading.Lock()
        file_started = {}
        file_ended = {}

        def work(w):
            while not STOP.is_set():
                try:
                    m = todo.get_nowait()
                except queue.Empty:
                    return
                t0 = time.monotonic()
                with done_lock:
                    file_started.setdefault(m.file, t0)
                w.test(m, originals[m.file])
                if m.result == "survived" and m.key() in equivalents:
                    m.result = "equivalent"
                with done_lock:
                    if m.result == "survived" and args.survivors:
                        with open(args.survivors, "a", encoding="utf-8") as f:
                            f.write(m.diff() + "\n")
                    file_ended[m.file] = time.monotonic()
                    done[0] += 1
                    print(f"[{done[0]}/{len(mutants)}] {m.file}:{m.line} {m.operator}: "
                          f"{m.result}{' (' + m.detail + ')' if m.detail else ''}"
                          f" {time.monotonic() - t0:.0f} s",
                          file=sys.stderr, flush=True)

        on_each(workers, work)
        wall = time.monotonic() - started
        whole = not (args.diff or args.lines or args.operators)
        # The list as it is now: entries added while the check ran count.
        equivalents, problems = read_equivalents(args.equivalents)
        for problem in problems:
            print(problem, file=sys.stderr)
        for m in mutants:
            if m.result in ("survived", "equivalent"):
                m.result = "equivalent" if m.key() in equivalents else "survived"
        if args.survivors:
            with open(args.survivors, "w", encoding="utf-8") as f:
                with contextlib.redirect_stdout(f):
                    report(files, mutants, equivalents, file_started, file_ended, started, wall,
                   whole)
        status = report(files, mutants, equivalents, file_started, file_ended, started, wall,
                   whole)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        STOP.set()
        with LIVE_LOCK:
            for pid in list(LIVE):
                kill_group(pid)
        status = 130
    except RuntimeError as e:
        print(e, file=sys.stderr)
        status = 2
    finally:
        if not args.keep:
            for w in workers:
                w.remove()
            shutil.rmtree(scratch, ignore_errors=True)
            subprocess.run(["git", "-C", repo, "worktree", "prune"], capture_output=True)
    return status


def report(files, mutants, equivalents, file_started, file_ended, started, wall, whole):
    survivors = [m for m in mutants if m.result == "survived"]
    flaky = [m for m in mutants if m.result == "flaky"]
    if survivors:
        print("\nSurvivors (add a row, or list the mutant in the equivalents with a reason):")
        for m in survivors:
            print(m.diff())
    if flaky:
        print("\nFlaky (a failure that did not come again alone; neither caught nor survived):")
        for m in flaky:
            print(m.diff())
            print(f"  failed together: {m.detail}")
    used = {m.key() for m in mutants if m.result == "equivalent"}
    # Stale entries can be told only by a run over whole files.
    stale = [k for k in equivalents if k[0] in files and k not in used] if whole else []
    if stale:
        print("\nListed as equivalent but not made, or caught now (stale entries):")
        for k in stale:
            print(f"{k[0]}: {k[1]}\n" + "\n".join("- " + s for s in k[2]) + "\n"
                  + "\n".join("+ " + s for s in k[3]))
    print("\nSummary:")
    for rel in files:
        ms = [m for m in mutants if m.file == rel]
        caught = [m for m in ms if m.result == "caught"]
        by_time = [m for m in caught if m.detail == "timeout"]
        took = file_ended.get(rel, started) - file_started.get(rel, started)
        print(f"{rel}: made {len(ms)}, caught {len(caught)} (by timeout {len(by_time)}), "
              f"equivalent {sum(m.result == 'equivalent' for m in ms)}, "
              f"survived {sum(m.result == 'survived' for m in ms)}, "
              f"flaky {sum(m.result == 'flaky' for m in ms)}, "
              f"did not build {sum(m.result == 'did not build' for m in ms)}, "
              f"wall {took:.0f} s")
    print(f"total wall time {wall:.0f} s (with the set-up of the workers)")
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
