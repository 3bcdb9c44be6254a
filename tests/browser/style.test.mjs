// The look: colour tokens in light and dark, visibility rules, the layout at the window's size,
// and screenshots of every view in both schemes for review.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, withPage } from "./lib/harness.mjs";
import { mainHandlers, row, report, item, ticket, testResult } from "./lib/fixtures.mjs";

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env.close();
});

const hex = (c) => {
  const m = c.match(/rgba?\((\d+), (\d+), (\d+)/);
  return m ? "#" + m.slice(1, 4).map((n) => Number(n).toString(16).padStart(2, "0")).join("") : c;
};

const TOKENS = {
  light: { bg: "#f6f7f9", card: "#ffffff", text: "#14181d", muted: "#5c6674", line: "#dfe3e8", accent: "#2f6feb", accentText: "#ffffff", danger: "#c02c34", rec: "#d83c43", ok: "#1f9254", warn: "#a86400", meterBg: "#e6e9ee", badge: "#b67012" },
  dark: { bg: "#16191d", card: "#1e2227", text: "#eef1f5", muted: "#9aa4b1", line: "#2c3238", accent: "#4c8dff", accentText: "#0b0e11", danger: "#ff6b6b", rec: "#ff5a5f", ok: "#4ad187", warn: "#f5a524", meterBg: "#2a2f36", badge: "#f5a524" },
};

// Where each token shows: [selector, CSS property, token].
const USES = [
  ["body", "background-color", "bg"],
  ["body", "color", "text"],
  [".state-card", "background-color", "card"],
  [".state-card", "border-top-color", "line"],
  ["header", "background-color", "card"],
  ["#state-note", "color", "muted"],
  ["#nav-settings", "color", "muted"],
  ["#nav-main", "color", "text"],
  ["#btn-pause", "background-color", "card"],
  ["#btn-stop", "color", "danger"],
  ["#main-error", "color", "danger"],
  ["#state-warning", "color", "warn"],
  ["#state-label", "color", "rec"],
  ["#meter-mic", "background-color", "ok"],
  ["#meter-system", "background-color", "warn"],
  [".meter-track", "background-color", "meterBg"],
  [".meter-name", "color", "muted"],
  [".rec-error", "color", "danger"],
  [".rec", "background-color", "card"],
  ["#update-badge", "background-color", "badge"],
  ["#server-url", "background-color", "bg"],
  ["#btn-pair", "background-color", "accent"],
  ["#btn-pair", "color", "accentText"],
];

for (const scheme of ["light", "dark"]) {
  test(`colour tokens: ${scheme}`, async () => {
    const h = mainHandlers(
      { state: "recording", paired: false, account: null, warning: "Varování" },
      {
        list_recordings: () => [row({ state: "failed", last_error: "chyba" })],
        check_app_version: () => ({ version: "0.2.0", url: null }),
      },
    );
    await withPage(env, "index.html", h, { colorScheme: scheme }, async (s) => {
      await s.emit("recorder-tick", { elapsed_ms: 1, levels: { mic_db: -20, system_db: -3 }, rec_id: "r", state: "recording", warning: "Varování" });
      await s.page.evaluate(() => (document.getElementById("main-error").textContent = "chyba"));
      const got = await s.page.evaluate((uses) => uses.map(([sel, prop]) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop)), USES);
      const want = TOKENS[scheme];
      const mismatches = USES.map((u, i) => [u, hex(got[i])]).filter(([[, , token], value]) => value !== want[token]);
      assert.deepEqual(mismatches, [], scheme);
      const badge = await s.page.$eval("#update-badge", (e) => getComputedStyle(e).color);
      assert.equal(hex(badge), "#14181d", "badge text in both schemes");
      // A silent meter is muted.
      await s.emit("recorder-tick", { elapsed_ms: 1, levels: { mic_db: -120, system_db: -120 }, rec_id: "r", state: "recording", warning: null });
      assert.equal(hex(await s.page.$eval("#meter-mic", (e) => getComputedStyle(e).backgroundColor)), want.muted);
    });
  });
}

