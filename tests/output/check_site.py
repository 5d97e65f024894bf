#!/usr/bin/python3
"""Runs telvo with -HTML on a folder of inputs and checks the site: every link of every
page resolves to a file of the site and to an anchor that exists there, nothing comes
from the network and no page needs a script. Headless Chromium opens the index and one
page of each kind from file://, and must see the same anchors and links in them as this
check does (so the escaping holds in a real browser), and a screenshot of the index must
show something.

usage: check_site.py TELVO CHROMIUM INPUTS REPORT ARG...
INPUTS "generated" makes a code base big enough that letter pages, a module page and the
unresolved page are cut into parts; then no page may pass 3 MB either."""
import concurrent.futures
import html.parser
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import zlib

from outputs_common import run_telvo


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids, self.links, self.scripts = set(), [], 0

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.ids.add(a["id"])
        for key in ("href", "src"):
            if key in a:
                self.links.append(a[key])
        if tag == "script":
            self.scripts += 1


def browser(chromium, *args):
    return subprocess.run([chromium, "--no-sandbox", "--disable-gpu", "--allow-file-access-from-files"]
                          + list(args), capture_output=True, timeout=120)


def parse(text):
    parser = Links()
    parser.feed(text)
    return parser


def browser_dom(chromium, path):
    run = browser(chromium, "--dump-dom", "file://" + path)
    assert run.returncode == 0, run.stderr
    return parse(run.stdout.decode("utf-8"))


def file_dom(path):
    with open(path, "rb") as f:
        return parse(f.read().decode("utf-8"))


def png_is_blank(path):
    """True when the image's pixel rows hold a single colour (or it cannot be read)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + n]
        pos += 12 + n
    return len(set(zlib.decompress(idat))) < 8


def generate(folder):
    """One module defining 3000 global PROCs and 3000 locals, each referenced 30 times
    from PROCs all over the module, and 300 names defined nowhere, referenced 60 times each."""
    defs, refs = [b"#BIG.ASM", b"CODE S G % % 1"], [b"%"]
    for i in range(3000):
        defs.append(b"A%04d P G CODE %% %d" % (i, 10 + i))
        defs.append(b"L%04d L M CODE A%04d %d" % (i, i, 4000 + i))
    for i in range(3000):
        for j in range(30):
            refs.append(b"A%04d %d CODE A%04d" % (i, 8000 + j, (i * 7 + j) % 3000))
            refs.append(b"L%04d %d CODE A%04d" % (i, 9000 + j, (i + j) % 3000))
    for i in range(300):
        for j in range(60):
            refs.append(b"X%03d %d CODE A%04d" % (i, 100 + j, j))
    with open(os.path.join(folder, "big.xrf"), "wb") as f:
        f.write(b"\r\n".join(defs + refs) + b"\r\n")


def main():
    telvo, chromium, inputs, report = sys.argv[1:5]
    args = sys.argv[5:] + ["-HTML"]
    big = inputs == "generated"
    if big:
        inputs = tempfile.mkdtemp(prefix="telvo-big-")
        generate(inputs)
    try:
        work = run_telvo(telvo, inputs, args)
    finally:
        if big:
            shutil.rmtree(inputs)
    try:
        site = os.path.join(work, report + ".html")
        pages = sorted(p for p in os.listdir(site) if p.endswith(".html"))
        assert "index.html" in pages
        if big:
            for part in ("sym-A-2.html", "mod-1-2.html", "unresolved-2.html"):
                assert part in pages, part + " missing: the lists were not cut"
            for p in pages:
                assert os.path.getsize(os.path.join(site, p)) < 3 << 20, p + " passes 3 MB"
        doms = {p: file_dom(os.path.join(site, p)) for p in pages}
        kinds = {}
        for p in pages:
            kinds.setdefault(p.split("-")[0], p)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            seen = dict(zip(kinds.values(), pool.map(
                lambda p: browser_dom(chromium, os.path.join(site, p)), kinds.values())))
        for p, dom in seen.items():
            assert dom.ids == doms[p].ids, p + ": the browser sees other anchors"
            assert dom.links == doms[p].links, p + ": the browser sees other links"
        checked = 0
        for page, dom in doms.items():
            assert dom.scripts == 0, page + " needs no script"
            for link in dom.links:
                url = urllib.parse.urlsplit(link)
                assert not url.scheme and not url.netloc, "%s: %s leaves the site" % (page, link)
                target = urllib.parse.unquote(url.path) or page
                assert os.path.isfile(os.path.join(site, target)), "%s: %s: no such file" % (page, link)
                if url.fragment and target.endswith(".html"):
                    assert url.fragment in doms[target].ids, "%s: %s: no such anchor" % (page, link)
                checked += 1
        shot = os.path.join(work, "index.png")
        run = browser(chromium, "--screenshot=" + shot, "--window-size=1000,700",
                      "file://" + os.path.join(site, "index.html"))
        assert run.returncode == 0 and os.path.getsize(shot) > 0, run.stderr
        assert not png_is_blank(shot), "the index renders blank"
    finally:
        shutil.rmtree(work)
    print("ok: %d pages, %d links" % (len(pages), checked))


main()
