#!/usr/bin/env bash
# The Debian package from build to removal: scripts/package builds it, lintian finds no
# error in it, systemd-analyze scores its unit's hardening at 4.0 or lower, it installs
# here, its program (started by hand as its user, as the unit would: no systemd runs
# here) reports ready, checks the test Firebird and CUPS, serves an order, ignores
# SIGHUP and ends on SIGTERM, and it is purged again, also when a step fails.
#   package_install.sh SOURCE_DIR PROGRAM
# PROGRAM is the program of the build under test (a sanitizer build's program runs with
# the sanitizer options of scripts/test). Needs root (it installs a package); exits 77
# (skipped) without.
set -euo pipefail
src=${1:?source folder}
program=${2:?program to package}
: "${DUNA_FB_HOST:?start the tests with scripts/test}"
if [ "$(id -u)" -ne 0 ]; then echo "package_install: needs root, skipped"; exit 77; fi

# One installation on this machine at a time, whoever runs the tests.
exec 9>/tmp/srvdunapedido-package-test.lock
flock -w 600 9

APT=(apt-get -y -q -o DPkg::Lock::Timeout=300)
work=$(mktemp -d /tmp/duna-package.XXXXXX)
chmod 755 "$work"
db="$DUNA_FB_DATA/package-$$-$RANDOM.fdb"
location="$DUNA_FB_HOST/$DUNA_FB_PORT:$db"
server=""
listener=""
# Whatever dpkg knows of the package goes, in any state (an interrupted run may leave it
# unpacked or half-configured, with an edited conffile that would stop the next install
# at dpkg's conffile question).
purge_package() {
  if dpkg-query -W -f='${Status}' srvdunapedido 2>/dev/null | grep -qv 'not-installed'; then
    DEBIAN_FRONTEND=noninteractive "${APT[@]}" purge srvdunapedido >/dev/null 2>&1 || dpkg --purge --force-all srvdunapedido >/dev/null 2>&1 || true
  fi
}
cleanup() {
  [ -n "$server" ] && kill -9 "$server" 2>/dev/null
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  purge_package
  echo "DROP DATABASE;" | isql-fb -q -user "$DUNA_FB_USER" -password "$DUNA_FB_PASSWORD" "$location" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; [ -f "$work/stderr.log" ] && { echo "--- server stderr" >&2; cat "$work/stderr.log" >&2; }; exit 1; }

deb=$(cd "$src" && bash scripts/package --program="$program" 2>"$work/package.log" | tail -n1) || { cat "$work/package.log" >&2; fail "scripts/package"; }
[ -f "$deb" ] || fail "no package at $deb"

# lintian: no error (warnings of a package built outside a Debian source tree are not the point).
lintian --no-tag-display-limit "$deb" > "$work/lintian.log" 2>&1 || true
if grep -q '^E:' "$work/lintian.log"; then cat "$work/lintian.log" >&2; fail "lintian reports errors"; fi

# The unit's hardening, as systemd-analyze scores it.
dpkg-deb -x "$deb" "$work/unpacked"
score=$(systemd-analyze security --offline=true --no-pager "$work/unpacked/lib/systemd/system/srvdunapedido.service" 2>&1 |
  sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || fail "systemd-analyze gave no score"
awk -v s="$score" 'BEGIN { exit !(s <= 4.0) }' || fail "hardening score $score is above 4.0"

purge_package  # a leftover of an earlier run
DEBIAN_FRONTEND=noninteractive "${APT[@]}" install "$deb" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install"; }
grep -q "set \[DUNA1\] Database" "$work/install.log" || fail "the install does not say that a database must be set"

# Layout: the command, the links beside the program, the conffile, the user, the unit enabled.
[ "$(readlink -f /usr/sbin/srvdunapedido)" = /usr/lib/srvdunapedido/srvdunapedido ] || fail "/usr/sbin/srvdunapedido"
[ "$(readlink -f /usr/lib/srvdunapedido/srvdunapedido.ini)" = /etc/srvdunapedido/srvdunapedido.ini ] || fail "ini link"
[ "$(readlink -f /usr/lib/srvdunapedido/SRVERRO)" = /var/log/srvdunapedido ] || fail "SRVERRO link"
grep -qx /etc/srvdunapedido/srvdunapedido.ini /var/lib/dpkg/info/srvdunapedido.conffiles || fail "conffile"
[ "$(stat -c %U:%G:%a /etc/srvdunapedido/srvdunapedido.ini)" = root:srvdunapedido:640 ] || fail "INI owner/mode"
id -nG srvdunapedido | grep -qw firebird || fail "user srvdunapedido is not in group firebird"
[ -L /etc/systemd/system/multi-user.target.wants/srvdunapedido.service ] || fail "unit not enabled"
[ "$(/usr/sbin/srvdunapedido --version)" = "srvdunapedido $(dpkg-query -W -f='${Version}' srvdunapedido)" ] || fail "--version"

# A database with the demo rows on the test server, named in the installed INI.
{
  echo "CREATE DATABASE '$location' USER '$DUNA_FB_USER' PASSWORD '$DUNA_FB_PASSWORD' PAGE_SIZE 8192 DEFAULT CHARACTER SET WIN1252;"
  cat "$src/tests/fixtures/schema.sql" "$src/scripts/demo-data.sql"
  echo "COMMIT;"
} | isql-fb -q -b -ch UTF8 >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
https_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[SERVER]\nPorta=%s\nPortaHttps=%s\nEndereco=127.0.0.1\n[DUNA1]\nDatabase=%s\nUsuario=%s\nSenha=%s\n[IMPRESSAO]\nEspera=2\n' \
  "$port" "$https_port" "$location" "$DUNA_FB_USER" "$DUNA_FB_PASSWORD" > /etc/srvdunapedido/srvdunapedido.ini

# The environment a service gets, plus the sanitizer options of a sanitizer build's run.
service_env=(PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen CUPS_SERVER="${CUPS_SERVER:-}")
for v in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  [ -n "${!v:-}" ] && service_env+=("$v=${!v}")
done
as_service() { exec setpriv --reuid=srvdunapedido --regid=srvdunapedido --init-groups env -i "${service_env[@]}" "$@"; }
(as_service /usr/sbin/srvdunapedido --check) > "$work/check.log" 2>&1 || { cat "$work/check.log" >&2; fail "--check as the service user"; }
# It names the file the administrator edits, not the link beside the program.
grep -qF 'ok   config: "/etc/srvdunapedido/srvdunapedido.ini": every value reads as written' "$work/check.log" ||
  { cat "$work/check.log" >&2; fail "--check names the conffile"; }

# The service manager's notification socket, as systemd would give it.
python3 - "$work/notify" > "$work/notified" 2>/dev/null <<'PY' &
import socket, sys, os
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o777); s.settimeout(60)
print("bound", flush=True)
while True:
    print(s.recv(4096).decode(), flush=True)
