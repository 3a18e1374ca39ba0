// Where extracted entries land on disk: folders made without passing a symbolic link, file
// outputs that replace an existing file only once the entry has proved good, Unix permission
// bits, and the links an extraction makes after every other entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "engine/core/file_helpers.h"
#include "engine/core/name_safety.h"
#include "engine/core/work_files.h"
#include "platform/batch_sync.h"
#include "base/types.h"

namespace qv {

// Creates `folder` (a path below `dest` made by safe_join) and its missing parents; a symbolic
// link on the way is refused with Security, so nothing is ever written through one. `made`, when
// given, hears each folder created.
Status make_folders_below(const std::filesystem::path& dest, const std::filesystem::path& folder,
                          std::vector<std::filesystem::path>* made = nullptr);

// The folders below the destination that one extraction run has made or checked so far. A run
// makes its links only after every other entry, so a folder it checked stays a plain folder until
// then and is not walked again; a folder the run has not seen is always checked.
// Which of them the run made itself is kept apart: only those take a folder entry's stored mode,
// and a folder that was there before keeps the mode its owner gave it.
class KnownFolders {
public:
    bool contains(const std::filesystem::path& folder) const { return folders_.contains(folder.native()); }
    // Records `folder` and its parents up to `dest`.
    void add(const std::filesystem::path& dest, const std::filesystem::path& folder);
    // Whether this run created `folder`.
    bool made(const std::filesystem::path& folder) const { return made_.contains(folder.native()); }
    void add_made(const std::vector<std::filesystem::path>& folders);

private:
    std::unordered_set<std::string> folders_;
    std::unordered_set<std::string> made_;
};

// make_folders_below, passing over the folders `known` holds and recording the ones it checks and
// the ones it makes.
Status make_folders_below(const std::filesystem::path& dest, const std::filesystem::path& folder,
                          KnownFolders& known);

// Told, for each file entry an extraction writes, where its data went: its own name, or the
// "(n)" sibling the Rename policy chose.
using OnFileWritten = std::function<void(std::uint64_t index, const std::filesystem::path& file)>;

class FileOutput;

// How many files a run moves onto their names together at most, and how many bytes of theirs:
// their descriptors stay open meanwhile, and a failure leaves each name with its old file or its
// new one whole.
constexpr std::size_t BATCH_FILES = 128;
constexpr std::uint64_t BATCH_BYTES = 64u << 20;

// What one extraction run has written so far below its destination. A file is recorded once its
// entry has committed. An entry that fails ends the run and takes away only this run's own files
// (its new one, and under Overwrite the copy of this run's it was to replace), so a recorded name
// never holds anything of the user's while the run lasts: `wrote` lets it be replaced without a
// durable move.
// The files a run moves onto names durably (over a file of the user's, or a large entry's onto
// its free name) wait in a batch, which moves them all after one flush of their data (see
// platform/batch_sync.h): no rename comes before the flush, and each folder is synced once a batch.
class ExtractRun {
public:
    ExtractRun();
    explicit ExtractRun(OnFileWritten on_written);
    ~ExtractRun();
    ExtractRun(const ExtractRun&) = delete;
    ExtractRun& operator=(const ExtractRun&) = delete;

    // Which paths the run is yet to write (an entry's own, or a folder an entry lies in): what
    // stands there is never taken for a killed run's work.
    void set_planned(KeepWork planned) { planned_ = std::move(planned); }
    // What the run reads (its archive): never taken for a dead run's work, wherever it lies.
    void set_inputs(KeepWork inputs) { inputs_ = std::move(inputs); }

    KnownFolders folders;

    // Entry `index` went to `file`; told once the file is at its name, when its move waits in
    // the batch (and not at all when the policy then skips it).
    void file_written(std::uint64_t index, const std::filesystem::path& file);

    // Writes an entry's data through `write`, which makes `out`'s file (FileOutput::create) and
    // can write it again from the start. When the disk has no room, the files waiting in the batch
    // take their names first, freeing the files they replace, and the data is written once more:
    // an overwrite that fits once the old files are gone goes through, and nothing old is lost
    // meanwhile. Where it does not fit even then, the error names the entry's file.
    template <class Write>
    Status write_with_room(FileOutput& out, Write&& write) {
        Status written = write();
        if (!written && QV_TRY(made_room(out, written.error()))) written = write();
        if (written) return written;
        return fail(no_room_named(out, std::move(written).error()));
    }

