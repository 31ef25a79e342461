#!/usr/bin/env python3
"""Writes a synthetic Shopify product CSV export: one row per product (its one variant), about
190 bytes a row, so that 1,000,000 products make about 190 MB.

    make_export.py PRODUCTS OUT.csv
"""
import random
import sys

BRANDS = ["Kalakriti", "Looms", "Vastra", "Dhaaga", "Mitti", "Banyan", "Neel", "Chandan"]
ITEMS = ["Kurta", "Saree", "Dupatta", "Stole", "Diya", "Lamp", "Rug", "Cushion", "Mat",
         "Kettle", "Bowl", "Tray", "Shawl", "Jacket", "Dhoti", "Bedsheet"]
COLOURS = ["Indigo", "Rust", "Ivory", "Mustard", "Teal", "Maroon", "Olive", "Saffron"]
STUFF = ["cotton", "silk", "linen", "brass", "clay", "jute", "khadi", "wool"]
WORDS = ["handmade", "woven", "printed", "block", "natural", "dyed", "festive", "soft",
         "light", "classic", "everyday", "gift", "durable", "washable", "small", "large"]


def main() -> None:
    count = int(sys.argv[1])
    rng = random.Random(2026)
    with open(sys.argv[2], "w", encoding="utf-8", newline="") as out:
        out.write("Handle,Title,Body (HTML),Vendor,Type,Tags,Variant Price,Variant SKU,Status\n")
        for n in range(count):
            item = rng.choice(ITEMS)
            colour = rng.choice(COLOURS)
            stuff = rng.choice(STUFF)
            title = f"{colour} {stuff.title()} {item} {n % 997}"
            body = "<p>" + " ".join(rng.choice(WORDS) for _ in range(11)) + f" {stuff} {item.lower()}.</p>"
            out.write(f"p{n}-{item.lower()},{title},\"{body}\",{rng.choice(BRANDS)},{item},"
                      f"\"{stuff}, {colour.lower()}\",{rng.randint(199, 9999)}.00,SKU-{n:07d},active\n")


if __name__ == "__main__":
    main()
