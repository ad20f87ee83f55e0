#!/bin/bash
# Ctrl-C in Octave: octave-cli runs octave_interrupt_call.m, whose Tarvex
# call would run for several seconds; about one second in, SIGINT arrives
# from outside, as from a terminal. The call must end in Tarvex:interrupted
# within 0.5 s of the signal, and the same Octave process must go on to make
# another call with the right bits and exit normally.
#   octave_interrupt_test.sh <octave-cli> <module dir> <test dir> <work dir>
set -u
octave=$1 moduleDir=$2 testDir=$3 workDir=$4
mkdir -p "$workDir"
log=$workDir/interrupt.log
: > "$log"
OCTAVE_HISTFILE=/dev/null "$octave" --no-gui --norc --quiet \
    --eval "addpath('$testDir'); octave_interrupt_call('$moduleDir')" > "$log" 2>&1 &
pid=$!
for _ in $(seq 600); do
    grep -q '^started$' "$log" && break
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.05
done
if ! grep -q '^started$' "$log"; then
    kill -KILL "$pid" 2> /dev/null
    echo "FAIL: the call did not start"; cat "$log"; exit 1
fi
sleep 1
pressed=$(date +%s.%N)
kill -INT "$pid"
# Bounded wait: a call that ignores the signal runs for many seconds more.
for _ in $(seq 300); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2> /dev/null; then
    kill -KILL "$pid"; echo "FAIL: Octave still runs 30 s after SIGINT"; cat "$log"; exit 1
fi
wait "$pid"
status=$?
cat "$log"
ended=$(sed -n 's/^ended Tarvex:interrupted at \([0-9.]*\)$/\1/p' "$log")
if [ -z "$ended" ]; then
    echo "FAIL: the call did not end in Tarvex:interrupted"; exit 1
fi
late=$(awk -v a="$ended" -v b="$pressed" 'BEGIN { printf "%.3f", a - b }')
echo "ended $late s after SIGINT"
if ! awk -v d="$late" 'BEGIN { exit !(d < 0.5) }'; then
    echo "FAIL: the call ended $late s after SIGINT (more than 0.5 s)"; exit 1
fi
grep -q '^next call ok$' "$log" || { echo "FAIL: the next call in the same session did not work"; exit 1; }
[ "$status" -eq 0 ] || { echo "FAIL: Octave exited with status $status"; exit 1; }
echo "passed"
