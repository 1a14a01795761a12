#!/usr/bin/env python3
"""Writes docs/script-classes.md, the reference of the QVX. script classes,
from their declarations (the *.api files that scripts/bindgen.py turns into
the bindings, read by its parser): each class with its text, and each
method with its arguments and its answer.

Usage: apidoc.py [--check] [--root DIR] [--out PATH] FILE.api...
  Writes the reference, or with --check compares it with the file on disk
  and exits 1 when it differs (2 on a declaration error).
"""

import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bindgen  # noqa: E402

OUT = os.path.join("docs", "script-classes.md")

PARAM_KINDS = {"bool": "boolean", "int32": "integer", "int64": "integer", "double": "number", "string": "text",
               "dictionary": "object"}
ANSWERS = {"bool": "boolean", "int32": "integer", "int64": "integer", "double": "number", "string": "text",
           "void": "nothing", "dict": "object, or null when it fails",
           "handle": "`{\"instanceId\": id}`, or null when there is none", "custom": "as the note says"}
CLASS_ID = re.compile(r"\bk(\w+?)ClassId\s*=\s*0x([0-9a-fA-F]+)")


def class_names(root):
    """Class id -> the native class name, from the headers' kFooClassId
    constants: what a handle argument takes the instance id of."""
    names = {}
    for header in sorted(glob.glob(os.path.join(root, "*", "*.h"))):
        with open(header, encoding="utf-8") as f:
            for name, value in CLASS_ID.findall(f.read()):
                names.setdefault(int(value, 16), name)
    return names


def cell(text):
    return text.replace("|", "\\|")


def argument(p, names):
    if p["type"] == "handle":
        kind = "instance id of a %s" % names.get(p["class_id"], "handle of class 0x%08x" % p["class_id"])
    else:
        kind = PARAM_KINDS[p["type"]]
    return "`%s` (%s%s)" % (p["key"], kind, ", optional" if p["optional"] else "")


def anchor(name):
    return name.lower().replace(".", "")


def render(decls, names):
    decls = sorted(decls, key=lambda d: d["class"])
    out = [
        "# Script classes",
        "",
        "<!-- Written by scripts/apidoc.py from the *.api declarations; do not edit. -->",
        "",
        "The classes a page creates and calls through skin.js (see [Talking to the native",
        "side](native-calls.md)): `Native.create(name)` gives an instance id, `Native.call(id,",
        "method, {arguments})` answers the method's `returnValue`. Arguments are named; an",
        "argument that is not optional must be there and of its kind, or the call fails. A",
        "method that changes something answers whether it did.",
        "",
    ]
    out += ["- [%s](#%s)" % (d["class"], anchor(d["class"])) for d in decls]
    for d in decls:
        out += ["", "## %s" % d["class"], ""]
        if d["doc"]:
            text = " ".join(d["doc"])
            # The first words repeat the class name: "QVX.Pipe: pages talk ..."
            # or "QVX.WorkflowApp (also QVX.App): ...".
            named = re.match(r"^%s(\s*\(([^)]*)\))?:\s*" % re.escape(d["class"]), text)
            if named:
                text = text[named.end():] + (" (%s%s)" % (named.group(2)[0].upper(), named.group(2)[1:]) if named.group(2) else "")
            out += [text[0].upper() + text[1:], ""]
        out += ["| Method | Arguments | Answer |", "|---|---|---|"]
        for m in d["methods"]:
            args = ", ".join(argument(p, names) for p in m["params"])
            answer = ANSWERS[m["return"]]
            if m["doc"]:
                note = " ".join(m["doc"])
                args = note if m["return"] == "custom" else (args + ". " if args else "") + note
            out.append("| `%s` | %s | %s |" % (m["name"], cell(args) or "none", cell(answer)))
    return "\n".join(out) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write the script class reference from the declarations.")
    parser.add_argument("--check", action="store_true", help="compare with the file on disk instead of writing")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="repository root (the headers for class names, and the output's base)")
    parser.add_argument("--out", default=OUT, help="the reference's path below the root")
    parser.add_argument("declarations", nargs="+")
    options = parser.parse_args(argv)
    decls = []
    for path in options.declarations:
        try:
            decl = bindgen.parse_file(path)
            for m in decl["methods"]:
                if m["return"] == "custom" and not m["doc"]:
                    raise bindgen.DeclarationError("%s: say in a comment above it what custom method %r takes and "
                                                   "answers" % (m["line"], m["name"]))
            decls.append(decl)
        except (OSError, bindgen.DeclarationError) as error:
            print("apidoc: %s" % error, file=sys.stderr)
            return 2
    text = render(decls, class_names(options.root))
    if not bindgen.write_or_check(os.path.join(options.root, options.out), text, options.check):
        print("apidoc: out of date (run scripts/apidoc.py */*.api): %s" % options.out, file=sys.stderr)
        return 1
    return 0

if __name__ == "__main__":
    sys.exit(main())
