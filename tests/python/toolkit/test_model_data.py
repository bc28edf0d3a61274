"""Synthetic data and the Python statement of the engine's text rules."""
import json
import re

import pytest

from tovrel.toolkit import demo_data as D
from tovrel.toolkit.demo_data import lists as DL
from tovrel.toolkit.demo_data import values as DV
from tovrel.toolkit import text_rules as T


char_vocab = T.char_vocab


@pytest.mark.parametrize("variety", [0, 1, 2, 3, 4, 5, 6, 7, 8])
def test_examples_are_well_formed(variety):
    g = D.Generator(3, "train", variety=variety)
    styles = set()
    for _ in range(400):
        e = g.example()
        tools = T.parse_tools(T.compact_json(e.tools_json))
        assert 1 <= len(tools) <= 4
        assert [t.snake_name for t in tools] == e.tool_names
        styles.update(t.name for t in tools if t.name != t.snake_name)
        call = json.loads(e.target)
        assert call["name"] == e.tool and set(call) == {"name", "arguments"}
        assert e.target == json.dumps(call, separators=(",", ":"), ensure_ascii=False)
        spec = next(t for t in tools if t.snake_name == e.tool)
        for k, v in call["arguments"].items():
            assert k in spec.param_names
            if isinstance(v, str) and not isinstance(v, bool):
                # strings are copied from the request (enums too)
                if variety < 2 and e.query.lower().startswith(v.lower()):
                    # the first two training streams capitalise a value that opens the request
                    assert v[1:] in e.query, (v, e.query)
                else:
                    assert v in e.query, (v, e.query)
            elif isinstance(v, (int, float)) and not isinstance(v, bool):
                assert repr(v) in e.query or str(v) in e.query
    assert any("-" in s for s in styles) and any(c.isupper() for s in styles for c in s)
    assert len(D.FAMILIES) >= 25


def test_every_phrasing_names_parameters_of_its_tool():
    # sampling reaches only some of the ~1,300 phrasings; a slot naming another tool's
    # parameter, or a boolean without its sign, would only fail when drawn
    for fam in D.FAMILIES:
        kinds = {p.name: p.kind for p in fam.params}
        for t in fam.templates + DL._further_templates(fam.name, 7):
            slots = re.findall(r"\{(\w+)([+-]?)\}", t)
            assert slots and len({s for s, _ in slots}) == len(slots), (fam.name, t)
            for name, sign in slots:
                assert name in kinds and (kinds[name] == "boolean") == bool(sign), (fam.name, t)


def test_heldout_split_is_disjoint_from_training():
    train = D.Generator(1, "train")
    held = D.Generator(1, "heldout")
    train_sets = {frozenset(train.example().tool_names) for _ in range(3000)}
    held_ex = [held.example() for _ in range(600)]
    for e in held_ex:
        if len(e.tool_names) > 1:
            assert frozenset(e.tool_names) not in train_sets
    assert any(e.new_template for e in held_ex) and not any(train.example().new_template for _ in range(200))
    for pool in ("city", "person", "item", "task"):
        a = set(DL._split_pool(D.POOLS[pool], "train"))
        b = set(DL._split_pool(D.POOLS[pool], "heldout"))
        assert a and b and not (a & b)


