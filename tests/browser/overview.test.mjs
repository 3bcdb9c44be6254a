// The overview: state card with elapsed time, meters and controls; the recent recordings.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, withPage, refuse, deferred } from "./lib/harness.mjs";
import { snapshot, mainHandlers, row, ticket } from "./lib/fixtures.mjs";

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env.close();
});

const BUTTONS = ["btn-record", "btn-pause", "btn-stop", "btn-pair"];

function tick(state, over = {}) {
  return { elapsed_ms: 65000, levels: { mic_db: -20, system_db: -30 }, rec_id: state === "idle" ? null : "r1", state, warning: null, ...over };
}

async function stateCard(s) {
  const v = await s.view(["state-label", "state-elapsed", "state-note", ...BUTTONS]);
  return {
    label: v["state-label"].text,
    red: await s.page.$eval("#state-label", (e) => e.classList.contains("recording")),
    elapsed: v["state-elapsed"].shown ? v["state-elapsed"].text : null,
    buttons: BUTTONS.filter((b) => v[b].shown),
    pause: v["btn-pause"].text,
    note: v["state-note"].text,
  };
}

const NOTE_UNPAIRED = "Připoj aplikaci ke svému účtu, teprve pak lze nahrávat.";
const NOTE_PROBLEM = "Poslední odeslání selhalo — viz seznam níže.";
const NOTE_UPLOADING = "Odesílám nahrávku na server…";

test("state card: label, elapsed time, buttons and note for every state, paired or not", async () => {
  // snapshot flags -> note; then each recorder state as a tick -> label, elapsed, buttons.
  const flagCases = [
    { flags: { paired: true }, note: "" },
    { flags: { paired: true, uploading: true }, note: NOTE_UPLOADING },
    { flags: { paired: true, problem: true, uploading: true }, note: NOTE_PROBLEM },
    { flags: { paired: false, account: null, problem: true }, note: NOTE_UNPAIRED },
  ];
  for (const { flags, note } of flagCases) {
    const paired = flags.paired;
    const states = [
      { state: "idle", label: paired ? "Připraveno" : "Nespárováno", red: false, elapsed: null, buttons: paired ? ["btn-record"] : ["btn-pair"] },
      // A live recording keeps its label and controls also without pairing.
      { state: "recording", label: "Nahrávám", red: true, elapsed: "01:05", buttons: paired ? ["btn-pause", "btn-stop"] : ["btn-pause", "btn-stop", "btn-pair"], pause: "Pauza" },
      { state: "paused", label: "Pozastaveno", red: false, elapsed: "01:05", buttons: paired ? ["btn-pause", "btn-stop"] : ["btn-pause", "btn-stop", "btn-pair"], pause: "Pokračovat" },
      { state: "encoding", label: paired ? "Zpracovávám nahrávku…" : "Nespárováno", red: false, elapsed: null, buttons: paired ? ["btn-record"] : ["btn-pair"] },
      { state: "mystery", label: paired ? "Připraveno" : "Nespárováno", red: false, elapsed: null, buttons: paired ? ["btn-record"] : ["btn-pair"] },
      { state: "toString", label: paired ? "Připraveno" : "Nespárováno", red: false, elapsed: null, buttons: paired ? ["btn-record"] : ["btn-pair"] },
    ];
    await withPage(env, "index.html", mainHandlers(flags), {}, async (s) => {
      for (const c of states) {
        await s.emit("recorder-tick", tick(c.state));
        const got = await stateCard(s);
        const what = `${JSON.stringify(flags)} ${c.state}`;
        assert.equal(got.label, c.label, what);
        assert.equal(got.red, c.red, what);
        assert.equal(got.elapsed, c.elapsed, what);
        assert.deepEqual(got.buttons, c.buttons, what);
        if (c.pause) assert.equal(got.pause, c.pause, what);
        assert.equal(got.note, note, what);
      }
    });
  }
});

