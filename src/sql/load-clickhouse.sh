#!/bin/sh
# Loads the tables into a ClickHouse cluster named chainjoin, so that every
# shard joins a share of the rows: creates the tables on every shard
# (load-clickhouse.sql), loads the first query table's data files into the
# shards in turn, and every other table's data files into every shard, as
# each shard looks rows up in them whole. Up to CHAINJOIN_LOAD_JOBS (4)
# inserts run at once. Give one HOST:PORT (native protocol) for each shard
# of the cluster, and with --database DB the database to hold the tables
# (letters, digits and _; made where missing; "default" otherwise). The
# client takes its user and password from its own configuration.
#   sh load-clickhouse.sh --database db 127.0.0.1:9000 127.0.0.1:9001 127.0.0.1:9002
# Then run query-clickhouse.sql on any shard:
#   clickhouse-client --host 127.0.0.1 --port 9000 --database db --multiquery < query-clickhouse.sql
set -eu
cd "$(dirname "$0")"
client=${CLICKHOUSE_CLIENT:-clickhouse-client}
jobs=${CHAINJOIN_LOAD_JOBS:-4}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
database=default
if [ "${1:-}" = --database ] && [ $# -ge 2 ]; then
  database=$2
  shift 2
fi
case "$database" in
  "" | *[!A-Za-z0-9_]*)
    echo "load-clickhouse.sh: a database's name is letters, digits and _" >&2
    exit 2
    ;;
esac
if [ $# -lt 1 ]; then
  echo "usage: sh load-clickhouse.sh [--database DB] HOST:PORT [HOST:PORT ...]" >&2
  exit 2
fi
run() {
  address=$1
  shift
  "$client" --host "${address%:*}" --port "${address##*:}" "$@"
}
# A server outside the cluster would hold rows that the query never reads.
shards=$(run "$1" --query "SELECT uniqExact(shard_num) FROM system.clusters WHERE cluster = 'chainjoin'")
if [ "$shards" != $# ]; then
  echo "load-clickhouse.sh: the cluster chainjoin has $shards shards; give one HOST:PORT for each" >&2
  exit 1
fi
for shard in "$@"; do
  run "$shard" --query "CREATE DATABASE IF NOT EXISTS \`$database\`"
  run "$shard" --database "$database" --multiquery < load-clickhouse.sql
done
shared=0
pids=
status=0
# Waits for the oldest insert still running.
wait_oldest() {
  set -- $pids
  wait "$1" || status=1
  shift
  pids=$*
}
# insert SHARD TABLE FILE: loads FILE into TABLE on SHARD, once fewer than
# $jobs inserts run.
insert() {
  set -- "$1" "$2" "$3" $pids
  if [ $# -ge $((jobs + 3)) ]; then
    wait_oldest
  fi
  run "$1" --database "$database" --format_csv_allow_single_quotes=0 \
    --query "INSERT INTO $2 FORMAT CSV" < "$3" &
  pids="$pids $!"
}
# share FILE SHARD...: loads FILE into the next shard's share of the first table.
share() {
  file=$1
  shift
  skip=$((shared % $#))
  while [ "$skip" -gt 0 ]; do
    shift
    skip=$((skip - 1))
  done
  insert "$1" chainjoin_share "$file"
  shared=$((shared + 1))
}
# whole TABLE FILE SHARD...: loads FILE into TABLE on every shard.
whole() {
  table=$1
  file=$2
  shift 2
  for shard in "$@"; do
    insert "$shard" "$table" "$file"
  done
}
# chainjoin-sql puts a share or whole line here for each data file.
for pid in $pids; do
  wait "$pid" || status=1
done
exit "$status"
