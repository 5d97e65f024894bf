#!/usr/bin/env python3
"""telvo-lsp at the protocol level: raw messages to the real binary, one row per case.

    check_protocol.py TELVO_LSP DATA_DIR

Each row of QUERIES is (fixture, method, file, line, character, extra params, expected),
where expected is what project() makes of the result. The other checks drive edits, a
broken client and the lifecycle.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lsp_client import Client, frame, uri  # noqa: E402

BIN, DATA = sys.argv[1], os.path.abspath(sys.argv[2])
failures = []


def check(name, got, want):
    if got != want:
        failures.append(name)
        print("FAIL %s\n  got:  %r\n  want: %r" % (name, got, want))
    else:
        print("ok   %s" % name)


def rel(u):
    p = u[len("file://"):]
    for root in (DATA, tmp_root):
        if p.startswith(root + "/"):
            return p[len(root) + 1:].split("/", 1)[1]
    return p


def loc(x):
    r = x["range"]
    return "%s:%d:%d-%d" % (rel(x["uri"]), r["start"]["line"], r["start"]["character"],
                            r["end"]["character"])


def rel_range(r):
    return "%d:%d-%d" % (r["start"]["line"], r["start"]["character"], r["end"]["character"])


def locs(result):
    return sorted(loc(x) for x in result or [])


def outline(result, depth=0):
    out = []
    for s in result or []:
        out.append("  " * depth + "%s %d %d" % (s["name"], s["kind"], s["selectionRange"]["start"]["line"]))
        out += outline(s.get("children"), depth + 1)
    return out


def project(method, result):
    if result is None:
        return None
    if method in ("textDocument/definition", "textDocument/references"):
        return locs(result)
    if method == "textDocument/hover":
        return result["contents"]["value"]
    if method == "textDocument/documentSymbol":
        return outline(result)
    if method == "textDocument/documentHighlight":
        return sorted("%d:%d %d" % (h["range"]["start"]["line"], h["range"]["start"]["character"], h["kind"])
                      for h in result)
    if method == "textDocument/rename":
        return sorted("%s %s" % (loc({"uri": u, "range": e["range"]}), e["newText"])
                      for u, edits in result["changes"].items() for e in edits)
    if method == "textDocument/prepareRename":
        return result["placeholder"]
    return result


M, P, D = "src/main.asm", "src/print.asm", "inc/defs.inc"
B, U = "boot.asm", "util.asm"
HOVER_PRINT = """**PRINT**: PROC, public, module PRINT

src/print.asm:6, segment CODE

linker address 00001234

3 references

```asm
PRINT   PROC    NEAR
```"""
HOVER_LIMIT = """**LIMIT**: equate, local to its module, module BOOT

lib.inc:2

1 reference

