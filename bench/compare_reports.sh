#!/usr/bin/env bash
# Differential check: runs two telvo binaries on generated code bases under every report
# option and compares report, JSON, site, database, stdout, stderr and exit status byte for
# byte (the database as the same SQLite library writes it).
#   bench/compare_reports.sh OLD_TELVO NEW_TELVO TELVO_GEN [WORKDIR]
set -euo pipefail
old=$(realpath "$1") new=$(realpath "$2") gen=$(realpath "$3")
work=${4:-$(mktemp -d /tmp/telvo-compare-XXXXXX)}
export SOURCE_DATE_EPOCH=0
fail=0
for shape in "3 8 50" "40 200 3000" "300 60 400"; do
  dir=$work/w${shape// /_}
  [ -f "$dir/cmd" ] || "$gen" "$dir" $shape
  # The same command without -QUIET, so that progress lines are compared too.
  sed 's/ -QU;/;/' "$dir/cmd" >"$dir/loud"
  for opts in "" "-QU" "-NG" "-NP" "-NM" "-NR" "-SL" "-PW(40) -PL(20)" "-PW(200) -PL(0)" \
              "-AF(L)" "-AF(H) -SL -NR" "-NS" "-UR" "-UR -SL -PW(60)" "-JS -HT" "-JS -HT -NR -AF(H)" \
              "-DB" "-DB -JS -HT -SL"; do
    for bin in old new; do
      exe=$old; [ $bin = new ] && exe=$new
      rm -rf "$dir/out.rpt" "$dir/out.json" "$dir/out.html" "$dir/out.db" "$dir/$bin.json" \
        "$dir/$bin.html" "$dir/$bin.db"
      (cd "$dir" && set +e; "$exe" @loud $opts >"$dir/$bin.out" 2>"$dir/$bin.err"; echo $? >"$dir/$bin.status")
      if [ -f "$dir/out.rpt" ]; then mv "$dir/out.rpt" "$dir/$bin.rpt"; else : >"$dir/$bin.rpt"; fi
      if [ -f "$dir/out.json" ]; then mv "$dir/out.json" "$dir/$bin.json"; else : >"$dir/$bin.json"; fi
      if [ -f "$dir/out.db" ]; then mv "$dir/out.db" "$dir/$bin.db"; else : >"$dir/$bin.db"; fi
      if [ -d "$dir/out.html" ]; then mv "$dir/out.html" "$dir/$bin.html"; else mkdir "$dir/$bin.html"; fi
    done
    for part in rpt out err status json db; do
      if ! cmp -s "$dir/old.$part" "$dir/new.$part"; then
        echo "DIFFER: workload '$shape' options '$opts' ($part)"; fail=1
      fi
    done
    if ! diff -r -q "$dir/old.html" "$dir/new.html" >/dev/null; then
      echo "DIFFER: workload '$shape' options '$opts' (html)"; fail=1
    fi
  done
  echo "workload '$shape': compared"
done
# A bad line in a middle module: the first failing file's error, and the progress before it.
dir=$work/bad; rm -rf "$dir"; cp -r "$work/w40_200_3000" "$dir"
printf 'BAD\tLINE\r\n' >>"$dir/m17.xrf"; printf 'X 1\r\n' >>"$dir/m30.xrf"
sed 's/ -QU;/;/' "$dir/cmd" >"$dir/loud"
for bin in old new; do
  exe=$old; [ $bin = new ] && exe=$new
  (cd "$dir" && set +e; "$exe" @loud >"$dir/$bin.out" 2>"$dir/$bin.err"; echo $? >"$dir/$bin.status")
done
for part in out err status; do
  cmp -s "$dir/old.$part" "$dir/new.$part" || { echo "DIFFER: bad module ($part)"; fail=1; }
done
[ $fail = 0 ] && echo "all reports equal"
exit $fail
