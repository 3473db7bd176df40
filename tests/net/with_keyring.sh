#!/bin/sh
# Runs a command on a private session bus, in a private home, with a Secret Service in one of the
# states a desktop can have, so that the Secret Service tests talk to a real one and touch nothing
# of the user's:
#   with_keyring.sh [unlocked|locked|missing|silent] command...
# unlocked: GNOME Keyring with its login keyring unlocked (the default); locked: that keyring
# locked again; missing: GNOME Keyring without any keyring; silent: the name owned by a service
# that never answers (python3-dbusmock, stopped). In the locked and missing states the keyring's
# prompters never answer either, as a prompt nobody is there to see. The command sees the state
# in TALVENOR_KEYRING.
set -eu
mode=unlocked
case "${1:-}" in unlocked | locked | missing | silent) mode=$1 && shift ;; esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share"
export XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
export TALVENOR_KEYRING="$mode"
dbus-run-session -- sh -c '
  service=/org/freedesktop/secrets
  mocks=
  # Owns a name on the bus with a process that then never answers.
  silent_owner() {
    /usr/bin/python3 -m dbusmock --session "$1" "$2" "$3" >/dev/null &
    mocks="$mocks $!"
    gdbus wait --session --timeout 60 "$1"
    kill -STOP $!
  }
  case "$TALVENOR_KEYRING" in
    locked | missing)
      for prompter in SystemPrompter PrivatePrompter; do
        silent_owner org.gnome.keyring.$prompter /org/gnome/keyring/Prompter \
          org.gnome.keyring.internal.Prompter
      done ;;
  esac
  case "$TALVENOR_KEYRING" in
    unlocked | locked)
      printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      gnome-keyring-daemon --start --components=secrets >/dev/null ;;
    missing)
      gnome-keyring-daemon --start --components=secrets >/dev/null ;;
    silent)
      silent_owner org.freedesktop.secrets $service org.freedesktop.Secret.Service ;;
  esac
  if [ "$TALVENOR_KEYRING" = locked ]; then
    gdbus call --session --dest org.freedesktop.secrets --object-path $service \
      --method org.freedesktop.Secret.Service.Lock "[\"$service/collection/login\"]" >/dev/null
  fi
  "$@"
  status=$?
  [ -z "$mocks" ] || kill -KILL $mocks
  exit $status' sh "$@"
