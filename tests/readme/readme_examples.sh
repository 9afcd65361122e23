#!/usr/bin/env bash
# Runs every curl example of README.md, as the README writes it, against the server on
# a database with the demo rows (on the test Firebird server, printing to the test
# CUPS). Each request must get a 2xx reply; a few replies are checked further.
#   readme_examples.sh SOURCE_DIR SERVER_BINARY
set -euo pipefail
src=${1:?source folder}
binary=${2:?server binary}
: "${DUNA_FB_HOST:?start the tests with scripts/test}"

work=$(mktemp -d /tmp/duna-readme.XXXXXX)
db="$DUNA_FB_DATA/readme-$$-$RANDOM.fdb"
location="$DUNA_FB_HOST/$DUNA_FB_PORT:$db"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  echo "DROP DATABASE;" | isql-fb -q -user "$DUNA_FB_USER" -password "$DUNA_FB_PASSWORD" "$location" >/dev/null 2>&1 || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

{
  echo "CREATE DATABASE '$location' USER '$DUNA_FB_USER' PASSWORD '$DUNA_FB_PASSWORD' PAGE_SIZE 8192 DEFAULT CHARACTER SET WIN1252;"
  cat "$src/tests/fixtures/schema.sql" "$src/scripts/demo-data.sql"
  echo "COMMIT;"
} | isql-fb -q -b -ch UTF8 >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cp "$binary" "$work/srvdunapedido"
printf '[SERVER]\r\nPorta=%s\r\n[DUNA1]\r\nDatabase=%s\r\nUsuario=%s\r\nSenha=%s\r\n[IMPRESSAO]\r\nEspera=2\r\n' \
  "$port" "$location" "$DUNA_FB_USER" "$DUNA_FB_PASSWORD" > "$work/srvdunapedido.ini"
QT_QPA_PLATFORM=offscreen "$work/srvdunapedido" 2>"$work/stderr.log" &
server=$!
for _ in $(seq 1 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

# The README's sh blocks that send requests, each run as written from the source folder,
# with curl sent to this server's port.
blocks=$(awk '/^```sh$/ { inb = 1; block = ""; next }
              /^```$/ && inb { inb = 0; if (block ~ /curl /) printf "%s\0", block; next }
              inb { block = block $0 "\n" }' "$src/README.md" | tr '\0' '\036')
export port work
curl() {
  local args=() a status
  for a in "$@"; do args+=("${a//localhost:8080/127.0.0.1:$port}"); done
  status=$(command curl -sS -o "$work/body" -w '%{http_code}' "${args[@]}") || status=000
  echo "$status" >> "$work/statuses"
  if [[ "$status" != 2* ]]; then
    echo "FAILED: HTTP $status for: curl ${args[*]}" >&2
    echo 1 >> "$work/failed"
  fi
  cat "$work/body"
  cat "$work/body" >> "$work/replies"
  echo >> "$work/replies"
}
export -f curl
IFS=$'\036' read -r -d '' -a list <<< "$blocks" || true
cd "$src"
for block in "${list[@]}"; do
  [ -n "${block//[$'\n ']/}" ] || continue
  (cd "$work" && ln -sfn "$src/examples" examples && bash -euo pipefail -c "$block") >/dev/null ||
    { echo "FAILED: a README block ended with an error:" >&2; echo "$block" >&2; echo 1 >> "$work/failed"; }
done

replies=$(cat "$work/replies" 2>/dev/null || true)
n=$(wc -l < "$work/statuses" 2>/dev/null || echo 0)
check() { # TEXT DESCRIPTION
  if ! grep -qF -- "$1" <<< "$replies"; then echo "FAILED: no reply $2 ($1)" >&2; echo 1 >> "$work/failed"; fi
}
[ "$n" -ge 20 ] || { echo "FAILED: only $n README requests ran" >&2; echo 1 >> "$work/failed"; }
check '"status":"ok"' 'from the health path says all is well'
check 'srvdunapedido_orders_stored_total 1' 'from the metrics path counts the order'
check "$(printf 'TdtmSrvRDW.dbRDW' | base64)" 'lists the pooler (Base64)'
# postpedido's Result: Base64 of the dataset text that maps handheld code 1 to the stored code.
mapped=$(grep -o '"Result":"[A-Za-z0-9+/=]*"' <<< "$replies" | cut -d'"' -f4 | while read -r r; do
  printf '%s' "$r" | base64 -d 2>/dev/null; echo; done | grep -c '{"line0":\[1, [0-9]*\]}' || true)
[ "$mapped" = 1 ] || { echo "FAILED: postpedido's Result maps no order" >&2; echo 1 >> "$work/failed"; }
# The order is in the database, and table 5's items went to the kitchen.
stored=$(echo "SET HEADING OFF; SELECT COUNT(*) FROM OSPEITEM; SELECT COUNT(*) FROM MESA_ITEM WHERE COD_MESA = 5 AND IMPRIMIR = 'S';" |
  isql-fb -q -user "$DUNA_FB_USER" -password "$DUNA_FB_PASSWORD" "$location" | tr -s ' \n' ' ')
[ "$stored" = " 2 0 " ] || { echo "FAILED: items stored / table 5 pending: '$stored' (want 2 0)" >&2; echo 1 >> "$work/failed"; }

if [ -s "$work/failed" ]; then
  echo "--- server stderr" >&2; cat "$work/stderr.log" >&2
  exit 1
fi
echo "readme_examples: $n requests of README.md answered as expected"
