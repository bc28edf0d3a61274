/*
 * Steers decoding so that tool names and top-level argument keys spell known names, leaving the
 * rest of the call text free. Names are stored in byte tries; a constraint holds the tries, a
 * pointer to the token texts and the state of a small scanner over the output. For a step,
 * allowed_mask turns the current state into biases over token ids, and the chosen token's text
 * then goes through advance_text, which moves the state on. The two must alternate, since a mask
 * is right only for the text fed so far.
 */
#include "grammar.hpp"

#include <algorithm>

#include "fault.hpp"

namespace tovrel {

namespace {

// False while fewer bytes than the marker have been seen, so a marker longer than RECENT_LEN could
// never match.
bool recent_ends_with(const ToolCallConstraint& c, std::string_view marker) {
    if (c.recent_len < marker.size()) return false;
    const std::size_t off = c.recent_len - marker.size();
    for (std::size_t i = 0; i < marker.size(); ++i) {
        if (c.recent[off + i] != static_cast<std::uint8_t>(marker[i])) return false;
    }
    return true;
}

// Keeps the newest byte last; once full, the oldest byte is dropped by shifting the rest down one
// place.
void push_recent(ToolCallConstraint& c, std::uint8_t b) {
    if (c.recent_len == RECENT_LEN) {
        std::copy(c.recent.begin() + 1, c.recent.end(), c.recent.begin());
        --c.recent_len;
    }
    c.recent[c.recent_len++] = b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tool-call grammar

void trie_insert(PrefixTrie& trie, std::string_view name) {
    // Shared prefixes reuse nodes, so inserting a name twice changes nothing, and an empty name
    // marks the root itself as terminal.
    std::uint32_t node = 0;
    for (const char ch : name) {
        const auto b = static_cast<std::uint8_t>(ch);
        std::uint32_t next = trie_child(trie, node, b);
        if (next == NO_NODE) {
            next = static_cast<std::uint32_t>(trie.nodes.size());
            check(next != NO_NODE, "prefix trie too large");
            trie.nodes.emplace_back();
            // Taken only after emplace_back, which may reallocate nodes and would leave an earlier
            // reference dangling.
            auto& kids = trie.nodes[node].children;
            const auto at = std::lower_bound(kids.begin(), kids.end(), b,
                                             [](const TrieEdge& e, std::uint8_t v) { return e.byte < v; });
            kids.insert(at, TrieEdge{b, next});
        }
        node = next;
    }
    trie.nodes[node].terminal = true;
}

// Ids without a text get an empty range, and a repeated id keeps its last text. For example, (0,
// "a") and (2, "bc") give offsets 0, 1, 1, 3. An empty input still yields one empty token, because
// count starts at 1.
TokenTable make_token_table(std::span<const std::pair<std::uint32_t, std::string>> token_texts) {
    std::size_t count = 1;
    for (const auto& [id, text] : token_texts) count = std::max(count, static_cast<std::size_t>(id) + 1);
    std::vector<const std::string*> slots(count, nullptr);
    for (const auto& pair : token_texts) slots[pair.first] = &pair.second;
    TokenTable table;
    table.offsets.assign(count + 1, 0);
    std::size_t total = 0;
    for (const std::string* s : slots) total += s ? s->size() : 0;
    table.bytes.reserve(total);
    for (std::size_t id = 0; id < count; ++id) {
        if (slots[id]) table.bytes += *slots[id];
        table.offsets[id + 1] = table.bytes.size();
    }
    return table;
}

TokenTable make_token_table(std::span<const std::string> texts) {
    TokenTable table;
    if (texts.empty()) return table;
    table.offsets.assign(texts.size() + 1, 0);
    std::size_t total = 0;
    for (const std::string& s : texts) total += s.size();
    table.bytes.reserve(total);
    for (std::size_t id = 0; id < texts.size(); ++id) {
        table.bytes += texts[id];
        table.offsets[id + 1] = table.bytes.size();
    }
    return table;
}

// The constraint keeps a pointer to `table`, which must outlive it. If two tools share a
// snake_name, the later one's parameters replace the earlier one's.
ToolCallConstraint new_constraint(const std::vector<ToolSpec>& tools, const TokenTable& table) {
    ToolCallConstraint c;
    for (const ToolSpec& tool : tools) trie_insert(c.name_trie, tool.snake_name);
    for (const ToolSpec& tool : tools) {
        PrefixTrie params;
        for (const std::string& p : tool.param_names) trie_insert(params, p);
        c.param_tries.insert_or_assign(tool.snake_name, std::move(params));
    }
    c.token_texts = &table;
    return c;
}

// Writes 0 for allowed ids and DISALLOWED_BIAS for the others. With names "get" and "get_all" and
// "ge" already written, the tokens `t`, `t_` and `t"` are allowed, while `tx` and a lone `"` are
// not.
void allowed_mask(const ToolCallConstraint& c, std::size_t n, std::vector<float>& mask) {
    const PrefixTrie* trie = nullptr;
    if (c.mode == GrammarMode::ToolName) {
        trie = &c.name_trie;
    } else if (c.mode == GrammarMode::ArgKey) {
        const auto it = c.param_tries.find(c.selected_tool);
        if (it != c.param_tries.end()) trie = &it->second;
    }
    std::uint32_t start = 0;
    if (trie) {
        for (const char ch : c.field_buf) {
            start = trie_child(*trie, start, static_cast<std::uint8_t>(ch));
            if (start == NO_NODE) break;
        }
    }
    // No trie applies in Structural mode or for an unknown tool, and the field may already have
    // left the trie: an unconstrained token can carry a marker together with the first bytes of a
    // name. Nothing is restricted then.
    if (!trie || start == NO_NODE) {
        mask.assign(n, 0.0f);
        return;
    }

    mask.assign(n, DISALLOWED_BIAS);
    const TokenTable& table = *c.token_texts;
    // Ids at or past the table's end have no text to judge and keep the disallowed bias.
    const std::size_t limit = std::min(n, table.size());
    const std::vector<TrieNode>& nodes = trie->nodes;
    const bool start_terminal = nodes[start].terminal;

    // The first byte of every token is judged at the start node: a table of
    // its children turns that first test into one load.
    std::array<std::uint32_t, 256> first{};
    first.fill(NO_NODE);
    for (const TrieEdge& e : nodes[start].children) first[e.byte] = e.child;

    const char* bytes = table.bytes.data();
    const std::size_t* offsets = table.offsets.data();
    bool any = false;
    for (std::size_t id = 0; id < limit; ++id) {
        const std::size_t begin = offsets[id];
        const std::size_t end = offsets[id + 1];
        bool allowed;
        if (begin == end) {
            allowed = true;
        } else {
            const auto b0 = static_cast<std::uint8_t>(bytes[begin]);
            if (b0 == '"') {
                allowed = start_terminal;
            } else {
                std::uint32_t node = first[b0];
                allowed = node != NO_NODE;
                for (std::size_t i = begin + 1; allowed && i < end; ++i) {
                    const auto b = static_cast<std::uint8_t>(bytes[i]);
                    // A quote closes the field, so it needs a complete name before it; the token's
                    // bytes after it are not judged.
                    if (b == '"') {
                        allowed = nodes[node].terminal;
                        break;
                    }
                    node = trie_child(*trie, node, b);
                    allowed = node != NO_NODE;
                }
            }
        }
        if (allowed) {
            mask[id] = 0.0f;
            any = true;
        }
    }
    // If no id fits, the restriction is dropped, so the step is not left with every id disallowed.
    if (n != 0 && !any) std::fill(mask.begin(), mask.end(), 0.0f);
}

std::vector<float> allowed_mask(const ToolCallConstraint& c, std::size_t n) {
    std::vector<float> mask;
    allowed_mask(c, n, mask);
    return mask;
}

std::optional<std::string_view> token_text(const ToolCallConstraint& c, std::uint32_t id) {
    if (id >= c.token_texts->size()) return std::nullopt;
    return c.token_texts->text(id);
}

void advance(ToolCallConstraint& c, std::uint8_t b) {
    switch (c.mode) {
        case GrammarMode::ToolName:
            if (b == '"') {
                // The selected name is the key allowed_mask later uses to find this tool's
                // parameter trie. The closing quote, like the name's bytes, is not pushed to
                // `recent`.
                c.selected_tool = utf8_lossy(c.field_buf);
                c.field_buf.clear();
                c.mode = GrammarMode::Structural;
            } else {
                c.field_buf += static_cast<char>(b);
            }
            return;
        case GrammarMode::ArgKey:
            if (b == '"') {
                c.field_buf.clear();
                c.mode = GrammarMode::Structural;
            } else {
                c.field_buf += static_cast<char>(b);
            }
            return;
        case GrammarMode::Structural: break;
    }

    // Recorded before the string check, so `recent` stays contiguous across string values.
    push_recent(c, b);
    if (c.in_string) {
        if (c.escape_next) {
            c.escape_next = false;
        } else if (b == '"') {
            c.in_string = false;
        } else if (b == '\\') {
            c.escape_next = true;
        }
        // Brackets and markers inside a tracked string must not change the depth or the mode.
        return;
    }
    // Opening brackets do not return, unlike closing ones: the tests below then see the depth with
    // this bracket already counted.
    if (b == '{' || b == '[') {
        ++c.depth;
    } else if (b == ']') {
        if (c.depth > 0) --c.depth;
        return;
    } else if (b == '}') {
        if (c.depth > 0) --c.depth;
        // With args_depth 2, the brace that lowers the depth to 1 ends the arguments.
        if (c.in_args && c.depth < c.args_depth) c.in_args = false;
        return;
    }
    // Skipped within arguments, so a parameter that resembles the marker does not start a tool
    // name. Returning early also keeps in_string unset, since ToolName mode consumes the closing
    // quote itself.
    if (!c.in_args && recent_ends_with(c, NAME_MARKER)) {
        c.mode = GrammarMode::ToolName;
        c.field_buf.clear();
        return;
    }
    if (recent_ends_with(c, ARGS_MARKER)) {
        c.in_args = true;
        c.args_depth = c.depth;
        return;
    }
    // A quote right after `{` or `,` at the arguments' own depth opens a top-level key. In
    // `{"a":{"b":1}}`, `a` is constrained but `b`, one level deeper, is not.
    if (c.in_args && c.depth == c.args_depth && c.recent_len >= 2 && c.recent[c.recent_len - 1] == '"' &&
        (c.recent[c.recent_len - 2] == '{' || c.recent[c.recent_len - 2] == ',')) {
        c.mode = GrammarMode::ArgKey;
        c.field_buf.clear();
        return;
    }
    if (b == '"' && c.recent_len >= 2 && c.recent[c.recent_len - 2] == ':') c.in_string = true;
}

// Goes byte by byte because one token can close a field and continue with structure, changing mode
// midway.
void advance_text(ToolCallConstraint& c, std::string_view text) {
    for (const char ch : text) advance(c, static_cast<std::uint8_t>(ch));
}

}  // namespace tovrel
