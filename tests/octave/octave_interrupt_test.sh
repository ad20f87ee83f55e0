#!/bin/bash
# Ctrl-C in Octave: octave-cli runs octave_interrupt_call.m, whose Tarvex
# call would run for a minute or more; a second after it starts, SIGINT
# arrives from outside, as from a terminal, once. The call must end in
# Tarvex:interrupted (not by itself, not in Octave's own interrupt), and the
# same Octave process must go on to make another call with the right bits and
# exit normally. How soon after the signal the call ends is a benchmark's
# figure (bench/), not this test's: the waits below only keep a broken module
# from hanging the suite.
#   octave_interrupt_test.sh <octave-cli> <module dir> <test dir> <work dir>
set -u
octave=$1 moduleDir=$2 testDir=$3 workDir=$4
mkdir -p "$workDir"
log=$workDir/interrupt.log
: > "$log"
OCTAVE_HISTFILE=/dev/null "$octave" --no-gui --norc --quiet \
    --eval "addpath('$testDir'); octave_interrupt_call('$moduleDir')" > "$log" 2>&1 &
pid=$!
for _ in $(seq 2400); do
    grep -q '^started$' "$log" && break
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.05
done
if ! grep -q '^started$' "$log"; then
    kill -KILL "$pid" 2> /dev/null
    echo "FAIL: the call did not start"; cat "$log"; exit 1
fi
# The call is under way in the module well before this (it starts right
# after "started" is printed).
sleep 1
kill -INT "$pid"
for _ in $(seq 2400); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2> /dev/null; then
    kill -KILL "$pid"; echo "FAIL: Octave still runs 240 s after SIGINT"; cat "$log"; exit 1
fi
wait "$pid"
status=$?
cat "$log"
grep -q '^ended Tarvex:interrupted$' "$log" || { echo "FAIL: the call did not end in Tarvex:interrupted"; exit 1; }
grep -q '^next call ok$' "$log" || { echo "FAIL: the next call in the same session did not work"; exit 1; }
[ "$status" -eq 0 ] || { echo "FAIL: Octave exited with status $status"; exit 1; }
echo "passed"
