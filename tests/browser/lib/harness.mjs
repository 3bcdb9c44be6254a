// Test harness: Debian's Chromium headless through playwright-core, the pages served from ui/
// with the program's content security policy, and a stub of the program's bridge whose answers
// come from the test.
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { UI_DIR, CSP, FILES } from "./pages.mjs";

export { UI_DIR, CSP, FILES };
export const ORIGIN = "https://kelvarin.test";
const TYPES = { html: "text/html; charset=utf-8", js: "text/javascript; charset=utf-8", css: "text/css; charset=utf-8" };

export const CHROMIUM = process.env.KELVARIN_CHROMIUM || "/usr/bin/chromium";
export const SHOTS_DIR = process.env.KELVARIN_UI_SHOTS || "";
const WAIT_MS = 10000;

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// The stub of the program's bridge, injected before any page script runs. It has the bridge's
// shape (invoke resolving to the value or rejecting with the bare text, listen returning an
// unlisten function, _emit for deliveries) and hands every call to the test as JSON text, which
// also proves that the page sends JSON-clean arguments.
function stubBridge() {
  const listeners = new Map();
  let pending = 0;
  const csp = [];
  window.__cspViolations = csp;
  document.addEventListener("securitypolicyviolation", (e) => {
    csp.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  const playCalls = [];
  window.__playCalls = playCalls;
  const originalPlay = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    playCalls.push(this.id);
    return originalPlay.call(this);
  };
  const channel = new MessageChannel();
  const ticks = [];
  channel.port1.onmessage = () => ticks.shift()();
  const macrotask = () => new Promise((resolve) => {
    ticks.push(resolve);
    channel.port2.postMessage(0);
  });
  window.__stub = {
    // Resolves once no call is in flight but those the test holds back on purpose, and the
    // page's continuations have run.
    async idle() {
      for (let quiet = 0; quiet < 3; ) {
        await macrotask();
        const held = pending === 0 ? 0 : await window.__stubHeld();
        quiet = pending <= held ? quiet + 1 : 0;
      }
    },
    pending: () => pending,
  };
  const bridge = {
    invoke(name, args) {
      const text = JSON.stringify({ name, args: args === undefined ? null : args });
      pending++;
      return window.__stubInvoke(text).then(
        (reply) => {
          pending--;
          const env = JSON.parse(reply);
          return env.ok ? env.value : Promise.reject(env.error);
        },
        (e) => {
          pending--;
          throw e;
        },
      );
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(cb);
      return () => {
        const list = listeners.get(event) || [];
        const i = list.indexOf(cb);
        if (i >= 0) list.splice(i, 1);
      };
    },
    _emit(event, payload) {
      for (const cb of (listeners.get(event) || []).slice()) {
        try {
          cb(payload);
        } catch (e) {
          setTimeout(() => {
            throw e;
          });
        }
      }
    },
  };
  Object.defineProperty(window, "__KELVARIN__", { value: Object.freeze(bridge), writable: false });
}

// Each launch runs on a new, empty profile directory of its own, removed when it closes.
export async function launch() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  return { browser, shared: null, active: null, close: () => browser.close() };
}

const HELD = Symbol("held");

// A deferred answer: the call stays in flight until the test resolves or rejects it.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  promise[HELD] = true;
  return { promise, resolve, reject };
}

// A rejection carrying the bare error text, as the program answers a failed command.
export class Refusal {
  constructor(text) {
    this.text = text;
  }
}
export const refuse = (text) => new Refusal(text);

export class Session {
  constructor(env, page, context, handlers, own) {
    this.env = env;
    this.page = page;
    this.context = context;
    this.handlers = handlers;
    this.own = own; // the context belongs to this session alone
    this.calls = [];
    this.unknown = [];
    this.pageErrors = [];
    this.outsideRequests = [];
    this.held = 0;
  }

