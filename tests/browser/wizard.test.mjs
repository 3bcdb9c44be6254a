// The setup wizard: server address and pairing, readiness, test recording, finishing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, withPage, refuse, deferred } from "./lib/harness.mjs";
import { snapshot, mainHandlers, report, item, ticket, testResult } from "./lib/fixtures.mjs";

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env.close();
});

const CARDS = ["step-server", "step-pair", "step-permissions", "step-test"];
const NO_CODE = "••••••••";
const fresh = { onboarding_done: false, paired: false };

async function card(s) {
  const visible = await s.visibleIds(CARDS);
  assert.equal(visible.length, 1, `one card visible: ${visible}`);
  return visible[0];
}

test("step 0: a refused pairing start stays on the step with the text under the field", async () => {
  const h = mainHandlers(fresh, { pair_start: () => refuse("Adresa serveru musí začínat http:// nebo https://.") });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.page.fill("#onb-server-url", "  ftp://kelvarin.example.cz ");
    await s.click("#onb-server-next");
    assert.deepEqual(s.argsOf("pair_start"), [{ serverUrl: "  ftp://kelvarin.example.cz " }]);
    assert.equal(await card(s), "step-server");
    const v = await s.view(["onb-server-error", "pair-status", "pair-code", "wizard-progress"]);
    assert.deepEqual(v["onb-server-error"], { text: "Adresa serveru musí začínat http:// nebo https://.", shown: true, disabled: false });
    assert.equal(v["pair-status"].text, "");
    assert.equal(v["pair-code"].text, NO_CODE);
    assert.equal(v["wizard-progress"].text, "Krok 1 ze 4");
    assert.equal(await s.page.inputValue("#onb-server-url"), "  ftp://kelvarin.example.cz ");
  });
});

test("step 0 to 1: the code, its validity, the state read again and the pairing page opened", async () => {
  const answer = deferred();
  const h = mainHandlers(fresh, { pair_start: () => answer.promise, open_web: () => null });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.page.fill("#onb-server-url", "https://kelvarin.example.cz/");
    await s.page.click("#onb-server-next");
    await s.untilText("pair-status", "Zakládám párování…");
    answer.resolve(ticket());
    await s.idle();
    assert.equal(await card(s), "step-pair");
    const v = await s.view(["wizard-progress", "pair-code", "pair-status", "pair-error", "onb-server-error"]);
    assert.equal(v["wizard-progress"].text, "Krok 2 ze 4");
    assert.equal(v["pair-code"].text, "K7QX-2M9P");
    assert.equal(v["pair-status"].text, "Zadej kód na párovací stránce a potvrď. Kód platí 10 min.");
    assert.equal(v["pair-error"].text, "");
    assert.deepEqual(s.names(), ["get_state", "list_recordings", "check_app_version", "pair_start", "get_state", "open_web"]);
    assert.deepEqual(s.argsOf("open_web"), [{ url: "https://kelvarin.example.cz/pair" }]);
    await s.shot("wizard-1-pairing-light");
    // The code can be opened again by hand.
    await s.click("#pair-open");
    assert.deepEqual(s.argsOf("open_web").length, 2);
  });
});

test("the code's validity in minutes is clamped like the poll's lifetime", async () => {
  // expires_in -> minutes shown; above 600 s the attempt still ends after ten minutes.
  const cases = [
    [0, 10], [undefined, 10], [null, 10], [29, 1], [60, 1], [90, 2], [150, 3], [600, 10], [900, 10], [86400, 10], [-5, 1],
  ];
  const queue = [];
  const h = mainHandlers(fresh, { pair_start: () => queue.shift(), pair_cancel: () => null, open_web: () => null });
  await withPage(env, "index.html", h, {}, async (s) => {
    for (const [expires, minutes] of cases) {
      const t = ticket();
      if (expires === undefined) delete t.expires_in;
      else t.expires_in = expires;
      queue.push(t);
      await s.click((await card(s)) === "step-server" ? "#onb-server-next" : "#pair-restart");
      assert.equal(await s.text("pair-status"), `Zadej kód na párovací stránce a potvrď. Kód platí ${minutes} min.`, `expires_in ${expires}`);
    }
  });
});

