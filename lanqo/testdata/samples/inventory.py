#!/usr/bin/env python3
"""Keeps a small inventory of parts in a JSON file and prints reports.

Usage: inventory.py FILE add NAME COUNT [PRICE]
       inventory.py FILE remove NAME COUNT
       inventory.py FILE report
"""

import json
import os
import sys
import tempfile
from dataclasses import dataclass, asdict, field
from decimal import Decimal
from typing import Dict, List, Optional


class InventoryError(Exception):
    """Raised for requests that the inventory cannot satisfy."""


@dataclass
class Part:
    name: str
    count: int = 0
    price: Decimal = Decimal("0.00")
    tags: List[str] = field(default_factory=list)

    def value(self) -> Decimal:
        return self.price * self.count


class Inventory:
    def __init__(self, path: str):
        self.path = path
        self.parts: Dict[str, Part] = {}
        if os.path.exists(path):
            self._load()

    def _load(self) -> None:
        with open(self.path, encoding="utf-8") as f:
            raw = json.load(f)
        for item in raw.get("parts", []):
            part = Part(item["name"], int(item["count"]), Decimal(item["price"]),
                        list(item.get("tags", [])))
            self.parts[part.name] = part

    def save(self) -> None:
        # Write to a temporary file first so that a crash never leaves half a file.
        directory = os.path.dirname(os.path.abspath(self.path))
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=".inventory-")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                data = [dict(asdict(p), price=str(p.price)) for p in self.parts.values()]
                json.dump({"parts": data}, f, indent=2, sort_keys=True)
                f.write("\n")
            os.replace(tmp, self.path)
        except BaseException:
            os.unlink(tmp)
            raise

    def add(self, name: str, count: int, price: Optional[Decimal] = None) -> Part:
        if count <= 0:
            raise InventoryError(f"count must be positive, got {count}")
        part = self.parts.setdefault(name, Part(name))
        part.count += count
        if price is not None:
            part.price = price
        return part

    def remove(self, name: str, count: int) -> Part:
        part = self.parts.get(name)
        if part is None:
            raise InventoryError(f"no part named {name!r}")
        if count > part.count:
            raise InventoryError(f"only {part.count} of {name!r} in stock")
        part.count -= count
        if part.count == 0:
            del self.parts[name]
        return part

    def report(self) -> str:
        lines = ["%-20s %8s %10s" % ("part", "count", "value")]
        total = Decimal(0)
        for part in sorted(self.parts.values(), key=lambda p: (-p.value(), p.name)):
            lines.append("%-20s %8d %10.2f" % (part.name, part.count, part.value()))
            total += part.value()
        lines.append("%-20s %8s %10.2f" % ("total", "", total))
        return "\n".join(lines)


def main(argv: List[str]) -> int:
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    inventory = Inventory(argv[1])
    command, args = argv[2], argv[3:]
    try:
        if command == "add" and len(args) in (2, 3):
            price = Decimal(args[2]) if len(args) == 3 else None
            inventory.add(args[0], int(args[1]), price)
        elif command == "remove" and len(args) == 2:
            inventory.remove(args[0], int(args[1]))
        elif command == "report" and not args:
            print(inventory.report())
            return 0
        else:
            print(f"unknown command: {' '.join(argv[2:])}", file=sys.stderr)
            return 2
    except (InventoryError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    inventory.save()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
