#!/usr/bin/env bash
# Installs from Debian's archive what a build needs. Safe to run again; with everything there it
# asks no network.
#   install-deps.sh program   the compiler, the libraries and the tools the program runs
#   install-deps.sh tests     all of that, the test frameworks, the real peers the tests start
#                             (sound servers, display servers, a browser, notification daemons)
#                             and the browser tests' driver from the npm registry
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-tests}
case $what in
  program | tests) ;;
  *) echo "install-deps: usage: install-deps.sh program|tests" >&2; exit 2 ;;
esac

pkgs=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libopus-dev libogg-dev
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev uuid-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libxcb1-dev libwayland-dev wayland-protocols
  # What the program runs: the sound server's tools and the tray library it loads.
  pulseaudio-utils libayatana-appindicator3-1
)
if [ "$what" = tests ]; then
  pkgs+=(
    git clang-format
    libgtest-dev libgmock-dev libbenchmark-dev
    sqlite3 opus-tools ffmpeg sox
    # pgrep: a failed stage ends the sanitizer builds that run beside the main stage.
    procps
    # The load that the test command is checked beside (stress-ng --cpu).
    stress-ng
    pulseaudio pipewire pipewire-pulse pipewire-bin wireplumber
    xvfb openbox xdotool x11-utils python3 python3-xlib python3-dbus python3-gi
    sway foot wayland-utils weston
    dbus dbus-x11 imagemagick dunst
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good at-spi2-core
    nodejs chromium fonts-dejavu-core fonts-noto-color-emoji
    python3-gi-cairo gir1.2-gtk-3.0 gir1.2-webkit2-4.1 gir1.2-soup-3.0 tesseract-ocr tesseract-ocr-ces
  )
  # Debian's npm conflicts with a nodejs that brings its own npm (as NodeSource's does).
  command -v npm >/dev/null 2>&1 || pkgs+=(npm)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything for the $what is installed"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
[ "$what" = tests ] || exit 0

# The browser tests' packages from the npm registry, exactly as locked (playwright-core uses
# Debian's chromium, so no browser is downloaded). Installed again whenever the lock changes.
browser_tests="$root/tests/browser"
want=$(sha256sum "$browser_tests/package-lock.json" | cut -d' ' -f1)
have=$(cat "$browser_tests/node_modules/.kelvarin-lock" 2>/dev/null || true)
if [ "$want" != "$have" ]; then
  echo "install-deps: npm ci in tests/browser"
  (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  echo "$want" >"$browser_tests/node_modules/.kelvarin-lock"
fi
