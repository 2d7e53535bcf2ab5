#!/usr/bin/env bash
# The main job on the local default: sets the project up, starts the local backend
# (seeded with a small fleet), the simulated mediator and the local Fly Machines API,
# shows the pending top-ups, runs `python -m tarv_dedivo.jobs.galvorn` against them,
# shows the top-ups again and stops the services. Nothing outside this machine is used.
#
# Extra arguments go to the job, e.g. `bash scripts/demo.sh --esco north`.
# The fleet is tests/rig/demo_fleet.json.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
python=.venv/bin/python
fleet=tests/rig/demo_fleet.json

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Two free local ports, one for the mediator and one for the Fly API.
read -r mediator_port fly_port < <("$python" - <<'EOF'
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))
EOF
)

# One seed file per service, taken from the fleet; Fly machines point at the mediator.
"$python" - "$fleet" "$work" "$mediator_port" <<'EOF'
import json, sys
fleet_file, work, mediator_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(fleet_file) as f:
    fleet = json.load(f)
machines = [dict(m, port=mediator_port) for m in fleet["fly"]["machines"]]
for name, content in (
    ("backend.json", fleet["backend"]),
    ("mediator.json", fleet["mediator"]),
    ("fly.json", {fleet["fly"]["app"]: machines}),
    ("fly_app", fleet["fly"]["app"]),
):
    with open(f"{work}/{name}", "w") as out:
        out.write(content if isinstance(content, str) else json.dumps(content))
EOF

wait_for() {  # wait_for FILE TEXT PID: until the service prints TEXT, or fails
    local i
    for i in $(seq 1 300); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || { echo "service failed to start:" >&2; cat "$1" "$1.err" >&2; exit 1; }
        sleep 0.1
    done
    echo "service did not start in time: $1" >&2
    exit 1
}

fly_token=demo-fly-token
"$python" -m tests.rig.backend --port 0 --seed "$work/backend.json" >"$work/backend.out" 2>"$work/backend.out.err" &
pids+=($!)
wait_for "$work/backend.out" PUBLIC_BACKEND_ROLE_KEY= "${pids[-1]}"
"$python" -m tests.rig.mediator --port "$mediator_port" --meters "$work/mediator.json" \
    >"$work/mediator.out" 2>"$work/mediator.out.err" &
pids+=($!)
wait_for "$work/mediator.out" "listening" "${pids[-1]}"
"$python" -m tests.rig.fly --port "$fly_port" --token "$fly_token" --machines "$work/fly.json" \
    >"$work/fly.out" 2>"$work/fly.out.err" &
pids+=($!)
wait_for "$work/fly.out" "listening" "${pids[-1]}"

# The job's environment: the backend's own lines, then the adapter's settings.
job_env=()
while IFS= read -r line; do
    job_env+=("$line")
done <"$work/backend.out"
job_env+=(
    "TARV_DEDIVO_ADAPTER=fly"
    "FLY_API_HOSTNAME=http://127.0.0.1:$fly_port"
    "FLY_API_TOKEN=$fly_token"
    "FLY_APP_NAME=$(cat "$work/fly_app")"
    "MAX_PARALLEL_JOBS=${MAX_PARALLEL_JOBS:-5}"
)

show_topups() {
    echo
    echo "== topups $1 =="
    env "${job_env[@]}" "$python" - <<'EOF'
import os
import httpx
response = httpx.get(
    os.environ["SUPABASE_URL"] + "/rest/v1/topups",
    params={"select": "id,status,notes,used_at,meters(serial)", "order": "id"},
    headers={
        "apikey": os.environ["SUPABASE_ANON_KEY"],
        "Authorization": "Bearer " + os.environ["PUBLIC_BACKEND_ROLE_KEY"],
        "Accept-Profile": "tenvar",
    },
)
response.raise_for_status()
print(f"{'id':<10} {'meter':<14} {'status':<18} {'used_at':<27} notes")
for row in response.json():
    serial = (row.get("meters") or {}).get("serial") or "-"
    print(f"{row['id']:<10} {serial:<14} {row['status'] or '-':<18} {row['used_at'] or '-':<27} {row['notes'] or ''}")
EOF
    echo
}

show_topups "before"
echo "== python -m tarv_dedivo.jobs.galvorn $* =="
status=0
env -u ENV "${job_env[@]}" "$python" -m tarv_dedivo.jobs.galvorn "$@" || status=$?
echo "(exit status $status)"
show_topups "after"
exit "$status"