def test_wider_training_phrasings_avoid_heldout_ones():
    for variety in (1, 2, 3, 4, 5, 6, 7, 8):
        wide = D.Generator(1, "train", variety=variety)
        assert not any(wide.example().new_template for _ in range(200))
    # no opening or closing of the wider training data contains a held-out one (the
    # widest variety's lists hold those of every variety before it)
    wide_parts = [p for ps in DL._WIDE_PARTS[max(DL._WIDE_PARTS)][:3] for p in ps]
    parts = wide_parts + DL._FORM_JOIN + DL._FORM_SEP
    for held_part in D.HELD_OPENINGS + D.HELD_CLOSINGS:
        core = held_part.strip(" ,").lower()
        pattern = r"\b" + re.escape(core) + r"\b" if core.replace(" ", "").isalpha() else re.escape(core)
        assert not any(re.search(pattern, p.lower()) for p in parts), held_part

    # the widest openings and closings share no word with a held-out one, other than
    # the words the original openings and closings already use
    held_words = D.held_only_words()
    assert {"cheers", "kindly", "chance"} <= held_words
    first = set(DL._GREETINGS + DL._GREETINGS_MORE + DL._LEADS + DL._LEADS_MORE + DL._ENDS + DL._ENDS_MORE)
    for p in set(wide_parts) - first:
        assert not DL._words([p]) & held_words, p

    # nor is a further phrasing a near copy of a held-out one: not one word away
    # (inserted, dropped or swapped), and neither holds the other
    def skeleton(t):
        return re.findall(r"[a-z']+|\{\}|[:,]", re.sub(r"\{\w+[+-]?\}", "{}", t.lower()))

    def near(a, b):
        d = list(range(len(b) + 1))
        for i in range(1, len(a) + 1):
            prev, d[0] = d[0], i
            for j in range(1, len(b) + 1):
                prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
        holds = any(x[i:i + len(y)] == y for x, y in ((a, b), (b, a)) for i in range(len(x) - len(y) + 1))
        return d[-1] <= 1 or holds

    assert near(skeleton("email {to}: {body}"), skeleton("mail {to}: {body}"))
    assert not near(skeleton("send an email to {to} saying {body}"), skeleton("mail {to}: {body}"))
    for fam in D.FAMILIES:
        held_templates = [t for i, t in enumerate(fam.templates) if DL._heldout_template(i)]
        assert held_templates
        for t in DL._further_templates(fam.name, 7):
            assert not any(near(skeleton(t), skeleton(h)) for h in held_templates), (t, held_templates)


@pytest.mark.parametrize("variety, lists", [(6, "SYNONYM_TEMPLATES"), (7, "CONTEXT_TEMPLATES")])
def test_each_variety_draws_its_own_phrasings(monkeypatch, variety, lists):
    # mark every phrasing of the variety's list: its stream uses them, the one before does not
    marked = {name: ["zqxmark " + t for t in ts] for name, ts in getattr(DL, lists).items()}
    monkeypatch.setattr(DL, lists, marked)
    monkeypatch.setattr(DV, "_phrasing_words", lambda variety=0: ["my"])  # keep the cache unmarked
    gens = {v: D.Generator(4, "train", variety=v) for v in (variety - 1, variety)}
    uses = {v: sum("zqxmark" in g.example().query for _ in range(400)) for v, g in gens.items()}
    assert uses[variety - 1] == 0 and uses[variety] > 20, uses


def test_values_of_phrasing_words(monkeypatch):
    # made-up values that hold the words around other values ("the", "to", "my"), but
    # never a held-out value, a word of thanks or a word only held-out edges use
    bag = set(DL._phrasing_words())
    assert {"the", "to", "at", "my", "and"} <= bag
    wider = set(DL._phrasing_words(6))  # variety 6 and 7 add the words of their phrasings
    widest = set(DL._phrasing_words(7))
    assert bag < wider < widest
    assert not widest & {"please", "thanks", "cheers", "kindly", "when", "chance", "possible"}
    g = D.Generator(2, "train", variety=5)
    held = {v.lower() for vs in D.POOLS.values() for v in DL._split_pool(vs, "heldout")}
    values = [v for _ in range(300) for v in (g._phrase_text(src) for src in ("task", "place", "word"))]
    assert not any(v.lower() in held for v in values)
    assert sum(len(v.split()) > 2 for v in values) > 100
    # from variety 8 on such values always run to two words or more
    gens = {v: D.Generator(2, "train", variety=v) for v in (7, 8)}
    lengths = {v: [len(g._phrase_text("task").split()) for _ in range(200)] for v, g in gens.items()}
    assert min(lengths[7]) == 1 and min(lengths[8]) >= 2
    # the held-out check is live: a generator that can only draw a held-out value keeps drawing
    g2 = D.Generator(2, "train", variety=5)
    g2._bag = ["hotel"]
    monkeypatch.setattr(DV, "_phrasing_words", lambda variety=0: ["my"])
    assert "my hotel" in held
    draws = {g2._phrase_text("place") for _ in range(200)}
    assert "my hotel" not in draws and "my my" in draws


