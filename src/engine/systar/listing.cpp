/*
 * Turns the text of a bsdtar listing into Entry records and wraps them in a BsdtarArchive.
 * open_listing runs the program and passes its output to parse_listing, which settles on one
 * encoding for the lines that are not UTF-8 and then parses line by line. Each line is unescaped,
 * decoded, split into eight columns and a rest, and the rest becomes the name. Line order matters,
 * because hard links are looked up only among members listed earlier. Lines that do not parse are
 * dropped silently; the listing is reported as an error when no entry is left.
 */
#include "engine/systar/listing.h"

#include <array>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "engine/core/encoding.h"
#include "base/utf8.h"
#include "engine/systar/rar_scan.h"
#include "engine/systar/runner.h"
#include "platform/file.h"

namespace qv::systar {

namespace {

using SpaceFn = std::size_t (*)(std::string_view);

// Byte length of the space at the front, 0 for none. It serves lines still in a legacy encoding,
// where bytes from 0x80 up must not be taken for spaces.
std::size_t ascii_space_length(std::string_view s) {
    return !s.empty() && (s[0] == ' ' || (s[0] >= 0x09 && s[0] <= 0x0D)) ? 1 : 0;
}

std::string_view trim_with(std::string_view s, SpaceFn space) {
    while (std::size_t n = space(s)) s.remove_prefix(n);
    // Spaces are at most three bytes long: try the possible lengths at the end.
    for (bool again = true; again && !s.empty();) {
        again = false;
        // `space` only looks at the front of a view, so the end is probed suffix by suffix. The
        // length must match exactly, or a space followed by other text would be cut off with that
        // text.
        for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
            if (space(s.substr(s.size() - len)) == len) {
                s.remove_suffix(len);
                again = true;
                break;
            }
        }
    }
    return s;
}

// The leading columns of a listing line: 0 is the mode, 1 the link count, 4 the size, 5 to 7 the
// date; 2 and 3 are not used here. The views point into the line given to split_tokens, which must
// outlive them.
struct Tokens {
    std::array<std::string_view, 8> token;
    std::string_view rest;
};

std::optional<Tokens> split_tokens(std::string_view line, SpaceFn space) {
    Tokens t;
    for (auto& token : t.token) {
        while (std::size_t n = space(line)) line.remove_prefix(n);
        // Fewer than eight columns means this is no member line.
        if (line.empty()) return std::nullopt;
        std::size_t end = 0;
        while (end < line.size() && space(line.substr(end)) == 0) ++end;
        token = line.substr(0, end);
        line.remove_prefix(end);
    }
    // The rest still starts with the space that ended the eighth column; clean_name trims it. It
    // may also be empty, which clean_name refuses.
    t.rest = line;
    return t;
}

// Unsigned decimal with an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Both builtins report a result that does not fit 64 bits, so a huge number gives none
        // instead of wrapping round.
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
            return std::nullopt;
    }
    return v;
}

std::optional<std::int64_t> parse_signed(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // parse_unsigned accepts a '+' of its own, so without this check "-+5" would read as -5.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
    auto v = parse_unsigned(s);
    // Capping the magnitude at the signed maximum keeps the cast and the negation below from
    // overflowing; the lowest int64 value is therefore refused.
    if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
}

