#!/usr/bin/env bash
# Plants each fault of scripts/mutations.txt in a copy of the tree, one at a
# time, rebuilds that copy incrementally, runs the tests the fault names and
# says whether they caught it. A guard that no test holds shows up here as a
# fault that survived. Not part of the test command: every fault costs a
# rebuild and a test run. Exits non-zero when a fault survived, when an entry
# no longer matches its file, or when the named tests fail on the unplanted tree.
#   scripts/mutate.sh [NAME-PATTERN]    (a bash glob on the faults' names, extended
#                                       globs such as '@(app-*|exchange-*)' too; all by default)
set -euo pipefail
shopt -s extglob

# The whole script is one function, read before it runs: the list or this file
# may be edited while a long run goes on.
main() {
cd "$(dirname "$0")/.."
root=$PWD
pattern=${1:-*}
list=$root/scripts/mutations.txt
work=$root/build-mutate
tree=$work/tree
build=$work/build
jobs=$(nproc)

# The copy holds the working tree as it is, uncommitted changes included, so
# that a guard can be checked before it is committed; builds stay out of it.
mkdir -p "$tree"
git ls-files -z --cached --others --exclude-standard |
  grep -zv '^build' |
  tar --null -T - -cf - |
  tar -C "$tree" -xf -

cmake -S "$tree" -B "$build" -DKORVEX_WERROR=ON -DKORVEX_BUILD_WINDOW=OFF -DKORVEX_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null

# The programs that the command-line tests start; every fault rebuilds them
# beside the test programs it names.
always=(korvex-update-cli korvex-pad-emulator)

# targets_of REGEX: the test programs that hold the CTest cases matching REGEX.
targets_of() {
  ctest --test-dir "$build" -N -V -R "$1" 2>/dev/null |
    sed -n 's/^[0-9]*: Test command: \([^ ]*\).*/\1/p' | xargs -r -n1 basename | sort -u
}

# run_tests REGEX LOG: builds what REGEX needs, runs it; 0 when every case passed.
run_tests() {
  local regex=$1 log=$2 targets
  # A first build registers the cases, so that their programs can be named.
  mapfile -t targets < <(targets_of "$regex")
  cmake --build "$build" -j"$jobs" --target "${always[@]}" "${targets[@]}" >"$log.build" 2>&1 || return 2
  ctest --test-dir "$build" -R "$regex" -j"$jobs" --timeout 300 --output-on-failure >"$log" 2>&1
}

# Fields: NAME @@ FILE @@ FROM @@ TO @@ TESTS (a CTest name regex). FROM is
# plain text that occurs exactly once in FILE.
entries=()
while IFS= read -r line; do
  [[ -z $line || $line == \#* ]] && continue
  entries+=("$line")
done <"$list"

# The first build of the whole copy, once: CTest learns the cases from it.
echo "mutate: building the unplanted copy in ${build#"$root"/}"
cmake --build "$build" -j"$jobs" >"$work/first-build.log" 2>&1 || {
  tail -n 40 "$work/first-build.log"
  echo "mutate: the unplanted copy does not build" >&2
  exit 1
}

caught=0
survived=0
broken=0
mkdir -p "$work/logs"

# The unplanted copy must pass every test the list names, or a failure with a
# fault planted says nothing.
union=
for line in "${entries[@]}"; do
  name=${line%% @@ *}
  # shellcheck disable=SC2254
  case $name in $pattern) ;; *) continue ;; esac
  union+="${union:+|}(${line##* @@ })"
done
[[ -n $union ]] || {
  echo "mutate: no fault's name matches $pattern" >&2
  exit 2
}
if ! run_tests "$union" "$work/logs/unplanted"; then
  grep -E '\((Failed|Timeout)\)' "$work/logs/unplanted" || true
  echo "mutate: the named tests fail on the unplanted copy (build-mutate/logs/unplanted)" >&2
  exit 1
fi
for line in "${entries[@]}"; do
  name=${line%% @@ *}
  rest=${line#* @@ }
  file=${rest%% @@ *}
  rest=${rest#* @@ }
  from=${rest%% @@ *}
  rest=${rest#* @@ }
  to=${rest%% @@ *}
  tests=${rest#* @@ }
  # shellcheck disable=SC2254
  case $name in $pattern) ;; *) continue ;; esac
  target=$tree/$file
  log=$work/logs/$name
  count=$(FROM=$from perl -0777 -ne '$n = () = /\Q$ENV{FROM}\E/g; print $n' "$target" 2>/dev/null || echo 0)
  if [[ $count != 1 ]]; then
    echo "STALE     $name: the text occurs $count times in $file"
    broken=$((broken + 1))
    continue
  fi
  cp -p "$target" "$log.original"
  FROM=$from TO=$to perl -0777 -i -pe 's/\Q$ENV{FROM}\E/$ENV{TO}/' "$target"
  status=0
  run_tests "$tests" "$log" || status=$?
  # Back as it was, with a new time: the objects were built from the fault.
  cp "$log.original" "$target"
  case $status in
    0)
      echo "SURVIVED  $name ($file)"
      survived=$((survived + 1))
      ;;
    2)
      echo "NO-BUILD  $name: the planted fault does not compile (${log#"$root"/}.build)"
      broken=$((broken + 1))
      ;;
    *)
      failing=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \([^ ]*\) .*/\1/p' "$log" |
        head -n 3 | paste -sd ' ')
      echo "caught    $name: $failing"
      caught=$((caught + 1))
      ;;
  esac
done
# The copy is left as the list found it, for the next run to build on.
cmake --build "$build" -j"$jobs" >/dev/null 2>&1 || true
echo "mutate: $caught caught, $survived survived, $broken not run"
[[ $survived -eq 0 && $broken -eq 0 ]]
}
main "$@"