test("failures after the move to step 1 are shown in the pairing step", async () => {
  const cases = [
    { name: "pairing page cannot be opened", open: () => refuse("Odkaz se nepodařilo otevřít: no handler"), state: null, text: "Odkaz se nepodařilo otevřít: no handler" },
    { name: "state cannot be read", open: () => null, state: "Aplikace ještě není připravená.", text: "Aplikace ještě není připravená." },
  ];
  for (const c of cases) {
    let calls = 0;
    const h = mainHandlers(fresh, {
      get_state: () => (calls++ > 0 && c.state ? refuse(c.state) : snapshot(fresh)),
      pair_start: () => ticket(),
      open_web: c.open,
    });
    await withPage(env, "index.html", h, {}, async (s) => {
      await s.click("#onb-server-next");
      assert.equal(await card(s), "step-pair", c.name);
      const v = await s.view(["pair-error", "onb-server-error", "pair-code"]);
      assert.deepEqual(v["pair-error"], { text: c.text, shown: true, disabled: false }, c.name);
      assert.equal(v["onb-server-error"].text, "", c.name);
      assert.equal(v["pair-code"].text, "K7QX-2M9P", c.name);
    });
  }
});

test("pairing outcome: approved moves on, expired and error clear the code, others do nothing", async () => {
  const cases = [
    { event: { account: "jana@example.cz", detail: "", status: "approved" }, card: "step-permissions", status: "Spárováno.", error: "", code: "K7QX-2M9P" },
    { event: { account: null, detail: "Párovací kód vypršel nebo byl zamítnut.", status: "expired" }, card: "step-pair", status: "", error: "Párovací kód vypršel nebo byl zamítnut.", code: NO_CODE },
    { event: { account: null, detail: "", status: "error" }, card: "step-pair", status: "", error: "Párování se nepovedlo.", code: NO_CODE },
    { event: { account: null, status: "expired" }, card: "step-pair", status: "", error: "Párování se nepovedlo.", code: NO_CODE },
    { event: { account: null, detail: "x", status: "pending" }, card: "step-pair", status: "Zadej kód na párovací stránce a potvrď. Kód platí 10 min.", error: "", code: "K7QX-2M9P" },
  ];
  for (const c of cases) {
    let paired = false;
    const h = mainHandlers(fresh, {
      get_state: () => snapshot({ ...fresh, paired }),
      pair_start: () => ticket(),
      open_web: () => null,
    });
    await withPage(env, "index.html", h, {}, async (s) => {
      await s.click("#onb-server-next");
      paired = c.event.status === "approved";
      await s.emit("pairing-event", c.event);
      const what = c.event.status;
      assert.equal(await card(s), c.card, what);
      const v = await s.view(["pair-status", "pair-error", "pair-code", "wizard-progress"]);
      assert.equal(v["pair-status"].text, c.status, what);
      assert.equal(v["pair-error"].text, c.error, what);
      assert.equal(v["pair-code"].text, c.code, what);
      if (c.card === "step-permissions") {
        assert.equal(v["wizard-progress"].text, "Krok 3 ze 4");
        assert.deepEqual(s.argsOf("permissions_status"), [{ probe: false }]);
      }
      if (c.code === NO_CODE) {
        // The dead code can be neither copied nor opened.
        const opened = s.argsOf("open_web").length;
        await s.click("#pair-open");
        await s.click("#pair-copy");
        assert.equal(s.argsOf("open_web").length, opened, what);
        assert.equal(await s.text("pair-copy"), "Kopírovat", what);
      }
    });
  }
});

