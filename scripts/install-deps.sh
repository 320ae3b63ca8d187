#!/usr/bin/env bash
# Installs the system libraries and Python packages the build and the tests need.
# Safe to run repeatedly: it only calls apt-get when a package is missing.
set -euo pipefail
APT_PKGS=(g++ cmake pkg-config libssl-dev libsodium-dev libpq-dev libsqlite3-dev libre2-dev
          postgresql-server-dev-15  # libpgcommon_shlib.a and libpgport_shlib.a: the static libpq the engine links
          unicode-data  # PropList.txt of Unicode 15.0.0: the alphabetic symbols of the filters' \w
          libgtest-dev postgresql-15 postgresql-client-15
          clang libclang-rt-14-dev  # clang and its runtimes: libFuzzer targets and sanitizer builds
          locales)  # the host-locale tests run the engine under German and Turkish locales
missing=()
for p in "${APT_PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# Those locales, generated once: only the missing ones, keeping the others.
need_locales=0
for l in de_DE tr_TR; do
  # grep reads the whole list: an early exit would end locale with SIGPIPE,
  # a failure under pipefail.
  locale -a 2>/dev/null | grep -x "$l.utf8" >/dev/null && continue
  need_locales=1
  if grep -qE "^# *$l.UTF-8 UTF-8" /etc/locale.gen 2>/dev/null; then
    $SUDO sed -i -E "s/^# *($l.UTF-8 UTF-8)/\1/" /etc/locale.gen
  elif ! grep -qE "^$l.UTF-8 UTF-8" /etc/locale.gen 2>/dev/null; then
    echo "$l.UTF-8 UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
done
[ $need_locales = 0 ] || $SUDO locale-gen --keep-existing >/dev/null
PY=${PYTHON:-python3}
$PY -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" pytest pytest-xdist hypothesis numpy "cryptography>=47" dilithium-py psycopg2-binary greenlet
