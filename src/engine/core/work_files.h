// The files and folders the program makes for its own work: the spools, images and decoded data in
// the private temporary root, and the hidden partial files, staging folders and pieces beside the
// user's files. Every one is made here, so that one set of rules holds for all of them:
// - an item is made with its name (never over another item) and mode 0600 or 0700, and held by its
//   run from then on until it is removed or moved into place: locked in the same call, or beside
//   the user's files, where a file is never taken but by a dead run's record, held by the record.
//   Once its lock is ours, the maker checks that the name still is the item it holds: a purge may
//   take an item between its making and its lock, and then the maker makes another under a fresh
//   name (platform::hold_made_item);
// - every live item is known to the process, so that quit removes them all; an item beside the
//   user's files is also written down in the process's record in the temporary root (its kind and
//   path, then its device and inode once it exists: engine/core/work_record.h), so that a later
//   run finds what a killed run left there. Where the temporary root cannot take the record, the
//   item is made all the same and what a kill leaves of it stays;
// - beside the user's files nothing is removed by its name: only what the record of a run that is
//   gone names, in the folder the record names (FolderStamp: a drive mounted again from another
//   device is that folder still), while it still is what the record says (its kind, its inode on
//   that folder's device, or on its own where its file system gave it another than its folder's:
//   an overlay's layer, a subvolume), owned by this user, held by no process, written more than
//   WORK_GRACE_SECS ago (a placed file, told by its last-write time too, at any age), and never
//   what the caller's run needs; a file the run set aside is put back, never removed, unless the
//   set it was set aside for stands, and the work folder holding it goes only once nothing set
//   aside is left in it. A line whose folder cannot be reached, or is another than the one it was
//   written in, or is not shown to be it (a work folder of the record's there is not found, nor
//   anything else its run made there: a copy of the drive), is left for a later start (for
//   UNREACHABLE_RECORD_DAYS), and nothing in that folder is touched; so is an item whose identity
//   cannot be told (it lies on another device than the one recorded);
// - an item its run could not remove, and work it could not undo (its drive failing), keep their
//   lines: the record outlives the run, a quit included, and a later start sees to them;
// - in the private temporary root, which is the program's own, the start-up purge takes every
//   item of the kinds below that this user owns and no process holds, whatever its age: one taken
//   before its maker held it is made again (the check above), so no live run loses one, and no
//   clock is trusted there. So too what a dead run's record names inside the root (a file staged
//   in a work folder there), and a record once nothing it names is left.
// Where the file system keeps no locks (see platform/file_lock.h) nothing can be told from a live
// run's work there, and nothing is swept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "engine/core/work_record.h"
#include "platform/file.h"
#include "platform/held_folder.h"
#include "platform/unique_fd.h"

