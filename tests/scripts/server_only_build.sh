#!/usr/bin/env bash
# The build of scripts/run (scripts/build --server): configured as it configures a fresh
# build/, with the packages of the tests and benchmarks made unfindable, the server's
# target must configure and must compile nothing of tests/ or bench/.
#   server_only_build.sh SOURCE_DIR
set -euo pipefail
src=${1:?source dir}
tmp=$(mktemp -d /tmp/duna-server-only.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

grep -q 'scripts/build --server' "$src/scripts/run" || { echo "scripts/run does not build the server alone" >&2; exit 1; }
grep -qx 'bash scripts/setup' "$src/scripts/run" || { echo "scripts/run installs more than the server needs" >&2; exit 1; }

# What scripts/build --server runs on a fresh build/, with CMAKE_DISABLE_FIND_PACKAGE_*:
# a find_package of a test package that is reached fails as if it were not installed.
args=$(sed -n 's/^ *cmake -S \. -B build "\${GEN\[@\]}" \(.*-DDUNA_BUILD_TESTS=OFF.*\)$/\1/p' "$src/scripts/build")
[ -n "$args" ] || { echo "scripts/build --server configures no build without tests" >&2; exit 1; }
# shellcheck disable=SC2086
cmake -S "$src" -B "$tmp" -G Ninja $args \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log" >&2; echo "the server alone does not configure without the test packages" >&2; exit 1; }

commands=$(ninja -C "$tmp" -t commands srvdunapedido)
echo "$commands" | grep -q 'src/host/main.cpp' || { echo "the target does not build the server" >&2; exit 1; }
if echo "$commands" | grep -E "$src/(tests|bench)/" >&2; then
  echo "the server's build compiles tests or benchmarks (above)" >&2
  exit 1
fi
if ninja -C "$tmp" -t targets all | grep -qE '^(tests|bench)/'; then
  echo "the server-only build/ has test or benchmark targets" >&2
  exit 1
fi
echo "server-only build: $(echo "$commands" | grep -c ' -c ') compiles, none of tests/ or bench/"
