#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need, on Debian 12, as root. Idempotent:
# it installs only what is missing, runs `apt-get update` once when something is, and reinstalls
# npm packages only when a lockfile changed. Node.js and npm come with the machine.
#
#   scripts/install-deps.sh          build, tests and benchmarks
#   scripts/install-deps.sh --fuzz   also clang-19 for `make fuzz`
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  g++ cmake ninja-build ccache mold pkg-config make git ca-certificates openssl xxd
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libicu-dev libboost1.81-dev
  libboost-json1.81-dev libsimdjson-dev libcmark-dev libxml2-dev libical-dev libsource-highlight4v5
  libcurl4-openssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-1 xvfb xauth dbus
  python3-dbusmock webkit2gtk-driver desktop-file-utils xdg-utils x11-apps xdotool
  locales fonts-noto-cjk fonts-noto-color-emoji
  libssl-dev libsecret-1-dev gnome-keyring libsodium-dev minisign curl
  dnsmasq-base dnsdist python3-dnslib python3-radicale
  python3-gi gir1.2-gdkpixbuf-2.0
)
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The locales the window tests start the program under (C.UTF-8 comes with libc).
generate=0
for l in ja_JP.UTF-8; do
  if ! locale -a | grep -qix "${l%.UTF-8}.utf8"; then
    sed -i "s/^# *\(${l} UTF-8\)\$/\1/" /etc/locale.gen
    grep -qx "${l} UTF-8" /etc/locale.gen || echo "${l} UTF-8" >>/etc/locale.gen
    generate=1
  fi
done
if ((generate)); then
  echo "install-deps: generating locales"
  locale-gen >/dev/null
fi

# npm packages, each folder from its committed lockfile. The stamp in node_modules records the
# lockfile it was installed from, so an unchanged folder costs nothing.
if ! command -v npm >/dev/null; then
  echo "install-deps: npm is missing; it comes with the machine's Node.js" >&2
  exit 1
fi
for dir in third_party tests/vectors service service/idp webui; do
  lock="$root/$dir/package-lock.json"
  [[ -f "$lock" ]] || continue
  stamp="$root/$dir/node_modules/.talvenor-lock"
  sum=$(sha256sum "$lock" | cut -d' ' -f1)
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$sum" ]]; then
    continue
  fi
  echo "install-deps: npm ci in $dir"
  extra=()
  [[ -f "$root/$dir/.npm-ignore-scripts" ]] && extra+=(--ignore-scripts)
  (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error "${extra[@]}")
  echo "$sum" >"$stamp"
done
