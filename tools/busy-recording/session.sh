#!/usr/bin/env bash
# Runs inside: xvfb-run -a -s "-screen 0 1280x1024x24" scripts/media-stack bash session.sh (record calls it)
# Test microphone (1 kHz through a virtual source), the installed application against the
# stand-in played by the test driver, then "Varnow Audio Mix" and the microphone recorded.
#   env: REC_OUT (folder, holding tone-1k.wav), REC_SECONDS (recording length), REC_PREFIX (installed prefix),
#        REC_TSREC (optional: a recorder that stamps each buffer with the graph's time, run on
#        the mix beside pw-record, writing mix-ts.f32 and mix-ts.idx)
set -u
out=${REC_OUT:-/tmp/rec-out}
seconds=${REC_SECONDS:-1210}
prefix=${REC_PREFIX:-/opt/hostvrn-rec}
repo=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out/shots"
log() { echo "$(date -u +%T) $(python3 -c 'import time;print("%.3f"%time.monotonic())') $*" >>"$out/session.log"; }
node_id() { # node_id NODE_NAME_OR_DESCRIPTION
    pw-dump 2>/dev/null | python3 -c '
import json,sys
for o in json.load(sys.stdin):
    p=(o.get("info") or {}).get("props") or {}
    if o.get("type")=="PipeWire:Interface:Node" and sys.argv[1] in (p.get("node.name"),p.get("node.description")):
        print(o["id"], p.get("node.name"), p.get("media.class"), p.get("audio.channels")); break' "$1"
}
# CPU time (clock ticks) of the application (the process named hostvrn under the session)
# and of the engine processes under it: "OWN ENGINE".
cpu_ticks() {
    python3 - "$app" <<'PY'
import os, sys
def stat(pid):
    try:
        text = open(f"/proc/{pid}/stat").read()
    except OSError:
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return name, int(fields[1]), int(fields[11]) + int(fields[12])
procs = {int(p): s for p in os.listdir("/proc") if p.isdigit() for s in [stat(p)] if s}
def below(root):
    out, todo = [], [root]
    while todo:
        parent = todo.pop()
        kids = [p for p, s in procs.items() if s[1] == parent]
        out += kids
        todo += kids
    return out
apps = [p for p in below(int(sys.argv[1])) if procs[p][0] == "hostvrn"]
own = sum(procs[p][2] for p in apps)
engine = sum(procs[q][2] for p in apps for q in below(p) if procs[q][0] != "hostvrn")
print(own, engine)
PY
}
pids=()
stop_app() { # SIGTERM to the application itself (its launcher waits for it)
    local si h
    for si in $(pgrep -P "$app" -f hostvrn-stand-in); do
        for h in $(pgrep -P "$si" -x hostvrn); do log "TERM application $h"; kill -TERM "$h"; done
    done
}
app=0
cleanup() {
    log "cleanup"
    [ "$app" -eq 0 ] || stop_app
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null; done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        for _ in $(seq 300); do kill -0 "${pids[$i]}" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "${pids[$i]}" 2>/dev/null
    done
    pw-cli destroy com.varnow.host.virtual-device.v1 >/dev/null 2>&1
}
trap cleanup EXIT

log "start display=$DISPLAY runtime=$XDG_RUNTIME_DIR"
# The test microphone: pw-play's own stream published as a source node (nothing of ours).
pw-play --target 0 -P '{ media.class=Audio/Source node.name=hostvrn-test.microphone node.description="Test Microphone" node.want-driver=true node.always-process=true session.suspend-timeout-seconds=0 }' "$out/tone-1k.wav" >"$out/pw-play.log" 2>&1 &
pids+=($!)
sleep 2
mic=$(node_id hostvrn-test.microphone)
log "microphone node: $mic"
pw-metadata 0 default.configured.audio.source '{ "name": "hostvrn-test.microphone" }' >>"$out/session.log" 2>&1
# The virtual device as the application's own installer creates it in the running PipeWire.
pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name="com.varnow.host.virtual-device.v1" node.description="Varnow Audio Mix" media.class=Audio/Source/Virtual object.linger=true priority.session=-2147483648 audio.rate=48000 audio.channels=2 audio.position=[ FL FR ] monitor.channel-volumes=true }' >>"$out/session.log" 2>&1
sleep 1
log "mix node before start: $(node_id "Varnow Audio Mix")"
pw-metadata 0 >>"$out/session.log" 2>&1

