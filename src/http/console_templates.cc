/*
 * Holds the console's HTML and CSS as raw string literals and returns views of them, which stay
 * valid for the whole run because literals have static storage. A page is the head, one page
 * template and the foot, in that order, since the head leaves elements open that the foot closes.
 * Double braces mark the values to fill in, and a pair with # and / encloses a section. The page
 * templates and the stylesheet share class names, so a renamed class must change in both. A raw
 * literal ends at the first closing parenthesis followed directly by a double quote, so the text
 * must not contain that pair.
 */
#include "http/console_templates.h"

namespace dravel {

// Leaves html, body and main open for `consoleFootTemplate` to close. Title is used twice, in the
// browser's title and in the h1. The three Nav values land in class attributes, and the stylesheet
// highlights a link whose class is `current`. The status link has no such slot, as that page is
// not drawn with this frame's navigation state.
std::string_view consoleHeadTemplate() {
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>{{Title}} · dravel</title>
<link rel="stylesheet" href="/console.css">
</head>
<body>
<header>
<nav aria-label="console">
<a href="/">status</a>
<a href="/files" class="{{NavFiles}}">files</a>
<a href="/owed" class="{{NavOwed}}">owed</a>
<a href="/rules" class="{{NavRules}}">rules</a>
</nav>
</header>
<main>
<h1>{{Title}}</h1>
)";
}

// Begins by closing main, so a page template must have closed all its own elements before this
// text. ApiHref is placed in an href attribute, which needs a URL already complete and encoded.
std::string_view consoleFootTemplate() {
  return R"(</main>
<footer>{{Version}} · {{Now}} · <a href="{{ApiHref}}">JSON</a></footer>
</body>
</html>
)";
}

