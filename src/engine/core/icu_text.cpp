/*
 * Decodes bytes to UTF-16 through ICU converters cached per thread, and writes UTF-16 out as
 * UTF-8. A decode resets its cached converter and points the error callback at its own result's
 * flag, so a malformed sequence puts U+FFFD in the output and raises the flag in the same pass.
 * That address is good for one decode, so the callback is set anew before converting.
 */
#include "engine/core/icu_text.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/utf8.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <memory>

#include "base/utf8.h"

namespace qv {
namespace {

// Indexed by the value of IcuCodec, so the order must match the enum's.
constexpr std::array<const char*, 6> CONVERTER_NAMES = {
    "gb18030", "Big5-HKSCS", "windows-31j", "windows-949", "UTF-16LE", "UTF-16BE",
};

void replacement_callback(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                          UConverterCallbackReason reason, UErrorCode* err) {
    // This must stay ahead of the write below: ICU also calls back on reset and close, when the
    // context can still point at the flag of a decode that has ended.
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to do
    *static_cast<bool*>(const_cast<void*>(context)) = true;
    // ICU enters with a failure code in `err`. Clearing it lets the conversion go on, and the
    // write below does nothing while a failure is set.
    const UChar replacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Opening a converter loads its table; each thread keeps the ones it used.
UConverter* converter(IcuCodec codec) {
    thread_local std::array<std::unique_ptr<UConverter, ConverterCloser>, CONVERTER_NAMES.size()> cache;
    auto& slot = cache[static_cast<std::size_t>(codec)];
    if (!slot) {
        UErrorCode status = U_ZERO_ERROR;
        slot.reset(ucnv_open(CONVERTER_NAMES[static_cast<std::size_t>(codec)], &status));
        // A failed open leaves the slot empty, so the next call tries again.
        if (U_FAILURE(status)) slot.reset();
    }
    return slot.get();
}

}  // namespace

IcuDecoded icu_decode(IcuCodec codec, std::string_view bytes) {
    IcuDecoded result;
    UConverter* cnv = converter(codec);
    if (cnv == nullptr) {
        // Only a broken ICU installation gets here; show it rather than guess.
        if (!bytes.empty()) result.units = u"\uFFFD";
        result.had_errors = !bytes.empty();
        return result;
    }
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(cnv);
    ucnv_setToUCallBack(cnv, replacement_callback, &result.had_errors, nullptr, nullptr, &status);
    // A byte yields at most two UTF-16 units; the buffer still grows should a converter need more.
    result.units.resize(bytes.size() * 2 + 4);
    std::size_t produced = 0;
    const char* source = bytes.data();
    for (;;) {
        // Taken afresh in each round, since growing the buffer can move it. `source` keeps its
        // place, so a new round continues where the last one stopped.
        char16_t* target = result.units.data() + produced;
        status = U_ZERO_ERROR;
        // The flush argument is true: a sequence cut off at the end of `bytes` is reported as
        // malformed, not kept for a later call.
        ucnv_toUnicode(cnv, &target, result.units.data() + result.units.size(), &source,
                       bytes.data() + bytes.size(), nullptr, true, &status);
        produced = static_cast<std::size_t>(target - result.units.data());
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
        result.units.resize(result.units.size() * 2);
    }
    result.units.resize(produced);
    if (U_FAILURE(status)) result.had_errors = true;
    ucnv_reset(cnv);
    return result;
}

void append_utf16(std::string& out, std::u16string_view units) {
    // Three bytes per unit is the most UTF-8 needs; a surrogate pair takes four for its two units.
    out.reserve(out.size() + units.size() * 3);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; the low half is then skipped.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
}

bool is_unprintable(char32_t code_point) {
    switch (u_charType(static_cast<UChar32>(code_point))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return true;
        default: return false;
    }
}

}  // namespace qv
