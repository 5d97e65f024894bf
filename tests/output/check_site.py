#!/usr/bin/python3
"""Runs telvo with -HTML on a folder of inputs and checks the site: every link of every
page resolves to a file of the site and to an anchor that exists there, nothing comes
from the network, the only scripts are the search's own files, and no page passes 2 MB.
Headless Chromium opens the index and one page of each kind from file://, and must see
the same anchors and links in them as this check does (so the escaping holds in a real
browser), and a screenshot of the index must show something. Every entry with references
and every one of its groups must be the report's, made again with every section. Then, driven over its
debugging pipe, it opens the biggest page; types a module-local name into the search box,
whose first result must come within a second and which must list that name; follows the
result; and jumps to entries and source lines at a wide and a narrow window, where the
target must be highlighted and below the sticky bar, in view.

usage: check_site.py TELVO CHROMIUM INPUTS REPORT ARG...
INPUTS "generated" makes a code base big enough that letter pages, a module page and the
unresolved page are cut into parts."""
import concurrent.futures
import html
import html.parser
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zlib

page_limit = 2 << 20

from outputs_common import generate, run_telvo


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids, self.links, self.scripts = set(), [], []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.ids.add(a["id"])
        for key in ("href", "src"):
            if key in a:
                self.links.append(a[key])
        if tag == "script":
            self.scripts.append(a.get("src"))


def browser(chromium, *args):
    return subprocess.run([chromium, "--no-sandbox", "--disable-gpu", "--allow-file-access-from-files"]
                          + list(args), capture_output=True, timeout=120)


