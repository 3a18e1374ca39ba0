// A small child for the sandbox tests: each mode tries one thing the sandbox allows or refuses
// and prints what happened on standard output.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

int try_write(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        std::printf("refused %d\n", errno);
        return 0;
    }
    (void)!::write(fd, "x", 1);
    ::close(fd);
    std::printf("written\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "sleep-fork") {
        const pid_t helper = ::fork();
        if (helper == 0) {
            for (;;) ::pause();
        }
        std::printf("%d\n", static_cast<int>(helper));
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (mode == "alloc") {
        const std::size_t size = std::strtoull(argv[2], nullptr, 10);
        auto* block = static_cast<char*>(std::malloc(size));
        if (!block) {
            std::printf("failed\n");
            return 0;
        }
        std::memset(block, 1, size);
        std::printf("allocated %d\n", block[size - 1]);
        return 0;
    }
    if (mode == "spin") {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
    }
    if (mode == "write") return try_write(argv[2]);
    if (mode == "write-tmp") return try_write(std::string(std::getenv("TMPDIR")) + "/inside");
    if (mode == "connect") {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
            std::printf("connected\n");
        else
            std::printf("refused %d\n", errno);
        return 0;
    }
    if (mode == "fds") {
        DIR* dir = ::opendir("/proc/self/fd");
        const int own = ::dirfd(dir);
        while (const dirent* item = ::readdir(dir)) {
            if (item->d_name[0] == '.' || std::atoi(item->d_name) == own) continue;
            std::printf("%s\n", item->d_name);
        }
        ::closedir(dir);
        return 0;
    }
    if (mode == "status") {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("NoNewPrivs:")) std::cout << line << "\n";
        return 0;
    }
    if (mode == "flood") {
        std::vector<char> chunk(1 << 16, 'f');
        std::size_t left = std::strtoull(argv[2], nullptr, 10);
        while (left > 0) {
            const std::size_t n = std::min(left, chunk.size());
            if (::write(1, chunk.data(), n) != static_cast<ssize_t>(n)) return 3;
            left -= n;
        }
        return 0;
    }
    if (mode == "stdin") {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(0, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        unsigned long sum = 0;
        for (unsigned char c : all) sum = sum * 31 + c;
        std::printf("%zu %lu\n", all.size(), sum);
        return 0;
    }
    if (mode == "exit") return std::atoi(argv[2]);
    return 2;
}