    // Moves every file waiting in the batch to its name. Called before anything that needs them
    // there, and on every way out of a run: `result` is the run's own, which comes first.
    Status settle();
    Status settle_after(Status result);
    // settle, when a file waits to move onto `path` or onto a folder of it: what stands at a name
    // is looked at only once the run's own moves there are made.
    Status settle_for(const std::filesystem::path& path);
    // Whether a file waits in the batch to move onto `path`.
    bool waits_for(const std::filesystem::path& path) const { return batch_targets_.contains(path.native()); }
    // Whether entry `index` is to be told where its file went once the batch moves it.
    bool will_tell(std::uint64_t index) const { return batch_entries_.contains(index); }

    // The files this run has written. Replacing one of them again needs no durable move: nothing
    // of the user's is lost if the newer copy has not reached the disk.
    bool wrote(const std::filesystem::path& file) const { return written_.contains(file.native()); }
    void add_written(const std::filesystem::path& file) { written_.insert(file.native()); }

    // Whether `target`, in `folder`, is free without asking the disk: the folder held nothing when
    // the run came to it, and the run has put no file there (nor has one on its way). What else
    // stands at the name (a folder of the run's, or another program's file) meets the policy when
    // the entry's file moves there, as a name taken after any check would. Saves a lookup for each
    // entry of a fresh extraction.
    bool known_free(const std::filesystem::path& target, const std::filesystem::path& folder);

    // The first free "(n)" sibling of `target`, searched from after the last one this run took for
    // it: the same name a search from 1 gives, without asking again for every name it took. Past
    // 9999 the timed name is checked too, and moves on a millisecond while taken.
    std::filesystem::path free_sibling(const std::filesystem::path& target);

    // Removes what the records of dead runs name in `folder` (partial files, links on their way,
    // bsdtar's folders), never what this run wrote or is yet to write. The records are read once
    // per run, and each folder is swept once.
    void remove_dead_work(const std::filesystem::path& folder);
    // Whether the run wrote `path` or is yet to write it (or a folder of it made or planned).
    bool keeps(const std::filesystem::path& path) const;
    // Whether what the run moves into place below `dest` is waited for on disk: not in the
    // private temporary root (an edit's or a conversion's staging).
    bool syncs_below(const std::filesystem::path& dest);

private:
    friend class FileOutput;
    struct Waiting;
    // After `error` from writing `out`'s data: when the disk had no room and files wait in the
    // batch, they take their names and the data is to be written again (true).
    Result<bool> made_room(FileOutput& out, const ArchiveError& error);
    // An error of writing `out`'s data; a disk without room names the entry's file.
    ArchiveError no_room_named(const FileOutput& out, ArchiveError error) const;
    // Takes an output whose data is whole: it moves to its name with the batch.
    Status wait_in_batch(FileOutput&& out);

