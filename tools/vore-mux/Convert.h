// One whole conversion of vore-mux: open the source, plan the output, create it through the
// plug-in, run the pipeline, write the subtitle files beside it and make the final report.
// Callable once per input; a batch calls it for each of its files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "MuxOptions.h"

class CWorkerPool;

struct ConvertContext {
    std::string pluginPath;  // the plug-in library to load
    // Set (by a signal handler, on any thread): stop reading, finish the file.
    const std::atomic<bool>* stop = nullptr;
    // Where the -v lines go (without the "vore-mux: " in front); unset: standard error.
    std::function<void(const std::string&)> log;
    // The run's progress (output seconds written, the source's duration or 0); unset: the
    // progress line on a terminal.
    std::function<void(double position, double duration)> progress;
    // The workers to share (a batch's, running files side by side); null: a pool of the
    // options' --jobs for this conversion.
    CWorkerPool* pool = nullptr;
};

struct ConvertResult {
    int status = 0;      // 0, 1 (failed), 130 (interrupted)
    std::string error;   // the one-line reason when status is not 0
    std::string report;  // the line that tells what was written; empty when nothing was
    // A line for standard error beside a success: the source ended well before the duration it
    // announces (CMediaSource::ShortSourceNote); empty when it did not.
    std::string note;
    bool created = false;  // the output was created (and finished, with what was written)
    uint32_t container = 0;
    double duration = 0;  // output time written, seconds
    int64_t size = 0;     // bytes of the output file
    double seconds = 0;   // wall time of the run
};

// Converts `input` into `output` with `options` (whose own input and output are replaced by
// these). Never throws: a failure of any kind is in the result's status and error.
ConvertResult ConvertFile(const std::string& input, const std::string& output,
                          const MuxOptions& options, const ConvertContext& context);
