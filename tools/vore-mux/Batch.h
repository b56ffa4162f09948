// A batch of vore-mux: several inputs, or every media file of a folder, each converted by
// ConvertFile with the same options into DIR/NAME.avi; one progress line for the whole batch,
// a table of what became of each input at the end. One input's failure never stops the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Convert.h"
#include "MuxOptions.h"

class CWorkerPool;

// The exit statuses of vore-mux, for a single conversion and a batch alike.
constexpr int kExitOk = 0;             // converted (a batch: every input converted or complete)
constexpr int kExitFailed = 1;         // the conversion failed (a batch: at least one input)
constexpr int kExitUsage = 2;          // the command line is wrong; nothing was written
constexpr int kExitInterrupted = 130;  // Ctrl-C or SIGTERM: what was being written is finished

// True when the command line asks for a batch: more than one INPUT, a folder INPUT, or an -o
// that ends in "/" or is a folder.
bool IsBatch(const MuxOptions& options);

// True for a file name a folder INPUT converts: one of the extensions of the video and audio
// containers libavformat reads (any case), not a hidden file. The name decides, not the bytes:
// probing would take the cover pictures, subtitle files and playlists beside the films as media.
bool IsMediaName(const std::string& name);

// The output name of an input: its name without its last extension, with ".avi".
// "film.en.mkv" -> "film.en.avi", "clip" -> "clip.avi".
std::string OutputName(const std::string& name);

struct BatchItem {
    std::string input;   // the path to read
    std::string output;  // DIR/[SUB/]NAME.avi
};

// The inputs of a batch in order, each with its output under the folder `options.output`: a
// file INPUT as it is, a folder INPUT as its media files by name (with --recursive its
// sub-folders too, their structure kept under the output folder; the output folder is never
// read). A folder's file that would be its own output is left out. Notes (for -v) say what was
// left out. Returns kExitOk, or the exit status with a one-line reason when the batch cannot
// run, before anything is written: kExitUsage for standard input, an -o that is a file, or two
// inputs that would write the same output (told apart without regard to case, as the FAT
// memory sticks of a living-room player do) or an input that is another's output; kExitFailed
// when there is no media file to convert.
int PlanBatch(const MuxOptions& options, std::vector<BatchItem>& items,
              std::vector<std::string>& notes, std::string& error);

// The files of a batch converted at once by a pool of `workers`: a third of the workers, at
// least one; the others run the pieces of their encodes.
size_t FilesAtOnce(int workers, size_t files);

// Converts every item, skipping those whose output is complete already (unless --overwrite),
// FilesAtOnce of them side by side on `pool` (which runs the pieces of their encodes too),
// starting none once context.stop is set; each finished file's report on standard output, the
// summary table on standard error. Returns the exit status.
int RunBatch(const std::vector<BatchItem>& items, const MuxOptions& options,
             const ConvertContext& context, CWorkerPool& pool);