export QT_QPA_PLATFORM=xcb
export QT_LOGGING_RULES="com.varnow.host.PageAudio.info=true;com.varnow.host.ProgramOutput.info=true"
export QT_PLUGIN_PATH=$repo/build/tests/App/driver-plugins
export QT_QPA_GENERIC_PLUGINS=hostvrn-test-driver
export HOSTVRN_DRIVER_LOGIN=host@example.com HOSTVRN_DRIVER_PASSWORD=varnow
export HOSTVRN_DRIVER_SHOW="Morning Call-In"
export HOSTVRN_DRIVER_BUTTON="Set Up Audio|Connect Audio Only"
export HOSTVRN_DRIVER_DUMP_EVERY=300
export HOSTVRN_DRIVER_SCREENSHOTS=$out/shots
"$repo/scripts/run-installed" --stand-in "$prefix" >"$out/app.log" 2>&1 &
app=$!
pids+=($app)
log "application pid $app"

for _ in $(seq 1800); do grep -q "driver: windows pictured" "$out/app.log" && break; sleep 0.5; done
log "driver: $(grep -c driver: "$out/app.log") steps"
mix=""
for _ in $(seq 120); do mix=$(node_id "Varnow Audio Mix"); [ -n "$mix" ] && break; sleep 0.5; done
log "mix node: $mix"
[ -n "$mix" ] || { log "no mix node"; exit 1; }
read -r _ mixname _ mixch <<<"$mix"
[ "$mixch" = "None" ] && mixch=2
sleep 8 # the delay fills
log "recording start ($seconds s) mix=$mixname channels=$mixch"
timeout -s INT "$seconds" pw-record --target "$mixname" --format f32 --rate 48000 --channels "$mixch" --latency 1024 "$out/mix.wav" >"$out/rec-mix.log" 2>&1 &
r1=$!
timeout -s INT "$seconds" pw-record --target hostvrn-test.microphone --format f32 --rate 48000 --channels 1 --latency 1024 "$out/mic.wav" >"$out/rec-mic.log" 2>&1 &
r2=$!
pids+=($r1 $r2)
log "recorders $r1 $r2"
if [ -n "${REC_TSREC:-}" ]; then
    timeout -s INT "$seconds" "$REC_TSREC" --target "$mixname" --out "$out/mix-ts" --channels "$mixch" \
        --latency 1024 --name hostvrn-rec.mix-ts >"$out/rec-mix-ts.log" 2>&1 &
    r3=$!
    # The control chain stamped too: pw-record falls behind the graph where it misses cycles,
    # and a microphone break in a cycle it missed is not in its copy at all.
    timeout -s INT "$seconds" "$REC_TSREC" --target hostvrn-test.microphone --out "$out/mic-ts" \
        --channels 1 --latency 1024 --name hostvrn-rec.mic-ts >"$out/rec-mic-ts.log" 2>&1 &
    r4=$!
    pids+=($r3 $r4)
    log "stamping recorders $r3 $r4"
fi
sleep 5
pw-link -l >"$out/links.txt" 2>&1
pw-dump >"$out/pw-dump.json" 2>&1 || true
# Which threads run real-time: a data thread that does not misses cycles under load.
ps -eLo pid,tid,cls,rtprio,ni,comm >"$out/threads.txt" 2>&1 || true
read -r own0 engine0 <<<"$(cpu_ticks)"
t0=$(date +%s.%N)
wait $r1 $r2 ${r3:-}
log "recording end"
read -r own1 engine1 <<<"$(cpu_ticks)"
log "$(python3 -c 'import os,sys; hz=os.sysconf("SC_CLK_TCK"); o0,e0,o1,e1,t0,t1=map(float,sys.argv[1:]); t=t1-t0; print("application CPU while recording: %.1f %% of a core (its own process %.1f %%, its engine processes %.1f %%)" % (100*(o1-o0+e1-e0)/hz/t, 100*(o1-o0)/hz/t, 100*(e1-e0)/hz/t))' "$own0" "$engine0" "$own1" "$engine1" "$t0" "$(date +%s.%N)")"
pw-dump >"$out/pw-dump-end.json" 2>&1; pw-link -l >"$out/links-end.txt" 2>&1
stop_app
for _ in $(seq 300); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
log "application stopped"