def test_copied_values_keep_their_ids():
    # Pieces never join letters to the marker or to punctuation, so a value copied
    # from the request into the call is the same ids in both.
    tok = T.Tokenizer(char_vocab(['{"', 'name', '":"', '","', 'arguments', '":{"', '"}}', 'An', 'Anna', 'call']))
    q = tok.encode_text("remind me to call Anna at 5pm")
    t = tok.encode_text('{"name":"create_reminder","arguments":{"text":"call Anna","time":"5pm"}}')
    value = tok.encode_text("call Anna")[1:]
    assert value == [tok.piece_ids["call"], tok.piece_ids[T.WORD_MARKER], tok.piece_ids["Anna"]]

    def contains(seq, sub):
        return any(seq[i:i + len(sub)] == sub for i in range(len(seq) - len(sub) + 1))
    assert contains(q, value) and contains(t, value)
    assert tok.decode_ids(t[1:]) == '{"name":"create_reminder","arguments":{"text":"call Anna","time":"5pm"}}'


def test_tokenizer_rules():
    tok = T.Tokenizer(char_vocab(["ab"]))
    assert tok.encode_text("  \t ") == []
    assert tok.encode_text("a  b") == tok.encode_text("a b")
    # a character without a piece becomes byte tokens
    assert tok.encode_text("é") == [tok.piece_ids[T.WORD_MARKER], tok.piece_ids["<0xC3>"], tok.piece_ids["<0xA9>"]]
    # run-by-run encoding equals merging over the whole text
    g = D.Generator(5, "train")
    for _ in range(50):
        e = g.example()
        s = T.engine_tools_text(e.tools_json)
        assert tok.encode_text(s) == tok.encode_text_plain(s)
    # longest match without scores
    lm = T.Tokenizer("\n".join(["a", "b", T.WORD_MARKER + "a", T.WORD_MARKER + "ab"]) + "\n")
    assert lm.encode_text("ab") == [3]


def test_name_rewriting_and_compaction():
    tools_json = '[{"name": "getWeather", "parameters": {"properties": {"city": {"type": "string"}}}}]'
    tools = T.parse_tools(T.compact_json(tools_json))
    assert [(t.name, t.snake_name, t.param_names) for t in tools] == [("getWeather", "get_weather", ["city"])]
    assert T.engine_tools_text(tools_json) == \
        '[{"name":"get_weather","parameters":{"properties":{"city":{"type":"string"}}}}]'
    assert T.restore_tool_names('{"name":"get_weather","arguments":{}}', tools) == \
        '{"name":"getWeather","arguments":{}}'
    for a, b in [("parseXMLFile", "parse_xml_file"), ("XMLParser", "xml_parser"), ("v2Api", "v2_api"),
                 ("get-weather", "get_weather"), ("a__b", "a_b"), ("-x-", "x")]:
        assert T.to_snake_case(a) == b


def test_grammar_restricts_names_and_keys():
    texts = ["", '{"', 'name', '":"', 'get', '_', 'weather', 'time', '","', 'arguments', '":{"', 'city', 'x', '"}}']
    tools = [T.ToolSpec("get_weather", "get_weather", ["city"]), T.ToolSpec("get_time", "get_time", [])]
    c = T.ToolCallConstraint(tools, texts)
    for tid in (1, 2, 3):
        assert all(v == 0.0 for v in c.allowed_mask(len(texts)))
        for b in texts[tid].encode():
            c.advance(b)
    m = c.allowed_mask(len(texts))
    assert [i for i, v in enumerate(m) if v == 0.0] == [0, 4]          # empty text and "get"
    for tid in (4, 5, 6, 8, 9, 10):
        for b in texts[tid].encode():
            c.advance(b)
    assert c.selected_tool == "get_weather"
    m = c.allowed_mask(len(texts))
    assert [i for i, v in enumerate(m) if v == 0.0] == [0, 11]          # only "city"
    assert m[12] == T.DISALLOWED_BIAS
