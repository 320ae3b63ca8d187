#include "keyring/key_store.hpp"
#include "keyring/private_folders.hpp"
#include "keyring/text.hpp"

#include "core/never_destroyed.hpp"
#include "crypto/openssl_context.hpp"
#include "crypto/primitives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace orvan::keyring {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxEncodedName = 180;
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// A loaded key and its signing contexts are freed wherever their last owner
// lets go: inside OpensslWork, as every use of OpenSSL.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept {
        crypto::OpensslWork work;
        EVP_PKEY_free(p);
    }
};
struct BioFree {
    void operator()(BIO* p) const noexcept {
        crypto::OpensslWork work;
        BIO_free(p);
    }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept {
        crypto::OpensslWork work;
        EVP_PKEY_CTX_free(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Idle signing contexts kept per key; more threads than this signing at once
// make and drop their own.
constexpr std::size_t kMaxIdleSigningContexts = 16;

std::string sys_error(int err) { return std::strerror(err); }

// Key files are read without a pass phrase: an encrypted one is refused at
// once instead of OpenSSL prompting on the terminal and waiting for input.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

// Text of the oldest queued OpenSSL error (and clears the queue).
std::string openssl_error() {
    unsigned long code = ERR_get_error();
    std::string text = "unknown OpenSSL error";
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text;
}

void write_all(int fd, const char* data, std::size_t len, const fs::path& path) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw KeyringError(KeyringError::Kind::StorageFailed,
                               "writing key file " + path.string() + ": " + sys_error(errno));
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

// Flushes the entries of the folder `dirfd` (an O_PATH descriptor).
void fsync_folder(int dirfd) {
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Moves `from` to `to` in the folder `dirfd` unless `to` exists. Returns
// false when it exists.
bool rename_no_replace(int dirfd, const std::string& from, const std::string& to, const fs::path& shown) {
    if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EEXIST) return false;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
        throw KeyringError(KeyringError::Kind::StorageFailed,
                           "installing key file " + shown.string() + ": " + sys_error(err) + found_at(dirfd, to, shown));
    }
    // The file system has no no-replace rename: a hard link fails the same
    // way when the target exists.
    if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) {
        err = errno;
        if (err == EEXIST) return false;
        throw KeyringError(KeyringError::Kind::StorageFailed,
                           "installing key file " + shown.string() + ": " + sys_error(err) + found_at(dirfd, to, shown));
    }
    ::unlinkat(dirfd, from.c_str(), 0);
    return true;
}

// A key folder someone else owns or may write into (a planted folder in
// /tmp, say) could swap keys under us: it is refused, whether a key is to be
// created in it or read from it.
void check_key_folder(const struct stat& st, const fs::path& dir) {
    if (!S_ISDIR(st.st_mode)) {
        throw KeyringError(KeyringError::Kind::StorageFailed, "key folder " + dir.string() + " is not a directory");
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw KeyringError(KeyringError::Kind::StorageFailed,
                           "key folder " + dir.string() + " is owned or writable by another user" + owner_and_mode(st));
    }
}

// The folder the key folder sits in: whoever may rename entries there can
// move the key folder aside, and the next start would silently make a new
// deployment key.
const FolderCheck& key_folder_holder_check() {
    static const NeverDestroyed<FolderCheck> check(holding("the key folder"));
    return *check;
}

// Runs a walk, its refusal becoming the store's storage error.
template <class F>
auto walked(F&& f) {
    try {
        return f();
    } catch (const FolderRefused& e) {
        throw KeyringError(KeyringError::Kind::StorageFailed, e.what());
    }
}

// Keeps the first descriptor put in `slot`; a later one is closed.
int publish(std::atomic<int>& slot, int fd) {
    int expected = -1;
    if (slot.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) return fd;
    ::close(fd);
    return expected;
}

// A key file must be ours and private to us, as the store writes it: one
// that someone else owns could hold their key (and sign in their name with
// ours), one that others may read or write leaks or swaps ours.
void check_key_file(const struct stat& st, const fs::path& path) {
    if (st.st_uid != ::geteuid()) {
        throw KeyringError(KeyringError::Kind::StorageFailed,
                           "key file " + path.string() + " is owned by another user" + owner_and_mode(st));
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw KeyringError(KeyringError::Kind::StorageFailed,
                           "key file " + path.string() + " is open to group or others" + owner_and_mode(st));
    }
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

std::string pem_of(EVP_PKEY* pkey) {
    crypto::OpensslWork work;
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey_ex(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr,
                                            crypto::engine_libctx(), nullptr) != 1) {
        throw KeyringError(KeyringError::Kind::KeyGenerationFailed, "encoding P-256 key: " + openssl_error());
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    std::string out(data, static_cast<std::size_t>(len));
    return out;
}

}  // namespace

// A loaded key and the file identity it was read from. Signing contexts
// (ECDSA over a SHA-256 digest, set up once) are pooled with the key: an
// OpenSSL context serves one thread at a time, so a signature borrows one
// and returns it. A replaced key file yields a new Loaded, and its contexts
// go away with the old one.
struct KeyStoreSigner::Loaded {
    PkeyPtr pkey;
    std::size_t max_signature_len = 0;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;

