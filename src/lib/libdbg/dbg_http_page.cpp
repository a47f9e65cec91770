// The built-in page of the web debug service: one self-contained HTML
// document (no script, style or font from elsewhere) with four tabs,
// Console, Log View, Settings and Sessions. The Sessions tab asks the shell
// (through "cmd", so under the same checks) for show sessions, show bans
// and show status a few times a second while it is open, and kicks and
// unbans with the shell's commands.
//
// The page is a template of the HTTP engine: "$" followed by a name is
// replaced by a request variable of that name. The only names it carries
// are $title, $sh_psa and $token_value, which the page handler sets itself;
// the page must hold no other dollar sign, or a query parameter of the same
// name would be inserted into it (the unit tests check this).
#include "libdbg/dbg_http.h"

namespace {

const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>$title</title>
<link rel="icon" type="image/png" href="/favicon.ico">
<style>
html, body { margin: 0; height: 100%; }
body { display: flex; flex-direction: column; font: 14px system-ui, -apple-system, "Segoe UI", sans-serif;
       background: #eef1f5; color: #1d2733; }
header { display: flex; align-items: stretch; background: #1e2a3a; color: #fff; padding: 0 12px; }
header h1 { font-size: 15px; font-weight: 600; margin: 0 24px 0 0; padding: 12px 0; white-space: nowrap; }
nav { display: flex; }
nav button { background: none; border: 0; border-bottom: 3px solid transparent; color: #c9d3df;
             font: inherit; padding: 10px 16px; cursor: pointer; }
nav button:hover { color: #fff; }
nav button.active { color: #fff; border-bottom-color: #4cd964; }
main { flex: 1; min-height: 0; display: flex; padding: 12px; }
.panel { display: none; flex: 1; min-height: 0; }
.panel.active { display: flex; }
.term { flex: 1; overflow: auto; background: #000; color: #fff; border-radius: 6px; padding: 10px;
        font: 13px/1.4 ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace; cursor: text; }
.term .out { white-space: pre-wrap; word-break: break-all; margin: 0 0 4px 0; }
.term .err { color: #ff6b6b; }
.term .line { display: flex; white-space: pre; }
.term .psa { color: #4cd964; margin-right: 6px; }
.term input { flex: 1; background: transparent; border: 0; outline: 0; color: #fff; font: inherit; padding: 0; }
#logview { flex: 1; overflow: auto; background: #fff; border: 1px solid #cfd6df; border-radius: 6px; padding: 6px 8px;
           font: 12px/1.45 ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace; }
#logview div { white-space: pre-wrap; word-break: break-all; border-bottom: 1px solid #f1f3f6; }
#logview .debug { color: #6b7785; }
#logview .info { color: #1d2733; }
#logview .warning { color: #a86400; background: #fff8e6; }
#logview .error { color: #c62828; background: #fdecec; font-weight: 600; }
#logview .other { color: #5b3fa0; }
#menu { position: fixed; display: none; background: #fff; border: 1px solid #b8c2cf; border-radius: 4px;
        box-shadow: 0 4px 14px rgba(0,0,0,.18); padding: 4px 0; z-index: 10; min-width: 120px; }
#menu div { padding: 6px 16px; cursor: pointer; }
#menu div:hover { background: #e8eef6; }
#menu div.on::before { content: "\2713  "; }
#setting { flex: 1; overflow: auto; }
table { border-collapse: collapse; background: #fff; width: 100%; max-width: 900px; }
th, td { border: 1px solid #cfd6df; padding: 7px 10px; text-align: left; }
th { background: #dde4ec; font-weight: 600; }
td.val { font-family: ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace; cursor: pointer; }
td.tog { width: 90px; text-align: center; }
td.tog .ok { color: #2e9d48; font-size: 18px; font-weight: 700; }
td select, td input { font: inherit; }
#cfgerr { color: #c62828; margin: 8px 0; }
#sessions { flex: 1; overflow: auto; }
#sesstab { max-width: none; }
#sessions h2 { font-size: 14px; margin: 16px 0 6px 0; }
#sesstotals { margin: 0 0 8px 0; color: #3a4757; }
#sesstab td, #bantab td { font-size: 13px; }
#sesstab td.num { text-align: right; font-variant-numeric: tabular-nums; }
.bar { display: inline-block; vertical-align: middle; width: 140px; height: 10px; background: #dde4ec;
       border-radius: 5px; overflow: hidden; margin-right: 6px; }
.bar div { height: 100%; background: #2e9d48; }
.bar.open div { background: repeating-linear-gradient(45deg, #2e9d48 0 6px, #5cc274 6px 12px); }
td button { font: inherit; font-size: 12px; padding: 2px 8px; cursor: pointer; }
#sesserr { color: #c62828; margin: 8px 0; }
</style>
</head>
<body>
<input type="hidden" id="token" value="$token_value">
<div id="psa" hidden>$sh_psa</div>
<header>
  <h1 id="apptitle">$title</h1>
  <nav>
    <button id="tab-pconsole" data-dp="pconsole">Console</button>
    <button id="tab-plog" data-dp="plog">Log View</button>
    <button id="tab-psetting" data-dp="psetting">Settings</button>
    <button id="tab-psessions" data-dp="psessions">Sessions</button>
  </nav>
</header>
<main>
  <section class="panel" id="pconsole">
    <div class="term" id="term"><div class="line" id="inline"><span class="psa"></span><input id="cmdin"
      autocomplete="off" spellcheck="false" aria-label="command"></div></div>
  </section>
  <section class="panel" id="plog">
    <div id="logview" aria-live="polite"></div>
  </section>
  <section class="panel" id="psetting">
    <div id="setting">
      <table id="cfgtab">
        <thead><tr><th>Attributes</th><th>Value(Double-click to edit)</th><th>toggle</th></tr></thead>
        <tbody></tbody>
      </table>
      <div id="cfgerr"></div>
    </div>
  </section>
  <section class="panel" id="psessions">
    <div id="sessions">
      <div id="sesstotals"></div>
      <table id="sesstab">
        <thead><tr><th>ID</th><th>User</th><th>Client</th><th>Since</th><th>Idle</th><th>TLS</th><th>Command</th>
          <th>Transfer</th><th></th></tr></thead>
        <tbody></tbody>
      </table>
      <h2>Locked addresses</h2>
      <table id="bantab">
        <thead><tr><th>Address</th><th>Kind</th><th>Failures</th><th>Left</th><th></th></tr></thead>
        <tbody></tbody>
      </table>
      <div id="sesserr"></div>
    </div>
  </section>
</main>
<div id="menu" role="menu">
  <div id="m-scroll" class="on">Scroll</div>
  <div id="m-pause">Pause</div>
  <div id="m-clear">Clear</div>
</div>
<script>
"use strict";
(function () {
  var TOKEN = document.getElementById("token").value;
  var PSA = document.getElementById("psa").textContent;
  var TABS = ["pconsole", "plog", "psetting", "psessions"];
  var current = "";

  function qs(params) {
    var parts = ["token=" + encodeURIComponent(TOKEN)];
    Object.keys(params).forEach(function (k) {
      parts.push(k + "=" + encodeURIComponent(params[k]));
    });
    parts.push("v=" + Math.random().toString(36).slice(2));
    return parts.join("&");
  }

  // GET path?query; resolves with the body text, rejects with the status
  // (0 for a network failure or time-out).
  function get(path, params, timeoutMs) {
    var ctl = new AbortController();
    var timer = setTimeout(function () { ctl.abort(); }, timeoutMs || 10000);
    return fetch(path + "?" + qs(params), { cache: "no-store", signal: ctl.signal })
      .then(function (r) {
        clearTimeout(timer);
        if (!r.ok) throw { status: r.status };
        return r.text();
      }, function () {
        clearTimeout(timer);
        throw { status: 0 };
      });
  }

  function parse(text) {
    if (!text || !text.trim()) return [];
    return JSON.parse(text);
  }

  // --- tabs ---
  function select(dp) {
    if (TABS.indexOf(dp) < 0) dp = "pconsole";
    current = dp;
    TABS.forEach(function (t) {
      document.getElementById(t).classList.toggle("active", t === dp);
      document.getElementById("tab-" + t).classList.toggle("active", t === dp);
    });
    var url = new URL(window.location.href);
    url.searchParams.set("dp", dp);
    history.replaceState(null, "", url.pathname + url.search + url.hash);
    if (dp === "pconsole") cmdin.focus();
    if (dp === "plog") startLog();
    if (dp === "psessions") startSessions();
  }
  TABS.forEach(function (t) {
    document.getElementById("tab-" + t).addEventListener("click", function () { select(t); });
  });

  // --- console ---
  var term = document.getElementById("term");
  var inline = document.getElementById("inline");
  var cmdin = document.getElementById("cmdin");
  inline.querySelector(".psa").textContent = PSA;
  var hist = [], histPos = 0, busy = false;

  function termAdd(cls, text) {
    var d = document.createElement("div");
    d.className = cls;
    d.textContent = text;
    term.insertBefore(d, inline);
    return d;
  }
  function echo(cmd) {
    var d = document.createElement("div");
    d.className = "line";
    var p = document.createElement("span");
    p.className = "psa";
    p.textContent = PSA;
    var c = document.createElement("span");
    c.textContent = cmd;
    d.appendChild(p);
    d.appendChild(c);
    term.insertBefore(d, inline);
  }
  function scrollTerm() { term.scrollTop = term.scrollHeight; }

  term.addEventListener("click", function () {
    if (!window.getSelection().toString()) cmdin.focus();
  });
  cmdin.addEventListener("keydown", function (e) {
    if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      if (!hist.length) return;
      histPos = Math.max(0, Math.min(hist.length, histPos + (e.key === "ArrowUp" ? -1 : 1)));
      cmdin.value = histPos < hist.length ? hist[histPos] : "";
      e.preventDefault();
      return;
    }
    if (e.key !== "Enter" || busy) return;
    e.preventDefault();
    var cmd = cmdin.value.trim();
    cmdin.value = "";
    if (cmd === "clear") {
      while (term.firstChild !== inline) term.removeChild(term.firstChild);
      return;
    }
    echo(cmd);
    if (cmd) { hist.push(cmd); }
    histPos = hist.length;
    if (!cmd) { scrollTerm(); return; }
    busy = true;
    inline.style.visibility = "hidden";
    get("/cmd", { command: cmd }, 10000).then(function (text) {
      parse(text).forEach(function (el) {
        // the output ends with the zero byte of its end marker
        termAdd("out", String(el.resp == null ? "" : el.resp).split("\u0000").join(""));
      });
    }).catch(function (err) {
      termAdd("out err", "cmd network error:" + (err && err.status != null ? err.status : err));
    }).then(function () {
      busy = false;
      inline.style.visibility = "";
      scrollTerm();
      cmdin.focus();
    });
  });

  // --- log view ---
  var logview = document.getElementById("logview");
  var follow = true, logTimer = null, logBusy = false;
  var CLASS = { verb: "debug", dbg: "debug", info: "info", noti: "warning", warn: "warning",
                err: "error", crit: "error", debug: "debug", warning: "warning", error: "error" };

  function logAdd(cls, text) {
    var d = document.createElement("div");
    d.className = cls;
    d.textContent = text;
    logview.appendChild(d);
    while (logview.childNodes.length > 1000) logview.removeChild(logview.firstChild);
  }
  function pollLog() {
    logTimer = null;
    if (current !== "plog" || logBusy) return;
    logBusy = true;
    get("/log", {}, 10000).then(function (text) {
      parse(text).forEach(function (rec) {
        var line = String(rec.log);
        while (line.endsWith("\n")) line = line.slice(0, -1);
        logAdd(CLASS[rec.level] || "other", line);
      });
    }).catch(function (err) {
      logAdd("error", "log network error: " + (err && err.status != null ? err.status : err));
    }).then(function () {
      logBusy = false;
      if (follow) logview.scrollTop = logview.scrollHeight;
      if (current === "plog" && logTimer === null) logTimer = setTimeout(pollLog, 1200);
    });
  }
  function startLog() {
    if (logTimer === null && !logBusy) pollLog();
  }

  var menu = document.getElementById("menu");
  logview.addEventListener("contextmenu", function (e) {
    e.preventDefault();
    menu.style.left = e.clientX + "px";
    menu.style.top = e.clientY + "px";
    menu.style.display = "block";
  });
  document.addEventListener("click", function () { menu.style.display = "none"; });
  function setFollow(on) {
    follow = on;
    document.getElementById("m-scroll").classList.toggle("on", on);
    document.getElementById("m-pause").classList.toggle("on", !on);
    if (on) logview.scrollTop = logview.scrollHeight;
  }
  document.getElementById("m-scroll").addEventListener("click", function () { setFollow(true); });
  document.getElementById("m-pause").addEventListener("click", function () { setFollow(false); });
  document.getElementById("m-clear").addEventListener("click", function () { logview.textContent = ""; });

  // --- settings ---
  var tbody = document.querySelector("#cfgtab tbody");
  var cfgerr = document.getElementById("cfgerr");

  function addRow(item) {
    var tr = document.createElement("tr");
    var tdName = document.createElement("td");
    var tdVal = document.createElement("td");
    var tdTog = document.createElement("td");
    tdName.textContent = item.desc;
    tdVal.className = "val";
    tdVal.textContent = item.value;
    tdTog.className = "tog";
    tr.dataset.name = item.name;
    tr.appendChild(tdName);
    tr.appendChild(tdVal);
    tr.appendChild(tdTog);
    tbody.appendChild(tr);
    var stored = String(item.value);

    function showSave(value) {
      tdTog.textContent = "";
      if (value === stored) return;
      var b = document.createElement("button");
      b.textContent = "Save";
      b.addEventListener("click", function () { save(value); });
      tdTog.appendChild(b);
    }
    function save(value) {
      get("/update", { name: item.name, value: value }, 10000).then(function (text) {
        var r = JSON.parse(text);
        if (r.success) {
          stored = value;
          tdVal.textContent = value;
          tdTog.innerHTML = "";
          var ok = document.createElement("span");
          ok.className = "ok";
          ok.textContent = "\u2713";
          tdTog.appendChild(ok);
          setTimeout(function () { if (ok.parentNode) tdTog.removeChild(ok); }, 3000);
        } else {
          alert("Configuration update failed\uff1a" + r.msg);
        }
      }).catch(function () {
        alert("Configuration update failed, please try again later");
      });
    }
    tdVal.addEventListener("dblclick", function () {
      if (tdVal.querySelector("select, input")) return;
      var ed;
      if (item.type === "enum") {
        ed = document.createElement("select");
        String(item.range || "").split("/").forEach(function (v) {
          var o = document.createElement("option");
          o.value = v;
          o.textContent = v;
          ed.appendChild(o);
        });
        ed.value = stored;
        ed.addEventListener("change", function () { showSave(ed.value); });
      } else {
        ed = document.createElement("input");
        ed.type = "text";
        ed.value = stored;
        ed.addEventListener("input", function () { showSave(ed.value); });
      }
      ed.setAttribute("aria-label", item.name);
      tdVal.textContent = "";
      tdVal.appendChild(ed);
      ed.focus();
    });
  }
  get("/config", {}, 10000).then(function (text) {
    parse(text).forEach(addRow);
  }).catch(function (err) {
    cfgerr.textContent = "config network error: " + (err && err.status != null ? err.status : err);
  });

  // --- sessions ---
  var sessBody = document.querySelector("#sesstab tbody");
  var banBody = document.querySelector("#bantab tbody");
  var totals = document.getElementById("sesstotals");
  var sesserr = document.getElementById("sesserr");
  var sessPolling = false;

  // "key=value key=\"a b\"" as an object (the shell's line format)
  function fields(line) {
    var f = {};
    var re = /(\w+)=("[^"]*"|\S+)/g;
    var m;
    while ((m = re.exec(line)) !== null) f[m[1]] = m[2].replace(/"/g, "");
    return f;
  }
  function lines(text) {
    return String(text || "").split(/\r?\n/).filter(function (l) { return l.trim() !== ""; });
  }
  // the output of one shell command
  function shell(cmd) {
    return get("/cmd", { command: cmd }, 5000).then(function (text) {
      return parse(text).map(function (el) { return el.resp; }).join("").replace(/\u0000/g, "");
    });
  }
  function bytes(n) {
    var units = ["B", "KiB", "MiB", "GiB", "TiB"];
    var i = 0;
    n = Number(n) || 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(n) : n.toFixed(1)) + " " + units[i];
  }
  function cell(tr, text, cls) {
    var td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    tr.appendChild(td);
    return td;
  }
  function button(td, label, cmd) {
    var b = document.createElement("button");
    b.textContent = label;
    b.addEventListener("click", function () {
      b.disabled = true;
      shell(cmd).then(refreshSessions, function (err) { sesserr.textContent = label + " failed: " + err.status; });
    });
    td.appendChild(b);
  }
  function transferCell(tr, f) {
    var td = cell(tr, "");
    if (!f.xfer) return;
    var bar = document.createElement("span");
    var fill = document.createElement("div");
    var total = Number(f.total) || 0;
    var done = Number(f.done) || 0;
    bar.className = total > 0 ? "bar" : "bar open";
    fill.style.width = (total > 0 ? Math.min(100, 100 * done / total) : 100) + "%";
    bar.appendChild(fill);
    td.appendChild(bar);
    var what = (f.xfer === "up" ? "\u2191 " : "\u2193 ") + f.file + "  " + bytes(done) +
      (total > 0 ? " of " + bytes(total) + " (" + Math.floor(100 * done / total) + "%)" : "") +
      "  " + bytes(parseInt(f.rate, 10)) + "/s";
    td.appendChild(document.createTextNode(what));
    td.className = "xfer";
  }
  // Rows stay from one refresh to the next (their figures are written
  // anew, their button stays): a click is never lost to a redraw.
  function keepRows(body, attr, keys, make, fill) {
    var seen = {};
    keys.forEach(function (k, i) {
      seen[k.key] = true;
      var tr = body.querySelector("tr[" + attr + '="' + k.key + '"]');
      if (!tr) {
        tr = document.createElement("tr");
        tr.setAttribute(attr, k.key);
        make(tr, k);
      }
      while (tr.firstChild !== tr.lastChild) tr.removeChild(tr.firstChild);
      var cells = document.createElement("tr");
      fill(cells, k);
      while (cells.firstChild) tr.insertBefore(cells.firstChild, tr.lastChild);
      if (body.children[i] !== tr) body.insertBefore(tr, body.children[i] || null);
    });
    Array.prototype.slice.call(body.children).forEach(function (tr) {
      if (!seen[tr.getAttribute(attr)]) body.removeChild(tr);
    });
  }
  function renderSessions(text) {
    var keys = lines(text).map(function (line) { return { key: line.split(" ")[0], f: fields(line) }; });
    keepRows(sessBody, "data-id", keys, function (tr, k) {
      button(cell(tr, ""), "Kick", "kick " + k.key);
    }, function (tr, k) {
      var f = k.f;
      cell(tr, k.key, "num");
      cell(tr, f.user);
      cell(tr, f.addr);
      cell(tr, f.since);
      cell(tr, f.idle, "num");
      cell(tr, f.tls);
      cell(tr, f.cmd);
      transferCell(tr, f);
    });
  }
  function renderBans(text) {
    var keys = lines(text).map(function (line) {
      return { key: line.split(" ")[0], kind: line.split(" ")[1], f: fields(line) };
    });
    keepRows(banBody, "data-ip", keys, function (tr, k) {
      button(cell(tr, ""), "Unban", "unban " + k.key);
    }, function (tr, k) {
      cell(tr, k.key);
      cell(tr, k.kind);
      cell(tr, k.f.fails, "num");
      cell(tr, k.f.left, "num");
    });
  }
  function renderTotals(text) {
    var f = fields(text);
    totals.textContent = "Sessions " + f.sessions + " (since start " + f.sessions_total + "), transfers " +
      f.transfers + ", in " + bytes(f.bytes_in) + ", out " + bytes(f.bytes_out) + ", logins " + f.logins_ok +
      " ok / " + f.logins_failed + " failed, locked addresses " + f.locked;
  }
  function refreshSessions() {
    return Promise.all([shell("show sessions"), shell("show bans"), shell("show status")]).then(function (r) {
      renderSessions(r[0]);
      renderBans(r[1]);
      renderTotals(r[2]);
      sesserr.textContent = "";
    }, function (err) {
      sesserr.textContent = "sessions network error: " + (err && err.status != null ? err.status : err);
    });
  }
  // a few times a second while the tab is shown
  function pollSessions() {
    if (current !== "psessions") { sessPolling = false; return; }
    refreshSessions().then(function () { setTimeout(pollSessions, 300); });
  }
  function startSessions() {
    if (sessPolling) return;
    sessPolling = true;
    pollSessions();
  }

  select(new URL(window.location.href).searchParams.get("dp") || "pconsole");
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

const char* dbg_http_builtin_page() { return kPage; }