class Devtools:
    """Chromium driven over --remote-debugging-pipe: requests and replies as JSON, each
    ended by a NUL, on the browser's descriptors 3 (in) and 4 (out)."""

    def __init__(self, chromium):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()

        def fds():
            # Copies first: either end may itself be descriptor 3 or 4.
            a, b = os.dup(to_r), os.dup(from_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.proc = subprocess.Popen(
            [chromium, "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             "--allow-file-access-from-files", "about:blank"],
            preexec_fn=fds, close_fds=False, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.next_id, self.pending, self.events = 0, b"", []
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target,
                                 flatten=True)["sessionId"]
        self.call("Page.enable", session=True)
        self.call("Runtime.enable", session=True)

    def read_message(self):
        while b"\0" not in self.pending:
            ready, _, _ = select.select([self.from_r], [], [], 60)
            assert ready, "the browser does not answer"
            chunk = os.read(self.from_r, 1 << 16)
            assert chunk, "the browser went away"
            self.pending += chunk
        msg, self.pending = self.pending.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, session=False, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = self.session
        os.write(self.to_w, json.dumps(msg).encode() + b"\0")
        while True:
            reply = self.read_message()
            if reply.get("id") == self.next_id:
                assert "error" not in reply, "%s: %s" % (method, reply["error"])
                return reply["result"]
            self.events.append(reply)

    def wait_event(self, method, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    del self.events[i]
                    return e
            self.events.append(self.read_message())
        raise AssertionError("no " + method)

    def open(self, url, width=1280, height=800):
        self.call("Emulation.setDeviceMetricsOverride", session=True, width=width,
                  height=height, deviceScaleFactor=1, mobile=False)
        # From a blank page, so that a jump within the page last opened loads it anew.
        for step in ("about:blank", url):
            self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
            start = time.monotonic()
            self.call("Page.navigate", session=True, url=step)
            self.wait_event("Page.loadEventFired")
        return time.monotonic() - start

    def eval(self, expression):
        r = self.call("Runtime.evaluate", session=True, expression=expression,
                      returnByValue=True, awaitPromise=True)
        assert "exceptionDetails" not in r, r["exceptionDetails"]
        return r["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close")
        except (AssertionError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


SEARCH = """new Promise(done => {
  const box = document.querySelector("form.find input");
  if (!box) { done({error: "no search box"}); return; }
  const start = performance.now();
  box.value = %s;
  box.dispatchEvent(new Event("input"));
  (function poll() {
    const hits = [...document.querySelectorAll("#found a")];
    if (hits.length)
      done({ms: performance.now() - start, first: hits[0].textContent,
            hits: hits.map(a => [a.textContent, a.getAttribute("href")])});
    else if (performance.now() - start > 10000) done({error: "no result"});
    else setTimeout(poll, 2);
  })();
})"""

# Where the target of a jump is: below the sticky bar and in the window, and highlighted.
TARGET = """(() => {
  const t = document.querySelector(":target");
  if (!t) return {error: "no target"};
  const bar = document.querySelector("nav").getBoundingClientRect();
  const box = t.getBoundingClientRect();
  const cell = t.tagName === "TBODY" ? t.querySelector("th") : t;
  return {id: t.id, top: box.top, bar: bar.bottom, height: innerHeight, scrolled: scrollY,
          background: getComputedStyle(cell).backgroundColor};
})()"""


def check_jump(dev, url, width, height):
    dev.open(url, width, height)
    time.sleep(0.05)
    where = dev.eval(TARGET)
    assert "error" not in where, "%s: %s" % (url, where)
    assert where["top"] >= where["bar"] - 1, "%s at %d px: the bar hides the target (%s)" % (
        url, width, where)
    assert where["top"] < where["height"], "%s at %d px: the target is out of view (%s)" % (
        url, width, where)
    assert where["background"] not in ("rgba(0, 0, 0, 0)", "transparent"), \
        "%s: the target is not highlighted" % url
    return where["scrolled"] > 0


def browse(chromium, site, sizes):
    """The checks that drive the browser: the biggest page, the search, jumps."""
    dev = Devtools(chromium)
    try:
        biggest = max(sizes, key=sizes.get)
        seconds = dev.open("file://" + os.path.join(site, biggest))
        assert dev.eval("document.querySelectorAll('main *').length") > 0, biggest
        print("biggest page %s, %.2f MB, loaded in %.2f s" % (
            biggest, sizes[biggest] / 1e6, seconds))
        # A module-local name, as a page shows it.
        local = None
        for p in sorted(sizes):
            if p.startswith("mod-"):
                with open(os.path.join(site, p), encoding="utf-8") as f:
                    m = re.search(r'<tbody id="(l-[^"]*)"><tr><th>([^<]*)', f.read())
                if m:
                    local = (p, m.group(1), html.unescape(m.group(2)))
                    break
        jumps = []
        if local:
            page, anchor, name = local
            dev.open("file://" + os.path.join(site, "index.html"))
            found = dev.eval(SEARCH % json.dumps(name))
            assert "error" not in found, found
            assert found["ms"] < 1000, "the first result took %d ms" % found["ms"]
            hrefs = [h for t, h in found["hits"] if t == name]
            assert page + "#" + anchor in hrefs, "the search does not find %r: %s" % (
                name, found["hits"][:5])
            print("search for %r: first result in %.0f ms" % (name, found["ms"]))
            # Inside a name, and its letters in order with gaps: found too, after every
            # name that begins so.
            for part in {name[1:], name[0] + name[2:]} - {"", name}:
                found = dev.eval(SEARCH % json.dumps(part))
                assert "error" not in found, (part, found)
                texts = [t for t, h in found["hits"]]
                assert name in texts or len(texts) == 50, "%r does not find %r: %s" % (
                    part, name, texts[:5])
                low = [t.lower().startswith(part.lower()) for t in texts]
                assert low == sorted(low, reverse=True), "%r: other names before prefixes" % part
            jumps.append(page + "#" + anchor)
        # Far down a page, where the window must scroll: the middle entry of the biggest
        # list page, and the middle line of the longest source page.
        lists = [p for p in sizes if p.split("-")[0] in ("mod", "sym", "unresolved.html",
                                                         "unresolved", "seg.html", "seg")]
        for p in sorted(lists, key=sizes.get, reverse=True):
            with open(os.path.join(site, p), encoding="utf-8") as f:
                ids = re.findall(r'<tbody id="([^"]*)"', f.read())
            if ids:  # a page that only goes on with an entry's references has none
                jumps.append(p + "#" + ids[len(ids) // 2])
                break
        sources = [p for p in sizes if p.startswith("src-")]
        if sources:
            p = max(sources, key=sizes.get)
            with open(os.path.join(site, p), encoding="utf-8") as f:
                lines = re.findall(r'<a class="ln" id="(L\d+)"', f.read())
            if lines:
                jumps.append(p + "#" + lines[len(lines) // 2])
        # A link to a line of a long source at its first page moves on to the page that
        # holds the line.
        for p in sources:
            if p.count("-") == 1 and p.replace(".html", "-2.html") in sizes:
                with open(os.path.join(site, p), encoding="utf-8") as f:
                    firsts = re.search(r'data-parts="([^"]*)"', f.read()).group(1).split()
                line, last = firsts[-1], len(firsts)
                dev.open("file://%s#L%s" % (os.path.join(site, p), line))
                end = time.monotonic() + 10
                while not dev.eval("location.href").endswith("-%d.html#L%s" % (last, line)):
                    assert time.monotonic() < end, p + ": a link to a later part stays"
                    time.sleep(0.05)
        scrolled = False
        for jump in jumps:
            for width, height in ((1280, 800), (390, 844)):
                scrolled |= check_jump(dev, "file://" + os.path.join(site, jump), width, height)
        assert scrolled or not jumps, "no jump needed the window to scroll"
    finally:
        dev.close()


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


def shown(raw):
    """A name or file name of the report as the site shows it."""
    out = []
    for b in raw:
        if b < 0x20:
            out.append(chr(0x2400 + b))
        elif b == 0x7f:
            out.append("\u2421")
        else:
            out.append(bytes([b]).decode("cp437"))
    return "".join(out)


def report_entries(path):
    """Every entry of the report that has references: (name, its groups), each group its
    legend and line numbers, a group cut over several lines joined again."""
    with open(path, "rb") as f:
        lines = f.read().replace(b"\f", b"").split(b"\r\n")
    entries, last, current = [], None, None
    for line in lines:
        refs = line.startswith(b"           -refs- ")
        more = line.startswith(b" " * 18 + b"(")
        if refs or more:
            legend, _, numbers = line[18:].rpartition(b") ")
            group = [shown(legend + b")"), [n.decode() for n in numbers.split()]]
            if refs:
                current = (shown(last.split(b" ")[0]), [])
                entries.append(current)
            if current[1] and current[1][-1][0] == group[0]:
                current[1][-1][1] += group[1]  # the same group, on a further line
            else:
                current[1].append(group)
        elif line and not line.startswith(b" "):
            last, current = line, None
    return sorted((n, [(g, tuple(ns)) for g, ns in gs]) for n, gs in entries)


class Entries(html.parser.HTMLParser):
    """The site's entries that have references, as report_entries gives the report's."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.entries, self.where, self.skip = [], None, 0

    def handle_starttag(self, tag, attrs):
        if tag == "tbody":
            self.where = "body"
            self.name = ""
        elif tag == "th" and self.where == "body":
            self.where = "name"
        elif tag == "td" and self.where in ("name", "body") and ("class", "refs") in attrs:
            pass
        elif tag == "tr" and ("class", "refs") in attrs and self.where:
            if self.where != "refs":  # a second row only links to the next page
                self.where, self.text = "refs", ""
            self.text += "\n"
        elif tag in ("pre", "summary") and self.where == "refs":
            self.skip += 1
        elif tag == "br" and self.where == "refs":
            self.text += "\n"
        elif tag in ("td", "tr") and self.where == "name":
            self.where = "body"

    def handle_endtag(self, tag):
        if tag in ("pre", "summary") and self.where == "refs" and self.skip:
            self.skip -= 1
            self.text += "\n"
        elif tag == "tbody":
            if self.where == "refs":
                self.add()
            self.where = None

    def handle_data(self, data):
        if self.where == "name":
            self.name += data
        elif self.where == "refs" and not self.skip:
            self.text += data

    def add(self):
        groups = []
        for part in re.split(r"\n+", self.text.strip()):
            if not part.startswith("(SEG="):
                continue  # "more references on the next page"
            legend, _, numbers = part.rpartition(") ")
            groups.append([legend + ")", numbers.split()])
        name = self.name.strip()
        if name.endswith(" (continued)"):
            name, prev = name[:-len(" (continued)")], self.entries[-1][1]
            assert self.entries[-1][0] == name, "a continued entry follows another"
            if prev and groups and prev[-1][0] == groups[0][0]:
                prev[-1][1] += groups.pop(0)[1]
            prev += groups
        else:
            self.entries.append((name, groups))


def site_entries(site):
    parser = Entries()
    # The lists in their pages' order, parts after parts; the name index has no entries.
    def list_and_part(p):
        m = re.match(r"^(mod-\d+|.*?)(?:-(\d+))?\.html$", p)
        return m.group(1), int(m.group(2) or 1)

    for p in sorted((p for p in os.listdir(site) if p.endswith(".html")), key=list_and_part):
        if p.endswith(".html") and not p.startswith(("names-", "src-", "index")):
            with open(os.path.join(site, p), encoding="utf-8") as f:
                parser.feed(f.read())
    return sorted((n, [(g, tuple(ns)) for g, ns in gs]) for n, gs in parser.entries if gs)


def agree_with_report(telvo, work, report, args):
    """The site's entries and groups are the report's, every one: the report is made again
    with every section, unfolded and without page breaks."""
    env = dict(os.environ, SOURCE_DATE_EPOCH="0")
    run = subprocess.run([telvo] + args + ["-UR", "-PW(65535)", "-PL(0)"], cwd=work, env=env,
                         capture_output=True)
    assert run.returncode == 0, run.stderr
    want = report_entries(os.path.join(work, report + ".rpt"))
    got = site_entries(os.path.join(work, report + ".html"))
    assert len(want) == len(got), "the report has %d entries with references, the site %d" % (
        len(want), len(got))
    for w, g in zip(want, got):
        assert w == g, "the site differs from the report:\n%s\n%s" % (str(w)[:300], str(g)[:300])
    return len(want)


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
            for part in ("sym-A-2.html", "mod-1-2.html", "unresolved-2.html", "src-1-2.html"):
                assert part in pages, part + " missing: the lists were not cut"
            with open(os.path.join(site, "sym-H-2.html"), encoding="utf-8") as f:
                assert "HOTNAME (continued)" in f.read(), "the references were not cut"
        sizes = {p: os.path.getsize(os.path.join(site, p)) for p in os.listdir(site)}
        for p, n in sizes.items():
            assert n <= page_limit, "%s passes 2 MB: %d bytes" % (p, n)
        doms = {p: file_dom(os.path.join(site, p)) for p in pages}
        kinds = {}
        for p in pages:
            kinds.setdefault(p.split("-")[0], p)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            seen = dict(zip(kinds.values(), pool.map(
                lambda p: browser_dom(chromium, os.path.join(site, p)), kinds.values())))
        for p, dom in seen.items():
            # The search box, which the script adds, has an id of its own.
            assert dom.ids - {"found"} == doms[p].ids, p + ": the browser sees other anchors"
            assert dom.links == doms[p].links, p + ": the browser sees other links"
        checked = 0
        for page, dom in doms.items():
            assert dom.scripts == ["search.js"], page + ": no script but the search's"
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
        browse(chromium, site, {p: n for p, n in sizes.items() if p.endswith(".html")})
        agreed = agree_with_report(telvo, work, report, sys.argv[5:])
        print("%d entries with references agree with the report" % agreed)
    finally:
        shutil.rmtree(work)
    print("ok: %d pages, %d links" % (len(pages), checked))


main()
