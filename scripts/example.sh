#!/usr/bin/env bash
# Installs what is missing, builds quorvel and runs it on a small bundled example: a synthetic
# dataset (POD5 files, a BAM with move tables and a k-mer level table) that the project generates.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target quorvel quorvel_example_data

example=build/example
rm -rf "$example"
build/release/examples/quorvel_example_data "$example/data" --reads 20 --bases 400
build/release/app/quorvel align -b "$example/data/reads.bam" -p "$example/data" \
  -k "$example/data/kmer_levels.txt" -o "$example/alignments.parquet" -a both -l 2 -t 4
build/release/app/quorvel align -b "$example/data/reads.bam" -p "$example/data" \
  -k "$example/data/kmer_levels.txt" -o "$example/alignments.json" -a both -l 2 -t 1
echo "Alignments written to $(realpath "$example/alignments.parquet") and $(realpath "$example/alignments.json")"
echo "First records (cut to 400 characters):"
head -n 2 "$example/alignments.json" | cut -c 1-400

build/release/app/quorvel reformat -a "$example/alignments.parquet" -p "$example/data" \
  -o "$example/reformatted.tsv" --alignment-type query -m GGACT --output-shape melted -t 4
build/release/app/quorvel reformat -a "$example/alignments.parquet" -p "$example/data" \
  -o "$example/reformatted.parquet" --alignment-type reference -m GGAC -s interpolate --target-size 10 -t 1
echo "Reformatted output written to $(realpath "$example/reformatted.tsv") and $(realpath "$example/reformatted.parquet")"
echo "First lines of the per-base table:"
head -n 3 "$example/reformatted.tsv"
