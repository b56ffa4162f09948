// The plan of a batch: which files of a folder are converted, the output each gets under the
// output folder, and the batches refused before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Batch.h"

namespace {

// Both helpers work on the name alone, so this test needs no files. Only the part after the last
// dot counts, in either case: "a.b.mp4" is media, "film.mkv.part" is not, nor is "mkv" without a
// dot. A leading dot rules a name out even when it ends in .mkv.
TEST(Batch, MediaNamesAndOutputNames) {
    const std::pair<const char*, bool> media[] = {
        {"film.mkv", true},   {"Film.MKV", true},      {"clip.m2ts", true},
        {"song.flac", true},  {"a.b.mp4", true},       {".hidden.mkv", false},
        {"notes.txt", false}, {"cover.jpg", false},    {"film.srt", false},
        {"mkv", false},       {"film.", false},        {"film.mkv.part", false},
        {"", false},          {"playlist.m3u", false},
    };
    for (const auto& c : media) EXPECT_EQ(IsMediaName(c.first), c.second) << c.first;

    // The text from the last dot on gives way to ".avi", so "film.en.mkv" keeps its ".en". A dot
    // at the very start begins no extension: ".profile" gains one instead of losing its whole
    // name. "old.avi" maps to itself, which is how a source can become its own output.
    const std::pair<const char*, const char*> names[] = {
        {"film.mkv", "film.avi"}, {"film.en.mkv", "film.en.avi"}, {"clip", "clip.avi"},
        {"old.avi", "old.avi"},   {".profile", ".profile.avi"},   {"a.", "a.avi"},
        {"Film.MP4", "Film.avi"},
    };
    for (const auto& c : names) EXPECT_EQ(OutputName(c.first), c.second) << c.first;
}

// A folder tree made for one test under $TMPDIR, removed after it.
class BatchFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // An empty TMPDIR counts as unset; without the second check the pattern would land in the
        // root folder.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/batch_test.XXXXXX";
        // mkdtemp writes the final name over the six X's in place, so it needs the string's own
        // buffer. m_root is set only after it succeeds, as a failed ASSERT leaves SetUp at once.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after SetUp failed. m_root is then still empty, and the
        // check keeps the removal from running without a folder. The quotes hold a path with
        // blanks together as one argument.
        if (!m_root.empty()) std::system(("rm -rf '" + m_root + "'").c_str());
    }
    std::string Path(const std::string& rel) const { return m_root + "/" + rel; }
    // mkdir makes one level only, so a test must make "lib" before "lib/Kids". A failed ASSERT in
    // here leaves this helper, not the test that called it.
    void Folder(const std::string& rel) { ASSERT_EQ(mkdir(Path(rel).c_str(), 0777), 0) << rel; }
    // The file stays empty. That is enough, since the plans below list such files as media by
    // their names.
    void File(const std::string& rel) {
        FILE* f = std::fopen(Path(rel).c_str(), "w");
        ASSERT_NE(f, nullptr) << rel;
        std::fclose(f);
    }
    // The batch of these INPUTs into -o `output`, its items as "input > output" relative to
    // the root.
    int Plan(std::vector<std::string> inputs, const std::string& output, bool recursive,
             std::vector<std::string>& got, std::string& error) {
        MuxOptions o;
        // "-" goes through without the root in front, because it stands for standard input and not
        // for a file of the tree. A trailing slash on any other name survives, as Path only joins
        // text.
        for (const std::string& in : inputs) o.inputs.push_back(in == "-" ? in : Path(in));
        // The first INPUT is also set on its own, so `inputs` must hold at least one entry;
        // front() of an empty vector is undefined.
        o.input = o.inputs.front();
        o.output = Path(output);
        o.recursive = recursive;
        std::vector<BatchItem> items;
        std::vector<std::string> notes;
        const int status = PlanBatch(o, items, notes, error);
        got.clear();
        // The root and the slash after it are cut off, so that expectations don't depend on the
        // random folder name. With /tmp/batch_test.Ab12Cd the root has 22 characters and skip is
        // 23, leaving "lib/b.mp4". A path shorter than that would make substr throw.
        const size_t skip = m_root.size() + 1;
        for (const BatchItem& item : items)
            got.push_back(item.input.substr(skip) + " > " + item.output.substr(skip));
        return status;
    }

    std::string m_root;
};

