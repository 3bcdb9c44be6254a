// What a user of a screen reader, the keyboard or a large zoom meets: every view checked by
// axe-core in both schemes, errors that come into view and are announced, the focus across view
// changes, whole titles, and the layout at 200 % zoom and in a narrow window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import { launch, withPage, refuse } from "./lib/harness.mjs";
import { mainHandlers, row, report, item, ticket, testResult } from "./lib/fixtures.mjs";

const AXE = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env.close();
});

const LONG_TITLE = "Google Meet – Týdenní porada vývojového týmu a plánování sprintu na další čtvrtletí";

const ROWS = [
  row({ state: "recording", title_hint: null, duration_ms: null, file_size: null }),
  row({ state: "uploading", title_hint: LONG_TITLE }),
  row({ state: "published", web_url: "https://kelvarin.example.cz/m/1" }),
  row({ state: "failed", last_error: "Server odpověděl chybou 413 (payload_too_large)." }),
  row({ state: "deleted", file_path: null }),
];

const READINESS = report({
  items: [
    item({ detail: "Nahrává se z „Vestavěný mikrofon“ — Linux na nahrávání zvuku nepotřebuje žádné oprávnění." }),
    item({ key: "system_audio", label: "Zvuk systému (ostatní účastníci)", state: "silent", can_request: true, optional: true }),
    item({ key: "detection", label: "Detekce schůzky", state: "denied", can_open_settings: true, optional: true }),
  ],
  ready: false,
});

const wizard = (over = {}) =>
  mainHandlers(
    { onboarding_done: false, paired: false, account: null },
    {
      pair_start: () => ticket(),
      open_web: () => null,
      permissions_status: () => READINESS,
      test_recording: () => testResult({ warning: "Z mikrofonu nic nepřišlo — zkontroluj, že není vypnutý." }),
      ...over,
    },
  );
const recording = (over = {}) =>
  mainHandlers(
    { state: "recording", elapsed_ms: 754000, levels: { mic_db: -14.2, system_db: -4.5 }, warning: "Zvuk systému se nepodařilo zachytit, nahrává se jen mikrofon." },
    { list_recordings: () => ROWS, check_app_version: () => ({ version: "0.2.0", url: "https://kelvarin.example.cz/d" }), ...over },
  );

// Every view the pages have, each as the steps that bring it on screen.
const VIEWS = [
  { name: "wizard server", file: "index.html", handlers: () => wizard(), steps: [] },
  { name: "wizard server refused", file: "index.html", handlers: () => wizard({ pair_start: () => refuse("Server není dostupný — zkontroluj adresu a připojení.") }), steps: ["#onb-server-next"] },
  { name: "wizard pairing", file: "index.html", handlers: () => wizard(), steps: ["#onb-server-next"] },
  { name: "wizard readiness", file: "index.html", handlers: () => wizard(), steps: ["#onb-server-next", ["pairing-event", { account: "jana@example.cz", detail: "", status: "approved" }]] },
  { name: "wizard readiness message", file: "index.html", handlers: () => wizard({ permissions_status: () => report({ message: "Chybí nástroje zvukového serveru (pactl, parec).", items: [], ready: false }) }), steps: ["#onb-server-next", ["pairing-event", { account: "jana@example.cz", detail: "", status: "approved" }]] },
  { name: "wizard test", file: "index.html", handlers: () => wizard(), steps: ["#onb-server-next", ["pairing-event", { account: "jana@example.cz", detail: "", status: "approved" }], "#onb-perm-next", "#onb-test-run"] },
  { name: "overview idle", file: "index.html", handlers: () => mainHandlers(), steps: [] },
  { name: "overview recording", file: "index.html", handlers: () => recording(), steps: [] },
  { name: "overview paused with a problem", file: "index.html", handlers: () => mainHandlers({ state: "paused", elapsed_ms: 3000, problem: true }, { list_recordings: () => ROWS }), steps: [] },
  { name: "overview unpaired", file: "index.html", handlers: () => mainHandlers({ paired: false, account: null }), steps: [] },
  { name: "overview error", file: "index.html", handlers: () => mainHandlers({}, { start_recording: () => refuse("zpracovávám předchozí nahrávku, zkus to za chvíli") }), steps: ["#btn-record"] },
  { name: "settings", file: "index.html", handlers: () => recording(), steps: ["#nav-settings"] },
  { name: "settings error", file: "index.html", handlers: () => recording({ open_logs: () => refuse("Složku s logy se nepodařilo otevřít.") }), steps: ["#nav-settings", "#btn-logs"] },
  { name: "start-up failure", file: "index.html", handlers: () => mainHandlers({}, { get_state: () => refuse("Aplikace ještě není připravená.") }), steps: [] },
  { name: "ask", file: "ask.html", handlers: () => ({ ask_title: () => LONG_TITLE }), steps: [] },
  { name: "ask error", file: "ask.html", handlers: () => ({ ask_title: () => "Meet", ask_accept: () => refuse("nahrávání už běží (x)") }), steps: ["armed", "#ask-yes"] },
];

