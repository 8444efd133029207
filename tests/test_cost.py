"""The cost estimate, against the calculator of the library whose prices it uses."""

from datetime import datetime, timedelta, timezone
from types import SimpleNamespace

import pytest
from genai_prices import Usage, calc_price
from genai_prices.data import providers
from genai_prices.types import ModelPrice, StartDateConstraint, TieredPrices

from tarvon_observe import cost
from tarvon_observe.cost import estimate_cost

NOON = datetime(2026, 6, 1, 12, tzinfo=timezone.utc)


def moments(model):
    """Both sides of every change in the model's prices."""
    yield NOON
    for conditional in [] if isinstance(model.prices, ModelPrice) else model.prices:
        rule = conditional.constraint
        if isinstance(rule, StartDateConstraint):
            edges = [datetime.combine(rule.start_date, datetime.min.time(), timezone.utc)]
        elif rule:
            edges = [datetime.combine(NOON, time) for time in (rule.start_time, rule.end_time)]
        else:
            edges = []
        for edge in edges:
            yield from (edge - timedelta(seconds=1), edge)


def token_counts(prices):
    """No tokens, some, and both sides of every tier."""
    yield from ((0, 0), (1234, 567), (10, 3_000_000))
    for price in vars(prices).values():
        for tier in price.tiers if isinstance(price, TieredPrices) else ():
            yield from ((tier.start, 567), (tier.start + 1, 567))


def test_arithmetic_agrees_for_every_listed_model_at_every_tier_and_time(monkeypatch):
    now = listing = None
    monkeypatch.setattr(cost, "datetime", SimpleNamespace(now=lambda zone: now.astimezone(zone)))
    monkeypatch.setattr(cost, "_find_model", lambda name: listing)
    for provider in providers:
        for listing in provider.models:
            for now in moments(listing):
                for tokens_in, tokens_out in set(token_counts(listing.get_prices(now))):
                    usage = Usage(input_tokens=tokens_in, output_tokens=tokens_out)
                    expected = listing.calc_price(usage, provider, genai_request_timestamp=now)
                    assert estimate_cost(listing.id, tokens_in, tokens_out) == pytest.approx(
                        float(expected.total_price), rel=1e-12
                    ), (provider.id, listing.id, now, tokens_in, tokens_out)


@pytest.mark.parametrize(
    "model", ["gpt-4o", "GPT-4o-mini-2024-07-18", "claude-sonnet-4-5-20250929", "gemini-2.5-pro"]
)
def test_names_find_the_same_model_as_the_library(model):
    expected = calc_price(Usage(input_tokens=1000, output_tokens=500), model).total_price
    assert expected > 0
    assert estimate_cost(model, 1000, 500) == pytest.approx(float(expected))


@pytest.mark.parametrize(
    "arguments",
    [
        ("home-made", 10, 10),
        ("gpt-unheard-of", 10, 10),
        ("\ud800", 10, 10),
        (None, 10, 10),
        ("gpt-4o", -10, 10),
        ("gpt-4o", 10**400, 10),
        ("gpt-4o", float("nan"), 10),
        ("gpt-4o", 10, float("inf")),
        ("gpt-4o", 1e308, 1e308),
    ],
)
def test_what_cannot_be_priced_costs_nothing(arguments):
    assert estimate_cost(*arguments) == 0.0
