#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive. Safe to run again.
set -euo pipefail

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
  dbus dbus-x11 imagemagick
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