    PkeyCtxPtr take_context() const {
        {
            std::lock_guard lock(pool_mutex);
            if (!pool.empty()) {
                PkeyCtxPtr ctx = std::move(pool.back());
                pool.pop_back();
                return ctx;
            }
        }
        crypto::OpensslWork work;
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(crypto::engine_libctx(), pkey.get(), nullptr));
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (!ctx || EVP_PKEY_sign_init_ex(ctx.get(), params) != 1) {
            throw KeyringError(KeyringError::Kind::SigningFailed, "key store signing failed: " + openssl_error());
        }
        return ctx;
    }

    void give_back(PkeyCtxPtr ctx) const {
        std::lock_guard lock(pool_mutex);
        if (pool.size() < kMaxIdleSigningContexts) pool.push_back(std::move(ctx));
    }

private:
    mutable std::mutex pool_mutex;
    mutable std::vector<PkeyCtxPtr> pool;
};

// One name in /tmp for every user: the lock only serialises the making of a
// deployment key in the key folder beside it, which is one user's alone, so
// a second user's engine is refused there (naming the owner) as it is at
// that key folder, never kept waiting; such users set ORVAN_DATA_DIR.
DataFolderLayout data_folder_layout() {
    const char* v = std::getenv("ORVAN_DATA_DIR");
    if (v != nullptr && detail::is_valid_utf8(v)) return {fs::path(v), ".persist-bootstrap.lock", "keyring"};
    return {fs::path("/tmp"), "orvan-persist-bootstrap.lock", "orvan-persist-keyring"};
}

fs::path default_key_directory() {
    DataFolderLayout layout = data_folder_layout();
    // Anchored to the working directory now, so a later chdir cannot move
    // the key out from under the signer. An empty value means the working
    // directory itself (as it does for the bootstrap lock).
    std::error_code ec;
    fs::path base = absolute_folder(layout.folder, ec);
    if (ec) base = layout.folder;
    return base / layout.key_folder_name;
}

std::string key_file_name(std::string_view alias) {
    static const char* hex = "0123456789ABCDEF";
    std::string enc;
    enc.reserve(alias.size());
    for (char ch : alias) {
        auto c = static_cast<unsigned char>(ch);
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (safe) {
            enc.push_back(static_cast<char>(c));
        } else {
            enc.push_back('%');
            enc.push_back(hex[c >> 4]);
            enc.push_back(hex[c & 0xF]);
        }
    }
    if (enc.size() > kMaxEncodedName) {
        // '~' never appears in an encoded alias, so hashed names cannot
        // collide with plain ones.
        enc = "~sha256-" + crypto::to_hex(crypto::sha256(crypto::bytes_of(alias)));
    }
    return "key-" + enc + ".p256.pem";
}

KeyStoreSigner::KeyStoreSigner(std::string alias, fs::path directory)
    : alias_(std::move(alias)),
      directory_(std::move(directory)),
      path_(directory_ / key_file_name(alias_)),
      file_name_(path_.filename().string()) {}

