#!/bin/sh
# Start-up with a large shared library: the time from starting the headless
# program until its log line "Found ... known shared files" against the time
# find takes to list the same files with their sizes and times.
#
#   bench/scan_vs_find.sh BUILD_DIR [FOLDER] [COUNT]
#
# BUILD_DIR is a build configured with -DTOLVO_BENCH=ON (a Release build for
# meaningful figures). FOLDER (default /tmp) holds the libraries while they
# are measured; COUNT (default 100000) is the number of files of each.
# Three libraries of small files in folders of 1000 (made by bench_shared_scan
# --make-library):
#   known-1000  COUNT files listed in known.met, 1000 distinct sizes
#   known-4000  the same with 4000 distinct sizes
#   new         COUNT files none of which is known (queued for hashing)
# Every run starts from a fresh copy of the same configuration folder; the
# program is killed once the line appeared. The loopback SAM port of the
# configuration is left at its default: nothing needs to answer there.
set -eu

build=${1:?usage: $0 BUILD_DIR [FOLDER] [COUNT]}
folder=${2:-/tmp}
count=${3:-100000}
runs=${RUNS:-5}
bench="$build/bench/bench_shared_scan"
tolvo="$build/src/tolvo"
[ -x "$bench" ] || { echo "missing $bench (configure with -DTOLVO_BENCH=ON)" >&2; exit 1; }
[ -x "$tolvo" ] || { echo "missing $tolvo" >&2; exit 1; }

work=$(mktemp -d "$folder/tolvo-scan-XXXXXX")
pid=
cleanup() {
	[ -n "$pid" ] && kill -9 "$pid" 2> /dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }

# A configuration folder as a first start leaves it.
template="$work/template"
mkfifo "$work/fifo"
HOME="$work" "$tolvo" --config-dir "$template" --log-stdout > "$work/fifo" 2>&1 &
pid=$!
grep -m 1 -q "known shared file" < "$work/fifo" || true
kill -9 "$pid" 2> /dev/null || true
wait "$pid" 2> /dev/null || true
pid=
rm -f "$template/veskLock" "$template/logfile"

# Seconds from the start of the program until the found line; the program
# runs on a fresh copy of the library's configuration folder.
time_start() {
	library=$1
	rm -rf "$work/cfg"
	cp -r "$template" "$work/cfg"
	cp "$library/known.met" "$library/shareddir.dat" "$work/cfg/"
	start=$(now)
	HOME="$work" "$tolvo" --config-dir "$work/cfg" --log-stdout > "$work/fifo" 2>&1 &
	pid=$!
	line=$(grep -m 1 "known shared file" < "$work/fifo" || true)
	end=$(now)
	kill -9 "$pid" 2> /dev/null || true
	wait "$pid" 2> /dev/null || true
	pid=
	echo "$line" | grep -q "Found" || { echo "no found line: $line" >&2; exit 1; }
	echo "$start $end" | awk '{printf "%.3f", $2 - $1}'
}

time_find() {
	start=$(now)
	find "$1/share" -type f -printf '%s %T@ %p\n' > /dev/null
	end=$(now)
	echo "$start $end" | awk '{printf "%.3f", $2 - $1}'
}

measure() {
	name=$1 known=$2 new=$3 sizes=$4
	library="$work/$name"
	"$bench" --make-library "$library" "$known" "$new" "$sizes"
	find "$library/share" -type f > /dev/null
	echo "== $name: $known known and $new new files, $sizes distinct sizes"
	ratios=
	for run in $(seq "$runs"); do
		f=$(time_find "$library")
		t=$(time_start "$library")
		ratio=$(echo "$t $f" | awk '{printf "%.1f", $1 / $2}')
		echo "run $run: start $t s, find $f s, ratio $ratio"
		ratios="$ratios $ratio"
	done
	echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk '{r[NR] = $1} END {printf "median ratio %.1f\n", r[int((NR + 1) / 2)]}'
	rm -rf "$library"
}

measure known-1000 "$count" 0 1000
measure known-4000 "$count" 0 4000
measure new 0 "$count" 1000
