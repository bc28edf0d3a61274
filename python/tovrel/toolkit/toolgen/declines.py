"""Declines: requests that want no call, and the tools offered beside them. Chit-chat
and questions the tools cannot answer come from the phrasing lists; a request for a tool
that is not offered is phrased as a call would be, with neither that tool nor the same
object under another verb among the tools offered. The target of every decline is empty
(the model ends at once).
"""

from __future__ import annotations

from .lists import PHRASINGS, share
from .phrasings import Phrasings
from .tools import Tool, Tools


class Declines(Tools, Phrasings):
    """Requests of the kinds "chit_chat", "off_topic" and "not_offered"."""

    def _decline(self, kind: str, target: Tool, entry, n: int, new: bool) -> tuple[list, str]:
        """(tools offered, query) of a request of `kind` wanting no call; `target` is the
        tool a "not_offered" request asks for (`entry` its catalogue entry, None for a
        word-made tool)."""
        r = self.rng
        if kind == "not_offered":
            offered = self._pick_tools(None, entry, n, True)
            offered = [t for t in offered if t.key != target.key] or offered
            segs, args, params = self._request(target, new)
            query, _ = self._finish(segs, args, params)
        else:
            offered = self._pick_tools(None, None, n, False)
            query = r.choice(share(PHRASINGS[kind], new))
            if r.random() < 0.3:
                query = query[:1].upper() + query[1:]
        return offered, query
