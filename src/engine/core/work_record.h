// The record of a process's work beside the user's files: what it makes or places there, written
// down in the private temporary root before the item exists, so that a later run finds what a
// killed process left (engine/core/work_files.h says what is done with it).
//
// A record is a file "quarvel-beside3-<digits>.tmp" of mode 0600, held (locked) by its process, with
// one line for each item, appended as the item is about to be made: its kind ("f" or "d", file or
// folder, and the kind's prefix), its path, its identity (device, inode and, for a placed file,
// last-write time: 16 upper-case hexadecimal digits each, '-' for one not known yet), and the stamp
// of the folder it belongs in ("+", then the folder's last status change, its file system's id,
// its device and inode, and where the line of the item's set lies: 16 digits each), each ended by
// a zero byte. The identity is filled in once the item exists, and the folder's last change with
// it. A line whose first byte became ENDED_LINE names a file that stays where it is, which the
// record no longer speaks for. Lines written before folders had stamps end after the identity (or
// the path) and are read as they were.
//
// The "3" of the name is the format's: the versions before named every record
// "quarvel-beside-<digits>.tmp", whatever its lines held, and read the stamp and set lines below
// wrongly (their fields out of step, the set's files undone by its staging folder alone). Such a
// record is still read; a format a version does not know it finds under a name it does not read,
// and not of any kind it removes. A new format takes a new number.
//
// The files a run places at once (the pieces of a volume set, what they set aside) form a set:
// its line ("p", while they are being placed) comes before theirs, and its first byte becomes "c"
// in one write of one byte once they all stand, which no kill can cut in two. Until then a later
// start undoes the set; from then on it stands.
//
// Every path is written in one form, whatever form the caller gave (a bare name, "./x", "k/./x",
// absolute, through a symbolic link): the folder as the file system resolves it, its real path,
// then the last component as given. A line so names the folder its item lies in, and a later
// start finds it there whatever became of the name the caller used; and two lines of one folder
// (a staging folder and the pieces moved out of it) compare equal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "platform/file.h"

namespace qv {

struct WorkKind;

// A dead run's record naming a folder that cannot be reached now (a drive not mounted, a folder
// moved away) is kept for later starts this long after its run last wrote it, and then let go,
// leaving what it names as it is. A drive away for a holiday or a month's travel comes back within
// it; and nothing a record names is touched, however late, unless it still is what the record says
// (its kind, device, inode and time), so a late start is as safe as an early one. Past it, the
// folder is most likely gone for good, and records kept for ever would pile up over the years (each
// start reads them all). The same holds for a file set aside that cannot be put back (its folder
// made read-only meanwhile): it stays in its run's hidden folder until the record lets go.
inline constexpr std::int64_t UNREACHABLE_RECORD_DAYS = 30;

// A folder in the form every line names its path in (see above), to compare with the folders the
// lines name.
std::filesystem::path record_folder(const std::filesystem::path& folder);

// The folder an item belongs in (its own folder; for a file set aside, the folder its name is in,
// above the work folder holding it), as it stood when the item's line was written. A folder found
// at that path later is the one the line speaks of only when it has the same number on a file
// system with the same id, and has changed since (the item's making changed it): a copy of the
// file system from before the run, or another made alike, has the numbers but not the change.
// The id is the file system's own where it has one (ext4 takes it from its UUID), so a drive
// mounted again from another device is found again; where it is none, the device must match too.
struct FolderStamp {
    FileTime changed = 0;  // its last status change
    std::uint64_t file_system = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The stamp of `folder` as it stands now; none when it is no folder.
std::optional<FolderStamp> folder_stamp(const std::filesystem::path& folder);
// Where the item of a line of `kind` at `path` belongs.
std::filesystem::path home_folder(const WorkKind& kind, const std::filesystem::path& path);

// ---- writing: this process's record ----------------------------------------------------------

// Where an item's line lies in this process's record; none when the item is not written down.
struct RecordedLine {
    std::uint64_t generation = 0;  // of the record it was written in: 0 for none
    std::uint64_t start = 0;
    std::uint64_t identity_at = 0;  // where its identity goes once the item exists
    platform::FileIdentity folder;  // of the folder stamped in it
    // Its stamp may be older than this run's first change of the folder: the item's making, once
    // done, stamps it again.
    bool restamp = false;
    bool recorded() const { return generation != 0; }
};

// Writes the line of an item of `kind` about to be made (or, for a placed kind, moved) at `path`:
// with its identity when it exists already, for a placed file its last-write time, and the line
// of the set it belongs to. Never fails: where the temporary root cannot take the line, the item
// is simply not written down.
RecordedLine note_beside(const std::filesystem::path& path, const WorkKind& kind,
                         const std::optional<platform::FileIdentity>& identity = std::nullopt,
                         std::optional<FileTime> mtime = std::nullopt, const RecordedLine& set = {});
// The item of `line`, at `path`, exists now: its identity completes the line, and its folder's
// last change, which its making moved.
void note_identity(const RecordedLine& line, const platform::FileIdentity& identity, const std::filesystem::path& path);
// Opens a set of files placed at once; not recorded where the temporary root cannot take it.
RecordedLine note_set();
// Every file of `set` stands: one write of one byte says so, and a later start no longer undoes
// it.
void commit_set(const RecordedLine& set);
// The item of `line` is out of this process's hands: moved into place, removed, or (`stays`) a
// placed file the run keeps, which the record must no longer name. The record goes with the last
// line (unless a RecordHold lives).
void end_line(const RecordedLine& line, bool stays = false);
// The item of `line` stays where it is for a later start to see to (work its run could not undo,
// or an item it could not remove): the line stays, and the record with it past this process's end,
// a quit included.
void leave_line(const RecordedLine& line);
// Quit: `remove_items` removes every item of the process, the record's file among them (unless it
// has lines left for a later start), while no line is written; the record is forgotten then, and
// an item made later starts a new one.
void forget_record_at_quit(const std::function<void()>& remove_items);

// While one lives, this process's record stays when no item beside the user's files is left, only
// emptied: a run that makes many such items one after another (an extraction replacing thousands
// of files) writes one record, not one for each.
class RecordHold {
public:
    RecordHold();
    ~RecordHold();
    RecordHold(const RecordHold&) = delete;
    RecordHold& operator=(const RecordHold&) = delete;
};

// ---- reading: the record of a run that is gone -----------------------------------------------

// One line as a record holds it.
struct RecordLine {
    const WorkKind* kind = nullptr;
    std::filesystem::path path;  // in the one form (older records' "." components dropped)
    std::optional<platform::FileIdentity> identity;
    std::optional<FileTime> mtime;  // a placed file's last-write time
    std::optional<FolderStamp> folder;  // none in older records' lines
    // A file of a set that stands: never acted on, only a sign that its folder is the one the
    // record was written in while it is there as the line says.
    bool stands = false;
};

// The lines of a record's bytes that are to be obeyed: of a kind this program makes beside the
// user's files, not ended, not of a set that stands, and, for a file a run moved onto its final
// name, only one that names a piece of an output the record's staging folder was made for (that
// output's name, "." and three or more digits) or, for a create's folder, that output, in the same
// folder. After them, the files of sets that stand (`stands`), which no reader acts on. A line cut
// short by a kill ends the reading.
std::vector<RecordLine> read_record_lines(std::string_view bytes);

}  // namespace qv