    struct LastSibling {
        int n = 0;                // the last "(n)" taken
        std::int64_t millis = 0;  // past the numbered names: the last timed name taken
    };
    OnFileWritten on_written_;
    KeepWork planned_;
    KeepWork inputs_;
    std::unordered_set<std::string> written_;
    // The folders the run has written in, and those that held nothing when it came; the last one
    // asked about, which most entries share with the one before.
    std::unordered_set<std::string> met_folders_;
    std::unordered_set<std::string> empty_when_met_;
    std::string last_folder_;
    bool last_folder_empty_ = false;
    std::unordered_map<std::string, LastSibling> last_sibling_;
    // One record for every file the run replaces, not one each.
    RecordHold record_hold_;
    std::optional<DeadWork> dead_work_;
    std::unordered_set<std::string> swept_folders_;
    std::optional<std::pair<std::filesystem::path, bool>> syncs_below_;  // the last destination asked
    std::vector<Waiting> batch_;
    std::unordered_map<std::string, std::size_t> batch_targets_;  // where each waits in batch_
    std::unordered_set<std::uint64_t> batch_entries_;             // the entries they are
    std::uint64_t batch_bytes_ = 0;
    std::string folder_key_;  // settle_for's buffer, kept for its room
    platform::BatchSync batch_sync_;
};

// The entry writers write at most this much at a time; a larger entry takes several writes.
constexpr std::uint64_t ONE_WRITE_BYTES = 1u << 20;

// The file an entry's data goes to. An entry to a free name is written into a file without a
// name in the target's folder, which takes the name once the entry has checked out: a run killed
// meanwhile (where no guard removes anything) leaves nothing under the entry's name, and nothing
// beside it. Where the file system cannot make such a file, a hidden work file beside the target
// stands in for it. An entry that takes more than one write (write_beside_when_large), or that
// replaces an existing file, goes to a hidden work file beside the target (held while it is
// written, and made only when the data is written through the output), which `commit` moves to
// its name once the entry has checked out, waiting for the disk (with a run, in the run's batch).
// Dropped without a commit, the output removes the file it wrote, so an entry that fails or is
// cancelled leaves nothing at its name and a file that was there stays as it was.
class FileOutput {
public:
    // `replacing`: a file stands at the target, and the policy replaces it. With a run, the output
    // records its file there once committed. `policy` decides again when a free name is taken
    // before the entry's data moves there; `asked` is the name it was asked about, when the policy
    // chose another (a "(n)" sibling).
    FileOutput(std::filesystem::path target, bool replacing, ExtractRun* run = nullptr,
               OverwritePolicy policy = OverwritePolicy::Overwrite, std::filesystem::path asked = {})
        : target_(std::move(target)), asked_(asked.empty() ? target_ : std::move(asked)), replacing_(replacing),
          run_(run), policy_(policy) {}
    // Makes the file to write, never under the target's name, and answers for it from then on: it
    // is lent to the writer (the output keeps it open until the commit), and written from its
    // start. It takes `mode` (before the umask) by the time it has its name.
    Result<platform::File> create(unsigned mode = 0644);
    // The file `create` made, lent for reading back what was written.
    platform::File written() const { return platform::File::borrowed(data_fd()); }
    const std::filesystem::path& target() const { return target_; }
    // Whether the data goes to a hidden file first.
    bool replaces() const { return replacing_ || target_was_free_; }
    // An entry of `size` bytes that takes more than one write goes to a hidden file beside a free
    // target too, moved to its name durably when whole. Called before the file is made; `size` is
    // what the entry's writer writes (a batch counts it without asking the file).
    Status write_beside_when_large(std::uint64_t size);
    // What was written goes: the next `create` starts the entry's file again.
    void start_over();
    // The data goes to its name: true, or false when the name was taken meanwhile and the policy
    // skips the entry (nothing of it is left). `metadata`: the entry whose time and mode the file
    // takes first. With a run, a move that waits for the disk waits in the run's batch: the file
    // is at its name once the run settles (true then means it is on its way).
    Result<bool> commit(const Entry* metadata = nullptr);
    // The hidden file is not waited for on disk when it moves (a destination in the private
    // temporary root).
    void without_sync() { durable_ = false; }
    // The entry's data is `whole`, a finished file on the target's file system that the caller
    // gives away: it goes to the entry's name as commit would put it there (a file the policy
    // replaces, or a large one, is moved durably), and the output writes nothing itself. The
    // same answer as commit; when skipped, `whole` stays where it is.
    Result<bool> commit_file(const std::filesystem::path& whole, const Entry* metadata = nullptr);

private:
    friend class ExtractRun;
    // Moves the data to its name; `synced`: its data is on disk already (its batch flushed it).
    Result<bool> place(bool synced);
    Status move_data(bool replace, bool synced);
    // Whether the move waits for the disk in the run's batch.
    bool batched() const { return run_ && durable_ && !free_beside_; }
    // The open file holding the data (the unnamed one, the hidden one, or the caller's whole
    // file), and the hidden one's name.
    int data_fd() const {
        return unnamed_.is_open() ? unnamed_.fd() : whole_.empty() ? replacement_.fd() : whole_file_.fd();
    }
    const std::filesystem::path& data_path() const { return whole_.empty() ? replacement_.path() : whole_; }
    // The hidden file, made the first time the data goes there.
    Status make_replacement();
    // The unnamed file's data, mode and time go into the hidden file instead, for a move that
    // replaces what stands at the name or where this process cannot name the file.
    Status adopt_unnamed();
    Status made() const;

