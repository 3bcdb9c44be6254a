// Where the pages live and what every one of them must declare. Plain Node only: the static
// checks import this without any browser package installed.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, "../../../ui");
export const CSP =
  "default-src 'self'; img-src 'self' data:; media-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";
// The built-in files: the pages, their style and their script modules, as the program embeds
// them (every flat .html, .js and .css file of ui/).
export const FILES = fs
  .readdirSync(UI_DIR)
  .filter((f) => /^[a-z][a-z0-9-]*\.(html|js|css)$/.test(f))
  .sort();