test("a live recording read at start on an unpaired device shows its controls and the pairing offer", async () => {
  const h = mainHandlers({ paired: false, account: null, state: "recording", elapsed_ms: 3723000 });
  await withPage(env, "index.html", h, {}, async (s) => {
    assert.deepEqual(await stateCard(s), {
      label: "Nahrávám",
      red: true,
      elapsed: "1:02:03",
      buttons: ["btn-pause", "btn-stop", "btn-pair"],
      pause: "Pauza",
      note: NOTE_UNPAIRED,
    });
    await s.shot("overview-recording-unpaired-light");
  });
});

test("a tick before the first snapshot renders as if paired", async () => {
  const first = deferred();
  const h = mainHandlers({}, { get_state: () => first.promise });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.emit("recorder-tick", tick("recording", { elapsed_ms: 2000 }));
    // No view is on screen yet; what the overview will show is already rendered.
    const got = await stateCard(s);
    assert.equal(got.label, "Nahrávám");
    const unhidden = await s.page.$$eval("#btn-record, #btn-pause, #btn-stop, #btn-pair", (bs) =>
      bs.filter((b) => !b.classList.contains("hidden")).map((b) => b.id),
    );
    assert.deepEqual(unhidden, ["btn-pause", "btn-stop"]);
    assert.equal(got.note, "");
    first.resolve(snapshot({ paired: false, account: null }));
    await s.idle();
    assert.equal((await stateCard(s)).label, "Nespárováno");
  });
});

test("elapsed time format", async () => {
  const cases = [
    [0, "00:00"], [999, "00:00"], [59999, "00:59"], [60000, "01:00"], [309000, "05:09"], [3599999, "59:59"],
    [3600000, "1:00:00"], [3909000, "1:05:09"], [36000000, "10:00:00"], [-5000, "00:00"], [undefined, "00:00"], [null, "00:00"],
  ];
  await withPage(env, "index.html", mainHandlers(), {}, async (s) => {
    for (const [ms, text] of cases) {
      const t = tick("recording");
      if (ms === undefined) delete t.elapsed_ms;
      else t.elapsed_ms = ms;
      await s.emit("recorder-tick", t);
      assert.equal(await s.text("state-elapsed"), text, `elapsed ${ms}`);
    }
  });
});

test("meters: width, hot and silent for the top 60 dB", async () => {
  // dB -> width in %, hot, silent
  const cases = [
    [0, 100, true, false], [-6, 90, false, false], [-5.9, 90.1667, true, false], [-30, 50, false, false],
    [-59.5, 0.8333, false, true], [-59.4, 1, false, false], [-60, 0, false, true], [-120, 0, false, true], [null, 0, false, true],
    [undefined, 0, false, true], [6, 100, true, false], [-80, 0, false, true],
  ];
  await withPage(env, "index.html", mainHandlers(), {}, async (s) => {
    for (const [db, width, hot, silent] of cases) {
      const levels = { mic_db: db, system_db: -30 };
      if (db === undefined) delete levels.mic_db;
      await s.emit("recorder-tick", tick("recording", { levels }));
      const got = await s.page.$eval("#meter-mic", (m) => ({
        width: m.style.width,
        hot: m.classList.contains("hot"),
        silent: m.classList.contains("silent"),
      }));
      assert.match(got.width, /^[\d.]+%$/, `dB ${db}`);
      assert.ok(Math.abs(parseFloat(got.width) - width) < 0.001, `dB ${db}: width ${got.width}, expected ${width}%`);
      assert.deepEqual({ hot: got.hot, silent: got.silent }, { hot, silent }, `dB ${db}`);
    }
    // A tick without levels empties both meters.
    await s.emit("recorder-tick", { elapsed_ms: 0, rec_id: null, state: "idle", warning: null });
    const widths = await s.page.$$eval(".meter-fill", (ms) => ms.map((m) => [m.style.width, m.className]));
    assert.deepEqual(widths, [["0%", "meter-fill silent"], ["0%", "meter-fill silent"]]);
  });
});

