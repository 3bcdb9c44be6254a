// The settings view: account, server address, automatic mode, autostart, links, version.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, withPage, refuse } from "./lib/harness.mjs";
import { snapshot, mainHandlers, ticket } from "./lib/fixtures.mjs";

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env.close();
});

async function settings(s) {
  await s.click("#nav-settings");
}

test("tabs switch between the overview and the settings", async () => {
  await withPage(env, "index.html", mainHandlers(), {}, async (s) => {
    const tabs = () => s.page.$$eval("nav button", (bs) => bs.map((b) => `${b.id}:${b.className}`));
    assert.deepEqual(await tabs(), ["nav-main:tab active", "nav-settings:tab"]);
    await settings(s);
    assert.deepEqual(await s.visibleIds(["view-main", "view-settings"]), ["view-settings"]);
    assert.deepEqual(await tabs(), ["nav-main:tab", "nav-settings:tab active"]);
    await s.click("#nav-main");
    assert.deepEqual(await s.visibleIds(["view-main", "view-settings"]), ["view-main"]);
    assert.deepEqual(await tabs(), ["nav-main:tab active", "nav-settings:tab"]);
  });
});

test("account line and the unpair button follow pairing and account", async () => {
  const cases = [
    { state: { paired: true, account: { email: "jana@example.cz", name: "Jana Nováková" } }, line: "Jana Nováková — jana@example.cz", unpair: true },
    { state: { paired: true, account: { email: "jana@example.cz", name: null } }, line: "jana@example.cz", unpair: true },
    { state: { paired: true, account: { email: "jana@example.cz", name: "" } }, line: "jana@example.cz", unpair: true },
    // Paired while the account could not be read yet (server unreachable at start).
    { state: { paired: true, account: null }, line: "Spárováno", unpair: true },
    { state: { paired: false, account: null }, line: "Nespárováno", unpair: false },
  ];
  for (const c of cases) {
    await withPage(env, "index.html", mainHandlers(c.state), {}, async (s) => {
      await settings(s);
      const v = await s.view(["account-line", "btn-unpair", "app-version", "server-url"]);
      assert.equal(v["account-line"].text, c.line, JSON.stringify(c.state));
      assert.equal(v["btn-unpair"].disabled, !c.unpair, JSON.stringify(c.state));
      assert.equal(v["app-version"].text, "0.1.2");
      assert.equal(await s.page.inputValue("#server-url"), "https://kelvarin.example.cz");
    });
  }
});

test("an account name with markup renders literally and creates no element", async () => {
  const name = '<img src=x onerror="window.__pwned=1"><i>Jana</i>';
  const update = { version: "<b>9</b>", url: null };
  await withPage(env, "index.html", mainHandlers({ account: { email: "a&b@example.cz", name } }, { check_app_version: () => update }), {}, async (s) => {
    await settings(s);
    assert.equal(await s.text("account-line"), `${name} — a&b@example.cz`);
    assert.equal(await s.text("update-badge"), "nová verze <b>9</b>");
    assert.equal(await s.page.evaluate(() => document.querySelectorAll("#view-settings img, #view-settings i, #view-settings b").length), 0);
    assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
  });
});

test("unpair: called, shown on failure, everything read again", async () => {
  let paired = true;
  const answers = [() => { paired = false; return null; }, () => refuse("token se nepodařilo smazat: disk I/O error")];
  const h = mainHandlers({}, {
    get_state: () => snapshot({ paired, account: paired ? snapshot().account : null }),
    unpair: () => answers.shift()(),
  });
  await withPage(env, "index.html", h, {}, async (s) => {
    await settings(s);
    await s.click("#btn-unpair");
    assert.deepEqual(s.names().slice(-3), ["unpair", "get_state", "list_recordings"]);
    assert.deepEqual(s.argsOf("unpair"), [{}]);
    let v = await s.view(["account-line", "btn-unpair", "settings-error"]);
    assert.equal(v["account-line"].text, "Nespárováno");
    assert.equal(v["btn-unpair"].disabled, true);
    assert.equal(v["settings-error"].text, "");
    paired = true;
    await s.emit("recorder-event", { type: "state_changed" });
    await s.click("#btn-unpair");
    v = await s.view(["settings-error"]);
    assert.deepEqual(v["settings-error"], { text: "token se nepodařilo smazat: disk I/O error", shown: true, disabled: false });
  });
});

test("server address: kept while being edited, replaced by a refresh otherwise, used for a new pairing", async () => {
  const h = mainHandlers({}, { pair_start: () => ticket(), open_web: () => null });
  await withPage(env, "index.html", h, {}, async (s) => {
    await settings(s);
    await s.page.fill("#server-url", "https://novy.example.cz");
    // The field has focus: a refresh leaves the typed text alone.
    await s.emit("recorder-event", { type: "state_changed" });
    assert.equal(await s.page.inputValue("#server-url"), "https://novy.example.cz");
    await s.click("#btn-repair");
    assert.deepEqual(s.argsOf("pair_start"), [{ serverUrl: "https://novy.example.cz" }]);
    assert.deepEqual(await s.visibleIds(["step-server", "step-pair", "step-permissions", "step-test"]), ["step-pair"]);
  });
  await withPage(env, "index.html", h, {}, async (s) => {
    await settings(s);
    await s.page.fill("#server-url", "https://novy.example.cz");
    await s.page.focus("#nav-settings");
    await s.emit("recorder-event", { type: "state_changed" });
    assert.equal(await s.page.inputValue("#server-url"), "https://kelvarin.example.cz");
  });
});

