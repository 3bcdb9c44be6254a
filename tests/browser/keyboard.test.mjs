// The pages from the keyboard: where the focus lands after every action, the ring on whatever
// has it, Enter in the server's address, and a step or view that opens at its top.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, withPage, refuse } from "./lib/harness.mjs";
import { mainHandlers, snapshot, row, report, item, ticket, testResult } from "./lib/fixtures.mjs";

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env.close();
});

const approve = ["pairing-event", { account: "jana@example.cz", detail: "", status: "approved" }];

// A program whose recorder answers the state commands: the state moves as they are sent.
function recorder(start = "idle", over = {}) {
  let state = start;
  const to = (next) => () => {
    state = next;
    return null;
  };
  return mainHandlers(
    {},
    {
      get_state: () => snapshot({ state, elapsed_ms: state === "idle" ? 0 : 5000 }),
      start_recording: to("recording"),
      pause_recording: to("paused"),
      resume_recording: to("recording"),
      stop_recording: to("idle"),
      ...over,
    },
  );
}

// A readiness report whose system audio item is granted once it was tried `after` times.
function readiness(after) {
  let tries = 0;
  const audio = () =>
    item({ key: "system_audio", label: "Zvuk systému (ostatní účastníci)", state: tries >= after ? "granted" : "silent", can_request: true });
  return {
    permissions_status: () => report({ items: [item(), audio()], ready: tries >= after }),
    request_permissions: () => {
      tries++;
      return report({ items: [item(), audio()], ready: tries >= after });
    },
  };
}

const FAILED = row({ state: "failed", last_error: "Server odpověděl chybou 500 (internal)." });
const failedRows = () => [FAILED];

// What has the focus: its id, or its tag and text.
const focused = (s) =>
  s.page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return "body";
    return e.id || `${e.tagName.toLowerCase()}:${e.textContent.trim().slice(0, 40)}`;
  });

async function bring(s, steps) {
  for (const step of steps) {
    if (Array.isArray(step)) await s.emit(step[0], step[1]);
    else await s.click(step);
  }
}

// Each action pressed from the keyboard, and the control or heading that has the focus after it.
const ACTIONS = [
  { name: "Nahrát teď", h: () => recorder(), act: "#btn-record", want: "btn-pause" },
  { name: "Nahrát teď refused", h: () => recorder("idle", { start_recording: () => refuse("zpracovávám předchozí nahrávku") }), act: "#btn-record", want: "btn-record" },
  { name: "Zastavit", h: () => recorder("recording"), act: "#btn-stop", want: "btn-record" },
  { name: "Pauza", h: () => recorder("recording"), act: "#btn-pause", want: "btn-pause", text: "Pokračovat" },
  { name: "Pokračovat (paused)", h: () => recorder("paused"), act: "#btn-pause", want: "btn-pause", text: "Pauza" },
  { name: "a recording started elsewhere", h: () => recorder(), act: "#btn-record", elsewhere: "recording", want: "btn-pause" },
  { name: "Zkusit znovu refused", h: () => mainHandlers({}, { list_recordings: failedRows, retry_recording: () => refuse("Nahrávka už neexistuje.") }), act: ".rec-retry", want: "button:Zkusit znovu" },
  { name: "Zkusit znovu, failed again", h: () => mainHandlers({}, { list_recordings: failedRows, retry_recording: () => null }), act: ".rec-retry", want: "button:Zkusit znovu" },
  { name: "Zkusit znovu, queued", h: () => { let rows = failedRows(); return mainHandlers({}, { list_recordings: () => rows, retry_recording: () => { rows = [{ ...FAILED, state: "queued", last_error: null }]; } }); }, act: ".rec-retry", want: "nav-main" },
  { name: "Odpojit", h: () => { let paired = true; return mainHandlers({}, { get_state: () => snapshot({ paired, account: paired ? undefined : null }), unpair: () => { paired = false; } }); }, steps: ["#nav-settings"], act: "#btn-unpair", want: "btn-repair" },
  { name: "Vyzkoušet, still silent", h: () => mainHandlers({}, readiness(2)), steps: ["#nav-settings", "#btn-permissions"], act: "#perm-list button", want: "button:Vyzkoušet" },
  { name: "Vyzkoušet, then granted", h: () => mainHandlers({}, readiness(1)), steps: ["#nav-settings", "#btn-permissions"], act: "#perm-list button", want: "h2:Oprávnění systému" },
  { name: "Zkontrolovat znovu", h: () => mainHandlers(), steps: ["#nav-settings", "#btn-permissions"], act: "#onb-perm-check", want: "onb-perm-check" },
  { name: "Nahrát 10 s", h: () => mainHandlers({ onboarding_done: false }, { test_recording: () => testResult() }), steps: ["#onb-perm-next"], act: "#onb-test-run", want: "onb-test-run" },
  { name: "Hotovo refused", h: () => mainHandlers({ onboarding_done: false }, { finish_onboarding: () => refuse("x") }), steps: ["#onb-perm-next"], act: "#onb-finish", want: "onb-finish" },
  { name: "Kopírovat", h: () => mainHandlers({ onboarding_done: false, paired: false, account: null }, { pair_start: () => ticket(), open_web: () => null }), steps: ["#onb-server-next"], act: "#pair-copy", want: "pair-copy" },
];