test("warnings: the tick's warning replaces the snapshot's, an empty one clears it", async () => {
  const h = mainHandlers({ warning: "Zvukový server neodpovídá." });
  await withPage(env, "index.html", h, {}, async (s) => {
    assert.equal(await s.text("state-warning"), "Zvukový server neodpovídá.");
    await s.emit("recorder-tick", tick("recording", { warning: "Z mikrofonu nepřišel ani jeden vzorek — zkontroluj, jestli je připojený a povolený." }));
    assert.equal(await s.text("state-warning"), "Z mikrofonu nepřišel ani jeden vzorek — zkontroluj, jestli je připojený a povolený.");
    assert.equal(await s.shown("state-warning"), true);
    await s.emit("recorder-tick", tick("recording", { warning: "" }));
    assert.equal(await s.text("state-warning"), "");
    assert.equal(await s.shown("state-warning"), false);
  });
});

test("record: disabled while in flight, a refusal shown, everything read again", async () => {
  const start = deferred();
  const answers = [() => start.promise, () => refuse("nahrávání už běží (0b5e7c1a-4f3d-4a8e-9c2b-000000000001)")];
  const h = mainHandlers({}, { start_recording: () => answers.shift()() });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.page.evaluate(() => (document.getElementById("main-error").textContent = "stará chyba"));
    await s.page.click("#btn-record");
    await s.until(() => document.getElementById("btn-record").disabled);
    assert.equal(await s.text("main-error"), "");
    start.resolve("0b5e7c1a-4f3d-4a8e-9c2b-000000000001");
    await s.idle();
    assert.equal((await s.view(["btn-record"]))["btn-record"].disabled, false);
    assert.deepEqual(s.names().slice(-3), ["start_recording", "get_state", "list_recordings"]);
    assert.deepEqual(s.argsOf("start_recording"), [{}]);
    await s.click("#btn-record");
    assert.equal(await s.text("main-error"), "nahrávání už běží (0b5e7c1a-4f3d-4a8e-9c2b-000000000001)");
    assert.equal((await s.view(["btn-record"]))["btn-record"].disabled, false);
    assert.deepEqual(s.names().slice(-2), ["get_state", "list_recordings"]);
  });
});

test("pause and resume follow the state on screen, not an older snapshot", async () => {
  const h = mainHandlers({ state: "recording" }, { pause_recording: () => null, resume_recording: () => refuse("nahrávání není pozastavené") });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.click("#btn-pause");
    assert.deepEqual(s.names().slice(-2), ["pause_recording", "get_state"]);
    // The snapshot still says recording; a tick says paused and the button reads "Pokračovat".
    await s.emit("recorder-tick", tick("paused"));
    assert.equal(await s.text("btn-pause"), "Pokračovat");
    await s.click("#btn-pause");
    assert.deepEqual(s.names().slice(-2), ["resume_recording", "get_state"]);
    assert.deepEqual(s.argsOf("resume_recording"), [{}]);
    assert.equal(await s.text("main-error"), "nahrávání není pozastavené");
  });
});

test("stop: disabled while the recording is joined, then enabled; a refusal shown", async () => {
  const stop = deferred();
  const answers = [() => stop.promise, () => refuse("nic se nenahrává")];
  let state = "recording";
  const h = mainHandlers({}, { get_state: () => snapshot({ state }), stop_recording: () => answers.shift()() });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.page.click("#btn-stop");
    await s.until(() => document.getElementById("btn-stop").disabled);
    state = "idle";
    stop.resolve(row({ state: "queued" }));
    await s.idle();
    assert.deepEqual(s.names().slice(-3), ["stop_recording", "get_state", "list_recordings"]);
    const card = await stateCard(s);
    assert.deepEqual(card.buttons, ["btn-record"]);
    assert.equal((await s.view(["btn-stop"]))["btn-stop"].disabled, false);
    state = "recording";
    await s.emit("recorder-event", { type: "state_changed", state: "recording" });
    await s.click("#btn-stop");
    assert.equal(await s.text("main-error"), "nic se nenahrává");
    assert.equal((await s.view(["btn-stop"]))["btn-stop"].disabled, false);
  });
});

