// The ask window: arming, the meeting's title, accept and dismiss.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, withPage, refuse, deferred } from "./lib/harness.mjs";

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env.close();
});

const TITLE = "Meet – Týdenní porada vývoje";

async function clickAt(s, selector) {
  const box = await s.page.locator(selector).boundingBox();
  await s.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await s.idle();
}

test("a click in the first 300 ms does nothing; the same click later answers", async () => {
  const h = { ask_title: () => TITLE, ask_accept: () => "0b5e7c1a-4f3d-4a8e-9c2b-000000000009", ask_dismiss: () => null };
  await withPage(env, "ask.html", h, { clock: true }, async (s) => {
    const state = () => s.page.$$eval("button", (bs) => bs.map((b) => b.disabled));
    assert.deepEqual(await state(), [true, true]);
    await clickAt(s, "#ask-yes");
    await clickAt(s, "#ask-no");
    await s.page.clock.runFor(299);
    await clickAt(s, "#ask-yes");
    assert.deepEqual(await state(), [true, true]);
    assert.deepEqual(s.names(), ["ask_title"]);
    await s.page.clock.runFor(1);
    assert.deepEqual(await state(), [false, false]);
    await clickAt(s, "#ask-yes");
    assert.deepEqual(s.names(), ["ask_title", "ask_accept"]);
    assert.deepEqual(s.argsOf("ask_accept"), [{}]);
    // The window is closed by the program; the button stays off so nothing is sent twice.
    assert.deepEqual(await state(), [true, false]);
  });
});

test("the meeting line: the title, or a fallback for none, an empty one or a failure", async () => {
  const cases = [
    [() => TITLE, TITLE],
    [() => "Chrome používá mikrofon", "Chrome používá mikrofon"],
    [() => null, "Detekován hovor"],
    [() => "", "Detekován hovor"],
    [() => refuse("Aplikace ještě není připravená."), "Detekován hovor"],
    [() => '<img src=x onerror="window.__pwned=1"><b>Porada</b>', '<img src=x onerror="window.__pwned=1"><b>Porada</b>'],
  ];
  for (const [answer, text] of cases) {
    await withPage(env, "ask.html", { ask_title: answer }, {}, async (s) => {
      const v = await s.view(["ask-meeting", "ask-error"]);
      assert.equal(v["ask-meeting"].text, text);
      assert.equal(v["ask-error"].shown, false);
      assert.equal(await s.page.evaluate(() => document.querySelectorAll("body img, body b").length), 0);
      assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
    });
  }
});

test("a refused accept is shown and can be tried again; dismiss ignores its failure", async () => {
  const first = deferred();
  const answers = [() => first.promise, () => "0b5e7c1a-4f3d-4a8e-9c2b-00000000000a"];
  const h = { ask_title: () => TITLE, ask_accept: () => answers.shift()(), ask_dismiss: () => refuse("x") };
  await withPage(env, "ask.html", h, {}, async (s) => {
    await s.until(() => !document.getElementById("ask-yes").disabled);
    await s.page.click("#ask-yes");
    await s.until(() => document.getElementById("ask-yes").disabled);
    first.resolve(refuse("nahrávání už běží (0b5e7c1a-4f3d-4a8e-9c2b-000000000001)"));
    await s.idle();
    let v = await s.view(["ask-error", "ask-yes"]);
    assert.deepEqual(v["ask-error"], { text: "nahrávání už běží (0b5e7c1a-4f3d-4a8e-9c2b-000000000001)", shown: true, disabled: false });
    assert.equal(v["ask-yes"].disabled, false);
    await s.shot("ask-error-light");
    await s.click("#ask-yes");
    assert.equal(await s.text("ask-error"), "");
    await s.click("#ask-no");
    assert.deepEqual(s.names(), ["ask_title", "ask_accept", "ask_accept", "ask_dismiss"]);
    assert.deepEqual(s.argsOf("ask_dismiss"), [{}]);
    v = await s.view(["ask-error"]);
    assert.equal(v["ask-error"].text, "");
  });
});

test("a long title stays on one line and ends in an ellipsis", async () => {
  const long = "Google Meet – " + "Velmi dlouhý název pravidelné schůzky celého oddělení ".repeat(3);
  await withPage(env, "ask.html", { ask_title: () => long }, {}, async (s) => {
    const m = await s.page.$eval("#ask-meeting", (e) => {
      const cs = getComputedStyle(e);
      return {
        text: e.textContent,
        overflowing: e.scrollWidth > e.clientWidth,
        oneLine: e.getBoundingClientRect().height <= parseFloat(cs.lineHeight) + 1,
        ellipsis: cs.textOverflow,
        wrap: cs.whiteSpace,
        title: e.title,
      };
    });
    assert.deepEqual(m, { text: long, overflowing: true, oneLine: true, ellipsis: "ellipsis", wrap: "nowrap", title: long });
    // Nothing spills out of the 360 x 160 window.
    const size = await s.page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
    assert.ok(size[0] <= 360 && size[1] <= 160, `content ${size}`);
  });
});
