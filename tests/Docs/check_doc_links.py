#!/usr/bin/env python3
"""Checks the links of the project's Markdown pages: check_doc_links.py SOURCE_DIR

Every relative link must name a file or folder that exists, and an anchor must name a
heading of the page it points into (as the heading's anchor is made on the web). Every page
under docs/ and every tool's README must be linked from the README itself, so that all it
says is one link away. Links to other sites are not followed."""
import os
import pathlib
import re
import sys
import urllib.parse

LINK = re.compile(r'(?<!!)\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
HEADING = re.compile(r'^(#{1,6})\s+(.*?)\s*#*\s*$')


def prose(text):
    """The page without its code: fenced blocks, indented blocks and inline code."""
    out, fenced = [], False
    for line in text.splitlines():
        if line.lstrip().startswith('```'):
            fenced = not fenced
            out.append('')
            continue
        if fenced or line.startswith('    '):
            out.append('')
            continue
        out.append(re.sub(r'`[^`]*`', '', line))
    return out


def anchors(path):
    """The anchors of a page's headings: lower case, punctuation dropped, blanks to '-',
    a repeated heading numbered from -1."""
    seen, result = {}, set()
    for line in prose(path.read_text(encoding='utf-8')):
        m = HEADING.match(line)
        if not m:
            continue
        title = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', m.group(2))
        slug = re.sub(r'[^\w\- ]', '', title.lower()).replace(' ', '-')
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        result.add(slug if n == 0 else f'{slug}-{n}')
    return result


def pages(root):
    """README.md first, then every other page of the tree, build folders left out."""
    found = [root / 'README.md']
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if not d.startswith(('build', '.')))
        for name in sorted(files):
            path = pathlib.Path(folder) / name
            if name.endswith('.md') and path not in found:
                found.append(path)
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else '.').resolve()
    faults, cache = [], {}
    linked_from_readme = set()
    for page in pages(root):
        text = '\n'.join(prose(page.read_text(encoding='utf-8')))
        for match in LINK.finditer(text):
            target = match.group(1)
            number = text.count('\n', 0, match.start()) + 1
            where = f'{page.relative_to(root)}:{number}: {target}'
            if re.match(r'^[a-z][a-z0-9+.-]*:', target):
                continue
            address, _, anchor = target.partition('#')
            dest = (page.parent / urllib.parse.unquote(address)).resolve() if address else page
            if not dest.exists():
                faults.append(f'{where}: no such file')
                continue
            if page.name == 'README.md' and page.parent == root:
                linked_from_readme.add(dest)
            if not anchor:
                continue
            if dest.suffix != '.md':
                faults.append(f'{where}: an anchor into a file that is not a page')
                continue
            if dest not in cache:
                cache[dest] = anchors(dest)
            if anchor not in cache[dest]:
                faults.append(f'{where}: no heading with that anchor')
    for page in pages(root):
        rel = page.relative_to(root)
        wanted = rel.parts[0] == 'docs' or (rel.parts[0] == 'tools' and page.name == 'README.md')
        if wanted and page not in linked_from_readme:
            faults.append(f'{rel}: not linked from README.md')
    for fault in faults:
        print(fault)
    print(f'{len(faults)} broken link(s)' if faults else 'every link resolves')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
