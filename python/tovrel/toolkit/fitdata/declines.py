"""Requests that need no call.

* Chit-chat and off-topic requests (questions and tasks no tool of the app serves), kept
  only when they share no content word with the app's tools: "what's the weather like in
  Lisbon?" is off-topic for a bug tracker but not for an app with a weather tool.
* Tasks for other apps, with their values ("set a timer for 20 minutes", "convert 8 inches
  to centimeters", "email irene about the trip"): requests the demo model's generator makes
  for its everyday tool families, each split from its own phrasings and values, kept only
  when neither the family nor the request shares a content word with the app's tools.
* Neighbouring actions the app does not offer: the same object under a verb no tool has
  ("delete issue 42" for a tracker that can only create, close and assign issues), from a
  hand-written table of actions that sit next to each other and WordNet's antonyms.
* Questions about what the app's tools act on, asked for advice rather than action ("how do I
  close an issue?", "any tips for closing issues?"): the tools' own verbs and objects in a
  request that no tool serves.
* (The stream adds the third kind: a request for a real tool, with that tool taken out of
  the list while the rest of the app stays.)
"""

from __future__ import annotations

from .phrasing import ToolModel
from .words import (
    Intent,
    antonyms,
    content_lemmas,
    inflect,
    noun_synonyms,
    part,
    phrasings,
    plural,
    verb_synonyms,
    with_article,
)


def app_vocabulary(models: list[ToolModel]) -> frozenset:
    """The content words of every tool: names, descriptions, parameters, objects and verbs with their synonyms."""
    words: set = set()
    for tm in models:
        t = tm.tool
        words |= content_lemmas(" ".join([t.name.replace("_", " "), t.description]))
        for p in t.params:
            words |= content_lemmas(f"{p.name.replace('_', ' ')} {p.description}")
            words |= content_lemmas(" ".join(str(v) for v in p.enum))
        words |= content_lemmas(" ".join(tm.intent.objects + tm.intent.verbs))
    return frozenset(words)


OTHER_APP_REQUESTS = 600  # made per split, before the ones touching the app are left out


def other_app_requests(vocab: frozenset, held: bool) -> list[str]:
    """Requests for the everyday tool families of the demo generator that share no content
    word with the app (`vocab`): neither the family's name, description and parameters nor
    the request itself."""
    from ..demo_data.generator import Generator
    from ..demo_data.lists import FAMILY_BY_NAME

    apart: dict = {}
    out: dict = {}  # the requests in order, each once
    for e in Generator(seed=11, split="heldout" if held else "train").examples(OTHER_APP_REQUESTS):
        if e.tool not in apart:
            fam = FAMILY_BY_NAME[e.tool]
            params = [f"{x.name.replace('_', ' ')} {x.desc}" for x in fam.params]
            words = " ".join([fam.name.replace("_", " "), fam.desc] + params)
            apart[e.tool] = not content_lemmas(words) & vocab
        if apart[e.tool] and e.query not in out and not content_lemmas(e.query) & vocab:
            out[e.query] = None
    return list(out)


class Declines:
    def __init__(self, models: list[ToolModel]):
        self.models = models
        vocab = app_vocabulary(models)
        P = phrasings()
        # the first item of each list is shared by both splits: keep it only if it is free of the app's words
        self.chit_chat = [q for q in P["chit_chat"] if not content_lemmas(q) & vocab]
        self.off_topic = [q for q in P["off_topic"] if not content_lemmas(q) & vocab]
        train = other_app_requests(vocab, held=False)
        seen = set(train)
        self.other_apps = {False: train, True: [q for q in other_app_requests(vocab, held=True) if q not in seen]}
        self.neighbours = {i: self._neighbours(tm) for i, tm in enumerate(models)}

    def pool(self, kind: str, held: bool) -> list[str]:
        items = self.chit_chat if kind == "chit_chat" else self.off_topic
        mine = part(items, held)
        if held:
            mine = [x for x in mine if x != items[:1][0]] if items else []
        return mine

    def _neighbours(self, tm: ToolModel) -> list[str]:
        """Verbs for this tool's object that no tool of the app has, even as a synonym."""
        it = tm.intent
        if not it.object:
            return []
        table = phrasings()["siblings"]
        base = phrasings()["verb_aliases"].get(it.verb, it.verb)
        cands = table.get(base, []) + antonyms(base) + table["*"]
        taken: set = set()
        last = it.object.split(" ")[-1]
        for other in self.models:
            oi = other.intent
            if oi.object.split(" ")[-1:] == [last] or not oi.object:
                taken |= set(verb_synonyms(oi.verb)) | set(oi.verbs)
        out: list[str] = []
        for v in cands:
            if v in taken or v in out or any(s in taken for s in verb_synonyms(v)[:1]):
                continue
            out.append(v)
        return out

    def neighbour_intent(self, i: int, verb: str) -> Intent:
        it = self.models[i].intent
        kind = "lookup" if verb in phrasings()["lookup_verbs"] else "other"
        return Intent(
            verb,
            it.object,
            it.plural and verb.endswith("all"),
            kind,
            "",
            it.namespace,
            verbs=verb_synonyms(verb)[:1],
            objects=noun_synonyms(it.object),
        )

    def advice(self, i: int, frame: str) -> str:
        """A question about tool `i`'s verb and object that asks for advice, not for the action."""
        it = self.models[i].intent
        verb = it.verb[:-3] if it.verb.endswith(" me") else it.verb
        return (
            frame.replace("{verbing}", inflect(verb, "VBG"))
            .replace("{verb}", verb)
            .replace("{a_o}", with_article("a", it.object))
            .replace("{os}", plural(it.object))
            .replace("{o}", it.object)
        )
