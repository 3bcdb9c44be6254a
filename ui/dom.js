// Small helpers shared by the views: lookups, text, errors that come into view, and where the
// focus goes when the control that held it disappears.
import { errorText } from "./bridge.js";

export const $ = (id) => document.getElementById(id);

export function show(node, visible) {
  node.classList.toggle("hidden", !visible);
}

export function isShown(node) {
  return !node.classList.contains("hidden");
}

// A text written again unchanged would still be laid out and painted anew; the ticks of a
// recording rewrite most of them twice a second.
export function putText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export function setText(id, text) {
  putText($(id), text);
}

// Own keys only: a state named like an Object method must fall back like any unknown one.
export function lookup(table, key, fallback) {
  return typeof key === "string" && Object.hasOwn(table, key) ? table[key] : fallback;
}

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function setError(id, message) {
  const node = $(id);
  node.textContent = message === undefined || message === null || message === "" ? "" : errorText(message);
  if (node.textContent) reveal(node);
}

// Brings an element into the window, below the sticky header: an error paragraph may sit far
// below the control that failed. Its alert role has the reader announce it.
function reveal(node) {
  const rect = node.getBoundingClientRect();
  if (rect.width === 0 && rect.height === 0) return; // not on screen at all
  const header = document.querySelector("#app header");
  const top = header && isShown($("app")) ? header.getBoundingClientRect().bottom : 0;
  const margin = 8;
  if (rect.top < top + margin) window.scrollBy(0, rect.top - top - margin);
  else if (rect.bottom > window.innerHeight - margin) {
    window.scrollBy(0, Math.min(rect.bottom - window.innerHeight + margin, rect.top - top - margin));
  }
}

// A step or view that comes on screen takes the focus: the control that had it may be gone
// with the old one, and the reader announces where the user is now.
export function focusOn(node) {
  if (node && document.activeElement !== node) node.focus({ preventScroll: true });
}

// Whether the user can reach the element now: in the document, shown and enabled.
export function canFocus(node) {
  return !!node && node.isConnected && !node.disabled && node.getClientRects().length > 0;
}

// The engines drop the focus to the page's body when the focused control is disabled, hidden or
// removed, and a keyboard user would start again from the top. It goes to the first candidate
// that can take it instead, unless it has already moved on to something the user can reach.
export function mendFocus(lost, candidates) {
  const active = document.activeElement;
  if (active && active !== document.body && active !== lost && canFocus(active)) return;
  if (active === lost && canFocus(lost)) return;
  const next = candidates.find(canFocus);
  focusOn(next);
}

// A list drawn anew keeps the focus on the same entry: what the focused control was (its entry
// and kind) is read before the list is emptied and looked up in the new one.
export function focusedEntry(list) {
  const active = document.activeElement;
  if (!active || !list.contains(active) || !active.dataset.entry) return null;
  return { entry: active.dataset.entry, kind: active.dataset.kind || "" };
}

// The controls of one entry of a list, the one of the same kind first.
export function entryControls(list, was) {
  if (!was) return [];
  const same = [...list.querySelectorAll("[data-entry]")].filter((n) => n.dataset.entry === was.entry);
  return [...same.filter((n) => (n.dataset.kind || "") === was.kind), ...same];
}