    std::filesystem::path target_;
    std::filesystem::path asked_;  // the name the policy was asked about
    bool replacing_ = false;
    bool durable_ = true;
    platform::File unnamed_;  // the data of an entry to a free name, until it takes the name
    WorkFile replacement_;
    std::optional<unsigned> replacement_mode_;  // given to `create`, set when the file moves
    // The entry's size as write_beside_when_large was told it: what its writer writes, or fails.
    std::optional<std::uint64_t> declared_size_;
    bool target_was_free_ = false;  // the hidden file stands in for a free name, not a file of the user's
    // ... for a free name where no unnamed file can be made: moved as soon as it is whole
    bool free_beside_ = false;
    std::filesystem::path whole_;  // a finished file given by the caller (commit_file)
    platform::File whole_file_;    // it, open for the batch's syncs
    ExtractRun* run_ = nullptr;
    OverwritePolicy policy_ = OverwritePolicy::Overwrite;
};

// Makes the target's parent folders below `dest`, then applies the overwrite policy: the output,
// or nothing when the entry is skipped. A read-only file in the way is not replaced (EACCES).
Result<std::optional<FileOutput>> prepare_file_output(const std::filesystem::path& dest,
                                                      const std::filesystem::path& target, OverwritePolicy policy);
Result<std::optional<FileOutput>> prepare_file_output(const std::filesystem::path& dest,
                                                      const std::filesystem::path& target, OverwritePolicy policy,
                                                      ExtractRun& run);

// The system's error when an entry's file meets a folder on disk, or its folder a file (an archive
// holding both x/ and x), with the name of the entry it was writing; any other error as it is.
ArchiveError naming_entry(ArchiveError error, std::string_view entry);

// The permission bits an extracted item gets from the entry: its stored Unix mode without the
// set-id and sticky bits, under the process's umask. Nothing for an entry without Unix bits or
// whose stored kind differs from the item's.
std::optional<unsigned> stored_permissions(const Entry& entry, bool folder);
// The permission bits a folder an extraction run made takes from its entry: the stored ones with
// the owner's read, write and search bits, so that the user can always enter, list and change what
// the run gave them (a folder an ISO stores read-only too). Nothing as for stored_permissions.
std::optional<unsigned> made_folder_permissions(const Entry& entry);

// Gives an extracted file the entry's last-write time (never before 1970) and then its read-only
// mark. Never fails: what cannot be set is left as it is.
void apply_entry_metadata(const std::filesystem::path& path, const Entry& entry);

// The same outcome for a file the extraction creates itself: the mode to create it with (the
// umask applies as for any new file) and, once its data is written, the time set through the
// open descriptor. No call by path after the file is closed.
unsigned new_file_mode(const Entry& entry);
void apply_entry_time(platform::File& file, const Entry& entry);
// apply_entry_metadata through the open file, once its data is written.
void apply_entry_metadata(platform::File& file, const Entry& entry);

// Entries made as links at the end of a run instead of being handed to a back end.
inline bool is_link_entry(const Entry& entry) { return !entry.is_dir && (entry.is_link || entry.is_hardlink); }

// One link to make: where (below the destination), and what it points to. For a hard link the
// target is the member's name in the archive.
struct LinkRequest {
    std::string name;  // the entry's name, for messages
    std::filesystem::path at;
    std::string target;
    bool hard = false;
    std::optional<FileTime> mtime;
    // A symbolic link that is a second name of the one an earlier request of the same list makes
    // (a tar hard link to a symbolic link): made as a hard link to that one when it was made, as a
    // symbolic link of its own when not. Checked as every symbolic link is.
    std::optional<std::size_t> second_name_of;
};

// Whether a symbolic link at `at` holding `target` stays inside `dest`, resolved against the
// link's folder and through the links already below `dest`.
bool link_stays_inside(const std::filesystem::path& dest, const std::filesystem::path& at, std::string_view target);

// Makes the links in order (hard links first, then symbolic links, as given) under the policy,
// then checks every link made once more against the final tree: a link whose target leaves the
// destination is removed and refused with Security "符号链接条目默认不解出: {}".
Status make_links(const std::filesystem::path& dest, const std::vector<LinkRequest>& links, OverwritePolicy policy);

// Makes `at` (below `dest`) a second name of `file`, a regular file this run wrote below `dest`,
// under the policy: where the link went, or nothing when it was skipped. `name` is the entry's.
Result<std::optional<std::filesystem::path>> link_to_written_file(const std::filesystem::path& dest,
                                                                  std::string_view name,
                                                                  const std::filesystem::path& file,
                                                                  const std::filesystem::path& at,
                                                                  OverwritePolicy policy);

}  // namespace qv