test("connect from the overview: step 1 with a pairing for the stored address", async () => {
  const h = mainHandlers({ paired: false, account: null }, { pair_start: () => refuse("Server není dostupný — zkontroluj adresu a připojení.") });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.click("#btn-pair");
    assert.deepEqual(await s.visibleIds(["step-server", "step-pair", "step-permissions", "step-test"]), ["step-pair"]);
    assert.deepEqual(s.argsOf("pair_start"), [{ serverUrl: "https://kelvarin.example.cz" }]);
    const v = await s.view(["pair-error", "pair-status", "pair-code"]);
    assert.equal(v["pair-error"].text, "Server není dostupný — zkontroluj adresu a připojení.");
    assert.equal(v["pair-status"].text, "");
    assert.equal(v["pair-code"].text, "••••••••");
  });
});

test("recordings: marks, texts, titles and details of each row", async () => {
  const at = Date.UTC(2026, 11, 16, 8, 5, 0); // 09:05 in Prague
  const rows = [
    row({ state: "recording", title_hint: null, duration_ms: null, file_path: null, file_size: null }),
    row({ state: "encoding", title_hint: "", duration_ms: 0, file_size: 0 }),
    row({ state: "queued", duration_ms: 3909000, file_size: 1023 }),
    row({ state: "uploading", file_size: 1048575 }),
    row({ state: "uploaded", file_size: 1048576 }),
    row({ state: "published", web_url: null, file_size: 1536 }),
    row({ state: "failed", file_path: null, last_error: "Server odpověděl chybou 500 (internal)." }),
    row({ state: "deleted", file_path: null, file_size: null, duration_ms: 59999 }),
    row({ state: "archived", duration_ms: 0, file_size: null }),
    row({ state: "constructor", duration_ms: 0, file_size: null }),
  ];
  await withPage(env, "index.html", mainHandlers({}, { list_recordings: () => rows }), {}, async (s) => {
    const got = await s.page.$$eval("#recordings > li", (lis) =>
      lis.map((li) => ({
        cls: li.className,
        icon: li.querySelector(".rec-icon").textContent,
        title: li.querySelector(".rec-title").textContent,
        meta: [...li.querySelectorAll(".rec-meta")].map((m) => [m.className, m.textContent]),
        buttons: li.querySelectorAll("button").length,
      })),
    );
    const d = "16. 12. 09:05";
    assert.equal(new Date(at).toISOString(), new Date(rows[0].started_at_ms).toISOString());
    assert.deepEqual(got, [
      { cls: "rec", icon: "⏺", title: `Nahrávka z ${d}`, meta: [["rec-meta", `${d} · nahrává se`]], buttons: 0 },
      { cls: "rec", icon: "⏺", title: `Nahrávka z ${d}`, meta: [["rec-meta", `${d} · zpracovávám`]], buttons: 0 },
      { cls: "rec", icon: "⬆", title: "Porada týmu", meta: [["rec-meta", `${d} · čeká na odeslání · 1:05:09 · 1 kB`]], buttons: 0 },
      { cls: "rec", icon: "⬆", title: "Porada týmu", meta: [["rec-meta", `${d} · nahrává se na server · 01:05 · 1024 kB`]], buttons: 0 },
      { cls: "rec", icon: "✓", title: "Porada týmu", meta: [["rec-meta", `${d} · nahráno, zpracovává se · 01:05 · 1.0 MB`]], buttons: 0 },
      { cls: "rec", icon: "✓✓", title: "Porada týmu", meta: [["rec-meta", `${d} · zpracováno · 01:05 · 2 kB`]], buttons: 0 },
      {
        cls: "rec",
        icon: "⚠",
        title: "Porada týmu",
        meta: [["rec-meta", `${d} · chyba · 01:05 · 2.0 MB`], ["rec-meta rec-error", "Server odpověděl chybou 500 (internal)."]],
        buttons: 0,
      },
      { cls: "rec", icon: "🗑", title: "Porada týmu", meta: [["rec-meta", `${d} · smazáno v Kelvarin · 00:59`]], buttons: 0 },
      { cls: "rec", icon: "•", title: "Porada týmu", meta: [["rec-meta", `${d} · archived`]], buttons: 0 },
      { cls: "rec", icon: "•", title: "Porada týmu", meta: [["rec-meta", `${d} · constructor`]], buttons: 0 },
    ]);
    assert.equal(await s.shown("recordings-empty"), false);
  });
});

