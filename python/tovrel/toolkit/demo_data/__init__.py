"""Synthetic tool-calling data: everyday assistant tools, requests and target calls.

`Generator(seed, split)` yields `Example`s: a request, a tools JSON text as a caller
would write it (1 to 4 tools, the target among distractors; names in snake_case,
camelCase or kebab-case; plain or wrapped as {"type":"function","function":{...}};
compact or spaced) and the target call, compact JSON {"name":...,"arguments":{...}}
with the snake-case tool name, as the engine generates it before restoring names.

Argument values are copied from the request (text spans, numbers, dates and times),
or are enum values and booleans named by a word of the request.

The "heldout" split differs from "train" in three ways: argument values come from a
reserved fifth of every value pool; tool sets of two or more tools come from a
reserved part of all combinations that training never shows; and half of its
requests use phrasings (templates, openings, closings) that training never uses.

`variety=1` (training only; 0 gives the original training stream draw for draw)
widens the training phrasings so that span boundaries and copying are learnt
rather than recalled: a few hundred openings and closings built from parts, a
share of requests written as "intent, then parameter names and values" in any
order, and made-up values spelt from random letters (any case), codes and
values borrowed from other pools. None of it uses a held-out template, opening
or closing. `variety=2` adds about fifteen more phrasings per tool and more openings and
closings (again none of them held out). `variety=3` adds a much wider set of openings
and closings (greetings, ways of addressing the assistant, polite leads, thanks, tag
questions, conditions, urgency), none sharing a word with a held-out one. `variety=4`
adds still more phrasings per tool, openings and closings under the same rules.
`variety=5` also makes up a quarter of the text values from the words of the training
phrasings themselves ("the", "to", "at", "my", "note", "hotel", ...), mixed with pool
words and invented ones: a value may hold words that elsewhere lead up to or follow a
value, so its end has to be read from what follows it in the request rather than from
the kind of word. No such value equals a held-out one, and none uses a word of thanks
or a word that only a held-out opening or closing uses.
`variety=6` adds phrasings that ask for each tool in other words (synonyms of its
verbs and nouns, slang, indirect requests) and more openings and closings, many of
them trailing clauses with no comma, under the same rules as variety 4. Its
made-up values also draw on the words of those phrasings.
`variety=7` adds, written the same way, phrasings that go on past their last value (a
reason, a purpose, a time frame, a second sentence) and more openings and closings,
so that where a value ends is read from the request and not from a closing seen before.
`variety=8` draws more of the made-up text values from the words of the phrasings, and
makes them longer (two words or more), so that a value holding words such as "up",
"and" or "is" is copied whole even when the phrasing goes on after it.

The lists themselves are package data in tovrel/toolkit/resources/: demo_values.json (value
pools, months, days, syllables), demo_tools.json (the tool families, their parameters
and original phrasings), demo_phrasings.json (the further phrasings of varieties 2, 4,
6 and 7) and demo_edges.json (openings and closings of every variety). Their order is
the order the generator draws in, so editing them changes the streams (pinned by a test).

The parts, one module each: lists (the lists above and the rules of their use: pools,
tool families, openings and closings by variety, what the held-out split keeps to
itself), values (values of every parameter kind, from the pools or made up), phrasings
(templates, openings and closings, the finished query), tools (tool objects as a caller
writes them, the tools an example offers, the shipped tool lists) and generator
(Generator, which puts an example together, and the vocabulary corpus).
"""

from .generator import Example, Generator, corpus_of, corpus_texts
from .lists import (
    CLOSINGS,
    CONTEXT_TEMPLATES,
    DAYS,
    EXTRA_TEMPLATES,
    FAMILIES,
    FAMILY_BY_NAME,
    HELD_CLOSINGS,
    HELD_OPENINGS,
    MONTHS,
    MORE_TEMPLATES,
    OPENINGS,
    POOLS,
    SYNONYM_TEMPLATES,
    Family,
    Param,
    held_only_words,
)
from .tools import DEMO_TOOLS, all_tools_json, camel, demo_tools_json, kebab, pascal, retrieval_text, tool_object

__all__ = [
    "CLOSINGS",
    "CONTEXT_TEMPLATES",
    "DAYS",
    "DEMO_TOOLS",
    "EXTRA_TEMPLATES",
    "FAMILIES",
    "FAMILY_BY_NAME",
    "HELD_CLOSINGS",
    "HELD_OPENINGS",
    "MONTHS",
    "MORE_TEMPLATES",
    "OPENINGS",
    "POOLS",
    "SYNONYM_TEMPLATES",
    "Example",
    "Family",
    "Generator",
    "Param",
    "all_tools_json",
    "camel",
    "corpus_of",
    "corpus_texts",
    "demo_tools_json",
    "held_only_words",
    "kebab",
    "pascal",
    "retrieval_text",
    "tool_object",
]
