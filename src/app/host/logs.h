// The host's two diagnostic logs in the private temporary root: "quarvel-bridge.log", one line
// per bridge event, emptied at every start; and "quarvel-panic.log", the last internal fault.
// Both are created with mode 0600 and never written through a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv {
struct PutBack;
}  // namespace qv

namespace qv::host {

inline constexpr std::string_view BRIDGE_LOG_NAME = "quarvel-bridge.log";
inline constexpr std::string_view PANIC_LOG_NAME = "quarvel-panic.log";

// Empty when the temporary root cannot be made.
std::filesystem::path bridge_log_path();
std::filesystem::path panic_log_path();

// "unix-<seconds since 1970>" from the system clock (0 before 1970).
std::string log_time();

// Appends "[unix-N] message\n"; callable from any thread; failures lose the line silently.
void bridge_log(std::string_view message);
// Cuts the bridge log to length 0 (creating it when missing).
void reset_bridge_log();
// Notes in the bridge log what a start's tidying had to leave (the error names it), which would
// otherwise stay unseen for good.
void log_what_stays(const ArchiveError& what_stays);
// Notes in the bridge log a file set aside by a killed run that a sweep put back under another
// name, its own being taken: the user looks for it there.
void log_put_back(const PutBack& put_back);

// Rewrites the panic log with "[unix-N] panic: <description>\n".
void write_panic_log(std::string_view description);
// "file:line:column: message" for a fault raised here.
std::string fault_description(std::string_view message, std::source_location where);

// Installs the fault hooks: an uncaught exception or a fatal signal writes the panic log and
// then goes on to the hook that was installed before (the standard report, the default action).
void install_panic_hook();

// A start-up fault (no window can be made): writes the panic log and ends the process with 101.
[[noreturn]] void start_up_fault(std::string_view message,
                                 std::source_location where = std::source_location::current());

}  // namespace qv::host
