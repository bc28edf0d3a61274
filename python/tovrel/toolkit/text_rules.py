"""The engine's text rules restated in plain Python.

Everything here mirrors what `tovrel_native` does to texts, so that training data,
the PyTorch reference and the engine see exactly the same token ids:

* `Tokenizer`: the vocabulary text (one piece per line, optional tab and score),
  `encode_text` (score merging or longest match, byte fallback), `piece_text`,
  `decode_ids`.
* `to_snake_case`, `parse_tools`, `rename_tool_names`, `restore_tool_names`,
  `compact_json`: the tool scanner and the name rewriting around generation.
* `ToolCallConstraint`: the byte-driven grammar that masks logits while a tool name
  or an argument key is written.
* `encoder_input`: the encoder ids of one request (query, separator, tools text).
"""

from __future__ import annotations

import heapq
import math
import re
import struct
from dataclasses import dataclass, field
from decimal import Decimal

from .unicode_props import is_alphabetic, is_lowercase, is_numeric, is_uppercase

WORD_MARKER = "\u2581"
END_ID = 1
UNK_ID = 3
PREFIX_ID = 4
SEPARATOR_ID = 5
DISALLOWED_BIAS = struct.unpack("<f", bytes.fromhex("286b6ece"))[0]  # -1.0e9 as f32

_WHITE = frozenset(
    [chr(c) for c in range(0x09, 0x0E)]
    + [chr(c) for c in (0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000)]
    + [chr(c) for c in range(0x2000, 0x200B)]
)
_FLOAT_RE = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")
_SPECIAL_RE = re.compile(r"[+-]?(?:inf|infinity|nan)\Z", re.IGNORECASE)