test("approval after setup shows the settings, also from the overview", async () => {
  await withPage(env, "index.html", mainHandlers({}, { pair_start: () => ticket(), open_web: () => null }), {}, async (s) => {
    await s.emit("pairing-event", { account: "jana@example.cz", detail: "", status: "approved" });
    assert.deepEqual(await s.visibleIds(["view-onboarding", "view-main", "view-settings"]), ["view-settings"]);
    assert.equal(await s.page.getAttribute("#nav-settings", "class"), "tab active");
    assert.equal(await s.page.getAttribute("#nav-main", "class"), "tab");
  });
});

test("copying the code: done, then the label returns; a refused clipboard asks to copy by hand", async () => {
  const h = mainHandlers(fresh, { pair_start: () => ticket(), open_web: () => null });
  await withPage(env, "index.html", h, { clock: true, permissions: ["clipboard-read", "clipboard-write"] }, async (s) => {
    await s.click("#onb-server-next");
    await s.click("#pair-copy");
    await s.untilText("pair-copy", "Zkopírováno");
    assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), "K7QX-2M9P");
    await s.page.clock.runFor(1499);
    assert.equal(await s.text("pair-copy"), "Zkopírováno");
    await s.page.clock.runFor(1);
    assert.equal(await s.text("pair-copy"), "Kopírovat");
    assert.equal(await s.text("pair-error"), "");
  });
  const refuseClipboard = (page) =>
    page.addInitScript(() => {
      Object.defineProperty(navigator, "clipboard", {
        value: { writeText: () => Promise.reject(new DOMException("denied", "NotAllowedError")) },
      });
      document.execCommand = () => false;
    });
  await withPage(env, "index.html", h, { beforeLoad: refuseClipboard }, async (s) => {
    await s.click("#onb-server-next");
    await s.click("#pair-copy");
    await s.untilText("pair-error", "Kód se nepodařilo zkopírovat, přepiš ho ručně.");
    assert.equal(await s.text("pair-copy"), "Kopírovat");
  });
});

test("a new code: the old attempt is cancelled, its code cleared, and the same address used again", async () => {
  const second = deferred();
  const answers = [() => ticket(), () => second.promise];
  const h = mainHandlers(fresh, { pair_start: () => answers.shift()(), pair_cancel: () => null, open_web: () => null });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.page.fill("#onb-server-url", "https://typed.example.cz");
    await s.click("#onb-server-next");
    await s.page.click("#pair-restart");
    await s.untilText("pair-status", "Zakládám párování…");
    assert.equal(await s.text("pair-code"), NO_CODE);
    second.resolve(ticket({ code: "NEW1-CODE" }));
    await s.idle();
    assert.equal(await s.text("pair-code"), "NEW1-CODE");
    const names = s.names().filter((n) => n.startsWith("pair_"));
    assert.deepEqual(names, ["pair_start", "pair_cancel", "pair_start"]);
    // The snapshot's address differs; the attempt's own address is the one used again.
    assert.deepEqual(s.argsOf("pair_start"), [{ serverUrl: "https://typed.example.cz" }, { serverUrl: "https://typed.example.cz" }]);
    assert.deepEqual(s.argsOf("pair_cancel"), [{}]);
  });
});

test("back from step 1: cancelled and cleared; step 0 during setup, the settings afterwards", async () => {
  const h = mainHandlers(fresh, { pair_start: () => ticket(), pair_cancel: () => refuse("ignored"), open_web: () => null });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.page.fill("#onb-server-url", "https://typed.example.cz");
    await s.click("#onb-server-next");
    await s.page.evaluate(() => (document.getElementById("pair-error").textContent = "stará chyba"));
    await s.click("#pair-back");
    assert.equal(await card(s), "step-server");
    assert.equal(await s.text("wizard-progress"), "Krok 1 ze 4");
    assert.equal(await s.page.inputValue("#onb-server-url"), "https://typed.example.cz");
    assert.equal(await s.text("pair-code"), NO_CODE);
    assert.equal(await s.text("pair-error"), "");
    assert.deepEqual(s.names().slice(-2), ["pair_cancel", "get_state"]);
  });
  const done = mainHandlers({}, { pair_start: () => ticket(), pair_cancel: () => null, open_web: () => null });
  await withPage(env, "index.html", done, {}, async (s) => {
    await s.click("#nav-settings");
    await s.click("#btn-repair");
    assert.equal(await card(s), "step-pair");
    await s.click("#pair-back");
    assert.deepEqual(await s.visibleIds(["view-onboarding", "view-main", "view-settings"]), ["view-settings"]);
  });
});