KeyStoreSigner::KeyStoreSigner(std::string alias, const Folder& holder, const std::string& folder_name)
    : KeyStoreSigner(std::move(alias), holder.path() / folder_name) {
    const int fd = ::fcntl(holder.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        throw KeyringError(KeyringError::Kind::StorageFailed, "folder " + holder.path().string() + ": " + sys_error(errno));
    }
    holder_fd_.store(fd, std::memory_order_release);
}

KeyStoreSigner::~KeyStoreSigner() {
    for (std::atomic<int>* slot : {&holder_fd_, &key_fd_}) {
        const int fd = slot->load(std::memory_order_acquire);
        if (fd >= 0) ::close(fd);
    }
}

StorageDescriptor KeyStoreSigner::storage_descriptor() const {
    return StorageDescriptor::SoftwareFile{path_};
}

int KeyStoreSigner::key_folder(bool create) const {
    if (const int fd = key_fd_.load(std::memory_order_acquire); fd >= 0) return fd;
    int holder = holder_fd_.load(std::memory_order_acquire);
    if (holder < 0) {
        const fs::path where = directory_.parent_path();
        Folder reached = walked([&] { return open_private_folder(where, create, key_folder_holder_check()); });
        if (!reached) return -1;
        holder = publish(holder_fd_, reached.release());
    }
    const fs::path where = directory_.parent_path();
    const auto check = [this](const struct stat& st, const fs::path&) { check_key_folder(st, directory_); };
    Folder reached = walked([&] { return open_private_folder_in(holder, where, directory_.filename().string(), create, check); });
    if (!reached) return -1;
    return publish(key_fd_, reached.release());
}

