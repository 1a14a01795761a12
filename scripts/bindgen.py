#!/usr/bin/env python3
"""Script binding generator: writes the C++ dispatcher (<Short>_Invoke) of a
QVX. script class from a declaration file.

Declaration format (one per class, "#" starts a comment, blank lines skip;
the comment lines right above "class" or a "method" line are its text in
the reference, docs/script-classes.md, which scripts/apidoc.py writes):

    class QVX.NotificationCenter NotificationCenter
    include core/notificationscript.h
    output build/core/_notification
    method fire bool NotificationCenterScript_Fire context
      string type
      string notification
      int32? delay
      dictionary info

  class    the script class name and the short class name (the native
           prefix, used in log lines); the binding is <short>_Invoke.
  include  a header declaring the native functions (may repeat).
  output   the generated files' path from the repository root, without
           extension: <output>.h and <output>.cpp are written.
  method   <name> <return> <native> [context]: the method as the page
           writes it (its CRC-32 is the case value), the kind of answer and
           the native function; with "context" the native takes the
           instance's context first.
           Returns: bool, int32, int64, double, string (std::string), void
           (no "returnValue"), dict (the native fills a Dictionary added as
           "returnValue"; null when it answers false), handle (a handle
           answered as {"instanceId": id}, null when none), custom (the
           native is a hand-written body bool(context, args, result)).
  <param>  indented lines under a method, in call order: <type>[?] <key>;
           "?" marks an optional parameter. Types: bool, int32, int64,
           double, string, dictionary, handle:<class id> (the native gets a
           handle of that class; the binding holds a reference during the
           call).

Usage: bindgen.py [--check] [--root DIR] FILE.api...
  Writes the outputs, or with --check compares them with what is on disk
  and exits 1 when they differ. Duplicate or zero method hashes, unknown
  types and malformed lines are errors (exit 2).
"""

import argparse
import os
import re
import sys
import zlib

PARAM_TYPES = {
    "bool": ("bool", "false", "ApiGen_GetBoolean"),
    "int32": ("int32_t", "0", "ApiGen_GetInt32"),
    "int64": ("int64_t", "0", "ApiGen_GetInt64"),
    "double": ("double", "0.0", "ApiGen_GetFloat"),
    "string": ("const char*", "nullptr", "ApiGen_GetStringPtr"),
    "dictionary": ("void*", "nullptr", "ApiGen_GetDictionary"),
}
RETURNS = {"bool", "int32", "int64", "double", "string", "void", "dict", "handle", "custom"}
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class DeclarationError(Exception):
    pass


def method_hash(name):
    """The unsigned CRC-32 of the method name, as the dispatcher computes it."""
    return zlib.crc32(name.encode("utf-8")) & 0xFFFFFFFF


def signed32(value):
    return value - (1 << 32) if value >= (1 << 31) else value