test("ask window takes the card colour; primary buttons carry near-black text in dark", async () => {
  for (const scheme of ["light", "dark"]) {
    await withPage(env, "ask.html", { ask_title: () => "Meet" }, { colorScheme: scheme }, async (s) => {
      const [bg, yesBg, yesText] = await s.page.evaluate(() => [
        getComputedStyle(document.body).backgroundColor,
        getComputedStyle(document.getElementById("ask-yes")).backgroundColor,
        getComputedStyle(document.getElementById("ask-yes")).color,
      ]);
      assert.deepEqual([hex(bg), hex(yesBg), hex(yesText)], [TOKENS[scheme].card, TOKENS[scheme].accent, TOKENS[scheme].accentText], scheme);
    });
  }
});

test("hidden wins over every display rule; empty error and warning paragraphs take no room", async () => {
  await withPage(env, "index.html", mainHandlers(), {}, async (s) => {
    const r = await s.page.evaluate(() => {
      const row = document.querySelector("#view-main .actions");
      const before = getComputedStyle(row).display;
      row.classList.add("hidden");
      const after = getComputedStyle(row).display;
      row.classList.remove("hidden");
      const err = document.getElementById("main-error");
      const warn = document.getElementById("state-warning");
      const empty = [err.getBoundingClientRect().height, warn.getBoundingClientRect().height];
      err.textContent = "chyba";
      warn.textContent = "pozor";
      const filled = [err.getBoundingClientRect().height > 0, warn.getBoundingClientRect().height > 0];
      return { before, after, empty, filled };
    });
    assert.deepEqual(r, { before: "flex", after: "none", empty: [0, 0], filled: [true, true] });
  });
});

test("text sizes, weights and the code box", async () => {
  const h = mainHandlers({ onboarding_done: false, paired: false }, { pair_start: () => ticket(), open_web: () => null });
  await withPage(env, "index.html", h, {}, async (s) => {
    await s.click("#onb-server-next");
    const styles = await s.page.evaluate(() => {
      const pick = (sel, ...props) => {
        const cs = getComputedStyle(document.querySelector(sel));
        return props.map((p) => cs.getPropertyValue(p));
      };
      return {
        body: pick("body", "font-size", "line-height", "user-select"),
        title: pick(".wizard-title", "font-size"),
        step: pick(".wizard-step", "font-size", "text-transform"),
        code: pick("#pair-code", "font-size", "font-weight", "letter-spacing", "user-select"),
        box: pick(".code-box", "border-top-style", "border-top-left-radius", "text-align"),
        button: pick("#pair-open", "font-size", "padding-top", "padding-left", "border-top-left-radius", "font-weight"),
        input: pick("#onb-server-url", "user-select"),
      };
    });
    assert.deepEqual(styles, {
      body: ["14px", "20.3px", "none"],
      title: ["18px"],
      step: ["11px", "uppercase"],
      code: ["26px", "600", "4px", "text"],
      box: ["dashed", "10px", "center"],
      button: ["13px", "7px", "12px", "8px", "600"],
      input: ["text"],
    });
    assert.match(await s.page.$eval("#pair-code", (e) => getComputedStyle(e).fontFamily), /monospace/);
  });
});

test("no view is wider than the window, at its default and its smallest width", async () => {
  const long = "Schůzka s velmi dlouhým názvem, který by mohl roztáhnout stránku do šířky";
  const h = mainHandlers({}, {
    list_recordings: () => [row({ title_hint: long, last_error: "x".repeat(200), state: "failed" })],
  });
  for (const width of [420, 380]) {
    await withPage(env, "index.html", h, { viewport: { width, height: 620 } }, async (s) => {
      for (const open of [null, "#nav-settings", "#btn-permissions", "#onb-perm-next"]) {
        if (open) await s.click(open);
        const w = await s.page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(w <= width, `${open || "overview"} at ${width}: ${w}`);
      }
    });
  }
});

