#!/usr/bin/env python3
"""Synthetic hash lists for the repbuild benchmark, in every format repbuild
reads, made from random digests (none of them copied from any feed).

    make_hash_lists.py FOLDER GOOD BAD

writes to FOLDER:
  good.txt         GOOD known-good digests, one a line (plain)
  good.db          the same digests as an SQLite data set (FILE table, md5 column)
  bad.csv.gz       BAD known-bad digests as a gzip-compressed CSV export
  bad.hsb          the same as hash-signature lines "DIGEST:size:name"
  all-digests.txt  every digest above, one a line, for sort -u
  add.txt          10,000 further known-bad digests, for an update
"""
import gzip
import os
import sqlite3
import sys

CHUNK = 1_000_000


def digests(count, seed):
    """Yields lists of upper-case digests, CHUNK at a time."""
    made = 0
    while made < count:
        n = min(CHUNK, count - made)
        text = os.urandom(16 * n).hex().upper()
        yield [text[i:i + 32] for i in range(0, 32 * n, 32)]
        made += n


def main():
    folder, good, bad = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    path = lambda name: os.path.join(folder, name)
    if os.path.exists(path("good.db")):
        os.remove(path("good.db"))
    db = sqlite3.connect(path("good.db"))
    db.execute("CREATE TABLE FILE (sha256 TEXT, sha1 TEXT, md5 TEXT, crc32 TEXT, "
               "file_name TEXT, file_size INTEGER, package_id INTEGER)")
    with open(path("good.txt"), "w") as plain, open(path("all-digests.txt"), "w") as every:
        for chunk in digests(good, 1):
            block = "\n".join(chunk) + "\n"
            plain.write(block)
            every.write(block)
            db.executemany("INSERT INTO FILE VALUES (NULL, NULL, ?, NULL, 'f.dll', 1, 1)",
                           ((d,) for d in chunk))
    db.commit()
    db.close()
    with gzip.open(path("bad.csv.gz"), "wt", compresslevel=1, newline="") as csv, \
            open(path("bad.hsb"), "w") as hsb, open(path("all-digests.txt"), "a") as every:
        csv.write('"first_seen_utc","sha256_hash","md5_hash","file_name","signature"\r\n')
        for chunk in digests(bad, 2):
            csv.write("".join('"2026-01-01 00:00:00", "%s", "%s", "s.exe", "Bench.Sample"\r\n'
                              % ("0" * 64, d.lower()) for d in chunk))
            hsb.write("".join("%s:1234:Bench.Sample\n" % d for d in chunk))
            every.write("\n".join(chunk) + "\n")
    with open(path("add.txt"), "w") as add:
        for chunk in digests(10_000, 3):
            add.write("".join("%s Bench.Added\n" % d for d in chunk))


if __name__ == "__main__":
    main()
