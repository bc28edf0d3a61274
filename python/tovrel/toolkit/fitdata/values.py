"""Values chosen by what a parameter means, and how a person says them.

`meaning(param, tool)` reads a parameter's name, description, type, format, enum and
bounds into a `Meaning`: its kind of value (a person, a pet, a city, an order code, an
amount of money, a date kept as said or called in ISO form, a priority, ...) and the role
that picks how a request introduces it (see phrasing). `Values(split, rng).draw(meaning)`
gives a `Said`: the value the call holds, the words the request uses, and whether the
call copies those words as written (free text, which then follows the request's case
and typos) or holds another form of them (a number said in words, an enum value reached
through a synonym, an ISO date said as "the 14th of May 2026").

Every pool and every made value is split by hash: the held-out split draws only from
the reserved fifth, training never does.
"""

from __future__ import annotations

import functools
import importlib
import random
import re
import string
import zlib
from dataclasses import dataclass, field
from typing import Any

from .tools_in import Param
from .words import (
    inflect,
    lemma,
    name_words,
    noun_uses,
    param_words,
    phrasings,
    plural,
    values_data,
    wordnet,
    words_of,
)


def held(value: str) -> bool:
    """Whether a value (or phrasing) belongs to the held-out fifth."""
    return zlib.crc32(str(value).lower().encode("utf-8")) % 5 == 2


@dataclass
class Said:
    value: Any  # as the call holds it
    text: str  # as the request says it
    copied: bool = False  # the call holds `text` itself (and follows its case and typos)
    exact: bool = False  # `text` must stay as written (a value that fits a pattern): no noise touches it
    items: list = field(default_factory=list)  # an array's items, each a Said
    members: list = field(default_factory=list)  # an object's members: (Meaning, Said)


@dataclass
class Meaning:
    param: Param
    kind: str  # what the value is: person, city, code, amount, date_iso, enum, boolean, ...
    role: str  # how the request introduces it (a key of "cues" in fit_phrasings.json, or "")
    words: str  # the parameter's name as words ("due date")
    unit: str = ""  # a quantity's unit kind, an amount's currency
    pool: str = ""  # for text kinds: which pool of fit_values.json
    example: str = ""  # a value the description gives ("Zone code, e.g. Z-104"): made values take its shape
    item: "Meaning | None" = None  # an array's item
    members: list = field(default_factory=list)  # an object's members


# ---------------------------------------------------------------- what a parameter means

_STRING_FORMATS = {
    "email": "email",
    "uri": "url",
    "url": "url",
    "date": "date_iso",
    "date-time": "datetime_iso",
    "time": "time_iso",
    "uuid": "uuid",
    "hostname": "host",
    "ipv4": "ip",
    "phone": "phone",
}


@functools.cache
def _kinds(key: str) -> tuple:
    """(words, kind) in order of precedence: a parameter whose name holds one of the words is of that kind."""
    return tuple((frozenset(words.split()), kind) for words, kind in values_data()[key])


_DESC_KINDS = [
    (r"yyyy-mm-dd[t ]hh|iso ?8601 date-?time|date and time", "datetime_iso"),
    (r"yyyy-mm-dd|iso ?8601|iso date|\bdate\b.*\bformat", "date_iso"),
    (r"\bhh:mm\b|24-hour|24h", "time_iso"),
    (r"e-?mail", "email"),
    (r"\burl\b|\blink\b", "url"),
    (r"\bphone\b", "phone"),
    (r"\bcity\b|\blocation\b|\bplace\b|\bwhere\b", "city"),
    (r"\baddress\b", "address"),
    (r"\bdigits?\b", "digits"),
    (r"person'?s? name|full name|name of the (person|contact|user|guest|customer)", "person"),
    (r"\b(pet|dog|cat)'?s? name", "pet"),
    (r"owner/repo|repository", "repo"),
]


def _role(words: list[str]) -> str:
    roles = phrasings()["roles"]
    if len(words) > 1 and words[0] in ("max", "maximum", "min", "minimum"):
        return words[0][:3]
    joined = "_".join(words)
    if joined in roles:
        return roles[joined]
    for w in reversed(words):
        if w in roles:
            return roles[w]
    return ""


def _object_kind(obj: str) -> str:
    """The kind of a "name" parameter from what the tool works on ("add_pet(name)" -> a pet's name)."""
    last = obj.split(" ")[-1] if obj else ""
    for words, kind in _kinds("string_kinds"):
        if last in words and kind in (
            "pet",
            "person",
            "playlist",
            "song",
            "dish",
            "item",
            "city",
            "company",
            "device",
            "room",
            "folder",
            "tag",
        ):
            return kind
    if last in ("contact", "user", "employee", "customer", "member", "guest", "friend", "patient", "student"):
        return "person"
    return "title"


