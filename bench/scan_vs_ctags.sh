#!/bin/sh
# telvo-scan beside Universal Ctags on the same files: the best wall time of several runs
# of each on every folder named (telvo-scan -r writing every module's .xrf; ctags -R
# writing its tags file for the same .asm and .inc files), then the same on a generated
# MASM tree of a million lines, then telvo-scan's peak memory on a line of 100 MB of
# punctuation and NUL bytes against the size of the line.
#
#   bench/scan_vs_ctags.sh [-n RUNS] [-b BUILD_DIR] [DIR]...
set -eu
runs=5
build=build
while getopts n:b: opt; do
  case $opt in
  n) runs=$OPTARG ;;
  b) build=$OPTARG ;;
  *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
scan=$(cd "$build" && pwd)/telvo-scan
work=$(mktemp -d /tmp/telvo-scan-vs-ctags.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

now() { date +%s%N; }

# best_of CMD...: the shortest wall time of $runs runs, in milliseconds.
best_of() {
  best=
  i=0
  while [ $i -lt "$runs" ]; do
    t0=$(now)
    "$@" >/dev/null 2>&1 || true
    t1=$(now)
    ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best" ] || [ $ms -lt "$best" ]; then best=$ms; fi
    i=$((i + 1))
  done
  echo "$best"
}

compare() {
  dir=$1
  bytes=$(find "$dir" -type f \( -iname '*.asm' -o -iname '*.inc' \) -exec cat {} + | wc -c)
  files=$(find "$dir" -type f \( -iname '*.asm' -o -iname '*.inc' \) | wc -l)
  rm -rf "$work/out"
  t_scan=$(best_of "$scan" -q -r -o "$work/out" "$dir")
  t_ctags=$(best_of ctags -R --languages=Asm --langmap=Asm:+.inc.INC.mac.MAC -f "$work/tags" "$dir")
  printf '%-28s %6d files %10d bytes   telvo-scan %6d ms   ctags -R %6d ms\n' \
    "$(basename "$dir")" "$files" "$bytes" "$t_scan" "$t_ctags"
}

for d in "$@"; do
  [ -d "$d" ] && compare "$d"
done

# A generated MASM tree: twenty modules of 50,000 lines, each including a file of equates
# and a macro, as the scanner's own benchmark has them.
python3 - "$work/tree" <<'EOF'
import os, sys
root = sys.argv[1]
os.makedirs(root, exist_ok=True)
open(os.path.join(root, "common.inc"), "w").write(
    "LIMIT   EQU     1000\nDEBUG   =       0\nSAVE    MACRO   X\n        push    X\n        ENDM\n")
for m in range(20):
    out = ["; module %d\n" % m, "        INCLUDE common.inc\n", "        PUBLIC  ENTRY%d\n" % m,
           "DATA    SEGMENT WORD PUBLIC 'DATA'\n"]
    out += ["VAR%d_%d  DW      %d        ; a counter\n" % (m, i, i) for i in range(200)]
    out += ["DATA    ENDS\n", "CODE    SEGMENT BYTE PUBLIC 'CODE'\n", "        ASSUME  CS:CODE, DS:DATA\n"]
    n, p = len(out), 0
    while n < 50000 - 4:
        name = "ENTRY%d" % m if p == 0 else "ENTRY%d_%d" % (m, p)
        out.append("%s PROC NEAR\n" % name)
        for k in range(40):
            v = (p * 7 + k) % 200
            out.append([
                "; step %d of the loop\n" % k,
                "L%d_%d:   mov     ax, VAR%d_%d\n" % (p, k, m, v),
                "        add     ax, WORD PTR VAR%d_%d[bx+%d]\n" % (m, v, k),
                "        cmp     ax, LIMIT\n",
                "        SAVE    VAR%d_%d\n" % (m, (v + 1) % 200),
                "        call    ENTRY%d_%d\n" % (m, max(p - 1, 1)),
                "        int     21h\n"][k % 7])
            n += 1
        out.append("        ret\n%s ENDP\n" % name)
        n += 3
        p += 1
    out.append("CODE    ENDS\n        END\n")
    open(os.path.join(root, "mod%d.asm" % m), "w").write("".join(out))
EOF
compare "$work/tree"

# Peak memory against the size of one long line.
python3 -c "
import sys
line = bytearray(b'+' * (100 << 20))
line[0::4] = b',' * len(line[0::4])
line[2::4] = b'\0' * len(line[2::4])
open(sys.argv[1], 'wb').write(b'x: db 1,' + bytes(line) + b'\n')
" "$work/line.asm"
for syntax in masm nasm; do
  /usr/bin/time -o "$work/peak" -f '%M' "$scan" -q --syntax=$syntax --no-preprocess \
    -o "$work/out" "$work/line.asm" >/dev/null 2>&1 || true
  peak=$(tail -1 "$work/peak")
  printf 'a 100 MB line of punctuation and NULs (%s): peak %s MB\n' "$syntax" $((peak / 1024))
done