def _f32(x: float) -> float:
    """Nearest 32-bit float (infinite when out of range)."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def is_white(c: str) -> bool:
    return c in _WHITE


def strip_white(s: str) -> str:
    a, b = 0, len(s)
    while a < b and s[a] in _WHITE:
        a += 1
    while b > a and s[b - 1] in _WHITE:
        b -= 1
    return s[a:b]


def _f32_bits(x: float) -> int:
    return struct.unpack("<I", struct.pack("<f", x))[0]


def _f32_of_bits(bits: int) -> float:
    """The f32 with these bits; 0x7F800000 (infinity) stands for 2**128, the value
    that rounding to nearest measures overflow against."""
    return 2.0**128 if bits == 0x7F800000 else struct.unpack("<f", struct.pack("<I", bits))[0]


def _decimal_to_f32(t: str) -> float:
    """The f32 nearest to the exact value of the decimal text t (ties to even),
    rounded once as strtof does. Going through a double first rounds twice; that
    differs only when the double lands exactly halfway between two f32s, and then
    the exact text decides the side."""
    d = float(t)
    a = abs(d)
    f = _f32(a)
    if f == a or math.isinf(a):
        return math.copysign(f, d)
    bits = _f32_bits(f)
    lo, hi = (bits - 1, bits) if f > a else (bits, bits + 1)
    mid = (_f32_of_bits(lo) + _f32_of_bits(hi)) / 2  # exact: both have 24-bit significands
    if a == mid:
        exact = Decimal(t).copy_abs()  # exact (abs() would round to the context precision)
        if exact != Decimal(mid):
            f = _f32_of_bits(hi if exact > Decimal(mid) else lo)
            f = math.inf if f == 2.0**128 else f
    return math.copysign(f, d)


def parse_f32(text: str) -> float | None:
    """The engine's number syntax (no surrounding blanks): optional sign, digits with
    an optional point and exponent, or inf, infinity, nan in any case; None otherwise."""
    if _FLOAT_RE.match(text):
        return _decimal_to_f32(text)
    if _SPECIAL_RE.match(text):
        return float(text.lower().replace("infinity", "inf"))
    return None


def parse_score(text: str) -> float:
    """A vocabulary score: the text after the tab, blanks around it ignored; 0 when unreadable."""
    v = parse_f32(strip_white(text))
    return 0.0 if v is None else v


def split_vocab_lines(text: str) -> list[str]:
    if text == "":
        return []
    parts = text.split("\n")
    ended = text.endswith("\n")
    if ended:
        parts = parts[:-1]
    out = []
    for i, p in enumerate(parts):
        followed_by_lf = ended or i < len(parts) - 1
        if followed_by_lf and p.endswith("\r"):
            p = p[:-1]
        out.append(p)
    return out


def normalize(text: str) -> str:
    """Leading/trailing whitespace removed, marker in front and for every whitespace run."""
    t = strip_white(text)
    if not t:
        return ""
    out = [WORD_MARKER]
    in_white = False
    for c in t:
        if c in _WHITE:
            if not in_white:
                out.append(WORD_MARKER)
            in_white = True
        else:
            out.append(c)
            in_white = False
    return "".join(out)


def char_class(c: str) -> str:
    """Character classes that the bundled vocabularies never join inside one piece."""
    if c == WORD_MARKER:
        return "m"
    if c.isdigit():
        return "d"
    if c.isalpha():
        return "a"
    return "p"


def split_runs(norm: str) -> list[str]:
    """Splits a normalised text into runs of one class; markers and digits stand alone."""
    runs: list[str] = []
    cur = ""
    cur_cls = ""
    for c in norm:
        k = char_class(c)
        if k == cur_cls and k not in ("m", "d"):
            cur += c
        else:
            if cur:
                runs.append(cur)
            cur, cur_cls = c, k
    if cur:
        runs.append(cur)
    return runs


class Tokenizer:
    def __init__(self, vocab_text: str):
        self.pieces: list[str] = []
        scores: list[float] = []
        self.piece_ids: dict[str, int] = {}
        self.max_piece_len = 0
        any_tab = False
        for line in split_vocab_lines(vocab_text):
            if "\t" in line:
                any_tab = True
                piece, rest = line.split("\t", 1)
                score = parse_score(rest)
            else:
                piece, score = line, 0.0
            self.max_piece_len = max(self.max_piece_len, len(piece.encode("utf-8")))
            self.piece_ids[piece] = len(self.pieces)
            self.pieces.append(piece)
            scores.append(score)
        self.scores = scores if any_tab else []
        self._cache: dict[str, tuple[int, ...]] = {}
        self._runs_independent = bool(self.scores) and self._check_runs_independent()

    @classmethod
    def from_file(cls, path) -> "Tokenizer":
        with open(path, "rb") as f:
            return cls(f.read().decode("utf-8"))

    @property
    def piece_count(self) -> int:
        return len(self.pieces)

    def _mergeable_score(self, text: str):
        i = self.piece_ids.get(text)
        if i is None:
            return None
        s = self.scores[i]
        if math.isnan(s) or s == -math.inf:
            return None
        return s

    def _check_runs_independent(self) -> bool:
        # Runs can be encoded one by one when no mergeable piece spans two runs.
        for p in self.piece_ids:
            if len(p) < 2 or self._mergeable_score(p) is None:
                continue
            if len(split_runs(p)) != 1:
                return False
        return True

    def _byte_fallback(self, b: int) -> int:
        return self.piece_ids.get("<0x%02X>" % b, UNK_ID)

    def _merge(self, text: str) -> list[int]:
        # Initial symbols: characters with a piece, else one byte token per byte.
        syms: list[list] = []  # [text, id]
        for c in text:
            i = self.piece_ids.get(c)
            if i is not None:
                syms.append([c, i])
            else:
                for b in c.encode("utf-8"):
                    t = "<0x%02X>" % b
                    syms.append([t, self._byte_fallback(b)])
        n = len(syms)
        if n < 2:
            return [s[1] for s in syms]
        prev = list(range(-1, n - 1))
        nxt = list(range(1, n + 1))
        nxt[-1] = -1
        alive = [True] * n
        heap: list = []

        def push(a):
            b = nxt[a]
            if b < 0:
                return
            s = self._mergeable_score(syms[a][0] + syms[b][0])
            if s is not None:
                heapq.heappush(heap, (-s, a, b, syms[a][0], syms[b][0]))

        for a in range(n - 1):
            push(a)
        while heap:
            _, a, b, ta, tb = heapq.heappop(heap)
            if not (alive[a] and alive[b] and nxt[a] == b and syms[a][0] == ta and syms[b][0] == tb):
                continue
            t = ta + tb
            syms[a] = [t, self.piece_ids[t]]
            alive[b] = False
            nb = nxt[b]
            nxt[a] = nb
            if nb >= 0:
                prev[nb] = a
            if prev[a] >= 0:
                push(prev[a])
            push(a)
        out = []
        i = 0
        while i >= 0:
            out.append(syms[i][1])
            i = nxt[i]
        return out

    def _longest_match(self, norm: str) -> list[int]:
        data = norm.encode("utf-8")
        n = len(data)
        out = []
        p = 0

        def cont(x):
            return (x & 0xC0) == 0x80

        while p < n:
            e = min(p + self.max_piece_len, n)
            if e < n:
                while e > p and cont(data[e]):
                    e -= 1
            matched = False
            while e > p:
                chunk = data[p:e]
                try:
                    s = chunk.decode("utf-8")
                    i = self.piece_ids.get(s)
                except UnicodeDecodeError:
                    i = None
                if i is not None:
                    out.append(i)
                    p = e
                    matched = True
                    break
                e -= 1
                while e > p and cont(data[e]):
                    e -= 1
            if not matched:
                out.append(self._byte_fallback(data[p]))
                p += 1
        return out

    def encode_text(self, text: str) -> list[int]:
        norm = normalize(text)
        if not norm:
            return []
        if not self.scores:
            return self._longest_match(norm)
        if not self._runs_independent:
            return self._merge(norm)
        out: list[int] = []
        cache = self._cache
        for run in split_runs(norm):
            ids = cache.get(run)
            if ids is None:
                ids = tuple(self._merge(run))
                if len(cache) < 500000:
                    cache[run] = ids
            out.extend(ids)
        return out

    def encode_text_plain(self, text: str) -> list[int]:
        """The same result as `encode_text`, always merging over the whole text."""
        norm = normalize(text)
        if not norm:
            return []
        return self._merge(norm) if self.scores else self._longest_match(norm)

    def piece_text(self, i: int) -> str:
        return self.pieces[i].replace(WORD_MARKER, " ")

    def decode_ids(self, ids) -> str:
        s = "".join(self.piece_text(i) for i in ids if 0 <= i < len(self.pieces))
        k = 0
        while k < len(s) and s[k] in _WHITE:
            k += 1
        return s[k:]


# ---------------------------------------------------------------- tool scanner

_SEP_CHARS = "\t\n\x0c\r ,"


def _is_alnum(c: str) -> bool:
    if c < "\x80":
        return "a" <= c <= "z" or "A" <= c <= "Z" or "0" <= c <= "9"
    return is_alphabetic(c) or is_numeric(c)


def _is_upper_letter(c: str) -> bool:
    return "A" <= c <= "Z" or (c >= "\x80" and is_uppercase(c))


def _is_lower_letter(c: str) -> bool:
    return "a" <= c <= "z" or (c >= "\x80" and is_lowercase(c))


def to_snake_case(text: str) -> str:
    """The engine's snake case: runs of other characters and "_" become one "_", an
    upper-case letter after a lower-case letter or digit, or ending an acronym, starts
    a new word; ASCII letters are lowered; trailing "_" dropped. Letters, digits and
    case are the Unicode properties of the engine's tables (tovrel.toolkit.unicode_props)."""
    out: list[str] = []
    sep = False
    prev_upper = False
    n = len(text)
    for i, c in enumerate(text):
        if c == "_" or not _is_alnum(c):
            if out and not sep:
                out.append("_")
                sep = True
            prev_upper = False
            continue
        if _is_upper_letter(c):
            if i > 0 and not sep:
                p = text[i - 1]
                if (
                    _is_lower_letter(p)
                    or ("0" <= p <= "9")
                    or (prev_upper and i + 1 < n and _is_lower_letter(text[i + 1]))
                ):
                    out.append("_")
            out.append(c.lower() if "A" <= c <= "Z" else c)
            prev_upper = True
            sep = False
        else:
            out.append(c)
            prev_upper = False
            sep = False
    s = "".join(out)
    return s.rstrip("_")