test("focus: after every keyboard action it lands on the control that took the pressed one's place, or the view's", async () => {
  const wrong = [];
  for (const c of ACTIONS) {
    await withPage(env, "index.html", c.h(), {}, async (s) => {
      await bring(s, c.steps || []);
      await s.page.focus(c.act);
      if (c.elsewhere) {
        // The tray or a detected meeting starts it: the page hears of it by an event.
        await s.page.evaluate(() => window.__KELVARIN__.invoke("start_recording"));
        await s.emit("recorder-event", { type: "recording-started" });
      } else {
        await s.page.keyboard.press("Enter");
        await s.idle();
      }
      const now = await focused(s);
      if (now !== c.want) wrong.push(`${c.name}: ${now}, not ${c.want}`);
      if (c.text) assert.equal(await s.text(c.want), c.text, c.name);
    });
  }
  assert.deepEqual(wrong, []);
});

// The ring of the focused element as the user sees it.
const ring = (s) =>
  s.page.evaluate(() => {
    const cs = getComputedStyle(document.activeElement);
    return { style: cs.outlineStyle, width: parseFloat(cs.outlineWidth), color: cs.outlineColor };
  });

// Presses Tab until the element has the focus, as a keyboard user reaches it.
async function tabTo(s, selector) {
  for (let i = 0; i < 40; i++) {
    await s.page.keyboard.press("Tab");
    if (await s.page.evaluate((sel) => document.activeElement === document.querySelector(sel), selector)) return;
  }
  assert.fail(`Tab never reached ${selector}`);
}

test("fields, rows, choices and buttons reached by Tab show the same 2 px ring in the accent colour", async () => {
  const rows = () => [row({ state: "published", web_url: "https://kelvarin.example.cz/m/1" })];
  const cases = [
    { h: mainHandlers({ onboarding_done: false, paired: false, account: null }), steps: [], target: "#onb-server-url" },
    { h: mainHandlers({}, { list_recordings: rows }), steps: [], target: "li.rec.clickable" },
    { h: mainHandlers(), steps: ["#nav-settings"], target: "#server-url" },
    { h: mainHandlers(), steps: ["#nav-settings"], target: "#autostart" },
    { h: mainHandlers(), steps: [], target: "#btn-record" },
  ];
  for (const scheme of ["light", "dark"]) {
    for (const c of cases) {
      await withPage(env, "index.html", c.h, { colorScheme: scheme }, async (s) => {
        await bring(s, c.steps);
        const accent = await s.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--accent").trim());
        await tabTo(s, c.target);
        const r = await ring(s);
        const hex = "#" + r.color.match(/\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, "0")).join("");
        assert.deepEqual({ style: r.style, width: r.width >= 2, color: hex }, { style: "solid", width: true, color: accent }, `${scheme} ${c.target}`);
      });
    }
  }
});

test("Enter in the server's address goes on to pairing with the address typed", async () => {
  const h = mainHandlers({ onboarding_done: false, paired: false, account: null }, { pair_start: () => ticket(), open_web: () => null });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.page.fill("#onb-server-url", "https://jinde.example.cz");
    await s.page.focus("#onb-server-url");
    await s.page.keyboard.press("Enter");
    await s.idle();
    assert.deepEqual(s.argsOf("pair_start"), [{ serverUrl: "https://jinde.example.cz" }]);
    assert.equal(await s.shown("step-pair"), true);
    assert.equal(await focused(s), "h2:Spárování");
  });
  // A refused address keeps the user in the field with the error beside it.
  const refused = mainHandlers({ onboarding_done: false, paired: false, account: null }, { pair_start: () => refuse("Server není dostupný.") });
  await withPage(env, "index.html", refused, {}, async (s) => {
    await s.page.focus("#onb-server-url");
    await s.page.keyboard.press("Enter");
    await s.idle();
    assert.equal(await s.text("onb-server-error"), "Server není dostupný.");
    assert.equal(await focused(s), "onb-server-url");
  });
});

test("a wizard step opened from a scrolled settings view opens at its title", async () => {
  const h = mainHandlers({}, { pair_start: () => ticket(), open_web: () => null });
  for (const act of ["#btn-repair", "#btn-permissions"]) {
    await withPage(env, "index.html", h, { viewport: { width: 420, height: 300 } }, async (s) => {
      await s.click("#nav-settings");
      // Scrolled down until the control sits just below the header, and focused there.
      const scrolled = await s.page.evaluate((sel) => {
        const b = document.querySelector(sel);
        window.scrollTo(0, b.getBoundingClientRect().top + window.scrollY - 60);
        b.focus({ preventScroll: true });
        return window.scrollY;
      }, act);
      assert.ok(scrolled > 20, `${act}: the settings are scrolled (${scrolled})`);
      await s.page.keyboard.press("Enter");
      await s.idle();
      const where = await s.page.evaluate(() => {
        const h2 = document.activeElement.getBoundingClientRect();
        return { scrollY: window.scrollY, top: h2.top, bottom: h2.bottom, window: window.innerHeight };
      });
      assert.equal(where.scrollY, 0, `${act}: ${JSON.stringify(where)}`);
      assert.ok(where.top >= 0 && where.bottom <= where.window, `${act}: ${JSON.stringify(where)}`);
    });
  }
});
