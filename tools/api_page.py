#!/usr/bin/env python3
"""Write docs/api.md, the API reference, from the type stubs.

The docstrings of the seven functions live in riemann_solver-stubs/__init__.pyi
(the compiled functions themselves have none); this script turns them into a
Markdown page, so that the stubs stay the one source of truth.

    python tools/api_page.py            # writes docs/api.md
    python tools/api_page.py --check    # exits 1 if docs/api.md is not what it would write

tests/test_docs.py checks that the committed page is the generated one.
Standard library only.
"""

from __future__ import annotations

import argparse
import ast
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STUBS = ROOT / "riemann_solver-stubs" / "__init__.pyi"
PAGE = ROOT / "docs" / "api.md"

SECTIONS = ("Parameters", "Returns", "Raises")
DUNDER = re.compile(r"(?<!`)(__\w+__)")


def comment_above(lines: list[str], lineno: int) -> str:
    """The comment lines right above line `lineno` (1-based), joined into one text."""
    found = []
    k = lineno - 2
    while k >= 0 and lines[k].lstrip().startswith("#"):
        found.append(lines[k].lstrip()[1:].strip())
        k -= 1
    return " ".join(reversed(found))


def split_docstring(doc: str) -> tuple[list[str], dict[str, list[str]], list[str]]:
    """(lines before the sections, lines of each section, paragraphs after the last one)."""
    lines = doc.strip("\n").splitlines()
    head: list[str] = []
    sections: dict[str, list[str]] = {}
    tail: list[str] = []
    current: list[str] = head
    k = 0
    while k < len(lines):
        line = lines[k]
        underlined = k + 1 < len(lines) and set(lines[k + 1].strip()) == {"-"}
        if line.strip() in SECTIONS and underlined:
            current = sections.setdefault(line.strip(), [])
            k += 2
            continue
        if (current is not head and current is not tail and not line.strip()
                and k + 1 < len(lines) and lines[k + 1] and not lines[k + 1][0].isspace()
                and lines[k + 1].strip() not in SECTIONS):
            # A blank line, then a line at the left margin: the section has ended
            # and what follows are closing paragraphs.
            current = tail
            k += 1
            continue
        current.append(line)
        k += 1
    return head, sections, tail


def items(section: list[str]) -> list[tuple[str, str]]:
    """(item line, its description joined into one line) of a numpydoc section."""
    result: list[tuple[str, list[str]]] = []
    for line in section:
        if not line.strip():
            continue
        if line[0].isspace():
            result[-1][1].append(line.strip())
        else:
            result.append((line.strip(), []))
    return [(name, " ".join(text)) for name, text in result]


def prose(text: str) -> str:
    """Text as Markdown shows it: dunder names in backticks (else they turn bold)."""
    return DUNDER.sub(r"`\1`", text)


def cell(text: str) -> str:
    return prose(text).replace("|", "\\|")


def render_function(node: ast.FunctionDef) -> list[str]:
    doc = ast.get_docstring(node) or ""
    head, sections, tail = split_docstring(doc)
    signature = f"{node.name}({ast.unparse(node.args)}) -> {ast.unparse(node.returns)}"
    if len(signature) > 88:
        arguments = ",\n".join(f"    {ast.unparse(a)}" for a in node.args.args)
        signature = f"{node.name}(\n{arguments},\n) -> {ast.unparse(node.returns)}"
    out = [f"## `{node.name}`", "", "```text", signature, "```", ""]
    out += [prose(line.rstrip()) for line in head]
    while out[-1] == "":
        out.pop()
    out.append("")
    if "Parameters" in sections:
        out += ["**Parameters**", "", "| parameter | type | meaning |", "|---|---|---|"]
        for name, text in items(sections["Parameters"]):
            parameter, _, kind = name.partition(" : ")
            out.append(f"| `{parameter}` | {cell(kind)} | {cell(text)} |")
        out.append("")
    if "Returns" in sections:
        out += ["**Returns**", ""]
        for kind, text in items(sections["Returns"]):
            out.append(f"{prose(kind)}: {prose(text)}")
        out.append("")
    if "Raises" in sections:
        out += ["**Raises**", "", "| exception | when |", "|---|---|"]
        for name, text in items(sections["Raises"]):
            out.append(f"| `{name}` | {cell(text)} |")
        out.append("")
    if tail:
        out += [prose(line.rstrip()) for line in tail]
        out.append("")
    return out


def render(stubs: Path = STUBS) -> str:
    """The page, as the stubs give it."""
    source = stubs.read_text(encoding="utf-8")
    lines = source.splitlines()
    tree = ast.parse(source)
    functions = [n for n in tree.body if isinstance(n, ast.FunctionDef)]
    aliases = [n for n in tree.body
               if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)]
    protocols = [n for n in tree.body if isinstance(n, ast.ClassDef)]

    out = [
        "# API reference",
        "",
        "<!-- Generated by tools/api_page.py from riemann_solver-stubs/__init__.pyi:",
        "     edit the docstrings there, then run `python tools/api_page.py`. -->",
        "",
        "The module's functions carry no docstrings of their own (`help()` shows only",
        "the signature); their documentation is in the type stubs that the wheel",
        "installs, and this page is made from them. All parameters are required and",
        "may be given by position or by keyword.",
        "",
    ]
    # The stubs' own docstring, less its first line (which names the stubs).
    module_doc = (ast.get_docstring(tree) or "").split("\n\n", 1)
    if len(module_doc) == 2:
        out += [prose(module_doc[1]), ""]
    out += ["| function | what it does |", "|---|---|"]
    for node in functions:
        summary = (ast.get_docstring(node) or "").split("\n\n")[0].replace("\n", " ")
        out.append(f"| [`{node.name}`](#{node.name.lower()}) | {cell(summary)} |")
    out += ["", "## Argument and result types", "",
            "The names the signatures below use (private names of the stubs):", "",
            "| name | type | meaning |", "|---|---|---|"]
    for node in aliases:
        value = ast.unparse(node.value) if node.value is not None else ast.unparse(node.annotation)
        out.append(f"| `{node.target.id}` | `{cell(value)}` | "
                   f"{cell(comment_above(lines, node.lineno))} |")
    for node in protocols:
        summary = " ".join((ast.get_docstring(node) or "").split())
        out.append(f"| `{node.name}` | a protocol | {cell(summary)} |")
    out.append("")
    for node in functions:
        out += render_function(node)
    while out and not out[-1]:
        out.pop()
    return "\n".join(out) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Write docs/api.md from the type stubs.")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 if docs/api.md differs from what would be written")
    args = parser.parse_args(argv)
    page = render()
    if args.check:
        if not PAGE.exists() or PAGE.read_text(encoding="utf-8") != page:
            print(f"{PAGE.relative_to(ROOT)} is out of date: run python tools/api_page.py",
                  file=sys.stderr)
            return 1
        return 0
    PAGE.write_text(page, encoding="utf-8")
    print(f"wrote {PAGE.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