test("readiness: every state's mark and text, details, and the buttons an item offers", async () => {
  const r = report({
    ready: false,
    items: [
      item({ key: "microphone", label: "Mikrofon", state: "granted", detail: "Nahrává se z „USB mikrofon“.", can_request: true, can_open_settings: true }),
      item({ key: "system_audio", label: "Zvuk systému", state: "denied", can_request: true, can_open_settings: true }),
      item({ key: "microphone", label: "A", state: "restricted", can_request: true }),
      item({ key: "x", label: "B", state: "undetermined", can_open_settings: true }),
      item({ key: "x", label: "C", state: "silent" }),
      item({ key: "x", label: "D", state: "unknown" }),
      item({ key: "detection", label: "Detekce schůzky", state: "degraded", detail: "Titulky oken nejsou k dispozici.", optional: true }),
      item({ key: "x", label: "E", state: "constructor" }),
    ],
  });
  const h = mainHandlers({ onboarding_done: false }, { permissions_status: () => r });
  await withPage(env, "index.html", h, {}, async (s) => {
    const entries = await s.page.$$eval("#perm-list > li", (lis) =>
      lis.map((li) => ({
        line: li.children[0].textContent,
        detail: li.querySelector(".perm-detail") ? li.querySelector(".perm-detail").textContent : null,
        buttons: [...li.querySelectorAll("button")].map((b) => b.textContent),
      })),
    );
    assert.deepEqual(entries, [
      { line: "✓ Mikrofon — povoleno", detail: "Nahrává se z „USB mikrofon“.", buttons: [] },
      { line: "✕ Zvuk systému — zakázáno", detail: null, buttons: ["Vyzkoušet", "Otevřít Nastavení"] },
      { line: "✕ A — zakázáno správcem", detail: null, buttons: ["Povolit"] },
      { line: "• B — zeptáme se", detail: null, buttons: ["Otevřít Nastavení"] },
      { line: "⚠ C — nic neslyšíme", detail: null, buttons: [] },
      { line: "? D — neznámé", detail: null, buttons: [] },
      { line: "? Detekce schůzky — neznámé", detail: "Titulky oken nejsou k dispozici.", buttons: [] },
      { line: "? E — neznámé", detail: null, buttons: [] },
    ]);
    const v = await s.view(["perm-intro", "perm-list", "perm-blocked", "perm-status", "onb-perm-next"]);
    assert.equal(v["perm-intro"].shown, true);
    assert.equal(v["perm-list"].shown, true);
    assert.equal(v["perm-blocked"].shown, false);
    assert.equal(v["perm-status"].text, "");
    assert.deepEqual(v["onb-perm-next"], { text: "Pokračovat i tak", shown: true, disabled: false });
  });
});

