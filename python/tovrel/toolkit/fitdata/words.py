"""Words: what a tool does read from its name and description, and the ways to say it.

A tool's intent is a verb and an object: "close_issue" and "Close an issue by its
number" both give ("close", "issue"); "lights.turnOn" gives ("turn on", "lights");
"weather" with "Returns the current weather for a city" gives ("get", "current weather").
Verbs come with synonyms (the hand-written table in resources/fit_phrasings.json first,
WordNet's through resources/fit_words.json for the rest) and inflections (lemminflect);
objects with their plural, article and synonyms.
"""

from __future__ import annotations

import functools
import json
import re
from dataclasses import dataclass, field
from importlib import resources

from ..text_rules import to_snake_case


@functools.cache
def resource(name: str) -> dict:
    return json.loads(resources.files("tovrel.toolkit").joinpath("resources", name).read_text(encoding="utf-8"))


def phrasings() -> dict:
    return resource("fit_phrasings.json")


def values_data() -> dict:
    return resource("fit_values.json")


def wordnet() -> dict:
    return resource("fit_words.json")


def part(items: list, held: bool) -> list:
    """The share of a list that one split uses: the held-out split takes the items at 2, 7, 12, ...,
    training the others; the first item belongs to both."""
    if held:
        return [x for i, x in enumerate(items) if i % 5 == 2] or items[:1]
    return [x for i, x in enumerate(items) if i % 5 != 2]


def name_words(name: str) -> list[str]:
    """The words of a name in any style: "getUserID", "get-user-id", "Users.get_id" -> get user id."""
    return [w for w in to_snake_case(name).split("_") if w]


def words_of(text: str) -> list[str]:
    return re.findall(r"[a-z][a-z'-]*|\d+", text.lower())


# ---------------------------------------------------------------- parts of speech


def verb_uses(word: str) -> int:
    e = wordnet()["verb"].get(word)
    return e[0] if e else -1


def noun_uses(word: str) -> int:
    e = wordnet()["noun"].get(word)
    return e[0] if e else -1


def is_app_verb(word: str) -> bool:
    ph = phrasings()
    return word in ph["verbs"] or word in ph["verb_aliases"]


def mostly_verb(word: str) -> bool:
    """Whether a word, met alone, is read as a verb rather than a noun."""
    if is_app_verb(word):
        return True
    v, n = verb_uses(word), noun_uses(word)
    return v > 0 and v >= n


@functools.cache
def _lemminflect():
    import lemminflect

    return lemminflect


def lemma(word: str, pos: str) -> str:
    """The dictionary form of a word as a VERB or NOUN ("Creates" -> "create", "issues" -> "issue")."""
    w = word.lower()
    if pos == "NOUN" and (w.endswith("ss") or w in ("news", "status", "series", "analytics", "settings")):
        return w
    found = _lemminflect().getLemma(w, upos=pos)
    return found[0] if found else w


def inflect(phrase: str, tag: str) -> str:
    """A verb phrase with its first word inflected (VBG "turn on" -> "turning on", VBZ, VBD, VBN)."""
    head, _, rest = phrase.partition(" ")
    if head in ("ok", "okay") and tag == "VBG":
        return "ok'ing" + (" " + rest if rest else "")
    forms = _lemminflect().getInflection(head, tag=tag)
    out = forms[0] if forms else head + ("ing" if tag == "VBG" else "ed" if tag in ("VBD", "VBN") else "s")
    return out + (" " + rest if rest else "")


def event_verb(noun: str) -> str:
    """The verb of an event a noun names, for saying it was done ("inspection" -> inspect,
    "treatment" -> treat, "firing" -> fire, "harvest" -> harvest); "" when there is none."""
    word = noun.split(" ")[-1] if noun else ""
    cands = [word]
    for end, repl in (("ation", "e"), ("ation", ""), ("ition", ""), ("ion", ""), ("ion", "e"), ("ment", "")):
        if word.endswith(end):
            cands.append(word[: -len(end)] + repl)
    if word.endswith("ing"):
        cands += [word[:-3], word[:-3] + "e"]
    if verb_uses(word) > 0 and verb_uses(word) >= ((wordnet()["noun"].get(word) or [0])[0] or 0):
        return word  # a noun used as a verb at least as often ("harvest", "count"; not "piece")
    return next((w for w in cands[1:] if len(w) > 2 and verb_uses(w) > 0), "")


def plural(phrase: str) -> str:
    """A noun phrase with its last word in the plural ("pull request" -> "pull requests")."""
    head, _, last = phrase.rpartition(" ")
    if not last or last.endswith("s") and not last.endswith("ss"):
        return phrase
    if last.isupper():
        return phrase + "s"
    forms = _lemminflect().getInflection(last, tag="NNS")
    out = forms[0] if forms else last + "s"
    return (head + " " if head else "") + out


