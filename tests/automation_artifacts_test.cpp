// The folders --artifacts makes for the programs graded: names that stay inside the folder
// whatever the programs' paths are, and all different.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "automation/artifacts.h"

namespace exboard {
namespace {

bool only_safe_bytes(const std::string& s) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'))
            return false;
    return true;
}

TEST(ArtifactNames, StayInsideTheFolderAndAreAllDifferent) {
    const std::vector<std::string> programs = {
        "s1/EXAM.COM",
        "s1_EXAM.COM",                       // the same as the one before once '/' is '_'
        "s1/EXAM.COM",                       // the same program twice
        "../../etc/passwd",
        "/abs/path/X.COM",
        "..",
        ".",
        "",
        ".hidden",
        "with\nnewline\x01" "and\x7F" "bytes",
        "\xEA\xB0\x80\xEB\x82\x98.COM",      // a Korean name in UTF-8
        "a/" + std::string(300, 'x') + "/TAIL.COM",
    };
    const std::vector<std::string> names = artifact_folder_names(programs);
    ASSERT_EQ(names.size(), programs.size());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        EXPECT_TRUE(only_safe_bytes(n)) << i << ": " << n;
        EXPECT_FALSE(n.empty()) << i;
        EXPECT_NE(n[0], '.') << i << ": " << n;
        EXPECT_LE(n.size(), ARTIFACT_NAME_MAX_BYTES + 3) << i;
        EXPECT_TRUE(seen.insert(n).second) << i << ": " << n << " given twice";
    }
    EXPECT_EQ(names[0], "s1_EXAM.COM");
    EXPECT_EQ(names[1], "s1_EXAM.COM-2");
    EXPECT_EQ(names[2], "s1_EXAM.COM-3");
    EXPECT_EQ(names[3], "_._.._etc_passwd");
    EXPECT_EQ(names[4], "_abs_path_X.COM");
    EXPECT_EQ(names[5], "_.");
    EXPECT_EQ(names[7], "program");
    EXPECT_EQ(names[8], "_hidden");
    EXPECT_EQ(names[9], "with_newline_and_bytes");
    EXPECT_EQ(names[10], "______.COM");
    // A long path keeps its end, where the program's own name is.
    EXPECT_EQ(names[11].size(), ARTIFACT_NAME_MAX_BYTES);
    EXPECT_EQ(names[11].substr(names[11].size() - 9), "_TAIL.COM");
}

}  // namespace
}  // namespace exboard
