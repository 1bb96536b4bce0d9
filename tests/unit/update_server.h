#pragma once

// The local update service of the update client's tests (update_server.py):
// started once per test suite, stopped with it. It listens on 127.0.0.1
// only and ends itself when the test process goes away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavro::test {

class UpdateServer {
 public:
  UpdateServer() {
    char pattern[] = "/tmp/tavro-update-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::filesystem::create_directories(folder_ / "files");

    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      close(to_child[1]);
      close(from_child[0]);
      execlp("python3", "python3", TAVRO_UPDATE_SERVER, folder_.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];

    std::string line;
    char c = 0;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(from_child[0]);
    const auto ready = nlohmann::json::parse(line, nullptr, false);
    if (!ready.is_object()) {
      stop();
      throw std::runtime_error("the update test server did not start");
    }
    https_ = ready["https"].get<int>();
    other_ = ready["other"].get<int>();
    http_ = ready["http"].get<int>();
    ca_ = ready["ca"].get<std::string>();
  }

  ~UpdateServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // https with a certificate for "localhost" and 127.0.0.1, signed by ca().
  std::string https(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(https_) + path;
  }
  // https with a certificate for another host name, signed by ca().
  std::string other(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(other_) + path;
  }
  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_) + path;
  }
  const std::string& ca() const { return ca_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Served as /file/<name>.
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(folder_ / "files" / name, std::ios::binary) << content;
  }

  // The paths (with their queries) of the requests answered so far, in the
  // order their answers went out; a stalled one once all it gets was sent.
  std::vector<std::string> answered() const {
    std::ifstream log(folder_ / "requests.log");
    std::vector<std::string> paths;
    for (std::string line; std::getline(log, line);) paths.push_back(line);
    return paths;
  }

  // A loopback port that nothing listens on (one the system just handed out
  // and took back).
  static int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    close(stdin_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int https_ = 0, other_ = 0, http_ = 0;
  std::string ca_;
};

}  // namespace tavro::test