def article(phrase: str) -> str:
    """The article before a phrase: "a" or "an"."""
    w = phrase.split(" ")[0].lower() if phrase else ""
    if not w:
        return "a"
    if w.startswith(("uni", "use", "usu", "eu", "one", "ur")) or re.match(r"u[bcdfgklmnprst][aeiou]", w):
        return "a"
    if w.startswith(("hour", "honest", "heir")) or w[0] in "aeiou":
        return "an"
    if w.isupper() and w[0] in "AEFHILMNORSX":
        return "an"
    return "a"


def with_article(art: str, phrase: str) -> str:
    if art == "a":
        return f"{article(phrase)} {phrase}"
    if art.startswith("a ") or art.startswith("an "):
        rest = art.split(" ", 1)[1]
        return f"{article(rest)} {rest} {phrase}"
    return f"{art} {phrase}".strip()


# ---------------------------------------------------------------- synonyms


def verb_synonyms(verb: str) -> list[str]:
    """Ways to say a verb, the verb itself first: the hand-written table, else WordNet's first senses."""
    ph = phrasings()
    key = verb if verb in ph["verbs"] else ph["verb_aliases"].get(verb, verb)
    head = verb.split(" ")[0]
    if key not in ph["verbs"] and head in ph["verbs"]:
        key = head
    if key in ph["verbs"]:
        out = [verb] + [v for v in ph["verbs"][key] if v != verb]
        return out
    e = wordnet()["verb"].get(verb)
    return [verb] + (e[1][:4] if e else [])


def noun_synonyms(noun: str) -> list[str]:
    """Ways to name an object, itself first (hand-written table only: WordNet's noun senses stray too far)."""
    table = phrasings()["nouns"]
    last = noun.split(" ")[-1]
    if noun in table:
        return [noun] + [n for n in table[noun] if n != noun]
    if last in table and last != noun:
        head = noun[: -len(last)]
        return [noun] + [head + n for n in table[last] if n != last]
    return [noun]


def antonyms(verb: str) -> list[str]:
    e = wordnet()["verb"].get(verb)
    return list(e[2]) if e else []


# ---------------------------------------------------------------- intents


@dataclass
class Intent:
    verb: str  # "close", "turn on", "subscribe to"
    object: str  # singular: "issue", "current weather", "" when the tool names none
    plural: bool = False  # the tool works on many ("list_issues")
    kind: str = "other"  # create, lookup or other
    desc_object: str = ""  # the object as the description says it ("a new issue")
    namespace: str = ""  # "tracker" of "tracker.close_issue"
    verbs: list = field(default_factory=list)  # the verb's synonyms, itself first
    objects: list = field(default_factory=list)  # the object's synonyms, itself first

    @property
    def objects_said(self) -> list[str]:
        return [plural(o) if self.plural else o for o in self.objects] if self.object else [""]


# words that end the object in a description ("Close an issue by its number": an issue)
_BOUNDARY = frozenset(
    "for by in on at with to from of and or that which using via into given based if when so as within under per "
    "including over about between across after before during since until than through without optionally where "
    "whose along the near now immediately currently right instantly permanently here".split()
)
_PREPOSITIONS = {"on", "to", "from", "for", "in", "at", "with", "of", "into", "onto", "about"}
_DETERMINERS = frozenset(
    "a an the one some any all new existing specific specified given current their your my its".split()
)


def _desc_intent(description: str) -> tuple[str, str]:
    """(verb, object phrase) of a description's first clause ("Creates a new issue in ..." -> create, a new issue)."""
    first = re.split(r"[.;:,(\n]", description.strip(), maxsplit=1)[0]
    words = words_of(first)
    for lead in (["this", "tool"], ["this", "function"], ["this", "endpoint"], ["use", "this", "to"], ["used", "to"]):
        if words[: len(lead)] == lead:
            words = words[len(lead) :]
    if words and words[0] in ("tool", "function", "endpoint", "api"):
        words = words[1:]
    if words and words[0] in ("will", "to", "can", "lets", "allows"):
        words = words[1:]
    if not words:
        return "", ""
    verb = lemma(words[0], "VERB")
    if not (is_app_verb(verb) or verb_uses(verb) > 0 and not words[0].endswith("ing")):
        return "", ""
    rest = words[1:]
    if rest and rest[0] in phrasings()["particles"] and f"{verb} {rest[0]}" in phrasings()["verbs"]:
        verb, rest = f"{verb} {rest[0]}", rest[1:]
    obj: list[str] = []
    for i, w in enumerate(rest):
        if w in _BOUNDARY and not (w == "the" and i == 0) or len(obj) >= 4:
            break
        obj.append(w)
    return verb, " ".join(obj)