def _string_end(t: str, p: int) -> int:
    """p is just after an opening quote; returns the index of the closing quote or len."""
    n = len(t)
    while p < n:
        c = t[p]
        if c == "\\":
            p += 2
            continue
        if c == '"':
            return p
        p += 1
    return n


def _balanced(t: str, p: int, open_c: str = "{", close_c: str = "}") -> int:
    """t[p] == open_c; returns the index after the matching close (or len)."""
    n = len(t)
    depth = 0
    while p < n:
        c = t[p]
        if c == '"':
            p = _string_end(t, p + 1) + 1
            continue
        if c == open_c:
            depth += 1
        elif c == close_c:
            depth -= 1
            if depth == 0:
                return p + 1
        p += 1
    return n


def find_object_value(text: str, key: str):
    pat = '"' + key + '":'
    i = text.find(pat)
    if i < 0:
        return None
    p = i + len(pat)
    while p < len(text) and text[p] in _WHITE:
        p += 1
    if p >= len(text) or text[p] != "{":
        return None
    return text[p : _balanced(text, p)]


def skip_json_value(t: str, p: int) -> int:
    n = len(t)
    if p >= n:
        return p
    c = t[p]
    if c == '"':
        return min(_string_end(t, p + 1) + 1, n)
    if c == "{":
        return _balanced(t, p, "{", "}")
    if c == "[":
        return _balanced(t, p, "[", "]")
    while p < n and t[p] not in ",]}":
        p += 1
    return p


