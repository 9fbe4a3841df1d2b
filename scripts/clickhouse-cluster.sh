#!/bin/sh
# Starts or stops a throwaway ClickHouse cluster named chainjoin: three
# servers on 127.0.0.1, one shard each, that keep everything in FOLDER.
#   sh clickhouse-cluster.sh start FOLDER [PORT]   prints the shards' HOST:PORT
#   sh clickhouse-cluster.sh stop FOLDER
# The shards listen for the native protocol on PORT, PORT+1 and PORT+2
# (default 29000), for HTTP on PORT+100... and between themselves on
# PORT+200...; only the user "default", from 127.0.0.1 only, without password.
# Each server logs the queries it runs to its system.query_log, so that
# what each shard did of a query can be read back.
set -eu
command=${1:-}
folder=${2:-}
base=${3:-29000}
server=${CLICKHOUSE_SERVER:-clickhouse-server}
client=${CLICKHOUSE_CLIENT:-clickhouse-client}
if [ -z "$folder" ] || { [ "$command" != start ] && [ "$command" != stop ]; }; then
  echo "usage: sh clickhouse-cluster.sh start|stop FOLDER [PORT]" >&2
  exit 2
fi

shards() {
  for shard in 0 1 2; do
    echo "$shard $((base + shard))"
  done
}

write_config() {
  shard=$1
  port=$2
  dir="$folder/shard$shard"
  mkdir -p "$dir/data" "$dir/tmp" "$dir/user_files"
  {
    echo '<?xml version="1.0"?>'
    echo '<yandex>'
    echo "  <logger><level>warning</level><log>$dir/server.log</log>"
    echo "    <errorlog>$dir/error.log</errorlog><console>0</console></logger>"
    echo '  <listen_host>127.0.0.1</listen_host>'
    echo "  <tcp_port>$port</tcp_port>"
    echo "  <http_port>$((port + 100))</http_port>"
    echo "  <interserver_http_port>$((port + 200))</interserver_http_port>"
    echo '  <interserver_http_host>127.0.0.1</interserver_http_host>'
    echo "  <path>$dir/data/</path><tmp_path>$dir/tmp/</tmp_path>"
    echo "  <user_files_path>$dir/user_files/</user_files_path>"
    echo "  <format_schema_path>$dir/format_schemas/</format_schema_path>"
    echo '  <users_config>users.xml</users_config>'
    echo '  <default_profile>default</default_profile>'
    echo '  <default_database>default</default_database>'
    echo '  <mark_cache_size>268435456</mark_cache_size>'
    echo '  <query_log><database>system</database><table>query_log</table>'
    echo '    <flush_interval_milliseconds>1000</flush_interval_milliseconds></query_log>'
    echo '  <remote_servers><chainjoin>'
    shards | while read -r _ shard_port; do
      echo "    <shard><replica><host>127.0.0.1</host><port>$shard_port</port></replica></shard>"
    done
    echo '  </chainjoin></remote_servers>'
    echo '</yandex>'
  } >"$dir/config.xml"
  cat >"$dir/users.xml" <<'USERS'
<?xml version="1.0"?>
<yandex>
  <profiles><default><log_queries>1</log_queries></default></profiles>
  <users><default><password></password><networks><ip>127.0.0.1</ip></networks>
    <profile>default</profile><quota>default</quota></default></users>
  <quotas><default></default></quotas>
</yandex>
USERS
}

# Exits unless the server that answers on `port` is the one of `dir`.
answers_as() {
  dir=$1
  port=$2
  [ -f "$dir/server.pid" ] && kill -0 "$(cat "$dir/server.pid")" 2>/dev/null &&
    "$client" --host 127.0.0.1 --port "$port" --query "SELECT 1" >/dev/null 2>&1
}

start() {
  mkdir -p "$folder"
  # A server already on a port would answer for a shard that failed to start.
  shards | while read -r shard port; do
    if "$client" --host 127.0.0.1 --port "$port" --query "SELECT 1" >/dev/null 2>&1; then
      echo "port $port is in use by another server; give another PORT" >&2
      exit 1
    fi
  done
  shards | while read -r shard port; do
    write_config "$shard" "$port"
    dir="$folder/shard$shard"
    "$server" --config-file="$dir/config.xml" --pid-file="$dir/server.pid" --daemon
  done
  shards | while read -r shard port; do
    tries=0
    until answers_as "$folder/shard$shard" "$port"; do
      tries=$((tries + 1))
      if [ "$tries" -gt 150 ]; then
        echo "shard $shard did not start; see $folder/shard$shard/error.log" >&2
        exit 1
      fi
      sleep 0.2
    done
    echo "127.0.0.1:$port"
  done
}

stop() {
  shards | while read -r shard _; do
    pidfile="$folder/shard$shard/server.pid"
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || continue
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 100 ]; do
      tries=$((tries + 1))
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
}

"$command"
