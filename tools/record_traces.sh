#!/usr/bin/env bash
# Records the allocation traces of real programs doing fixed work, one
# folder per workload, one trace file per process:
#   g++      compiles allocator/zb_alloc.cpp as it stood at a fixed
#            revision (the driver, cc1plus and as)
#   python3  a stdlib-heavy script, with PYTHONMALLOC=malloc so that every
#            object reaches malloc rather than Python's own small-object pool
#   git      `log -p` of 150 commits of this repository, their history alone
#            fetched into a fresh repository packed by one thread, with no
#            user or system config
#   sqlite3  builds, indexes and queries a 50000-row table in memory
#   gawk     counts the words and pairs of words of generated text in
#            associative arrays, then sorts them
#   perl     a hash-heavy script: hashes of 60000 keys built, updated,
#            deleted from and sorted, with PERL_HASH_SEED fixed
#
# Usage: tools/record_traces.sh [OUT_DIR]      (default build/traces)
#        tools/record_traces.sh --help
# Needs the recorder: cmake --workflow --preset test (or any native build
# with ZB_RECORDER=path/to/libzb_recorder.so in the environment), and the
# Debian packages g++, python3, git, sqlite3, gawk and perl.
set -euo pipefail
case ${1:-} in
-h | --help)
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
    ;;
-*)
    echo "record_traces: unknown option: $1 (see --help)" >&2
    exit 2
    ;;
