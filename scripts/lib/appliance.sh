# A whole simulated appliance in a private host root, for scripts/demo and scripts/soak (sourced, not run).
# The caller sets `build` (a build folder) and `prefix` (the name on its progress lines), then calls
# appliance_start, and appliance_release for each release. Everything started is stopped, and the host
# root removed, by the EXIT trap this installs (TOLVANE_DEMO_KEEP=1 keeps the host root).

case "$build" in
  /*) ;;
  *) build="$PWD/$build" ;;
esac
agent="$build/agent/tolvane-agent"
sim_bin="$build/sim/bin"
for program in "$agent" "$sim_bin/tolvane-scm" "$sim_bin/tolvane-control-plane-sim" "$sim_bin/wslc"; do
  if [ ! -x "$program" ]; then
    echo "$prefix: $program is not built (run scripts/setup first)" >&2
    exit 1
  fi
done

host="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-$prefix.XXXXXX")"
export TOLVANE_HOST_ROOT="$host"
export PATH="$sim_bin:$PATH"
config="$host/agent.json"
cp_dir="$host/cp"
proxy_dir="$host/proxy"
state_dir="$host/agent/state"
scm_log="$host/scm/logs"
started=$SECONDS
services=()
pids=()
messages=0

# --- progress, failure and clean-up ---------------------------------------------------------------

say() { printf '%s [%4ds] %s\n' "$prefix" $((SECONDS - started)) "$*"; }

# The logs that explain a failure: their last lines, then the exit.
fail() {
  local why="$1"
  shift
  printf '%s [%4ds] FAILED: %s\n' "$prefix" $((SECONDS - started)) "$why" >&2
  local log
  for log in "$@"; do
    if [ -s "$log" ]; then
      echo "---- last lines of ${log#"$host"/} ----" >&2
      tail -n 25 "$log" >&2
    fi
  done
  exit 1
}

appliance_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local name pid
  for name in "${services[@]}"; do
    tolvane-scm delete "$name" >/dev/null 2>&1 || true
    tolvane-scm stop "$name" >/dev/null 2>&1 || true
  done
  for name in "${services[@]}"; do
    for _ in $(seq 1 200); do
      case "$(tolvane-scm query "$name" 2>/dev/null)" in
        *'"STOPPED"'* | '') break ;;
      esac
      sleep 0.1
    done
  done
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  # The containers are processes of the wslc simulator: a simulated reboot ends every one of them.
  wslc-sim reboot >/dev/null 2>&1 || true
  if [ "${TOLVANE_DEMO_KEEP:-}" = 1 ]; then
    echo "$prefix: host root kept at $host"
  else
    # The service manager's monitors write their last records a moment after their service has stopped.
    for _ in $(seq 1 50); do
      rm -rf "$host" 2>/dev/null || true
      [ -e "$host" ] || break
      sleep 0.1
    done
  fi
  exit "$status"
}
trap appliance_cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The phase word of the operation of command $1 (empty before it is admitted).
phase_of() {
  sqlite3 -cmd '.timeout 2000' "$host/agent/state.db" \
    "SELECT phase FROM operations WHERE appliance = 'demo-1' AND command = '$1'" 2>/dev/null
}
completed() { [ "$(phase_of "$1")" = completed ]; }

# What the ingress answers for the appliance's host name: "200 app-a".
ask_ingress() {
  curl -sS --max-time 5 -H 'Host: shop.demo' -o /dev/null -w '%{http_code} %header{x-tolvane-slot}' \
    "http://127.0.0.1:$public_port/" 2>/dev/null || echo failed
}
serves() { [ "$(ask_ingress)" = "200 $1" ]; }

# The resident set of process $1 in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
service_pid() { tolvane-scm query "$1" 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin).get("pid", 0))'; }
# The proxy's worker: the child of the proxy service that runs `proxy-worker`.
proxy_worker_pid() {
  local parent
  parent="$(service_pid TolvaneProxy)"
  pgrep -P "$parent" -f proxy-worker | head -n 1
}

# --- the appliance --------------------------------------------------------------------------------

# Queues a command (protobuf text of a CommandEnvelope body, with id $1) for the simulator to send on the
# agent's open command stream.
appliance_send() {
  local id=$1 body=$2
  messages=$((messages + 1))
  local name
  name=$(printf '%04d' "$messages")
  printf 'correlation_id: "corr-%s" command { id: "%s" %s }\n' "$id" "$id" "$body" >"$cp_dir/outbox/$name.tmp"
  mv "$cp_dir/outbox/$name.tmp" "$cp_dir/outbox/$name.txt"
}

# The app's metrics token, drawn afresh for each run.
metrics_token="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
# The first release: the app (its metrics token and port set), PostgreSQL, Valkey, a domain with an HTTP
# route on the public port.
first_release_body() {
  cat <<EOF
submit_release {
  appliance_name: "demo-1"
  commands { create_app { appliance_name: "demo-1" app_name: "shop" } }
  commands { add_service { app_path: "shop/web" image: "registry.demo/shop/web:1" replicas: 1
                           ports { container_port: 8080 protocol: 1 } health_check { http { port: 8080 } } } }
  commands { create_database { name: "postgres" appliance_name: "demo-1" engine: "postgres" version: "15"
                               image: "postgres:15" } }
  commands { create_database { name: "valkey" appliance_name: "demo-1" engine: "valkey" version: "8"
                               image: "valkey/valkey:8" } }
  commands { set_config { service_path: "shop/web" env { key: "METRICS_TOKEN" value: "$metrics_token" }
                          env { key: "PORT" value: "8080" } } }
  commands { add_domain { appliance_name: "demo-1" hostname: "shop.demo" tls { mode: 3 } } }
  commands { add_domain_route { appliance_name: "demo-1" hostname: "shop.demo"
                                http { path_prefix: "/" service_path: "shop/web" target_port: 8080
                                       listen_port: $public_port tls_mode: 1 } } }
}
EOF
}
# A release of the app at image $1, the rest as installed: the candidate slot takes over.
image_release_body() {
  printf 'update_service { app_path: "shop" service_name: "web" image: "%s" replicas: 1 %s }' "$1" \
    'ports { container_port: 8080 protocol: 1 } health_check { http { port: 8080 } }'
}

# 1. The control-plane simulator, its cluster CA and a join token.
appliance_start_control_plane() {
  public_port=$(free_port)
  probe_port=$(free_port)
  tunnel_port=$(free_port)
  slot_a_port=$(free_port)
  slot_b_port=$(free_port)
  mkdir -p "$cp_dir"
  # Event batches are acknowledged with their cursor.
  echo '{"push_events": {"mode": "echo"}}' >"$cp_dir/script.json"
  tolvane-control-plane-sim --dir "$cp_dir" >"$cp_dir/log" 2>&1 &
  pids+=($!)
  wait_for 60 test -s "$cp_dir/port" || fail "the control-plane simulator did not start" "$cp_dir/log"
  endpoint="https://127.0.0.1:$(cat "$cp_dir/port")"
  echo "demo-join-token" >"$host/token"
}

# 2. The configuration (init-config's, with the paths moved into the host root), the images of the
# simulated registry, and the two services under the service-control stand-in.
appliance_install() {
  "$agent" init-config "$config" >"$host/init-config.log" 2>&1 || fail "init-config failed" "$host/init-config.log"
  python3 - "$config" "$host" "$endpoint" "$public_port" "$probe_port" "$tunnel_port" "$slot_a_port" \
    "$slot_b_port" <<'EOF'
import json, sys
path, host, endpoint, public, probe, tunnel, slot_a, slot_b = sys.argv[1:]
config = json.load(open(path))
config.update({
    "appliance": "demo-1",
    "endpoint": endpoint,
    "tls_domain": "cp.tolvane.test",
    # The Windows host's paths, moved into the host root.
    "credentials": f"{host}/agent/identity.json",
    "database": f"{host}/agent/state.db",
    "state_dir": f"{host}/agent/state",
    "proxy_state_dir": f"{host}/proxy",
    "route_path": f"{host}/agent/state/proxy/dynamic/appliance.yaml",
    "route_probe_url": f"http://127.0.0.1:{probe}/readyz",
    "slot_probe_ports": [int(slot_a), int(slot_b)],
    # Ports that need no root: the release's route listens on the public one.
    "allowed_ingress_ports": [int(public)],
    "ingress": {"ports": [int(public)], "probe_port": int(probe), "tunnel_port": int(tunnel),
                "bind_addresses": ["127.0.0.1"], "mdns_interfaces": []},
})
json.dump(config, open(path, "w"), indent=2)
EOF
  mkdir -p "$state_dir" "$proxy_dir" "$host/wslc"
  # Two builds of the app (the second one ready 1.5 s after its start), PostgreSQL 15 and Valkey 8.
  python3 - "$host/wslc/catalogue.json" <<'EOF'
import json, sys
def image(kind, repo, digit, **rest):
    digest = "sha256:" + digit * 64
    return dict(kind=kind, digest=digest, repo_digests=[f"{repo}@{digest}"], **rest)
json.dump({"images": {
    "registry.demo/shop/web:1": image("app", "registry.demo/shop/web", "a", behaviour="ready"),
    "registry.demo/shop/web:2": image("app", "registry.demo/shop/web", "e", behaviour="ready-after:1500"),
    "docker.io/library/postgres:15": image("postgres", "postgres", "b", version="postgres (PostgreSQL) 15.14"),
    "docker.io/valkey/valkey:8": image("valkey", "valkey/valkey", "d"),
}}, open(sys.argv[1], "w"), indent=1)
EOF
  install_service TolvaneProxy "\"$agent\" proxy-service \"$proxy_dir\""
  wait_for 60 test -e "$proxy_dir/proxy-applied.json" ||
    fail "the proxy service did not come up" "$scm_log/tolvaneproxy.log"
  install_service TolvaneAgent "\"$agent\" service \"$config\""
  wait_for 60 test -S "$host/pipe/tolvane-control" ||
    fail "the agent service did not serve its local pipe" "$scm_log/tolvaneagent.log" "$state_dir/agent.log"
}
install_service() {
  local name=$1 command=$2
  tolvane-scm create "$name" binPath= "$command" start= demand >/dev/null || fail "cannot create $name"
  services+=("$name")
  tolvane-scm start "$name" >/dev/null || fail "cannot start $name" "$scm_log/${name,,}.log"
}

# 3. The enrollment with the token, as a local setup does it: the marker first, so that the running
# agent provisions the appliance (its database credential, the proxy's state) once the bundle is there.
appliance_enroll() {
  cat >"$host/enrollment.json" <<EOF
{"endpoint": "$endpoint", "tls_domain": "cp.tolvane.test", "token_file": "$host/token",
 "dns_ip": "10.0.0.2", "ca_file": "$cp_dir/ca.pem"}
EOF
  : >"$state_dir/setup-in-progress"
  "$agent" enroll "$config" "$host/enrollment.json" >"$host/enroll.log" 2>&1 ||
    fail "enrollment failed" "$host/enroll.log"
  wait_for 120 grep -q '"call":"CommandChannel"' "$cp_dir/received.jsonl" ||
    fail "the agent did not open its command stream" "$state_dir/agent.log" "$scm_log/tolvaneagent.log"
  node_id="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["node_id"])' "$host/agent/identity.json")"
}

# 3. The enrollment as the console makes it: a Setup call on the agent's local pipe with the join token,
# the simulator's endpoint and CA; the agent writes its configuration, enrolls, provisions and starts.
appliance_setup() {
  local request="$host/setup-request.bin"
  scripts/lib/setup_request.py "$host/token" "$endpoint" "$cp_dir/ca.pem" demo-1 10.0.0.2 |
    protoc --encode=tolvane.local.v1.SetupRequest -I local-api/proto tolvane/local/v1/control.proto \
      >"$request" || fail "cannot encode the Setup request"
  setup_answer="$(/usr/bin/python3 local-api/tests/clients/grpc_calls.py --json "$host/pipe/tolvane-control" \
    /tolvane.local.v1.Control/Setup 120 "$request" 2>"$host/setup.err")" ||
    fail "Setup failed: $(cat "$host/setup.err")" "$state_dir/agent.log"
  wait_for 120 grep -q '"call":"CommandChannel"' "$cp_dir/received.jsonl" ||
    fail "the agent did not open its command stream" "$state_dir/agent.log" "$scm_log/tolvaneagent.log"
  node_id="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["node_id"])' "$host/agent/identity.json")"
}

# Sends release $1 (its body $2) and waits up to $3 seconds for it to complete.
appliance_release() {
  local id=$1 body=$2 limit=$3
  appliance_send "$id" "$body"
  wait_for "$limit" completed "$id" ||
    fail "release $id did not complete (it stands in \"$(phase_of "$id")\")" "$state_dir/agent.log"
}
