// qvbridge: the command bridge driven by JSON lines, for tests (not shipped). It runs the real
// dispatcher with a host that has no window: page messages come in on standard input, and every
// event the page would receive goes out on standard output, one JSON object per line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/bridge/dispatch.h"
#include "app/host/page_intake.h"
#include "app/host/start_purge.h"
#include "engine/core/work_files.h"
#include "engine/core/file_helpers.h"
#include "platform/held_folder.h"
#include "tools/qvbridge/scripted_host.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int USAGE_STATUS = 2;
// The start's tidying has the run's time and this much more (the rest is left to a later start).
constexpr std::chrono::milliseconds PURGE_AFTER_INPUT{1000};

int usage(std::string_view problem) {
    if (!problem.empty()) std::fprintf(stderr, "qvbridge: %.*s\n", int(problem.size()), problem.data());
    std::fputs(
        "usage: qvbridge [--settings-dir DIR] [--answers FILE] [--concurrent] [--timeout S]\n"
        "  reads page messages from standard input, one JSON object per line, and posts each one\n"
        "  after the previous one has answered (--concurrent: all at once, each on its own worker);\n"
        "  writes every event the page would receive to standard output, one JSON object per line.\n"
        "  --settings-dir  folder of quarvel.json and the password store (default: beside qvbridge)\n"
        "  --answers       JSON object of canned desktop answers by command or service name (file\n"
        "                  dialogs, clipboard, drag-out, opening and showing files); a list answers\n"
        "                  one call each, in order. Every service asked is written to standard error\n"
        "                  as `host: NAME {detail}`\n"
        "  --timeout       seconds a command may take to answer (default 120)\n"
        "  Exit status 0 when input has ended and every command has answered; 1 when one did not\n"
        "  answer in time; 2 for a usage error. `quit` ends the run.\n",
        stderr);
    return USAGE_STATUS;
}

struct Options {
    std::filesystem::path settings_dir;
    json answers = json::object();
    bool concurrent = false;
    std::chrono::seconds timeout{120};
};

// The problem with the command line, or none.
std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--concurrent") {
            options.concurrent = true;
            continue;
        }
        if (arg != "--settings-dir" && arg != "--answers" && arg != "--timeout")
            return fmt::format("unknown argument {}", arg);
        if (i + 1 >= args.size()) return fmt::format("{} needs a value", arg);
        const std::string& value = args[++i];
        if (arg == "--settings-dir") {
            options.settings_dir = std::filesystem::absolute(value);
        } else if (arg == "--answers") {
            auto bytes = qv::read_file_retry(value);
            if (!bytes) return fmt::format("cannot read {}: {}", value, bytes.error().display());
            options.answers = json::parse(bytes->begin(), bytes->end(), nullptr, false);
            if (!options.answers.is_object()) return fmt::format("{} does not hold a JSON object", value);
        } else {
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || seconds <= 0) return fmt::format("bad --timeout {}", value);
            options.timeout = std::chrono::seconds(seconds);
        }
    }
    return std::nullopt;
}

// Starts the message's worker as the window's intake does: a thread of its own that nothing joins.
void post(qv::host::PageMessage message) {
    const std::uint64_t id = message.id;
    const std::string cmd = message.cmd;
    try {
        std::thread([message = std::move(message)]() mutable {
            qvbridge::ScriptedHost::set_running_command(message.cmd);
            qv::bridge::ipc_worker(message.id, std::move(message.cmd), std::move(message.msg));
        }).detach();
    } catch (const std::system_error&) {
        qv::bridge::answer_unstarted(id, cmd);
    }
}

struct Posted {
    std::uint64_t id;
    std::string cmd;
    Clock::time_point deadline;
};

// Waits for one posted message; reports it when it does not answer in time.
bool settle(qvbridge::ScriptedHost& host, const Posted& posted, std::chrono::seconds timeout) {
    if (host.wait_answered(posted.id, posted.deadline)) return true;
    std::fprintf(stderr, "qvbridge: %s id=%llu did not answer within %llds\n", posted.cmd.c_str(),
                 static_cast<unsigned long long>(posted.id), static_cast<long long>(timeout.count()));
    host.forget(posted.id);
    host.set_exit_status(1);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (auto problem = parse_options(std::vector<std::string>(argv + 1, argv + argc), options))
        return usage(*problem);

    static qvbridge::ScriptedHost host(options.settings_dir, options.answers);
    qv::bridge::set_host_link(&host);
    qv::host::start_purge();

    bool all_answered = true;
    std::deque<Posted> in_flight;
    std::string line;
    for (std::uint64_t number = 1; std::getline(std::cin, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto message = qv::host::parse_page_message(line);
        const bool has_id = message && message->msg.is_object() && message->msg.contains("id") &&
                            message->msg.at("id").is_number_unsigned();
        if (!has_id) {
            std::fprintf(stderr, "qvbridge: line %llu is not a JSON object with an id: %s\n",
                         static_cast<unsigned long long>(number), line.c_str());
            continue;
        }
        Posted posted{message->id, message->cmd, Clock::now() + options.timeout};
        host.expect_answer(posted.id);
        post(std::move(*message));
        if (options.concurrent)
            in_flight.push_back(std::move(posted));
        else
            all_answered = settle(host, posted, options.timeout) && all_answered;
    }
    for (const Posted& posted : in_flight) all_answered = settle(host, posted, options.timeout) && all_answered;
    host.set_exit_status(all_answered ? 0 : 1);
    // What previews left behind goes before the tool does (the desktop program leaves it to its
    // next start).
    qv::platform::await_background_removals();
    (void)qv::wait_for_background_purge(PURGE_AFTER_INPUT);
    host.end_process();
}