// Screenshots for review (written only when a directory is given).
test("screenshots of every view in light and dark", async () => {
  const rows = [
    row({ state: "recording", title_hint: null, duration_ms: null, file_size: null }),
    row({ state: "queued" }),
    row({ state: "uploading" }),
    row({ state: "published", web_url: "https://kelvarin.example.cz/m/1" }),
    row({ state: "failed", last_error: "Server odpověděl chybou 500 (internal)." }),
    row({ state: "deleted", file_path: null }),
  ];
  const readiness = report({
    items: [
      item({ detail: "Nahrává se z „Vestavěný mikrofon“ — Linux na nahrávání zvuku nepotřebuje žádné oprávnění." }),
      item({ key: "system_audio", label: "Zvuk systému (ostatní účastníci)", optional: true }),
      item({ key: "detection", label: "Detekce schůzky", state: "degraded", detail: "Na Waylandu bez wlr-foreign-toplevel nevidím titulky oken.", optional: true }),
    ],
  });
  for (const scheme of ["light", "dark"]) {
    const opts = { colorScheme: scheme };
    const wizard = mainHandlers(
      { onboarding_done: false, paired: false },
      { pair_start: () => ticket(), open_web: () => null, permissions_status: () => readiness, test_recording: () => testResult({ warning: "Z mikrofonu nic nepřišlo — zkontroluj, že není vypnutý." }) },
    );
    await withPage(env, "index.html", wizard, opts, async (s) => {
      await s.shot(`wizard-0-server-${scheme}`);
      await s.click("#onb-server-next");
      await s.shot(`wizard-1-pair-${scheme}`);
      await s.emit("pairing-event", { account: "jana@example.cz", detail: "", status: "approved" });
      await s.shot(`wizard-2-permissions-${scheme}`);
      await s.click("#onb-perm-next");
      await s.click("#onb-test-run");
      await s.shot(`wizard-3-test-${scheme}`);
    });
    const main = mainHandlers(
      { state: "recording", elapsed_ms: 754000, levels: { mic_db: -14.2, system_db: -4.5 }, warning: "Zvuk systému se nepodařilo zachytit, nahrává se jen mikrofon." },
      { list_recordings: () => rows, check_app_version: () => ({ version: "0.2.0", url: "https://kelvarin.example.cz/d" }) },
    );
    await withPage(env, "index.html", main, opts, async (s) => {
      await s.shot(`overview-recording-${scheme}`);
      await s.click("#nav-settings");
      await s.shot(`settings-${scheme}`);
    });
    await withPage(env, "index.html", mainHandlers({ paired: false, account: null }), opts, async (s) => {
      await s.shot(`overview-unpaired-${scheme}`);
    });
    await withPage(env, "ask.html", { ask_title: () => "Google Meet – Týdenní porada vývojového týmu a plánování sprintu" }, opts, async (s) => {
      await s.until(() => !document.getElementById("ask-yes").disabled);
      await s.shot(`ask-${scheme}`);
    });
  }
});

test("nothing glides: no element has a transition or an animation, the meters included", async () => {
  const h = mainHandlers({ state: "recording", elapsed_ms: 5000, levels: { mic_db: -30, system_db: -10 } }, { list_recordings: () => [row({ state: "published", web_url: "https://kelvarin.example.cz/m/1" })] });
  for (const file of ["index.html", "ask.html"]) {
    await withPage(env, file, { ...h, ask_title: () => "Meet" }, {}, async (s) => {
      if (file === "index.html") await s.emit("recorder-tick", { state: "recording", elapsed_ms: 5500, levels: { mic_db: -6, system_db: -40 }, rec_id: "r", warning: null });
      const moving = await s.page.evaluate(() => {
        const out = [...document.getAnimations()].map((a) => `animation on ${a.effect && a.effect.target && a.effect.target.id}`);
        for (const e of document.querySelectorAll("*")) {
          const cs = getComputedStyle(e);
          const timed = (list) => list.split(",").some((d) => parseFloat(d) > 0);
          if (timed(cs.transitionDuration) || timed(cs.animationDuration)) out.push(`${e.tagName.toLowerCase()}#${e.id}.${e.className}`);
        }
        return out;
      });
      assert.deepEqual(moving, [], file);
    });
  }
});
