"""Inventory bookkeeping for a small warehouse.

Reads stock movements from a CSV file and reports the items that run low.
"""

import csv
import sys
from collections import defaultdict
from dataclasses import dataclass, field
from typing import Iterable, Optional

LOW_STOCK_LIMIT = 5
UNIT_PRICES = {"bolt": 0.25, "nut": 0.10, "washer": 0.05}


@dataclass
class Item:
    """One kind of item kept in stock."""

    name: str
    quantity: int = 0
    tags: list = field(default_factory=list)

    def value(self) -> float:
        # Unknown items are worth nothing until someone prices them.
        return self.quantity * UNIT_PRICES.get(self.name, 0.0)

    def is_low(self, limit: int = LOW_STOCK_LIMIT) -> bool:
        return 0 < self.quantity <= limit or self.quantity < 0


class Ledger:
    def __init__(self):
        self.items = {}
        self.errors = []
        self._moves = 0

    def apply(self, name: str, delta: int) -> None:
        item = self.items.get(name)
        if item is None:
            item = Item(name)
            self.items[name] = item
        item.quantity += delta
        self._moves += 1

    def load(self, rows: Iterable[dict]) -> int:
        count = 0
        for number, row in enumerate(rows, start=1):
            try:
                delta = int(row["delta"])
            except (KeyError, ValueError) as err:
                self.errors.append(f"row {number}: {err}")
                continue
            if not row.get("name"):
                self.errors.append("row %d: no name" % number)
                continue
            self.apply(row["name"].strip().lower(), delta)
            count += 1
        return count

    def low_items(self) -> list:
        return sorted(
            (item for item in self.items.values() if item.is_low()),
            key=lambda item: (item.quantity, item.name),
        )

    def total_value(self) -> float:
        return sum(item.value() for item in self.items.values())


def find_tag(items, tag: str) -> Optional[Item]:
    for item in items:
        if tag in item.tags:
            return item
    return None


def summarize(ledger: Ledger) -> dict:
    by_initial = defaultdict(int)
    for name in ledger.items:
        by_initial[name[0]] += 1
    return {
        "items": len(ledger.items),
        "moves": ledger._moves,
        "value": round(ledger.total_value(), 2),
        "initials": dict(by_initial),
        "flags": [True, False, None],
    }


def main(argv):
    if len(argv) != 2:
        print("usage: stock.py FILE", file=sys.stderr)
        return 2
    ledger = Ledger()
    with open(argv[1], newline="") as handle:
        loaded = ledger.load(csv.DictReader(handle))
    i = 0
    while i < len(ledger.errors) and i < 10:
        print(ledger.errors[i])
        i += 1
    for item in ledger.low_items():
        marker = "!" if item.quantity < 0 else " "
        print(f"{marker} {item.name:<12} {item.quantity:>5}")
    print(f"{loaded} rows, total value {summarize(ledger)['value']:.2f}")
    return 0 if not ledger.errors else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
