#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "kelvarin/testing/support.hpp"

namespace kelvarin::testing {

namespace {
constexpr int kControlReplyTimeoutMs = 10'000;
constexpr auto kStopPollStep = std::chrono::milliseconds(20);
}  // namespace

FakeServer::FakeServer() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const char* script = KELVARIN_SOURCE_DIR "/tests/peers/fake_server.py";
        ::execl("/usr/bin/python3", "python3", script, "--port", "0", nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kServerStartTimeout;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{stdout_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            stop();
            throw std::runtime_error("fake server did not start");
        }
        char buf[64];
        const ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n <= 0) {
            stop();
            throw std::runtime_error("fake server ended at start");
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    if (!line.starts_with("PORT ")) throw std::runtime_error("fake server: " + line);
    port_ = std::stoi(line.substr(5));
}

FakeServer::~FakeServer() {
    stop();
}

void FakeServer::stop() {
    if (pid_ <= 0) return;
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
    const auto deadline = std::chrono::steady_clock::now() + kServerStopTimeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kStopPollStep);
    }
    pid_ = -1;
    if (stdout_ >= 0) ::close(std::exchange(stdout_, -1));
}

nlohmann::json FakeServer::control(const std::string& path, const nlohmann::json& body) const {
    const std::string payload = body.is_null() ? std::string() : body.dump();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to fake server");
    }
    const std::string req = (path == "/_test/requests" ? "GET " : "POST ") + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                            "Content-Length: " +
                            std::to_string(payload.size()) + "\r\n\r\n" + payload;
    for (std::size_t sent = 0; sent < req.size();) {
        const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kControlReplyTimeoutMs) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto split = reply.find("\r\n\r\n");
    if (split == std::string::npos) throw std::runtime_error("fake server control: " + path);
    return nlohmann::json::parse(reply.substr(split + 4));
}

std::optional<std::string> header_of(const nlohmann::json& request, std::string_view name) {
    for (const auto& h : request["headers"]) {
        const std::string k = h[0].get<std::string>();
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return h[1].get<std::string>();
        }
    }
    return std::nullopt;
}

std::string base64_decode(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int bits = 0, acc = 0;
    for (char c : in) {
        const int v = val(c);
        if (v < 0) continue;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

void clear_proxy_env() {
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(v);
    }
}

}  // namespace kelvarin::testing