test("readiness: a request shows its status, disables its row and renders the new report", async () => {
  const pendingRequest = deferred();
  const first = report({ items: [item({ key: "system_audio", label: "Zvuk systému", state: "denied", can_request: true, can_open_settings: true })], ready: false });
  const h = mainHandlers({ onboarding_done: false }, {
    permissions_status: () => first,
    request_permissions: () => pendingRequest.promise,
    open_privacy_settings: () => refuse("Na tomto systému se nastavení soukromí neotevírá."),
  });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.page.click("#perm-list button:has-text('Vyzkoušet')");
    await s.untilText("perm-status", "Přehrávám zkušební tón…");
    const disabled = await s.page.$$eval("#perm-list button", (bs) => bs.map((b) => b.disabled));
    assert.deepEqual(disabled, [true, true]);
    pendingRequest.resolve(report());
    await s.idle();
    assert.deepEqual(s.argsOf("request_permissions"), [{ key: "system_audio" }]);
    assert.equal(await s.text("perm-status"), "");
    assert.equal(await s.page.$$eval("#perm-list > li", (l) => l.length), 2);
    assert.equal(await s.text("onb-perm-next"), "Pokračovat");
  });
  const h2 = mainHandlers({ onboarding_done: false }, {
    permissions_status: () => first,
    request_permissions: () => refuse("Operace se nedokončila: panika"),
    open_privacy_settings: () => refuse("Na tomto systému se nastavení soukromí neotevírá."),
  });
  await withPage(env, "index.html", h2, {}, async (s) => {
    await s.click("#perm-list button:has-text('Otevřít Nastavení')");
    assert.deepEqual(s.argsOf("open_privacy_settings"), [{ key: "system_audio" }]);
    assert.equal(await s.text("perm-blocked"), "Na tomto systému se nastavení soukromí neotevírá.");
    await s.click("#perm-list button:has-text('Vyzkoušet')");
    assert.equal(await s.text("perm-blocked"), "Operace se nedokončila: panika");
    assert.equal(await s.text("perm-status"), "");
    // The row stays disabled until the next rendering.
    assert.deepEqual(await s.page.$$eval("#perm-list button", (bs) => bs.map((b) => b.disabled)), [true, true]);
  });
});

test("readiness: a report message replaces the list; a failed read is shown; a check probes", async () => {
  const msg = report({ os_supported: false, items: [], message: "Chybí nástroje zvukového serveru (parec nebo pw-record).", ready: false });
  const probe = deferred();
  const answers = [() => msg, () => probe.promise, () => refuse("Operace se nedokončila: x")];
  const h = mainHandlers({ onboarding_done: false }, { permissions_status: () => answers.shift()() });
  await withPage(env, "index.html", h, {}, async (s) => {
    let v = await s.view(["perm-intro", "perm-list", "perm-blocked"]);
    assert.equal(v["perm-intro"].shown, false);
    assert.equal(v["perm-list"].shown, false);
    assert.deepEqual(v["perm-blocked"], { text: "Chybí nástroje zvukového serveru (parec nebo pw-record).", shown: true, disabled: false });
    await s.page.click("#onb-perm-check");
    await s.untilText("perm-status", "Zkouším nahrávání…");
    probe.resolve(report());
    await s.idle();
    v = await s.view(["perm-intro", "perm-list", "perm-blocked", "perm-status"]);
    assert.equal(v["perm-intro"].shown, true);
    assert.equal(v["perm-list"].shown, true);
    assert.equal(v["perm-blocked"].text, "");
    assert.equal(v["perm-status"].text, "");
    await s.click("#onb-perm-check");
    assert.equal(await s.text("perm-blocked"), "Operace se nedokončila: x");
    assert.equal(await s.text("perm-status"), "");
    assert.deepEqual(s.argsOf("permissions_status"), [{ probe: false }, { probe: true }, { probe: true }]);
    await s.click("#onb-perm-next");
    assert.equal(await card(s), "step-test");
    assert.equal(await s.text("wizard-progress"), "Krok 4 ze 4");
  });
});

test("readiness after setup: read anew on every visit, and its button returns to the settings", async () => {
  await withPage(env, "index.html", mainHandlers(), {}, async (s) => {
    for (let visit = 1; visit <= 2; visit++) {
      await s.click("#nav-settings");
      await s.click("#btn-permissions");
      assert.equal(await card(s), "step-permissions");
      assert.equal(s.argsOf("permissions_status").length, visit);
      assert.equal(await s.text("onb-perm-next"), "Hotovo");
      await s.click("#onb-perm-next");
      assert.deepEqual(await s.visibleIds(["view-onboarding", "view-main", "view-settings"]), ["view-settings"]);
    }
  });
});