def _bare_object(phrase: str) -> str:
    words = [w for w in phrase.split() if w not in _DETERMINERS]
    return " ".join(words)


def intent_of(name: str, description: str) -> Intent:
    """The intent a tool's name says, with its description filling in what the name lacks."""
    ph = phrasings()
    words = name_words(name)
    namespace = ""
    if "." in name or "/" in name:
        head = name_words(re.split(r"[./]", name)[0])
        if len(head) < len(words):
            namespace = " ".join(head)
            words = words[len(head) :]
    d_verb, d_obj = _desc_intent(description)
    verb, obj_words = "", list(words)
    # the verb: the first word when it is one, else the last ("issue_close"), else any app verb in the name
    at = next((i for i, w in enumerate(words) if is_app_verb(w)), -1)
    if words and is_app_verb(words[0]):
        verb, obj_words = words[0], words[1:]
    elif len(words) > 1 and is_app_verb(words[-1]):
        verb, obj_words = words[-1], words[:-1]
    elif at >= 0:
        verb, obj_words = words[at], words[:at] + words[at + 1 :]
    elif len(words) > 1 and mostly_verb(words[0]):
        verb, obj_words = words[0], words[1:]
    if obj_words and obj_words[0] in ph["particles"] and f"{verb} {obj_words[0]}" in ph["verbs"]:
        verb, obj_words = f"{verb} {obj_words[0]}", obj_words[1:]
    if verb and len(obj_words) > 1 and obj_words[0] in _PREPOSITIONS:
        verb, obj_words = f"{verb} {obj_words[0]}", obj_words[1:]  # comment_on_issue: "comment on" an issue
    if obj_words and obj_words[-1] in ph["particle_verbs"] and (not verb or verb == obj_words[-1]):
        verb, obj_words = f"{ph['particle_verbs'][obj_words[-1]]} {obj_words[-1]}", obj_words[:-1]
    elif obj_words and obj_words[-1] in ph["particles"] and verb and f"{verb} {obj_words[-1]}" in ph["verbs"]:
        verb, obj_words = f"{verb} {obj_words[-1]}", obj_words[:-1]
    if not verb:
        verb = "get" if not d_verb or d_verb in ph["meta_verbs"] else d_verb
    if verb in ("new",):
        verb = "create"
    if verb in ("lookup",):
        verb = "look up"
    obj = " ".join(obj_words)
    bare = _bare_object(d_obj)
    if not obj and d_obj or len(obj_words) == 1 and (bare.startswith(obj + " ") or bare.endswith(" " + obj)):
        obj = bare  # book_vet, "Book a vet appointment": a vet appointment; order_food, "Order pet food": pet food
    is_plural = False
    if obj:
        last = obj.split(" ")[-1]
        single = lemma(last, "NOUN")
        if single != last and not last.endswith("ss"):
            is_plural = True
            obj = obj[: -len(last)] + single
    base = ph["verb_aliases"].get(verb, verb)
    if verb in ph["meta_verbs"] and verb not in ("get",) and d_verb in ph["meta_verbs"]:
        base = "get"
    if base in ("list", "search") and obj:
        is_plural = True
    kind = "create" if base in ph["create_verbs"] or verb in ph["create_verbs"] else "other"
    if base in ph["lookup_verbs"] or verb in ph["lookup_verbs"]:
        kind = "lookup"
    same_verb = d_verb == verb or d_verb == base or d_verb in verb_synonyms(base)
    intent = Intent(verb, obj, is_plural, kind, d_obj if same_verb and d_obj else "", namespace)
    intent.verbs = verb_synonyms(verb) if verb == base else [verb] + [v for v in verb_synonyms(base) if v != verb]
    intent.objects = noun_synonyms(obj) if obj else []
    return intent


def param_words(name: str, description: str = "") -> str:
    """A parameter's name as words ("dueDate" -> "due date"); a one-letter name takes the description's words."""
    words = name_words(name)
    if len("".join(words)) <= 2 and description:
        d = [w for w in words_of(description) if w not in phrasings()["stopwords"]][:2]
        if d:
            return " ".join(d)
    return " ".join(words)


def content_lemmas(text: str) -> set[str]:
    """The content words of a text as lemmas, for telling whether a request touches a tool's subject."""
    stop = set(phrasings()["stopwords"])
    out = set()
    for w in words_of(text):
        if w in stop or len(w) < 3 or w.isdigit():
            continue
        out.add(lemma(w, "NOUN"))
        out.add(lemma(w, "VERB"))
    return out


def spellings() -> list[tuple[str, str]]:
    return [(a, b) for a, b in phrasings()["spellings"]]
