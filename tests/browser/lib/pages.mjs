// Where the pages live and what every one of them must declare. Plain Node only: the static
// checks import this without any browser package installed.
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, "../../../ui");
export const CSP =
  "default-src 'self'; img-src 'self' data:; media-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";
export const FILES = ["index.html", "main.js", "style.css", "ask.html", "ask.js"];
