"""The README and the manual in docs/: every relative link points to a file that
exists and, where it names one, to a heading of that file (anchors as the
project's forge makes them of headings)."""

import os
import re
import unittest

ROOT = os.environ.get("DRAVO_SOURCE") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def pages():
    found = [os.path.join(ROOT, "README.md")]
    docs = os.path.join(ROOT, "docs")
    found += sorted(os.path.join(docs, f) for f in os.listdir(docs) if f.endswith(".md"))
    return found


def prose(text):
    """The text outside fenced code blocks and inline code."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(path):
    """The anchors of a page's headings: lower case, punctuation dropped, spaces
    as hyphens, a repeated one numbered."""
    seen = {}
    out = set()
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"^```.*?^```", "", f.read(), flags=re.M | re.S)
    for heading in re.findall(r"^#{1,6} +(.+?) *#* *$", text, flags=re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.replace("`", "").lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else "%s-%d" % (slug, n))
    return out


def links(path):
    with open(path, encoding="utf-8") as f:
        return [m.group(1) for m in LINK.finditer(prose(f.read()))]


class Links(unittest.TestCase):
    def test_every_relative_link_has_its_file_and_heading(self):
        checked = 0
        for page in pages():
            for target in links(page):
                if re.match(r"^[a-z]+:", target):
                    continue  # another site, mail
                with self.subTest(page=os.path.relpath(page, ROOT), link=target):
                    name, _, anchor = target.partition("#")
                    path = os.path.normpath(os.path.join(os.path.dirname(page), name)) \
                        if name else page
                    self.assertTrue(os.path.exists(path), "no file " + path)
                    if anchor:
                        self.assertTrue(path.endswith(".md"), "an anchor in a file that is not a page")
                        self.assertIn(anchor, anchors(path))
                checked += 1
        self.assertGreater(checked, 20, "the pages link to each other")

    def test_the_checks_own_reading(self):
        # A heading with code, punctuation and a repeat, and links inside code
        # that are not links.
        import tempfile
        with tempfile.TemporaryDirectory() as folder:
            page = os.path.join(folder, "p.md")
            with open(page, "w") as f:
                f.write("# A `dravo-tcmon` view: the page\n## Notes\n## Notes\n"
                        "See `[x](nowhere.md)` and\n```\n[y](nowhere.md)\n```\n[z](p.md#notes-1)\n")
            self.assertEqual(anchors(page), {"a-dravo-tcmon-view-the-page", "notes", "notes-1"})
            self.assertEqual(links(page), ["p.md#notes-1"])


if __name__ == "__main__":
    unittest.main()