```asm
LIMIT equ 5
```"""
QUERIES = [
    # A name defined in another module, through EXTRN.
    ("masm", "textDocument/definition", M, 8, 17, {}, ["src/print.asm:5:0-5"]),
    # A name from an include file, written in lower case in the source.
    ("masm", "textDocument/definition", M, 14, 21, {}, ["inc/defs.inc:1:0-5"]),
    # An INCLUDE line goes to the file, found in an -I folder of the project.
    ("masm", "textDocument/definition", M, 1, 18, {}, ["inc/defs.inc:0:0-0"]),
    ("masm", "textDocument/definition", M, 10, 18, {}, None),  # defined nowhere
    ("masm", "textDocument/definition", M, 0, 0, {}, None),    # a comment
    ("masm", "textDocument/references", M, 8, 17, {"context": {"includeDeclaration": True}},
     ["src/main.asm:4:16-21", "src/main.asm:8:16-21", "src/print.asm:4:16-21", "src/print.asm:5:0-5"]),
    ("masm", "textDocument/references", M, 9, 21, {"context": {"includeDeclaration": False}},
     ["src/main.asm:14:20-25", "src/main.asm:9:20-25", "src/print.asm:6:20-25"]),
    ("masm", "textDocument/references", D, 1, 2, {"context": {"includeDeclaration": True}},
     ["inc/defs.inc:1:0-5", "src/main.asm:14:20-25", "src/main.asm:9:20-25", "src/print.asm:6:20-25"]),
    # A local label is its module's own.
    ("masm", "textDocument/references", P, 8, 17, {"context": {"includeDeclaration": True}},
     ["src/print.asm:7:0-5", "src/print.asm:8:16-21"]),
    ("masm", "textDocument/hover", M, 8, 17, {}, HOVER_PRINT),
    ("masm", "textDocument/documentSymbol", M, 0, 0, {},
     ["CODE 3 2", "  START 12 6", "  INIT 12 13", "  BUILT_P 12 18"]),
    ("masm", "textDocument/documentSymbol", P, 0, 0, {},
     ["CODE 3 2", "  PRINT 12 5", "    AGAIN 20 7"]),
    ("masm", "textDocument/documentHighlight", P, 5, 1, {}, ["4:16 2", "5:0 3"]),
    ("masm", "textDocument/prepareRename", M, 8, 17, {}, "PRINT"),
    ("masm", "textDocument/rename", M, 14, 21, {"newName": "TOTAL"},
     ["inc/defs.inc:1:0-5 TOTAL", "src/main.asm:14:20-25 TOTAL", "src/main.asm:9:20-25 TOTAL",
      "src/print.asm:6:20-25 TOTAL"]),
    ("nasm", "textDocument/definition", B, 5, 14, {}, ["util.asm:3:0-6"]),
    ("nasm", "textDocument/definition", B, 1, 12, {}, ["lib.inc:0:0-0"]),
    ("nasm", "textDocument/definition", B, 9, 14, {}, ["boot.asm:7:0-6"]),  # .again
    ("nasm", "textDocument/references", U, 3, 2, {"context": {"includeDeclaration": False}},
     ["boot.asm:5:13-19", "util.asm:2:7-13"]),
    ("nasm", "textDocument/hover", B, 6, 18, {}, HOVER_LIMIT),
    ("nasm", "textDocument/documentSymbol", B, 0, 0, {}, [".text 3 2", "  start 12 4", "    start.again 20 7"]),
]


def start(fixture):
    c = Client(BIN)
    c.initialize(os.path.join(DATA, fixture) if not os.path.isabs(fixture) else fixture)
    c.request("workspace/symbol", {"query": ""})  # answered once the index is made
    return c


def error_of(reply):
    return reply.get("error", {}).get("code")


tmp_root = tempfile.mkdtemp(prefix="telvo-lsp-")
try:
    clients = {}
    for fixture, method, f, line, ch, extra, want in QUERIES:
        c = clients.get(fixture) or clients.setdefault(fixture, start(fixture))
        params = c.at(os.path.join(DATA, fixture, f), line, ch)
        if method == "textDocument/documentSymbol":
            params = {"textDocument": params["textDocument"]}
        params.update(extra)
        r = c.request(method, params)
        check("%s %s %s:%d:%d" % (fixture, method, f, line, ch), project(method, r.get("result")), want)

    c = clients["masm"]
    # A name a macro builds is refused, with a reason.
    r = c.request("textDocument/prepareRename", c.at(os.path.join(DATA, "masm", M), 15, 18))
    check("rename refused for a macro's name", (error_of(r), "macro" in r["error"]["message"]),
          (-32803, True))
    r = c.request("textDocument/rename", dict(c.at(os.path.join(DATA, "masm", M), 8, 17), newName="9X"))
    check("rename to a bad name", error_of(r), -32602)
    r = c.request("workspace/symbol", {"query": "prt"})
    check("workspace symbol by subsequence", [s["name"] for s in r["result"]], ["PRINT"])
    r = c.request("workspace/symbol", {"query": "print"})
    check("workspace symbol ranked: exact before subsequence", [s["name"] for s in r["result"]], ["PRINT"])
    r = c.request("workspace/symbol", {"query": ""})
    check("a macro's LOCAL names are not listed", [s["name"] for s in r["result"] if s["name"].startswith("??")], [])
    r = c.request("workspace/symbol", {"query": "in"})
    check("workspace symbol ranked: prefix before substring",
          [s["name"] for s in r["result"]], ["INIT", "AGAIN", "PRINT"])
    r = c.request("workspace/symbol", {"query": "t"})
    check("workspace symbol ranked: shorter first, then by name",
          [s["name"] for s in r["result"]], ["INIT", "COUNT", "PRINT", "START", "BUILT_P"])
    item = c.request("textDocument/prepareCallHierarchy", c.at(os.path.join(DATA, "masm", M), 6, 1))["result"][0]
    r = c.request("callHierarchy/outgoingCalls", {"item": item})
    check("outgoing calls of START", sorted(x["to"]["name"] for x in r["result"]), ["INIT", "PRINT"])
    item = c.request("textDocument/prepareCallHierarchy", c.at(os.path.join(DATA, "masm", P), 5, 1))["result"][0]
    r = c.request("callHierarchy/incomingCalls", {"item": item})
    check("incoming calls of PRINT", [(x["from"]["name"], len(x["fromRanges"])) for x in r["result"]],
          [("START", 1)])
    hints = [n for n in c.notes if n.get("method") == "textDocument/publishDiagnostics"
             and n["params"]["uri"].endswith("/src/main.asm")]
    check("a name defined nowhere is a hint",
          [(d["severity"], d["message"]) for d in hints[-1]["params"]["diagnostics"]],
          [(4, "NOWHERE is defined nowhere in the workspace")])
    check("a project file: no message about the defaults",
          [n for n in c.notes if n.get("method") == "window/showMessage"], [])
    n = clients["nasm"].notes
    warned = [(x["params"]["uri"].rsplit("/", 1)[1], d["range"]["start"]["line"], d["severity"], d["message"])
              for x in n if x.get("method") == "textDocument/publishDiagnostics" for d in x["params"]["diagnostics"]]
    # (nasm -E is run as telvo-scan runs it: it fails on the open %if, and the file is read
    # as it is)
    open_asm = os.path.normpath(os.path.abspath(os.path.join(DATA, "nasm", "open.asm")))
    check("the scanner's warnings", warned,
          [("open.asm", 0, 2, "read as it is, without expanding its macros: nasm -E failed: " + open_asm +
            ":5: fatal: expected `%endif' before end of file"),
           ("open.asm", 1, 2, "%if without %endif; closed at the end of the module")])
    check("no project file: said once",
          [x["params"]["type"] for x in n if x.get("method") == "window/showMessage"], [3])

    # Outside the workspace: no answer, no error, nothing read.
    r = c.request("textDocument/definition", c.at("/etc/passwd", 0, 0))
    check("a file outside the workspace", ("error" in r, r.get("result")), (False, None))
    r = c.request("no/such/method", {})
    check("unknown method", error_of(r), -32601)
    r = c.request("textDocument/hover", {"textDocument": 7})
    check("bad params", error_of(r), -32602)
    for cl in clients.values():
        check("shutdown", cl.request("shutdown").get("result", "x"), None)
        r = cl.request("textDocument/hover", cl.at(os.path.join(DATA, "masm", M), 8, 17))
        check("a request after shutdown", error_of(r), -32600)
        cl.notify("exit")
        check("exit after shutdown", cl.close(), 0)

    # Edits: an incremental change to an include file's buffer moves the answers of the
    # modules that include it; a module whose source cannot be read keeps its last state.
    work = os.path.join(tmp_root, "masm")
    shutil.copytree(os.path.join(DATA, "masm"), work)
    c = start(work)
    defs = os.path.join(work, D)
    c.open(defs)
    c.notify("textDocument/didChange", {
        "textDocument": {"uri": uri(defs), "version": 2},
        "contentChanges": [{"range": {"start": {"line": 1, "character": 0}, "end": {"line": 1, "character": 0}},
                            "text": "; moved down\n"}]})
    r = c.request("textDocument/definition", c.at(os.path.join(work, M), 9, 21))
    check("definition after an edit of an include", locs(r["result"]), ["inc/defs.inc:2:0-5"])
    main = os.path.join(work, M)
    c.open(main)
    c.notify("textDocument/didChange", {
        "textDocument": {"uri": uri(main), "version": 2},
        "contentChanges": [{"range": {"start": {"line": 8, "character": 16}, "end": {"line": 8, "character": 21}},
                            "text": "INIT"}]})
    r = c.request("textDocument/references", dict(c.at(os.path.join(work, P), 5, 1), context={"includeDeclaration": False}))
    check("references after an edit", locs(r["result"]), ["src/main.asm:4:16-21", "src/print.asm:4:16-21"])
    c.notify("textDocument/didClose", {"textDocument": {"uri": uri(main)}})
    r = c.request("textDocument/references", dict(c.at(os.path.join(work, P), 5, 1), context={"includeDeclaration": False}))
    check("closing gives the file on disk back", "src/main.asm:8:16-21" in locs(r["result"]), True)
    # A buffer of a new file is a module while it is open, and nothing once closed unsaved.
    new = os.path.join(work, "src", "new.asm")
    c.open(new, "CODE SEGMENT\nNEWP PROC NEAR\n CALL PRINT\nNEWP ENDP\nCODE ENDS\n")
    r = c.request("textDocument/references", dict(c.at(os.path.join(work, P), 5, 1), context={"includeDeclaration": False}))
    check("an unsaved buffer is a module", "src/new.asm:2:6-11" in locs(r["result"]), True)
    c.notify("textDocument/didClose", {"textDocument": {"uri": uri(new)}})
    r = c.request("textDocument/references", dict(c.at(os.path.join(work, P), 5, 1), context={"includeDeclaration": False}))
    check("and nothing once closed", "src/new.asm:2:6-11" in locs(r["result"]), False)
    # A new file seen by the watcher becomes a module; a source turned into a FIFO cannot
    # be read and keeps what it had.
    extra = os.path.join(work, "src", "extra.asm")
    with open(extra, "w") as f:
        f.write("CODE SEGMENT\nEXTRA PROC NEAR\n CALL PRINT\nEXTRA ENDP\nCODE ENDS\n")
    os.unlink(main)
    os.mkfifo(main)
    c.notify("workspace/didChangeWatchedFiles", {"changes": [
        {"uri": uri(extra), "type": 1}, {"uri": uri(main), "type": 2}]})
    r = c.request("textDocument/references", dict(c.at(os.path.join(work, P), 5, 1), context={"includeDeclaration": False}))
    got = locs(r["result"])
    check("a new module from the watcher", "src/extra.asm:2:6-11" in got, True)
    # (its text cannot be read either: the line without the column)
    check("a source that cannot be read keeps its last state", "src/main.asm:8:0-0" in got, True)
    diags = [n["params"]["diagnostics"] for n in c.notes if n.get("method") == "textDocument/publishDiagnostics"
             and n["params"]["uri"] == uri(main)]
    check("and says so", [d["severity"] for d in diags[-1] if d["severity"] == 1], [1])
    # A new project file is read at once: only print.asm is a module now.
    with open(os.path.join(work, "telvo.project"), "w") as f:
        f.write("--include=inc\nsrc/print.asm\n")
    c.notify("workspace/didChangeWatchedFiles", {"changes": [
        {"uri": uri(os.path.join(work, "telvo.project")), "type": 2}]})
    r = c.request("textDocument/references", dict(c.at(os.path.join(work, P), 5, 1), context={"includeDeclaration": False}))
    check("a changed project file", locs(r["result"]), ["src/print.asm:4:16-21"])
    diags = [n["params"]["diagnostics"] for n in c.notes if n.get("method") == "textDocument/publishDiagnostics"
             and n["params"]["uri"] == uri(main)]
    check("clears the diagnostics of what it no longer reads", diags[-1], [])
    c.request("shutdown")
    c.notify("exit")
    check("exit", c.close(), 0)

    # Columns in UTF-16 code units by default, in bytes for a client that asks for them.
    u8 = Client(BIN)
    init = u8.request("initialize", {"rootUri": uri(os.path.join(DATA, "nasm")),
                                     "capabilities": {"general": {"positionEncodings": ["utf-8", "utf-16"]}}})
    check("UTF-8 positions when asked for", init["result"]["capabilities"]["positionEncoding"], "utf-8")
    u16 = start("nasm")
    for client, col, name in ((u16, 19, "UTF-16"), (u8, 24, "UTF-8")):
        p = client.at(os.path.join(DATA, "nasm", U), 7, col + 1)
        p["context"] = {"includeDeclaration": True}
        r = client.request("textDocument/references", p)
        check("columns after multibyte text, " + name, locs(r["result"]),
              ["util.asm:4:17-23", "util.asm:6:0-6", "util.asm:7:%d-%d" % (col, col + 6)])
    for client in (u8, u16):
        client.notify("exit")
        client.close()

    # The project file's short forms, and a line it cannot read: said, and the rest used.
    work2 = os.path.join(tmp_root, "short")
    shutil.copytree(os.path.join(DATA, "masm"), work2)
    with open(os.path.join(work2, "telvo.project"), "w") as f:
        f.write("# short forms\r\n  -I inc\r\n--bogus\r\n-DDEBUG=1\r\nsrc\r\n")
    c = start(work2)
    r = c.request("textDocument/definition", c.at(os.path.join(work2, M), 9, 21))
    check("a project file in short forms", locs(r["result"]), ["inc/defs.inc:1:0-5"])
    check("a project file's bad line is said", [(n["params"]["type"], n["params"]["message"]) for n in c.notes
                                                 if n.get("method") == "window/showMessage"],
          [(2, "telvo-lsp: telvo.project:3: unknown option: --bogus")])
    c.notify("exit")
    c.close()

    # Sources with the same base name are the modules telvo-scan names after their folders.
    work3 = os.path.join(tmp_root, "same")
    for sub, proc in (("a", "ALPHA"), ("b", "BETA")):
        os.makedirs(os.path.join(work3, "src", sub))
        with open(os.path.join(work3, "src", sub, "main.asm"), "w") as f:
            f.write("CODE SEGMENT\n%s PROC NEAR\n RET\n%s ENDP\nCODE ENDS\n END\n" % (proc, proc))
    c = start(work3)
    for sub, proc in (("a", "ALPHA"), ("b", "BETA")):
        r = c.request("textDocument/hover", c.at(os.path.join(work3, "src", sub, "main.asm"), 1, 1))
        check("the module of a shared base name, " + sub, r["result"]["contents"]["value"].split("\n")[0],
              "**%s**: PROC, local to its module, module %s_MAIN" % (proc, sub.upper()))
    c.notify("exit")
    c.close()

    # A NASM name that a macro makes is found through nasm -E, while the file is as on
    # disk; an edited buffer is read as it is.
    work6 = os.path.join(tmp_root, "macro")
    os.makedirs(work6)
    mac = os.path.join(work6, "mac.asm")
    mac_text = "%macro mk 1\n%1_x:\n ret\n%endmacro\nsection .text\nmk foo\n call foo_x\n"
    with open(mac, "w") as f:
        f.write(mac_text)
    c = start(work6)
    r = c.request("textDocument/definition", c.at(mac, 6, 7))
    check("a name a NASM macro makes", locs(r["result"]), ["mac.asm:5:0-0"])
    c.open(mac, mac_text + "; edited\n")
    r = c.request("textDocument/definition", c.at(mac, 6, 7))
    check("and an edited buffer read as it is", r["result"], None)
    c.notify("exit")
    c.close()

    # A rename leaves the name alone in strings and comments of the same lines.
    work5 = os.path.join(tmp_root, "strings")
    os.makedirs(work5)
    with open(os.path.join(work5, "str.asm"), "w") as f:
        f.write("CODE SEGMENT\nMSG DB 'MSG', \"MSG\" ; MSG\nSTART: MOV DX, OFFSET MSG ; 'MSG'\nCODE ENDS\n END\n")
    c = start(work5)
    r = c.request("textDocument/rename", dict(c.at(os.path.join(work5, "str.asm"), 2, 23), newName="NOTE"))
    check("rename outside strings and comments", project("textDocument/rename", r["result"]),
          ["str.asm:1:0-3 NOTE", "str.asm:2:22-25 NOTE"])
    c.notify("exit")
    c.close()

    # A module with more PROCs than a reference's context index holds: each calls the one
    # before it, and the callers beyond that index are still told apart.
    work4 = os.path.join(tmp_root, "many")
    os.makedirs(work4)
    n = 70000
    with open(os.path.join(work4, "many.asm"), "w") as f:
        f.write("CODE SEGMENT\nQ0 PROC NEAR\n RET\nQ0 ENDP\n")
        for i in range(1, n):
            f.write("Q%d PROC NEAR\n CALL Q%d\nQ%d ENDP\n" % (i, i - 1, i))
        f.write("CODE ENDS\n END\n")
    c = start(work4)
    last = 4 + 3 * (n - 2)  # the line of the last PROC, from 0
    item = c.request("textDocument/prepareCallHierarchy", c.at(os.path.join(work4, "many.asm"), last - 3, 1))
    r = c.request("callHierarchy/incomingCalls", {"item": item["result"][0]})
    check("a caller far into a big module", [(x["from"]["name"], [rel_range(y) for y in x["fromRanges"]])
                                             for x in r["result"]], [("Q%d" % (n - 1), ["%d:6-%d" % (last + 1, 6 + len(str(n - 2)) + 1)])])
    c.notify("exit")
    c.close()

    # A broken client: malformed frames and JSON get errors with a null id, the server
    # goes on, and the end of input ends it (status 1: no shutdown came).
    c = Client(BIN)
    c.send_raw(b"Content-Length: 5\r\n\r\n{bad}")
    check("not JSON", c.read_message()["error"]["code"], -32700)
    c.send_raw(b"Content-Type: x\r\n\r\n")
    check("no Content-Length", c.read_message()["error"]["code"], -32700)
    c.send_raw(frame([1, 2]))
    check("not an object", c.read_message()["error"]["code"], -32600)
    c.send_raw(frame({"jsonrpc": "2.0", "id": {"x": 1}, "method": "initialize"}))
    check("a bad id", c.read_message()["error"]["code"], -32600)
    r = c.request("textDocument/hover", {})
    check("a request before initialize", error_of(r), -32002)
    c.send_raw(b"Content-Length: 99999999999\r\n\r\n")
    check("a message too big", c.read_message()["error"]["code"], -32700)
    c2 = Client(BIN)
    c2.send_raw(b"Content-Length: 30\r\n\r\n{\"jsonrpc\"")  # cut off mid-message
    check("the client gone mid-message", c2.close(), 1)
    check("the client gone", c.close(), 1)
    # exit without shutdown, and exit before initialize.
    c = start("nasm")
    c.notify("exit")
    check("exit without shutdown", c.close(), 1)
    c = Client(BIN)
    c.notify("exit")
    check("exit before initialize", c.close(), 1)
    # --help and --version.
    out = subprocess.run([BIN, "--version"], capture_output=True, text=True)
    check("--version", (out.returncode, out.stdout.split()[0]), (0, "telvo-lsp"))
    out = subprocess.run([BIN, "--help"], capture_output=True, text=True)
    check("--help", (out.returncode, out.stdout.split("\n")[0]), (0, "Usage: telvo-lsp [OPTION]..."))
    out = subprocess.run([BIN, "--bogus"], capture_output=True, text=True)
    check("an unknown option", (out.returncode, "telvo-lsp --help" in out.stderr), (1, True))
finally:
    shutil.rmtree(tmp_root, ignore_errors=True)

print("%d failed" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
