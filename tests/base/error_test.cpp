/*
 * Pins down the texts and numbers that callers of the base error and type vocabulary can see, so a
 * changed wording or a reordered enumerator fails here. The error table builds each value through
 * its factory and compares the full display text. Further tests cover which system errors count as
 * locked, and the names of methods, formats and stages. Two small functions at the end chain
 * QV_ENSURE and QV_TRY to show how an error travels up to the caller.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"
#include "base/types.h"

namespace qv {
namespace {

TEST(ArchiveError, DisplayTextOfEveryVariant) {
    struct Row {
        ArchiveError error;
        std::string want;
    };
    // Texts are compared exactly, including the trailing space that remains when the detail is
    // empty. The ENOENT row depends on the system's own message for error 2. at_path puts the path
    // before a text that is already rendered, so no further prefix appears.
    const std::vector<Row> rows = {
        {ArchiveError::io(ENOENT), "io: No such file or directory (os error 2)"},
        {ArchiveError::io_text("failed to fill whole buffer"), "io: failed to fill whole buffer"},
        {ArchiveError::unknown_format("x.txt"), "无法识别的归档格式: x.txt"},
        {ArchiveError::corrupt(""), "归档已损坏: "},
        {corrupt("条目 a 数据越界"), "归档已损坏: 条目 a 数据越界"},
        {ArchiveError::unsupported("m"), "不支持的压缩方式: m"},
        {ArchiveError::password_required(), "需要密码"},
        {ArchiveError::wrong_password(), "密码错误或归档损坏"},
        {ArchiveError::no_such_entry(7), "条目不存在: 索引 7"},
        {ArchiveError::security("s"), "安全拦截: s"},
        {ArchiveError::limit("l"), "超出限额: l"},
        {ArchiveError::cancelled(), "已取消"},
        {ArchiveError::missing_volume("a.zip.002"), "缺少分片: a.zip.002"},
        {ArchiveError::password_mismatch(), "密码不匹配（校验值不符）"},
        {ArchiveError::invalid_argument("缺少输出路径"), "参数错误: 缺少输出路径"},
        {ArchiveError::at_path("/in/a b.txt", "io: denied"), "/in/a b.txt: io: denied"},
        {header_too_large(), "安全拦截: 7z 头部尺寸异常，拒绝读取"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.error.display(), row.want);
    // The variant numbers are part of the interface.
    EXPECT_EQ(static_cast<int>(ErrorKind::AtPath), 13);
    // The casts compare raw numbers, so inserting an enumerator before either of these shifts its
    // value and fails the test.
    EXPECT_EQ(static_cast<int>(ErrorKind::Cancelled), 9);
}

TEST(ArchiveError, OnlyBusyErrorsCountAsLocked) {
    EXPECT_TRUE(ArchiveError::io(EBUSY).is_locked());
    EXPECT_TRUE(ArchiveError::io(ETXTBSY).is_locked());
    EXPECT_FALSE(ArchiveError::io(ENOENT).is_locked());
    // An I/O error built from text does not count as locked, although it displays with the same
    // "io: " prefix.
    EXPECT_FALSE(ArchiveError::io_text("failed to fill whole buffer").is_locked());
    EXPECT_FALSE(ArchiveError::corrupt("x").is_locked());
}

TEST(Vocabulary, NamesAndExtensions) {
    EXPECT_EQ(method_name(Method::other(93)), "Method(93)");
    EXPECT_EQ(method_name(Method::other(0)), "Method(0)");
    EXPECT_EQ(method_name({MethodKind::Libarchive}), "libarchive");
    EXPECT_EQ(method_name({MethodKind::Aes256}), "AES-256");
    EXPECT_EQ(format_extension(ArchiveFormat::TarGz), ".tar.gz");
    EXPECT_EQ(format_extension(ArchiveFormat::Zst), ".zst");
    EXPECT_EQ(format_extension(ArchiveFormat::Wim), ".wim");
    // The label is looked up by the enumerator's number, so the table and the Stage enum must keep
    // the same order.
    EXPECT_EQ(STAGE_LABELS[static_cast<int>(Stage::List)], "列举");
    EXPECT_TRUE(is_read_only_format(ArchiveFormat::Cab));
    EXPECT_FALSE(is_read_only_format(ArchiveFormat::Zst));
}

Result<int> half(int v) {
    QV_ENSURE(v % 2 == 0, ArchiveError::invalid_argument("odd"));
    return v / 2;
}
Result<int> quarter(int v) {
    // QV_TRY yields the value on success, and on failure returns the error from quarter at once,
    // so the second half is then never called.
    int h = QV_TRY(half(v));
    return QV_TRY(half(h));
}

TEST(ArchiveError, TryForwardsTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    // 6 halves to 3, and the second call rejects 3 as odd. With 8 the steps are 4 and then 2.
    auto r = quarter(6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "参数错误: odd");
}

}  // namespace
}  // namespace qv