std::shared_ptr<const KeyStoreSigner::Loaded> KeyStoreSigner::lookup_key() const {
    auto forget = [this] {
        Cached& cached = cache_.get();
        std::lock_guard lock(cached.mutex);
        cached.loaded.reset();
    };
    const int dfd = key_folder(false);
    if (dfd < 0) {
        forget();
        throw KeyringError(KeyringError::Kind::KeyNotFound, alias_);
    }
    // Not following a link: a symbolic link in the key's place never
    // matches the loaded key, so it is always looked at (and refused) below.
    struct stat st {};
    if (::fstatat(dfd, file_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        forget();
        if (err == ENOENT || err == ENOTDIR) throw KeyringError(KeyringError::Kind::KeyNotFound, alias_);
        throw KeyringError(KeyringError::Kind::StorageFailed,
                           "reading key file " + path_.string() + ": " + sys_error(err) + found_at(dfd, file_name_, path_));
    }
    {
        Cached& cached = cache_.get();
        std::lock_guard lock(cached.mutex);
        const auto& c = cached.loaded;
        if (c && c->dev == st.st_dev && c->ino == st.st_ino && c->size == st.st_size &&
            c->mtime.tv_sec == st.st_mtim.tv_sec && c->mtime.tv_nsec == st.st_mtim.tv_nsec) {
            return c;
        }
    }

    // The folders and the file are checked through the descriptors they are
    // read by, so none can be swapped between the check and the read: the
    // file is opened inside the key folder reached at first, never through
    // a symbolic link (and without blocking, should it be a FIFO).
    int fd = ::openat(dfd, file_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int open_err = fd < 0 ? errno : 0;
    if (open_err == ENOENT) throw KeyringError(KeyringError::Kind::KeyNotFound, alias_);
    FdCloser file_closer{fd};
    struct stat hst {}, dst {};
    if (::fstat(holder_fd_.load(std::memory_order_acquire), &hst) != 0 || ::fstat(dfd, &dst) != 0) {
        throw KeyringError(KeyringError::Kind::StorageFailed, "key folder " + directory_.string() + ": " + sys_error(errno));
    }
    walked([&] { key_folder_holder_check()(hst, directory_.parent_path()); });
    check_key_folder(dst, directory_);
    if (open_err == ELOOP) {
        throw KeyringError(KeyringError::Kind::StorageFailed, "key file " + path_.string() + " is a symbolic link");
    }
    if (open_err != 0) {
        throw KeyringError(KeyringError::Kind::StorageFailed,
                           "reading key file " + path_.string() + ": " + sys_error(open_err) + owner_and_mode(st));
    }
    struct stat fst {};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_size > static_cast<off_t>(kMaxKeyFileBytes)) {
        throw KeyringError(KeyringError::Kind::InvalidKey, "key file " + path_.string() + " is not a P-256 key file");
    }
    check_key_file(fst, path_);
    std::string pem(static_cast<std::size_t>(fst.st_size), '\0');
    std::size_t got = 0;
    while (got < pem.size()) {
        ssize_t n = ::read(fd, pem.data() + got, pem.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    pem.resize(got);

    // Released before the cache's lock is taken.
    std::optional<crypto::OpensslWork> work(std::in_place);
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr pkey(bio ? PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, refuse_pass_phrase, nullptr,
                                                  crypto::engine_libctx(), nullptr)
                     : nullptr);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!pkey) {
        throw KeyringError(KeyringError::Kind::InvalidKey,
                           "key file " + path_.string() + " does not hold a private key: " + openssl_error());
    }
    char group[64] = {0};
    std::size_t glen = 0;
    if (!EVP_PKEY_is_a(pkey.get(), "EC") ||
        EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
        std::string_view(group, glen) != "prime256v1") {
        ERR_clear_error();
        throw KeyringError(KeyringError::Kind::InvalidKey, "key file " + path_.string() + " is not a P-256 key");
    }

    const int max_len = EVP_PKEY_get_size(pkey.get());
    if (max_len <= 0) {
        ERR_clear_error();
        throw KeyringError(KeyringError::Kind::InvalidKey, "key file " + path_.string() + " is not a P-256 key");
    }
    bio.reset();
    work.reset();
    auto loaded = std::make_shared<Loaded>();
    loaded->pkey = std::move(pkey);
    loaded->max_signature_len = static_cast<std::size_t>(max_len);
    loaded->dev = fst.st_dev;
    loaded->ino = fst.st_ino;
    loaded->size = fst.st_size;
    loaded->mtime = fst.st_mtim;
    Cached& cached = cache_.get();
    std::lock_guard lock(cached.mutex);
    cached.loaded = loaded;
    return loaded;
}

Bytes KeyStoreSigner::public_key() const {
    auto key = lookup_key();
    crypto::OpensslWork work;
    unsigned char* buf = nullptr;
    std::size_t len = EVP_PKEY_get1_encoded_public_key(key->pkey.get(), &buf);
    if (len == 0 || buf == nullptr) {
        ERR_clear_error();
        throw KeyringError(KeyringError::Kind::HardwareError, "Failed to extract public key from key store key");
    }
    Bytes out(buf, buf + len);
    OPENSSL_free(buf);
    if (out.size() != 65 || out[0] != 0x04) {
        throw KeyringError(KeyringError::Kind::HardwareError, "Failed to get external representation of public key");
    }
    return out;
}

Bytes KeyStoreSigner::sign(ByteView message) const {
    auto key = lookup_key();
    // ECDSA P-256 with SHA-256: the message is hashed here and the digest
    // signed with a pooled context, the same signature a one-shot
    // digest-and-sign produces.
    const crypto::Sha256Digest digest = crypto::sha256(message);
    crypto::OpensslWork work;
    PkeyCtxPtr ctx = key->take_context();
    Bytes sig(key->max_signature_len);
    std::size_t len = sig.size();
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) {
        // The failed context is dropped rather than pooled.
        throw KeyringError(KeyringError::Kind::SigningFailed, "key store signing failed: " + openssl_error());
    }
    key->give_back(std::move(ctx));
    sig.resize(len);
    return sig;
}

PlatformAttestation KeyStoreSigner::attestation() const {
    return PlatformAttestation{
        "file-key-store",
        "software-file:" + path_to_text(path_),
        "software key store: the ECDSA P-256 key is kept in a file readable only by its owner; "
        "there is no hardware binding and no device attestation",
    };
}