test("recordings: an empty list says so; a failing list is shown in the overview", async () => {
  await withPage(env, "index.html", mainHandlers(), {}, async (s) => {
    assert.deepEqual((await s.view(["recordings-empty"]))["recordings-empty"], { text: "Zatím nic. Nahraj první schůzku.", shown: true, disabled: false });
  });
  await withPage(env, "index.html", mainHandlers({}, { list_recordings: () => refuse("Chyba lokální databáze: database is locked") }), {}, async (s) => {
    assert.equal(await s.text("main-error"), "Chyba lokální databáze: database is locked");
  });
});

test("recordings: a published one opens its notes, a failed one with its file can be retried", async () => {
  let rows = [
    row({ state: "published", web_url: "https://kelvarin.example.cz/m/42" }),
    row({ state: "failed", last_error: "Síť nedostupná" }),
  ];
  const retry = deferred();
  const answers = [() => retry.promise, () => refuse("Nahrávka už neexistuje.")];
  const opens = [() => null, () => refuse("Odkaz se nepodařilo otevřít: žádný prohlížeč")];
  const h = mainHandlers({}, {
    list_recordings: () => rows,
    retry_recording: () => answers.shift()(),
    open_web: () => opens.shift()(),
  });
  await withPage(env, "index.html", h, {}, async (s) => {
    const published = "#recordings > li:nth-child(1)";
    assert.equal(await s.page.getAttribute(published, "class"), "rec clickable");
    assert.equal(await s.page.getAttribute(published, "title"), "Otevřít zápis v Kelvarin");
    await s.click(published);
    assert.deepEqual(s.argsOf("open_web"), [{ url: "https://kelvarin.example.cz/m/42" }]);
    await s.click(published);
    assert.equal(await s.text("main-error"), "Odkaz se nepodařilo otevřít: žádný prohlížeč");

    const failedId = rows[1].id;
    const button = "#recordings > li:nth-child(2) button";
    assert.equal(await s.page.textContent(button), "Zkusit znovu");
    await s.page.click(button);
    await s.until((sel) => document.querySelector(sel).disabled, button);
    retry.resolve(null);
    await s.idle();
    assert.deepEqual(s.argsOf("retry_recording"), [{ recId: failedId }]);
    assert.deepEqual(s.names().slice(-3), ["retry_recording", "get_state", "list_recordings"]);
    await s.click(button);
    assert.equal(await s.text("main-error"), "Nahrávka už neexistuje.");
    assert.equal(await s.page.$eval(button, (b) => b.disabled), false);
  });
});

test("events: a recorder event reads everything again; unpairing is announced", async () => {
  let failState = false;
  const h = mainHandlers({}, { get_state: () => (failState ? refuse("x") : snapshot()) });
  await withPage(env, "index.html", h, {}, async (s) => {
    const before = s.calls.length;
    await s.emit("recorder-event", { type: "uploaded", rec_id: "r", server_id: "s" });
    assert.deepEqual(s.names().slice(before), ["get_state", "list_recordings"]);
    failState = true;
    await s.emit("recorder-event", { type: "unpaired" });
    // The list is read also when the state could not be.
    assert.deepEqual(s.names().slice(before + 2), ["get_state", "list_recordings"]);
    assert.equal(await s.text("main-error"), "Zařízení bylo odpojeno — spáruj ho znovu.");
  });
});

test("outside texts render literally and create no element", async () => {
  const markup = '<img src=x onerror="window.__pwned=1"><b>tučně</b>&amp;';
  const rows = [row({ title_hint: markup, last_error: markup, state: "failed" })];
  const h = mainHandlers({ warning: markup }, { list_recordings: () => rows });
  await withPage(env, "index.html", h, {}, async (s) => {
    assert.equal(await s.page.textContent("#recordings .rec-title"), markup);
    assert.equal(await s.page.textContent("#recordings .rec-error"), markup);
    assert.equal(await s.text("state-warning"), markup);
    await s.emit("recorder-tick", tick("recording", { warning: markup }));
    assert.equal(await s.text("state-warning"), markup);
    const elements = await s.page.evaluate(() => document.querySelectorAll("#view-main img, #view-main b").length);
    assert.equal(elements, 0);
    assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
  });
});
