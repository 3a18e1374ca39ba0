// Damaged inputs by the thousand: single-byte changes and cuts of a valid tar and of each
// compressed stream must give members inside the image or an error, never a crash or a read
// outside the buffer (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <random>

#include "engine/tar/backend.h"
#include "engine/tar/decompress.h"
#include "engine/tar/header.h"
#include "tar_support.h"

namespace qv::tar::test {
namespace {

// Builds a small valid tar in memory and then damages copies of it, or of streams packed by the
// command-line compressors, to see how the readers react. The sample holds a folder, a 700-byte
// file that needs two 512-byte blocks, a 10-byte file and an empty one. Damage that still parses
// is accepted; only the error kind, or the bounds of each member's data, is checked. Both tests
// seed their generator with a constant, so a failing round comes back on the next run.
std::vector<std::uint8_t> sample_tar() {
    TarTape tape;
    const std::string data(700, 'd');
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    EXPECT_TRUE(tape_add_dir(tape, "dir", 0));
    EXPECT_TRUE(tape_add_bytes(tape, "dir/a.txt", bytes, 0));
    EXPECT_TRUE(tape_add_bytes(tape, split_path(), bytes.first(10), 0));
    EXPECT_TRUE(tape_add_bytes(tape, "empty", {}, 0));
    auto b = tape.buf.bytes();
    return {b.begin(), b.end()};
}

TEST(HostileTar, ChangedBytesAndCutsStayInsideTheImage) {
    const auto good = sample_tar();
    std::mt19937 rng(12345);
    CancelFlag cancel{false};
    for (int round = 0; round < 3000; ++round) {
        auto tape = good;
        const int changes = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < changes; ++i) tape[rng() % tape.size()] = static_cast<std::uint8_t>(rng());
        // The remainder is below the current size, so a cut drops at least one byte and may leave
        // an empty tape.
        if (round % 3 == 0) tape.resize(rng() % tape.size());
        auto entries = parse_tar(tape, cancel);
        if (!entries) {
            EXPECT_TRUE(entries.error().kind == ErrorKind::Corrupt || entries.error().kind == ErrorKind::UnknownFormat)
                << entries.error().display();
            continue;
        }
        for (const auto& e : *entries) {
            const auto data = tar_entry_data(tape, e);
            if (!data.empty()) {
                EXPECT_GE(data.data(), tape.data());
                // Equality is allowed because data may end exactly at the tape's end. The bounds
                // are those of the damaged copy, not of the longer original.
                EXPECT_LE(data.data() + data.size(), tape.data() + tape.size());
            }
        }
    }
}

TEST(HostileStreams, ChangedAndCutStreamsFailCleanly) {
    ScratchDir dir;
    write_file(dir / "plain", random_text(20000, 2) + std::string(20000, 'z'));
    const std::pair<const char*, StreamKind> tools[] = {
        {"gzip", StreamKind::Gzip}, {"bzip2", StreamKind::Bzip2}, {"xz", StreamKind::Xz}, {"zstd", StreamKind::Zstd}};
    std::mt19937 rng(777);
    for (const auto& [tool, kind] : tools) {
        auto r = run_shell(std::string(tool) + " -c < plain > packed", dir.path());
        ASSERT_EQ(r.status, 0);
        const std::string good = read_file(dir / "packed");
        for (int round = 0; round < 150; ++round) {
            std::string bad = good;
            // The mask is 1 to 255, never 0, so the chosen byte really changes; a plain random
            // assignment could write the old value back.
            bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
            if (round % 2 == 0) bad.resize(rng() % bad.size());
            write_file(dir / "bad", bad);
            auto tape = decompress_stream(dir / "bad", kind);
            if (!tape) {
                // Only the xz path reports damage as Corrupt; the other three kinds are expected
                // to give Io.
                EXPECT_EQ(tape.error().kind, kind == StreamKind::Xz ? ErrorKind::Corrupt : ErrorKind::Io) << tool;
            }
        }
    }
}

}  // namespace
}  // namespace qv::tar::test
