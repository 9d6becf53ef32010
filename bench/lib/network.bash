# A real network between client and server, on one machine: sourced by the
# benchmarks that need latency and a rate limit (bench/network, bench/delta).
#
# Everything happens in a private network namespace, on its loopback device:
#   client ──► delay-proxy (listen address) ──► server (upstream address)
# The proxy (tools/delay-proxy) adds the one-way delay to every connection's
# set-up and to its data in both directions; tc limits the rate of the
# proxy↔server hop with a token bucket (tbf) per direction, keyed on the
# server's port, so the client↔proxy hop carries each byte once more without
# being counted twice.
#
#   source bench/lib/network.bash
#   kest_net_enter "$0" "$@"                 # first line that matters: re-runs the script in a new namespace
#   kest_net_limit 100 9081                  # Mbit/s, server port
#   kest_net_proxy_start PROXY 127.0.0.1:9080 127.0.0.3:9081 20 LOGFILE
#   ...                                      # clients talk to 127.0.0.1:9080
#   kest_net_proxy_stop
# Defaults for scripts that take them from the environment:
#   KEST_NET_DELAY_MS (20), KEST_NET_RATE_MBIT (100).

KEST_NET_DELAY_MS=${KEST_NET_DELAY_MS:-20}
KEST_NET_RATE_MBIT=${KEST_NET_RATE_MBIT:-100}
KEST_NET_PROXY_PID=""

# kest_net_enter SCRIPT [ARGS...]: runs SCRIPT again inside a new network
# namespace (only loopback, nothing else answers there) and exits with its
# status; inside the namespace it brings loopback up and returns.
kest_net_enter() {
  if [ -z "${KEST_IN_NETNS:-}" ]; then
    local script=$1
    shift
    if unshare --net true 2>/dev/null; then
      exec env KEST_IN_NETNS=1 unshare --net bash "$script" "$@"
    fi
    echo "network: cannot make a network namespace (needs root or user namespaces)" >&2
    exit 1
  fi
  ip link set lo up
}

# kest_net_limit RATE_MBIT SERVER_PORT: limits traffic from and to SERVER_PORT
# on loopback to RATE_MBIT megabits a second in each direction; all other
# loopback traffic passes unlimited. The bucket holds 64 KiB (a burst of one
# TCP send), the queue up to 100 ms of traffic, as a broadband line's does.
kest_net_limit() {
  local rate=$1 port=$2
  # A link's frame size: a 64 KiB loopback frame that is not a GSO batch would
  # never fit the bucket and be dropped for good.
  ip link set lo mtu 1500
  tc qdisc del dev lo root 2>/dev/null || true
  tc qdisc add dev lo root handle 1: htb default 30
  local class
  for class in 10 20 30; do
    tc class add dev lo parent 1: classid 1:$class htb rate 100gbit quantum 60000
  done
  tc qdisc add dev lo parent 1:10 handle 10: tbf rate "${rate}mbit" burst 64kb latency 100ms
  tc qdisc add dev lo parent 1:20 handle 20: tbf rate "${rate}mbit" burst 64kb latency 100ms
  tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport "$port" 0xffff flowid 1:10
  tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport "$port" 0xffff flowid 1:20
}

# kest_net_unlimit: takes the rate limit away.
kest_net_unlimit() { tc qdisc del dev lo root 2>/dev/null || true; }

# kest_net_proxy_start PROXY LISTEN UPSTREAM DELAY_MS LOGFILE: starts the delay
# proxy in the background and waits until it accepts connections.
kest_net_proxy_start() {
  local proxy=$1 listen=$2 upstream=$3 delay=$4 log=$5
  kest_net_proxy_stop
  "$proxy" --listen "$listen" --upstream "$upstream" --delay-ms "$delay" >"$log" 2>&1 &
  KEST_NET_PROXY_PID=$!
  local _
  for _ in $(seq 200); do
    grep -q '^delay-proxy ready' "$log" 2>/dev/null && return 0
    kill -0 "$KEST_NET_PROXY_PID" 2>/dev/null || break
    sleep 0.02
  done
  echo "network: delay-proxy did not start: $(cat "$log")" >&2
  return 1
}

kest_net_proxy_stop() {
  if [ -n "$KEST_NET_PROXY_PID" ]; then
    kill "$KEST_NET_PROXY_PID" 2>/dev/null || true
    wait "$KEST_NET_PROXY_PID" 2>/dev/null || true
    KEST_NET_PROXY_PID=""
  fi
}