  // Calls of one command, each as its arguments.
  argsOf(name) {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  names() {
    return this.calls.map((c) => c.name);
  }

  async emit(event, payload) {
    await this.page.evaluate(([e, p]) => window.__KELVARIN__._emit(e, p), [event, payload]);
    await this.idle();
  }

  async idle() {
    await this.page.evaluate(() => window.__stub.idle());
  }

  async click(selector) {
    await this.page.click(selector, { timeout: WAIT_MS });
    await this.idle();
  }

  // Waits until fn(arg) is true in the page.
  async until(fn, arg) {
    await this.page.waitForFunction(fn, arg, { timeout: WAIT_MS, polling: 10 });
  }

  async untilText(id, text) {
    try {
      await this.until(([i, t]) => document.getElementById(i).textContent === t, [id, text]);
    } catch (e) {
      assert.equal(await this.text(id), text, `#${id}`);
      throw e;
    }
  }

  async text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  // What the user sees of a set of elements: text, whether shown, whether enabled.
  async view(ids) {
    return this.page.evaluate((list) => {
      const out = {};
      for (const id of list) {
        const e = document.getElementById(id);
        if (!e) {
          out[id] = null;
          continue;
        }
        let shown = true;
        for (let n = e; n && n.nodeType === 1; n = n.parentElement) {
          if (getComputedStyle(n).display === "none") shown = false;
        }
        out[id] = { text: e.textContent, shown, disabled: !!e.disabled };
      }
      return out;
    }, ids);
  }

  async shown(id) {
    return (await this.view([id]))[id].shown;
  }

  async visibleIds(ids) {
    const v = await this.view(ids);
    return ids.filter((id) => v[id].shown);
  }

  async shot(name) {
    if (!SHOTS_DIR) return;
    fs.mkdirSync(SHOTS_DIR, { recursive: true });
    await this.page.screenshot({ path: path.join(SHOTS_DIR, `${name}.png`), fullPage: true });
  }

  async leave() {
    if (this.env.active === this) this.env.active = null;
    if (this.own) await this.context.close();
    else await this.page.goto("about:blank");
  }

  // Every test ends here: no policy violation, no script error, no unexpected command, nothing
  // loaded from anywhere but the five files.
  async finish() {
    const csp = await this.page.evaluate(() => window.__cspViolations).catch(() => []);
    await this.leave();
    assert.deepEqual(csp, [], "content security policy violations");
    assert.deepEqual(this.pageErrors, [], "script errors in the page");
    assert.deepEqual(this.unknown, [], "commands without a handler");
    assert.deepEqual(this.outsideRequests, [], "requests outside the built-in files");
  }
}

async function answer(session, text) {
  const { name, args } = JSON.parse(text);
  if (!session) return JSON.stringify({ ok: false, error: "test skončil" });
  session.calls.push({ name, args });
  const handler = session.handlers[name];
  if (!handler) {
    session.unknown.push(name);
    return JSON.stringify({ ok: false, error: `Neznámý příkaz: ${name}` });
  }
  try {
    let value = handler(args, session);
    if (value && value[HELD]) {
      session.held++;
      try {
        value = await value;
      } finally {
        session.held--;
      }
    }
    value = await value;
    if (value instanceof Refusal) return JSON.stringify({ ok: false, error: value.text });
    return JSON.stringify({ ok: true, value: value === undefined ? null : value });
  } catch (e) {
    if (e instanceof Refusal) return JSON.stringify({ ok: false, error: e.text });
    throw e;
  }
}

// A context with the fixed locale and time zone, the pages served from ui/ and the stub bridge
// whose calls go to whichever session owns the page at the time.
async function preparedPage(env, owner, { colorScheme, viewport, permissions, deviceScaleFactor }) {
  const context = await env.browser.newContext({
    locale: "cs-CZ",
    timezoneId: "Europe/Prague",
    viewport,
    deviceScaleFactor,
    colorScheme,
    serviceWorkers: "block",
  });
  if (permissions && permissions.length) await context.grantPermissions(permissions, { origin: ORIGIN });
  const page = await context.newPage();
  page.on("pageerror", (e) => owner() && owner().pageErrors.push(String(e && e.message)));
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    const name = url.pathname.replace(/^\//, "");
    if (url.origin !== ORIGIN || !FILES.includes(name)) {
      if (owner()) owner().outsideRequests.push(url.href);
      return url.origin === ORIGIN ? route.fulfill({ status: 404, body: "" }) : route.abort();
    }
    return route.fulfill({
      status: 200,
      body: fs.readFileSync(path.join(UI_DIR, name)),
      headers: { "Content-Type": TYPES[name.split(".").pop()], "Content-Security-Policy": CSP },
    });
  });
  await page.exposeFunction("__stubInvoke", (text) => answer(owner(), text));
  await page.exposeFunction("__stubHeld", () => (owner() ? owner().held : 0));
  await page.addInitScript(stubBridge);
  return { context, page };
}

// Opens a page with a stub bridge. handlers: {command: (args, session) => value | Promise |
// refuse(text)}; a handler may also throw a Refusal. Pages are reused between tests (a new
// document each time) unless the test needs a fake clock, permissions, its own init script or a
// scale (deviceScaleFactor 2 and half the window's CSS pixels: the window at 200 %).
export async function openPage(
  env,
  file,
  handlers,
  { colorScheme = "light", viewport, clock = false, permissions = [], beforeLoad, deviceScaleFactor } = {},
) {
  const size = viewport || (file === "ask.html" ? { width: 360, height: 160 } : { width: 420, height: 620 });
  const own = clock || permissions.length > 0 || !!beforeLoad || !!deviceScaleFactor;
  let session;
  if (own) {
    let me = null;
    const { context, page } = await preparedPage(env, () => me, { colorScheme, viewport: size, permissions, deviceScaleFactor });
    session = me = new Session(env, page, context, handlers, true);
    if (clock) {
      // Time stands still from the start; the test moves it with page.clock.runFor.
      const t0 = Date.UTC(2026, 11, 16, 9, 0, 0);
      await page.clock.install({ time: t0 });
      await page.clock.pauseAt(t0 + 1000);
    }
    if (beforeLoad) await beforeLoad(page);
  } else {
    if (!env.shared) env.shared = await preparedPage(env, () => env.active, { colorScheme, viewport: size });
    const { context, page } = env.shared;
    await page.emulateMedia({ colorScheme });
    await page.setViewportSize(size);
    session = new Session(env, page, context, handlers, false);
    env.active = session;
  }
  await session.page.goto(`${ORIGIN}/${file}`);
  await session.idle();
  return session;
}

// Runs body against a fresh document and always checks the common expectations afterwards.
export async function withPage(env, file, handlers, options, body) {
  const session = await openPage(env, file, handlers, options);
  try {
    await body(session);
  } catch (e) {
    await session.leave().catch(() => {});
    throw e;
  }
  await session.finish();
}
