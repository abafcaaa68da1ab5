#!/bin/sh
# Runs the plain proxy role in a network namespace of its own (so port 8077
# cannot collide with anything on the machine) and calls it.
#   unshare --net plain_front.sh ZINTARO OUTDIR
# Writes OUTDIR/proxy.log, OUTDIR/forged.json, OUTDIR/missing.json,
# OUTDIR/second.log and OUTDIR/second.status.
set -u
ZINTARO=$1
OUT=$2
DIR=$(dirname "$0")
ip link set lo up || exit 1
QORV_ZINTARO_CMD=zintaro-proxy-service "$ZINTARO" >"$OUT/proxy.log" 2>/dev/null &
PROXY=$!
i=0
while ! grep -q "Register ZProxy at" "$OUT/proxy.log" && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
H=0123456789abcdef0123456789abcdef
node "$DIR/plain_client.js" 127.0.0.1:8077 \
  "{\"x-zintaro-app-name\":\"demo\",\"x-zintaro-app-hash\":\"$H\",\"x-zintaro-app-domain\":\"d\",\"x-zintaro-remoteaddr\":\"127.0.0.1:1\"}" \
  >"$OUT/forged.json" 2>&1
node "$DIR/plain_client.js" 127.0.0.1:8077 \
  "{\"x-zintaro-app-name\":\"demo\",\"x-zintaro-app-hash\":\"$H\",\"x-zintaro-app-domain\":\"d\"}" \
  >"$OUT/missing.json" 2>&1
QORV_ZINTARO_CMD=zintaro-proxy-service "$ZINTARO" >"$OUT/second.log" 2>&1
echo $? >"$OUT/second.status"
kill $PROXY
wait $PROXY 2>/dev/null
exit 0
