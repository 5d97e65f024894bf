// The search box: names that begin with what is typed, from the find-N.js
// files of its first letter, then names that hold it, or its letters in order,
// from every file; each loaded as needed (no server needed).
var telvo_parts = [0,1,2,3,4,5,7,11,16,26];
var telvo_modules = ["ODD.xrf","TWO.xrf"];
(function () {
  var kinds = {g: "global PROC", s: "public symbol", p: "PROC", l: "local symbol",
               u: "defined nowhere", S: "segment"};
  var rows = [], asked = [], box, list, started = 0, pending = 0;
  function bucket(q) {
    var c = q.charCodeAt(0);
    if (c >= 97 && c <= 122) c -= 32;
    return c >= 65 && c <= 90 ? c - 65 : 26;
  }
  function low(t) { return t.replace(/[A-Z]+/g, function (m) { return m.toLowerCase(); }); }
  window.telvo_found = function (n, data) {
    var keys = [];
    for (var i = 0; i + 3 < data.length; i += 4) keys.push(low(data[i]));
    rows[n] = {data: data, keys: keys};
    // Many files may come in at once: one showing for them all.
    if (!pending) pending = setTimeout(function () { pending = 0; show(); }, 0);
  };
  function load(b) {
    for (var i = 0; i < telvo_parts.length; i++)
      if ((b < 0 || telvo_parts[i] === b) && !asked[i]) {
        asked[i] = true;
        var sc = document.createElement("script");
        sc.src = "find-" + (i + 1) + ".js";
        document.head.appendChild(sc);
      }
  }
  // Whether t holds the letters of q in their order.
  function spread(t, q) {
    for (var i = 0, j = 0; j < q.length; i++, j++) {
      i = t.indexOf(q.charAt(j), i);
      if (i < 0) return false;
    }
    return true;
  }
  function show() {
    var q = box.value;
    list.textContent = "";
    if (!q) { list.hidden = true; return; }
    var b = bucket(q), key = low(q), hits = 0, waiting = false;
    function add(d, at) {
      var li = document.createElement("li"), a = document.createElement("a");
      a.href = d[at + 3];
      a.textContent = d[at];
      li.appendChild(a);
      var m = d[at + 2] >= 0 ? " of " + telvo_modules[d[at + 2]] : "";
      li.appendChild(document.createTextNode(" " + kinds[d[at + 1]] + m));
      list.appendChild(li);
      hits++;
    }
    // Names that begin so first, from the typed letter's files alone; then, once those
    // are shown, names that hold what was typed, then names that hold its letters in
    // order, from every file.
    load(b);
    for (var i = 0; i < telvo_parts.length && hits < 50; i++) {
      if (telvo_parts[i] !== b) continue;
      var part = rows[i];
      if (!part) { waiting = true; break; }
      for (var j = 0; j < part.keys.length && hits < 50; j++)
        if (part.keys[j].lastIndexOf(key, 0) === 0) add(part.data, 4 * j);
    }
    if (hits && started) {
      list.setAttribute("data-ms", Math.round(performance.now() - started));
      started = 0;
    }
    if (!waiting && hits < 50) {
      load(-1);
      for (var pass = 0; pass < 2 && hits < 50; pass++)
        for (var i = 0; i < telvo_parts.length && hits < 50; i++) {
          var part = rows[i];
          if (!part) { waiting = true; continue; }
          for (var j = 0; j < part.keys.length && hits < 50; j++) {
            var k = part.keys[j], at = k.indexOf(key);
            if (at === 0) continue;
            if (pass ? at < 0 && spread(k, key) : at > 0) add(part.data, 4 * j);
          }
        }
    }
    if (!hits) {
      var none = document.createElement("li");
      none.textContent = waiting ? "Looking\u2026" : "No name holds those letters.";
      list.appendChild(none);
    } else if (started) {
      list.setAttribute("data-ms", Math.round(performance.now() - started));
      started = 0;
    }
    list.hidden = false;
  }
  function start() {
    var nav = document.querySelector("nav");
    if (!nav) return;
    var form = document.createElement("form");
    form.className = "find";
    box = document.createElement("input");
    box.type = "search";
    box.placeholder = "Find a name";
    box.setAttribute("aria-label", "Find a name");
    box.autocomplete = "off";
    list = document.createElement("ol");
    list.id = "found";
    list.hidden = true;
    form.appendChild(box);
    form.appendChild(list);
    nav.appendChild(form);
    box.addEventListener("input", function () { started = performance.now(); show(); });
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      var first = list.querySelector("a");
      if (first) location.href = first.href;
    });
    box.addEventListener("keydown", function (e) {
      if (e.key === "Escape") { box.value = ""; show(); }
    });
  }
  // A link to a line of a long source file that is on another of its pages (as links
  // made without the site's plan are): on to that page.
  function to_part() {
    var m = /^#L(\d+)$/.exec(location.hash), pre = document.querySelector("pre[data-parts]");
    if (!m || !pre || document.getElementById("L" + m[1])) return;
    var firsts = pre.getAttribute("data-parts").split(" "), n = +m[1], k = 0;
    while (k + 1 < firsts.length && +firsts[k + 1] <= n) k++;
    location.replace(pre.getAttribute("data-stem") + (k ? "-" + (k + 1) : "") + ".html" +
                     location.hash);
  }
  function ready() { to_part(); start(); }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready);
  else ready();
})();
