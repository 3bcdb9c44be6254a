// Start of the main page: which view comes first, the start-up failure, the calls made.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, withPage, refuse } from "./lib/harness.mjs";
import { snapshot, mainHandlers } from "./lib/fixtures.mjs";

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env.close();
});

const VIEWS = ["view-onboarding", "app", "view-main", "view-settings"];
const CARDS = ["step-server", "step-pair", "step-permissions", "step-test"];

test("start-up: the first view follows setup and pairing", async () => {
  const cases = [
    { state: { onboarding_done: false, paired: false }, views: ["view-onboarding"], card: "step-server", step: "Krok 1 ze 4" },
    { state: { onboarding_done: false, paired: true }, views: ["view-onboarding"], card: "step-permissions", step: "Krok 3 ze 4" },
    { state: { onboarding_done: true, paired: true }, views: ["app", "view-main"], card: null },
    { state: { onboarding_done: true, paired: false }, views: ["app", "view-main"], card: null },
  ];
  for (const c of cases) {
    await withPage(env, "index.html", mainHandlers(c.state), {}, async (s) => {
      const what = JSON.stringify(c.state);
      const visibleViews = await s.visibleIds(VIEWS);
      // view-main is inside app; only list what is shown at all.
      assert.deepEqual(visibleViews, c.views, what);
      if (c.card) {
        assert.deepEqual(await s.visibleIds(CARDS), [c.card], what);
        assert.equal(await s.text("wizard-progress"), c.step, what);
        assert.equal(await s.page.inputValue("#onb-server-url"), "https://kelvarin.example.cz", what);
      }
      const expected = ["get_state", "list_recordings", "check_app_version"];
      if (c.card === "step-permissions") expected.splice(1, 0, "permissions_status");
      assert.deepEqual(s.names(), expected, what);
      assert.deepEqual(s.argsOf("list_recordings")[0], { limit: 20 });
      assert.deepEqual(s.argsOf("get_state")[0], {});
      if (c.card === "step-permissions") assert.deepEqual(s.argsOf("permissions_status")[0], { probe: false });
    });
  }
});

test("start-up: a failing get_state leaves only the failure text, and later events do nothing", async () => {
  const handlers = mainHandlers({}, { get_state: () => refuse("Aplikace ještě není připravená.") });
  await withPage(env, "index.html", handlers, {}, async (s) => {
    assert.equal(await s.page.evaluate(() => document.body.textContent), "Aplikaci nelze načíst: Aplikace ještě není připravená.");
    // Laid out like the other pages: a card in a padded view, the text in the error style,
    // announced as an alert.
    const look = await s.page.evaluate(() => {
      const p = document.querySelector("body > main.view > section.card > p.error");
      const card = p.parentElement.getBoundingClientRect();
      return { role: p.getAttribute("role"), left: card.left, top: card.top, nodes: document.body.querySelectorAll("*").length };
    });
    assert.deepEqual(look, { role: "alert", left: 14, top: 14, nodes: 3 });
    await s.emit("recorder-tick", { elapsed_ms: 1000, levels: { mic_db: -10, system_db: -10 }, rec_id: "x", state: "recording", warning: null });
    await s.emit("recorder-event", { type: "state_changed" });
    await s.emit("pairing-event", { account: null, detail: "", status: "approved" });
    await s.emit("update-available", { version: "0.2.0", url: null });
    assert.deepEqual(s.names(), ["get_state"]);
  });
});

test("start-up: a failing version check shows nothing; a newer version shows in the settings", async () => {
  await withPage(env, "index.html", mainHandlers({}, { check_app_version: () => refuse("x") }), {}, async (s) => {
    await s.click("#nav-settings");
    const v = await s.view(["update-badge", "btn-download", "settings-error", "main-error"]);
    assert.equal(v["update-badge"].shown, false);
    assert.equal(v["btn-download"].shown, false);
    assert.equal(v["settings-error"].text, "");
    assert.equal(v["main-error"].text, "");
  });
  const update = { version: "0.2.0", url: "https://kelvarin.example.cz/download" };
  await withPage(env, "index.html", mainHandlers({}, { check_app_version: () => update, open_web: () => null }), {}, async (s) => {
    await s.click("#nav-settings");
    const v = await s.view(["update-badge", "btn-download"]);
    assert.deepEqual(v["update-badge"], { text: "nová verze 0.2.0", shown: true, disabled: false });
    assert.equal(v["btn-download"].shown, true);
    await s.click("#btn-download");
    assert.deepEqual(s.argsOf("open_web"), [{ url: update.url }]);
  });
});

test("the policy is in force: a script added as text does not run and is reported", async () => {
  for (const file of ["index.html", "ask.html"]) {
    await withPage(env, file, { ...mainHandlers(), ask_title: () => null }, {}, async (s) => {
      const r = await s.page.evaluate(async () => {
        const el = document.createElement("script");
        el.textContent = "window.__ran = 1;";
        document.body.appendChild(el);
        await new Promise((resolve) => setTimeout(resolve, 50));
        const seen = window.__cspViolations.splice(0);
        return { ran: window.__ran === 1, seen };
      });
      assert.equal(r.ran, false, file);
      assert.ok(r.seen.length >= 1 && r.seen.every((v) => v.startsWith("script-src")), `${file}: ${r.seen}`);
    });
  }
});