// One tree is planned three times. Planning converts nothing, so the later plans see the same
// files as the first.
TEST_F(BatchFolder, AFolderGivesItsMediaFilesByNameAndItsSubFoldersWithRecursive) {
    Folder("lib");
    Folder("lib/Kids");
    Folder("lib/Kids/Deeper");
    Folder("lib/out");  // the output folder, inside the folder INPUT
    Folder("lib/.thumbnails");
    File("lib/.thumbnails/b.mp4");
    File("lib/b.mp4");
    File("lib/a.MKV");
    File("lib/.hidden.mkv");
    File("lib/readme.txt");
    File("lib/Kids/toon.ts");
    File("lib/Kids/Deeper/more.webm");
    File("lib/out/a.avi");  // converted by an earlier run
    File("lib/c.avi");      // a source, but its own output into lib/

    std::vector<std::string> got;
    std::string error;
    ASSERT_EQ(Plan({"lib"}, "lib/out/", false, got, error), kExitOk) << error;
    // Without recursive, Kids adds nothing. The order is that of the names, and readme.txt and
    // .hidden.mkv are passed over.
    EXPECT_EQ(got,
              (std::vector<std::string>{"lib/a.MKV > lib/out/a.avi", "lib/b.mp4 > lib/out/b.avi",
                                        "lib/c.avi > lib/out/c.avi"}));

    // The trailing slash has moved from the output to the INPUT and must make no difference. With
    // recursive the walk also meets lib/out, which has to be skipped: otherwise its a.avi would be
    // taken as a source. lib/.thumbnails is skipped too, though b.mp4 in it is media. Sub-folders
    // are kept under the output, and Kids sorts before a.MKV because capitals come first.
    ASSERT_EQ(Plan({"lib/"}, "lib/out", true, got, error), kExitOk) << error;
    EXPECT_EQ(got, (std::vector<std::string>{
                       "lib/Kids/Deeper/more.webm > lib/out/Kids/Deeper/more.avi",
                       "lib/Kids/toon.ts > lib/out/Kids/toon.avi",
                       "lib/a.MKV > lib/out/a.avi",
                       "lib/b.mp4 > lib/out/b.avi",
                       "lib/c.avi > lib/out/c.avi",
                   }));

    // Into the folder itself: c.avi would be its own output and is left out; files and folders
    // given side by side keep the order given.
    ASSERT_EQ(Plan({"lib/Kids/toon.ts", "lib"}, "lib/", false, got, error), kExitOk) << error;
    // A file given by its own path drops its folder: toon.ts lands in lib/ itself, not in
    // lib/Kids/.
    EXPECT_EQ(got, (std::vector<std::string>{"lib/Kids/toon.ts > lib/toon.avi",
                                             "lib/a.MKV > lib/a.avi", "lib/b.mp4 > lib/b.avi"}));
}

TEST_F(BatchFolder, BatchesRefusedBeforeAnythingIsWritten) {
    Folder("one");
    Folder("two");
    Folder("empty");
    File("one/film.mkv");
    File("one/film.MP4");
    File("two/Film.ts");
    File("one/other.mkv");
    File("empty/notes.txt");
    File("taken.avi");

    // Each refusal with two texts its one line must hold.
    struct Case {
        std::vector<std::string> inputs;
        const char* output;
        int status;
        const char* error;
        const char* error2;
    };
    // Names clash by output, not by source: film.mkv and Film.ts become film.avi and Film.avi, one
    // file where case is ignored. The same file given twice clashes with itself. An empty folder
    // is the one case with kExitFailed, since its command line is valid.
    const Case cases[] = {
        {{"one/film.mkv", "two/Film.ts"},
         "out/",
         kExitUsage,
         "one/film.mkv and ",
         "two/Film.ts would both be written to " /* told apart without regard to case */},
        {{"one"}, "out/", kExitUsage, "one/film.MP4 and ", "film.mkv would both be written to"},
        {{"one/other.mkv", "one/other.mkv"}, "out/", kExitUsage, "would both be written", "other"},
        {{"one/other.mkv", "-"}, "out/", kExitUsage, "standard input", "not in a batch"},
        {{"one/other.mkv", "two/Film.ts"}, "taken.avi", kExitUsage, "taken.avi", "is a file"},
        {{"empty"}, "out/", kExitFailed, "no media file", "empty"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        std::string error;
        // EXPECT rather than ASSERT, so that one wrong case doesn't hide the ones after it.
        EXPECT_EQ(Plan(c.inputs, c.output, true, got, error), c.status) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find(c.error2), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // The test never makes "out" itself, so if it exists here, planning made it.
    struct stat st;
    EXPECT_NE(stat(Path("out").c_str(), &st), 0) << "a refused batch made its output folder";
}

TEST_F(BatchFolder, WhatMakesABatch) {
    Folder("dir");
    File("film.mkv");
    // One file INPUT is a batch only if the output is a folder: "new/" by its slash though nothing
    // of that name exists, "dir" because it is one on disk. A folder INPUT or a second INPUT is
    // enough by itself, even the same file twice, which PlanBatch refuses later.
    const struct {
        std::vector<std::string> inputs;
        std::string output;
        bool batch;
    } cases[] = {
        {{"film.mkv"}, "film.avi", false},     {{"film.mkv"}, "new/", true},
        {{"film.mkv"}, "dir", true},           {{"dir"}, "x", true},
        {{"film.mkv", "film.mkv"}, "x", true},
    };
    for (const auto& c : cases) {
        MuxOptions o;
        for (const std::string& in : c.inputs) o.inputs.push_back(Path(in));
        o.input = o.inputs.front();
        o.output = Path(c.output);
        EXPECT_EQ(IsBatch(o), c.batch) << c.inputs.front() << " -o " << c.output;
    }
}

}  // namespace
