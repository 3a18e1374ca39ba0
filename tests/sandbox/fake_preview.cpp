// A stand-in for the preview program in the bridge's tests, for the replies the real one never
// gives. It runs in the preview sandbox as the real one does, so it makes only calls a preview
// makes (no shell could start there). It does what the lines of "fake-preview.txt" beside it say,
// in order:
//   print TEXT    TEXT on standard output, with \n, \t, \\ and \NNN (octal) as printf reads them
//   arguments     each argument as [ARGUMENT], then |
//   input         standard input, to its end
//   folder        the working folder, then a line end
//   exit N        ends with code N (after the last line: 0)
//   kill          ends by SIGKILL
//   wait          waits to be ended
//   run NAME ARGS becomes NAME (a program beside it) with the arguments ARGS (split at spaces)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void put(const std::string& bytes) { (void)!::write(1, bytes.data(), bytes.size()); }

std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 't') {
            out += '\t';
        } else if (c >= '0' && c <= '7') {
            int value = 0;
            for (int digits = 0; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++digits, ++i)
                value = value * 8 + (text[i] - '0');
            --i;
            out += static_cast<char>(value);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    const std::string folder = self.substr(0, self.rfind('/') + 1);
    std::ifstream script(folder + "fake-preview.txt");
    for (std::string line; std::getline(script, line);) {
        const std::string step = line.substr(0, line.find(' '));
        const std::string rest = line.size() > step.size() ? line.substr(step.size() + 1) : std::string();
        if (step == "print") {
            put(unescaped(rest));
        } else if (step == "arguments") {
            for (int i = 1; i < argc; ++i) put("[" + std::string(argv[i]) + "]");
            put("|");
        } else if (step == "input") {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(0, buffer, sizeof buffer)) > 0) put(std::string(buffer, static_cast<std::size_t>(n)));
        } else if (step == "folder") {
            char here[4096] = {};
            const ssize_t n = ::readlink("/proc/self/cwd", here, sizeof here - 1);
            put(std::string(here, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n");
        } else if (step == "exit") {
            return std::atoi(rest.c_str());
        } else if (step == "kill") {
            ::kill(::getpid(), SIGKILL);
        } else if (step == "wait") {
            for (;;) ::poll(nullptr, 0, -1);
        } else if (step == "run") {
            std::vector<std::string> words;
            std::istringstream split(rest);
            for (std::string word; split >> word;) words.push_back(word);
            if (words.empty()) return 127;
            words[0] = folder + words[0];
            std::vector<char*> args;
            for (std::string& word : words) args.push_back(word.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            return 127;
        }
    }
    return 0;
}
