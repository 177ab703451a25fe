// The test HTTP server.
#include "launcher/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace launcher_test {

namespace {

// send may take part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a client that
// has hung up into a false result; without it SIGPIPE could end the whole test program.
bool send_all(int fd, const std::string &data) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

const char *reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        default: return "Other";
    }
}

}  // namespace

// getsockname reads back the port the system chose, and the thread starts after url_ is set. When
// a socket call fails, the constructor returns with no thread started and url_ not filled in.
HttpServer::HttpServer(Route route) : route_(std::move(route)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system's choice
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return;
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { serve(); });
}

// The flag comes first, so that the thread leaves its loops, and the listener is closed after the
// join because serve() still polls it until then. joinable() is false when the constructor gave up
// early.
HttpServer::~HttpServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

std::vector<std::string> HttpServer::paths() const {
    // Tests ask for the paths while the server thread may be adding one, so the caller gets a copy
    // made under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
}

void HttpServer::serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 20 ms limit lets the loop look at stopping_ again when no client comes. Connections
        // are answered one after another, so a slow answer holds up the next client.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer(fd);
        ::close(fd);
    }
}

void HttpServer::answer(int fd) {
    // The request's head, up to its blank line (two seconds at most).
    std::string request;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until &&
           !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char chunk[1024];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        request.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t first = request.find(' ');
    const std::size_t second = request.find(' ', first + 1);
    // For "GET /a.png HTTP/1.1" the blanks are at 3 and 10, which gives the six characters
    // "/a.png". A head cut off by the time limit still gets here and is dropped if a blank is
    // missing.
    if (first == std::string::npos || second == std::string::npos) return;
    const std::string path = request.substr(first + 1, second - first - 1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Noted before the route runs and the answer is sent, so a test can see a request whose
        // slow answer is still on its way.
        paths_.push_back(path);
    }
    const Answer a = route_(path);
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
    // a.length replaces the true size when set, so an answer can announce more than it sends.
    // Without the header, the closing of the connection marks the end of the body.
    if (a.send_length) head += "Content-Length: " + (a.length.empty() ? std::to_string(a.body.size()) : a.length) + "\r\n";
    // a.headers must bring its own line breaks, since the last "\r\n" is the blank line that ends
    // the head.
    head += "Connection: close\r\n" + a.headers + "\r\n";
    if (!send_all(fd, head)) return;
    if (a.slow_ms == 0) {
        send_all(fd, a.body);
        return;
    }
    for (char c : a.body) {
        // The pause before each byte is made in steps of 10 ms so that stopping_ is noticed
        // quickly; a slow_ms of 25 therefore waits 30 ms.
        for (int waited = 0; waited < a.slow_ms; waited += 10) {
            if (stopping_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!send_all(fd, std::string(1, c))) return;  // the client has gone
    }
}

std::string png_bytes(int width, int height, std::uint32_t pixel) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    // On a little-endian machine BGRA bytes read as 0xAARRGGBB numbers, so 0xFF2080C0 is opaque
    // with red 0x20, green 0x80 and blue 0xC0.
    image.format = PNG_FORMAT_BGRA;
    const std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height, pixel);
    png_alloc_size_t size = 0;
    // With no buffer this call just works out the size; the second call writes the picture and
    // sets size to the bytes used. A failure in either gives an empty string.
    if (png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr) == 0) return "";
    std::string png(size, '\0');
    if (png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr) == 0) return "";
    png.resize(size);
    return png;
}

}  // namespace launcher_test