// The form uses GET, so a search is part of the page's URL and can be bookmarked; q, since and
// until are the parameter names sent. A datetime-local input sends a value such as
// 2027-01-03T11:15, a form that `parseConsoleTime` accepts. The File section is one table row,
// with a nested Rule section per rule state. LastKind serves both as text and as the end of a
// class name, so its spelling must match the stylesheet's kind- classes. More stands outside
// Results, so the next link is controlled separately from the table.
std::string_view consoleFilesTemplate() {
  return R"(<form class="search" method="get" action="/files" role="search">
<label>Name or glob <input name="q" value="{{Query}}" placeholder="invoice*.txt" autocomplete="off"></label>
<label>From <input type="datetime-local" name="since" value="{{Since}}"></label>
<label>To <input type="datetime-local" name="until" value="{{Until}}"></label>
<button type="submit">Search</button>
</form>
{{#Problem}}<p class="problem">{{Text}}</p>{{/Problem}}
{{#NoHistory}}<p class="empty">The history is off: no file's road is kept (history_days: 0).</p>{{/NoHistory}}
{{#Empty}}<p class="empty">No file matches.</p>{{/Empty}}
{{#Results}}
<p class="summary">Files {{First}}–{{Last}}, most recent activity first.</p>
<div class="scroll">
<table id="files" class="rows">
<thead><tr><th>Last activity</th><th>File</th><th>Last event</th><th>State per rule</th><th>Events</th></tr></thead>
<tbody>
{{#File}}<tr>
<td class="time" data-label="Last activity">{{LastAt}}</td>
<td class="path" data-label="File"><a href="{{Href}}">{{Path}}</a></td>
<td data-label="Last event"><span class="kind kind-{{LastKind}}">{{LastKind}}</span>{{#LastRule}} rule {{Rule}}{{/LastRule}}{{#LastTarget}} → <span class="path">{{Target}}</span>{{/LastTarget}}</td>
<td data-label="State per rule">{{#Rule}}<div class="rule"><span class="state state-{{State}}">rule {{Key}}: {{State}}</span>{{#When}} {{At}}{{/When}}{{#Error}} <span class="error">{{Text}}</span>{{/Error}}</div>{{/Rule}}{{#NoRecord}}<span class="muted">no record now</span>{{/NoRecord}}</td>
<td class="num" data-label="Events">{{Events}}</td>
</tr>
{{/File}}</tbody>
</table>
</div>
{{/Results}}
{{#More}}<p class="pages"><a rel="next" href="{{Href}}">Next {{PageSize}} files →</a></p>{{/More}}
)";
}

// Two independent parts: Current shows the ledger's state of the file now, Timeline the events
// kept in the history. Either can be present without the other, which is why NoRecord and Unknown
// are separate messages. Events run oldest first, so the paging link leads to later ones. Kind
// sets the row's class as well as the label; a failed event gets the class row-failed, which the
// stylesheet marks with a bar. The names At and Text recur in several small sections, with a
// different meaning in each.
std::string_view consoleFileTemplate() {
  return R"(<p class="path big">{{Path}}</p>
<p class="muted">id {{Id}}</p>
{{#NoHistory}}<p class="empty">The history is off: no file's road is kept (history_days: 0).</p>{{/NoHistory}}
{{#Unknown}}<p class="empty">No event of this file is kept.</p>{{/Unknown}}
{{#NoRecord}}<p class="muted">The ledger holds no record of this path now (moved away, gone, or not seen yet).</p>{{/NoRecord}}
{{#Current}}<h2>Now</h2>
<ul class="rules">{{#Rule}}<li><span class="state state-{{State}}">rule {{Key}}: {{State}}</span>{{#When}} {{At}}{{/When}}{{#Target}} → <span class="path">{{Text}}</span>{{/Target}}{{#Failures}}, {{Count}} failures{{/Failures}}{{#Retry}}, due again {{At}}{{/Retry}}{{#Error}} <span class="error">{{Text}}</span>{{/Error}}</li>{{/Rule}}</ul>
{{#Quarantined}}<p>Quarantined from <span class="path">{{From}}</span>.</p>{{/Quarantined}}
{{/Current}}
{{#Timeline}}<h2>Timeline</h2>
<div class="scroll">
<table id="timeline" class="rows">
<thead><tr><th>Time</th><th>Event</th><th>Rule</th><th>Target</th><th>Bytes</th><th>Took</th><th>Detail</th><th>Instance</th></tr></thead>
<tbody>
{{#Event}}<tr class="row-{{Kind}}">
<td class="time" data-label="Time">{{At}}</td>
<td data-label="Event"><span class="kind kind-{{Kind}}">{{Kind}}</span></td>
<td class="num" data-label="Rule">{{Rule}}</td>
<td class="path" data-label="Target">{{Target}}</td>
<td class="num" data-label="Bytes">{{Bytes}}</td>
<td class="num" data-label="Took">{{Took}}</td>
<td data-label="Detail">{{#Until}}due again {{At}} {{/Until}}<span class="error">{{Detail}}</span></td>
<td data-label="Instance">{{Instance}}</td>
</tr>
{{/Event}}</tbody>
</table>
</div>
{{/Timeline}}
{{#More}}<p class="pages"><a rel="next" href="{{Href}}">Later events →</a></p>{{/More}}
)";
}

// State is joined to row- for the row and to state- for the label, so state names double as CSS
// classes. Failing and quarantined rows get the bar at the left edge; deferred, waiting and
// redelivery rows get a coloured label without it. Path appears twice: in the row it is the file's
// current path, inside From the path it was quarantined from. The closing paragraph stands outside
// Results, so a way back can still be offered when a page has no rows.
std::string_view consoleOwedTemplate() {
  return R"(<p class="summary">{{Total}} owed now: failing, waiting or quarantined, oldest first.{{#Range}} Rows {{First}}–{{Last}}.{{/Range}}</p>
{{#Empty}}<p class="empty">Nothing is owed, failing, waiting or quarantined.</p>{{/Empty}}
{{#Results}}
<div class="scroll">
<table id="owed" class="rows">
<thead><tr><th>Since</th><th>File</th><th>Group</th><th>Rule</th><th>State</th><th>Failures</th><th>Due again</th><th>Error</th></tr></thead>
<tbody>
{{#Row}}<tr class="row-{{State}}">
<td class="time" data-label="Since">{{Since}}</td>
<td class="path" data-label="File"><a href="{{Href}}">{{Path}}</a>{{#From}}<div class="muted">from {{Path}}</div>{{/From}}</td>
<td class="num" data-label="Group">{{Group}}</td>
<td class="num" data-label="Rule">{{Rule}}</td>
<td data-label="State"><span class="state state-{{State}}">{{State}}</span></td>
<td class="num" data-label="Failures">{{Failures}}</td>
<td class="time" data-label="Due again">{{NextRetry}}</td>
<td class="error" data-label="Error">{{Error}}</td>
</tr>
{{/Row}}</tbody>
</table>
</div>
{{/Results}}
<p class="pages">{{#Prev}}<a rel="prev" href="{{Href}}">← Previous {{PageSize}}</a> {{/Prev}}{{#More}}<a rel="next" href="{{Href}}">Next {{PageSize}} →</a>{{/More}}</p>
)";
}

// OwedLink and NoOwed enclose the same number, once as a link to the owed page and once as plain
// text. Exactly one of them must be shown per row: with both the number would print twice, with
// neither the cell would be blank. Source repeats for a group's directories. Class is the row's
// complete class attribute, unlike the owed table, which builds its own from the state.
std::string_view consoleRulesTemplate() {
  return R"({{#Empty}}<p class="empty">The configuration has no rules.</p>{{/Empty}}
{{#Results}}
<div class="scroll">
<table id="rules" class="rows">
<thead><tr><th>Group</th><th>Rule</th><th>Mode</th><th>Destination</th><th>Handled today</th><th>Since start</th><th>Failures since start</th><th>Failing now</th><th>Waiting</th><th>Oldest owed</th></tr></thead>
<tbody>
{{#Row}}<tr class="{{Class}}">
<td data-label="Group"><span class="num">{{Group}}</span>{{#Source}}<div class="path">{{Dir}}</div>{{/Source}}</td>
<td class="num" data-label="Rule">{{Rule}}</td>
<td data-label="Mode">{{Mode}}</td>
<td class="path" data-label="Destination">{{Destination}}</td>
<td class="num" data-label="Handled today">{{Today}}</td>
<td class="num" data-label="Since start">{{SinceStart}}</td>
<td class="num" data-label="Failures since start">{{Failures}}</td>
<td class="num" data-label="Failing now">{{#OwedLink}}<a href="/owed">{{Failing}}</a>{{/OwedLink}}{{#NoOwed}}{{Failing}}{{/NoOwed}}</td>
<td class="num" data-label="Waiting">{{Waiting}}</td>
<td class="time" data-label="Oldest owed">{{OldestOwed}}</td>
</tr>
{{/Row}}</tbody>
</table>
</div>
{{/Results}}
)";
}

// Colours are custom properties, so the dark scheme redefines those and no other rule. The
// narrow-screen block must stay last: its selectors are as specific as the earlier ones and win by
// order. There the table head is hidden and the label comes from data-label, so a cell without
// that attribute would lose its heading. Empty cells are hidden together with their label, but a
// cell holding an empty span does not count as empty. The bar moves from the first cell to the
// whole row, because cells are then stacked.
std::string_view consoleStylesheet() {
  return R"(:root {
  color-scheme: light dark;
  --bg: #fdfdfc; --fg: #1d1f21; --muted: #6a6f75; --line: #d8dadc; --head: #f0f1f2;
  --link: #0b5cad; --bad: #b3261e; --warn: #8a5a00; --good: #1e6b35; --accent: #e8eef7;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #16181b; --fg: #e4e6e8; --muted: #9aa0a6; --line: #33373c; --head: #202327;
    --link: #8ab4f8; --bad: #f28b82; --warn: #fdd663; --good: #81c995; --accent: #243044;
  }
}
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body {
  margin: 0; background: var(--bg); color: var(--fg);
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
}
header { border-bottom: 1px solid var(--line); background: var(--head); }
nav { display: flex; flex-wrap: wrap; gap: .25rem 1rem; padding: .5rem 1rem; }
nav a { padding: .15rem .1rem; }
nav a.current { font-weight: 600; border-bottom: 2px solid var(--link); }
main { padding: .5rem 1rem 1rem; max-width: 100rem; }
h1 { font-size: 1.35rem; margin: .5rem 0; }
h2 { font-size: 1.1rem; margin: 1rem 0 .4rem; }
a { color: var(--link); }
footer { padding: .5rem 1rem; color: var(--muted); font-size: .85rem; border-top: 1px solid var(--line); }
.scroll { overflow-x: auto; max-width: 100%; }
table { border-collapse: collapse; width: 100%; font-size: .9rem; }
th, td { text-align: left; vertical-align: top; padding: .3rem .45rem; border-bottom: 1px solid var(--line); }
th { background: var(--head); position: sticky; top: 0; white-space: nowrap; }
tbody tr:hover { background: var(--accent); }
.num { text-align: right; font-variant-numeric: tabular-nums; }
.time { white-space: nowrap; font-variant-numeric: tabular-nums; }
.path { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: .85rem; overflow-wrap: anywhere; }
.big { font-size: 1rem; }
.muted, .empty, .summary { color: var(--muted); }
.error { color: var(--bad); overflow-wrap: anywhere; }
.problem { color: var(--bad); font-weight: 600; }
.state, .kind { white-space: nowrap; font-weight: 600; }
.state-failing, .kind-failed, .state-quarantined, .kind-quarantined { color: var(--bad); }
.state-waiting, .state-redelivery, .state-deferred, .kind-waiting-retry,
.kind-waiting-earlier-rule, .kind-redelivery-requested, .kind-not-settled { color: var(--warn); }
.state-delivered, .kind-delivered, .kind-moved-away { color: var(--good); }
tr.row-failing td:first-child, tr.row-quarantined td:first-child, tr.row-failed td:first-child,
tr.row-owing td:first-child { box-shadow: inset 3px 0 var(--bad); }
ul.rules { padding-left: 1.2rem; }
form.search { display: flex; flex-wrap: wrap; gap: .5rem 1rem; align-items: end; margin: .5rem 0 1rem; }
form.search label { display: flex; flex-direction: column; font-size: .85rem; color: var(--muted); }
form.search input, form.search button {
  font: inherit; color: var(--fg); background: var(--bg);
  border: 1px solid var(--line); border-radius: 4px; padding: .3rem .45rem; max-width: 100%;
}
form.search button { background: var(--head); cursor: pointer; }
.pages a { display: inline-block; margin: .5rem 0; }
@media (max-width: 600px) {
  body { font-size: 14px; }
  main { padding: .5rem; }
  form.search label, form.search input { width: 100%; }
  /* A narrow screen gets one block per row, each value under its label. */
  table.rows thead { display: none; }
  table.rows, table.rows tbody, table.rows tr, table.rows td { display: block; width: 100%; }
  table.rows tr { border-bottom: 1px solid var(--line); padding: .4rem 0 .4rem .5rem; }
  table.rows td { border: 0; padding: .05rem 0; text-align: left; }
  table.rows td:empty { display: none; }
  table.rows td[data-label]::before {
    content: attr(data-label) ": "; color: var(--muted); font-size: .8rem; font-family: system-ui, sans-serif;
  }
  tr.row-failing td:first-child, tr.row-quarantined td:first-child, tr.row-failed td:first-child,
  tr.row-owing td:first-child { box-shadow: none; }
  tr.row-failing, tr.row-quarantined, tr.row-failed, tr.row-owing { box-shadow: inset 3px 0 var(--bad); }
}
)";
}

}  // namespace dravel
