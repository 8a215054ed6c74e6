"""Checks JSON documents against the schemas of sndiag-cli's --json output.

    check_json_schema.py SCHEMA_DIR DOCUMENT...

Each document is checked against error.schema.json when it reports an error
({"error": {...}}), else against COMMAND.schema.json of its "command". The
schemas' references into common.schema.json are resolved here, so that any
release of the jsonschema module does. Prints one line per document, "ok" or
what is wrong, and exits 1 when any document is not valid.
"""
import copy
import glob
import json
import os
import sys

import jsonschema


def load_schemas(folder):
    schemas = {}
    for path in glob.glob(os.path.join(folder, "*.schema.json")):
        with open(path, encoding="utf-8") as f:
            schemas[os.path.basename(path)] = json.load(f)
    return schemas


def inline(node, schemas):
    if isinstance(node, dict):
        if set(node) == {"$ref"}:
            name, _, pointer = node["$ref"].partition("#")
            target = schemas[name]
            for part in filter(None, pointer.split("/")):
                target = target[part]
            return inline(copy.deepcopy(target), schemas)
        return {key: inline(value, schemas) for key, value in node.items()}
    if isinstance(node, list):
        return [inline(value, schemas) for value in node]
    return node


def main():
    schemas = load_schemas(sys.argv[1])
    for schema in schemas.values():
        jsonschema.Draft202012Validator.check_schema(schema)
    valid = True
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        is_error = isinstance(document.get("error"), dict)
        name = "error.schema.json" if is_error else "%s.schema.json" % document.get("command")
        if name not in schemas:
            print("%s: no schema %s" % (path, name))
            valid = False
            continue
        validator = jsonschema.Draft202012Validator(inline(schemas[name], schemas))
        problems = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
        for problem in problems[:5]:
            where = "/".join(str(part) for part in problem.path) or "(top)"
            print("%s: %s: %s at %s" % (path, name, problem.message[:300], where))
        if problems:
            valid = False
        else:
            print("%s: ok (%s)" % (path, name))
    return 0 if valid else 1


if __name__ == "__main__":
    sys.exit(main())