void KeyStoreSigner::generate_key(const KeyGenOptions&) const {
    // The key folder and any folder made on the way to it are 0700 whatever
    // the umask; everything below happens inside it, by its descriptor.
    const int dfd = key_folder(true);
    struct stat st {};
    if (::fstatat(dfd, file_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        throw KeyringError(KeyringError::Kind::KeyAlreadyExists, alias_);

    std::string pem;
    {
        crypto::OpensslWork work;
        char group[] = "P-256";
        PkeyPtr pkey(EVP_PKEY_Q_keygen(crypto::engine_libctx(), nullptr, "EC", group));
        if (!pkey)
            throw KeyringError(KeyringError::Kind::KeyGenerationFailed, "P-256 key generation: " + openssl_error());
        pem = pem_of(pkey.get());
    }

    std::string tmp;
    int fd = make_private_temp_file(dfd, "." + file_name_ + ".tmp.", tmp);
    if (fd < 0) {
        const int err = errno;
        OPENSSL_cleanse(pem.data(), pem.size());
        struct stat dst {};
        throw KeyringError(KeyringError::Kind::StorageFailed, "creating key file in " + directory_.string() + ": " +
                                                                  sys_error(err) +
                                                                  (::fstat(dfd, &dst) == 0 ? owner_and_mode(dst) : ""));
    }
    const fs::path shown = directory_ / tmp;
    try {
        if (::fchmod(fd, 0600) != 0) {
            throw KeyringError(KeyringError::Kind::StorageFailed, "setting mode of " + shown.string() + ": " + sys_error(errno));
        }
        write_all(fd, pem.data(), pem.size(), shown);
        if (::fsync(fd) != 0) {
            throw KeyringError(KeyringError::Kind::StorageFailed, "flushing " + shown.string() + ": " + sys_error(errno));
        }
        ::close(fd);
        fd = -1;
        OPENSSL_cleanse(pem.data(), pem.size());
        if (!rename_no_replace(dfd, tmp, file_name_, path_)) {
            ::unlinkat(dfd, tmp.c_str(), 0);
            throw KeyringError(KeyringError::Kind::KeyAlreadyExists, alias_);
        }
    } catch (...) {
        if (fd >= 0) ::close(fd);
        OPENSSL_cleanse(pem.data(), pem.size());
        ::unlinkat(dfd, tmp.c_str(), 0);
        throw;
    }
    fsync_folder(dfd);
}

bool KeyStoreSigner::key_exists() const {
    try {
        lookup_key();
        return true;
    } catch (const KeyringError& e) {
        if (e.kind() == KeyringError::Kind::KeyNotFound) return false;
        throw;
    }
}

void KeyStoreSigner::delete_key() const {
    {
        Cached& cached = cache_.get();
        std::lock_guard lock(cached.mutex);
        cached.loaded.reset();
    }
    const int dfd = key_folder(false);
    if (dfd < 0) throw KeyringError(KeyringError::Kind::KeyNotFound, alias_);
    if (::unlinkat(dfd, file_name_.c_str(), 0) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) throw KeyringError(KeyringError::Kind::KeyNotFound, alias_);
        throw KeyringError(KeyringError::Kind::StorageFailed,
                           "deleting key file " + path_.string() + ": " + sys_error(err) + found_at(dfd, file_name_, path_));
    }
    fsync_folder(dfd);
}

bool KeyStoreSigner::load_or_create_key() const {
    try {
        lookup_key();
        return false;
    } catch (const KeyringError& e) {
        if (e.kind() != KeyringError::Kind::KeyNotFound) throw;
    }
    try {
        generate_key(KeyGenOptions{});
    } catch (const KeyringError& e) {
        // Another creator won the race: use its key.
        if (e.kind() != KeyringError::Kind::KeyAlreadyExists) throw;
        lookup_key();
        return false;
    }
    lookup_key();
    return true;
}

}  // namespace orvan::keyring
