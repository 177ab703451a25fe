// Picture downloads with libcurl's multi interface, so that a stop request is seen within a tenth
// of a second even while a server answers slowly.
#include "download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "os/os.hpp"
#include "text.hpp"

namespace launcher {

// Builds picture addresses from the ini's service settings and downloads PNG files so that a
// partial or undecodable one is not put in place. download_png opens a ".part" file, transfer
// fills it through libcurl, good_png decodes it, and only then does os::settle_file receive it.
// One Transfer, shared by pointer with both callbacks, carries the file descriptor, the byte
// count, the failure flags and the caller's stop flag. downloads_init belongs before the first
// download.
DownloadLimits g_download_limits;

namespace {

constexpr const char *kServices = "picture services";
constexpr std::size_t kMaxUrl = 500;  // an address stays below this many characters
// The longest single wait for network activity, and so how long that wait can delay noticing a
// stop.
constexpr int kPollMs = 100;

// A host setting as used: http or https only, without a trailing "/"; empty when unusable.
std::string host_of(std::string_view host) {
    std::string h(host);
    const bool web = h.rfind("http://", 0) == 0 || h.rfind("https://", 0) == 0;
    if (!web) return "";
    while (!h.empty() && h.back() == '/') h.pop_back();
    return h;
}

// Takes an unsigned char so that bytes from 0x80 up fall outside every range and get encoded.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The descriptor is opened and closed by download_png. stop is borrowed and must be set before the
// transfer starts, because on_progress reads through it without a null test.
struct Transfer {
    int fd = -1;
    std::uint64_t bytes = 0;
    std::uint64_t max_bytes = 0;
    bool too_big = false;
    bool write_failed = false;
    const std::atomic<bool> *stop = nullptr;
};

std::size_t on_data(char *data, std::size_t size, std::size_t count, void *user) {
    auto &t = *static_cast<Transfer *>(user);
    const std::size_t n = size * count;
    // Needed besides CURLOPT_MAXFILESIZE_LARGE because a server may not announce the size. Testing
    // before writing keeps the file within max_bytes; exactly max_bytes is still accepted.
    if (t.bytes + n > t.max_bytes) {
        t.too_big = true;
        return 0;  // ends the transfer
    }
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(t.fd, data + done, n - done);
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            t.write_failed = true;
            return 0;
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        done += static_cast<std::size_t>(w);
    }
    t.bytes += n;
    return n;
}

int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer *>(user)->stop->load() ? 1 : 0;  // non-zero ends the transfer
}

// Runs the transfer; true when it ended well with status 200.
bool transfer(const std::string &url, Transfer &t) {
    CURL *easy = curl_easy_init();
    if (easy == nullptr) return false;
    const DownloadLimits limits = g_download_limits;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, so they need the same limit, or a server's answer could lead to
    // another protocol.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_ms);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limits.total_ms);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_bytes));
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // libcurl calls the progress function only when this is 0.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Corvid");

    CURLM *multi = curl_multi_init();
    bool ok = false;
    if (multi != nullptr && curl_multi_add_handle(multi, easy) == CURLM_OK) {
        // Starts at 1 so that the first curl_multi_perform runs; that call then sets the real
        // count.
        int running = 1;
        while (running > 0 && !t.stop->load()) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            if (running > 0 && curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK) break;
        }
        int left = 0;
        // A loop left early, by a stop or an error, normally has no finished message, so ok stays
        // false.
        while (CURLMsg *m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE || m->easy_handle != easy) continue;
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            ok = m->data.result == CURLE_OK && status == 200;
        }
        // Comes after the messages are read, since they do not survive the removal, and before
        // either handle is cleaned up.
        curl_multi_remove_handle(multi, easy);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    // Looks at stop once more, so a request that arrives as the transfer ends still counts as a
    // failure.
    return ok && !t.too_big && !t.write_failed && !t.stop->load();
}

// Whether the file is a PNG that decodes completely, min_side to 4096 pixels either way.
bool good_png(const std::string &path, int min_side) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
    const auto side_ok = [min_side](png_uint_32 side) { return side >= static_cast<png_uint_32>(min_side) && side <= kMaxPictureSide; };
    // Checked from the header alone, before the pixel buffer is allocated, so its size is bounded
    // by the largest side allowed.
    if (!side_ok(image.width) || !side_ok(image.height)) {
        // Needed on this path because the read was begun but will not be finished.
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_GRAY;  // one byte a pixel is enough to see that every row decodes
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
}

}  // namespace

PictureServices read_services(std::string_view ini_text) {
    PictureServices s;
    // A missing setting and an unusable one both end up as an empty host.
    s.boxart_host = host_of(os::ini_string(ini_text, kServices, "boxart_host").value_or(""));
    s.icon_host = host_of(os::ini_string(ini_text, kServices, "icon_host").value_or(""));
    s.icon_id = os::ini_string(ini_text, kServices, "icon_id").value_or("");
    return s;
}

std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // As a signed char, a byte such as 0xC3 would be negative and the shift would index before
        // kHex. Here 0xC3 gives 12 and 3, so "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string boxart_url(std::string_view host, std::string_view boxart) {
    std::string url = std::string(host) + "/Sony%20-%20PlayStation%202/Named_Boxarts/";
    std::size_t i = 0;
    while (i < boxart.size()) {
        std::size_t end = i + 1;  // one character: its lead byte and its continuation bytes
        while (end < boxart.size() && utf8_continuation(boxart[end])) ++end;
        const std::string piece = percent_encoded(boxart.substr(i, end - i));
        // The 4 is for ".png". At 490 characters a three-character piece fits (497), but a
        // six-character one reaches 500 and ends the name there. Whole characters are added or
        // left out, so no encoded sequence is split.
        if (url.size() + piece.size() + 4 >= kMaxUrl) break;
        url += piece;
        i = end;
    }
    return url + ".png";
}

std::string icon_url(std::string_view host, std::string_view icon_id) {
    // Encoding turns a "/" in the id into "%2F", so the id stays one path segment.
    return std::string(host) + "/icon/" + percent_encoded(icon_id) + "/32/512x512.png";
}

// Call it once before any thread downloads: curl_easy_init would otherwise do this on first use,
// which is not thread-safe in every libcurl build.
void downloads_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

bool download_png(const std::string &url, const std::string &path, std::uint64_t max_bytes, int min_side,
                  const std::atomic<bool> &stop) {
    const std::string part = path + ".part";
    Transfer t;
    t.max_bytes = max_bytes;
    t.stop = &stop;
    // O_TRUNC discards what an earlier, interrupted run left. The name depends only on path, so
    // downloads running at the same time need different paths.
    t.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (t.fd < 0) return false;
    const bool received = transfer(url, t);
    // Closed whether or not the transfer worked. The result matters because a write error may only
    // be reported here.
    const bool closed = ::close(t.fd) == 0;
    if (!(received && closed && good_png(part, min_side))) {
        ::unlink(part.c_str());
        return false;
    }
    return os::settle_file(part, path);
}

}  // namespace launcher
