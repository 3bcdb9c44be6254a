// Checks of the page sources that need no browser: no way to turn text into markup or code,
// no inline script, the same content security policy in both pages, nothing loaded from outside.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { UI_DIR, CSP, FILES } from "./lib/pages.mjs";

// Every file below ui/, whatever its kind: the sinks must appear nowhere there.
function allFiles(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...allFiles(p));
    else out.push(p);
  }
  return out;
}

const SINKS = [
  ["innerHTML", /innerHTML/],
  ["outerHTML", /outerHTML/],
  ["insertAdjacentHTML", /insertAdjacentHTML/],
  ["document.write", /document\s*\.\s*write/],
  ["eval", /\beval\b/],
  ["new Function", /\bnew\s+Function\b|\bFunction\s*\(/],
  ["timer with code text", /set(?:Timeout|Interval)\s*\(\s*["'`]/],
  ["DOMParser / createContextualFragment", /DOMParser|createContextualFragment/],
];

test("no markup or code sink appears anywhere in ui/", () => {
  const found = [];
  for (const file of allFiles(UI_DIR)) {
    const text = fs.readFileSync(file, "utf8");
    text.split("\n").forEach((line, i) => {
      for (const [name, re] of SINKS) {
        if (re.test(line)) found.push(`${path.relative(UI_DIR, file)}:${i + 1}: ${name}`);
      }
    });
  }
  assert.deepEqual(found, []);
});

const SCRIPTS = FILES.filter((f) => f.endsWith(".js"));

// The modules a script imports, as file names; every import must be a flat "./name.js" form.
function importsOf(file) {
  const js = fs.readFileSync(path.join(UI_DIR, file), "utf8");
  return [...js.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s+"([^"]*)"|^\s*import\s+"([^"]*)"/gm)].map((m) => m[1] || m[2]);
}

test("the pages load only the built-in files", () => {
  const refs = { "index.html": ["style.css", "main.js"], "ask.html": ["style.css", "ask.js"] };
  for (const [page, expected] of Object.entries(refs)) {
    const html = fs.readFileSync(path.join(UI_DIR, page), "utf8");
    const loaded = [...html.matchAll(/\b(?:src|href)\s*=\s*"([^"]*)"/g)].map((m) => m[1]);
    assert.deepEqual(loaded, expected, page);
  }
  for (const file of SCRIPTS) {
    for (const spec of importsOf(file)) {
      assert.match(spec, /^\.\/[a-z][a-z0-9-]*\.js$/, `${file} imports ${spec}`);
      assert.ok(SCRIPTS.includes(spec.slice(2)), `${file} imports ${spec}`);
    }
    assert.doesNotMatch(fs.readFileSync(path.join(UI_DIR, file), "utf8"), /\bimport\s*\(/, `${file}: dynamic import`);
  }
});

test("every module is reached from a page and no two import each other round", () => {
  const reached = new Set();
  const visit = (file, trail) => {
    assert.ok(!trail.includes(file), `import circle: ${[...trail, file].join(" -> ")}`);
    reached.add(file);
    for (const spec of importsOf(file)) visit(spec.slice(2), [...trail, file]);
  };
  visit("main.js", []);
  visit("ask.js", []);
  assert.deepEqual([...reached].sort(), SCRIPTS);
});

test("the pages carry the program's policy and no inline script or handler attribute", () => {
  for (const page of ["index.html", "ask.html"]) {
    const html = fs.readFileSync(path.join(UI_DIR, page), "utf8");
    const metas = [...html.matchAll(/<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]*)"/g)];
    assert.equal(metas.length, 1, page);
    assert.equal(metas[0][1], CSP, page);
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1, page);
    assert.match(scripts[0][1], /^\s+type="module"\s+src="[a-z]+\.js"\s*$/, page);
    assert.equal(scripts[0][2].trim(), "", page);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, page);
    assert.doesNotMatch(html, /javascript:/i, page);
    assert.doesNotMatch(html, /\sstyle\s*=/i, page);
  }
});

test("the scripts use the bridge only through invoke and listen", () => {
  for (const file of SCRIPTS) {
    const js = fs.readFileSync(path.join(UI_DIR, file), "utf8");
    assert.doesNotMatch(js, /messageHandlers|webkit\.|chrome\./, file);
    const uses = [...js.matchAll(/(?<!\/)\bbridge\.(\w+)/g)].map((m) => m[1]);
    assert.ok(uses.every((u) => u === "invoke" || u === "listen"), `${file}: ${uses}`);
  }
});