namespace qv {

enum class WorkPlace : std::uint8_t {
    TempRoot,  // in the private temporary root: PREFIX, the digits, SUFFIX
    Beside,    // beside a target: ".", the target's name, ".", PREFIX, "-", the digits, ".tmp"
    Inside,    // in a folder of the user's: ".", PREFIX, "-", the digits, ".tmp"
};
enum class WorkItem : std::uint8_t { File, Folder };
enum class WorkDigits : std::uint8_t {
    Upper16,   // 8 random bytes in upper-case hexadecimal
    Upper12,   // 6 random bytes in upper-case hexadecimal
    Lower16,   // 8 random bytes in lower-case hexadecimal
    Mkdtemp6,  // mkdtemp's six letters or digits
};

// One kind of name the program makes.
struct WorkKind {
    // TempRoot: the name before the digits, '#' standing for a decimal number; otherwise the purpose.
    std::string_view prefix;
    WorkPlace place;
    WorkItem item;
    WorkDigits digits = WorkDigits::Upper16;
    std::string_view suffix = ".tmp";  // TempRoot only; the others end in ".tmp"
    // A folder that holds nothing but files: one with a folder in it is not one of ours.
    bool flat = false;
    // A failure of the random source is told without the words of RANDOM_UNAVAILABLE.
    bool bare_random_failure = false;
    // Never made under a name of its own: a file a run moved onto a final name, which its record
    // names with its identity until the run is done with it.
    bool placed = false;
    // A placed kind whose file a killed run's sweep puts back where it came from (its name in the
    // folder above the work folder holding it) instead of removing it.
    bool put_back = false;
};

namespace work {

// In the private temporary root.
inline constexpr WorkKind TAPE{.prefix = "quarvel-tape-", .place = WorkPlace::TempRoot, .item = WorkItem::File};
inline constexpr WorkKind JOINED{.prefix = "quarvel-joined-", .place = WorkPlace::TempRoot, .item = WorkItem::File};
inline constexpr WorkKind ZIP_SPOOL{.prefix = "quarvel-zw-", .place = WorkPlace::TempRoot, .item = WorkItem::File,
                                    .bare_random_failure = true};
inline constexpr WorkKind SALVAGE_SPOOL{.prefix = "quarvel-salvage-", .place = WorkPlace::TempRoot,
                                        .item = WorkItem::File};
// The 7z reader's decoded folders, encoded headers and the steps of a coder chain.
inline constexpr WorkKind SEVENZ_DATA{.prefix = "quarvel-data-", .place = WorkPlace::TempRoot, .item = WorkItem::File};
inline constexpr WorkKind SEVENZ_HEADER{.prefix = "quarvel-hdr-", .place = WorkPlace::TempRoot, .item = WorkItem::File};
inline constexpr WorkKind SEVENZ_STEP{.prefix = "quarvel-s#-", .place = WorkPlace::TempRoot, .item = WorkItem::File};
inline constexpr WorkKind SEVENZ_BCJ2_STEP{.prefix = "quarvel-bcj2s#-", .place = WorkPlace::TempRoot,
                                           .item = WorkItem::File};
// The 7z writer's blocks (LZMA2 output, then stored or encrypted) and its encoded header.
inline constexpr WorkKind SEVENZ_BLOCK_LZMA2{.prefix = "quarvel-wg#.lz-", .place = WorkPlace::TempRoot,
                                             .item = WorkItem::File, .digits = WorkDigits::Upper12,
                                             .bare_random_failure = true};
inline constexpr WorkKind SEVENZ_BLOCK_PLAIN{.prefix = "quarvel-wg#.bin-", .place = WorkPlace::TempRoot,
                                             .item = WorkItem::File, .digits = WorkDigits::Upper12,
                                             .bare_random_failure = true};
inline constexpr WorkKind SEVENZ_BLOCK_SEALED{.prefix = "quarvel-wg#.enc-", .place = WorkPlace::TempRoot,
                                              .item = WorkItem::File, .digits = WorkDigits::Upper12,
                                              .bare_random_failure = true};
inline constexpr WorkKind SEVENZ_HEADER_IN{.prefix = "quarvel-whdr.in-", .place = WorkPlace::TempRoot,
                                           .item = WorkItem::File, .digits = WorkDigits::Upper12,
                                           .bare_random_failure = true};
inline constexpr WorkKind SEVENZ_HEADER_LZMA2{.prefix = "quarvel-whdr.lz-", .place = WorkPlace::TempRoot,
                                              .item = WorkItem::File, .digits = WorkDigits::Upper12,
                                              .bare_random_failure = true};
// The bsdtar back end's copy of a whole archive, and the folders single members are run into.
inline constexpr WorkKind BSDTAR_CACHE{.prefix = "quarvel-libarchive-cache-", .place = WorkPlace::TempRoot,
                                       .item = WorkItem::Folder};
inline constexpr WorkKind BSDTAR_MEMBER{.prefix = "quarvel-libarchive-entry-", .place = WorkPlace::TempRoot,
                                        .item = WorkItem::Folder};
inline constexpr WorkKind BSDTAR_READ{.prefix = "quarvel-libarchive-read-", .place = WorkPlace::TempRoot,
                                      .item = WorkItem::Folder};
// An entry on its way to the open-with area, and the empty folders a new archive is given.
inline constexpr WorkKind OPEN_STAGING{.prefix = "quarvel-open-", .place = WorkPlace::TempRoot,
                                       .item = WorkItem::Folder};
inline constexpr WorkKind NEW_FOLDERS{.prefix = "quarvel-newdirs-", .place = WorkPlace::TempRoot,
                                      .item = WorkItem::Folder};
// An edit's and a conversion's staged entries, and an edit's new empty folders.
inline constexpr WorkKind EDIT_STAGING{.prefix = "quarvel-edit-", .place = WorkPlace::TempRoot,
                                       .item = WorkItem::Folder, .digits = WorkDigits::Lower16, .suffix = ""};
inline constexpr WorkKind CONVERT_STAGING{.prefix = "quarvel-convert-", .place = WorkPlace::TempRoot,
                                          .item = WorkItem::Folder, .digits = WorkDigits::Lower16, .suffix = ""};
inline constexpr WorkKind OPS_FOLDERS{.prefix = "quarvel-opsdir-", .place = WorkPlace::TempRoot,
                                      .item = WorkItem::Folder, .digits = WorkDigits::Lower16, .suffix = ""};
// A preview's scratch folder, made by the sandbox (platform/sandbox) with mkdtemp.
inline constexpr WorkKind SANDBOX_SCRATCH{.prefix = "quarvel-sandbox-", .place = WorkPlace::TempRoot,
                                          .item = WorkItem::Folder, .digits = WorkDigits::Mkdtemp6, .suffix = ""};
// A process's record of its items beside the user's files, its name telling its format
// (engine/core/work_record.h): a version that knows another format only by another name neither
// reads a record it would misread nor takes it for an item of its own kinds.
inline constexpr WorkKind BESIDE_RECORD{.prefix = "quarvel-beside3-", .place = WorkPlace::TempRoot,
                                        .item = WorkItem::File};
// The records of the versions before names told the format: read and mended, never written.
inline constexpr WorkKind BESIDE_RECORD_UNTOLD{.prefix = "quarvel-beside-", .place = WorkPlace::TempRoot,
                                               .item = WorkItem::File};

// Beside the user's files.
// An entry's data on its way to the entry's name.
inline constexpr WorkKind EXTRACT_PARTIAL{.prefix = "quarvel-extract", .place = WorkPlace::Beside,
                                          .item = WorkItem::File};
// A link on its way over the item at its name.
inline constexpr WorkKind LINK_STAGING{.prefix = "quarvel-link", .place = WorkPlace::Beside,
                                       .item = WorkItem::Folder, .flat = true};
// The folder a new archive (and its pieces) is written in.
inline constexpr WorkKind CREATE_STAGING{.prefix = "quarvel-create", .place = WorkPlace::Beside,
                                         .item = WorkItem::Folder, .flat = true};
// An edit's new archive.
inline constexpr WorkKind REWRITE_OUTPUT{.prefix = "qvrewrite", .place = WorkPlace::Beside, .item = WorkItem::File};
// The pieces of a split of an existing file, until every piece is whole.
inline constexpr WorkKind SPLIT_STAGING{.prefix = "quarvel-split", .place = WorkPlace::Beside,
                                        .item = WorkItem::Folder, .flat = true};
// A piece of a split moved to its final name, until every piece has it.
inline constexpr WorkKind SPLIT_PLACED{.prefix = "quarvel-piece", .place = WorkPlace::Beside, .item = WorkItem::File,
                                       .placed = true};
// A file of the user's that a new piece displaces, or that the new pieces make stale, set aside
// into the work folder the pieces came from (under its own name) until every piece has its name.
inline constexpr WorkKind SET_ASIDE{.prefix = "quarvel-aside", .place = WorkPlace::Beside, .item = WorkItem::File,
                                    .placed = true, .put_back = true};
inline constexpr WorkKind REPAIR_OUTPUT{.prefix = "quarvel-repair", .place = WorkPlace::Beside,
                                        .item = WorkItem::File};
inline constexpr WorkKind SFX_OUTPUT{.prefix = "qvsfx", .place = WorkPlace::Beside, .item = WorkItem::File};
// A small file of state (settings, lists) on its way to its name.
inline constexpr WorkKind STATE_WRITE{.prefix = "quarvel-write", .place = WorkPlace::Beside, .item = WorkItem::File};
// The updater's check that the program's folder takes new files.
inline constexpr WorkKind UPDATE_PROBE{.prefix = "quarvel-probe", .place = WorkPlace::Beside, .item = WorkItem::File};
// In a destination: what bsdtar writes of a whole archive, before its members are moved into place.
inline constexpr WorkKind BSDTAR_STAGING{.prefix = "quarvel-bsdtar", .place = WorkPlace::Inside,
                                         .item = WorkItem::Folder};

inline constexpr const WorkKind* ALL[] = {
    &TAPE, &JOINED, &ZIP_SPOOL, &SALVAGE_SPOOL, &SEVENZ_DATA, &SEVENZ_HEADER, &SEVENZ_STEP, &SEVENZ_BCJ2_STEP,
    &SEVENZ_BLOCK_LZMA2, &SEVENZ_BLOCK_PLAIN, &SEVENZ_BLOCK_SEALED, &SEVENZ_HEADER_IN, &SEVENZ_HEADER_LZMA2,
    &BSDTAR_CACHE, &BSDTAR_MEMBER, &BSDTAR_READ, &OPEN_STAGING, &NEW_FOLDERS, &EDIT_STAGING, &CONVERT_STAGING,
    &OPS_FOLDERS, &SANDBOX_SCRATCH, &BESIDE_RECORD, &BESIDE_RECORD_UNTOLD, &EXTRACT_PARTIAL, &LINK_STAGING, &CREATE_STAGING,
    &REWRITE_OUTPUT, &SPLIT_STAGING, &SPLIT_PLACED, &SET_ASIDE, &REPAIR_OUTPUT, &SFX_OUTPUT, &STATE_WRITE, &UPDATE_PROBE, &BSDTAR_STAGING,
};

}  // namespace work

// Items beside the user's files written this recently are never swept, whatever their lock: a run
// may be a moment from holding what it has just made, and a clock may be off. In the private
// temporary root no age is asked (see above).
inline constexpr std::int64_t WORK_GRACE_SECS = 60;

// A work file of this run: open for reading and writing, locked, removed when dropped unless it
// went into place.
class WorkFile {
public:
    WorkFile() = default;
    WorkFile(WorkFile&& other) noexcept;
    WorkFile& operator=(WorkFile&& other) noexcept;
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;
    ~WorkFile() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }
    // The file's device and inode, as made.
    const platform::FileIdentity& identity() const { return identity_; }
    // Another descriptor of the file, positioned at its start, for writing through a platform::File.
    Result<platform::File> open() const;
    // The work file's own descriptor, lent for writing while the work file lives (positioned
    // where the last write through it left it; at the start for a file not yet written).
    platform::File borrow() const { return platform::File::borrowed(fd_.get()); }
    // Gives the file these permission bits (it is made 0600), for where it goes.
    Status set_mode(unsigned mode);
    // Gives the file this owning group; EPERM where this user may not (a group the user is not in).
    Status set_group(std::uint32_t group);
    // Removes the file; one that cannot be removed (its drive failing) is left to a later start.
    void remove();
    // Lets go of the file, which stays where it is, and its line with it for a later start.
    void leave();
    // Moves the file over `target`, replacing a file there (never a folder), retried while the
    // target is locked; from then on it is the target, no work file. Durably unless told
    // otherwise: the file is synced, renamed, and the folder synced, so the name never points at
    // data not yet on disk.
    Status commit(const std::filesystem::path& target, bool durable = true);
    // Moves the file to `target` only while that name is free (EEXIST when it is taken, and the
    // file stays a work file), durably as commit.
    Status commit_to_free_name(const std::filesystem::path& target, bool durable = true);
    // The move of commit (or, `only_while_free`, of commit_to_free_name) for a file whose data the
    // caller has made sure is on disk, with others of a batch; the caller syncs the folder. The
    // caller looked at `target` before it made this file: no name there is this file already, so
    // the target is not looked at again (a folder there fails the rename with EISDIR by itself).
    Status move_synced(const std::filesystem::path& target, bool only_while_free);
    // Moves the file to a new name of `kind` in its folder; it stays a work file, held as before.
    Status rename_as(const WorkKind& kind, std::uint64_t number = 0);

private:
    friend Result<WorkFile> make_work_file_at(const std::filesystem::path&, const WorkKind&);
    // `look`: whether the target is looked at first (see commit and move_synced).
    Status move_to(const std::filesystem::path& target, bool only_while_free, std::string_view operation,
                   bool look = true);
    void let_go();
    std::filesystem::path path_;
    platform::Fd fd_;  // holds the lock
    platform::FileIdentity identity_;
    RecordedLine line_;
};