// Month number from an English abbreviation in any letter case or from a number followed by "月":
// "Mar" and "3月" both give 3, "13月" gives none.
std::optional<std::uint32_t> parse_month(std::string_view token) {
    static constexpr std::array<std::string_view, 12> NAMES = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string lower = ascii_lower(token);
    for (std::size_t i = 0; i < NAMES.size(); ++i)
        if (lower == NAMES[i]) return static_cast<std::uint32_t>(i + 1);
    constexpr std::string_view MONTH_SUFFIX = "月";
    if (!token.ends_with(MONTH_SUFFIX)) return std::nullopt;
    auto n = parse_unsigned(token.substr(0, token.size() - MONTH_SUFFIX.size()));
    if (!n || *n < 1 || *n > 12) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// FILETIME counts 100-nanosecond ticks from 1601, hence ten million per second plus the epoch
// offset. Times before 1970 and those that overflow give none.
std::optional<FileTime> filetime_from_seconds(std::int64_t t) {
    if (t < 0) return std::nullopt;
    std::int64_t ticks = 0, filetime = 0;
    if (__builtin_mul_overflow(t, std::int64_t{10'000'000}, &ticks) ||
        __builtin_add_overflow(ticks, static_cast<std::int64_t>(UNIX_EPOCH_FILETIME), &filetime))
        return std::nullopt;
    return static_cast<FileTime>(filetime);
}

// Seconds since 1970 with no time zone offset applied. The day is not checked against the month's
// length, so 31 February runs on into March.
std::optional<std::int64_t> seconds_of(std::int64_t year, std::uint32_t month, std::uint32_t day, std::int64_t hour,
                                       std::int64_t minute) {
    // Years far beyond any FILETIME would overflow the day count; they give no time anyway.
    if (year < -1'000'000'000 || year > 1'000'000'000) return std::nullopt;
    std::int64_t t = 0;
    if (__builtin_mul_overflow(days_from_civil(year, month, day), std::int64_t{86400}, &t) ||
        __builtin_add_overflow(t, hour * 3600 + minute * 60, &t))
        return std::nullopt;
    return t;
}

// An absent hardlink_target means the line marked no hard link; an empty symlink_target means no "
// -> " target was found.
struct CleanName {
    std::string name;
    std::optional<std::string> hardlink_target;
    std::string symlink_target;
};

std::string_view strip_dot_slash(std::string_view s) {
    while (s.starts_with("./")) s.remove_prefix(2);
    return s;
}

// The member name from the rest of the line: trimmed, a link's target cut off, leading "./" and
// trailing '/' removed. None for a name that is empty or ".".
std::optional<CleanName> clean_name(std::string_view rest, std::string_view mode, bool many_links, SpaceFn space) {
    std::string_view name = trim_with(rest, space);
    CleanName out;
    // The mode decides which mark counts, so a regular file called "a -> b" keeps its whole name.
    if (mode.starts_with("l")) {
        if (auto arrow = name.find(" -> "); arrow != std::string_view::npos) {
            out.symlink_target = std::string(trim_with(name.substr(arrow + 4), space));
            name = trim_with(name.substr(0, arrow), space);
        }
    } else if (mode.starts_with("h") || many_links) {
        // The mark is nine bytes long: "b link to ./a" gives the name "b" and the target "a". With
        // a link count of 0 or 1 and no "h" mode the name stays uncut here, and
        // split_unmarked_hard_link looks at it later.
        if (auto cut = name.find(" link to "); cut != std::string_view::npos) {
            std::string_view target = strip_dot_slash(trim_with(name.substr(cut + 9), space));
            while (target.ends_with('/')) target.remove_suffix(1);
            out.hardlink_target = std::string(target);
            name = trim_with(name.substr(0, cut), space);
        }
    }
    name = strip_dot_slash(name);
    while (name.ends_with('/')) name.remove_suffix(1);
    // The archive's root folder, listed as "./" or ".", ends up here and yields no member.
    if (name.empty() || name == ".") return std::nullopt;
    out.name = std::string(name);
    return out;
}

// The bytes searched for are U+FFFD, the replacement character. A line holding it is valid UTF-8
// but is still sent through the legacy decoding.
bool is_utf8_line(std::string_view raw) { return is_valid_utf8(raw) && raw.find("\xEF\xBF\xBD") == std::string_view::npos; }

// The type and permission bits of an "ls -l" mode text ("drwxr-xr-x", "lrwxrwxrwx", "-rwsr-x---");
// nothing for kinds extraction does not make.
std::optional<std::uint32_t> mode_from_text(std::string_view text) {
    // Ten characters are the type and nine permissions; anything after them, such as an ACL mark,
    // is ignored.
    if (text.size() < 10) return std::nullopt;
    std::uint32_t mode = 0;
    switch (text[0]) {
    case '-': case 'h': mode = 0100000; break;
    case 'd': mode = 0040000; break;
    case 'l': mode = 0120000; break;
    default: return std::nullopt;
    }
    static constexpr char GRANTS[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        const char c = text[1 + i];
        const bool special = (i % 3 == 2) && (c == 's' || c == 'S' || c == 't' || c == 'T');
        // Position i maps to bit 8 - i. A lower-case s or t stands for the special bit and execute
        // together, a capital for the special bit alone. "-rwsr-x---" thus gives 0104750.
        if (c == GRANTS[i] || (special && c != 'S' && c != 'T')) mode |= 1u << (8 - i);
        if (special) mode |= i == 2 ? 04000u : i == 5 ? 02000u : 01000u;
    }
    return mode;
}

bool many_links(std::string_view count) {
    auto n = parse_unsigned(count);
    return n && *n > 1;
}

// Where the `nth` " link to " of `text` starts, if there are that many.
std::optional<std::size_t> nth_link_mark(std::string_view text, std::size_t nth) {
    std::size_t at = text.find(" link to ");
    // The search resumes one byte further on, not past the whole mark, so two marks sharing a
    // space are both counted.
    for (; at != std::string_view::npos && nth > 0; --nth) at = text.find(" link to ", at + 1);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

// Brings a link target to the form entry names are stored in, so that it can be looked up among
// them.
std::string slashed(std::string_view text) {
    std::string out(strip_dot_slash(text));
    while (out.ends_with('/')) out.pop_back();
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// A RAR5 hard link is listed with mode "-" and link count 0, so its line reads as one name:
// "name link to target". When the text after a " link to " names a member listed before, the
// member is that hard link. The raw bytes are cut at the same mark: a code page's trail bytes
// are never a space, so both hold the same marks in the same order.
void split_unmarked_hard_link(ListedMember& member, const std::map<std::string, std::size_t>& listed) {
    Entry& e = member.entry;
    // Only an empty regular file whose line gave no target can be such a link.
    if (member.hardlink_target || e.is_dir || e.is_link || e.size != 0) return;
    // Marks are tried from the left until one leaves a listed target. For "a link to b link to c"
    // with only "c" listed, the first mark fails on "b link to c" and the second gives the name "a
    // link to b".
    for (std::size_t nth = 0;; ++nth) {
        const auto mark = nth_link_mark(e.name, nth);
        if (!mark) return;
        const std::string target = slashed(std::string_view(e.name).substr(*mark + 9));
        if (!listed.contains(target)) continue;
        if (e.raw_name) {
            const std::string raw(e.raw_name->begin(), e.raw_name->end());
            if (const auto raw_mark = nth_link_mark(raw, nth)) e.raw_name->resize(*raw_mark);
        }
        member.hardlink_target = target;
        e.name.resize(*mark);
        return;
    }
}

}  // namespace

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last; 400 years make 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306
// and doe 135080, and 584388 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
    const std::int64_t y = month < 3 ? year - 1 : year;
    // Division truncates towards zero, so negative years are shifted by 399 first to round down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * ((static_cast<std::int64_t>(month) + 9) % 12) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<FileTime> listing_time(std::string_view month_token, std::string_view day_token,
                                     std::string_view time_or_year, std::int64_t now) {
    auto month = parse_month(month_token);
    if (!month) return std::nullopt;
    auto day = parse_unsigned(trim_white_space(day_token));
    if (!day || *day < 1 || *day > 31) return std::nullopt;
    // open_listing passes -1 when the clock gives no usable time; then no member gets a time, not
    // even one listed with its year.
    if (now < 0) return std::nullopt;
    const auto d = static_cast<std::uint32_t>(*day);

    // A colon tells a time of day from a year.
    if (auto colon = time_or_year.find(':'); colon != std::string_view::npos) {
        auto hour = parse_signed(time_or_year.substr(0, colon));
        auto minute = parse_signed(time_or_year.substr(colon + 1));
        if (!hour || !minute || *hour < 0 || *hour >= 24 || *minute < 0 || *minute >= 60) return std::nullopt;
        // bsdtar leaves the year out for dates of the last half year.
        const std::int64_t year = 1970 + now / 31556952;
        auto t = seconds_of(year, *month, d, *hour, *minute);
        // A date over a day ahead of now must be last year's: read in January, "Dec 20 10:00"
        // falls in the December before. The day of slack keeps times slightly ahead of the clock
        // in the current year.
        if (t && *t > now + 86400) t = seconds_of(year - 1, *month, d, *hour, *minute);
        if (!t) return std::nullopt;
        return filetime_from_seconds(*t);
    }
    auto year = parse_signed(trim_white_space(time_or_year));
    if (!year) return std::nullopt;
    auto t = seconds_of(*year, *month, d, 0, 0);
    if (!t) return std::nullopt;
    return filetime_from_seconds(*t);
}

std::string unescape_listing(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A backslash that ends the line has nothing to escape and is kept.
        if (c != '\\' || i + 1 >= line.size()) {
            out.push_back(c);
            continue;
        }
        const char next = line[i + 1];
        char plain = 0;
        switch (next) {
        case '\\': plain = '\\'; break;
        case 'a': plain = '\a'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'v': plain = '\v'; break;
        default: break;
        }
        // Zero can stand for "no match" because none of the letters above yields a NUL.
        if (plain) {
            out.push_back(plain);
            // Skipping the second character keeps an escaped backslash followed by "t" from being
            // read as a tab.
            ++i;
            continue;
        }
        const auto is_octal = [](char d) { return d >= '0' && d <= '7'; };
        // A first digit of at most 3 keeps the value within one byte: "\303" is 3 * 64 + 0 * 8 + 3
        // = 195.
        if (i + 3 < line.size() && is_octal(line[i + 1]) && is_octal(line[i + 2]) && is_octal(line[i + 3]) &&
            line[i + 1] <= '3') {
            out.push_back(static_cast<char>((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 + (line[i + 3] - '0')));
            i += 3;
            continue;
        }
        // With an unknown escape only the backslash is copied; the next character is handled by
        // the next round.
        out.push_back(c);
    }
    return out;
}

std::optional<ListedMember> parse_listing_line(std::string_view line_bytes, std::int64_t now, TextEncoding legacy) {
    // Unescaping comes first, since the UTF-8 check and the decoding need the real bytes, not
    // their octal spelling.
    const std::string raw = unescape_listing(line_bytes);
    std::string text;
    const bool utf8 = is_utf8_line(raw);
    if (utf8) {
        text = raw;
    } else {
        // Without a code page settled for the whole archive, the line is judged on its own.
        const TextEncoding encoding =
            is_code_page(legacy) ? legacy : detect_encoding(raw, TextEncoding::Gbk).encoding;
        text = decode_text(encoding, raw);
    }
    std::string_view line = text;
    while (line.ends_with('\r') || line.ends_with('\n')) line.remove_suffix(1);
    if (trim_white_space(line).empty()) return std::nullopt;

    auto tokens = split_tokens(line, white_space_length);
    if (!tokens) return std::nullopt;
    const std::string_view mode = tokens->token[0];
    // The size must be a plain number; a column such as "1,3" drops the line.
    auto size = parse_unsigned(tokens->token[4]);
    if (!size) return std::nullopt;
    const bool linked = many_links(tokens->token[1]);
    auto name = clean_name(tokens->rest, mode, linked, white_space_length);
    if (!name) return std::nullopt;

    // The name's bytes as bsdtar gave them, which is also the name it writes on extraction.
    std::string raw_name = name->name;
    if (!utf8) {
        std::string_view raw_line = raw;
        while (raw_line.ends_with('\r') || raw_line.ends_with('\n')) raw_line.remove_suffix(1);
        // Positions in the decoded text do not fit the raw bytes, so the raw line is split again,
        // reusing the mode and link flag so both names are cut by the same rule. If that fails,
        // raw_name stays the decoded name.
        if (auto raw_tokens = split_tokens(raw_line, ascii_space_length)) {
            if (auto raw_clean = clean_name(raw_tokens->rest, mode, linked, ascii_space_length))
                raw_name = raw_clean->name;
        }
    }

    ListedMember member;
    Entry& e = member.entry;
    e.is_dir = mode.starts_with("d");
    e.is_link = mode.starts_with("l");
    e.name = name->name;
    // Only the name is changed: for a file listed as "a\b" it becomes "a/b", while raw_name keeps
    // the backslash, so find_member_file can still find what bsdtar wrote.
    for (char& c : e.name)
        if (c == '\\') c = '/';
    e.raw_name = std::vector<std::uint8_t>(raw_name.begin(), raw_name.end());
    e.method = Method{MethodKind::Libarchive};
    e.size = e.is_dir ? 0 : *size;
    // The listing has one size column, so the packed size is set to the same figure.
    e.packed = e.size;
    e.mtime = listing_time(tokens->token[5], tokens->token[6], tokens->token[7], now);
    e.unix_mode = mode_from_text(mode);
    if (e.is_link) e.link_target = name->symlink_target;
    member.hardlink_target = std::move(name->hardlink_target);
    return member;
}

std::vector<Entry> parse_listing(std::string_view output, std::int64_t now) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        if (end > start) lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    // A single name says too little for a guess of its own (a short GBK name passes for
    // Shift_JIS katakana); the names of one archive share their code page.
    std::string legacy_names;
    for (auto line : lines) {
        const std::string raw = unescape_listing(line);
        if (is_utf8_line(raw)) continue;
        if (!legacy_names.empty()) legacy_names.push_back('\n');
        legacy_names += raw;
    }
    // Auto is never consulted when this text is empty, because parse_listing_line applies the same
    // UTF-8 test and asks for `legacy` only when it fails.
    const TextEncoding legacy =
        legacy_names.empty() ? TextEncoding::Auto : guess_name_encoding(legacy_names, TextEncoding::Gbk);

    std::vector<Entry> entries;
    // Maps a stored name to its index in `entries`, holding only the members before the current
    // line.
    std::map<std::string, std::size_t> by_name;
    for (auto line : lines) {
        auto member = parse_listing_line(line, now, legacy);
        if (!member) continue;
        // This must come before the block below, which relies on the target it may set.
        split_unmarked_hard_link(*member, by_name);
        Entry& e = member->entry;
        // bsdtar lists a hard link with size 0; its data is its target's, which the limits count.
        if (member->hardlink_target && e.size == 0 && !e.is_dir) {
            std::string target = *member->hardlink_target;
            for (char& c : target)
                if (c == '\\') c = '/';
            if (auto it = by_name.find(target); it != by_name.end()) {
                // The target's own size was settled when it was added, so chains work: with a at
                // 500 bytes, b linked to a and c linked to b both get 500. An unlisted target
                // leaves the size at 0, but the entry is still marked as a hard link.
                e.size = entries[it->second].size;
                e.packed = e.size;
            }
            e.is_hardlink = true;
            e.link_target = target;
        }
        e.locator = entries.size();
        // emplace keeps the first entry of a repeated name, so later links take that one's size.
        // It has to run before the move below empties `e`.
        by_name.emplace(e.name, entries.size());
        entries.push_back(std::move(e));
    }
    return entries;
}

