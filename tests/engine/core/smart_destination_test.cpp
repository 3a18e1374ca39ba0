/*
 * Checks the folder smart_destination picks for an archive path and its entries: the archive's own
 * folder when they share one top-level name, otherwise a subfolder named after the archive.
 */
#include <gtest/gtest.h>

#include "engine/core/smart_destination.h"

namespace qv {
namespace {

// A trailing slash marks a folder and is then stripped, so "proj/" becomes the name "proj" with
// is_dir set.
std::vector<Entry> entries(std::initializer_list<std::string> names) {
    std::vector<Entry> list;
    for (const auto& n : names) {
        Entry e;
        e.name = n;
        // Must be read before the loop below strips the slash; back() on an empty string is
        // undefined.
        e.is_dir = !n.empty() && n.back() == '/';
        while (!e.name.empty() && e.name.back() == '/') e.name.pop_back();
        list.push_back(e);
    }
    return list;
}

TEST(SmartDestination, Cases) {
    struct Row {
        std::string archive;
        std::vector<Entry> entries;
        std::string want;
    };
    // Two entries both named a.txt don't count as one shared top, and Docs and docs differ.
    // big.zip.001 loses only .001, while .tar.gz is all extension, leaving an empty name and so
    // "/dl/".
    const std::vector<Row> rows = {
        {"/dl/report.zip", entries({"report.docx"}), "/dl"},
        {"/dl/proj.zip", entries({"proj/", "proj/a.txt", "proj/src/b.c"}), "/dl"},
        {"/dl/proj.zip", entries({"proj/a.txt", "proj/b.txt"}), "/dl"},
        {"/dl/proj.zip", entries({"a.txt", "b.txt"}), "/dl/proj"},
        {"/dl/mix.zip", entries({"docs/x.txt", "readme.txt"}), "/dl/mix"},
        {"/dl/one.zip", entries({"docs/", "readme.txt"}), "/dl/one"},
        {"/dl/dup.zip", entries({"a.txt", "a.txt"}), "/dl/dup"},
        {"/dl/Case.zip", entries({"Docs/a.txt", "docs/b.txt"}), "/dl/Case"},
        {"/dl/empty.zip", {}, "/dl/empty"},
        {"/dl/Backup.TAR.GZ", entries({"a", "b"}), "/dl/Backup"},
        {"/dl/logs.tgz", entries({"a", "b"}), "/dl/logs"},
        {"/dl/data.tar", entries({"a", "b"}), "/dl/data"},
        {"/dl/.tar.gz", entries({"a", "b"}), "/dl/"},
        {"/dl/.hidden", entries({"a", "b"}), "/dl/.hidden"},
        {"/dl/big.zip.001", entries({"a", "b"}), "/dl/big.zip"},
        {"/dl/t.zip", entries({"\\top\\a.txt", "top\\b.txt"}), "/dl"},
        {"archive.zip", entries({"a", "b"}), "./archive"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(smart_destination(row.archive, row.entries).string(), row.want) << row.archive;
}

}  // namespace
}  // namespace qv