def _object_keys(obj: str, only_object_values: bool) -> list[str]:
    keys: list[str] = []
    t = obj
    n = len(t)
    p = 1
    while p < n:
        c = t[p]
        if c in _SEP_CHARS:
            p += 1
            continue
        if c == "}":
            break
        if c == '"':
            e = _string_end(t, p + 1)
            key = t[p + 1 : e]
            colon = t.find(":", min(e + 1, n))
            if colon < 0:
                p = n
                break
            q = colon + 1
            while q < n and t[q] in "\t\n\x0c\r ":
                q += 1
            if only_object_values:
                if q < n and t[q] == "{":
                    p = _balanced(t, q)
                    if key:
                        keys.append(key)
                else:
                    p = skip_json_value(t, q)
            else:
                p = skip_json_value(t, q)
                if key:
                    keys.append(key)
            continue
        p += 1
    return keys


@dataclass
class ToolSpec:
    name: str
    snake_name: str
    param_names: list[str] = field(default_factory=list)


def parse_tools(text: str) -> list[ToolSpec]:
    tools: list[ToolSpec] = []
    n = len(text)
    p = 0
    while p < n and text[p] not in "{[":
        p += 1
    if p >= n:
        return tools
    if text[p] == "[":
        p += 1
    while True:
        while p < n and text[p] in _SEP_CHARS:
            p += 1
        if p >= n or text[p] == "]":
            break
        if text[p] != "{":
            p += 1
            continue
        e = _balanced(text, p)
        obj = text[p:e]
        p = e
        marker = '"name":"'
        i = obj.find(marker)
        if i < 0:
            continue
        s = i + len(marker)
        q = _string_end(obj, s)
        if q >= len(obj):
            continue
        name = obj[s:q]
        params: list[str] = []
        ptext = find_object_value(obj, "parameters")
        if ptext is not None:
            props = find_object_value(ptext, "properties")
            if props is not None:
                params = _object_keys(props, False)
            else:
                params = _object_keys(ptext, True)
        tools.append(ToolSpec(name, to_snake_case(name), params))
    return tools


