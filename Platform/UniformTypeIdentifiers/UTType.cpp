/*
 * Looks up a file name extension, lowered to small letters, in a fixed table built on the first
 * call and only read afterwards, so concurrent calls need no lock.
 */
#include "Platform/UniformTypeIdentifiers/UTType.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace corvane::platform::UTType {

// The extension comes without its dot: "pdf" is found, while ".pdf", "tar.gz" and an empty string
// match no key and give nullopt.
std::optional<std::string> preferredMIMEType(std::string_view extension) {
    // The common document, image, sound, video and archive types of the registry.
    static const std::unordered_map<std::string, std::string> types{
        {"txt", "text/plain"},         {"text", "text/plain"},         {"html", "text/html"},
        {"htm", "text/html"},          {"css", "text/css"},            {"csv", "text/csv"},
        {"md", "text/markdown"},       {"rtf", "text/rtf"},            {"xml", "application/xml"},
        {"json", "application/json"},  {"js", "text/javascript"},      {"pdf", "application/pdf"},
        {"zip", "application/zip"},    {"gz", "application/x-gzip"},   {"tar", "application/x-tar"},
        {"dmg", "application/x-apple-diskimage"},                      {"png", "image/png"},
        {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},         {"gif", "image/gif"},
        {"heic", "image/heic"},        {"heif", "image/heif"},         {"webp", "image/webp"},
        {"tif", "image/tiff"},         {"tiff", "image/tiff"},         {"bmp", "image/bmp"},
        {"svg", "image/svg+xml"},      {"ico", "image/vnd.microsoft.icon"},
        {"mp3", "audio/mpeg"},         {"m4a", "audio/mp4"},           {"wav", "audio/wav"},
        {"aiff", "audio/aiff"},        {"flac", "audio/flac"},         {"mp4", "video/mp4"},
        {"m4v", "video/x-m4v"},        {"mov", "video/quicktime"},     {"avi", "video/avi"},
        {"doc", "application/msword"}, {"xls", "application/vnd.ms-excel"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"key", "application/x-iwork-keynote-sffkey"},
        {"pages", "application/x-iwork-pages-sffpages"},
        {"numbers", "application/x-iwork-numbers-sffnumbers"},
        {"epub", "application/epub+zip"}, {"ics", "text/calendar"},  {"vcf", "text/vcard"},
    };
    // The lowering needs a copy it can write to, and the map's lookup takes a std::string, not a
    // view.
    std::string key(extension);
    // "PDF" becomes "pdf" and finds application/pdf. Table keys must therefore be written in lower
    // case, or no lookup reaches them. The lambda takes unsigned char because std::tolower is
    // undefined for negative values other than EOF, which a byte outside ASCII could give as plain
    // char.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = types.find(key);
    // No default type is made up here, so the caller can tell an unknown extension from a known
    // one.
    if (it == types.end()) return std::nullopt;
    return it->second;
}

}  // namespace corvane::platform::UTType