// A work folder of this run: locked, removed with everything in it when dropped.
class WorkFolder {
public:
    WorkFolder() = default;
    WorkFolder(WorkFolder&& other) noexcept;
    WorkFolder& operator=(WorkFolder&& other) noexcept;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() { remove(); }

    const std::filesystem::path& path() const { return held_.path(); }
    // Whether the process's record names it: a later start would remove it.
    bool recorded() const { return line_.recorded(); }
    // Removes the folder with everything in it; what stays of it (its drive failing) is left to a
    // later start.
    void remove();
    // Lets go of the folder, which stays as it is, and its line with it for a later start: it
    // holds what the run could not put back (files of the user's set aside).
    void leave();

private:
    friend Result<WorkFolder> make_work_folder_at(const std::filesystem::path&, const WorkKind&);
    platform::HeldFolder held_;
    RecordedLine line_;
};

// The files a run moves from a work folder of its own onto their final names (a volume set's
// pieces), and the user's files they displace or make stale, set aside into that folder: one set,
// placed in one step for a kill. Each is written down in the run's record, with its identity,
// before it moves, after a line of the set's own; once all have moved, one write of one byte says
// the set stands. A run killed before that has its set undone by the next start, or the next run
// writing in the folder: what it moved onto final names is removed while it still is what the
// record says, and what it set aside is put back at its name. A run killed after it leaves the
// new files standing, and what was set aside goes with the work folder.
class PlacedFiles {
public:
    explicit PlacedFiles(const WorkKind& kind) : kind_(&kind) {}
    ~PlacedFiles() { forget(); }
    PlacedFiles(const PlacedFiles&) = delete;
    PlacedFiles& operator=(const PlacedFiles&) = delete;
    // Before `file` (whole and synced) moves to `final_path`. False when the record could not
    // take its line (or the set's).
    bool note(const std::filesystem::path& final_path, const std::filesystem::path& file);
    // Before `file`, a file of the user's, moves aside to `aside`: the same name, directly inside
    // a work folder of this run that lies in the file's folder (SET_ASIDE). False as for note.
    bool note_aside(const std::filesystem::path& aside, const std::filesystem::path& file);
    // Every file has moved: the set stands, and the record no longer speaks for its files.
    void keep();
    // The set could not be undone in this run (its drive failing): every line stays, for a later
    // start to undo it.
    void leave();

private:
    const RecordedLine& opened_set();
    bool noted(const RecordedLine& line);
    void forget();
    const WorkKind* kind_;
    RecordedLine set_;
    std::vector<RecordedLine> lines_;
};