test("test recording: in flight, the result with its player, and a failure", async () => {
  const run = deferred();
  const answers = [() => run.promise, () => refuse("Nejdřív zastav probíhající nahrávání.")];
  const h = mainHandlers({ onboarding_done: false }, { test_recording: () => answers.shift()() });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.click("#onb-perm-next");
    await s.page.click("#onb-test-run");
    await s.untilText("onb-test-status", "Nahrávám 10 s…");
    let v = await s.view(["onb-test-run", "onb-test-audio", "onb-test-warning", "onb-test-error"]);
    assert.equal(v["onb-test-run"].disabled, true);
    assert.equal(v["onb-test-audio"].shown, false);
    run.resolve(testResult({ warning: "Zvuk systému je ticho — pusť si při zkoušce něco nahlas, nebo zkontroluj oprávnění „Pouze nahrávání zvuku systému“." }));
    await s.idle();
    assert.deepEqual(s.argsOf("test_recording"), [{ seconds: 10 }]);
    v = await s.view(["onb-test-run", "onb-test-audio", "onb-test-status", "onb-test-warning", "onb-test-error"]);
    assert.equal(v["onb-test-status"].text, "Hotovo: 2 kB, 00:10. Mikrofon -18 dB, zvuk systému -24 dB — přehraj si ji.");
    assert.equal(v["onb-test-warning"].text, "Zvuk systému je ticho — pusť si při zkoušce něco nahlas, nebo zkontroluj oprávnění „Pouze nahrávání zvuku systému“.");
    assert.equal(v["onb-test-run"].disabled, false);
    assert.equal(v["onb-test-audio"].shown, true);
    const audio = await s.page.$eval("#onb-test-audio", (a) => ({ src: a.src.slice(0, 22), controls: a.controls, title: a.title }));
    assert.deepEqual(audio, { src: "data:audio/wav;base64,", controls: true, title: "" });
    assert.deepEqual(await s.page.evaluate(() => window.__playCalls), ["onb-test-audio"]);
    await s.shot("wizard-3-test-light");

    await s.click("#onb-test-run");
    v = await s.view(["onb-test-run", "onb-test-audio", "onb-test-status", "onb-test-warning", "onb-test-error"]);
    assert.equal(v["onb-test-status"].text, "");
    assert.equal(v["onb-test-warning"].text, "");
    assert.deepEqual(v["onb-test-error"], { text: "Nejdřív zastav probíhající nahrávání.", shown: true, disabled: false });
    assert.equal(v["onb-test-audio"].shown, false);
    assert.equal(v["onb-test-run"].disabled, false);
    assert.equal(await s.page.$eval("#onb-test-audio", (a) => a.hasAttribute("src")), false);
  });
});

test("levels in the test result are written as the page's dB format", async () => {
  // mic_peak_db -> text
  const cases = [
    [-18, "-18 dB"], [-119, "ticho"], [-118.6, "-119 dB"], [-0.4, "-0 dB"], [-0.5, "-1 dB"], [0, "0 dB"],
    [2.5, "3 dB"], [-60, "-60 dB"], [null, "ticho"], [-3.4028235e38, "ticho"], [-119.4, "ticho"],
  ];
  const queue = [];
  const h = mainHandlers({ onboarding_done: false }, { test_recording: () => queue.shift() });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.click("#onb-perm-next");
    for (const [db, text] of cases) {
      queue.push(testResult({ mic_peak_db: db, system_peak_db: -120.0, file_size: 1048576, duration_ms: 60000 }));
      await s.click("#onb-test-run");
      assert.equal(await s.text("onb-test-status"), `Hotovo: 1.0 MB, 01:00. Mikrofon ${text}, zvuk systému ticho — přehraj si ji.`, `mic ${db}`);
    }
  });
});

