// Files saved together: sync_together makes several temporary files durable
// at once, and close_output then renames each, with its modification time and
// permission bits, whole, and leaves no temporary file behind.
#include "output.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using fileclient::Failure;
using fileclient::Output;
using fileclient::OutputRules;
using test::make_temp_dir;
using test::read_file;
using test::write_file;

std::vector<std::string> names_in(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// A file as it must be once saved: `bytes`, permission bits `mode`, and the
// modification time `time` when one was given.
void expect_saved(const std::string& path, const std::string& bytes, mode_t mode, const timespec* time)
{
    EXPECT_EQ(read_file(path), bytes) << path;
    struct stat status {
    };
    ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_mode & 0777, mode) << path;
    if (time != nullptr) {
        EXPECT_EQ(status.st_mtim.tv_sec, time->tv_sec) << path;
        EXPECT_EQ(status.st_mtim.tv_nsec, time->tv_nsec) << path;
    }
}

struct SavedFile {
    const char* name;
    std::string bytes;
    bool timed;
    mode_t mode; // 0: a new file's
};

// Opens and writes each of `files` in `directory`, as a fetch does, each with
// its own modification time to be given.
bool write_files(const std::string& directory, const std::vector<SavedFile>& files,
                 std::vector<Output>& outputs)
{
    outputs.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        Failure failure = Failure::NONE;
        const OutputRules rules;
        if (!fileclient::open_output(directory + "/" + files[i].name, false, rules, outputs[i], failure) ||
            !fileclient::write_output(outputs[i], files[i].bytes)) {
            return false;
        }
        outputs[i].set_mtime = files[i].timed;
        outputs[i].mtime = timespec{1500000000 + static_cast<time_t>(i), 250};
    }
    return true;
}

// Renames `output` into place, and checks it is `file` at `path`.
void close_and_expect(const std::string& path, const SavedFile& file, Output& output, mode_t mask)
{
    const timespec time = output.mtime;
    Failure failure = Failure::NONE;
    ASSERT_TRUE(fileclient::close_output(output, true, failure)) << path;
    expect_saved(path, file.bytes, file.mode != 0 ? file.mode : (0666 & ~mask), file.timed ? &time : nullptr);
}

TEST(SavedTogether, EachFileIsRenamedWholeWithItsTimeAndMode)
{
    const std::string directory = make_temp_dir();
    // One file replaces an existing one, whose permission bits it keeps; the
    // others are new. One is saved with no time given.
    write_file(directory + "/b", "old");
    ASSERT_EQ(chmod((directory + "/b").c_str(), 0640), 0);
    const std::string large(100000, 'b');
    const std::vector<SavedFile> files = {
        {"a", "alpha", true, 0},
        {"b", large, true, 0640},
        {"c", "", true, 0},
        {"d", "delta", false, 0},
    };
    const mode_t mask = umask(0);
    umask(mask);
    std::vector<Output> outputs;
    ASSERT_TRUE(write_files(directory, files, outputs));
    std::vector<Output*> group(outputs.size());
    std::transform(outputs.begin(), outputs.end(), group.begin(), [](Output& output) { return &output; });
    fileclient::sync_together(group);
    // Until renamed, the targets are as they were.
    EXPECT_EQ(names_in(directory).size(), 1 + files.size()) << "the old b and the temporary files";
    EXPECT_EQ(read_file(directory + "/b"), "old");
    for (std::size_t i = 0; i < files.size(); ++i) {
        close_and_expect(directory + "/" + files[i].name, files[i], outputs[i], mask);
    }
    EXPECT_EQ(names_in(directory), (std::vector<std::string>{"a", "b", "c", "d"}))
        << "no temporary file left";
}

} // namespace
