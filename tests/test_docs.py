"""The code of the documentation: README.md and docs/*.md.

Every ```python block of a page runs, the blocks of one page in order in one
fresh namespace (so a block may use what an earlier block of its page
defined, as a reader who types them in would), in a temporary working
directory, with os.environ restored afterwards.  A block that needs
something the suite may not have is marked by an HTML comment on the line
right before it:

    <!-- requires: numba -->            numba is importable (likewise scipy)
    <!-- requires: threads -->          the process may run on two CPUs or more
    <!-- requires: numba, threads -->   both

and is skipped (with the rest of the page run) where that is missing; later
blocks of the page must therefore not need what a marked block defines.
Shell commands go into ```console blocks and output into ```text blocks;
those are not run.  docs/api.md is generated from the type stubs by
tools/api_page.py and must be what that script writes.
"""

from __future__ import annotations

import importlib.util
import os
import re
import sys
import warnings
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# Languages a fenced block may have: only python blocks run, so a block of
# Python code under any other name would escape the suite.
LANGUAGES = {"python", "console", "text"}
REQUIREMENTS = {
    "numba": lambda: importlib.util.find_spec("numba") is not None,
    "scipy": lambda: importlib.util.find_spec("scipy") is not None,
    "threads": lambda: len(os.sched_getaffinity(0)) >= 2
    if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1) >= 2,
}

# An opening fence as Markdown reads one: up to three spaces, three or more
# backticks or tildes, an info string whose first word is the language (a
# backtick fence's info string has no backtick).
FENCE = re.compile(r"^ {0,3}(`{3,}(?!.*`)|~{3,})\s*(\S*).*$")
MARKER = re.compile(r"^<!--\s*requires:\s*(.*?)\s*-->\s*$")


@dataclass
class Block:
    page: Path
    line: int  # line of the first line of code (1-based)
    language: str
    code: str
    requires: tuple[str, ...]

    @property
    def where(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def blocks(page: Path) -> list[Block]:
    """The fenced code blocks of a page, in order, with the marker before each."""
    lines = page.read_text(encoding="utf-8").splitlines()
    found = []
    k = 0
    while k < len(lines):
        opening = FENCE.match(lines[k])
        if not opening:
            k += 1
            continue
        fence, language = opening.groups()
        marker = MARKER.match(lines[k - 1]) if k else None
        requires = tuple(r.strip() for r in marker.group(1).split(",")) if marker else ()
        end = k + 1
        closing = re.compile(rf"^ {{0,3}}{fence[0]}{{{len(fence)},}}\s*$")
        while end < len(lines) and not closing.match(lines[end]):
            end += 1
        assert end < len(lines), f"{page.relative_to(ROOT)}:{k + 1}: unclosed code block"
        found.append(Block(page, k + 2, language, "\n".join(lines[k + 1:end]) + "\n", requires))
        k = end + 1
    return found


def page_id(page: Path) -> str:
    return str(page.relative_to(ROOT))


@pytest.fixture
def docs_sandbox(tmp_path, monkeypatch):
    """A temporary working directory; os.environ and sys.path as they were afterwards."""
    monkeypatch.chdir(tmp_path)
    environ = dict(os.environ)
    path = list(sys.path)
    yield tmp_path
    os.environ.clear()
    os.environ.update(environ)
    sys.path[:] = path


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_blocks_are_marked_as_the_runner_expects(page):
    """Every block says its language, and markers name known requirements
    and stand right before a python block."""
    for block in blocks(page):
        assert block.language in LANGUAGES, (
            f"{block.where}: a code block needs one of the languages {sorted(LANGUAGES)}, "
            f"got {block.language!r}")
        unknown = set(block.requires) - set(REQUIREMENTS)
        assert not unknown, f"{block.where}: unknown requirement {sorted(unknown)}"
        assert not block.requires or block.language == "python", (
            f"{block.where}: a requires marker stands before a {block.language} block")


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_python_blocks_run(page, docs_sandbox):
    code_blocks = [b for b in blocks(page) if b.language == "python"]
    if not code_blocks:
        pytest.skip("no python block")
    namespace: dict[str, object] = {"__name__": "__main__"}
    skipped = []
    for block in code_blocks:
        unknown = [r for r in block.requires if r not in REQUIREMENTS]
        if unknown:
            pytest.fail(f"{block.where}: unknown requirement {unknown}")
        missing = [r for r in block.requires if not REQUIREMENTS[r]()]
        if missing:
            skipped.append(f"{block.where} (needs {', '.join(missing)})")
            continue
        # Padding keeps the page's line numbers in tracebacks.
        code = compile("\n" * (block.line - 1) + block.code, str(block.page), "exec")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            exec(code, namespace)
    if skipped:
        pytest.skip("blocks skipped: " + "; ".join(skipped))


def test_api_page_is_generated_from_the_stubs():
    spec = importlib.util.spec_from_file_location("api_page", ROOT / "tools" / "api_page.py")
    assert spec is not None and spec.loader is not None
    api_page = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(api_page)
    committed = (ROOT / "docs" / "api.md").read_text(encoding="utf-8")
    assert committed == api_page.render(), (
        "docs/api.md differs from the stubs' docstrings: run python tools/api_page.py")


def test_readme_is_a_quick_start():
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    assert len(lines) < 300, f"README.md has {len(lines)} lines: move details to docs/"
