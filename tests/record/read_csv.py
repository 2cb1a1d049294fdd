"""Reads a CSV file with Python's csv module as a spreadsheet user's script would, and prints
what it found as JSON: the header and the rows, each a list of fields."""
import csv
import json
import sys

with open(sys.argv[1], newline="", encoding="utf-8") as handle:
    rows = list(csv.reader(handle, strict=True))
print(json.dumps({"header": rows[0] if rows else [], "rows": rows[1:]}))
