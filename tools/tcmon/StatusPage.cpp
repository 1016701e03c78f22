// The status page the monitor serves: one HTML document with its style and
// script in it, for the phones and tablets of a venue that has no internet.
#include "WebView.h"

namespace dravo::monitor {

namespace {

// The script runs on two timers of trust. Events from the stream go through show(), which renews
// heard before anything else, then returns early on an event with no state, such as the first
// "{}", so that old figures stay. The 500 ms watch calls lost() once heard is over 3000 ms old. A
// stream closed for good goes to refused(), which asks for "state" and either waits 2000 ms in
// turnedAway() or connects again. Mode "away" holds the watch off, so a full monitor is not shown
// as a dead one. The PAGE delimiter is needed because the script itself contains )" in its
// strings.
const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Time code</title>
<style>
:root { --running: #1e8a3c; --paused: #b08900; --nocode: #3d5a80; --nosignal: #c62828;
        --silent: #7b2fa8; --waiting: #00838f; --lost: #555; }
* { box-sizing: border-box; }
body { margin: 0; font-family: system-ui, sans-serif; background: #111; color: #eee; }
main { padding: 2vmin 3vmin; max-width: 1400px; margin: auto; }
#banner { display: none; padding: 0.6em 1em; background: #c62828; color: #fff;
          font-weight: bold; font-size: clamp(16px, 3.5vmin, 28px); border-radius: 6px; }
#banner.shown { display: block; }
#banner.away { background: #555; }
.option { white-space: nowrap; font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
#code { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-variant-numeric:
        tabular-nums; font-weight: 700; white-space: nowrap; line-height: 1.05;
        font-size: min(13vw, 24vh); margin: 0.1em 0 0.05em; }
#state { display: inline-block; font-size: clamp(20px, 6vmin, 56px); font-weight: 700;
         padding: 0.1em 0.5em; border-radius: 8px; color: #fff; background: var(--waiting); }
#state.running { background: var(--running); } #state.paused { background: var(--paused); }
#state.nocode { background: var(--nocode); } #state.nosignal { background: var(--nosignal); }
#state.silent { background: var(--silent); } #state.waiting { background: var(--waiting); }
#state.lost, #state.away { background: var(--lost); }
#ratewarn { display: none; color: #ffd54f; font-size: clamp(16px, 3.2vmin, 30px); }
#ratewarn.shown { display: block; }
/* What the monitor said last, while it says nothing new: kept, but faded. */
.stale #code, .stale .figs, .stale #meter, .stale table { opacity: 0.35; }
.row { display: flex; flex-wrap: wrap; gap: 1.2em; align-items: center; margin: 0.6em 0; }
.fig { font-size: clamp(16px, 3.2vmin, 30px); }
.fig b { font-variant-numeric: tabular-nums; }
#meter { position: relative; height: 1.4em; width: min(100%, 900px); background: #333;
         border-radius: 4px; font-size: clamp(16px, 3vmin, 28px); }
#good { position: absolute; top: 0; bottom: 0; background: rgba(30, 138, 60, 0.35); }
#bar { position: absolute; top: 0.25em; bottom: 0.25em; left: 0; background: #4fa3ff;
       border-radius: 3px; }
table { border-collapse: collapse; font-size: clamp(14px, 2.6vmin, 24px); }
th, td { padding: 0.2em 0.8em 0.2em 0; text-align: left; font-variant-numeric: tabular-nums; }
th { color: #aaa; font-weight: 600; }
h2 { font-size: clamp(16px, 3vmin, 26px); color: #aaa; margin: 0.8em 0 0.2em; }
.problem { color: #ff8a80; }
tr.onair td { color: #9be89b; font-weight: bold; }
</style>
</head>
<body>
<main id="main">
<div id="banner" role="alert"></div>
<div class="row"><span id="state" aria-live="polite">waiting</span>
<span class="fig" id="rate">&nbsp;</span><span class="fig" id="heard"></span></div>
<div id="ratewarn" role="status"></div>
<div id="code" aria-label="time code">--:--:--:--</div>
<div class="row figs">
<span class="fig">level <b id="level">-</b> dBFS</span>
<span class="fig">speed <b id="speed">-</b></span>
<span class="fig" id="last"></span>
</div>
<div id="meter" role="meter" aria-label="level" aria-valuemin="-64" aria-valuemax="0"
     aria-valuenow="-64"><div id="good"></div><div id="bar"></div></div>
<div id="sources" hidden>
<h2>Sources: <span id="onair"></span></h2>
<table><thead><tr><th>source</th><th>state</th><th>with the code</th><th>level</th></tr></thead>
<tbody id="srcrows"></tbody></table>
<p id="codeout" hidden></p>
</div>
<h2>Since start, and the last 10 s</h2>
<table><thead><tr><th></th><th>since start</th><th>last 10 s</th></tr></thead><tbody>
<tr><th>dropouts (frames lost)</th><td id="t-dropouts">0</td><td id="r-dropouts">0</td></tr>
<tr><th>jumps</th><td id="t-jumps">0</td><td id="r-jumps">0</td></tr>
<tr><th>stops</th><td id="t-stops">0</td><td id="r-stops">0</td></tr>
<tr><th>expiries</th><td id="t-expiries">0</td><td id="r-expiries">0</td></tr>
<tr><th>silences</th><td id="t-silences">0</td><td id="r-silences">0</td></tr>
<tr><th>frames</th><td id="t-frames">0</td><td id="r-frames">0</td></tr>
</tbody></table>
<h2>Last events</h2>
<table><thead><tr><th>time</th><th>time code</th><th>event</th></tr></thead>
<tbody id="events"></tbody></table>
</main>
<script>
"use strict";
const el = id => document.getElementById(id);
// What the page knows of the monitor: "live" (its stream comes), "lost" (no
// news from it for a while: its box or its network), "away" (it has no place
// for this page).
let mode = "live";
let heard = Date.now();
let last = null;  // the last state it sent
let stream = null;
// Retries while turned away, in ms.
const RETRY = 2000;
// The monitor sends its state at least once a second: quiet for three is a
// monitor that stopped answering.
const QUIET = 3000;
function banner(text, away) {
  const b = el("banner");
  b.textContent = text || "";
  b.className = text ? "shown" + (away ? " away" : "") : "";
}
function badge(text, kind) {
  const state = el("state");
  state.textContent = text;
  state.className = kind;
}
function clock(ms) {
  const d = new Date(ms);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map(v => String(v).padStart(2, "0"))
      .join(":");
}
function counts(prefix, c) {
  el(prefix + "-dropouts").textContent = c.dropouts + " (" + c.lost + ")";
  for (const k of ["jumps", "stops", "expiries", "silences", "frames"]) {
    el(prefix + "-" + k).textContent = c[k];
  }
}
function rateName(fps, drop) {
  return drop ? "29.97 fps drop-frame" : fps + " fps";
}
function show(s) {
  heard = Date.now();
  if (s.state === undefined) return;
  last = s;
  mode = "live";
  el("main").classList.remove("stale");
  el("heard").textContent = "";
  banner(s.warning);
  badge(s.state + (s.state === "silent" ? " for " + Math.round(s.silentFor) + " s" : ""),
        s.state.replace(" ", ""));
  el("code").textContent = s.code || "--:--:--:--";
  el("rate").textContent = rateName(s.fps, s.dropFrame) + " set" + (s.codeFps ?
      ", code " + rateName(s.codeFps, s.codeDropFrame) : "");
  el("ratewarn").textContent = s.rateWarning;
  el("ratewarn").className = s.rateWarning ? "shown" : "";
  // No level while the code is away or the reader silent: nothing is measured.
  const measured = s.state === "running" || s.state === "paused" || s.state === "waiting";
  el("level").textContent = measured ? s.level.toFixed(1) : "-";
  el("speed").textContent = s.speed.toFixed(3);
  const at = v => Math.max(0, Math.min(100, (v + 64) / 64 * 100));
  el("good").style.left = at(s.good[0]) + "%";
  el("good").style.width = (at(s.good[1]) - at(s.good[0])) + "%";
  el("bar").style.width = (measured ? at(s.level) : 0) + "%";
  el("meter").setAttribute("aria-valuenow", (measured ? s.level : -64).toFixed(1));
  counts("t", s.total);
  counts("r", s.recent);
  const p = s.lastProblem;
  el("last").textContent = p ? "last problem: " + p.kind + " at " + (p.code || "--:--:--:--") +
      ", " + Math.round(p.ago) + " s ago" : "no problem so far";
  el("last").className = "fig" + (p ? " problem" : "");
  // A bridge's main and backups, where the monitor follows them.
  const src = s.sources;
  el("sources").hidden = !src;
  if (src) {
    const air = src.list[src.onAir];
    el("onair").textContent = (air ? air.name : "?") + " on air, " + src.switches +
        (src.switches === 1 ? " switch" : " switches");
    const body = el("srcrows");
    body.textContent = "";
    for (const x of src.list) {
      const tr = document.createElement("tr");
      const step = x.step === "air" ? "on air" : x.step === "in" ?
          "in step " + (x.offset >= 0 ? "+" : "") + x.offset.toFixed(1) :
          x.step === "out" ? "OUT OF STEP " + (x.offset >= 0 ? "+" : "") + x.offset.toFixed(1) :
          "-";
      for (const v of [x.name, x.state, step, x.state === "running" ? x.level.toFixed(1) : "-"]) {
        const td = document.createElement("td");
        td.textContent = v;
        tr.appendChild(td);
      }
      if (x.step === "air") tr.className = "onair";
      if (x.step === "out") tr.className = "problem";
      body.appendChild(tr);
    }
    const out = src.out;
    el("codeout").hidden = !out;
    if (out) {
      el("codeout").textContent = "Code out: " + out.state + (out.state === "stopped" ? "" :
          ", " + out.lag.toFixed(1) + " ms after the input (phase " +
          (out.phase >= 0 ? "+" : "") + out.phase.toFixed(0) + " us)");
      el("codeout").className = out.state === "following" || out.state === "free" ? "" : "problem";
    }
  }
  const rows = el("events");
  rows.textContent = "";
  for (const e of s.events.slice().reverse()) {
    const tr = document.createElement("tr");
    const what = e.kind === "dropout" ? " (" + e.lost + " lost)" :
        e.kind === "switch" && e.source ? ": " + e.source.replace(">", " to ") : "";
    for (const v of [e.time, e.code, e.kind + what]) {
      const td = document.createElement("td");
      td.textContent = v;
      tr.appendChild(td);
    }
    rows.appendChild(tr);
  }
}
// The last state kept, faded, with what the page itself knows instead of a
// live-looking badge.
function stale(text, kind) {
  el("main").classList.add("stale");
  badge(text, kind);
  el("heard").textContent = last ? "last heard " + clock(heard) : "";
}
function lost() {
  mode = "lost";
  stale("monitor not answering", "lost");
  banner("The monitor is not answering: no news from it for " +
         Math.round((Date.now() - heard) / 1000) + " s.");
}
function turnedAway(limit) {
  mode = "away";
  heard = Date.now();  // it answered: not a monitor that is gone
  stale("turned away", "away");
  banner("This monitor serves " + limit + (limit === 1 ? " viewer" : " viewers") +
         "; close another page or ask for more with ", true);
  const option = document.createElement("span");
  option.className = "option";
  option.textContent = "--http-viewers";
  el("banner").append(option, ". This page tries again by itself.");
}
// The stream was refused (a browser does not retry that by itself): ask the
// monitor why, and come back when it has a place.
function refused() {
  fetch("state", {cache: "no-store"}).then(r => r.json()).then(s => {
    if (s.viewerLimit !== undefined && s.viewers >= s.viewerLimit) {
      turnedAway(s.viewerLimit);
      setTimeout(refused, RETRY);
    } else {
      connect();
    }
  }).catch(() => setTimeout(refused, RETRY));
}
function connect() {
  stream = new EventSource("events");
  stream.onmessage = m => show(JSON.parse(m.data));
  stream.onerror = () => {
    if (stream.readyState === EventSource.CLOSED) {
      stream = null;
      refused();
    }
    // Otherwise the browser tries again by itself; the watch below tells.
  };
}
setInterval(() => {
  if (mode !== "away" && Date.now() - heard > QUIET) {
    lost();
  }
}, 500);
connect();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The pointer is to static storage and stays good for the whole run; the caller must not free it.
// WebView::answer() hands it to reply(), which measures it with strlen and queues it as persistent
// memory, so the HTTP library reads these same bytes later, while it sends, without a copy. A page
// built in a local or reused buffer would break that. The text must also hold no zero byte, or the
// page would be cut there.
const char* statusPage() {
    // The markup and script depend on each other by id: counts() joins "t" or "r" with names such
    // as "-jumps", so a renamed cell makes el() return null and show() stops halfway with an
    // exception. Texts from the monitor are set through textContent, so a source name with "<" in
    // it shows as written. The meter maps -64 to 0 dBFS onto 0 to 100 %: -16 gives (-16 + 64) / 64
    // * 100 = 75 %. Style and script have to stay inline and the URLs on this host, as the policy
    // header sent by reply() permits nothing else.
    return kPage;
}

}  // namespace dravo::monitor
