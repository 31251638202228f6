#pragma once
// The per-read work shared by both align runs: aligned read, maps, refinement, record.
#include <expected>
#include <string>

#include "alignment/core/loader/bam.hpp"
#include "alignment/core/refinement/kmer_table.hpp"
#include "alignment/core/refinement/refinement_core/dp_algorithm.hpp"
#include "alignment/execute/config.hpp"
#include "alignment/execute/output/output_data.hpp"
#include "pod5_reader_api/read.hpp"

namespace alignment::execute {

// The read's output record, or the text to log at error level when a step fails. `read`
// is changed (its signal is trimmed) and must stay alive only for the call. `workspace` holds
// the refinement buffers of the calling thread, reused from read to read.
std::expected<OutputData, std::string> process_read(pod5::Pod5Read& read, const core::loader::BamRead& bam_read,
                                                    const std::string& read_id, bool rna,
                                                    const core::refinement::KmerTable& kmer_table,
                                                    const RefineSettings& settings, const OutputConfig& output_config,
                                                    core::refinement::refinement_core::RefinementWorkspace& workspace);

}  // namespace alignment::execute
