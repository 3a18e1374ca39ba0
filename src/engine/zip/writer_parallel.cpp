// Adding many entries: files are spooled on worker threads a bounded window ahead of the thread
// that writes them, which commits them strictly in entry order.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/zip/writer.h"

namespace qv::zip {

namespace {

// Worker threads report from several threads; the caller's sink sees one report at a time.
class SerializedProgress final : public Progress {
public:
    explicit SerializedProgress(Progress& inner) : inner_(inner) {}
    void report(Stage stage, std::uint64_t done, std::uint64_t total, std::string_view entry) override {
        std::lock_guard lock(mutex_);
        inner_.report(stage, done, total, entry);
    }

private:
    Progress& inner_;
    std::mutex mutex_;
};

// Folders and links have no file to compress: the committing thread adds them itself.
bool add_inline(const ZipWriter&, const ZipSource& s) { return s.is_dir || s.is_link; }

Status add_source_inline(ZipWriter& writer, const ZipSource& s) {
    if (s.is_dir) return zip_add_dir(writer, s.name, s.mtime, s.unix_mode);
    return zip_commit_spooled(writer, QV_TRY(zip_spool_link(writer.options, s.name, s.link_target, s.mtime)));
}

Status add_one_by_one(ZipWriter& writer, std::span<const ZipSource> sources, Progress& progress,
                      const CancelFlag& cancel) {
    for (const ZipSource& s : sources) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        QV_TRY(add_inline(writer, s) ? add_source_inline(writer, s) : zip_add_file(writer, s.name, s.path, progress, cancel));
    }
    return {};
}

}  // namespace

Status zip_add_all(ZipWriter& writer, std::span<const ZipSource> sources, unsigned jobs, Progress& progress,
                   const CancelFlag& cancel) {
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (!add_inline(writer, sources[i])) files.push_back(i);
    jobs = std::min<std::size_t>(jobs, files.size());
    if (jobs <= 1) return add_one_by_one(writer, sources, progress, cancel);

    // Spool files waiting to be written are bounded by the window, so disk use stays near
    // `window` entries' compressed size.
    const std::size_t window = 2 * static_cast<std::size_t>(jobs);
    SerializedProgress shared_progress(progress);
    std::vector<std::optional<Result<SpooledEntry>>> results(files.size());
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next_claim = 0;
    std::size_t committed = 0;
    CancelFlag stop{false};

    auto worker = [&] {
        for (;;) {
            std::size_t k;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] {
                    return cancelled(stop) || next_claim >= files.size() || next_claim < committed + window;
                });
                if (cancelled(stop) || next_claim >= files.size()) return;
                k = next_claim++;
            }
            const ZipSource& s = sources[files[k]];
            auto spooled = zip_spool_file(writer.options, s.name, s.path, shared_progress, cancel, &stop);
            {
                std::lock_guard lock(mutex);
                results[k] = std::move(spooled);
            }
            changed.notify_all();
        }
    };

    std::vector<std::jthread> threads;
    // Declared after the threads, so it runs first on every way out: stop, wake and join them
    // before the results (and their spool files) go.
    struct StopAll {
        CancelFlag& stop;
        std::condition_variable& changed;
        std::mutex& mutex;
        std::vector<std::jthread>& threads;
        ~StopAll() {
            {
                std::lock_guard lock(mutex);
                stop = true;
            }
            changed.notify_all();
            threads.clear();
        }
    } stop_all{stop, changed, mutex, threads};
    for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(worker);

    std::size_t k = 0;
    for (const ZipSource& s : sources) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        if (add_inline(writer, s)) {
            QV_TRY(add_source_inline(writer, s));
            continue;
        }
        Result<SpooledEntry> spooled = [&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return results[k].has_value(); });
            Result<SpooledEntry> r = std::move(*results[k]);
            results[k].reset();
            return r;
        }();
        if (!spooled) return fail(std::move(spooled).error());
        QV_TRY(zip_commit_spooled(writer, std::move(*spooled)));
        {
            std::lock_guard lock(mutex);
            committed = ++k;
        }
        changed.notify_all();
    }
    return {};
}

}  // namespace qv::zip