// `error` of writing work into the private temporary root, naming the root when it had no room
// (ENOSPC, EDQUOT): the folder the user must see to.
ArchiveError in_work_root(ArchiveError error);
// The same for an error of writing `written`, which names the root only where `written` lies in
// it (a full disk elsewhere is not the temporary folder's).
ArchiveError in_work_root(const std::filesystem::path& written, ArchiveError error);
// Whether `error` is the temporary folder's own (missing, or without room): it says nothing of
// the archive or the entry at hand, and ends a test of many entries rather than failing each.
bool is_work_root_failure(const ArchiveError& error);

// A new item of a TempRoot kind in the private temporary root; `number` fills the '#'. A failure
// names the folder.
Result<WorkFile> make_work_file(const WorkKind& kind, std::uint64_t number = 0);
Result<WorkFolder> make_work_folder(const WorkKind& kind, std::uint64_t number = 0);
// A new item of a Beside kind beside `target` (which needs a file name).
Result<WorkFile> make_work_file_beside(const std::filesystem::path& target, const WorkKind& kind);
Result<WorkFolder> make_work_folder_beside(const std::filesystem::path& target, const WorkKind& kind);
// A new item of an Inside kind in `folder`.
Result<WorkFolder> make_work_folder_inside(const std::filesystem::path& folder, const WorkKind& kind);