# ---------------------------------------------------------------- name rewriting

_BLANKS = "\t\n\r "


def _rewrite_names(text: str, pairs: list[tuple[str, str]]) -> str:
    if not pairs:
        return text
    key = '"name"'
    out: list[str] = []
    n = len(text)
    mark = 0
    p = 0
    while p < n:
        if not text.startswith(key, p):
            p += 1
            continue
        out.append(text[mark:p])
        out.append(key)
        p += len(key)
        while p < n and text[p] in _BLANKS:
            p += 1
        if p >= n:
            return "".join(out)
        if text[p] == ":":
            out.append(":")
            p += 1
            while p < n and text[p] in _BLANKS:
                p += 1
            if p >= n:
                return "".join(out)
        if text[p] != '"':
            mark = p
            continue
        out.append('"')
        s = p + 1
        e = _string_end(text, s)
        value = text[s : min(e, n)]
        for a, b in pairs:
            if a == value:
                value = b
                break
        out.append(value)
        if e < n:
            out.append('"')
            p = e + 1
        else:
            p = n
        mark = p
    out.append(text[mark:])
    return "".join(out)


def rename_tool_names(text: str, tools: list[ToolSpec]) -> str:
    pairs = [(t.name, t.snake_name) for t in tools if t.name != t.snake_name]
    return _rewrite_names(text, pairs)


def restore_tool_names(text: str, tools: list[ToolSpec]) -> str:
    pairs = [(t.snake_name, t.name) for t in tools if t.name != t.snake_name]
    pairs.sort(key=lambda ab: -len(ab[0].encode("utf-8")))
    return _rewrite_names(text, pairs)


def compact_json(text: str) -> str:
    out: list[str] = []
    in_str = False
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if not in_str:
            if c in _BLANKS:
                i += 1
                continue
            out.append(c)
            if c == '"':
                in_str = True
            i += 1
        else:
            out.append(c)
            if c == '"':
                in_str = False
            elif c == "\\" and i + 1 < n:
                out.append(text[i + 1])
                i += 1
            i += 1
    return "".join(out)


def engine_tools_text(tools_json: str) -> str:
    """The tools text the encoder reads (tools scanned from the compacted text)."""
    tools = parse_tools(compact_json(tools_json))
    return compact_json(rename_tool_names(tools_json, tools))


def encoder_input(tok: Tokenizer, query: str, tools_json: str, max_enc_len: int) -> list[int]:
    q = tok.encode_text(query)
    t = tok.encode_text(engine_tools_text(tools_json))
    L = max_enc_len
    if (not q and not t) or L == 0:
        return []
    qn = min(len(q), max(L - 2, 0))
    tn = min(len(t), max(L - (qn + 1), 0))
    return q[:qn] + [SEPARATOR_ID] + t[:tn]


# ---------------------------------------------------------------- grammar

NAME_MARKER = b'"name":"'
ARGS_MARKER = b'"arguments":{'


class _Trie:
    def __init__(self):
        self.children: list[dict[int, int]] = [{}]
        self.terminal: list[bool] = [False]

    def insert(self, name: bytes):
        node = 0
        for b in name:
            nx = self.children[node].get(b)
            if nx is None:
                nx = len(self.children)
                self.children.append({})
                self.terminal.append(False)
                self.children[node][b] = nx
            node = nx
        self.terminal[node] = True