def meaning(p: Param, obj: str = "", siblings: tuple = ()) -> Meaning:
    """What a parameter is for, from everything its schema says; `obj` is the tool's object."""
    words = name_words(p.name)
    said_words = param_words(p.name, p.description)
    role = _role(words)
    m = Meaning(p, "", role, said_words)
    desc = p.description.lower()
    if p.type == "array":
        item = meaning(p.items or Param(p.name, "string", True), obj, siblings)
        if item.kind in ("title", "name", "message", "phrase", "note", "description") and item.param.type == "string":
            item.kind = "tag" if not words or words[-1] in ("tags", "labels", "keywords", "categories") else "thing"
        m.kind, m.item = "array", item
        if m.role in ("", "name", "person", "recipient"):
            m.role = {"tag": "tags", "email": "recipient", "person": "recipient"}.get(item.kind, m.role)
        return m
    if p.type == "object":
        m.kind = "object"
        m.members = [meaning(q, obj) for q in p.properties]
        return m
    if p.enum:
        m.kind = "enum"
        return m
    if p.type == "boolean":
        m.kind = "boolean"
        return m
    if p.type in ("integer", "number"):
        m.kind = _first_kind(words, "number_kinds") or "number"
        if m.kind == "id_number":
            m.role = "id"
        if m.kind == "id_number" and p.type == "number":
            m.kind = "number"
        unit_of = values_data()["number_units"]
        measured = any(unit_of.get(w) in ("weight", "distance", "volume") for w in words_of(desc))
        if m.kind in ("number", "percent") and measured:
            m.kind = "measure"  # "Litres going into the fermenter": an amount of something, not a volume level
        if m.kind == "measure" or m.kind == "duration_number":
            m.unit = next((unit_of[w] for w in reversed(words) if w in unit_of), "")
            if not m.unit:
                m.unit = next((unit_of[w] for w in words_of(desc) if w in unit_of), "time")
        if m.kind == "money" and any("currency" in name_words(s) for s in siblings):
            m.unit = "plain"
        if m.kind == "number" and re.search(r"\b(price|cost|amount|usd|eur|dollars?|euros?)\b", desc):
            m.kind = "money"
        if m.kind == "number" and re.search(r"\b(degrees?|temperature)\b", desc):
            m.kind = "temperature"
        return m
    # strings
    fmt = _STRING_FORMATS.get(p.format.lower(), "")
    kind = fmt
    if not kind:
        for pattern, k in _DESC_KINDS[:3]:
            if re.search(pattern, desc):
                kind = k
                break
    if not kind:
        kind = _first_kind(words, "string_kinds")
        if kind == "code" and words[-1] in ("number", "no", "num") and "phone" in words:
            kind = "phone"
        if kind in ("name", "") and words in (["name"], ["full", "name"], ["display", "name"]):
            kind = _object_kind(obj)
        if kind == "name":
            kind = _object_kind(obj)
    if not kind or kind == "title" and obj:
        for pattern, k in _DESC_KINDS[3:]:
            if re.search(pattern, desc):
                kind = k
                break
    if kind in ("date_said", "time_said") and re.search(r"yyyy|iso|hh:mm", desc):
        kind = "date_iso" if kind == "date_said" else "time_iso"
    m.kind = kind or "thing"
    example = _example(p.description)
    if example and _code_like(example) and m.kind in ("code", "thing", "room", "tag", "title", "name", "city"):
        m.kind, m.example = "shaped", example
    elif m.kind != "digits" and re.search(r"\bdigits?\b", desc) and re.search(r"\d|four|last", desc + p.name):
        m.kind = "digits"
    if m.kind in ("shaped", "code", "digits") and m.role in ("room", "device", "location", "speaker", "name"):
        m.role = ""  # "zone E-767", not "in the E-767"
    if m.kind == "digits":
        m.role = "digits"
        n = re.search(r"(\d+)", p.name) or re.search(r"\b(\d+) digits?\b", desc)
        word = re.search(r"\b(two|three|four|five|six)\b", desc)
        m.example = "0" * (int(n.group(1)) if n else _SMALL.index(word.group(1)) + 2 if word else 4)
    if m.kind in ("pet", "person") and m.role in ("name", "") and words != ["name"]:
        m.role = m.kind
    thing = values_data()["object_kinds"].get(obj.split(" ")[-1] if obj else "", "")
    if thing and (m.kind in ("title", "name") or m.kind == "query" and thing in ("dish", "song", "item", "playlist")):
        m.kind = thing  # add_recipe(title): a dish; find_recipes(query): a dish too
    elif m.kind == "tag" and obj.split(" ")[-1:] == ["timer"]:
        m.kind = "timer_label"
    if m.kind == "title":
        last = obj.split(" ")[-1] if obj else ""
        m.pool = (
            "bug"
            if last in ("issue", "bug", "ticket", "incident", "defect", "case")
            else "task"
            if last in ("task", "todo", "reminder", "item", "chore", "card", "note")
            else "titles"
        )
    return m