// The name a Beside item of `kind` has for a target named `target_name`, with `digits` as its
// digits (the target's name is shortened to keep within the file system's limit on names).
std::string beside_name(std::string_view target_name, const WorkKind& kind, std::string_view digits);
// Whether `name` is one that `kind` makes: for a Beside kind, beside a target named `target_name`
// (any target when it is empty).
bool is_work_name(std::string_view name, const WorkKind& kind, std::string_view target_name = {});

// Whether a sweep must leave an item alone: the caller's run has written it or will write it, or
// it is (or holds) one of the run's inputs.
using KeepWork = std::function<bool(const std::filesystem::path&)>;
// Told what stays of an item a sweep could not remove whole (the error names the first entry).
using WhatStays = std::function<void(const ArchiveError&)>;

// A file a sweep put back beside its own name, under a free one ("stem (n).ext", as the rename
// policy names), since another file took the name meanwhile.
struct PutBack {
    std::filesystem::path name;    // where it stood, and stands no more
    std::filesystem::path put_at;  // where it is now
};
// What a program tells the user of it, naming both.
std::string put_back_text(const PutBack& put_back);
// How this process tells the user of each file so put back, by any sweep of it (the start's, or a
// command's in its folder): qvtool and the self-extractor on their error output, the window and
// qvbridge in the bridge log. Set once at the start, before anything is swept; untold without.
void on_put_back(std::function<void(const PutBack&)> tell);