test("the test recording does not play while a recording is live, and gets its controls back after", async () => {
  const h = mainHandlers({ onboarding_done: false }, { test_recording: () => testResult() });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.click("#onb-perm-next");
    const tick = (state) => ({ elapsed_ms: 4000, levels: { mic_db: -30, system_db: -30 }, rec_id: "r", state, warning: null });
    await s.emit("recorder-tick", tick("recording"));
    await s.click("#onb-test-run");
    const audio = () => s.page.$eval("#onb-test-audio", (a) => ({ shown: !a.classList.contains("hidden"), controls: a.controls, title: a.title }));
    assert.deepEqual(await audio(), { shown: true, controls: false, title: "Během nahrávání nelze přehrávat — zvuk by se nahrál do schůzky." });
    assert.deepEqual(await s.page.evaluate(() => window.__playCalls), []);
    await s.emit("recorder-tick", tick("paused"));
    assert.equal((await audio()).controls, false);
    await s.emit("recorder-tick", tick("idle"));
    assert.deepEqual(await audio(), { shown: true, controls: true, title: "" });
  });
});

test("finishing: the overview comes once finish_onboarding succeeded, even if the refresh fails", async () => {
  let finished = false;
  let failState = false;
  const h = mainHandlers({ onboarding_done: false }, {
    get_state: () => (failState ? refuse("Aplikace ještě není připravená.") : snapshot({ onboarding_done: finished })),
    finish_onboarding: () => {
      finished = true;
      return null;
    },
  });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.click("#onb-perm-next");
    failState = true;
    await s.click("#onb-finish");
    assert.deepEqual(await s.visibleIds(["view-onboarding", "app", "view-main", "view-settings"]), ["app", "view-main"]);
    assert.equal(await s.text("main-error"), "Aplikace ještě není připravená.");
    assert.deepEqual(s.argsOf("finish_onboarding"), [{}]);
  });
  const h2 = mainHandlers({ onboarding_done: false }, { finish_onboarding: () => refuse("Chyba lokální databáze: disk I/O error") });
  await withPage(env, "index.html", h2, {}, async (s) => {
    await s.click("#onb-perm-next");
    await s.click("#onb-finish");
    assert.equal(await card(s), "step-test");
    assert.equal(await s.text("onb-test-error"), "Chyba lokální databáze: disk I/O error");
  });
  // The recordings list fails after finishing: its text is seen in the overview, not left in
  // the hidden wizard.
  let done = false;
  const h3 = mainHandlers({ onboarding_done: false }, {
    get_state: () => snapshot({ onboarding_done: done }),
    finish_onboarding: () => {
      done = true;
      return null;
    },
    list_recordings: () => (done ? refuse("Chyba lokální databáze: database is locked") : []),
  });
  await withPage(env, "index.html", h3, {}, async (s) => {
    await s.click("#onb-perm-next");
    await s.click("#onb-finish");
    await s.untilText("main-error", "Chyba lokální databáze: database is locked");
    assert.deepEqual(await s.visibleIds(["view-onboarding", "app", "view-main", "view-settings"]), ["app", "view-main"]);
    assert.equal(await s.text("onb-test-error"), "");
  });
  // Without a test recording, and with a successful refresh: recordings read, overview shown.
  await withPage(env, "index.html", mainHandlers({ onboarding_done: false }, { finish_onboarding: () => null }), {}, async (s) => {
    await s.click("#onb-perm-next");
    await s.click("#onb-finish");
    assert.deepEqual(s.names().slice(-3), ["finish_onboarding", "get_state", "list_recordings"]);
    assert.deepEqual(await s.visibleIds(["view-onboarding", "view-main"]), ["view-main"]);
    assert.equal(await s.text("main-error"), "");
  });
});
