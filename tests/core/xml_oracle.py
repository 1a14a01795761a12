#!/usr/bin/python3
"""Oracle for the XML differential test (python's xml.etree).

  xml_oracle.py generate DIR   writes DIR/<name>.xml: a table of documents and
                               random trees written by ElementTree
  xml_oracle.py compare DIR    checks every DIR/<name>.xml.dump (the tree the
                               C++ side read) against ElementTree's reading of
                               <name>.xml, and DIR/<name>.xml.out and
                               <name>.xml.indented (the C++ writer's compact
                               and indented output) read by ElementTree

A dump has one line per item: depth, kind, key in hex (or -), text in hex (or
-). Both sides are put in the reader's mapping: attributes "-name", trimmed
character data "#text", an element holding only text as that text.
Declarations and comments, which ElementTree drops, are left out.
"""

import glob
import os
import random
import xml.etree.ElementTree as ET

import oracle_util

WHITE = ' \t\r\n'

TABLE = {
    'text': '<a>t</a>',
    'attributes': '<r x="1" y="&amp;&lt;&gt;&quot;">text<b>1</b>tail<b>2</b></r>',
    'document': '<?xml version="1.0" encoding="UTF-8"?>\n<root>\n  <item id="7">seven</item>\n  <empty/>\n'
                '  <nested><deeper><deepest>x</deepest></deeper></nested>\n</root>\n',
    'references': "<a b='single'>&#65;&#x42;&#233; &amp; &lt;&gt;</a>",
    'lines': '<a>line1\nline2\n\nline4</a>',
    'named_text': '<r><text>x</text><b/></r>',
    'cdata': '<r>  <![CDATA[a < b & c]]>  </r>',
    'unicode': '<r k="\u00e9">\u00e9\u4e2d\U0001F600</r>',
    'spacing': '<a  x = "1"\n\ty="2"\n/>',
    'comment': '<r><!-- c --><a>1</a><!--x--></r>',
    'doctype': '<!DOCTYPE r SYSTEM "x.dtd"><r><i>1</i></r>',
    'pi': '<?xml version="1.0"?><?style href="s.css"?><r/>',
    'empty_text': '<r><a></a><b> </b></r>',
    'repeated': '<list><i>1</i><i>2</i><i>3</i><j/><i>4</i></list>',
    'deep': '<a>' * 30 + 'x' + '</a>' * 30,
}


def random_text(rng, attribute=False):
    chars = []
    for _ in range(rng.randrange(0, 8)):
        pick = rng.random()
        if pick < 0.6:
            chars.append(chr(rng.randrange(0x21, 0x7F)))
        elif pick < 0.7:
            chars.append(' ' if attribute else rng.choice(' \n'))
        elif pick < 0.8:
            chars.append(rng.choice('&<>"\''))
        elif pick < 0.95:
            c = rng.randrange(0xA0, 0xFFFE)
            while 0xD800 <= c <= 0xDFFF:
                c = rng.randrange(0xA0, 0xFFFE)
            chars.append(chr(c))
        else:
            chars.append(chr(rng.randrange(0x10000, 0x110000)))
    return ''.join(chars)


def random_name(rng):
    return rng.choice(['a', 'b', 'item', 'text', 'x-y', 'n_1', 'long.name']) + rng.choice(['', str(rng.randrange(9))])


def random_element(rng, depth):
    e = ET.Element(random_name(rng))
    for _ in range(rng.randrange(0, 3)):
        e.set(random_name(rng), random_text(rng, True))
    if rng.random() < 0.6:
        e.text = random_text(rng)
    if depth < 5:
        for _ in range(rng.randrange(0, 4)):
            child = random_element(rng, depth + 1)
            if rng.random() < 0.3:
                child.tail = random_text(rng)
            e.append(child)
    return e


def generate(directory):
    docs = dict(TABLE)
    rng = random.Random(99)
    for i in range(60):
        docs['random%02d' % i] = ET.tostring(random_element(rng, 0), encoding='unicode')
    for name, text in docs.items():
        with open(os.path.join(directory, name + '.xml'), 'wb') as f:
            f.write(text.encode('utf-8'))


def mapping(e):
    out = [('-' + k, v) for k, v in e.attrib.items()]
    text = (e.text or '').strip(WHITE)
    if text:
        out.append(('#text', text))
    for child in e:
        if not isinstance(child.tag, str):
            continue
        out.append(node(child))
        tail = (child.tail or '').strip(WHITE)
        if tail:
            out.append(('#text', tail))
    return out


def node(e):
    items = mapping(e)
    if len(items) == 1 and items[0][0] == '#text':
        return (e.tag, items[0][1])
    return (e.tag, items)


def parse_dump(text):
    root = []
    stack = [root]
    for depth, kind, key, raw in oracle_util.dump_lines(text, 'surrogateescape'):
        del stack[depth + 1:]
        value = '' if raw is None else raw.decode('utf-8', 'surrogateescape')
        if kind == 7:
            children = []
            stack[-1].append((key, children))
            stack.append(children)
        elif kind == 1:
            stack[-1].append((key, None))
        else:
            stack[-1].append((key, value))
    return root


def visible(items):
    """Drops what ElementTree does not report: declarations and comments."""
    out = []
    for key, value in items:
        if key is not None and key[:1] in ('?', '!'):
            continue
        out.append((key, visible(value) if isinstance(value, list) else value))
    return out


def compare(directory):
    problems = []
    checked = 0
    for source in sorted(glob.glob(os.path.join(directory, '*.xml'))):
        name = os.path.basename(source)
        expected = [node(ET.parse(source).getroot())]
        with open(source + '.dump', 'rb') as f:
            got = visible(parse_dump(f.read().decode('ascii')))
        checked += 1
        if got != expected:
            problems.append('%s: read\n  got      %r\n  expected %r' % (name, got, expected))
        for suffix in ('.out', '.indented'):
            try:
                again = [node(ET.parse(source + suffix).getroot())]
            except ET.ParseError as e:
                problems.append('%s%s: not XML: %s' % (name, suffix, e))
                continue
            if again != expected:
                problems.append('%s%s: written\n  got      %r\n  expected %r' % (name, suffix, again, expected))
    return oracle_util.report(problems, checked)


if __name__ == '__main__':
    oracle_util.main(__doc__, generate, compare)