// Whether `path` lies in the private temporary root: what is written there dies with its run or
// the next start, and is never waited for on disk.
bool in_private_temp_root(const std::filesystem::path& path);

// Keeps what is one of `inputs`, or a folder that holds one anywhere below it: a run's inputs are
// never taken for a dead run's work, wherever they lie.
KeepWork keeping_inputs(std::vector<platform::FileIdentity> inputs);

// Removes `path` when it is what a run that is gone left in the private temporary root: an item of
// `kind` (a TempRoot kind) by its name and its type, owned by this user and held by no process,
// whatever its age. True when it went, or went in part (what stays is told to `stays`).
bool sweep_work_item(const std::filesystem::path& path, const WorkKind& kind, const WhatStays& stays = {});

// What the records of this user's runs that are gone name beside the user's files, as it was when
// read: each record is held meanwhile, one that names nothing goes as it is read, and one of which
// nothing is left goes with this object.
class DeadWork {
public:
    // The records in the private temporary root; none when it cannot be read.
    static DeadWork read();
    // Those of `root`, judged by the clock `now`.
    static DeadWork read_at(const std::filesystem::path& root, FileTime now);
    DeadWork() = default;
    DeadWork(DeadWork&& other) noexcept;
    DeadWork& operator=(DeadWork&& other) noexcept;
    DeadWork(const DeadWork&) = delete;
    DeadWork& operator=(const DeadWork&) = delete;
    ~DeadWork();

