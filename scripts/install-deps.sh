#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive. Safe to run again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  libopus-dev libogg-dev opus-tools ffmpeg sox
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev uuid-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libxcb1-dev libwayland-dev wayland-protocols librust-wayland-protocols-dev
  pulseaudio pulseaudio-utils pipewire pipewire-pulse pipewire-bin wireplumber
  xvfb openbox xdotool x11-utils python3 python3-xlib python3-dbus python3-gi
  sway foot wayland-utils weston
  dbus dbus-x11 imagemagick dunst
  libayatana-appindicator3-1 gstreamer1.0-plugins-base gstreamer1.0-plugins-good at-spi2-core
  nodejs chromium fonts-dejavu-core fonts-noto-color-emoji
  python3-gi-cairo gir1.2-gtk-3.0 gir1.2-webkit2-4.1 gir1.2-soup-3.0 tesseract-ocr tesseract-ocr-ces
)
# Debian's npm conflicts with a nodejs that brings its own npm (as NodeSource's does).
command -v npm >/dev/null 2>&1 || pkgs+=(npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser tests' packages from the npm registry (the driver and the accessibility checker),
# at their locked versions (the driver uses Debian's chromium, so no browser is downloaded).
browser_tests="$root/tests/browser"
locked() {
  node -p "const p = require('$browser_tests/package-lock.json').packages;
    Object.keys(p).filter((k) => k).sort().map((k) => k + '@' + p[k].version).join(' ')"
}
installed() {
  node -p "const p = require('$browser_tests/package-lock.json').packages;
    Object.keys(p).filter((k) => k).sort().map((k) => { try { return k + '@' + require('$browser_tests/' + k + '/package.json').version; }
      catch (_) { return k + '@-'; } }).join(' ')" 2>/dev/null || true
}
want=$(locked)
have=$(installed)
if [ "$want" != "$have" ]; then
  echo "install-deps: npm ci in tests/browser"
  (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