def parse(text, source="<declaration>"):
    decl = {"class": None, "short": None, "includes": [], "output": None, "methods": [], "doc": []}
    current = None
    comment = []  # the comment lines just read
    for number, raw in enumerate(text.splitlines(), 1):
        if raw.lstrip().startswith("#"):
            comment.append(raw.lstrip()[1:].strip())
            continue
        line = raw.split("#", 1)[0].rstrip()
        doc, comment = comment, []
        if not line.strip():
            continue
        where = "%s:%d" % (source, number)
        words = line.split()
        if raw[0] in " \t":
            if current is None:
                raise DeclarationError("%s: parameter outside a method" % where)
            if current["return"] == "custom":
                raise DeclarationError("%s: a custom method takes no parameter lines" % where)
            if len(words) != 2:
                raise DeclarationError("%s: expected '<type>[?] <key>'" % where)
            kind, key = words
            optional = kind.endswith("?")
            kind = kind.rstrip("?")
            class_id = None
            if kind.startswith("handle:"):
                try:
                    class_id = int(kind[len("handle:"):], 0)
                except ValueError:
                    raise DeclarationError("%s: bad class id in %r" % (where, kind))
                if not 0 < class_id <= 0xFFFFFFFF:
                    raise DeclarationError("%s: class id out of range" % where)
                kind = "handle"
            elif kind not in PARAM_TYPES:
                raise DeclarationError("%s: unknown parameter type %r" % (where, kind))
            if not IDENT.match(key):
                raise DeclarationError("%s: bad parameter key %r" % (where, key))
            if any(p["key"] == key for p in current["params"]):
                raise DeclarationError("%s: parameter %r given twice" % (where, key))
            current["params"].append({"type": kind, "key": key, "optional": optional, "class_id": class_id})
            continue
        keyword = words[0]
        if keyword == "class":
            if len(words) != 3 or not IDENT.match(words[2]):
                raise DeclarationError("%s: expected 'class <script name> <short name>'" % where)
            decl["class"], decl["short"], decl["doc"] = words[1], words[2], doc
        elif keyword == "include":
            if len(words) != 2:
                raise DeclarationError("%s: expected 'include <header>'" % where)
            decl["includes"].append(words[1])
        elif keyword == "output":
            if len(words) != 2:
                raise DeclarationError("%s: expected 'output <path>'" % where)
            decl["output"] = words[1]
        elif keyword == "method":
            if len(words) not in (4, 5) or (len(words) == 5 and words[4] != "context"):
                raise DeclarationError("%s: expected 'method <name> <return> <native> [context]'" % where)
            name, ret, native = words[1], words[2], words[3]
            if not IDENT.match(name) or not IDENT.match(native):
                raise DeclarationError("%s: bad method or native name" % where)
            if ret not in RETURNS:
                raise DeclarationError("%s: unknown return kind %r" % (where, ret))
            current = {"name": name, "return": ret, "native": native, "context": len(words) == 5,
                       "params": [], "hash": method_hash(name), "line": where, "doc": doc}
            decl["methods"].append(current)
        else:
            raise DeclarationError("%s: unknown keyword %r" % (where, keyword))
    if not decl["class"] or not decl["output"]:
        raise DeclarationError("%s: 'class' and 'output' are required" % source)
    if not decl["methods"]:
        raise DeclarationError("%s: no methods" % source)
    seen = {}
    for m in decl["methods"]:
        if m["hash"] == 0:
            raise DeclarationError("%s: method %r hashes to 0" % (m["line"], m["name"]))
        if m["hash"] in seen:
            raise DeclarationError("%s: method %r has the hash of %r" % (m["line"], m["name"], seen[m["hash"]]))
        seen[m["hash"]] = m["name"]
    return decl


def guard_name(output):
    return os.path.basename(output)


def emit_header(decl):
    return ("#pragma once\n"
            "// Generated by scripts/bindgen.py from the %s declaration; do not edit.\n\n"
            "// Runs one method call of %s: args holds \"method\", the private\n"
            "// \"methodHash\" and the parameters; the answer goes under \"returnValue\".\n"
            "bool %s_Invoke(void* context, void* args, void* result);\n"
            % (decl["class"], decl["class"], decl["short"]))


