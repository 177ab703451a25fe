// A small HTTP server on 127.0.0.1 (its port chosen by the system) for the download tests: each
// request's path is logged and answered as the test's route says, one connection at a time, on a
// thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace launcher_test {

struct Answer {
    Answer(int status_code, std::string body_bytes = "") : status(status_code), body(std::move(body_bytes)) {}
    Answer &header(const std::string &line) {  // one more header line
        headers += line + "\r\n";
        return *this;
    }
    Answer &without_length() {  // the body ends when the connection does
        send_length = false;
        return *this;
    }
    Answer &announcing(std::uint64_t bytes) {  // a Content-Length that is not the body's
        length = std::to_string(bytes);
        return *this;
    }
    Answer &slowly(int ms) {  // a pause before each byte of the body
        slow_ms = ms;
        return *this;
    }

    int status;
    std::string body;
    std::string headers;
    bool send_length = true;
    std::string length;
    int slow_ms = 0;
};

class HttpServer {
public:
    using Route = std::function<Answer(const std::string &path)>;
    explicit HttpServer(Route route);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // "http://127.0.0.1:{port}"
    std::string url() const { return url_; }
    // The paths asked for, in order, as they came.
    std::vector<std::string> paths() const;

private:
    void serve();
    void answer(int fd);

    Route route_;
    int listener_ = -1;
    std::string url_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

// A PNG file in memory: width x height, every pixel 0xAARRGGBB `pixel`.
std::string png_bytes(int width, int height, std::uint32_t pixel = 0xFF336699);

}  // namespace launcher_test