Result<BsdtarArchive> open_listing(const std::filesystem::path& path, ArchiveFormat format, const CancelFlag& cancel) {
    auto program = find_bsdtar();
    if (!program)
        return fail(ArchiveError::unsupported(
            fmt::format("{} 需要系统 bsdtar（Debian 软件包 libarchive-tools 提供），当前不可用", format_extension(format))));
    BsdtarArchive archive;
    archive.path = path;
    archive.format = format;
    // Later runs are given this folder, so a program path without one falls back to the current
    // folder.
    archive.tar_dir = program->has_parent_path() ? program->parent_path() : std::filesystem::path(".");
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());

    platform::ProcessSpec command = bsdtar_command(*program);
    command.args = {"-tvf", path.native()};
    const platform::ProcessOutput run = QV_TRY(run_bsdtar_command(command));
    const auto now = platform::unix_from_filetime(platform::filetime_now()).value_or(-1);
    archive.entries = parse_listing(run.out, now);

    // The exit status is not consulted: members listed before bsdtar met an error are kept, and
    // its error text matters only when there are none.
    if (archive.entries.empty()) {
        const std::string err = stderr_text(run.err);
        // Checked first, so that an encryption error is returned ahead of the general ones below.
        QV_TRY(check_encrypt_message(err));
        // bsdtar has no WIM reader: say so rather than call a sound file damaged.
        if (format == ArchiveFormat::Wim)
            return fail(ArchiveError::unsupported(fmt::format("系统 bsdtar 无法读取 WIM 归档: {}", err)));
        if (!err.empty()) return fail(ArchiveError::corrupt(fmt::format("bsdtar 无法解析: {}", err)));
        return fail(ArchiveError::corrupt("bsdtar 未列出任何条目（归档可能损坏或格式不受支持）"));
    }

    if (format == ArchiveFormat::Rar) {
        const RarScan scan = scan_rar_encryption(path);
        // Flags are paired with entries by index alone, so both lists must hold the members in the
        // same order. Entries beyond the scan's end keep their default. ensure_extract_cache
        // relies on these flags to accept a run that failed over encrypted members.
        for (std::size_t i = 0; i < archive.entries.size() && i < scan.file_encrypted.size(); ++i)
            archive.entries[i].encrypted = scan.file_encrypted[i];
    }
    return archive;
}

}  // namespace qv::systar
