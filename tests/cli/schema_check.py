#!/usr/bin/env python3
"""Checks documents against sgctl's parameter-file schema with jsonschema, a validator independent of
sgctl.

usage: schema_check.py SCHEMA < DOCUMENTS   (one JSON document per line)

Prints one line per document: "valid", or "invalid: " and the first fault found. Exits 2 when the schema
itself is no valid draft 2020-12 schema.
"""
import json
import sys

import jsonschema


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.Draft202012Validator
    try:
        validator_class.check_schema(schema)
    except jsonschema.SchemaError as e:
        print("schema: " + e.message)
        return 2
    validator = validator_class(schema)
    for line in sys.stdin:
        if not line.strip():
            continue
        errors = sorted(validator.iter_errors(json.loads(line)), key=lambda e: list(e.path))
        print("valid" if not errors else "invalid: " + errors[0].message.replace("\n", " "))
    return 0


if __name__ == "__main__":
    sys.exit(main())
