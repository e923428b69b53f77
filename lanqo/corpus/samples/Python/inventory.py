"""A tiny inventory with persistence to JSON."""

import json
import sys
from dataclasses import dataclass, field


@dataclass
class Item:
    name: str
    quantity: int = 0
    tags: list = field(default_factory=list)


class Inventory:
    def __init__(self, path):
        self.path = path
        self.items = {}

    def load(self):
        try:
            with open(self.path) as f:
                data = json.load(f)
        except FileNotFoundError:
            return
        for name, entry in data.items():
            self.items[name] = Item(name, entry["quantity"], entry.get("tags", []))

    def add(self, name, quantity=1):
        item = self.items.setdefault(name, Item(name))
        item.quantity += quantity
        return item

    def save(self):
        with open(self.path, "w") as f:
            json.dump({k: {"quantity": v.quantity, "tags": v.tags} for k, v in self.items.items()}, f)


if __name__ == "__main__":
    inv = Inventory(sys.argv[1])
    inv.load()
    for arg in sys.argv[2:]:
        print(inv.add(arg))
    inv.save()