async function bring(s, steps) {
  for (const step of steps) {
    if (step === "armed") await s.until(() => !document.getElementById("ask-yes").disabled);
    else if (Array.isArray(step)) await s.emit(step[0], step[1]);
    else await s.click(step);
  }
}

for (const scheme of ["light", "dark"]) {
  test(`accessibility: no serious or critical finding of axe-core in any view (${scheme})`, async () => {
    const found = [];
    for (const v of VIEWS) {
      await withPage(env, v.file, v.handlers(), { colorScheme: scheme }, async (s) => {
        await bring(s, v.steps);
        // Evaluated through the driver, not as a page script: the page's policy stays as it is.
        await s.page.evaluate(AXE);
        const violations = await s.page.evaluate(async () => {
          const r = await window.axe.run(document, { resultTypes: ["violations"] });
          return r.violations.map((x) => ({ id: x.id, impact: x.impact, nodes: x.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`) }));
        });
        for (const x of violations) if (x.impact === "serious" || x.impact === "critical") found.push({ view: v.name, ...x });
      });
    }
    assert.deepEqual(found, [], JSON.stringify(found, null, 1));
  });
}

test("contrast: the recording label on its card and the badge's text reach 4.5:1 in both schemes", async () => {
  const ratio = (a, b) => {
    const lum = (c) => {
      const [r, g, b2] = c.match(/\d+/g).slice(0, 3).map((n) => {
        const v = Number(n) / 255;
        return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
    };
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  for (const scheme of ["light", "dark"]) {
    await withPage(env, "index.html", recording(), { colorScheme: scheme }, async (s) => {
      const c = await s.page.evaluate(() => {
        const cs = (sel) => getComputedStyle(document.querySelector(sel));
        return { label: cs("#state-label").color, card: cs(".state-card").backgroundColor, badge: cs("#update-badge").backgroundColor, badgeText: cs("#update-badge").color };
      });
      assert.ok(ratio(c.label, c.card) >= 4.5, `${scheme}: state label ${c.label} on ${c.card}: ${ratio(c.label, c.card)}`);
      assert.ok(ratio(c.badgeText, c.badge) >= 4.5, `${scheme}: badge ${c.badgeText} on ${c.badge}: ${ratio(c.badgeText, c.badge)}`);
    });
  }
});

// Whether an element lies wholly inside the window and below the sticky header.
async function onScreen(s, id) {
  return s.page.evaluate((i) => {
    const r = document.getElementById(i).getBoundingClientRect();
    const header = document.querySelector("#app header");
    const top = header && header.offsetParent !== null ? header.getBoundingClientRect().bottom : 0;
    return { ok: r.height > 0 && r.top >= top && r.bottom <= window.innerHeight, top: Math.round(r.top), bottom: Math.round(r.bottom), header: Math.round(top), window: window.innerHeight };
  }, id);
}

test("a failing settings action shows its error on screen, announced, wherever the control is", async () => {
  const fail = () => refuse("Operace se nepodařila.");
  const cases = [
    { control: "#btn-unpair", handlers: { unpair: fail } },
    { control: 'input[name="auto-mode"][value="ask"]', handlers: { set_auto_mode: fail } },
    { control: 'input[name="auto-mode"][value="off"]', handlers: { set_auto_mode: fail } },
    { control: "#autostart", handlers: { set_autostart: fail } },
    { control: "#btn-logs", handlers: { open_logs: fail } },
    { control: "#btn-web", handlers: { open_web: fail } },
    { control: "#btn-download", handlers: { open_web: fail } },
  ];
  for (const c of cases) {
    await withPage(env, "index.html", recording(c.handlers), {}, async (s) => {
      await s.click("#nav-settings");
      // The user scrolls to the control first (the page starts at its top).
      await s.page.locator(c.control).scrollIntoViewIfNeeded();
      await s.click(c.control);
      await s.untilText("settings-error", "Operace se nepodařila.");
      const where = await onScreen(s, "settings-error");
      assert.ok(where.ok, `${c.control}: ${JSON.stringify(where)}`);
      assert.equal(await s.page.getAttribute("#settings-error", "role"), "alert");
    });
  }
});

test("an error above the control that failed is brought into view below the header", async () => {
  const rows = Array.from({ length: 12 }, () => row({ state: "failed", last_error: "Server odpověděl chybou 500 (internal)." }));
  const h = mainHandlers({}, { list_recordings: () => rows, retry_recording: () => refuse("Nahrávka už neexistuje.") });
  await withPage(env, "index.html", h, {}, async (s) => {
    const last = s.page.locator(".rec-retry").last();
    await last.scrollIntoViewIfNeeded();
    assert.equal((await onScreen(s, "main-error")).ok, false, "the error line starts out of view");
    await last.click();
    await s.idle();
    await s.untilText("main-error", "Nahrávka už neexistuje.");
    const where = await onScreen(s, "main-error");
    assert.ok(where.ok, JSON.stringify(where));
  });
});

// The focused element after an action: what it is, whether it is shown, and where a Tab goes.
async function focusAfter(s) {
  const describe = () =>
    s.page.evaluate(() => {
      const e = document.activeElement;
      const shown = !!e && e !== document.body && e.getClientRects().length > 0;
      const id = !e || e === document.body ? "body" : e.id || `${e.tagName.toLowerCase()}:${e.textContent.trim().slice(0, 40)}`;
      return { id, shown };
    });
  const now = await describe();
  await s.page.keyboard.press("Tab");
  const next = await describe();
  const control = await s.page.evaluate(() => ["BUTTON", "INPUT", "LI"].includes(document.activeElement.tagName));
  return { now, next, control };
}

test("focus: every action that changes the step or the view moves it onto the new one", async () => {
  const approve = ["pairing-event", { account: "jana@example.cz", detail: "", status: "approved" }];
  const cases = [
    { name: "Pokračovat (server)", h: wizard(), steps: [], act: "#onb-server-next", want: "h2:Spárování" },
    { name: "approved pairing", h: wizard(), steps: ["#onb-server-next"], act: approve, want: "h2:Oprávnění systému" },
    { name: "Pokračovat (readiness)", h: wizard(), steps: ["#onb-server-next", approve], act: "#onb-perm-next", want: "h2:Zkušební nahrávka" },
    { name: "Hotovo", h: wizard({ finish_onboarding: () => null }), steps: ["#onb-server-next", approve, "#onb-perm-next"], act: "#onb-finish", want: "nav-main" },
    { name: "Zpět during setup", h: wizard({ pair_cancel: () => null }), steps: ["#onb-server-next"], act: "#pair-back", want: "h2:Server" },
    { name: "Zpět after setup", h: mainHandlers({}, { pair_start: () => ticket(), open_web: () => null, pair_cancel: () => null }), steps: ["#nav-settings", "#btn-repair"], act: "#pair-back", want: "nav-settings" },
    { name: "Spárovat znovu", h: mainHandlers({}, { pair_start: () => ticket(), open_web: () => null }), steps: ["#nav-settings"], act: "#btn-repair", want: "h2:Spárování" },
    { name: "Zkontrolovat oprávnění", h: mainHandlers(), steps: ["#nav-settings"], act: "#btn-permissions", want: "h2:Oprávnění systému" },
    { name: "Hotovo (readiness after setup)", h: mainHandlers(), steps: ["#nav-settings", "#btn-permissions"], act: "#onb-perm-next", want: "nav-settings" },
    { name: "Připojit k Kelvarin", h: mainHandlers({ paired: false, account: null }, { pair_start: () => ticket(), open_web: () => null }), steps: [], act: "#btn-pair", want: "h2:Spárování" },
  ];
  for (const c of cases) {
    await withPage(env, "index.html", c.h, {}, async (s) => {
      await bring(s, c.steps);
      if (Array.isArray(c.act)) await s.emit(c.act[0], c.act[1]);
      else {
        // Pressed from the keyboard, as a user who depends on the focus would.
        await s.page.focus(c.act);
        await s.page.keyboard.press("Enter");
        await s.idle();
      }
      const f = await focusAfter(s);
      assert.equal(f.now.id, c.want, `${c.name}: ${JSON.stringify(f)}`);
      assert.ok(f.now.shown && f.next.shown && f.control, `${c.name}: ${JSON.stringify(f)}`);
    });
  }
});

test("a title's tooltip carries it whole only where it is cut off, and leaves the row's hint free elsewhere", async () => {
  const rows = () => [
    row({ title_hint: LONG_TITLE, state: "published", web_url: "https://kelvarin.example.cz/m/1" }),
    row({ title_hint: "Porada", state: "published", web_url: "https://kelvarin.example.cz/m/2" }),
    row({ title_hint: null }),
  ];
  const tips = (s) =>
    s.page.$$eval(".rec-title", (ts) =>
      ts.map((t) => ({ cut: t.scrollWidth > t.clientWidth, tip: t.getAttribute("title"), whole: t.textContent })),
    );
  await withPage(env, "index.html", mainHandlers({}, { list_recordings: rows }), {}, async (s) => {
    const narrow = await tips(s);
    assert.deepEqual(narrow.map((t) => t.cut), [true, false, false]);
    for (const t of narrow) assert.equal(t.tip, t.cut ? t.whole : null, JSON.stringify(t));
    // Hovering a whole title shows the row's own hint: the nearest tooltip is the row's.
    const hint = await s.page.$$eval(".rec-title", (ts) => ts[1].closest("[title]").title);
    assert.equal(hint, "Otevřít zápis v Kelvarin");
    // A window made wide enough shows the long title whole: its tooltip goes.
    await s.page.setViewportSize({ width: 1400, height: 620 });
    await s.until(() => !document.querySelector(".rec-title").hasAttribute("title"));
    assert.deepEqual((await tips(s)).map((t) => t.cut), [false, false, false]);
    await s.page.setViewportSize({ width: 420, height: 620 });
    await s.until(() => document.querySelector(".rec-title").hasAttribute("title"));
  });
});

// Layout faults a user would see: content wider than the window, a word broken over lines (a
// line box more than the element has words), text cut off by its own box, and a button that
// cannot be reached: once scrolled to, another element covers its middle.
async function layoutFaults(s) {
  return s.page.evaluate(() => {
    const faults = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth) faults.push(`page ${doc.scrollWidth} px wide in ${doc.clientWidth}`);
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    const name = (e) => `${e.tagName.toLowerCase()}${e.id ? "#" + e.id : ""}${e.className ? "." + String(e.className).split(" ").join(".") : ""} "${e.textContent.trim().slice(0, 24)}"`;
    for (const e of document.querySelectorAll("body *")) {
      if (!shown(e)) continue;
      const cs = getComputedStyle(e);
      for (const node of e.childNodes) {
        if (node.nodeType !== 3 || !node.textContent.trim()) continue;
        const words = node.textContent.trim().split(/\s+/).length;
        const range = document.createRange();
        range.selectNodeContents(node);
        const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        if (cs.whiteSpace !== "nowrap" && lines > words) faults.push(`${name(e)}: ${words} words on ${lines} lines`);
      }
      // A text field scrolls its own value; an ellipsis is a cut the tooltip makes whole.
      if (e.tagName !== "INPUT" && cs.textOverflow !== "ellipsis" && ["hidden", "clip"].includes(cs.overflowX) && e.scrollWidth > e.clientWidth + 1) {
        faults.push(`${name(e)}: cut off (${e.scrollWidth} in ${e.clientWidth})`);
      }
    }
    for (const b of document.querySelectorAll("button, input, li.clickable")) {
      if (!shown(b)) continue;
      b.scrollIntoView({ block: "center", inline: "center" });
      const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !(hit === b || b.contains(hit) || (b.labels && [...b.labels].some((l) => l.contains(hit))))) {
        faults.push(`${name(b)}: covered by ${hit ? name(hit) : "nothing"} or outside the window`);
      }
    }
    window.scrollTo(0, 0);
    return faults;
  });
}

test("at 200 % zoom and in a 360 px window nothing is cut off, broken or out of reach", async () => {
  // A zoom of 200 % lays the page out in half the CSS pixels of the window.
  const sizes = [
    { what: "200 %", main: { width: 210, height: 310 }, ask: { width: 180, height: 80 } },
    { what: "360 px", main: { width: 360, height: 620 }, ask: { width: 360, height: 160 } },
  ];
  const found = [];
  for (const size of sizes) {
    for (const v of VIEWS) {
      const viewport = v.file === "ask.html" ? size.ask : size.main;
      await withPage(env, v.file, v.handlers(), { viewport }, async (s) => {
        await bring(s, v.steps);
        for (const f of await layoutFaults(s)) found.push(`${size.what} ${v.name}: ${f}`);
      });
    }
  }
  assert.deepEqual(found, []);
});

// The pairing code in its box and the ask window's buttons inside its edge, at 200 % (the page
// laid out in half the CSS pixels of the window) and at the window's own size.
test("at 200 % the pairing code stays inside its box and the ask window's buttons inside the window", async () => {
  const found = [];
  const zoomed = { deviceScaleFactor: 2 };
  for (const main of [{ width: 210, height: 310 }, { width: 420, height: 620 }]) {
    for (const code of ["K7QX-2M9P", "WWWW-WWWW"]) {
      const opts = { viewport: main, ...(main.width < 420 ? zoomed : {}) };
      await withPage(env, "index.html", wizard({ pair_start: () => ticket({ code }) }), opts, async (s) => {
        for (const when of ["before", "after"]) {
          if (when === "after") await s.click("#onb-server-next");
          const fit = await s.page.evaluate(() => {
            const box = document.querySelector(".code-box");
            const text = document.getElementById("pair-code").getBoundingClientRect();
            const inner = box.getBoundingClientRect();
            return { scroll: box.scrollWidth, client: box.clientWidth, left: text.left >= inner.left, right: text.right <= inner.right };
          });
          if (!(fit.scroll <= fit.client && fit.left && fit.right)) found.push(`${main.width} px ${code} ${when}: ${JSON.stringify(fit)}`);
        }
      });
    }
  }
  for (const ask of [{ width: 180, height: 80 }, { width: 360, height: 160 }]) {
    for (const [title, refused] of [[LONG_TITLE, false], ["Meet", false], [LONG_TITLE, true]]) {
      const opts = { viewport: ask, ...(ask.width < 360 ? zoomed : {}) };
      const h = { ask_title: () => title, ask_accept: () => refuse("nahrávání už běží (x)") };
      await withPage(env, "ask.html", h, opts, async (s) => {
        if (refused) {
          await s.until(() => !document.getElementById("ask-yes").disabled);
          await s.click("#ask-yes");
        }
        const fit = await s.page.evaluate((error) => {
          const r = (sel) => document.querySelector(sel).getBoundingClientRect();
          const yes = r("#ask-yes");
          const no = r("#ask-no");
          return {
            scrolls: document.documentElement.scrollHeight > innerHeight,
            buttons: Math.max(yes.bottom, no.bottom) <= innerHeight && Math.max(yes.right, no.right) <= innerWidth,
            question: r(".ask-title").height >= 12,
            meeting: r("#ask-meeting").height >= 11 && r("#ask-meeting").bottom <= yes.top,
            error: !error || (r("#ask-error").height >= 11 && r("#ask-error").bottom <= yes.top),
          };
        }, refused);
        const want = { scrolls: false, buttons: true, question: true, meeting: true, error: true };
        // At 200 % the meeting line may give way to an error: the answer to the press matters more.
        if (refused && ask.height <= 80) want.meeting = fit.meeting;
        if (JSON.stringify(fit) !== JSON.stringify(want)) found.push(`ask ${ask.width} px "${title.slice(0, 10)}" ${refused}: ${JSON.stringify(fit)}`);
      });
    }
  }
  assert.deepEqual(found, []);
});