    // Removes the items the records name in `folder` (in any form) that still are what they say,
    // unless `keep` says the caller's run needs one, and puts back what their runs set aside.
    void sweep_folder(const std::filesystem::path& folder, const KeepWork& keep = {});
    // Every item the records name, wherever it lies; what stays of one it could not remove whole
    // is told to `stays`.
    void sweep_all(const WhatStays& stays = {});

private:
    struct Line : RecordLine {
        std::optional<FileTime> written;  // as it stood when the record was read
        bool done = false;                // gone, or not what the record says
    };
    struct Record {
        std::filesystem::path path;
        platform::Fd lock;
        std::vector<Line> lines;
        bool touched = false;
        bool past_bound = false;  // older than UNREACHABLE_RECORD_DAYS
        // Folder -> whether the record's own work shows it to be the one it was written in, as
        // found in this pass.
        std::map<std::filesystem::path, bool> shown;
    };
    // A folder as a pass found it: its device, number, last change and file system's id.
    struct Home {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        FileTime changed = 0;
        std::optional<std::uint64_t> file_system;
    };
    void sweep_lines(const std::filesystem::path* folder, const KeepWork& keep, const WhatStays& stays);
    void sweep_line(Record& record, Line& line, const std::filesystem::path* folder, const KeepWork& keep,
                    const WhatStays& stays);
    // Whether nothing is left to do for `line`: done, or its item gone from its folder (or the
    // record is past its bound), or no longer what the record says.
    bool finished(Record& record, const Line& line);
    void drop_finished_records();
    // What a pass reads of a folder, read once in it (each pass begins with new_pass).
    const std::optional<Home>& home(const std::filesystem::path& folder);
    void new_pass();
    // The device the items of `line` lie on now; none while its folder is not the one it was
    // written in, or not shown to be.
    std::optional<std::uint64_t> home_device(Record& record, const RecordLine& line);
    bool shows_its_folder(Record& record, const std::filesystem::path& folder, std::uint64_t device);
    bool holds_set_aside(Record& record, const std::filesystem::path& folder);
    std::map<std::filesystem::path, std::optional<Home>> homes_;
    std::vector<Record> records_;
    std::filesystem::path root_;  // the temporary root the records lie in
    FileTime now_ = 0;
};

// Removes every live item of this process (quit ends the process without destructors).
void remove_work_items();

// The start-up purge: in the private temporary root, every item of a TempRoot kind that no live
// process holds, whatever its age; and what the records of processes that are gone list beside the
// user's files, held by none and past the grace. A record goes once nothing it lists is left. What
// is past the grace is judged as everything stood before the purge removed anything. The records
// are done with (and let go) before the items of the root, however many, are removed. What stays
// of an item it could not remove whole is told to `stays`.
void purge_dead_work(const WhatStays& stays = {});
// Every program that makes work files tidies what dead runs left when it starts, on a thread of
// its own, so that no start waits for a large leftover: `tidy` (purge_dead_work and whatever else
// the program tidies then) runs there once. Until that thread is done with the records of dead
// runs, a command's DeadWork::read waits for it: a record the purge holds is never taken for a
// live run's.
void purge_in_background(std::function<void()> tidy);
// Waits for that purge to end, at most `limit` (none: however long it takes). True once it has
// ended, or when none was started; a process that ends before then must end without static
// destructors (platform::exit_now), the purge still running.
bool wait_for_background_purge(std::optional<std::chrono::milliseconds> limit = std::nullopt);
// How a program that runs one command ends: `status` once its purge has ended, waited for at most
// `limit` after the command; a purge still running then is left to a later start, and the process
// ends here (standard streams flushed) with no static destructors run under it.
int end_after_purge(int status, std::chrono::milliseconds limit);
// The purge of one root with its clock given, for fallback roots and tests.
void purge_dead_work_at(const std::filesystem::path& root, FileTime now, const WhatStays& stays = {});

}  // namespace qv
