#!/usr/bin/env bash
# Builds and runs the handheld-sized order benchmark against a private Firebird server.
exec bash "$(dirname "$0")/run_db_orders.sh" bench_handheld_orders
