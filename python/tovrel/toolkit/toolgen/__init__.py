"""Made-up tools in great variety, requests that ask for them, and the calls they need.

`ToolGen(seed, split)` yields `Example`s for a model that has to work with the caller's
own tools rather than a fixed set of families:

* Tools: verbs and objects of many domains (everyday assistants, maths, science,
  finance, geography, files, devices, developer and business APIs, ...) from
  resources/toolgen_concepts.json, plus tools made of common English words (wordfreq)
  so that no name, description or parameter is ever recalled rather than read. Names in
  snake_case, camelCase, PascalCase, kebab-case and dotted (`math.gcd`, `Files.copyFile`);
  descriptions short and long; parameters of every type the tool-call constraint handles
  (string, integer, number, boolean, enum, array of scalars, dates and times, optional
  ones with defaults); 1 to 8 tools per request, often with near neighbours (the same
  object under another verb, the same domain); schemas written the ways real lists write
  them (top-level "object" or "dict", JSON, Python, Java and JavaScript type spellings,
  `required` lists or none, wrapped in {"type":"function","function":...} or plain).
* Requests: a verb phrase and the object, then the values, each introduced the way its
  kind is (values whose parameter is never named: "in Lyon", "for 4 people"), or by the
  parameter's own name ("priority: high"); number words for numbers (num2words), words
  for enum values and booleans ("by train", "on shuffle"), dates and times written as
  people write them and called in ISO form, several values in a list; openings,
  closings and whole sentences around the request; lower-cased requests, typos in the
  words around the values, British and American spellings.
* No call: chit-chat, questions the tools cannot answer and requests for a tool that is
  not offered; the target is empty (the model ends at once).

Values come from faker (names, cities, countries, companies, addresses, e-mails, URLs,
file paths in several locales) and wordfreq (common words), built once from fixed seeds.

The "heldout" split differs from "train" in three ways: its target tools are objects
(and word-made tools) that training never shows, not even as distractors; its string
values come from a reserved fifth of every value pool; and half of its requests use
phrasings (verb synonyms, value cues, openings, closings, surrounding sentences,
descriptions, chit-chat) that training never uses.

`Example.target` is the call as the model writes it (tool names in snake case, which the
engine restores to the caller's spelling), `Example.call` the call with the name as
written in the tools list; both are "" when no call is wanted.

The parts, one module each: lists (the concept and phrasing lists, the held-out fifth),
values (value pools, values of every kind and how requests show them), tools (the
catalogue, tool making, schema dialects, the tools an example offers), phrasings
(requests and their finishing), declines (requests that want no call), noise (typos,
spellings, case) and generator (ToolGen, which puts an example together, and the
training stream).
"""

from .generator import Example, ToolGen, corpus_texts, stream_example, stream_tools
from .lists import CONCEPTS, DOMAINS, VERBS
from .tools import Tool, ToolParam

__all__ = [
    "CONCEPTS",
    "DOMAINS",
    "VERBS",
    "Example",
    "Tool",
    "ToolGen",
    "ToolParam",
    "corpus_texts",
    "stream_example",
    "stream_tools",
]
