// Downloads of pictures from the two picture services (box art and the icon), with libcurl. A
// download lands in "{file}.part" and replaces the file only once it has been checked: status 200,
// within its size cap, and a PNG that decodes completely within the allowed size. Every failure
// leaves no ".part" file and the old file untouched.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

// The picture services, from settings.ini's section "picture services" (a name no game id can
// have): `boxart_host` and `icon_host` are each a scheme and a host ("https://example.org"), and
// `icon_id` names the icon. An empty or missing host (or one that is not http or https) means that
// service is not asked.
struct PictureServices {
    std::string boxart_host;
    std::string icon_host;
    std::string icon_id;
};
PictureServices read_services(std::string_view ini_text);

// Bounds of one download. Tests make them small.
struct DownloadLimits {
    long connect_ms = 10'000;                       // to make the connection
    long total_ms = 60'000;                         // for the whole transfer, redirects included
    std::uint64_t boxart_bytes = 16ull << 20;       // largest box-art file
    std::uint64_t icon_bytes = 4ull << 20;          // largest icon file
};
extern DownloadLimits g_download_limits;
// The largest picture accepted, either way.
constexpr int kMaxPictureSide = 4096;

// Every byte outside the letters, digits, "-", ".", "_" and "~" written "%XX" (upper-case digits).
std::string percent_encoded(std::string_view text);
// The box-art address of a box-art name: kept below 500 characters by dropping whole characters from
// the name's end.
std::string boxart_url(std::string_view host, std::string_view boxart);
// The icon's address.
std::string icon_url(std::string_view host, std::string_view icon_id);

// Once, before any thread starts: sets up libcurl.
void downloads_init();
// Downloads `url` into `path` + ".part" and, when it passes the checks (at most `max_bytes`, a PNG
// of `min_side` to 4096 pixels either way), renames it over `path`. Redirects are followed at most
// five times and only to http or https. A set `stop` ends the transfer within a moment. False on
// any failure; nothing is then left.
bool download_png(const std::string &url, const std::string &path, std::uint64_t max_bytes, int min_side,
                  const std::atomic<bool> &stop);

}  // namespace launcher
