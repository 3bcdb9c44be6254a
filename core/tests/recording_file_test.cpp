/*
 * Checks opening, removing and renaming a recording's audio file against real files in a temporary
 * directory. Each test starts from a data directory whose recordings folder holds one file, named
 * by a fresh uuid. The data directory, the row's id and the stored path are passed together,
 * because a file is used when the three agree and refused otherwise. Results are compared with
 * what is left on disk, so a refusal that still moved or deleted something is noticed.
 */
#include "kelvarin/core/recording_file.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kelvarin/core/uuid.hpp"
#include "kelvarin/testing/support.hpp"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;

class RecordingFile : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(data / "recordings");
        std::ofstream(own) << "audio";
    }
    // Members are initialised in this order, and the order matters: data is built from tmp, and
    // own from data and id.
    testing::TempDir tmp{"kelvarin-recfile"};
    fs::path data = tmp.path() / "data";
    std::string id = new_uuid_v4();
    std::string own = (data / "recordings" / (id + ".ogg")).string();
};

// Only the exact name the join gives the row's file is used; every other spelling of a path,
// even one that leads to the same file, is refused before anything is opened.
TEST_F(RecordingFile, OnlyTheRowsOwnNameIsUsed) {
    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // These decoys really exist on disk, so their refusal comes from the spelling of the name and
    // not from a file that is missing.
    std::ofstream(data / "recordings" / (upper + ".ogg")) << "audio";
    std::ofstream(data / "recordings" / (id + ".ogg.bak")) << "audio";
    std::ofstream(data / "recordings" / (id + ".")) << "audio";
    struct Case {
        std::string name;
        fs::path data_dir;
        std::string row_id;
        std::string path;
        bool used;
    };
    const Case cases[] = {
        {"its own file", data, id, own, true},
        {"upper-case id", data, id, (data / "recordings" / (upper + ".ogg")).string(), false},
        {"a second extension", data, id, own + ".bak", false},
        {"no extension", data, id, (data / "recordings" / (id + ".")).string(), false},
        {"a doubled slash", data, id, (data / "recordings" / "").string() + "/" + id + ".ogg",
         false},
        {"through .", data, id, (data / "recordings" / "." / (id + ".ogg")).string(), false},
        {"relative", data, id, "recordings/" + id + ".ogg", false},
        {"another row's id", data, new_uuid_v4(), own, false},
        {"an id that is no uuid", data, "../recordings/" + id, own, false},
        {"no data directory", fs::path(), id, own, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_recording_file(c.data_dir, c.row_id, c.path);
        EXPECT_EQ(opened.has_value(), c.used);
        if (!c.used) {
            ASSERT_TRUE(opened.error().is<StateError>()) << opened.error().debug();
            EXPECT_NE(opened.error().display().find("není soubor nahrávky"), std::string::npos);
            // Removing and renaming have to refuse the same inputs as opening. If one were laxer
            // here, the file under own could vanish and the existence check after the loop would
            // fail.
            EXPECT_FALSE(remove_recording_file(c.data_dir, c.row_id, c.path));
            EXPECT_FALSE(rename_recording_file(c.data_dir, c.row_id, new_uuid_v4(), c.path));
        }
    }
    EXPECT_TRUE(fs::exists(own));  // nothing above removed or renamed it
    EXPECT_TRUE(remove_recording_file(data, id, own));
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(remove_recording_file(data, id, own));  // already gone: no error
}

// recordings/ itself is checked: a link in its place leads elsewhere, and is refused.
TEST_F(RecordingFile, ALinkedRecordingsFolderIsRefused) {
    const fs::path elsewhere = tmp.path() / "elsewhere";
    // The folder is moved whole and linked back, so own still leads to the real file. The refusal
    // is therefore due to the link alone.
    fs::rename(data / "recordings", elsewhere);
    fs::create_directory_symlink(elsewhere, data / "recordings");
    auto opened = open_recording_file(data, id, own);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().display().find("je symbolický odkaz"), std::string::npos);
    EXPECT_FALSE(remove_recording_file(data, id, own));
    EXPECT_TRUE(fs::exists(elsewhere / (id + ".ogg")));
}

TEST_F(RecordingFile, RenameTakesTheNewIdAndNeverReplacesAFile) {
    const std::string new_id = new_uuid_v4();
    auto renamed = rename_recording_file(data, id, new_id, own);
    ASSERT_TRUE(renamed) << renamed.error().display();
    EXPECT_EQ(*renamed, (data / "recordings" / (new_id + ".ogg")).string());
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(open_recording_file(data, new_id, *renamed));

    // The first name is taken again by a file with other content. Renaming back must fail and
    // leave both files: the source still under its name, the target still reading "another".
    std::ofstream(own) << "another";
    auto over = rename_recording_file(data, new_id, id, *renamed);
    ASSERT_FALSE(over);
    EXPECT_TRUE(fs::exists(*renamed));
    std::ifstream in(own);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another");
}

}  // namespace
}  // namespace kelvarin
