#!/usr/bin/env bash
# Builds and runs the change batch benchmark against a private Firebird server.
exec bash "$(dirname "$0")/run_db_orders.sh" bench_apply_updates
