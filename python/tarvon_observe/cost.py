"""The estimated price of a model call, from the price list bundled with `genai-prices`.

That library's own calculator costs many times what recording the call does, so it is used only to
find a model and its prices of the moment. The arithmetic for plain token counts is done here.
"""

from __future__ import annotations

import _thread
import sys
from datetime import datetime, timezone
from decimal import Decimal
from functools import lru_cache
from math import isfinite
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from genai_prices.types import ModelInfo, TieredPrices


def estimate_cost(model: str, tokens_in: int, tokens_out: int) -> float:
    """The price in dollars of a call made now, or 0.0 if there is no telling. Never raises."""
    try:
        listing = _find_model(model)
        # A count that is not a number, or infinite, makes the sum so, and that is refused below.
        if listing is None or tokens_in < 0 or tokens_out < 0:
            return 0.0
        prices = vars(listing.get_prices(datetime.now(timezone.utc)))
        cost = (
            _rate(prices.get("input_mtok"), tokens_in) * tokens_in / 1e6
            + _rate(prices.get("output_mtok"), tokens_in) * tokens_out / 1e6
            + _rate(prices.get("requests_kcount"), tokens_in) / 1e3
        )
        return cost if isfinite(cost) else 0.0
    except Exception:
        return 0.0


@lru_cache(maxsize=1024)
def _find_model(model: str) -> ModelInfo | None:
    if _a_load_never_ends():
        raise LookupError("the price list cannot be loaded as the interpreter ends")
    from genai_prices.data import providers
    from genai_prices.data_snapshot import DataSnapshot

    # A snapshot remembers every name it is asked about, without limit, so none is kept.
    snapshot = DataSnapshot(providers=providers, from_auto_update=False)
    try:
        return snapshot.find_provider_model(model, None, None, None)[1]
    except LookupError:
        return None


# The modules that a search for a model imports: the price list.
_PRICE_LIST = ("genai_prices.data", "genai_prices.data_snapshot")


def _a_load_never_ends() -> bool:
    """Whether a load of a module could wait for ever: as the interpreter ends, it stops the other
    threads where they are, and one stopped in the middle of a load holds the module's lock for
    good. The price list is loaded at the first call, which a finalizer of the last collection may
    make. Once it is loaded, its import takes no lock, and nothing can wait."""
    if not sys.is_finalizing() or all(map(_loaded, _PRICE_LIST)):
        return False
    import _frozen_importlib  # the import system's, loaded first

    this = _thread.get_ident()
    for held in list(_frozen_importlib._module_locks.values()):  # type: ignore[attr-defined]
        lock = held()
        if getattr(lock, "owner", None) not in (None, this):
            return True
    return False


def _loaded(name: str) -> bool:
    """Whether the module is in and done, so that importing it again takes no lock."""
    module = sys.modules.get(name)
    spec = getattr(module, "__spec__", None)
    return module is not None and not getattr(spec, "_initializing", True)


def _rate(price: Decimal | TieredPrices | None, tokens_in: int) -> float:
    """The rate that applies. The size of the input picks one tier for the whole call."""
    if price is None:
        return 0.0
    if isinstance(price, Decimal):
        return float(price)
    for tier in reversed(price.tiers):
        if tokens_in > tier.start:
            return float(tier.price)
    return float(price.base)
