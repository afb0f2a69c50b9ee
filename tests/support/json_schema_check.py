#!/usr/bin/python3
"""Validates rows against a JSON Schema with Debian's python3-jsonschema.

usage: json_schema_check.py <schema file> <rows file>

The rows file holds a JSON array; every element is validated against the schema (the schema's own
"$schema" chooses the draft). The "date-time" format is checked here by RFC 3339's grammar, since the
library checks it only with a package Debian does not have. Prints one line per invalid row and exits
1 when there is one, 2 when the schema itself is invalid, 77 when the library is missing.
"""
import json
import re
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed (make deps installs it)", file=sys.stderr)
    sys.exit(77)

RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$")

checker = jsonschema.FormatChecker()


@checker.checks("date-time")
def is_date_time(value):
    return not isinstance(value, str) or RFC3339.match(value) is not None


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        rows = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    try:
        cls.check_schema(schema)
    except jsonschema.exceptions.SchemaError as e:
        print("invalid schema: " + e.message)
        return 2
    validator = cls(schema, format_checker=checker)
    bad = 0
    for i, row in enumerate(rows):
        for error in validator.iter_errors(row):
            print("row %d: %s at %s" % (i, error.message, "/".join(str(p) for p in error.absolute_path)))
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
