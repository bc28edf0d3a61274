"""Private engine module of the tovrel package (compiled).

Engine loads like tovrel_native.TovrelEngine and adds tool choices and calls
that follow each tool's parameter schema. Errors: OSError (one line) when a
model cannot be loaded, TypeError for arguments of the wrong type, ValueError
for bad argument values (an unknown tool_choice, a forced_tool that is not a
tool, a tools_json that is not JSON when strict or whose schemas compile past
their size bound, a call the vocabulary cannot write), MemoryError, and
InternalFault (a BaseException) when an invariant inside the engine breaks;
the engine stays usable after every one of them. Long calls check for
signals: Ctrl-C raises KeyboardInterrupt promptly.

Calls release the interpreter lock while the model computes (on_token runs
with it held), so calls from several threads on one engine run at once: call()
hands its request to the engine's scheduler (one thread, started by the first
call, stopped with the engine), which decodes the calls of every thread
together, a step at a time, up to max_batch() of them (set_max_batch; default
16; more wait in order of arrival); the calling thread waits for its own tokens
and runs its own on_token. An engine loaded with threads=N > 1 splits the
model's work over a pool of N threads; call_batch decodes up to max_batch
requests (default 16) together. Every answer is the same for every thread
count and batch.

What strict calls enforce and what they leave to check_call is listed in
infer/src/call_schema.hpp: local $ref, allOf, anyOf, types, enum / const,
properties, required, additionalProperties, items, minItems / maxItems,
minLength / maxLength, number bounds and simple patterns are enforced; not,
oneOf's "exactly one", uniqueItems, multipleOf, tuples, patternProperties,
propertyNames, min / maxProperties, dependencies, if / then / else, non-local
$ref, patterns beside length limits or beyond the supported syntax,
properties past the 128th and nesting past 24 values are not, so a strict
call must be passed to check_call before it is called valid.
"""

from typing import Any, Callable, Dict, List, Literal, Optional, Sequence, Tuple, Union, overload

class InternalFault(BaseException): ...

class Cancelled(Exception):
    """A call stopped because its cancel flag was set."""

class Engine:
    @staticmethod
    def load(weights_path: str, vocab_path: str, threads: Optional[int] = None) -> "Engine": ...
    @staticmethod
    def from_bytes(weights: bytes, vocab: str, threads: Optional[int] = None) -> "Engine": ...
    def call(
        self,
        query: str,
        tools_json: str,
        tool_choice: str = "auto",
        forced_tool: Optional[str] = None,
        strict: bool = True,
        on_token: Optional[Callable[[int, str], object]] = None,
        max_steps: Optional[int] = None,
        encoder_tools: Optional[str] = None,
        cancel: Optional[Any] = None,
    ) -> Optional[str]:
        """The tool call for `query` as compact JSON with the caller's tool names, or None.

        tool_choice: "auto" (the model may decline: None), "required" (always a
        call when one can be written), "none" (None, the model is not run).
        forced_tool: a tool name as written in tools_json; that tool is called.
        strict=True: the call follows the chosen tool's parameters schema
        (tools_json must be JSON) as far as the grammar enforces it (see
        check_call). Near the model's step limit the call is steered to its
        shortest completion; if the limit still ends it before it is whole the
        result is None, so a returned text is always a complete call. None also
        when tools_json offers no tool. Text the vocabulary has no piece for is
        written with its byte pieces; a name, required key or every allowed
        value the vocabulary cannot write at all leaves that tool out, and a
        forced tool (or "required" with no tool left) that cannot be called is
        a ValueError saying why.
        strict=False: only names and top-level keys are steered; with "auto" and
        no forced tool the text is TovrelEngine.run's (None for its empty text).
        on_token(id, piece) is called for every chosen token; what it returns is
        ignored and so is what it raises, except KeyboardInterrupt, which stops
        the call. Strict calls pass the text each token adds to the call (byte
        pieces as their characters, "" while a character is incomplete), so the
        pieces joined are the call as the model writes it.
        max_steps: at most this many tokens are chosen; a call that needs more
        is None (on_token sees only the first max_steps tokens).
        encoder_tools: the tools text the encoder reads instead of tools_json (a
        shorter view of the same tools, for models trained on such a view); the
        grammar, names and result still follow tools_json.
        cancel: a flag with is_set() (a threading.Event), looked at after every
        token's callback and every 20 ms: once it is set the call leaves the
        scheduler and Cancelled is raised.
        """
    def set_max_batch(self, max_batch: int) -> None:
        """The most calls the scheduler decodes together (1 to 65536)."""
    def max_batch(self) -> int: ...
    @overload
    def call_batch(
        self,
        requests: Sequence[Tuple[str, str]],
        tool_choice: str = "auto",
        forced_tool: Optional[str] = None,
        strict: bool = True,
        encoder_tools: Optional[Sequence[str]] = None,
        max_batch: Optional[int] = None,
        details: Literal[False] = False,
    ) -> List[Optional[str]]: ...
    @overload
    def call_batch(
        self,
        requests: Sequence[Tuple[str, str]],
        tool_choice: str = "auto",
        forced_tool: Optional[str] = None,
        strict: bool = True,
        encoder_tools: Optional[Sequence[str]] = None,
        max_batch: Optional[int] = None,
        *,
        details: Literal[True],
    ) -> List[Tuple[Optional[str], str, int]]: ...
    def retrieve_tools(self, query: str, descriptions: Sequence[str], top_k: int) -> List[Tuple[int, float]]: ...
    def encode_contrastive(self, text: str) -> Optional[List[float]]: ...
    def contrastive_dim(self) -> int: ...
    def tokenize(self, text: str) -> List[int]: ...
    def config(self) -> Dict[str, Union[int, float, bool, str]]: ...

def _walk_call_grammar(
    tools_json: str,
    token_texts: Sequence[str],
    seed: int,
    max_steps: int,
    tool_choice: str = "auto",
    forced_tool: Optional[str] = None,
) -> Optional[str]: ...
def check_call(arguments_json: str, tools_json: str, tool_name: str) -> List[str]:
    """Every keyword of the named tool's parameters the arguments break, as
    "<path>: <keyword>" (paths start at "arguments"), and every keyword that
    could not be checked as "<path>: <keyword> (not checked)"; [] for
    arguments that fit. tool_name is the tool's name as tools_json writes it
    (the first tool of that name). ValueError when a text is not JSON or no
    tool has that name."""

def vocabulary(vocab: str) -> Tuple[List[str], bool]:
    """The pieces of a vocabulary text (one per line, score after a tab dropped) and whether it has scores."""

def encode_text(vocab: str, text: str) -> List[int]:
    """The token ids of `text` under the vocabulary text `vocab` (as Engine.tokenize)."""

def restore_tool_names(text: str, tools_json: str) -> str:
    """`text` with every snake-case tool name written back as the tools text names it (as Engine.call does)."""

def snake_case(name: str) -> str:
    """The snake-case form of a tool name, as the model reads and writes it."""

def model_tools_text(tools_json: str) -> str:
    """The tools text as the encoder reads it: tool names in snake case, no blanks outside strings."""
