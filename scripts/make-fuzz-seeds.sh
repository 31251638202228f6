#!/usr/bin/env bash
# Rewrites the committed seed corpora of the fuzz targets (<library>/fuzz/corpus/<target>/)
# from the project's own writers: the seed program (test writers), the example dataset
# generator, and `quorvel align` on that dataset. Every file is small and deterministic.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target quorvel quorvel_example_data quorvel_fuzz_seeds

build/release/quorvel_fuzz_seeds "$root"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build/release/examples/quorvel_example_data "$tmp/data" --reads 3 --bases 40 >/dev/null

pod5_dir=pod5_reader_api/fuzz/corpus/pod5_file
cp "$tmp"/data/*.pod5 "$pod5_dir/example.pod5"

# The BAM target reads the uncompressed stream (it packs it into BGZF blocks itself).
bam_dir=alignment/fuzz/corpus/bam_record
mkdir -p "$bam_dir"
gzip -dc "$tmp/data/reads.bam" >"$bam_dir/example.bam"

out_dir=reformat/fuzz/corpus/align_output
mkdir -p "$out_dir"
align() {
  build/release/app/quorvel align -b "$tmp/data/reads.bam" -p "$tmp/data" -k "$tmp/data/kmer_levels.txt" \
    --rescale-max-len 0 -t 1 "$@" >/dev/null
}
align -o "$out_dir/both_level3.parquet" -a both -l 3
align -o "$out_dir/query_level2.parquet" -a query -l 2

du -sh columnar/fuzz/corpus pod5_reader_api/fuzz/corpus alignment/fuzz/corpus reformat/fuzz/corpus