test("automatic mode: the stored choice is selected; a change is stored; a refusal shows the stored one", async () => {
  let mode = "auto";
  const answers = [(a) => { mode = a.mode; return null; }, () => refuse("Chyba lokální databáze: disk full")];
  const h = mainHandlers({}, { get_state: () => snapshot({ auto_mode: mode }), set_auto_mode: (a) => answers.shift()(a) });
  await withPage(env, "index.html", h, {}, async (s) => {
    await settings(s);
    const checked = () => s.page.$$eval('input[name="auto-mode"]', (rs) => rs.filter((r) => r.checked).map((r) => r.value));
    const labels = await s.page.$$eval('input[name="auto-mode"]', (rs) => rs.map((r) => [r.value, r.parentElement.textContent.trim()]));
    assert.deepEqual(labels, [
      ["auto", "Nahrávat automaticky při detekci schůzky"],
      ["ask", "Zeptat se"],
      ["off", "Vypnuto (jen ruční nahrávání)"],
    ]);
    assert.deepEqual(await checked(), ["auto"]);
    await s.click('input[value="ask"]');
    assert.deepEqual(s.argsOf("set_auto_mode"), [{ mode: "ask" }]);
    assert.equal(s.names().at(-1), "get_state");
    assert.deepEqual(await checked(), ["ask"]);
    await s.click('input[value="off"]');
    assert.equal(await s.text("settings-error"), "Chyba lokální databáze: disk full");
    assert.deepEqual(await checked(), ["ask"]);
  });
});

test("autostart: the box shows the stored value after each change, also a refused one", async () => {
  let autostart = true;
  const answers = [
    (a) => { autostart = a.enabled; return autostart; },
    () => refuse("Spuštění po přihlášení se nepodařilo nastavit: read-only file system"),
  ];
  const h = mainHandlers({}, { get_state: () => snapshot({ autostart }), set_autostart: (a) => answers.shift()(a) });
  await withPage(env, "index.html", h, {}, async (s) => {
    await settings(s);
    assert.equal(await s.page.isChecked("#autostart"), true);
    await s.click("#autostart");
    assert.deepEqual(s.argsOf("set_autostart"), [{ enabled: false }]);
    assert.equal(await s.page.isChecked("#autostart"), false);
    await s.click("#autostart");
    assert.deepEqual(s.argsOf("set_autostart")[1], { enabled: true });
    assert.equal(await s.text("settings-error"), "Spuštění po přihlášení se nepodařilo nastavit: read-only file system");
    assert.equal(await s.page.isChecked("#autostart"), false);
  });
});

test("links: logs, the server's web and the download report failures in the settings", async () => {
  const update = { version: "0.2.0", url: "https://kelvarin.example.cz/download" };
  const h = mainHandlers({}, {
    check_app_version: () => update,
    open_logs: () => refuse("Adresář s logy nelze otevřít: no handler"),
    open_web: () => refuse("Odkaz se nepodařilo otevřít: no handler"),
  });
  await withPage(env, "index.html", h, {}, async (s) => {
    await settings(s);
    await s.click("#btn-logs");
    assert.deepEqual(s.argsOf("open_logs"), [{}]);
    assert.equal(await s.text("settings-error"), "Adresář s logy nelze otevřít: no handler");
    await s.click("#btn-web");
    assert.deepEqual(s.argsOf("open_web"), [{ url: "https://kelvarin.example.cz" }]);
    assert.equal(await s.text("settings-error"), "Odkaz se nepodařilo otevřít: no handler");
    await s.page.evaluate(() => (document.getElementById("settings-error").textContent = ""));
    await s.click("#btn-download");
    assert.deepEqual(s.argsOf("open_web")[1], { url: update.url });
    assert.equal(await s.text("settings-error"), "Odkaz se nepodařilo otevřít: no handler");
    assert.equal(await s.text("main-error"), "");
    await s.shot("settings-update-light");
  });
});

test("a newer version announced later shows the badge; the download only with an address", async () => {
  await withPage(env, "index.html", mainHandlers(), {}, async (s) => {
    await settings(s);
    await s.emit("update-available", { version: "0.3.0", url: null });
    let v = await s.view(["update-badge", "btn-download"]);
    assert.deepEqual(v["update-badge"], { text: "nová verze 0.3.0", shown: true, disabled: false });
    assert.equal(v["btn-download"].shown, false);
    await s.emit("update-available", { version: "0.3.1", url: "https://kelvarin.example.cz/d" });
    v = await s.view(["update-badge", "btn-download"]);
    assert.equal(v["update-badge"].text, "nová verze 0.3.1");
    assert.equal(v["btn-download"].shown, true);
  });
});

test("failures and notices while the settings are on screen are shown there", async () => {
  let failList = false;
  const h = mainHandlers({}, {
    list_recordings: () => (failList ? refuse("Chyba lokální databáze: database is locked") : []),
    unpair: () => null,
  });
  await withPage(env, "index.html", h, {}, async (s) => {
    await settings(s);
    failList = true;
    await s.click("#btn-unpair");
    assert.equal(await s.text("settings-error"), "Chyba lokální databáze: database is locked");
    failList = false;
    await s.emit("recorder-event", { type: "unpaired" });
    assert.equal(await s.text("settings-error"), "Zařízení bylo odpojeno — spáruj ho znovu.");
    assert.equal(await s.text("main-error"), "");
  });
});