PY
listener=$!
for _ in $(seq 1 100); do grep -q bound "$work/notified" 2>/dev/null && break; sleep 0.05; done
(as_service NOTIFY_SOCKET="$work/notify" /usr/sbin/srvdunapedido > /dev/null 2> "$work/stderr.log") &
server=$!
for _ in $(seq 1 300); do grep -q READY=1 "$work/notified" && break; sleep 0.05; done
grep -q READY=1 "$work/notified" || fail "no READY=1 from the program"
[ "$(ps -o user= -p "$server" | tr -d ' ')" = srvdunapedido ] || fail "not running as srvdunapedido"

base="http://127.0.0.1:$port"
reply=$(curl -sS "$base/forcavendas/postpedido" --data-urlencode pedidos@"$src/examples/pedidos.json" \
  --data-urlencode itens@"$src/examples/itens.json")
mapping=$(grep -o '"Result":"[A-Za-z0-9+/=]*"' <<< "$reply" | cut -d'"' -f4 | base64 -d 2>/dev/null || true)
grep -q '{"line0":\[1, [0-9]*\]}' <<< "$mapping" || fail "the order was not stored: $reply"
[ "$(curl -sS -o /dev/null -w '%{http_code}' "$base/health/")" = 200 ] || fail "health: $(curl -sS "$base/health/")"
# HTTPS: the certificate the server made for itself at its first start, where Debian
# keeps a service's state, its key readable by the service's user alone.
crt=/var/lib/srvdunapedido/srvdunapedido.crt key=/var/lib/srvdunapedido/srvdunapedido.key
[ "$(stat -c %U:%a "$key")" = srvdunapedido:600 ] || fail "key owner/mode: $(stat -c %U:%G:%a "$key" 2>&1)"
[ "$(stat -c %U "$crt")" = srvdunapedido ] || fail "certificate owner: $(stat -c %U:%G:%a "$crt" 2>&1)"
[ "$(readlink -f /usr/lib/srvdunapedido/srvdunapedido.key)" = "$key" ] || fail "key link"
[ "$(curl -sS --cacert "$crt" -o /dev/null -w '%{http_code}' "https://localhost:$https_port/")" = 200 ] || fail "HTTPS"
fingerprint=$(openssl x509 -noout -fingerprint -sha256 -in "$crt" | cut -d= -f2)
(as_service /usr/sbin/srvdunapedido --check) 2>&1 | grep -qF "SHA-256 $fingerprint" || fail "--check does not name the fingerprint"
kill -HUP "$server"
sleep 0.3
[ "$(curl -sS -o /dev/null -w '%{http_code}' "$base/")" = 200 ] || fail "SIGHUP ended the program"
kill -TERM "$server"
status=0
timeout 15 tail --pid="$server" -f /dev/null || fail "the program did not end on SIGTERM"
wait "$server" || status=$?
server=""
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
grep -q STOPPING=1 "$work/notified" || fail "no STOPPING=1"

DEBIAN_FRONTEND=noninteractive "${APT[@]}" purge srvdunapedido > "$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purge"; }
[ ! -e /usr/lib/srvdunapedido ] && [ ! -e /etc/srvdunapedido ] && [ ! -e /var/log/srvdunapedido ] || fail "files left after purge"
echo "package_install: $(basename "$deb") built, lint-free, hardening $score, installed, served an order, purged"