_SMALL = ["two", "three", "four", "five", "six"]


def _example(description: str) -> str:
    """The first example value a description gives ("e.g. Z-104", "such as 'vegan'")."""
    m = re.search(r"(?:e\.g\.|eg\.|for example|such as|like)[,:]?\s*[\"']?([^\"',;)]+?)[\"']?(?:[,;).]|$)", description)
    return m.group(1).strip() if m else ""


def _places(p: Param) -> int:
    """The decimal places a number parameter's values are written with: those of the example its
    description gives ("e.g. 1.012": 3), else of its bounds (0.98 to 1.2: 2); 0 when neither has any."""
    m = re.search(r"(?:e\.g\.|eg\.|for example|such as|like)[,:]?\s*-?\d+\.(\d+)\b", p.description)
    if m:
        return len(m.group(1))
    bounds = [b for b in (p.minimum, p.maximum) if isinstance(b, float) and b != int(b)]
    return max((len(repr(b).partition(".")[2]) for b in bounds), default=0)


def _code_like(v: str) -> bool:
    return bool(re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9\-/_.#]*", v)) and (any(c.isdigit() for c in v) or v.isupper())


def _first_kind(words: list[str], key: str) -> str:
    table = _kinds(key)
    if len(words) > 1 and words[-1] == "name" and key == "string_kinds":
        kind = _first_kind(words[:-1], key)  # pet_name, playlist_name, company_name: the thing named
        if kind and kind not in ("date_said", "time_said", "title", "query", "message", "code"):
            return kind
    joined = "_".join(words)
    for names, kind in table:
        if joined in names:
            return kind
    for w in reversed(words):
        for names, kind in table:
            if w in names:
                return kind
    return ""


# ---------------------------------------------------------------- pools


@functools.cache
def _faker_pool(method: str) -> tuple:
    from faker import Faker

    fake = Faker(
        [
            "en_US",
            "en_GB",
            "en_IN",
            "en_AU",
            "de_DE",
            "fr_FR",
            "es_ES",
            "it_IT",
            "nl_NL",
            "pt_BR",
            "pl_PL",
            "sv_SE",
            "en_IE",
            "en_NZ",
        ]
    )
    fake.seed_instance(zlib.crc32(method.encode()))
    seen: dict[str, None] = {}
    for _ in range(1200):
        if method == "full_name":
            v = f"{fake.first_name()} {fake.last_name()}"
        elif method == "address":
            v = fake["en_US"].street_address() if len(seen) % 2 else fake.street_address()
        elif method == "phone":
            v = fake["en_US"].phone_number() if len(seen) % 3 else fake.phone_number()
        elif method == "country":
            v = fake["en_US"].country()
        else:
            v = str(getattr(fake, method)())
        v = v.replace("\n", ", ").strip()
        if v and len(v) <= 48 and v.isprintable():
            seen[v] = None
        if len(seen) >= 500:
            break
    return tuple(seen)


@functools.cache
def _nouns() -> tuple:
    """Common concrete-ish nouns (WordNet's, used as nouns in tagged text), for values of unknown meaning."""
    from wordfreq import top_n_list

    nouns = wordnet()["noun"]
    return tuple(
        w
        for w in top_n_list("en", 8000)
        if w in nouns and nouns[w][0] > 0 and len(w) > 3 and noun_uses(w) >= max(1, _verb_uses(w))
    )


def _verb_uses(w: str) -> int:
    e = wordnet()["verb"].get(w)
    return e[0] if e else 0


# the values a kind of number usually takes
_RANGES = dict(
    id_number=(1, 9999),
    people=(1, 10),
    limit=(3, 50),
    page=(1, 12),
    temperature=(16, 26),
    percent=(0, 100),
    rating=(1, 5),
    year=(1990, 2030),
    age=(1, 90),
    port=(1024, 9000),
    money=(3, 500),
    duration_number=(5, 120),
    measure=(1, 50),
    quantity=(1, 12),
    number=(1, 100),
)
_UNIT_RANGES = {
    "seconds": (5, 90),
    "secs": (5, 90),
    "minutes": (5, 120),
    "mins": (5, 120),
    "hours": (1, 12),
    "hrs": (1, 12),
    "days": (1, 30),
    "weeks": (1, 12),
    "months": (1, 24),
    "years": (1, 10),
    "grams": (5, 500),
    "kg": (1, 40),
    "lbs": (1, 80),
    "km": (1, 50),
    "miles": (1, 30),
    "ml": (50, 750),
}


_LANGUAGES = "French Spanish German Japanese Italian Portuguese Dutch Korean Polish Swedish Greek Turkish Hindi".split()
_CURRENCIES = "USD EUR GBP JPY CHF CAD AUD SEK NOK INR".split()


def _ordinal(n: int) -> str:
    return f"{n}{'th' if 11 <= n % 100 <= 13 else {1: 'st', 2: 'nd', 3: 'rd'}.get(n % 10, 'th')}"


def number_words(n: int) -> str:
    from num2words import num2words

    return num2words(n).replace(",", "")


class Values:
    """Draws values for one split; `extra` maps (tool, parameter) to values the user's examples gave."""

    def __init__(self, split: str, rng: random.Random, extra: dict | None = None):
        self.held = split == "heldout"
        self.rng = rng
        self.extra = extra or {}
        self.avoid: set = set()  # values the held-out split must not use (the user's own)

    # ---- choosing within the split
    def ok(self, v: str) -> bool:
        return held(v) == self.held and (not self.held or str(v).lower() not in self.avoid)

    def pick(self, items) -> str:
        mine = [x for x in items if self.ok(x)]
        return self.rng.choice(mine or list(items))

    def make(self, fn) -> str:
        """A made value that belongs to this split (drawn again until it does)."""
        v = fn()
        for _ in range(300):
            if self.ok(v):
                return v
            v = fn()
        return v

    # ---- text values
    def text(self, kind: str, m: Meaning | None = None) -> str:
        r = self.rng
        V = values_data()
        if kind == "person":
            return self.pick(_faker_pool("first_name")) if r.random() < 0.55 else self.pick(_faker_pool("full_name"))
        if kind == "first_name":
            return self.pick(_faker_pool("first_name"))
        if kind == "last_name":
            return self.pick(_faker_pool("last_name"))
        faker_kinds = {
            "city": "city",
            "country": "country",
            "address": "address",
            "company": "company",
            "email": "email",
            "phone": "phone",
            "url": "url",
            "host": "domain_name",
            "ip": "ipv4",
            "postcode": "postcode",
            "path": "file_path",
            "username": "user_name",
        }
        if kind == "city":
            near = m is not None and bool({"near", "address", "nearby", "around"} & set(name_words(m.param.name)))
            k = r.random()
            if near and k < 0.5:
                return self.pick(_faker_pool("address"))
            return self.pick(_faker_pool("city")) if k < 0.95 else self.pick(_faker_pool("country"))
        if kind == "path" and r.random() < 0.4:
            return self.pick(_faker_pool("file_name"))
        if kind in faker_kinds:
            return self.pick(_faker_pool(faker_kinds[kind]))
        pools = {
            "pet": "pets",
            "tag": "tags",
            "room": "rooms",
            "device": "devices",
            "color": "colors",
            "item": "items",
            "dish": "dishes",
            "playlist": "playlists",
            "song": "songs",
            "message": "messages",
            "note": "notes",
            "reason": "reasons",
            "description": "descriptions",
            "query": "queries",
        }
        if kind in pools:
            return self.pick(V[pools[kind]])
        if kind in ("brand", "store", "timer_label"):
            return self.pick(V[{"brand": "brands", "store": "stores", "timer_label": "timer_labels"}[kind]])
        if kind == "speaker":
            return self.make(lambda: r.choice(V["rooms"]) + r.choice([" speaker", "", " speaker", " TV"]))
        if kind == "title":
            pool = m.pool if m else "titles"
            if pool == "bug":
                return self.make(lambda: f"{r.choice(V['bug_things'])} {r.choice(V['bug_symptoms'])}")
            if pool == "task" or r.random() < 0.3:
                return self.make(lambda: f"{r.choice(V['task_verbs'])} {r.choice(V['task_things'])}")
            return self.pick(V["titles"])
        if kind == "code":
            return self.make(lambda: self._code(m))
        if kind in ("shaped", "digits") and m is not None:
            return self.make(lambda: _like(m.example, r))
        if kind == "venue":
            noun = next((w for w in reversed(name_words(m.param.name)) if w not in ("name", "id")), "") if m else ""
            noun = noun if noun in _VENUES else "Garage" if not noun else noun
            return self.make(lambda: f"{r.choice(V['venue_words'])} {noun.capitalize()}")
        if kind in ("sku", "tracking", "flight", "plate", "version", "sha", "uuid", "repo", "branch"):
            return self.make(lambda: self._shaped(kind))
        if kind == "folder":
            return self.make(
                lambda: (
                    r.choice(["", "~/", "/"])
                    + "/".join(
                        r.choice(
                            [
                                "Documents",
                                "projects",
                                "photos",
                                "invoices",
                                "2024",
                                "drafts",
                                "work",
                                "archive",
                                "shared",
                                "backups",
                                "music",
                                "reports",
                                "tmp",
                                "home",
                                "src",
                                "notes",
                            ]
                        )
                        for _ in range(r.randint(1, 3))
                    )
                )
            )
        if kind == "language":
            return self.pick(_LANGUAGES)
        if kind == "currency":
            return self.pick(_CURRENCIES)
        if kind == "date_said":
            return self.make(self._date_said)
        if kind == "time_said":
            return self.make(lambda: self._time()[1])
        if kind == "duration_said":
            return self.pick(V["durations"])
        k = r.random()
        if k < 0.3:
            return self.pick(V["tags"])
        if k < 0.5:
            return self.pick(V["items"])
        nouns = _nouns()
        return self.make(lambda: " ".join(r.choice(nouns[:3000]) for _ in range(r.choice([1, 1, 1, 2]))))

    def _code(self, m: Meaning | None) -> str:
        r = self.rng
        words = name_words(m.param.name) if m else []
        prefixes = values_data()["id_prefixes"]
        head = next((prefixes[w] for w in words if w in prefixes), "")
        k = r.random()
        if head and k < 0.6:
            return f"{head}-{r.randint(1000, 99999)}"
        if k < 0.75:
            return str(r.randint(100, 999999))
        if k < 0.9:
            up = string.ascii_uppercase
            return f"{r.choice(up)}{r.randint(0, 9)}{r.choice(up)}-{r.randint(100, 999)}"
        return "".join(r.choice(string.ascii_uppercase + string.digits) for _ in range(r.randint(6, 8)))

    def _shaped(self, kind: str) -> str:
        r = self.rng
        up, dg = string.ascii_uppercase, string.digits
        if kind == "sku":
            return f"{''.join(r.choices(up, k=3))}-{r.randint(100, 9999)}-{r.choice(['S', 'M', 'L', 'XL', 'BL', 'RD'])}"
        if kind == "tracking":
            return "1Z" + "".join(r.choices(up + dg, k=16)) if r.random() < 0.5 else "".join(r.choices(dg, k=12))
        if kind == "flight":
            return (
                f"{r.choice(['BA', 'LH', 'AF', 'KL', 'UA', 'DL', 'IB', 'AZ', 'EK', 'QF'])}{r.choice(['', ' '])}"
                f"{r.randint(10, 2999)}"
            )
        if kind == "plate":
            return (
                f"{''.join(r.choices(up, k=2))}{r.randint(10, 99)} {''.join(r.choices(up, k=3))}"
                if r.random() < 0.5
                else f"{r.randint(1, 9)}{''.join(r.choices(up, k=3))}{r.randint(100, 999)}"
            )
        if kind == "version":
            return r.choice(["", "v"]) + ".".join(str(r.randint(0, 12)) for _ in range(r.choice([2, 3])))
        if kind == "sha":
            return "".join(r.choices("0123456789abcdef", k=7))
        if kind == "uuid":
            h = "".join(r.choices("0123456789abcdef", k=32))
            return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-a{h[17:20]}-{h[20:]}"
        if kind == "repo":
            owner = r.choice(_faker_pool("user_name"))
            name = "-".join(r.choice(_nouns()) for _ in range(r.choice([1, 1, 2])))
            return f"{owner}/{name}"
        if kind == "branch":
            return f"{r.choice(['feature', 'fix', 'hotfix', 'chore'])}/{r.choice(_nouns())}-{r.choice(_nouns())}"
        raise ValueError(kind)

    def _date_said(self) -> str:
        r = self.rng
        V = values_data()
        k = r.random()
        if k < 0.35:
            return r.choice(V["date_words"])
        if k < 0.65:
            return r.choice(V["weekday_forms"]).format(d=r.choice(V["weekdays"]))
        d = r.randint(1, 28)
        day = r.choice(V["day_forms"]).format(nth=_ordinal(d), d=d, M=r.choice(phrasings()["months"]))
        return day if r.random() < 0.8 else f"{day} at {self._time()[1]}"

    def _time(self, exact: bool = False) -> tuple[str, str]:
        """(HH:MM, as said); `exact`: only ways of saying it that fix the hour (for a call in HH:MM)."""
        r = self.rng
        h = r.choice([7, 8, 9, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 6, 22, 23, 0])
        mm = r.choice([0, 0, 0, 30, 30, 15, 45, 10, 20, 40, 5, 50])
        h12, ap = h % 12 or 12, "am" if h < 12 else "pm"
        day = "in the morning" if h < 12 else "in the afternoon" if h < 17 else "in the evening"
        forms = [f"{h:02d}:{mm:02d}", f"{h12}:{mm:02d}{ap}", f"{h12}:{mm:02d} {ap}", f"{h12}:{mm:02d} {ap.upper()}"]
        loose = [f"{h12}:{mm:02d}"]
        if mm == 0:
            forms += [f"{h12}{ap}", f"{h12} {ap}", f"{h12} {day}", f"{h12}{ap}"]
            loose += [f"{h12}", f"{h12} o'clock", f"{h12}ish", f"around {h12}"]
        if (h, mm) == (12, 0):
            forms += ["noon", "midday"]
        if (h, mm) == (0, 0):
            forms += ["midnight"]
        if mm == 30:
            forms.append(f"half past {h12} {day}")
            loose.append(f"half {h12}" if r.random() < 0.3 else f"half past {h12}")
        if mm == 15:
            loose.append(f"quarter past {h12}")
        if mm == 45:
            loose.append(f"quarter to {h12 % 12 + 1}")
        return f"{h:02d}:{mm:02d}", r.choice(forms if exact or r.random() < 0.6 else loose)

    def _iso_date(self) -> tuple[str, str]:
        r = self.rng
        y, mo, d = r.choice([2025, 2026, 2026, 2027]), r.randint(1, 12), r.randint(1, 28)
        iso = f"{y}-{mo:02d}-{d:02d}"
        M = phrasings()["months"][mo - 1]
        shown = r.choice(
            [
                iso,
                iso,
                f"{M} {d}, {y}",
                f"{d} {M} {y}",
                f"the {_ordinal(d)} of {M} {y}",
                f"{M} {_ordinal(d)} {y}",
                f"{M[:3]} {d} {y}",
                f"{_ordinal(d)} {M} {y}",
            ]
        )
        return iso, shown

    # ---- numbers
    def _bounds(self, m: Meaning, lo: float, hi: float) -> tuple[float, float]:
        p = m.param
        if p.minimum is not None:
            lo = max(lo, p.minimum) if p.minimum <= hi else p.minimum
            hi = max(hi, lo)
        if p.maximum is not None:
            hi = min(hi, p.maximum) if p.maximum >= lo else p.maximum
            lo = min(lo, hi)
        return lo, hi

    def _int_text(self, n: int, words_ok: bool = True) -> str:
        r = self.rng
        if words_ok and (0 <= n <= 20 and r.random() < 0.3 or n in (25, 30, 50, 100) and r.random() < 0.25):
            return number_words(n)
        if n >= 1000 and r.random() < 0.3:
            return f"{n:,}"
        return str(n)

    def number(self, m: Meaning) -> Said:
        r = self.rng
        p, kind = m.param, m.kind
        integer = p.type == "integer"
        lo, hi = self._bounds(m, *_RANGES.get(kind, (1, 100)))
        unit_word = next((w for w in reversed(name_words(p.name)) if w in _UNIT_RANGES), "")
        if kind in ("duration_number", "measure") and unit_word:
            lo, hi = self._bounds(m, *_UNIT_RANGES[unit_word])
        if kind == "temperature" and "fahrenheit" in (p.description + p.name).lower():
            lo, hi = self._bounds(m, 60, 80)
        places = 0 if integer or kind == "money" else min(_places(p), 4)
        padded = False
        v: float
        if places and r.random() < 0.85:
            # a reading taken to the precision the parameter is written with ("1.012", "1.020")
            v = min(max(round(r.uniform(lo, hi), places), lo), hi)
            padded = r.random() < 0.7
        elif (
            integer
            or kind in ("id_number", "people", "limit", "page", "rating", "year", "age", "port")
            or r.random() < (0.6 if hi - lo >= 5 else 0.15)
        ):
            lo_i, hi_i = int(-(-lo // 1)), int(hi // 1)
            if hi_i < lo_i:
                v = lo
            elif kind == "percent":
                v = r.choice([x for x in range(lo_i, hi_i + 1) if x % 5 == 0] or [lo_i])
            elif kind in ("limit", "money") and r.random() < 0.6:
                v = r.choice([x for x in (3, 5, 10, 15, 20, 25, 50, 100, 200, 250) if lo_i <= x <= hi_i] or [lo_i])
            elif kind == "id_number":  # numbered things: as often batch 7 as batch 214 or order 58213
                v = r.randint(lo_i, max(lo_i, min(hi_i, r.choice([30, 300, hi_i]))))
            else:
                v = r.randint(lo_i, hi_i)
        elif kind in ("duration_number", "temperature", "rating"):
            v = r.randint(int(lo), max(int(lo), int(hi))) + r.choice([0, 0.5])  # "2.5 hours", "21.5 degrees"
            v = min(max(v, lo), hi)
        else:
            v = round(r.uniform(lo, hi), r.choice([1, 2]))
            if kind == "money":
                v = round(v, 2)
        if isinstance(v, float) and v == int(v):
            v = int(v)
        value: float = v if not integer else int(v)
        plain = kind in ("id_number", "year", "port")
        shown = (str(int(v)) if plain else self._int_text(int(v))) if v == int(v) else repr(v)
        if padded:
            shown = f"{v:.{places}f}"
        if kind == "money" and m.unit != "plain":
            sym, code, word, slang = r.choice(
                values_data()["currencies"][:4] if r.random() < 0.8 else values_data()["currencies"]
            )
            num = shown if not shown.isalpha() else str(v)
            if isinstance(v, float):
                num = f"{v:.2f}"
            shown = r.choice([f"{sym}{num}", f"{sym}{num}", f"{num} {word}", f"{num} {code}", f"{num} {slang}"]).strip()
        elif kind == "percent" and r.random() < 0.5:
            shown = f"{shown}%" if not shown.isalpha() else shown + " percent"
        elif counted(p) and kind in ("number", "quantity", "people") and not shown.startswith("$"):
            shown = f"{shown} {_units(v, name_words(p.name)[0])}" if r.random() < 0.85 else shown
        elif kind in ("measure", "duration_number") and unit_word:
            unit = _units(v, unit_word)
            shown = f"{shown} {unit}" if r.random() < 0.8 or shown.isalpha() else f"{shown}{unit_word[0]}"
        elif kind in ("measure", "duration_number") and m.unit and r.random() < 0.5:
            units = values_data()["units"].get(m.unit, [])
            if units:
                unit = units[0]
                shown = f"{shown} {r.choice(unit[1:])}" if r.random() < 0.7 or shown.isalpha() else f"{shown}{unit[0]}"
        return Said(value, shown)

    # ---- enums and booleans
    def enum(self, m: Meaning) -> Said:
        r = self.rng
        p = m.param
        v = r.choice(p.enum)
        if not isinstance(v, str):
            return Said(
                v, str(v).lower() if isinstance(v, bool) else self._int_text(v) if isinstance(v, int) else str(v)
            )
        words = enum_words(v, p.enum, m.role in ("status", "mode", "category", "reason") or "type" in m.words)
        return Said(v, words[0] if r.random() < 0.45 else self.pick(words))

    def boolean(self, m: Meaning) -> Said:
        v = self.rng.random() < 0.5
        return Said(v, self.pick(bool_words(m.param.name, m.words)[0 if v else 1]))

    # ---- any parameter
    def draw(self, m: Meaning, tool: str = "") -> Said:
        r = self.rng
        p = m.param
        if m.kind == "array":
            assert m.item is not None
            n = r.choice([1, 2, 2, 2, 3, 3, 4])
            items: list[Said] = []
            for _ in range(n * 3):
                s = self.draw(m.item, tool)
                if all(s.value != x.value for x in items):
                    items.append(s)
                if len(items) == n:
                    break
            return Said([s.value for s in items], "", items=items)
        if m.kind == "object":
            members = [(q, self.draw(q, tool)) for q in m.members if q.param.required or r.random() < 0.4]
            return Said({q.param.name: s.value for q, s in members}, "", members=members)
        if m.kind == "enum":
            return self.enum(m)
        if m.kind == "boolean":
            return self.boolean(m)
        if p.type in ("integer", "number"):
            return self.number(m)
        if m.kind == "date_iso":
            iso, shown = self._iso_date()
            return Said(iso, shown, copied=shown == iso)
        if m.kind == "time_iso":
            v, shown = self._time(exact=True)
            return Said(v, shown, copied=shown == v)
        if m.kind == "datetime_iso":
            (iso, shown), (t, ts) = self._iso_date(), self._time(exact=True)
            sec = "" if re.search(r"hh:mm(?!:ss)", p.description.lower()) else ":00"
            return Said(f"{iso}T{t}{sec}", f"{shown} at {ts}")
        given = self.extra.get((tool, p.name), [])
        shapes = [g for g in given if _code_like(g)]
        if given and not self.held and r.random() < 0.3:
            v = r.choice(given)
        elif shapes and r.random() < 0.7:
            v = self.make(lambda: _like(r.choice(shapes), r))  # ids in the shape the user's own examples show
        else:
            v = self.text(m.kind, m)
        if p.max_length is not None and len(v) > p.max_length:
            v = v[: p.max_length].rstrip()
        if p.pattern:
            v = self._fit_pattern(p, m, v)
        return Said(v, v, copied=True, exact=bool(p.pattern))

    def _fit_pattern(self, p: Param, m: Meaning, v: str) -> str:
        try:
            rx = re.compile(p.pattern)
        except re.error:
            return v
        for _ in range(20):
            if rx.search(v):
                return v
            v = self.text(m.kind, m)
        return self.make(lambda: from_pattern(p.pattern, self.rng))


_VENUES = frozenset(
    "garage hotel restaurant venue gym cinema station airport salon clinic hospital school cafe bar theatre "
    "museum library office branch".split()
)


def _like(example: str, rng: random.Random) -> str:
    """A value shaped like an example: letters for letters, digits for digits, the rest kept, and a prefix
    such as "ORD-" or "S-" kept as it is (systems number their things under one prefix)."""
    prefix = re.match(r"[A-Za-z]{1,4}[-_/#]", example)
    out = [prefix.group(0)] if prefix else []
    for c in example[len(out[0]) if out else 0 :]:
        if c.isdigit():
            out.append(rng.choice(string.digits))
        elif c.isupper():
            out.append(rng.choice(string.ascii_uppercase))
        elif c.islower():
            out.append(rng.choice(string.ascii_lowercase))
        else:
            out.append(c)
    return "".join(out)


def _units(n: float, unit: str) -> str:
    """A plural unit as said with a number: "1 hour", "2 hours"."""
    return lemma(unit, "NOUN") if n == 1 and unit not in ("kg", "km", "ml") else unit


def counted(p: Param) -> bool:
    """Whether an integer's parameter is named by what it counts ("bags", "tickets"): "3 bags"."""
    words = name_words(p.name)
    if p.type != "integer" or len(words) != 1 or words[0] in _NOT_COUNTED:
        return False
    return words[0].endswith("s") and lemma(words[0], "NOUN") != words[0]


_NOT_COUNTED = frozenset("items results units times minutes seconds hours days weeks months years grams".split())


# ---------------------------------------------------------------- words for enum values and booleans


def enum_words(value: str, allowed: list, inflected: bool = False) -> list[str]:
    """Ways to say an enum value: its own words first, then synonyms and (`inflected`: for kinds of things
    and states, "refunds" for refund, "cancelled" for cancel) inflections that no other value owns."""
    base = re.sub(r"[_\-]+", " ", value).strip()
    spaced = re.sub(r"(?<=[a-z])(?=[A-Z])", " ", base).lower() if not base.isupper() or len(base) > 3 else base
    out = [spaced]
    if spaced != value and value.lower() != spaced:
        out.append(value)
    table = values_data()["enum_words"]
    out += table.get(value.lower(), table.get(spaced, []))
    if inflected and " " not in spaced and spaced.isalpha() and len(spaced) > 3:
        # "refunds" for refund, "cancelled" for cancel: only where the word is mostly a noun, or a verb
        many = plural(spaced)
        if noun_uses(spaced) > max(0, _verb_uses(spaced)) and many.endswith("s") and many != spaced:
            out.append(many)
        elif _verb_uses(spaced) > max(0, noun_uses(spaced)) and lemma(spaced, "VERB") == spaced:
            out.append(inflect(spaced, "VBN"))
    others = {re.sub(r"[_\-]+", " ", str(a)).lower() for a in allowed if a != value}
    seen: list[str] = []
    for w in out:
        if w.lower() not in others and w not in seen:
            seen.append(w)
    return seen


def bool_words(name: str, said: str) -> tuple[list[str], list[str]]:
    """(ways to say true, ways to say false) for a boolean parameter."""
    V = values_data()
    words = name_words(name)
    table = V["bools"]
    joined = "_".join(words)
    for key in [joined] + ["_".join(words[i:]) for i in range(1, len(words))] + list(reversed(words)):
        if key in table:
            t, f = table[key]
            return list(t), list(f)
    lead = words[0] if words else ""
    if lead in ("include", "with", "show", "including") and len(words) > 1:
        n = " ".join(words[1:])
        t, f = V["bool_include"]
    else:
        n = " ".join(w for w in words if w not in ("is", "has", "should", "enable", "enabled", "use")) or said
        t, f = V["bool_generic"]
    return [x.format(n=n) for x in t], [x.format(n=n) for x in f]


# ---------------------------------------------------------------- strings for a pattern


def from_pattern(pattern: str, rng: random.Random) -> str:
    """A string matching a simple regular expression (classes, ranges, repeats, groups, alternatives)."""

    def walk(parsed) -> str:
        out = []
        for op, av in parsed:
            name = str(op)
            if name == "LITERAL":
                out.append(chr(av))
            elif name == "ANY":
                out.append(rng.choice(string.ascii_letters))
            elif name == "IN":
                chars: list[str] = []
                for iop, iav in av:
                    iname = str(iop)
                    if iname == "LITERAL":
                        chars.append(chr(iav))
                    elif iname == "RANGE":
                        chars += [chr(c) for c in range(iav[0], iav[1] + 1)]
                    elif iname == "CATEGORY":
                        chars += list(_category(str(iav)))
                out.append(rng.choice(chars or ["x"]))
            elif name in ("MAX_REPEAT", "MIN_REPEAT"):
                lo, hi, sub = av
                n = rng.randint(lo, min(hi, lo + 4))
                out += [walk(sub) for _ in range(n)]
            elif name == "SUBPATTERN":
                out.append(walk(av[-1]))
            elif name == "BRANCH":
                out.append(walk(rng.choice(av[1])))
            elif name == "CATEGORY":
                out.append(rng.choice(_category(str(av))))
        return "".join(out)

    try:  # the regular expression parser (re._parser from Python 3.11, sre_parse before)
        parser = importlib.import_module("re._parser")
    except ImportError:  # pragma: no cover
        parser = importlib.import_module("sre_parse")
    return walk(parser.parse(pattern))


def _category(name: str) -> str:
    if "DIGIT" in name:
        return string.digits
    if "SPACE" in name:
        return " "
    return string.ascii_letters + string.digits