def emit_method(decl, m):
    out = []
    name = m["name"]
    out.append("    case %d: {  // %s (%u)" % (signed32(m["hash"]), name, m["hash"]))
    if m["return"] == "custom":
        out.append("      return %s(context, args, result);" % m["native"])
        out.append("    }")
        return out
    call_args = ["context"] if m["context"] else []
    for p in m["params"]:
        var = "p_" + p["key"]
        opt = "true" if p["optional"] else "false"
        if p["type"] == "handle":
            out.append("      void* %s = nullptr;" % var)
            read = "ApiGen_GetHandle(args, kClassName, \"%s\", \"%s\", %s, 0x%08xu, &%s)" % (
                name, p["key"], opt, p["class_id"], var)
        else:
            ctype, empty, reader = PARAM_TYPES[p["type"]]
            out.append("      %s %s = %s;" % (ctype, var, empty))
            read = "%s(args, kClassName, \"%s\", \"%s\", %s, &%s)" % (reader, name, p["key"], opt, var)
        if p["optional"]:
            out.append("      %s;" % read)
        else:
            out.append("      if (!%s) return false;" % read)
        if p["type"] == "handle":
            out.append("      core::ScopedHandle hold_%s(%s);" % (p["key"], var))
        call_args.append(var)
    call = "%s(%s)" % (m["native"], ", ".join(call_args))
    ret = m["return"]
    if ret == "bool":
        out.append("      Dictionary_AddBoolean(result, \"returnValue\", %s, nullptr);" % call)
    elif ret in ("int32", "int64"):
        out.append("      Dictionary_AddInt(result, \"returnValue\", %s, nullptr);" % call)
    elif ret == "double":
        out.append("      Dictionary_AddFloat(result, \"returnValue\", %s, nullptr);" % call)
    elif ret == "string":
        out.append("      const std::string answer = %s;" % call)
        out.append("      Dictionary_AddString(result, \"returnValue\", std::string_view(answer), nullptr);")
    elif ret == "void":
        out.append("      %s;" % call)
    elif ret == "dict":
        out.append("      void* answer = nullptr;")
        out.append("      void* item = nullptr;")
        out.append("      Dictionary_AddDictionary(result, \"returnValue\", &answer, &item);")
        call_args.append("answer")
        out.append("      if (!%s(%s)) Dictionary_ItemSetNull(result, item);" % (m["native"], ", ".join(call_args)))
    elif ret == "handle":
        out.append("      void* handle = %s;" % call)
        out.append("      if (handle) {")
        out.append("        void* answer = nullptr;")
        out.append("        Dictionary_AddDictionary(result, \"returnValue\", &answer, nullptr);")
        out.append("        Dictionary_AddString(answer, \"instanceId\", Class_ConvertToInstanceId(handle), nullptr);")
        out.append("      } else {")
        out.append("        Dictionary_AddNull(result, \"returnValue\", nullptr);")
        out.append("      }")
    out.append("      return true;")
    out.append("    }")
    return out


def emit_source(decl):
    header = os.path.basename(decl["output"]) + ".h"
    lines = [
        "// Generated by scripts/bindgen.py from the %s declaration; do not edit." % decl["class"],
        "#include \"%s/%s\"" % (os.path.dirname(decl["output"]), header),
        "",
        "#include <cstdint>",
        "#include <string>",
        "#include <string_view>",
        "",
        "#include \"core/apigen.h\"",
        "#include \"core/class.h\"",
        "#include \"core/dictionary.h\"",
    ]
    for include in decl["includes"]:
        lines.append("#include \"%s\"" % include)
    lines += [
        "",
        "namespace {",
        "constexpr const char* kClassName = \"%s\";" % decl["short"],
        "}  // namespace",
        "",
        "bool %s_Invoke(void* context, void* args, void* result) {" % decl["short"],
        "  (void)context;",
        "  const char* method = nullptr;",
        "  switch (ApiGen_GetMethod(args, kClassName, &method)) {",
    ]
    for m in decl["methods"]:
        lines += emit_method(decl, m)
    lines += [
        "    default:",
        "      return false;",
        "  }",
        "}",
        "",
    ]
    return "\n".join(lines)


def generate(decl):
    """The files to write: {relative path: text}."""
    return {decl["output"] + ".h": emit_header(decl), decl["output"] + ".cpp": emit_source(decl)}


def parse_file(path):
    with open(path, encoding="utf-8") as f:
        return parse(f.read(), path)


def write_or_check(target, text, check):
    """Writes text to target, or with check compares them; false when the
    file on disk is stale."""
    if check:
        try:
            with open(target, encoding="utf-8") as f:
                return f.read() == text
        except OSError:
            return False
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description="Generate script bindings from declarations.")
    parser.add_argument("--check", action="store_true", help="compare with the files on disk instead of writing")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="repository root the output paths are relative to")
    parser.add_argument("declarations", nargs="+")
    options = parser.parse_args(argv)
    stale = []
    for path in options.declarations:
        try:
            decl = parse_file(path)
        except (OSError, DeclarationError) as error:
            print("bindgen: %s" % error, file=sys.stderr)
            return 2
        for relative, text in generate(decl).items():
            if not write_or_check(os.path.join(options.root, relative), text, options.check):
                stale.append(relative)
    if stale:
        print("bindgen: out of date (run scripts/bindgen.py): %s" % ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
