#include "store/sqlite_uri.hpp"

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace orvan::store {

namespace sqlite_detail {

std::string uri_escaped(std::string_view raw) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '/' || b == '-' ||
            b == '.' || b == '_' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

}  // namespace sqlite_detail

std::string sqlite_file_name(std::string_view dsn) {
    if (dsn.substr(0, 10) == "sqlite:///") return std::string(dsn.substr(10));
    if (dsn.substr(0, 9) == "sqlite://") return std::string(dsn.substr(9));
    return std::string(dsn);
}

bool is_sqlite_memory_dsn(std::string_view dsn) {
    return dsn == "sqlite::memory:" || dsn == "sqlite://:memory:" || dsn == "sqlite:///:memory:";
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An SQLite URI file name decoded as SQLite decodes it: the path, then each
// key and value, each ended by a NUL, then NULs.
std::string sqlite_uri_decoded(std::string_view uri) {
    const auto at = [uri](std::size_t k) { return k < uri.size() ? uri[k] : '\0'; };
    // The path begins after the authority, if any ("file://localhost/...").
    std::size_t i = 5;
    if (uri.substr(5, 2) == "//") {
        i = 7;
        while (at(i) != '\0' && at(i) != '/') ++i;
    }
    // Read as SQLite reads it, in three states (0: the path, 1: a key, 2: a
    // value) into the path, then key and value after key and value, each
    // ended by a NUL.
    std::string out;
    int state = 0;
    while (at(i) != '\0' && at(i) != '#') {
        char c = uri[i++];
        if (c == '%' && hex_value(at(i)) >= 0 && hex_value(at(i + 1)) >= 0) {
            const int octet = hex_value(at(i)) * 16 + hex_value(at(i + 1));
            i += 2;
            if (octet == 0) {
                // "%00" drops the rest of the path, key or value it is in.
                while (at(i) != '\0' && at(i) != '#' && (state != 0 || at(i) != '?') &&
                       (state != 1 || (at(i) != '=' && at(i) != '&')) && (state != 2 || at(i) != '&'))
                    ++i;
                continue;
            }
            c = static_cast<char>(octet);
        } else if (state == 1 && (c == '&' || c == '=')) {
            if (out.empty() || out.back() == '\0') {
                // An empty key: the pair is dropped.
                while (at(i) != '\0' && at(i) != '#' && at(i - 1) != '&') ++i;
                continue;
            }
            if (c == '&') out.push_back('\0');  // a key without a value: the value is empty
            else state = 2;
            c = '\0';
        } else if ((state == 0 && c == '?') || (state == 2 && c == '&')) {
            c = '\0';
            state = 1;
        }
        out.push_back(c);
    }
    if (state == 1) out.push_back('\0');
    out.append(4, '\0');
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> sqlite_uri_parameters(std::string_view uri) {
    if (uri.substr(0, 5) != "file:") return {};
    const std::string out = sqlite_uri_decoded(uri);
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t key = out.find('\0') + 1;
    while (out[key] != '\0') {
        const std::size_t value = out.find('\0', key) + 1;
        const std::size_t end = out.find('\0', value);
        params.emplace_back(out.substr(key, value - 1 - key), out.substr(value, end - value));
        key = end + 1;
    }
    return params;
}

namespace sqlite_detail {

std::string sqlite_full_path(const std::string& name) {
    std::string path = name;
    if (name.substr(0, 5) == "file:") {
        for (const auto& [key, value] : sqlite_uri_parameters(name)) {
            if (key == "vfs" || (key == "mode" && value == "memory")) return {};
        }
        const std::string decoded = sqlite_uri_decoded(name);
        path = decoded.substr(0, decoded.find('\0'));
    }
    if (path.empty() || path == ":memory:") return {};
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->xFullPathname == nullptr) return {};
    std::string full(static_cast<std::size_t>(vfs->mxPathname) + 1, '\0');
    if ((vfs->xFullPathname(vfs, path.c_str(), static_cast<int>(full.size()), full.data()) & 0xFF) != SQLITE_OK)
        return {};
    full.resize(std::strlen(full.c_str()));
    return full;
}

std::string sqlite_name_never_creating(const std::string& full, std::string_view name) {
    if (name.substr(0, 5) != "file:") return full;
    // An empty authority, then the full path: a path beginning with "//"
    // is not read as an authority.
    std::string out = "file://" + uri_escaped(full);
    char separator = '?';
    for (auto [key, value] : sqlite_uri_parameters(name)) {
        if (key == "mode" && value == "rwc") {
            value = "rw";
        } else if (key == "modeof" && !value.empty() && value.front() != '/') {
            // The file whose mode a new file takes, named against the
            // working folder of the open, as SQLite read it then.
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(value, ec);
            if (!ec) value = absolute.string();
        }
        out += separator;
        out += uri_escaped(key);
        out += '=';
        out += uri_escaped(value);
        separator = '&';
    }
    return out;
}

}  // namespace sqlite_detail

}  // namespace orvan::store