class ToolCallConstraint:
    def __init__(self, tools: list[ToolSpec], token_texts: list[str]):
        self.name_trie = _Trie()
        self.param_tries: dict[str, _Trie] = {}
        for t in tools:
            self.name_trie.insert(t.snake_name.encode("utf-8"))
        for t in tools:
            tr = _Trie()
            for p in t.param_names:
                tr.insert(p.encode("utf-8"))
            self.param_tries[t.snake_name] = tr
        self.token_texts = [s.encode("utf-8") for s in token_texts] or [b""]
        self.mode = "S"
        self.field_buf = bytearray()
        self.selected_tool = ""
        self.recent = bytearray()
        self.depth = 0
        self.args_depth = 0
        self.in_args = False
        self.in_string = False
        self.escape_next = False

    def token_text(self, i: int):
        return self.token_texts[i] if 0 <= i < len(self.token_texts) else None

    def advance(self, b: int):
        if self.mode == "N":
            if b == 0x22:
                self.selected_tool = bytes(self.field_buf).decode("utf-8", "replace")
                self.field_buf = bytearray()
                self.mode = "S"
            else:
                self.field_buf.append(b)
            return
        if self.mode == "K":
            if b == 0x22:
                self.field_buf = bytearray()
                self.mode = "S"
            else:
                self.field_buf.append(b)
            return
        self.recent.append(b)
        if len(self.recent) > len(ARGS_MARKER):
            del self.recent[0]
        if self.in_string:
            if self.escape_next:
                self.escape_next = False
            elif b == 0x22:
                self.in_string = False
            elif b == 0x5C:
                self.escape_next = True
            return
        if b in (0x7B, 0x5B):
            self.depth += 1
        elif b == 0x5D:
            self.depth = max(self.depth - 1, 0)
            return
        elif b == 0x7D:
            self.depth = max(self.depth - 1, 0)
            if self.in_args and self.depth < self.args_depth:
                self.in_args = False
            return
        r = bytes(self.recent)
        if not self.in_args and r.endswith(NAME_MARKER):
            self.mode = "N"
            self.field_buf = bytearray()
            return
        if r.endswith(ARGS_MARKER):
            self.in_args = True
            self.args_depth = self.depth
            return
        if self.in_args and self.depth == self.args_depth and len(r) >= 2 and r[-1] == 0x22 and r[-2] in (0x7B, 0x2C):
            self.mode = "K"
            self.field_buf = bytearray()
            return
        if b == 0x22 and len(r) >= 2 and r[-2] == 0x3A:
            self.in_string = True

    def allowed_mask(self, n: int) -> list[float]:
        if self.mode == "S":
            return [0.0] * n
        if self.mode == "N":
            trie = self.name_trie
        else:
            found = self.param_tries.get(self.selected_tool)
            if found is None:
                return [0.0] * n
            trie = found
        node = 0
        for b in self.field_buf:
            nx = trie.children[node].get(b)
            if nx is None:
                return [0.0] * n
            node = nx
        mask = [DISALLOWED_BIAS] * n
        any_allowed = False
        for i in range(min(n, len(self.token_texts))):
            t = self.token_texts[i]
            ok = False
            if not t:
                ok = True
            else:
                cur = node
                for k, b in enumerate(t):
                    if b == 0x22:
                        ok = trie.terminal[cur]
                        break
                    nx = trie.children[cur].get(b)
                    if nx is None:
                        ok = False
                        break
                    cur = nx
                    if k == len(t) - 1:
                        ok = True
            if ok:
                mask[i] = 0.0
                any_allowed = True
        if n and not any_allowed:
            return [0.0] * n
        return mask


def char_vocab(pieces=()) -> str:
    """A small vocabulary text with scores: the fixed-role lines, the 256 byte tokens,
    every printable ASCII character, and `pieces` with all their prefixes (earlier
    pieces merge first). Used by tests and quick experiments."""
    lines = ["<pad>\t-inf", "</s>\t-inf", "<s>\t-inf", "<unk>\t-inf", WORD_MARKER + "\t0", "<sep>\t-inf"]
    lines += ["<0x%02X>\t-inf" % b for b in range(256)]
    lines += [f"{chr(c)}\t-1000" for c in range(33, 127)]
    seen = set()
    score = 0
    for m in pieces:
        for k in range(2, len(m) + 1):
            if m[:k] not in seen:
                seen.add(m[:k])
                lines.append(f"{m[:k]}\t{-score}")
                score += 1
    return "\n".join(lines) + "\n"