esac
[[ $# -le 1 ]] || { echo "record_traces: one output folder at most (see --help)" >&2; exit 2; }
cd "$(dirname "$0")/.."
source_dir=$PWD
out=${1:-build/traces}
recorder=${ZB_RECORDER:-$source_dir/build/release/recorder/libzb_recorder.so}
[[ -f $recorder ]] || { echo "record_traces: no recorder at $recorder (build it first)" >&2; exit 2; }
# Everything the workloads need, checked before any work: one line for
# the first that is missing, naming its Debian package, or saying that the
# sources are not a git clone (a source archive has no history to read).
for need in g++:g++ /usr/bin/python3:python3 git:git sqlite3:sqlite3 gawk:gawk perl:perl; do
    command -v "${need%%:*}" >/dev/null 2>&1 ||
        { echo "record_traces: needs ${need%%:*}: install the package ${need#*:}" >&2; exit 2; }
done
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 ||
    { echo "record_traces: the git workload reads this repository's history: run it in a git clone" >&2; exit 2; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
scratch=$out/.scratch
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

# Runs the command with the recorder into $out/<name>, fresh.
record() {
    local name=$1
    shift
    rm -rf "${out:?}/$name"
    mkdir -p "$out/$name"
    LD_PRELOAD=$recorder ZB_TRACE_DIR=$out/$name "$@"
    echo "record_traces: $name: $(ls "$out/$name" | wc -l) trace(s) in $out/$name" >&2
}

# The allocator's sources of a fixed revision when the history has it:
# the work tree's change with the code this trace is there to measure.
gxx_rev=9f1fc02
gxx_src=$scratch/gxx_src
if git -C "$source_dir" cat-file -e "$gxx_rev^{commit}" 2>/dev/null; then
    mkdir -p "$gxx_src"
    git -C "$source_dir" archive "$gxx_rev" allocator common platform | tar -x -C "$gxx_src"
else
    gxx_src=$source_dir
    echo "record_traces: g++: revision $gxx_rev not in this clone: compiling the work tree's sources, other work than the results page's" >&2
fi
record gxx g++ -std=c++20 -O2 -I"$gxx_src" -c "$gxx_src/allocator/zb_alloc.cpp" \
    -o "$scratch/alloc.o"

cat >"$scratch/stdlib_work.py" <<'PY'
import collections, csv, decimal, difflib, io, json, re, textwrap

rows = [{"id": i, "name": f"item-{i:05d}", "tags": [f"t{i % 7}", f"g{i % 13}"],
         "price": str(decimal.Decimal(i) / 7)} for i in range(20000)]
text = json.dumps(rows, sort_keys=True)
back = json.loads(text)
counts = collections.Counter(tag for row in back for tag in row["tags"])
words = re.findall(r"[a-z]+-\d+", text)
buffer = io.StringIO()
writer = csv.writer(buffer)
for row in back:
    writer.writerow([row["id"], row["name"], ";".join(row["tags"]), row["price"]])
lines = buffer.getvalue().splitlines()
diff = list(difflib.unified_diff(lines[:2000], lines[1:2001], lineterm=""))
wrapped = textwrap.fill(" ".join(words[:5000]), width=72)
print(len(text), len(counts), len(words), len(lines), len(diff), len(wrapped))
PY
# -s: no user site packages; -I would also ignore PYTHONMALLOC.
PYTHONHASHSEED=0 PYTHONMALLOC=malloc PYTHONDONTWRITEBYTECODE=1 \
    record python3 /usr/bin/python3 -s "$scratch/stdlib_work.py" >/dev/null

# The same work whatever the clone: a fixed revision when the history has
# it, its history alone fetched into a bare repository and packed by one
# thread (the objects' packing, loose objects, other branches and a user's
# config all change what git allocates).
rev=9fbec98
git -C "$source_dir" cat-file -e "$rev^{commit}" 2>/dev/null ||
    { rev=HEAD; echo "record_traces: git: revision 9fbec98 not in this clone: reading HEAD, other work than the results page's" >&2; }
rev=$(git -C "$source_dir" rev-parse --verify "$rev^{commit}")
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
git init --quiet --bare "$scratch/repo.git"
git -C "$scratch/repo.git" fetch --quiet --no-tags "$source_dir" "$rev:refs/heads/work"
git -C "$scratch/repo.git" -c pack.threads=1 repack --quiet -a -d -f
record git git -C "$scratch/repo.git" -c core.pager=cat -c diff.renames=true -c color.ui=never \
    --no-pager log -p -n 150 "$rev" >/dev/null

cat >"$scratch/work.sql" <<'SQL'
CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, price REAL, note TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
INSERT INTO item SELECT i, printf('item-%05d', i), i % 97, (i * 37 % 1000) / 10.0,
                        substr(hex(randomblob(0)) || printf('%.*c', i % 200, 'x'), 1, 200)
FROM n;
CREATE INDEX item_grp ON item(grp, price);
SELECT grp, count(*), sum(price), max(length(note)) FROM item GROUP BY grp ORDER BY 3 DESC LIMIT 5;
SELECT a.grp, count(*) FROM item a JOIN item b ON a.grp = b.grp AND b.id = a.id + 97
GROUP BY a.grp ORDER BY 2 DESC LIMIT 3;
UPDATE item SET note = upper(note) WHERE grp < 40;
DELETE FROM item WHERE id % 3 = 0;
SELECT count(*), group_concat(name, ',') IS NOT NULL FROM item WHERE price > 50;
SQL
record sqlite3 sqlite3 :memory: <"$scratch/work.sql" >/dev/null

# Generated text, the same on every run: words drawn by a fixed linear
# congruential sequence.
gawk 'BEGIN {
    x = 12345
    for (i = 0; i < 60000; i++) {
        line = ""
        for (j = 0; j < 12; j++) {
            x = (x * 1103515245 + 12345) % 2147483648
            line = line sprintf(" w%d", int(x / 65536) % 5000)
        }
        print substr(line, 2)
    }
}' >"$scratch/words.txt"
# -b: bytes, so that the locale does not change the work.
LC_ALL=C record gawk gawk -b '
    { for (i = 1; i <= NF; i++) { count[$i]++; if (i > 1) pair[$(i - 1) " " $i]++ } }
    END {
        n = asorti(count, order)
        for (i = 1; i <= n; i++) total += count[order[i]]
        m = 0; for (p in pair) if (pair[p] > 1) { kept[p] = pair[p]; m++ }
        asort(kept)
        print n, m, total
    }' "$scratch/words.txt" >/dev/null

cat >"$scratch/hash_work.pl" <<'PERL'
use strict;
use warnings;
my (%item, %group);
for my $i (0 .. 59999) {
    $item{"key-$i"} = { id => $i, price => $i * 7 % 1000, group => "g" . ($i % 97) };
    push @{ $group{ $i % 97 } }, "key-$i";
}
for my $k (keys %item) { $item{$k}{price} += length $k }
delete $item{"key-$_"} for grep { $_ % 3 == 0 } 0 .. 59999;
my %seen;
$seen{ $item{$_}{group} }++ for keys %item;
my @order = sort { $item{$a}{price} <=> $item{$b}{price} || $a cmp $b } keys %item;
my $joined = join ",", map { uc } @order[0 .. 999];
print scalar(keys %item), " ", scalar(keys %seen), " ", length($joined), "\n";
PERL
# A fixed hash seed and order, so that the buckets and the work stay the same.
PERL_HASH_SEED=0 PERL_PERTURB_KEYS=0 record perl perl "$scratch/hash_work.pl" >/dev/null
